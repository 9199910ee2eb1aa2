// MelWeightMatrixJob against a double-precision reference of its formulas,
// and the MelWeightMatrix operator.
//
// The reference places every band edge in double. Where an edge's bin
// position lies within a relative 2e-5 of an integer, float and double may
// floor to different bins and the band is not compared (the cases keep such
// bands rare, and the test counts them). Elsewhere each entry must equal the
// float value the contract fixes for the double edges bit for bit, and lie
// within 2^-23 of the exact fraction.
#include <cmath>
#include <limits>

#include "jkhost/ops.h"
#include "jobkernels/records/mel.h"
#include "kernels/generators/mel_weight_matrix.h"
#include "test_util.h"

namespace {

using jk::JobId;

double Mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }

JkMelWeightMatrixRecord Record(int32_t dftLength, int32_t bands, int32_t sampleRate, float lowerMel, float step) {
  JkMelWeightMatrixRecord r{};
  r.dftLength = dftLength;
  r.melBinCount = bands;
  r.lowerEdgeMel = lowerMel;
  r.melStep = step;
  r.sampleRate = sampleRate;
  return r;
}

// The record the operator writes: edges from lowerHz, spaced so that edge
// `steps` falls on upperHz.
JkMelWeightMatrixRecord OperatorRecord(int32_t dftLength, int32_t bands, int32_t sampleRate, double lowerHz,
                                       double upperHz, int steps) {
  const double lower = Mel(lowerHz), upper = Mel(upperHz);
  return Record(dftLength, bands, sampleRate, float(lower), float((upper - lower) / steps));
}

struct Reference {
  int64_t rows = 0, columns = 0;
  std::vector<float> value;      // the contract's float entries for the double edges
  std::vector<double> exact;     // the exact fractions
  std::vector<bool> compared;    // per band: its edges are clear of bin boundaries
  int64_t skipped = 0;
};

Reference Compute(const JkMelWeightMatrixRecord& r) {
  Reference ref;
  ref.rows = r.dftLength / 2 + 1;
  ref.columns = r.melBinCount;
  ref.value.assign(ref.rows * ref.columns, 0.0f);
  ref.exact.assign(ref.rows * ref.columns, 0.0);
  ref.compared.assign(ref.columns, true);
  const double ratio = double(r.dftLength + 1) / double(r.sampleRate);
  const int64_t half = r.dftLength / 2;
  for (int64_t i = 0; i < ref.columns; ++i) {
    int64_t bin[3];
    for (int k = 0; k < 3; ++k) {
      const double mel = double(i + k) * r.melStep + r.lowerEdgeMel;
      const double position = ratio * 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
      bin[k] = static_cast<int64_t>(std::floor(position));
      // An edge at mel 0 is exactly bin 0 in float as well (10^0 = 1).
      if (mel != 0.0 && std::fabs(position - std::nearbyint(position)) <= 2e-5 * std::max(1.0, std::fabs(position)))
        ref.compared[i] = false;
    }
    if (!ref.compared[i]) {
      ++ref.skipped;
      continue;
    }
    const int64_t left = bin[0], centre = bin[1], right = bin[2];
    auto put = [&](int64_t j, float v, double e) {
      if (j < 0 || j > half) return;
      ref.value[j * ref.columns + i] = v;
      ref.exact[j * ref.columns + i] = e;
    };
    if (centre == left) put(left, 1.0f, 1.0);
    if (centre > left) {
      const float step = 1.0f / float(centre - left);
      for (int64_t j = left; j <= centre; ++j) put(j, float(j - left) * step, double(j - left) / double(centre - left));
    }
    if (right - centre >= 2) {
      const float step = 1.0f / float(right - centre);
      for (int64_t j = centre + 1; j < right; ++j)
        put(j, float(right - j) * step, double(right - j) / double(right - centre));
    }
  }
  return ref;
}

void ExpectMatches(const Reference& ref, const float* out) {
  for (int64_t i = 0; i < ref.columns; ++i) {
    if (!ref.compared[i]) continue;
    for (int64_t j = 0; j < ref.rows; ++j) {
      const int64_t at = j * ref.columns + i;
      ASSERT_EQ(jktest::Bits(out[at]), jktest::Bits(ref.value[at])) << "row " << j << ", band " << i;
      ASSERT_LE(std::fabs(double(out[at]) - ref.exact[at]), 0x1p-23) << "row " << j << ", band " << i;
    }
  }
}

