# Sanitizer builds. JK_SANITIZE=address instruments the host, the tools, the
# tests, the benchmarks and the kernels' static library with
# AddressSanitizer and UndefinedBehaviorSanitizer; JK_SANITIZE=thread with
# ThreadSanitizer. Any report ends the process (no recovery), so a test that
# triggers one fails.
#
# The module itself links no library at all, so it cannot take a sanitizer
# runtime: under JK_SANITIZE=address it is built with the undefined-behaviour
# checks that need no runtime (each failed check is a trap instruction), and
# under JK_SANITIZE=thread it is left as it is. The same kernel sources are
# fully instrumented in jobkernels_internal.
set(JK_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (ASan + UBSan) or thread (TSan)")
set_property(CACHE JK_SANITIZE PROPERTY STRINGS "" address thread)

set(JK_SANITIZE_FLAGS)
set(JK_MODULE_SANITIZE_FLAGS)
if(JK_SANITIZE STREQUAL "address")
  set(JK_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The function-type check reads type information the module does not link.
    set(JK_MODULE_SANITIZE_FLAGS -fsanitize=undefined -fno-sanitize=function,vptr -fsanitize-trap=all)
  else()
    set(JK_MODULE_SANITIZE_FLAGS -fsanitize=undefined -fsanitize-undefined-trap-on-error)
  endif()
elseif(JK_SANITIZE STREQUAL "thread")
  set(JK_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT JK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "JK_SANITIZE must be empty, address or thread, not '${JK_SANITIZE}'")
endif()

if(JK_SANITIZE_FLAGS)
  message(STATUS "Sanitizer build: ${JK_SANITIZE} (${JK_SANITIZE_FLAGS}); module: ${JK_MODULE_SANITIZE_FLAGS}")
  # Every target but the module; the module gets its own set.
  set(jk_not_module "$<NOT:$<STREQUAL:$<TARGET_PROPERTY:NAME>,jobkernels>>")
  add_compile_options("$<${jk_not_module}:${JK_SANITIZE_FLAGS}>")
  add_link_options("$<${jk_not_module}:${JK_SANITIZE_FLAGS}>")
  if(JK_MODULE_SANITIZE_FLAGS)
    add_compile_options("$<$<STREQUAL:$<TARGET_PROPERTY:NAME>,jobkernels>:${JK_MODULE_SANITIZE_FLAGS}>")
  endif()
endif()
