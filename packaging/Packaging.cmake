# Installation and the Debian package. Included from tools/CMakeLists.txt.
#
#   cmake --install BUILD [--prefix DIR] [--strip]
#     sbin/balsard, sbin/ostrel               the guest daemons
#     bin/balsactl, bin/ostrelctl             the host tools
#     lib/systemd/system/{balsard,ostrel}.service
#     share/man/man{1,8}/*.gz                 manual pages (help2man, from --help)
#     /etc/default/balsard                    balsard's options (guest)
#   cd BUILD && cpack -G DEB                  balsa-guest_<version>_<arch>.deb and
#                                             balsa-host-tools_<version>_<arch>.deb (prefix /usr)
#   packaging/release.sh [BUILD]              stripped static binaries and the .deb
include(GNUInstallDirs)

foreach(daemon balsard ostrel)
  if(TARGET ${daemon})
    install(TARGETS ${daemon} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT guest)
  endif()
endforeach()
foreach(tool balsactl ostrelctl)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
  endif()
endforeach()

# The units name the daemons by absolute path, so they are written at
# install time with the prefix in effect then (cmake --install --prefix, or
# /usr inside the package). Stage a tree for an image with DESTDIR:
#   DESTDIR=/tmp/root cmake --install BUILD --prefix /usr
set(_balsa_units_dir ${CMAKE_CURRENT_LIST_DIR})
install(CODE "
  set(BALSA_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  foreach(unit balsard ostrel)
    set(_out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/\${unit}.service\")
    configure_file(\"${_balsa_units_dir}/\${unit}.service.in\" \"\${_out}\" @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS \"Installing: \${_out}\")
  endforeach()
" COMPONENT guest)

# The guest's options file, where the unit reads it whatever the prefix (a
# conffile of the guest package); stage with DESTDIR as above.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/balsard.default DESTINATION /etc/default RENAME balsard
        COMPONENT guest)

# Manual pages: made from the programs' --help by help2man (Debian package
# help2man; scripts/setup.sh installs it), except ostrel's, written by hand
# (debian/ostrel.8: ostrel reads no --help and would start serving); all
# gzip'd without a time stamp. Part of the default build; a tree built
# target by target makes them with the target balsa_manpages.
find_program(BALSA_HELP2MAN help2man)
set(BALSA_RELEASE_EPOCH 1797595200)  # the date of debian/changelog.in's entry
set(_balsa_man_dir ${CMAKE_BINARY_DIR}/man)
set(_balsa_man_pages)
foreach(entry "balsard|8|guest|keeps the guest kernel's IPVS table for the host"
              "ostrel|8|guest|"
              "balsactl|1|host|host client of balsard: read and change the guest's IPVS table"
              "ostrelctl|1|host|host client of ostrel: copy and read files, run commands in the guest")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 prog)
  list(GET entry 1 section)
  list(GET entry 2 component)
  list(GET entry 3 name)
  set(page ${_balsa_man_dir}/${prog}.${section})
  if(NOT TARGET ${prog})
    continue()
  elseif(EXISTS ${CMAKE_CURRENT_LIST_DIR}/debian/${prog}.${section})
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_balsa_man_dir}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/debian/${prog}.${section} ${page}
      COMMAND gzip -9nf ${page}
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/${prog}.${section} VERBATIM)
  elseif(BALSA_HELP2MAN)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_balsa_man_dir}
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${BALSA_RELEASE_EPOCH}
              ${BALSA_HELP2MAN} --no-info --no-discard-stderr --section=${section} --name=${name}
              --version-string=${PROJECT_VERSION} --output=${page} $<TARGET_FILE:${prog}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${prog} VERBATIM)
  else()
    message(WARNING "help2man not found: no manual page for ${prog} (scripts/setup.sh installs help2man)")
    continue()
  endif()
  list(APPEND _balsa_man_pages ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
if(_balsa_man_pages)
  add_custom_target(balsa_manpages ALL DEPENDS ${_balsa_man_pages})
endif()

# Two binary packages of one source, "balsa":
#   balsa-guest       balsard, ostrel, their units, /etc/default/balsard
#   balsa-host-tools  balsactl, ostrelctl (no unit, no daemon)
# each with its copyright, changelog and lintian overrides (packaging/debian/).
# The maintainer address is in example.org, a domain reserved for examples:
# nobody's real address, and no vendor's, until the project has a list.
set(BALSA_MAINTAINER "balsa maintainers <balsa-maintainers@example.org>")
set(_balsa_deb_dir ${CMAKE_BINARY_DIR}/packaging-debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${_balsa_deb_dir}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${_balsa_deb_dir}/changelog OUTPUT_FILE ${_balsa_deb_dir}/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)
foreach(pair "guest|balsa-guest" "host|balsa-host-tools")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${_balsa_deb_dir}/changelog.gz DESTINATION ${doc}
          COMPONENT ${component})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/${package}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME "balsa")