// Runs the job into a zero-filled guarded matrix.
std::vector<float> RunJob(JkMelWeightMatrixRecord r, const jkhost::RunOptions& options) {
  jktest::Guarded out(size_t(r.dftLength / 2 + 1) * r.melBinCount);
  r.output = out.data();
  jktest::HostWith(options.workers).Run(JobId::MelWeightMatrixJob, r, r.melBinCount, options);
  EXPECT_TRUE(out.GuardsIntact());
  return std::vector<float>(out.data(), out.data() + out.size());
}

struct MelCase {
  const char* name;
  JkMelWeightMatrixRecord record;
};

const MelCase kCases[] = {
    {"speech_512_16k_40", OperatorRecord(512, 40, 16000, 0, 8000, 42)},
    {"music_2048_44k_128", OperatorRecord(2048, 128, 44100, 30, 16000, 129)},
    {"odd_length_257", OperatorRecord(257, 23, 8000, 50, 3900, 25)},
    // An upper edge above half the sampling rate: rows past the spectrum.
    {"beyond_nyquist", OperatorRecord(64, 10, 8000, 100, 16000, 12)},
    // A negative lower edge: rows before bin 0.
    {"below_zero", OperatorRecord(128, 12, 4000, -300, 1800, 13)},
    {"one_band", OperatorRecord(400, 1, 16000, 200, 4000, 3)},
    {"one_row", OperatorRecord(1, 3, 100, 0, 50, 5)},
};

TEST(MelWeightMatrixJob, MatchesTheDoubleReferenceUnderEverySplit) {
  JK_REQUIRE_JOB(JobId::MelWeightMatrixJob);
  for (const MelCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reference ref = Compute(c.record);
    EXPECT_LE(ref.skipped * 10, ref.columns) << "too many bands on bin boundaries to compare";
    std::vector<float> first;
    for (int workers : jktest::WorkerCounts()) {
      for (bool random : {false, true}) {
        std::vector<float> out = RunJob(c.record, jktest::Split(workers, random ? 3 : 1, random, 17));
        ExpectMatches(ref, out.data());
        if (first.empty()) first = out;
        for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(jktest::Bits(out[k]), jktest::Bits(first[k])) << k;
      }
    }
  }
}

// Ratio 1 (dftLength + 1 = sampleRate): an edge at h hertz falls into bin
// floor(h). One band from edges placed at hz0 and hz1; the third edge lies
// one mel step further.
JkMelWeightMatrixRecord OneBand(double hz0, double hz1) {
  const double lower = Mel(hz0);
  return Record(999, 1, 1000, float(lower), float(Mel(hz1) - lower));
}

