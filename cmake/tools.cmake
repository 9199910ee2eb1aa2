# The jobkernels command: one executable, one source file per subcommand.
# The conformance runner (tools/conformance/) reads the ONNX protobuf files.
file(GLOB JK_TOOL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*.cpp ${CMAKE_SOURCE_DIR}/tools/conformance/*.cpp)
# Mapping files (<family>_ops.cpp) belong to the model runner (cmake/model.cmake).
list(FILTER JK_TOOL_SOURCES EXCLUDE REGEX "_ops\\.cpp$")

# The Debian ONNX headers hold only the ONNX-ML protobuf classes (onnx-ml.pb.h),
# which onnx_pb.h includes when ONNX_ML is defined.
find_package(Protobuf REQUIRED)
find_library(JK_ONNX_PROTO_LIB onnx_proto REQUIRED)
find_path(JK_ONNX_INCLUDE_DIR onnx/onnx_pb.h REQUIRED)
set(JK_ONNX_NODE_TESTS "/usr/share/libonnx-testdata/data/node" CACHE PATH "ONNX backend node test cases")
add_library(jk_tool_deps INTERFACE)
target_include_directories(jk_tool_deps SYSTEM INTERFACE ${JK_ONNX_INCLUDE_DIR} ${Protobuf_INCLUDE_DIRS})
target_include_directories(jk_tool_deps INTERFACE ${CMAKE_SOURCE_DIR}/tools)
target_compile_definitions(jk_tool_deps INTERFACE
  ONNX_ML=1 ONNX_NAMESPACE=onnx
  JK_ONNX_NODE_TESTS="${JK_ONNX_NODE_TESTS}"
  JK_CONFORMANCE_EXPECTED="${CMAKE_SOURCE_DIR}/tools/conformance/expected.txt"
  JK_MAKE_MODELS="${CMAKE_SOURCE_DIR}/scripts/make-models"
  JK_MODEL_DIR="${CMAKE_BINARY_DIR}/models")
target_compile_options(jk_tool_deps INTERFACE ${JK_WARNINGS} -ffp-contract=off)
target_link_libraries(jk_tool_deps INTERFACE ${JK_ONNX_PROTO_LIB} protobuf::libprotobuf jk_support)
# mathcheck holds the math primitives to the accuracy model of the tests.
target_link_libraries(jk_tool_deps INTERFACE jk_math_reference)

add_executable(jobkernels_tool ${JK_TOOL_SOURCES})
set_target_properties(jobkernels_tool PROPERTIES OUTPUT_NAME jobkernels RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
target_link_libraries(jobkernels_tool PRIVATE jkmodel jkhost jobkernels_internal jk_tool_deps)
