# Code generated from the schema lands in the build tree and is included as
# "gridlark.pb.h"; it is never committed.
add_library(gridlark_proto STATIC ${GRIDLARK_DIR}/proto/gridlark.proto)
set(GRIDLARK_PROTO_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${GRIDLARK_PROTO_OUT})
protobuf_generate(TARGET gridlark_proto LANGUAGE cpp
                  IMPORT_DIRS ${GRIDLARK_DIR}/proto
                  PROTOC_OUT_DIR ${GRIDLARK_PROTO_OUT})
# protoc keeps the schema's folder below the output directory.
target_include_directories(gridlark_proto SYSTEM PUBLIC ${GRIDLARK_PROTO_OUT}/proto ${GRIDLARK_PROTO_OUT})
target_link_libraries(gridlark_proto PUBLIC protobuf::libprotobuf)
# Generated code is not ours to keep warning-free.
target_compile_options(gridlark_proto PRIVATE -w)
set_target_properties(gridlark_proto PROPERTIES POSITION_INDEPENDENT_CODE ON)
