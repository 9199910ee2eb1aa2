# Test cases beyond the GoogleTest binary.

# The ONNX node test cases, held to the expected outcomes kept in the
# repository, and the runner's own behaviour on broken and edited copies.
if(TARGET jobkernels_tool)
  add_test(NAME conformance.node
    COMMAND jobkernels_tool conformance --quiet
            --expect ${CMAKE_SOURCE_DIR}/tools/conformance/expected.txt ${JK_ONNX_NODE_TESTS})
  foreach(section malformed expectations)
    add_test(NAME conformance.runner.${section}
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/conformance_runner_test.sh $<TARGET_FILE:jobkernels_tool>
              ${JK_ONNX_NODE_TESTS} ${CMAKE_CURRENT_BINARY_DIR}/conformance_runner_${section} ${section})
  endforeach()
  set_tests_properties(conformance.node conformance.runner.malformed conformance.runner.expectations
    PROPERTIES TIMEOUT 120)
endif()
