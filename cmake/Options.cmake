# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(BALSA_WERROR)
  add_compile_options(-Werror)
endif()

# gcc 12's flow analysis gives false maybe-uninitialized warnings inside
# <regex> and <functional> once sanitizer instrumentation is added.
if(BALSA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()

# gcc 12 at -O3 (the Release build) warns of overlapping memcpy inside
# std::string's own append and assign (gcc bug 105651), which no code of
# ours can avoid.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()

if(BALSA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  set(BALSA_STATIC OFF CACHE BOOL "" FORCE)
elseif(BALSA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(BALSA_STATIC OFF CACHE BOOL "" FORCE)
endif()

# balsa_static_program(target): link a daemon or tool as one static file.
function(balsa_static_program target)
  if(BALSA_STATIC)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# libFuzzer builds (clang only): every library carries coverage
# instrumentation; fuzz/ links the targets with -fsanitize=fuzzer.
option(BALSA_FUZZ "Build libFuzzer binaries (clang only)" OFF)
if(BALSA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  set(BALSA_STATIC OFF CACHE BOOL "" FORCE)
endif()

# Clang's thread-safety analysis over the lock annotations of base/mutex.h
# (GUARDED_BY, REQUIRES, ...); with BALSA_WERROR a lock mistake fails the build.
option(BALSA_THREAD_SAFETY "Compile with clang -Wthread-safety" OFF)
if(BALSA_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BALSA_THREAD_SAFETY needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-Wthread-safety)
endif()
