# Every dependency is a Debian package (scripts/setup.sh installs them).
# Static archives are preferred so the daemons are single files.
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)   # protoc and the lite runtime

function(balsa_find_lib var name)
  find_library(${var} NAMES lib${name}.a ${name} REQUIRED)
endfunction()

balsa_find_lib(NGHTTP2_LIB nghttp2)
find_path(NGHTTP2_INCLUDE nghttp2/nghttp2.h REQUIRED)

add_library(dep_nghttp2 INTERFACE)
target_link_libraries(dep_nghttp2 INTERFACE ${NGHTTP2_LIB})
target_include_directories(dep_nghttp2 INTERFACE ${NGHTTP2_INCLUDE})

# protobuf-lite from its static archive where present.
find_library(PROTOBUF_LITE_STATIC NAMES libprotobuf-lite.a)
add_library(dep_protobuf_lite INTERFACE)
if(PROTOBUF_LITE_STATIC)
  target_link_libraries(dep_protobuf_lite INTERFACE ${PROTOBUF_LITE_STATIC} Threads::Threads)
else()
  target_link_libraries(dep_protobuf_lite INTERFACE protobuf::libprotobuf-lite)
endif()
target_include_directories(dep_protobuf_lite INTERFACE ${Protobuf_INCLUDE_DIRS})

# balsa_proto_library(target proto...): compile .proto files with protoc into a
# lite-runtime library; generated headers are included as "<dir>/<name>.pb.h"
# relative to the source tree root.
function(balsa_proto_library target)
  set(srcs)
  foreach(proto IN LISTS ARGN)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    get_filename_component(reldir ${rel} DIRECTORY)
    get_filename_component(stem ${rel} NAME_WE)
    set(out_cc ${CMAKE_BINARY_DIR}/gen/${reldir}/${stem}.pb.cc)
    set(out_h ${CMAKE_BINARY_DIR}/gen/${reldir}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${out_cc} ${out_h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
      COMMAND protobuf::protoc --proto_path=${CMAKE_SOURCE_DIR}
              --cpp_out=lite:${CMAKE_BINARY_DIR}/gen ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}")
    list(APPEND srcs ${out_cc})
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${target} PUBLIC dep_protobuf_lite)
  target_compile_options(${target} PRIVATE -Wno-error)
endfunction()
