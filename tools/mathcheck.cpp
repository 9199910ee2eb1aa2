// jobkernels mathcheck: measures the accuracy of the math primitives.
//
// Every one-argument primitive is run in every form over all 2^32 float bit
// patterns, on all cores, and compared with a double-precision reference
// (the C library's double functions, whose error is below 2^-52 relative and
// so below 1e-8 of a float ulp). PowF32 is run on a designed set of pairs.
// Per primitive and form it prints the largest error with the input that
// reached it, the count of special-value mismatches and the time; the last
// line is "mathcheck: P passed, F failed" and the exit status is 1 when any
// pair fails.
//
// Error measures. ExpF32, LogF32, TanhF32, PowF32: ulps of the exact result
// rounded to float (the spacing 2^-149 for subnormal results). SqrtF32,
// RsqrtF32, RcpF32: relative error, where a result below 2^-126 is measured
// against 2^-126. FloorF32, CeilF32: ulps, required to be 0. A NaN or
// infinite result where the reference is finite counts as an infinite error.
//
// Special values: inputs whose result is fixed exactly (NaN, the infinities,
// zeros, exp 0 = 1, log 1 = 0, overflow to +inf, results far below 2^-149
// (+-0), the
// saturation of tanh at +-1, the zero of sqrt below 2^-126, every case of the
// pow list, ...) must give exactly that result (any NaN for NaN). TanhF32 is
// also held to exact odd symmetry: tanh(-x) has the bits of tanh(x) with the
// sign flipped. Each violation is a mismatch.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "command.h"

// The primitives are AVX2 + FMA code, inlined here.
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#include "math/math.h"

namespace jktool {
namespace {

using namespace jk::math;

inline float FromBits(uint32_t u) {
  float x;
  std::memcpy(&x, &u, 4);
  return x;
}
inline uint32_t ToBits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  return u;
}

// ---------------------------------------------------------------------------
// Evaluation of each form over an array (n a multiple of 8).

using EvalFn = void (*)(const float* in, float* out, size_t n);
using Eval2Fn = void (*)(const float* x, const float* y, float* out, size_t n);

template <float (*F)(float)>
void EvalScalar(const float* in, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = F(in[i]);
}
template <__m128 (*F)(__m128)>
void Eval4(const float* in, float* out, size_t n) {
  for (size_t i = 0; i < n; i += 4) _mm_storeu_ps(out + i, F(_mm_loadu_ps(in + i)));
}
template <__m256 (*F)(__m256)>
void Eval8(const float* in, float* out, size_t n) {
  for (size_t i = 0; i < n; i += 8) _mm256_storeu_ps(out + i, F(_mm256_loadu_ps(in + i)));
}
void PowScalar(const float* x, const float* y, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = PowF32(x[i], y[i]);
}
void Pow4(const float* x, const float* y, float* out, size_t n) {
  for (size_t i = 0; i < n; i += 4) _mm_storeu_ps(out + i, PowF32(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)));
}

#pragma GCC pop_options

// ---------------------------------------------------------------------------
// Error measures.

enum class Measure { kUlp, kRelative };

double UlpOf(float v) {
  float a = std::fabs(v);
  if (!(a >= 0x1p-126f)) return 0x1p-149;
  if (std::isinf(a)) a = std::numeric_limits<float>::max();
  int e;
  std::frexp(a, &e);
  return std::ldexp(1.0, e - 24);
}

// Error of result against the exact value ref, in the given measure.
double ErrorOf(float result, double ref, Measure measure) {
  if (std::isnan(ref)) return std::isnan(result) ? 0.0 : HUGE_VAL;
  if (std::isnan(result)) return HUGE_VAL;
  const float expected = static_cast<float>(ref);
  if (std::isinf(result)) return result == expected ? 0.0 : HUGE_VAL;
  if (std::isinf(ref)) return HUGE_VAL;
  const double diff = std::fabs(static_cast<double>(result) - ref);
  if (measure == Measure::kUlp) return diff / UlpOf(expected);
  return diff / std::max(std::fabs(ref), 0x1p-126);
}

bool SameResult(float result, float required) {
  if (std::isnan(required)) return std::isnan(result);
  return ToBits(result) == ToBits(required);
}

// ---------------------------------------------------------------------------
// The one-argument primitives: reference, exactly fixed results, bound.

struct Form {
  const char* name;
  EvalFn eval;
};

