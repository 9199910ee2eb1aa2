// MelWeightMatrix: validate the sizes and edge frequencies, place the band
// edges on the mel scale, zero-fill the matrix by block replication and run
// one band per work index.
#include "jkhost/ops/mel.h"

#include <cmath>
#include <limits>
#include <string>

#include "jkhost/errors.h"
#include "jkhost/ops/utility.h"
#include "jobkernels/records/mel.h"

namespace jkhost {

namespace {

constexpr int64_t kLimit = int64_t{1} << 31;
// Bin numbers stay well inside what the job's float-to-int conversion holds.
constexpr double kBinLimit = double(int64_t{1} << 30);

[[noreturn]] void Fail(const std::string& what) { throw ShapeError("MelWeightMatrix: " + what); }

double Mel(double hertz) { return 2595.0 * std::log10(1.0 + hertz / 700.0); }

struct MelPlan {
  Shape shape;
  JkMelWeightMatrixRecord record{};
};

MelPlan Plan(const MelWeightMatrixParameters& p) {
  if (p.numMelBins < 0) Fail("num_mel_bins " + std::to_string(p.numMelBins) + " is negative");
  if (p.numMelBins >= kLimit) Fail("num_mel_bins reaches 2^31");
  // The job forms dftLength + 1 in 32 bits.
  if (p.dftLength < 1 || p.dftLength >= kLimit - 1)
    Fail("dft_length " + std::to_string(p.dftLength) + " is outside [1, 2^31 - 1)");
  if (p.sampleRate < 1 || p.sampleRate >= kLimit)
    Fail("sample_rate " + std::to_string(p.sampleRate) + " is outside [1, 2^31)");
  for (float f : {p.lowerEdgeHertz, p.upperEdgeHertz})
    if (!std::isfinite(f) || !(f > -700.0f))
      Fail("edge frequency " + std::to_string(f) + " is not a finite value above -700 Hz");
  const int64_t rows = p.dftLength / 2 + 1;
  if (rows * p.numMelBins >= kLimit) Fail("the matrix would have 2^31 elements or more");
  // Every edge lies between the two edge frequencies (at most one step past
  // them through rounding), so their bins bound all others.
  const double ratio = double(p.dftLength + 1) / double(p.sampleRate);
  for (float f : {p.lowerEdgeHertz, p.upperEdgeHertz})
    if (std::fabs(ratio * f) * 1.01 + 2.0 >= kBinLimit)
      Fail("the edge frequency " + std::to_string(f) + " Hz falls on a spectrum bin beyond 2^30");

  MelPlan plan;
  plan.shape = {rows, p.numMelBins};
  const double lower = Mel(p.lowerEdgeHertz), upper = Mel(p.upperEdgeHertz);
  const double steps = double(p.numMelBins) + (p.spacing == MelEdgeSpacing::BinsPlusTwo ? 2.0 : 1.0);
  JkMelWeightMatrixRecord& r = plan.record;
  r.dftLength = static_cast<int32_t>(p.dftLength);
  r.melBinCount = static_cast<int32_t>(p.numMelBins);
  r.lowerEdgeMel = static_cast<float>(lower);
  r.melStep = static_cast<float>((upper - lower) / steps);
  r.sampleRate = static_cast<int32_t>(p.sampleRate);
  return plan;
}

void Run(Host& host, MelPlan& plan, Tensor& y) {
  FillF32(host, y.data<float>(), 0.0f, y.size());
  if (plan.record.melBinCount == 0) return;
  plan.record.output = y.data<float>();
  host.Run(JobId::MelWeightMatrixJob, plan.record, plan.record.melBinCount);
}

}  // namespace

Tensor MelWeightMatrix(Host& host, const MelWeightMatrixParameters& parameters) {
  MelPlan plan = Plan(parameters);
  Tensor y(DType::F32, plan.shape);
  Run(host, plan, y);
  return y;
}

void MelWeightMatrixInto(Host& host, const MelWeightMatrixParameters& parameters, Tensor& y) {
  MelPlan plan = Plan(parameters);
  if (y.dtype() != DType::F32 || y.shape() != plan.shape)
    Fail("the output tensor is " + std::string(DTypeName(y.dtype())) + " " + ShapeString(y.shape()) +
         ", expected float32 " + ShapeString(plan.shape));
  Run(host, plan, y);
}

}  // namespace jkhost
