# Test cases beyond the GoogleTest binary.

# The model tests write their models (scripts/make-models) into the build tree.
target_compile_definitions(jk_tests PRIVATE
  JK_MAKE_MODELS="${CMAKE_SOURCE_DIR}/scripts/make-models"
  JK_MODEL_DIR="${CMAKE_BINARY_DIR}/models")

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
  target_link_libraries(conformance_reference PRIVATE jkmodel jkhost jobkernels_internal jk_tool_deps)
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

  add_test(NAME tools.bench_report
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/bench_report_test.sh $<TARGET_FILE:jobkernels_tool>
            ${CMAKE_CURRENT_BINARY_DIR}/bench_report_test)
  # scripts/run-bench on stand-in executables: how it starts each process.
  add_test(NAME tools.run_bench
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/run_bench_test.sh $<TARGET_FILE:jobkernels_tool>
            ${CMAKE_SOURCE_DIR}/scripts/run-bench ${CMAKE_CURRENT_BINARY_DIR}/run_bench_test)

  # jobkernels run on the torch models.
  add_test(NAME model.run_command
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/run_command_test.sh $<TARGET_FILE:jobkernels_tool>
            ${CMAKE_SOURCE_DIR}/scripts/make-models ${CMAKE_BINARY_DIR}/models ${CMAKE_CURRENT_BINARY_DIR}/run_command)
  set_tests_properties(model.run_command PROPERTIES TIMEOUT 300)

  set_tests_properties(tools.bench_report tools.run_bench conformance.node conformance.runner.malformed conformance.runner.expectations
    conformance.runner.hostile
    conformance.reference_mapping conformance.reference_opsets PROPERTIES TIMEOUT 120)
  # Each of these runs a whole folder of cases, so its limit is longer than a
  # single test case's.
endif()

# The installed tree and the Debian package, as a consumer builds against them
# (not in sanitizer builds: the examples would need the sanitizer runtime).
if(JK_SANITIZE)
  set(JK_INSTALL_TEST_SECTIONS)
else()
  set(JK_INSTALL_TEST_SECTIONS tree debian)
endif()
foreach(section ${JK_INSTALL_TEST_SECTIONS})
  add_test(NAME install.${section}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install_test.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/install_test_${section} ${section})
  set_tests_properties(install.${section} PROPERTIES TIMEOUT 300 RESOURCE_LOCK install)
endforeach()

# The demo and the benchmark summary it prints: per case the median rate over
# repetitions and its ratio to the anchor (4 / 2 and 1 / 4; aggregates are not
# read), then the median ratio of the family with its range; for a family
# measured in rounds (multi/: ratios 2 / 2, 2 / 1, 8 / 2) the median of the
# per-round ratios with the range of the rounds.
if(TARGET jobkernels_tool)
  add_test(NAME tool.demo COMMAND jobkernels_tool demo)
  set_tests_properties(tool.demo PROPERTIES PASS_REGULAR_EXPRESSION "of 58 job entries built")
  add_test(NAME tool.bench_summary
    COMMAND jobkernels_tool bench-report --summary ${CMAKE_SOURCE_DIR}/tests/bench_report_fixture)
  set_tests_properties(tool.bench_summary PROPERTIES PASS_REGULAR_EXPRESSION
    "multi +c_t1 +2.00 GB/s +anchor 2.00x \\(1.00 \\.\\. 4.00\\).*small_t1 +4.00 GB/s +anchor 2.00x.*large_t1 +1.00 GB/s +anchor 0.25x.*toy +anchor +2 +1.12x +0.25x \\.\\. 2.00x")
endif()

# A stand-in module whose one entry mishandles the frame chain on request:
# the host tests load it to see that the host reports the breach.
add_library(jk_frame_fault_module MODULE ${CMAKE_SOURCE_DIR}/tests/frame_fault_module/frame_fault_module.cpp)
target_include_directories(jk_frame_fault_module PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(jk_frame_fault_module PRIVATE ${JK_WARNINGS})
add_dependencies(jk_tests jk_frame_fault_module)
target_compile_definitions(jk_tests PRIVATE JK_FRAME_FAULT_MODULE_PATH="$<TARGET_FILE:jk_frame_fault_module>")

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