struct OneArg {
  const char* name;
  double (*reference)(float x);
  // Sets *out and returns true where the result is fixed exactly.
  bool (*required)(float x, double ref, float* out);
  Measure measure;
  double bound;
  bool boundInclusive;  // "within" (<=) or "below" (<)
  bool oddSymmetric;
  std::vector<Form> forms;
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kFloatMax = std::numeric_limits<float>::max();

bool ExpRequired(float x, double ref, float* out) {
  if (std::isnan(x)) return *out = kNaN, true;
  if (x == 0.0f) return *out = 1.0f, true;
  if (ref > kFloatMax) return *out = kInf, true;  // every x above ln(FLT_MAX), +inf included
  if (ref < 0x1p-151) return *out = 0.0f, true;   // far below 2^-149: +0, -inf included
  return false;
}
bool LogRequired(float x, double, float* out) {
  if (std::isnan(x) || x < 0.0f) return *out = kNaN, true;
  if (x == 0.0f) return *out = -kInf, true;
  if (x == kInf) return *out = kInf, true;
  if (x == 1.0f) return *out = 0.0f, true;
  return false;
}
bool TanhRequired(float x, double ref, float* out) {
  if (std::isnan(x)) return *out = kNaN, true;
  if (x == 0.0f) return *out = x, true;
  const float rounded = static_cast<float>(ref);
  if (std::fabs(rounded) == 1.0f) return *out = rounded, true;  // saturation, infinities included
  return false;
}
bool SqrtRequired(float x, double, float* out) {
  if (std::isnan(x)) return *out = kNaN, true;
  if (std::fabs(x) < 0x1p-126f) return *out = 0.0f, true;
  if (x < 0.0f || x == kInf) return *out = kNaN, true;
  return false;
}
bool RsqrtRequired(float x, double, float* out) {
  if (std::isnan(x) || x <= 0.0f || x == kInf) return *out = kNaN, true;
  return false;
}
bool RcpRequired(float x, double ref, float* out) {
  if (std::isnan(x) || x == 0.0f || std::isinf(x)) return *out = kNaN, true;
  const float rounded = static_cast<float>(ref);
  if (std::isinf(rounded)) return *out = rounded, true;  // 1/x overflows
  return false;
}
bool RoundingRequired(float x, double ref, float* out) {
  *out = std::isnan(x) ? kNaN : static_cast<float>(ref);
  return true;
}

std::vector<OneArg> OneArgPrimitives() {
  return {
      {"ExpF32", [](float x) { return std::exp(static_cast<double>(x)); }, ExpRequired, Measure::kUlp, 1.0, true,
       false, {{"scalar", EvalScalar<ExpF32>}, {"8-lane", Eval8<ExpF32>}}},
      {"LogF32", [](float x) { return std::log(static_cast<double>(x)); }, LogRequired, Measure::kUlp, 3.5, true,
       false, {{"scalar", EvalScalar<LogF32>}, {"8-lane", Eval8<LogF32>}}},
      {"TanhF32", [](float x) { return std::tanh(static_cast<double>(x)); }, TanhRequired, Measure::kUlp, 3.5, true,
       true, {{"scalar", EvalScalar<TanhF32>}, {"4-lane", Eval4<TanhF32>}, {"8-lane", Eval8<TanhF32>}}},
      {"SqrtF32", [](float x) { return std::sqrt(static_cast<double>(x)); }, SqrtRequired, Measure::kRelative,
       0x1p-21, false, false, {{"scalar", EvalScalar<SqrtF32>}, {"8-lane", Eval8<SqrtF32>}}},
      {"RsqrtF32", [](float x) { return 1.0 / std::sqrt(static_cast<double>(x)); }, RsqrtRequired,
       Measure::kRelative, 0x1p-21, false, false, {{"scalar", EvalScalar<RsqrtF32>}}},
      {"RcpF32", [](float x) { return 1.0 / static_cast<double>(x); }, RcpRequired, Measure::kRelative, 0x1p-21,
       false, false, {{"4-lane", Eval4<RcpF32>}, {"8-lane", Eval8<RcpF32>}}},
      {"FloorF32", [](float x) { return std::floor(static_cast<double>(x)); }, RoundingRequired, Measure::kUlp, 0.0,
       true, false, {{"scalar", EvalScalar<FloorF32>}, {"4-lane", Eval4<FloorF32>}, {"8-lane", Eval8<FloorF32>}}},
      {"CeilF32", [](float x) { return std::ceil(static_cast<double>(x)); }, RoundingRequired, Measure::kUlp, 0.0,
       true, false, {{"scalar", EvalScalar<CeilF32>}, {"4-lane", Eval4<CeilF32>}, {"8-lane", Eval8<CeilF32>}}},
  };
}

// ---------------------------------------------------------------------------
// Statistics of one primitive and form.

struct Stats {
  double maxError = 0.0;
  uint32_t worstX = 0;
  uint32_t worstY = 0;
  bool hasWorst = false;
  uint64_t mismatches = 0;
  uint32_t firstMismatchX = 0;
  uint32_t firstMismatchY = 0;
  uint64_t inputs = 0;

