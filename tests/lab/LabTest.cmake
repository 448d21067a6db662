# Guest-lab scenarios as CTest tests (label "lab"). Include this file from any
# folder: include(${PROJECT_SOURCE_DIR}/tests/lab/LabTest.cmake)
#
# All lab scenarios of an image share one boot (the CTest fixture "lab":
# lab.boot starts the busybox guest, lab.shutdown kills it; the fixture
# "lab_systemd" of tests/lab/systemd/ does the same for the systemd image)
# and run one at a time (resource lock "lab_guest", "lab_systemd_guest"), so
# each scenario must leave the kernel tables as it found them or reset them
# first. The two images' boots are independent and may run side by side.
# See tests/lab/README.md.
include_guard(GLOBAL)

# Without BALSA_TESTS (a build of the daemons and tools only) or with
# BALSA_LAB off (sanitizer builds) no scenario is configured: the functions
# below take their arguments and do nothing.
if(NOT BALSA_TESTS OR NOT BALSA_LAB)
  function(balsa_add_lab_program)
  endfunction()
  function(balsa_add_lab_test name)
  endfunction()
  function(balsa_add_lab_shell_test name)
  endfunction()
  function(balsa_add_lab_host_test name)
  endfunction()
  return()
endif()

# Cache entries, so every folder sees them after the first include.
set(BALSA_LAB_PY ${CMAKE_CURRENT_LIST_DIR}/lab.py CACHE INTERNAL "")
set(BALSA_LAB_SESSION ${CMAKE_BINARY_DIR}/lab/session CACHE INTERNAL "")
set(BALSA_LAB_SYSTEMD_SESSION ${CMAKE_BINARY_DIR}/lab/systemd-session CACHE INTERNAL "")
set(BALSA_LAB_MANIFEST ${CMAKE_BINARY_DIR}/lab/manifest.txt CACHE INTERNAL "")
# /usr/bin/python3: the Debian interpreter, whatever python3 is first on PATH.
set(BALSA_LAB_PYTHON /usr/bin/python3 CACHE INTERNAL "")

# balsa_add_lab_program(target...): put built programs in the guest as
# /lab/bin/<file name> (the guest's PATH starts there).
function(balsa_add_lab_program)
  set_property(GLOBAL APPEND PROPERTY BALSA_LAB_PROGRAMS ${ARGN})
endfunction()

# _balsa_lab_session(IMAGE var): the session directory of the image's boot
# (IMAGE empty or busybox: the shared busybox guest; systemd: the systemd
# image's guest).
function(_balsa_lab_session image var)
  if(image STREQUAL "systemd")
    set(${var} ${BALSA_LAB_SYSTEMD_SESSION} PARENT_SCOPE)
  elseif(image STREQUAL "" OR image STREQUAL "busybox")
    set(${var} ${BALSA_LAB_SESSION} PARENT_SCOPE)
  else()
    message(FATAL_ERROR "lab: unknown guest image \"${image}\" (busybox or systemd)")
  endif()
endfunction()

function(_balsa_lab_register name)
  cmake_parse_arguments(L "" "TIMEOUT;IMAGE" "LABELS" ${ARGN})
  if(NOT L_TIMEOUT)
    set(L_TIMEOUT 300)
  endif()
  math(EXPR ctest_timeout "${L_TIMEOUT} + 60")
  if(L_IMAGE STREQUAL "systemd")
    set(fixture lab_systemd)
  else()
    set(fixture lab)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "lab;${L_LABELS}" FIXTURES_REQUIRED ${fixture} RESOURCE_LOCK ${fixture}_guest TIMEOUT ${ctest_timeout})
endfunction()

