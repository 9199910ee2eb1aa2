# Test cases beyond the GoogleTest binary.

# The ONNX node test cases, held to the expected outcomes kept in the
# repository, and the runner's own behaviour on broken and edited copies.
if(TARGET jobkernels_tool)
  add_test(NAME conformance.node
    COMMAND jobkernels_tool conformance --quiet
            --expect ${CMAKE_SOURCE_DIR}/tools/conformance/expected.txt ${JK_ONNX_NODE_TESTS})
  foreach(section malformed expectations hostile)
    add_test(NAME conformance.runner.${section}
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/conformance_runner_test.sh $<TARGET_FILE:jobkernels_tool>
              ${JK_ONNX_NODE_TESTS} ${CMAKE_CURRENT_BINARY_DIR}/conformance_runner_${section} ${section})
  endforeach()

  # The runner over plain reference operators in place of the host's: checks
  # the mapping of every op onto the operator interfaces, whatever the state
  # of the kernels. The reference objects come before libjkhost.a on the link
  # line, so their definitions are the ones used; should an archive member be
  # pulled in for another symbol, the first definition still wins.
  add_executable(conformance_reference ${JK_TOOL_SOURCES}
                 ${CMAKE_SOURCE_DIR}/tests/conformance_reference/reference_ops.cpp)
  target_link_libraries(conformance_reference PRIVATE jkhost jobkernels_internal jk_tool_deps)
  target_link_options(conformance_reference PRIVATE -Wl,--allow-multiple-definition)
  # Of the 177 cases of these ops, 18 are out of the operators' reach
  # (double or uint8 data, MaxPool's Indices output).
  add_test(NAME conformance.reference_mapping
    COMMAND conformance_reference conformance --quiet --no-expect
            --filter "^test_(maxpool|averagepool|globalmaxpool|globalaveragepool|basic_conv_|conv_with|matmul_|gemm|reduce_|argmax|argmin|hardmax|cumsum)"
            ${JK_ONNX_NODE_TESTS})
  set_tests_properties(conformance.reference_mapping PROPERTIES
    PASS_REGULAR_EXPRESSION "conformance: 159 passed, 0 failed, 18 skipped")
  add_test(NAME conformance.reference_opsets
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/conformance_runner_test.sh $<TARGET_FILE:conformance_reference>
            ${JK_ONNX_NODE_TESTS} ${CMAKE_CURRENT_BINARY_DIR}/conformance_runner_opsets opsets)

  set_tests_properties(conformance.node conformance.runner.malformed conformance.runner.expectations
    conformance.runner.hostile
    conformance.reference_mapping conformance.reference_opsets PROPERTIES TIMEOUT 120)
endif()

# The job entries must assemble whatever the compiler does with cold code:
# one kernel source compiled with hot and cold partitioning forced on and
# trapping undefined-behaviour checks (which add cold paths), and the object
# must hold a split-off cold part, or the check proves nothing.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_test(NAME module.cold_code_split_builds
    COMMAND bash -c "set -e; \"$0\" -std=c++20 -O2 -fPIC -mavx2 -mfma -ffp-contract=off -fno-exceptions -fno-rtti \
-fvisibility=hidden -freorder-blocks-and-partition -fsanitize=undefined -fsanitize-undefined-trap-on-error \
-I\"$1/module\" -I\"$1/include\" -c \"$1/module/kernels/gemm/matmul.cpp\" -o \"$2\"; nm \"$2\" | grep -q '[.]cold'"
      ${CMAKE_CXX_COMPILER} ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/cold_code_split.o)
  set_tests_properties(module.cold_code_split_builds PROPERTIES TIMEOUT 120)
endif()