  void Error(double e, uint32_t x, uint32_t y) {
    if (!hasWorst || e > maxError || (e == maxError && (x < worstX || (x == worstX && y < worstY)))) {
      maxError = e;
      worstX = x;
      worstY = y;
      hasWorst = true;
    }
  }
  void Mismatch(uint32_t x, uint32_t y) {
    if (mismatches == 0 || x < firstMismatchX || (x == firstMismatchX && y < firstMismatchY)) {
      firstMismatchX = x;
      firstMismatchY = y;
    }
    ++mismatches;
  }
  void Merge(const Stats& o) {
    if (o.hasWorst) Error(o.maxError, o.worstX, o.worstY);
    if (o.mismatches) {
      uint64_t n = mismatches + o.mismatches;
      Mismatch(o.firstMismatchX, o.firstMismatchY);
      mismatches = n;
    }
    inputs += o.inputs;
  }
};

struct Row {
  std::string primitive;
  std::string form;
  Measure measure;
  double bound;
  bool inclusive;
  bool twoArgs;
  Stats stats;
  double seconds;
  bool passed() const {
    bool within = inclusive ? stats.maxError <= bound : stats.maxError < bound;
    return within && stats.mismatches == 0;
  }
};

// Runs fn(chunk, threadIndex) for chunk in [0, chunks) on `threads` threads.
template <class Fn>
void ParallelChunks(uint64_t chunks, int threads, const Fn& fn) {
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (;;) {
        uint64_t c = next.fetch_add(1);
        if (c >= chunks) return;
        fn(c, t);
      }
    });
  }
  for (auto& th : pool) th.join();
}

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::vector<Row> CheckOneArg(const OneArg& p, int threads, uint32_t stride) {
  constexpr size_t kChunk = 1u << 16;
  const uint64_t chunks = (uint64_t{1} << 32) / kChunk;
  const size_t nf = p.forms.size();
  std::vector<std::vector<Stats>> perThread(threads, std::vector<Stats>(nf));
  const double t0 = Now();
  ParallelChunks(chunks, threads, [&](uint64_t c, int t) {
    // A stride above 1 checks a sample (chunks are skipped), for quick runs.
    if (c % stride != 0) return;
    thread_local std::vector<float> in, neg, out, outNeg;
    thread_local std::vector<double> ref;
    in.resize(kChunk);
    neg.resize(kChunk);
    out.resize(kChunk);
    outNeg.resize(kChunk);
    ref.resize(kChunk);
    const uint32_t base = static_cast<uint32_t>(c * kChunk);
    for (size_t i = 0; i < kChunk; ++i) {
      in[i] = FromBits(base + static_cast<uint32_t>(i));
      neg[i] = FromBits((base + static_cast<uint32_t>(i)) ^ 0x80000000u);
      ref[i] = p.reference(in[i]);
    }
    for (size_t f = 0; f < nf; ++f) {
      Stats& s = perThread[t][f];
      p.forms[f].eval(in.data(), out.data(), kChunk);
      if (p.oddSymmetric) p.forms[f].eval(neg.data(), outNeg.data(), kChunk);
      for (size_t i = 0; i < kChunk; ++i) {
        const uint32_t xb = base + static_cast<uint32_t>(i);
        float required;
        if (p.required(in[i], ref[i], &required)) {
          if (!SameResult(out[i], required)) s.Mismatch(xb, 0);
          if (p.measure == Measure::kUlp && !std::isnan(required) && !std::isnan(out[i]))
            s.Error(ErrorOf(out[i], required, p.measure), xb, 0);
        } else {
          s.Error(ErrorOf(out[i], ref[i], p.measure), xb, 0);
        }
        if (p.oddSymmetric && !std::isnan(in[i]) && ToBits(outNeg[i]) != (ToBits(out[i]) ^ 0x80000000u))
          s.Mismatch(xb, 0);
      }
      s.inputs += kChunk;
    }
  });
  const double seconds = Now() - t0;
  std::vector<Row> rows;
  for (size_t f = 0; f < nf; ++f) {
    Stats total;
    for (int t = 0; t < threads; ++t) total.Merge(perThread[t][f]);
    rows.push_back({p.name, p.forms[f].name, p.measure, p.bound, p.boundInclusive, false, total, seconds});
  }
  return rows;
}

