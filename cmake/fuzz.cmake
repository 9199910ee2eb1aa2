# Fuzz targets, one per fuzz/<name>_fuzz.cpp, each seeded by jk_fuzz_seeds
# from the ONNX node test cases. In a clang build with JK_SANITIZE=address
# they are libFuzzer binaries (the host and the loader code instrumented for
# coverage); in every other build they are linked with a replay driver that
# runs the seeds and a fixed series of mutations of them. Either way the
# suite runs each one briefly (fuzz.<name>); long runs: scripts/run-fuzz.
#
# A new target (a model loader, say) is fuzz/<name>_fuzz.cpp and, when it
# reads whole cases, its name in make_seeds.cpp's kBundleTargets.
if(NOT TARGET jobkernels_tool)
  return()
endif()

set(JK_LIBFUZZER OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND JK_SANITIZE STREQUAL "address")
  set(JK_LIBFUZZER ON)
  target_compile_options(jkhost PRIVATE -fsanitize=fuzzer-no-link)
  target_compile_options(jkmodel PRIVATE -fsanitize=fuzzer-no-link)
endif()
set(JK_FUZZ_RUNS 2000 CACHE STRING "Inputs per fuzz target in the suite's short runs")

# The conformance runner's code, less its command; the operator mappings and
# the model loader it reads cases with come from the model runner (jkmodel).
set(JK_FUZZ_LOADER_SOURCES ${JK_TOOL_SOURCES})
list(FILTER JK_FUZZ_LOADER_SOURCES INCLUDE REGEX "/tools/conformance/")
list(FILTER JK_FUZZ_LOADER_SOURCES EXCLUDE REGEX "/conformance\\.cpp$|_ops\\.cpp$")
add_library(jk_fuzz_support OBJECT ${CMAKE_SOURCE_DIR}/fuzz/fuzz_common.cpp ${JK_FUZZ_LOADER_SOURCES})
target_link_libraries(jk_fuzz_support PUBLIC jkhost jk_tool_deps)
target_include_directories(jk_fuzz_support PUBLIC ${CMAKE_SOURCE_DIR}/fuzz)
if(JK_LIBFUZZER)
  target_compile_options(jk_fuzz_support PRIVATE -fsanitize=fuzzer-no-link)
endif()

add_executable(jk_fuzz_seeds ${CMAKE_SOURCE_DIR}/fuzz/make_seeds.cpp $<TARGET_OBJECTS:jk_fuzz_support>)
target_link_libraries(jk_fuzz_seeds PRIVATE jk_fuzz_support jkmodel jobkernels_internal)
set_target_properties(jk_fuzz_seeds PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)

file(GLOB JK_FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source ${JK_FUZZ_TARGET_SOURCES})
  get_filename_component(stem ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" kind ${stem})
  if(JK_LIBFUZZER)
    add_executable(${stem} ${source} $<TARGET_OBJECTS:jk_fuzz_support>)
    target_compile_options(${stem} PRIVATE -fsanitize=fuzzer-no-link)
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${stem} ${source} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp $<TARGET_OBJECTS:jk_fuzz_support>)
  endif()
  target_link_libraries(${stem} PRIVATE jk_fuzz_support jkmodel jobkernels_internal)
  set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)

  set(seeds ${CMAKE_BINARY_DIR}/fuzz/seeds/${kind})
  set(corpus ${CMAKE_BINARY_DIR}/fuzz/corpus/${kind})
  add_test(NAME fuzz.seeds.${kind} COMMAND jk_fuzz_seeds ${kind} ${JK_ONNX_NODE_TESTS} ${seeds})
  set_tests_properties(fuzz.seeds.${kind} PROPERTIES FIXTURES_SETUP fuzz_seeds_${kind} TIMEOUT 120)
  # libFuzzer writes what it finds into the first folder, a fresh one.
  add_test(NAME fuzz.${kind}
    COMMAND bash -c "rm -rf \"$1\" && mkdir -p \"$1\" && cd \"$1\" && exec \"$0\" -runs=$3 -max_total_time=300 -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \"$1\" \"$2\""
      $<TARGET_FILE:${stem}> ${corpus} ${seeds} ${JK_FUZZ_RUNS})
  set_tests_properties(fuzz.${kind} PROPERTIES FIXTURES_REQUIRED fuzz_seeds_${kind} TIMEOUT 600)
endforeach()
