# balsa_add_go_program(<target> DIR <dir> [PACKAGE <name>] [OUTPUT_NAME <file>]
#                      [PROTO <file.proto>=<subpackage> ...] [USES <dir> ...]
#                      [DEPENDS <target> ...])
#
# Builds one Go program in GOPATH mode against the Debian Go packages in
# /usr/share/gocode (grpc-go, hashicorp yamux, containerd ttrpc, ...):
#   - every *.go file of DIR (not *_test.go) is copied to
#     ${CMAKE_CURRENT_BINARY_DIR}/gopath/src/<PACKAGE>/ (PACKAGE defaults to
#     <target>); it is the import path the program's own imports start with;
#   - each PROTO file is compiled by protoc-gen-go into the subpackage
#     <PACKAGE>/<subpackage>, e.g. PROTO ${PROJECT_SOURCE_DIR}/pkg/api/v1/api.proto=ipvsv1
#     is imported as "<PACKAGE>/ipvsv1";
#   - each USES folder is a Go package shared by several programs (e.g.
#     ${PROJECT_SOURCE_DIR}/tests/gosupport/yamuxgrpc): its *.go files (not
#     *_test.go) are copied into the subpackage <PACKAGE>/<folder name>, so
#     the program imports it as "<PACKAGE>/yamuxgrpc";
#   - the program is ${CMAKE_CURRENT_BINARY_DIR}/<OUTPUT_NAME> (default
#     PACKAGE), built by the custom target <target> (part of ALL), and
#     rebuilt when one of its Go files (USES ones too) or proto files
#     changes. DEPENDS names targets that must be built before <target> (not
#     inputs of the Go build).
# The program's path is the target property BALSA_GO_PROGRAM, for test
# command lines: $<TARGET_PROPERTY:<target>,BALSA_GO_PROGRAM>; a C++ program
# or test that runs it takes it with balsa_use_go_program (below).
#
# Without go (or, with PROTO, without protoc-gen-go) no target is made and a
# status line says so: callers test if(TARGET <target>).
find_program(GO_EXECUTABLE go)
find_program(PROTOC_GEN_GO protoc-gen-go)

function(balsa_add_go_program name)
  cmake_parse_arguments(G "" "DIR;PACKAGE;OUTPUT_NAME" "PROTO;USES;DEPENDS" ${ARGN})
  if(NOT G_DIR)
    message(FATAL_ERROR "balsa_add_go_program(${name}): DIR is required")
  endif()
  if(NOT GO_EXECUTABLE OR (G_PROTO AND NOT PROTOC_GEN_GO))
    message(STATUS "go or protoc-gen-go not found: ${name} not built")
    return()
  endif()
  if(NOT G_PACKAGE)
    set(G_PACKAGE ${name})
  endif()
  if(NOT G_OUTPUT_NAME)
    set(G_OUTPUT_NAME ${G_PACKAGE})
  endif()
  get_filename_component(dir ${G_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.go)
  list(FILTER sources EXCLUDE REGEX "_test\\.go$")
  if(NOT sources)
    message(FATAL_ERROR "balsa_add_go_program(${name}): no .go files in ${dir}")
  endif()

  set(gopath ${CMAKE_CURRENT_BINARY_DIR}/gopath)
  set(pkg ${gopath}/src/${G_PACKAGE})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${G_OUTPUT_NAME})
  # The package folder is made afresh, so a Go file removed from DIR does
  # not linger in the build.
  set(commands
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${pkg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg}
    COMMAND ${CMAKE_COMMAND} -E copy ${sources} ${pkg}/)
  set(inputs ${sources})
  foreach(use IN LISTS G_USES)
    get_filename_component(use_dir ${use} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(use_name ${use_dir} NAME)
    file(GLOB use_sources CONFIGURE_DEPENDS ${use_dir}/*.go)
    list(FILTER use_sources EXCLUDE REGEX "_test\\.go$")
    if(NOT use_sources)
      message(FATAL_ERROR "balsa_add_go_program(${name}): no .go files in USES ${use_dir}")
    endif()
    list(APPEND commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg}/${use_name}
      COMMAND ${CMAKE_COMMAND} -E copy ${use_sources} ${pkg}/${use_name}/)
    list(APPEND inputs ${use_sources})
  endforeach()
  foreach(spec IN LISTS G_PROTO)
    if(NOT spec MATCHES "^(.+\\.proto)=([A-Za-z0-9_]+)$")
      message(FATAL_ERROR "balsa_add_go_program(${name}): PROTO wants <file.proto>=<subpackage>, got ${spec}")
    endif()
    set(sub ${CMAKE_MATCH_2})
    get_filename_component(proto ${CMAKE_MATCH_1} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(proto_dir ${proto} DIRECTORY)
    get_filename_component(proto_name ${proto} NAME)
    list(APPEND commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg}/${sub}
      COMMAND protobuf::protoc --proto_path=${proto_dir} --plugin=protoc-gen-go=${PROTOC_GEN_GO}
              --go_out=M${proto_name}=${sub}:${pkg}/${sub} ${proto})
    list(APPEND inputs ${proto})
  endforeach()

  add_custom_command(
    OUTPUT ${out}
    ${commands}
    COMMAND ${CMAKE_COMMAND} -E env GOPATH=${gopath}:/usr/share/gocode GO111MODULE=off
            GOCACHE=${CMAKE_BINARY_DIR}/gocache GOFLAGS= ${GO_EXECUTABLE} build -o ${out} ${G_PACKAGE}
    DEPENDS ${inputs}
    COMMENT "go build ${G_OUTPUT_NAME}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set_target_properties(${name} PROPERTIES BALSA_GO_PROGRAM ${out})
  if(G_DEPENDS)
    add_dependencies(${name} ${G_DEPENDS})
  endif()
endfunction()

# balsa_use_go_program(<target> <go target> <MACRO>): <target> (a C++
# program or test) is built after the Go program and gets its path as the
# string macro MACRO.
function(balsa_use_go_program target go_target macro)
  target_compile_definitions(${target} PRIVATE
    ${macro}="$<TARGET_PROPERTY:${go_target},BALSA_GO_PROGRAM>")
  add_dependencies(${target} ${go_target})
endfunction()