TEST(MelWeightMatrixJob, DesignedBands) {
  JK_REQUIRE_JOB(JobId::MelWeightMatrixJob);
  struct Case {
    const char* name;
    double hz0, hz1;
    int64_t left, centre, right;  // the bins the edges fall into
    uint32_t peakBits;            // entry (centre, 0)
  };
  const Case cases[] = {
      // Left and centre in one bin: that bin holds 1.0 exactly and the next
      // edge is one bin on, so the falling edge writes nothing either.
      {"single_bin", 10.2, 10.7, 10, 10, 11, 0x3F800000u},
      // right = centre + 1: 1.0 at centre and 0 at right.
      {"falling_edge_empty", 10.9, 11.1, 10, 11, 12, 0x3F800000u},
      // Ramps of width 41 and 47 peak at w * (1 / w) = 0.99999994.
      {"width_41", 100.5, 141.5, 100, 141, 0, 0x3F7FFFFFu},
      {"width_47", 200.5, 247.5, 200, 247, 0, 0x3F7FFFFFu},
      {"width_40", 100.5, 140.5, 100, 140, 0, 0x3F800000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JkMelWeightMatrixRecord r = OneBand(c.hz0, c.hz1);
    const Reference ref = Compute(r);
    ASSERT_EQ(ref.skipped, 0);
    const std::vector<float> out = RunJob(r, jktest::Split(1, 1));
    ExpectMatches(ref, out.data());
    EXPECT_EQ(jktest::Bits(out[c.centre]), c.peakBits);
    EXPECT_EQ(out[c.left], c.left == c.centre ? 1.0f : 0.0f);
    if (c.right) {
      EXPECT_EQ(out[c.right], 0.0f);
      for (int64_t j = 0; j < int64_t(out.size()); ++j)
        if (j != c.centre) {
          EXPECT_EQ(out[j], 0.0f) << j;
        }
    } else {
      // A falling ramp follows the peak.
      EXPECT_GT(out[c.centre + 1], 0.0f);
      EXPECT_LT(out[c.centre + 1], out[c.centre]);
    }
  }
}

// A single-bin band past the spectrum (half is 499 here) writes nothing: its
// 1.0 would land outside the matrix.
TEST(MelWeightMatrixJob, SingleBinBandPastTheSpectrumWritesNothing) {
  JK_REQUIRE_JOB(JobId::MelWeightMatrixJob);
  const JkMelWeightMatrixRecord r = OneBand(700.2, 700.6);
  for (float v : RunJob(r, jktest::Split(1, 1))) ASSERT_EQ(v, 0.0f);
}

// Entries outside a band's triangle keep what the matrix held: the job
// writes only inside the triangles, so the engine zero-fills first.
TEST(MelWeightMatrixJob, WritesOnlyInsideTheTriangles) {
  JK_REQUIRE_JOB(JobId::MelWeightMatrixJob);
  JkMelWeightMatrixRecord r = kCases[0].record;
  const Reference ref = Compute(r);
  jktest::Guarded out(size_t(ref.rows * ref.columns), 7.0f);
  r.output = out.data();
  jktest::HostWith(2).Run(JobId::MelWeightMatrixJob, r, r.melBinCount, jktest::Split(2, 5));
  EXPECT_TRUE(out.GuardsIntact());
  int64_t kept = 0;
  for (int64_t at = 0; at < ref.rows * ref.columns; ++at) {
    if (ref.value[at] != 0.0f) {
      EXPECT_EQ(jktest::Bits(out[at]), jktest::Bits(ref.value[at])) << at;
    }
    kept += out[at] == 7.0f;
  }
  EXPECT_GT(kept, ref.rows * ref.columns / 2);
}

// Edges past what 32 bits of bin number hold convert to -2^31. A band from
// such an edge to one inside the spectrum still writes only rows of the
// matrix, and only those: its ramp is walked inside [0, half].
TEST(MelWeightMatrixJob, EdgesBeyond32BitBinsStayInsideTheMatrix) {
  JK_REQUIRE_JOB(JobId::MelWeightMatrixJob);
  struct Case {
    const char* name;
    float lowerMel, step;
    int written;  // entries of band 0 that get a weight
  };
  const Case cases[] = {
      // Band 0: left -2^31, centre at bin 6: rows 0 to 6 of its rising ramp.
      {"rising from an edge at infinity", 1e5f, -99990.0f, 7},
      // Centre and right -2^31: below left, nothing to write.
      {"rising to an edge at infinity", 10.0f, 99990.0f, 0},
      {"not a number", std::nanf(""), 1.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JkMelWeightMatrixRecord r = Record(999, 2, 1000, c.lowerMel, c.step);
    std::vector<float> out = RunJob(r, jktest::Split(2, 1));
    int written = 0;
    for (size_t at = 0; at < out.size(); ++at) {
      EXPECT_TRUE(out[at] >= 0.0f && out[at] <= 1.0f) << out[at];
      written += at % 2 == 0 && out[at] != 0.0f;
    }
    EXPECT_EQ(written, c.written);
  }
}

// ---- the operator ---------------------------------------------------------------

TEST(MelWeightMatrixOp, SpacingsPlaceTheLastEdge) {
  JK_REQUIRE_JOB(JobId::MelWeightMatrixJob);
  jkhost::Host& host = jktest::HostWith(2);
  jkhost::MelWeightMatrixParameters p;
  p.numMelBins = 24;
  p.dftLength = 512;
  p.sampleRate = 16000;
  p.lowerEdgeHertz = 125.0f;
  p.upperEdgeHertz = 7600.0f;
  for (auto spacing : {jkhost::MelEdgeSpacing::BinsPlusTwo, jkhost::MelEdgeSpacing::BinsPlusOne}) {
    const bool plusTwo = spacing == jkhost::MelEdgeSpacing::BinsPlusTwo;
    SCOPED_TRACE(plusTwo ? "bins + 2" : "bins + 1");
    p.spacing = spacing;
    jkhost::Tensor y = jkhost::MelWeightMatrix(host, p);
    ASSERT_EQ(y.shape(), (jkhost::Shape{257, 24}));
    const int steps = int(p.numMelBins) + (plusTwo ? 2 : 1);
    const Reference ref = Compute(OperatorRecord(512, 24, 16000, 125.0, 7600.0, steps));
    ASSERT_EQ(ref.skipped, 0);
    ExpectMatches(ref, y.data<float>());
    // The last band ends at the upper edge's bin (513 * 7600 / 16000 =
    // 243.675) with bins + 1, one mel step lower with bins + 2.
    int64_t lastRow = 0;
    for (int64_t j = 0; j < 257; ++j)
      if (y.data<float>()[j * 24 + 23] != 0.0f) lastRow = j;
    if (plusTwo) {
      EXPECT_LT(lastRow, 230);
    } else {
      EXPECT_EQ(lastRow, 242);
    }
  }
}

TEST(MelWeightMatrixOp, IntoOverwritesEveryElement) {
  JK_REQUIRE_JOB(JobId::MelWeightMatrixJob);
  JK_REQUIRE_JOB(JobId::ReplicateBlockJob);
  jkhost::Host& host = jktest::HostWith(7);
  jkhost::MelWeightMatrixParameters p{16, 100, 8000, 0.0f, 4000.0f};
  jkhost::Tensor fresh = jkhost::MelWeightMatrix(host, p);
  jkhost::Tensor reused = jkhost::Tensor::F32({51, 16}, std::vector<float>(51 * 16, -5.0f));
  jkhost::MelWeightMatrixInto(host, p, reused);
  for (int64_t k = 0; k < fresh.size(); ++k)
    ASSERT_EQ(jktest::Bits(reused.data<float>()[k]), jktest::Bits(fresh.data<float>()[k])) << k;
  jkhost::Tensor wrong(jkhost::DType::F32, {50, 16});
  EXPECT_THROW(jkhost::MelWeightMatrixInto(host, p, wrong), jkhost::ShapeError);

  p.numMelBins = 0;
  EXPECT_EQ(jkhost::MelWeightMatrix(host, p).shape(), (jkhost::Shape{51, 0}));
}

TEST(MelWeightMatrixOp, RefusesWhatTheJobCannotCompute) {
  jkhost::Host& host = jktest::HostWith(1);
  const float inf = std::numeric_limits<float>::infinity();
  const jkhost::MelWeightMatrixParameters ok{8, 16, 8192, 0.0f, 4096.0f};
  struct Case {
    const char* name;
    jkhost::MelWeightMatrixParameters p;
  };
  auto with = [&](auto change) {
    jkhost::MelWeightMatrixParameters p = ok;
    change(p);
    return p;
  };
  const Case cases[] = {
      {"negative bins", with([](auto& p) { p.numMelBins = -1; })},
      {"dft length 0", with([](auto& p) { p.dftLength = 0; })},
      {"dft length 2^31 - 1", with([](auto& p) { p.dftLength = 0x7FFFFFFF; })},
      {"sample rate 0", with([](auto& p) { p.sampleRate = 0; })},
      {"sample rate 2^31", with([](auto& p) { p.sampleRate = int64_t{1} << 31; })},
      {"infinite upper edge", with([=](auto& p) { p.upperEdgeHertz = inf; })},
      {"NaN lower edge", with([](auto& p) { p.lowerEdgeHertz = std::nanf(""); })},
      {"lower edge at -700 Hz", with([](auto& p) { p.lowerEdgeHertz = -700.0f; })},
      {"edge beyond 2^30 bins", with([](auto& p) { p.upperEdgeHertz = 3e12f; })},
      {"2^31 elements", with([](auto& p) { p.dftLength = 1 << 20, p.numMelBins = 1 << 12; })},
  };
  for (const Case& c : cases) EXPECT_THROW(jkhost::MelWeightMatrix(host, c.p), jkhost::ShapeError) << c.name;
}

}  // namespace
