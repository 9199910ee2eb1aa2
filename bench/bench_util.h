// Shared pieces of the benchmarks: machine anchors measured in the same run
// and the naming that the report reads.
//
// Naming: every benchmark is registered as "<family>/<case>/<impl>", where
// impl is "jobkernels" for the library and the anchor's name otherwise
// ("onednn_nchw8c", "openblas", "sleef", ...). Each sets the counter "rate"
// (higher is better) and a label with its unit, e.g. "GB/s" or "GFLOP/s";
// the report pairs the jobkernels row of a case with every anchor row of the
// same case and prints the ratio. The case contains no '/'; whatever Google
// Benchmark appends after the impl ("/real_time", "/min_time:0.1", ...) is
// ignored by the report. A case for several threads ends in its thread
// count, "_t15" or "_15t"; every other case is run as a one-thread case.
//
// scripts/run-bench runs each impl's rows in processes of their own, the
// one-thread cases pinned to one core, several rounds, and selects the rows
// by their full names; so every process of an executable must register the
// same names and build the same inputs (fixed seeds), and a row must not
// depend on another impl's row having run before it (docs/benchmarks.md).
//
// Machine anchors: a row may also relate its rate to the machine with two
// counters, set through the helpers below: "peak", the rate as a fraction of
// FmaPeakGflops() x threads (GFLOP/s rates), and "bandwidth", the rate as a
// fraction of ReadBandwidthGBs(threads) (GB/s rates). The report prints them
// beside the rates of the case as "fma peak" and "read bw" (e.g. 0.45x).
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jkhost/host.h"
#include "jksupport/bits.h"
#include "jksupport/hosts.h"

namespace jkbench {

// Peak single-thread AVX2 fma rate in GFLOP/s: a register-only loop of 12
// independent 8-lane fma chains (2 flops per lane). Measured once per process.
double FmaPeakGflops();
// Read bandwidth of one thread and of all threads over a buffer far larger
// than the caches, in GB/s. Measured once per process.
double ReadBandwidthGBs(int threads);
// Number of hardware threads.
int HardwareThreads();
// Seconds on a steady clock.
double Seconds();
// One host per thread count, kept for the whole process.
using jksupport::HostWith;
// oneDNN of the Debian build runs on OpenMP (libgomp). Its thread count is set
// through the runtime that libdnnl brought in, found at run time, so that no
// benchmark needs to be built with OpenMP.
void SetOneDnnThreads(int threads);

// n floats uniform in [lo, hi) from a fixed seed: the same inputs in every
// process of an executable.
std::vector<float> RandomFloats(size_t n, float lo = -1.0f, float hi = 1.0f, uint32_t seed = 7);

// Sets the "rate" counter (value in `unit`) and the label.
void SetRate(benchmark::State& state, double value, const std::string& unit);
// Sets the counter "peak": gflops / (FmaPeakGflops() * threads).
void SetPeakFraction(benchmark::State& state, double gflops, int threads);
// Sets the counter "bandwidth": gbs / ReadBandwidthGBs(threads).
void SetBandwidthFraction(benchmark::State& state, double gbs, int threads);

// Runs `run` once to warm the caches and the threads, then times it over the
// benchmark's iterations: the rate is `amountPerRun` / 1e9 per second in
// `unit` ("GB/s", "Gelem/s"). Returns the seconds per run.
template <typename Fn>
double MeasureRate(benchmark::State& state, double amountPerRun, const std::string& unit, Fn run) {
  run();
  const double t0 = Seconds();
  for (auto _ : state) run();
  const double seconds = (Seconds() - t0) / static_cast<double>(state.iterations());
  SetRate(state, amountPerRun / seconds / 1e9, unit);
  return seconds;
}

}  // namespace jkbench