# balsa_add_lab_test(name SOURCES a.cc ... LIBS lib ... [ARGS arg ...] [TIMEOUT s])
# A guest-side GoogleTest program: built here, put in the guest, and run
# there as the CTest test lab.<name>. Its output is kept in
# <build>/lab/session/logs/<name>.log.
function(balsa_add_lab_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  balsa_add_lab_program(${name})
  add_test(NAME lab.${name}
    COMMAND ${BALSA_LAB_PYTHON} ${BALSA_LAB_PY} exec --session ${BALSA_LAB_SESSION}
            --timeout ${T_TIMEOUT} --log ${name} -- /lab/bin/${name} --gtest_color=no ${T_ARGS})
  _balsa_lab_register(lab.${name} TIMEOUT ${T_TIMEOUT})
endfunction()

# balsa_add_lab_shell_test(name FILE script.sh [PRELUDE lib.sh ...] [TIMEOUT s] [IMAGE systemd])
# A scenario written as a guest shell script (busybox sh; dash in the
# systemd image); passes when it exits with 0. The guest gets the script's text only, so shared shell
# functions (PRELUDE files) are put in front of it, in a copy made in the
# build tree when CMake runs (again whenever one of the files changes).
function(balsa_add_lab_shell_test name)
  cmake_parse_arguments(T "" "FILE;TIMEOUT;IMAGE" "PRELUDE" ${ARGN})
  get_filename_component(script ${T_FILE} ABSOLUTE)
  if(T_PRELUDE)
    set(text "")
    foreach(f IN LISTS T_PRELUDE script)
      get_filename_component(f ${f} ABSOLUTE)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
      file(READ ${f} part)
      string(APPEND text "${part}")
    endforeach()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.lab.sh)
    set(old "")
    if(EXISTS ${script})
      file(READ ${script} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${script} "${text}")
    endif()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  _balsa_lab_session("${T_IMAGE}" session)
  add_test(NAME lab.${name}
    COMMAND ${BALSA_LAB_PYTHON} ${BALSA_LAB_PY} shell --session ${session}
            --timeout ${T_TIMEOUT} --log ${name} --file ${script})
  _balsa_lab_register(lab.${name} TIMEOUT ${T_TIMEOUT} IMAGE "${T_IMAGE}")
endfunction()

# balsa_add_lab_host_test(name COMMAND prog arg ... [TIMEOUT s] [IMAGE systemd])
# A host-side program that talks to the running guest (the busybox one, or
# with IMAGE systemd the systemd image's). It runs with
#   LAB_SERIAL_SOCKET  the host end of the guest's port "kubeproxy.agent.channel.20"
#   LAB_SESSION        the session directory
#   LAB_EXEC           a command prefix that runs a program in the guest:
#                      $LAB_EXEC -- /lab/bin/balsard --type serialPortConn ...
# and is killed (with its process group) after TIMEOUT seconds. Programs it
# starts in the guest in the background must be stopped by it as well.
function(balsa_add_lab_host_test name)
  cmake_parse_arguments(T "" "TIMEOUT;IMAGE" "COMMAND" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  _balsa_lab_session("${T_IMAGE}" session)
  add_test(NAME lab.${name}
    COMMAND ${BALSA_LAB_PYTHON} ${BALSA_LAB_PY} host --session ${session}
            --timeout ${T_TIMEOUT} --log ${name} -- ${T_COMMAND})
  _balsa_lab_register(lab.${name} TIMEOUT ${T_TIMEOUT} IMAGE "${T_IMAGE}")
endfunction()

# The boot shared by every scenario, and its manifest of guest programs,
# written once every folder has added its programs.
function(_balsa_lab_write_manifest)
  get_property(programs GLOBAL PROPERTY BALSA_LAB_PROGRAMS)
  set(content "")
  foreach(t IN LISTS programs)
    string(APPEND content "$<TARGET_FILE:${t}>\n")
  endforeach()
  file(GENERATE OUTPUT ${BALSA_LAB_MANIFEST} CONTENT "${content}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _balsa_lab_write_manifest)

add_test(NAME lab.boot
  COMMAND ${BALSA_LAB_PYTHON} ${BALSA_LAB_PY} start --session ${BALSA_LAB_SESSION}
          --manifest ${BALSA_LAB_MANIFEST})
set_tests_properties(lab.boot PROPERTIES
  LABELS lab FIXTURES_SETUP lab RESOURCE_LOCK lab_guest TIMEOUT 300)
add_test(NAME lab.shutdown
  COMMAND ${BALSA_LAB_PYTHON} ${BALSA_LAB_PY} stop --session ${BALSA_LAB_SESSION})
set_tests_properties(lab.shutdown PROPERTIES
  LABELS lab FIXTURES_CLEANUP lab RESOURCE_LOCK lab_guest TIMEOUT 60)
