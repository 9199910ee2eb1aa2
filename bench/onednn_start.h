// The start of a benchmark executable that measures oneDNN beside the library.
#pragma once

#include <benchmark/benchmark.h>

#include <oneapi/dnnl/dnnl.hpp>

#include "bench_util.h"

namespace jkbench {

// Caps oneDNN to AVX2 before any primitive exists, parses the benchmark flags
// (false on one it does not know), and leaves oneDNN on one thread for the
// agreement checks that follow, so that no OpenMP team is left spinning while
// the first benchmarks run.
inline bool StartOneDnnBench(int* argc, char** argv) {
  dnnl::set_max_cpu_isa(dnnl::cpu_isa::avx2);
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  SetOneDnnThreads(1);
  return true;
}

}  // namespace jkbench
