# The jobkernels command: one executable, one source file per subcommand.
file(GLOB JK_TOOL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*.cpp)
add_executable(jobkernels_tool ${JK_TOOL_SOURCES})
set_target_properties(jobkernels_tool PROPERTIES OUTPUT_NAME jobkernels RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
target_include_directories(jobkernels_tool PRIVATE ${CMAKE_SOURCE_DIR}/tools)
target_compile_options(jobkernels_tool PRIVATE ${JK_WARNINGS} -ffp-contract=off)
target_link_libraries(jobkernels_tool PRIVATE jkhost jobkernels_internal)
