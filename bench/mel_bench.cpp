// Mel weight matrix: MelWeightMatrixJob against a plain scalar generator on
// the C library's powf and floorf ("libm_scalar": the loop an engine would
// write without the library), on one thread, for the filter banks of speech
// and music front ends. Both write the same triangles into a matrix that was
// zero-filled once (rewriting them each iteration gives the same matrix).
// Rate: matrix entries (rows x bands) per second, in millions.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "jkhost/host.h"
#include "jobkernels/records/mel.h"
#include "kernels/generators/mel_weight_matrix.h"

namespace {

using jkbench::Seconds;

struct MelCase {
  const char* name;
  int32_t dftLength, bands, sampleRate;
  float lowerHz, upperHz;
  int64_t Entries() const { return int64_t(dftLength / 2 + 1) * bands; }
};

const MelCase kCases[] = {
    {"speech_512_16k_40", 512, 40, 16000, 0.0f, 8000.0f},
    {"speech_400_16k_80", 400, 80, 16000, 20.0f, 7600.0f},
    {"music_2048_44k_128", 2048, 128, 44100, 0.0f, 22050.0f},
};

JkMelWeightMatrixRecord Record(const MelCase& c, float* output) {
  const double lower = 2595.0 * std::log10(1.0 + c.lowerHz / 700.0);
  const double upper = 2595.0 * std::log10(1.0 + c.upperHz / 700.0);
  JkMelWeightMatrixRecord r{};
  r.output = output;
  r.dftLength = c.dftLength;
  r.melBinCount = c.bands;
  r.lowerEdgeMel = float(lower);
  r.melStep = float((upper - lower) / (c.bands + 2));
  r.sampleRate = c.sampleRate;
  return r;
}

// The same bands with the C library, band by band.
void LibmMel(const JkMelWeightMatrixRecord& r) {
  const float ratio = float(r.dftLength + 1) / float(r.sampleRate);
  const int64_t half = r.dftLength / 2, columns = r.melBinCount;
  for (int64_t i = 0; i < columns; ++i) {
    int64_t bin[3];
    for (int k = 0; k < 3; ++k) {
      const float mel = float(i + k) * r.melStep + r.lowerEdgeMel;
      const float hz = 700.0f * (powf(10.0f, mel / 2595.0f) - 1.0f);
      bin[k] = int64_t(floorf(ratio * hz));
    }
    for (int64_t j = std::max<int64_t>(bin[0], 0); j <= std::min(bin[2] - 1, half); ++j) {
      float v;
      if (j <= bin[1]) {
        v = bin[1] == bin[0] ? 1.0f : float(j - bin[0]) / float(bin[1] - bin[0]);
      } else {
        v = float(bin[2] - j) / float(bin[2] - bin[1]);
      }
      r.output[j * columns + i] = v;
    }
  }
}

template <typename Fn>
void Measure(benchmark::State& state, const MelCase& c, Fn run) {
  run();
  const double t0 = Seconds();
  for (auto _ : state) run();
  const double seconds = Seconds() - t0;
  jkbench::SetRate(state, double(c.Entries()) * state.iterations() / seconds / 1e6, "M entries/s");
}

void BenchJob(benchmark::State& state, const MelCase& c) {
  std::vector<float> out(c.Entries());
  JkMelWeightMatrixRecord r = Record(c, out.data());
  jkhost::Host& host = jkbench::HostWith(1);
  jkhost::RunOptions options;
  options.workers = 1;
  Measure(state, c, [&] { host.Run(jk::JobId::MelWeightMatrixJob, r, c.bands, options); });
}

void BenchLibm(benchmark::State& state, const MelCase& c) {
  std::vector<float> out(c.Entries());
  const JkMelWeightMatrixRecord r = Record(c, out.data());
  Measure(state, c, [&] {
    LibmMel(r);
    benchmark::ClobberMemory();
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#define JK_MEL_REGISTER(job)                                                                            \
  if (!jkhost::Module::Shared().Entry(jk::JobId::job)) {                                                \
    std::fprintf(stderr, "mel_bench: " #job " is not built\n");                                          \
    return 0;                                                                                            \
  }
  JK_MEL_JOBS(JK_MEL_REGISTER)
#undef JK_MEL_REGISTER
  for (const MelCase& c : kCases) {
    const std::string prefix = std::string("mel/") + c.name + "_t1/";
    const MelCase* pc = &c;
    benchmark::RegisterBenchmark((prefix + "jobkernels").c_str(), [pc](benchmark::State& s) { BenchJob(s, *pc); })
        ->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "libm_scalar").c_str(), [pc](benchmark::State& s) { BenchLibm(s, *pc); })
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
