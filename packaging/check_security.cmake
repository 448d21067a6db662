# Rates the two units with systemd's offline security analysis and prints
# each one's exposure (0 = confined, 10 = no settings at all). Fails when
# balsard's unit rates above MAX_BALSARD (ostrel runs any command as root
# by design, so its figure is only printed). Run by CTest:
#   cmake -DOUT=<scratch dir> [-DMAX_BALSARD=3.0] -P check_security.cmake
if(NOT DEFINED MAX_BALSARD)
  set(MAX_BALSARD 3.0)
endif()
find_program(ANALYZE systemd-analyze)
if(NOT ANALYZE)
  message(FATAL_ERROR "systemd-analyze not found (Debian package systemd; scripts/setup.sh installs it)")
endif()
file(REMOVE_RECURSE "${OUT}")
set(BALSA_SBINDIR /usr/sbin)
# systemd-analyze takes the threshold in tenths: 3.0 -> 30.
if(NOT MAX_BALSARD MATCHES "^[0-9]+\\.[0-9]$")
  message(FATAL_ERROR "MAX_BALSARD takes one decimal, e.g. 3.0")
endif()
string(REPLACE "." "" balsard_threshold "${MAX_BALSARD}")
foreach(unit balsard ostrel)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${unit}.service.in ${OUT}/${unit}.service @ONLY)
  set(args security --offline=true --no-pager)
  if(unit STREQUAL "balsard")
    list(APPEND args --threshold=${balsard_threshold})
  endif()
  execute_process(COMMAND ${ANALYZE} ${args} ${OUT}/${unit}.service
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCH "Overall exposure level for [^:]+: [0-9.]+ [A-Z]+" overall "${out}${err}")
  if(overall STREQUAL "")
    message(FATAL_ERROR "no exposure figure for ${unit}.service (status ${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${overall}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${unit}.service rates above ${MAX_BALSARD}:\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE "${OUT}")