// ---------------------------------------------------------------------------
// PowF32 on a designed set of pairs.

struct SplitMix {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint32_t Bits() { return static_cast<uint32_t>(Next() >> 32); }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1p-53; }  // [0, 1)
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Unit(); }
};

// A finite non-zero float of random sign, with its exponent uniform over
// every binade (subnormals included).
float RandomFinite(SplitMix& g) {
  uint32_t u;
  do u = g.Bits();
  while ((u & 0x7f800000u) == 0x7f800000u || (u & 0x7fffffffu) == 0);
  return FromBits(u);
}

// y for base x so that y ln|x| is about t (t in natural-log units).
float ExponentFor(float x, double t) {
  double l = std::log(std::fabs(static_cast<double>(x)));
  return static_cast<float>(t / l);
}

const std::vector<float>& PowSpecialValues() {
  static const std::vector<float> values = [] {
    std::vector<float> v = {0.0f, 1.0f, 2.0f, 3.0f, 0.5f, 1.5f, 8.0f, 10.0f, 1.0f / 3.0f, 0x1p-149f, 0x1p-126f,
                            0x1.fffffcp-127f, std::numeric_limits<float>::max(), kInf, 0x1p24f, 0x1p24f + 2.0f,
                            0x1p24f - 1.0f, 0x1p23f + 1.0f, 0x1p31f, 0x1p32f, 0x1.fffffep-1f, 0x1.000002p+0f,
                            127.0f, 128.0f, 149.0f, 150.0f, 1e-7f, 0.25f, 100.0f, 4.5f};
    std::vector<float> all;
    for (float a : v) {
      all.push_back(a);
      all.push_back(-a);
    }
    all.push_back(kNaN);
    all.push_back(-kNaN);
    return all;
  }();
  return values;
}

// Fills chunk c of the pair set. Category by chunk: random bit patterns;
// random bases with exponents placing y ln|x| uniformly in [-110, 95];
// integer and half-integer exponents; bases within 2^-10 of 1 with large
// exponents; results near overflow, near underflow and subnormal; and the
// full product of the special-value list with itself.
void PowPairs(uint64_t c, float* x, float* y, size_t n) {
  SplitMix g{0x5eed0000ull + c * 0x100000001ull};
  const int category = static_cast<int>(c % 6);
  for (size_t i = 0; i < n; ++i) {
    float a = RandomFinite(g);
    switch (category) {
      case 0:
        x[i] = FromBits(g.Bits());
        y[i] = FromBits(g.Bits());
        break;
      case 1:
        x[i] = a;
        y[i] = ExponentFor(a, g.Uniform(-110.0, 95.0));
        break;
      case 2: {
        // |x| so that results stay mostly in range for exponents up to 300.
        int k = static_cast<int>(g.Next() % 601) - 300;
        x[i] = static_cast<float>(std::copysign(std::exp(g.Uniform(-88.0, 88.0) / std::max(1, std::abs(k))), a));
        if (g.Next() & 1) x[i] = a;
        y[i] = static_cast<float>(k) + ((g.Next() & 1) ? 0.5f : 0.0f);
        break;
      }
      case 3: {
        const float base = (g.Next() & 1) ? 1.0f : -1.0f;
        const float step = (g.Next() & 1) ? 0x1p-24f : 0x1p-23f;
        x[i] = base + step * static_cast<float>(static_cast<int>(g.Next() % 16384) - 8192);
        if (x[i] == base) x[i] = base + step;
        y[i] = ExponentFor(x[i], g.Uniform(-105.0, 90.0));
        break;
      }
      case 4: {
        x[i] = a;
        const double u = g.Unit();
        const double t = u < 0.4 ? g.Uniform(86.0, 89.5) : u < 0.7 ? g.Uniform(-88.5, -86.0) : g.Uniform(-104.5, -87.3);
        y[i] = ExponentFor(a, t);
        break;
      }
      default: {
        const auto& s = PowSpecialValues();
        const uint64_t k = (c / 6) * n + i;
        x[i] = s[(k / s.size()) % s.size()];
        y[i] = s[k % s.size()];
        break;
      }
    }
  }
}

