# Installation and the Debian package. Included from tools/CMakeLists.txt.
#
#   cmake --install BUILD [--prefix DIR] [--strip]
#     sbin/balsard, sbin/ostrel               the guest daemons
#     bin/balsactl, bin/ostrelctl             the host tools
#     lib/systemd/system/{balsard,ostrel}.service
#   cd BUILD && cpack -G DEB                  balsa_<version>_<arch>.deb (prefix /usr)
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
    configure_file(\"${_balsa_units_dir}/\${unit}.service.in\" \"\${_out}\" @ONLY)
    message(STATUS \"Installing: \${_out}\")
  endforeach()
" COMPONENT guest)

set(CPACK_PACKAGE_NAME "balsa")
set(CPACK_PACKAGE_VENDOR "balsa")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "balsa maintainers <balsa@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Guest daemons balsard (IPVS control) and ostrel (maintenance agent), with host tools")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "balsard keeps the guest kernel's IPVS table as a host client asks, over a virtio serial port or vsock.\n"
    "ostrel lets the host copy and read files and run commands in the guest over vsock.\n"
    "balsactl and ostrelctl are their command-line clients.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Static programs: no shared-library dependencies. balsard runs modprobe.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "kmod")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/postinst;${CMAKE_CURRENT_LIST_DIR}/prerm;${CMAKE_CURRENT_LIST_DIR}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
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
endif()
