# The model runner: whole ONNX models on the host (host/model/), with the
# table that maps ONNX nodes onto the host's operators. Mapping files are
# registered by static objects, so the runner is an object library: every
# program that links it gets every table. A family's mapping file may also sit
# in tools/conformance/<family>_ops.cpp; it is built into the runner as well.
find_package(Protobuf REQUIRED)
find_library(JK_ONNX_PROTO_LIB onnx_proto REQUIRED)
find_path(JK_ONNX_INCLUDE_DIR onnx/onnx_pb.h REQUIRED)
file(GLOB JK_MODEL_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/host/model/*.cpp
  ${CMAKE_SOURCE_DIR}/tools/conformance/*_ops.cpp)
add_library(jkmodel OBJECT ${JK_MODEL_SOURCES})
target_include_directories(jkmodel SYSTEM PUBLIC ${JK_ONNX_INCLUDE_DIR} ${Protobuf_INCLUDE_DIRS})
target_include_directories(jkmodel PRIVATE ${CMAKE_SOURCE_DIR}/host/model)
# Of the module, the runner and the mapping files see the math and the family lists.
target_link_libraries(jkmodel PRIVATE jk_module_math jk_module_families)
target_compile_definitions(jkmodel PUBLIC ONNX_ML=1 ONNX_NAMESPACE=onnx)
target_compile_options(jkmodel PRIVATE ${JK_WARNINGS} -ffp-contract=off)
# The elementwise operators run 8 float lanes, with the module's math.
set_source_files_properties(${CMAKE_SOURCE_DIR}/host/model/elementwise_ops.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
target_link_libraries(jkmodel PUBLIC jkhost ${JK_ONNX_PROTO_LIB} protobuf::libprotobuf)
