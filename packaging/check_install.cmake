# Installs a build tree into a scratch DESTDIR with prefix /usr and checks
# the layout (programs, units, options file, manual pages, package
# documents) and the systemd units. Run by CTest:
#   cmake -DBUILD=<build dir> -DOUT=<scratch dir> -P check_install.cmake
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
file(REMOVE_RECURSE "${OUT}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${OUT} ${CMAKE_COMMAND} --install ${BUILD} --prefix /usr
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}\n${err}")
endif()
foreach(f usr/sbin/balsard usr/sbin/ostrel usr/bin/balsactl usr/bin/ostrelctl
          usr/lib/systemd/system/balsard.service usr/lib/systemd/system/ostrel.service etc/default/balsard
          usr/share/man/man8/balsard.8.gz usr/share/man/man8/ostrel.8.gz
          usr/share/man/man1/balsactl.1.gz usr/share/man/man1/ostrelctl.1.gz
          usr/share/doc/balsa-guest/copyright usr/share/doc/balsa-guest/changelog.gz
          usr/share/doc/balsa-host-tools/copyright usr/share/doc/balsa-host-tools/changelog.gz)
  if(NOT EXISTS "${OUT}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(want "balsard.service|ExecStart=/usr/sbin/balsard --type serialport $BALSARD_OPTS"
             "balsard.service|EnvironmentFile=-/etc/default/balsard"
             "balsard.service|Restart=on-failure"
             "ostrel.service|ExecStart=/usr/sbin/ostrel"
             "ostrel.service|Restart=on-failure"
             "ostrel.service|KillSignal=SIGINT")
  string(REPLACE "|" ";" pair "${want}")
  list(GET pair 0 unit)
  list(GET pair 1 line)
  file(STRINGS "${OUT}/usr/lib/systemd/system/${unit}" lines)
  if(NOT line IN_LIST lines)
    message(FATAL_ERROR "${unit} lacks the line: ${line}")
  endif()
endforeach()
file(REMOVE_RECURSE "${OUT}")
message(STATUS "install layout and units ok")