std::vector<Row> CheckPow(int threads, uint64_t chunks) {
  constexpr size_t kChunk = 1u << 14;
  const std::vector<std::pair<const char*, Eval2Fn>> forms = {{"scalar", PowScalar}, {"4-lane", Pow4}};
  std::vector<std::vector<Stats>> perThread(threads, std::vector<Stats>(forms.size()));
  const double t0 = Now();
  ParallelChunks(chunks, threads, [&](uint64_t c, int t) {
    thread_local std::vector<float> x, y, out;
    thread_local std::vector<double> ref;
    x.resize(kChunk);
    y.resize(kChunk);
    out.resize(kChunk);
    ref.resize(kChunk);
    PowPairs(c, x.data(), y.data(), kChunk);
    // The C library's pow follows the same special-value list (every float
    // of magnitude 2^24 and above is an even integer), so its double result
    // rounded to float is the required value in every special case.
    for (size_t i = 0; i < kChunk; ++i) ref[i] = std::pow(static_cast<double>(x[i]), static_cast<double>(y[i]));
    for (size_t f = 0; f < forms.size(); ++f) {
      Stats& s = perThread[t][f];
      forms[f].second(x.data(), y.data(), out.data(), kChunk);
      for (size_t i = 0; i < kChunk; ++i) {
        // Results far beyond the float range are fixed too (+-0 below
        // 2^-151, +-inf from 2^128); nearer the edges the ulp measure holds.
        const double aref = std::fabs(ref[i]);
        const bool special = std::isnan(x[i]) || std::isnan(y[i]) || std::isinf(x[i]) || std::isinf(y[i]) ||
                             x[i] == 0.0f || x[i] == 1.0f || y[i] == 0.0f || std::isnan(ref[i]) ||
                             aref < 0x1p-151 || aref >= 0x1p128;
        const float rounded = static_cast<float>(ref[i]);
        if (special) {
          if (!SameResult(out[i], rounded)) s.Mismatch(ToBits(x[i]), ToBits(y[i]));
        } else {
          s.Error(ErrorOf(out[i], ref[i], Measure::kUlp), ToBits(x[i]), ToBits(y[i]));
        }
      }
      s.inputs += kChunk;
    }
  });
  const double seconds = Now() - t0;
  std::vector<Row> rows;
  for (size_t f = 0; f < forms.size(); ++f) {
    Stats total;
    for (int t = 0; t < threads; ++t) total.Merge(perThread[t][f]);
    rows.push_back({"PowF32", forms[f].first, Measure::kUlp, 1.0, true, true, total, seconds});
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Output.

std::string FormatError(double e, Measure m) {
  char buf[64];
  if (std::isinf(e)) return "inf";
  if (m == Measure::kUlp) {
    std::snprintf(buf, sizeof buf, "%.3f ulp", e);
  } else if (e == 0.0) {
    std::snprintf(buf, sizeof buf, "0 rel");
  } else {
    std::snprintf(buf, sizeof buf, "2^%.2f rel", std::log2(e));
  }
  return buf;
}

std::string FormatBound(const Row& r) {
  char buf[64];
  if (r.measure == Measure::kUlp)
    std::snprintf(buf, sizeof buf, "%s %g ulp", r.inclusive ? "<=" : "<", r.bound);
  else
    std::snprintf(buf, sizeof buf, "%s 2^%g rel", r.inclusive ? "<=" : "<", std::log2(r.bound));
  return buf;
}

std::string FormatInput(const Row& r, uint32_t x, uint32_t y) {
  char buf[96];
  if (r.twoArgs)
    std::snprintf(buf, sizeof buf, "(%.9g, %.9g)", FromBits(x), FromBits(y));
  else
    std::snprintf(buf, sizeof buf, "0x%08" PRIx32 " (%.9g)", x, FromBits(x));
  return buf;
}

void PrintRow(const Row& r) {
  const std::string worst = r.stats.hasWorst ? FormatInput(r, r.stats.worstX, r.stats.worstY) : "-";
  std::printf("%-9s %-7s %-14s %-14s %-34s %9" PRIu64 " %8.1fs  %s\n", r.primitive.c_str(), r.form.c_str(),
              FormatError(r.stats.maxError, r.measure).c_str(), FormatBound(r).c_str(), worst.c_str(),
              r.stats.mismatches, r.seconds, r.passed() ? "pass" : "FAIL");
  if (r.stats.mismatches)
    std::printf("          first mismatch at %s\n", FormatInput(r, r.stats.firstMismatchX, r.stats.firstMismatchY).c_str());
  std::fflush(stdout);
}

std::string JsonNumber(double v) {
  if (std::isinf(v)) return "\"inf\"";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

void WriteJson(const std::string& path, const std::vector<Row>& rows, int threads, uint32_t stride) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  int passed = 0;
  for (const Row& r : rows) passed += r.passed();
  std::fprintf(f, "{\n  \"threads\": %d,\n  \"stride\": %u,\n  \"passed\": %d,\n  \"failed\": %d,\n  \"results\": [\n",
               threads, stride, passed, static_cast<int>(rows.size()) - passed);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::fprintf(f,
                 "    {\"primitive\": \"%s\", \"form\": \"%s\", \"measure\": \"%s\", \"maxError\": %s, "
                 "\"bound\": %s, \"boundInclusive\": %s, \"worstX\": \"0x%08" PRIx32 "\", \"worstXValue\": %s",
                 r.primitive.c_str(), r.form.c_str(), r.measure == Measure::kUlp ? "ulp" : "relative",
                 JsonNumber(r.stats.maxError).c_str(), JsonNumber(r.bound).c_str(), r.inclusive ? "true" : "false",
                 r.stats.worstX, JsonNumber(FromBits(r.stats.worstX)).c_str());
    if (r.twoArgs)
      std::fprintf(f, ", \"worstY\": \"0x%08" PRIx32 "\", \"worstYValue\": %s", r.stats.worstY,
                   JsonNumber(FromBits(r.stats.worstY)).c_str());
    std::fprintf(f, ", \"specialMismatches\": %" PRIu64 ", \"inputs\": %" PRIu64 ", \"seconds\": %.3f, \"passed\": %s}%s\n",
                 r.stats.mismatches, r.stats.inputs, r.seconds, r.passed() ? "true" : "false",
                 i + 1 < rows.size() ? "," : "");
  }
  std::fprintf(f, "  ]\n}\n");
  std::fclose(f);
}

int Usage() {
  std::fprintf(stderr,
               "usage: jobkernels mathcheck [--json FILE] [--threads N] [--only NAME[,NAME...]] [--stride K]\n"
               "  --json FILE   also write the figures as JSON\n"
               "  --threads N   worker threads (default: all hardware threads)\n"
               "  --only NAMES  check only these primitives (e.g. ExpF32,PowF32)\n"
               "  --stride K    check every K-th block of 65536 inputs only (a sample; default 1 = all)\n");
  return 2;
}

int MathCheck(const std::vector<std::string>& args) {
  std::string json;
  std::string only;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  uint32_t stride = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--json" && hasValue) {
      json = args[++i];
    } else if (a == "--threads" && hasValue) {
      threads = std::stoi(args[++i]);
    } else if (a == "--only" && hasValue) {
      only = "," + args[++i] + ",";
    } else if (a == "--stride" && hasValue) {
      stride = static_cast<uint32_t>(std::stoul(args[++i]));
    } else {
      return Usage();
    }
  }
  threads = std::max(1, threads);
  stride = std::max<uint32_t>(1, stride);
  auto selected = [&](const std::string& name) { return only.empty() || only.find("," + name + ",") != std::string::npos; };

  std::printf("mathcheck: %s inputs per one-argument primitive and form, %d threads\n",
              stride == 1 ? "all 2^32" : ("1/" + std::to_string(stride) + " of the 2^32").c_str(), threads);
  std::printf("%-9s %-7s %-14s %-14s %-34s %9s %9s  %s\n", "primitive", "form", "max error", "bound", "at input",
              "specials", "time", "result");
  std::vector<Row> rows;
  for (const OneArg& p : OneArgPrimitives()) {
    if (!selected(p.name)) continue;
    for (const Row& r : CheckOneArg(p, threads, stride)) {
      PrintRow(r);
      rows.push_back(r);
    }
  }
  if (selected("PowF32")) {
    // 6 categories x 2^14 pairs per chunk: 2^28 pairs in all (1/stride of it).
    const uint64_t chunks = std::max<uint64_t>(6, (uint64_t{1} << 14) / stride);
    for (const Row& r : CheckPow(threads, chunks)) {
      PrintRow(r);
      rows.push_back(r);
    }
  }
  int passed = 0;
  for (const Row& r : rows) passed += r.passed();
  const int failed = static_cast<int>(rows.size()) - passed;
  if (!json.empty()) WriteJson(json, rows, threads, stride);
  std::printf("mathcheck: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace
JK_TOOL_COMMAND("mathcheck", "measure the accuracy of the math primitives over all float inputs", MathCheck);
}  // namespace jktool