set(CPACK_PACKAGE_VENDOR "balsa")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${BALSA_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL guest host)
set(CPACK_DEBIAN_PACKAGE_SOURCE "balsa")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BALSA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Both replace the one package that held everything before.
set(CPACK_DEBIAN_PACKAGE_BREAKS "balsa")
set(CPACK_DEBIAN_PACKAGE_REPLACES "balsa")

set(CPACK_DEBIAN_GUEST_PACKAGE_NAME "balsa-guest")
set(CPACK_DEBIAN_GUEST_FILE_NAME DEB-DEFAULT)
# Static programs: no shared-library dependencies. The maintainer scripts
# use deb-systemd-helper and deb-systemd-invoke; balsard runs modprobe.
set(CPACK_DEBIAN_GUEST_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_GUEST_PACKAGE_RECOMMENDS "kmod")
set(CPACK_DEBIAN_GUEST_DESCRIPTION
    "guest daemons for IPVS control and maintenance\n"
    "balsard keeps the guest kernel's IPVS table as a host client asks, over a\n"
    "virtio serial port or vsock. ostrel lets the host copy and read files and\n"
    "run commands in the guest over vsock. Both run under systemd.\n"
    "\n"
    "Install this package in the guest only: ostrel runs any command as root\n"
    "for whoever reaches its vsock port.")
set(CPACK_DEBIAN_GUEST_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/postinst;${CMAKE_CURRENT_LIST_DIR}/debian/prerm;${CMAKE_CURRENT_LIST_DIR}/debian/postrm;${CMAKE_CURRENT_LIST_DIR}/debian/conffiles")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME "balsa-host-tools")
set(CPACK_DEBIAN_HOST_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_HOST_DESCRIPTION
    "host tools for the balsa guest daemons\n"
    "balsactl reads and changes a guest's IPVS table through balsard, over the\n"
    "host end of the guest's virtio serial port or over vsock. ostrelctl copies\n"
    "and reads files and runs commands in a guest through ostrel, over vsock.\n"
    "\n"
    "No daemon and no unit: the daemons are in balsa-guest.")
set(CPACK_GENERATOR "DEB")
include(CPack)

# The install layout and the units, checked by installing into a scratch
# directory (needs the four programs built, as after a full build).
if(BALSA_TESTS)
  add_test(NAME packaging_install_layout
           COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DOUT=${CMAKE_BINARY_DIR}/packaging-check
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_install.cmake)
  set_tests_properties(packaging_install_layout PROPERTIES LABELS "unit" TIMEOUT 120)
  # The units' confinement as systemd rates it offline; prints both figures.
  add_test(NAME packaging_unit_security
           COMMAND ${CMAKE_COMMAND} -DOUT=${CMAKE_BINARY_DIR}/packaging-security -DMAX_BALSARD=3.0
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_security.cmake)
  set_tests_properties(packaging_unit_security PROPERTIES LABELS "unit" TIMEOUT 60)
  # lintian on both Debian packages (needs the programs and manual pages).
  add_test(NAME packaging_lintian
           COMMAND /bin/sh ${CMAKE_CURRENT_LIST_DIR}/check_lintian.sh ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR}
                   ${CMAKE_BINARY_DIR}/packaging-lintian)
  set_tests_properties(packaging_lintian PROPERTIES LABELS "package" TIMEOUT 600)
endif()
