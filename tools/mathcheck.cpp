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
// The error measures, the fixed results and the bounds are those of
// math_reference.h. TanhF32 is also held to exact odd symmetry: tanh(-x)
// has the bits of tanh(x) with the sign flipped; each violation counts as a
// mismatch.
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

#include "jksupport/math_reference.h"

namespace jktool {
namespace {

using namespace jkmathref;

// ---------------------------------------------------------------------------
// Statistics of one primitive and form.

struct Stats {
  // Inputs are kept as bit patterns rather than floats, so NaN payloads and signed zeros survive
  // and ties can be ordered as integers. One-argument checks leave the Y fields at 0.
  double maxError = 0.0;
  uint32_t worstX = 0;
  uint32_t worstY = 0;
  // Tells "no error recorded yet" from "largest error is 0", which maxError alone cannot do.
  bool hasWorst = false;
  uint64_t mismatches = 0;
  uint32_t firstMismatchX = 0;
  uint32_t firstMismatchY = 0;
  uint64_t inputs = 0;

  // Keeps the largest error, and among equal errors the smallest (x, y) pair. The tie rule makes
  // the report independent of which thread handled which chunk: an error of 0.5 at 0x10 and at
  // 0x08 is reported at 0x08 in either order.
  void Error(double e, uint32_t x, uint32_t y) {
    if (!hasWorst || e > maxError || (e == maxError && (x < worstX || (x == worstX && y < worstY)))) {
      maxError = e;
      worstX = x;
      worstY = y;
      hasWorst = true;
    }
  }
  // "First" means smallest by bit pattern, not earliest in time, for the same reason as the tie
  // rule in Error.
  void Mismatch(uint32_t x, uint32_t y) {
    if (mismatches == 0 || x < firstMismatchX || (x == firstMismatchX && y < firstMismatchY)) {
      firstMismatchX = x;
      firstMismatchY = y;
    }
    ++mismatches;
  }
  // Folds another thread's figures into this one by replaying its worst error and its first
  // mismatch through the same ordering rules.
  void Merge(const Stats& o) {
    if (o.hasWorst) Error(o.maxError, o.worstX, o.worstY);
    if (o.mismatches) {
      // Mismatch adds one to the count, so the true sum is taken before the call and stored after
      // it. With 3 here and 5 in o, n is 8, the call makes the count 4, and the last assignment
      // sets it to 8.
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
  // Whether an error equal to the bound still passes.
  bool inclusive;
  bool twoArgs;
  Stats stats;
  // Wall time of the whole check of the primitive. The forms are run together, so each form's row
  // carries the same figure.
  double seconds;
  // A single mismatch fails the row, however small the error is.
  bool passed() const {
    bool within = inclusive ? stats.maxError <= bound : stats.maxError < bound;
    return within && stats.mismatches == 0;
  }
};

// Runs fn(chunk, threadIndex) for chunk in [0, chunks) on `threads` threads.
template <class Fn>
void ParallelChunks(uint64_t chunks, int threads, const Fn& fn) {
  // Chunks are handed out on demand instead of being split in advance, so a thread that gets cheap
  // chunks takes more of them.
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (;;) {
        // fetch_add gives each chunk number to exactly one thread. Every thread stops at its first
        // number past the end, so the counter finishes at chunks + threads.
        uint64_t c = next.fetch_add(1);
        if (c >= chunks) return;
        fn(c, t);
      }
    });
  }
  // Joining makes all writes of the workers visible to the caller, which then reads the per-thread
  // results without locks. fn must not throw: an exception leaving a thread function ends the
  // program.
  for (auto& th : pool) th.join();
}

// Seconds on a steady clock, which adjustments of the system time do not move. Only differences
// between two calls have a meaning.
double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Walks the float bit patterns in chunks, evaluates each form on whole arrays and judges each
// element either against a fixed result or by its error from the double reference. Returns one row
// per form, in the order of p.forms.
std::vector<Row> CheckOneArg(const OneArg& p, int threads, uint32_t stride) {
  constexpr size_t kChunk = 1u << 16;
  // 2^32 / 2^16 = 65536 chunks. The 64-bit operand is needed since 2^32 does not fit in 32 bits.
  const uint64_t chunks = (uint64_t{1} << 32) / kChunk;
  const size_t nf = p.forms.size();
  // Each thread writes only to its own row of statistics, so the inner loops need no atomics or
  // locks.
  std::vector<std::vector<Stats>> perThread(threads, std::vector<Stats>(nf));
  const double t0 = Now();
  ParallelChunks(chunks, threads, [&](uint64_t c, int t) {
    // A stride above 1 checks a sample (chunks are skipped), for quick runs.
    if (c % stride != 0) return;
    // The buffers belong to the worker thread and are reused from chunk to chunk; after a thread's
    // first chunk the resize calls change nothing. The workers are created anew for each check, so
    // the buffers go away with them.
    thread_local std::vector<float> in, neg, out, outNeg;
    thread_local std::vector<double> ref;
    in.resize(kChunk);
    neg.resize(kChunk);
    out.resize(kChunk);
    outNeg.resize(kChunk);
    ref.resize(kChunk);
    // The largest product is 65535 * 65536 = 4294901760, so it fits in 32 bits, and adding i
    // reaches at most 0xffffffff.
    const uint32_t base = static_cast<uint32_t>(c * kChunk);
    for (size_t i = 0; i < kChunk; ++i) {
      in[i] = FromBits(base + static_cast<uint32_t>(i));
      // Flipping the top bit negates any float, zeros and infinities included, without arithmetic.
      neg[i] = FromBits((base + static_cast<uint32_t>(i)) ^ 0x80000000u);
      // The reference is computed once per chunk and shared by all forms.
      ref[i] = p.reference(in[i]);
    }
    for (size_t f = 0; f < nf; ++f) {
      Stats& s = perThread[t][f];
      p.forms[f].eval(in.data(), out.data(), kChunk);
      if (p.oddSymmetric) p.forms[f].eval(neg.data(), outNeg.data(), kChunk);
      for (size_t i = 0; i < kChunk; ++i) {
        const uint32_t xb = base + static_cast<uint32_t>(i);
        float required;
        // When required() returns true the input has a fixed result, which is compared through
        // SameResult; otherwise only the error against the reference counts.
        if (p.required(in[i], ref[i], &required)) {
          if (!SameResult(out[i], required)) s.Mismatch(xb, 0);
          // A fixed result also contributes to the largest error when measured in ulps, unless
          // either side is NaN, where a distance has no meaning.
          if (p.measure == Measure::kUlp && !std::isnan(required) && !std::isnan(out[i]))
            s.Error(ErrorOf(out[i], required, p.measure), xb, 0);
        } else {
          s.Error(ErrorOf(out[i], ref[i], p.measure), xb, 0);
        }
        // Comparing bits rather than values also holds zeros to the rule: +0 and -0 compare equal
        // as floats but differ here. NaN inputs are exempt. An input can count twice, once for a
        // wrong fixed result and once for broken symmetry.
        if (p.oddSymmetric && !std::isnan(in[i]) && Bits(outNeg[i]) != (Bits(out[i]) ^ 0x80000000u))
          s.Mismatch(xb, 0);
      }
      // Counts what was really evaluated, so with a stride the total shows the size of the sample.
      s.inputs += kChunk;
    }
  });
  const double seconds = Now() - t0;
  std::vector<Row> rows;
  for (size_t f = 0; f < nf; ++f) {
    Stats total;
    // The order of merging does not matter for the result, thanks to the tie rules in Stats.
    for (int t = 0; t < threads; ++t) total.Merge(perThread[t][f]);
    rows.push_back({p.name, p.forms[f].name, p.measure, p.bound, p.boundInclusive, false, total, seconds});
  }
  return rows;
}

// ---------------------------------------------------------------------------
// PowF32 on the designed set of pairs of math_reference.h.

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
    // Both arguments are widened first so that the double overload of pow computes the reference.
    for (size_t i = 0; i < kChunk; ++i) ref[i] = std::pow(static_cast<double>(x[i]), static_cast<double>(y[i]));
    for (size_t f = 0; f < forms.size(); ++f) {
      Stats& s = perThread[t][f];
      forms[f].second(x.data(), y.data(), out.data(), kChunk);
      for (size_t i = 0; i < kChunk; ++i) {
        float required;
        if (PowRequired(x[i], y[i], ref[i], &required)) {
          // A pair with a fixed result counts only as match or mismatch here; it adds nothing to
          // the largest error.
          if (!SameResult(out[i], required)) s.Mismatch(Bits(x[i]), Bits(y[i]));
        } else {
          s.Error(ErrorOf(out[i], ref[i], Measure::kUlp), Bits(x[i]), Bits(y[i]));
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
    // The bound is inclusive: an error of exactly 1 ulp passes, anything above fails.
    rows.push_back({"PowF32", forms[f].first, Measure::kUlp, 1.0, true, true, total, seconds});
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Output.

std::string FormatError(double e, Measure m) {
  char buf[64];
  // Infinity is caught first so both measures print it alike.
  if (std::isinf(e)) return "inf";
  if (m == Measure::kUlp) {
    std::snprintf(buf, sizeof buf, "%.3f ulp", e);
  } else if (e == 0.0) {
    // Zero gets its own text because log2(0) is minus infinity.
    std::snprintf(buf, sizeof buf, "0 rel");
  } else {
    // Relative errors read best as powers of two: 0.000244140625 prints as "2^-12.00 rel".
    std::snprintf(buf, sizeof buf, "2^%.2f rel", std::log2(e));
  }
  return buf;
}

// Written in the same unit as FormatError so the two columns can be compared by eye; the PowF32
// bound prints as "<= 1 ulp".
std::string FormatBound(const Row& r) {
  char buf[64];
  if (r.measure == Measure::kUlp)
    std::snprintf(buf, sizeof buf, "%s %g ulp", r.inclusive ? "<=" : "<", r.bound);
  else
    std::snprintf(buf, sizeof buf, "%s 2^%g rel", r.inclusive ? "<=" : "<", std::log2(r.bound));
  return buf;
}

// Nine significant digits are enough to identify any finite float, so the printed value can be fed
// back to reproduce the case.
std::string FormatInput(const Row& r, uint32_t x, uint32_t y) {
  char buf[96];
  if (r.twoArgs)
    std::snprintf(buf, sizeof buf, "(%.9g, %.9g)", FromBits(x), FromBits(y));
  else
    std::snprintf(buf, sizeof buf, "0x%08" PRIx32 " (%.9g)", x, FromBits(x));
  return buf;
}

void PrintRow(const Row& r) {
  // An exact primitive has no worst input to show.
  const bool showWorst = r.stats.hasWorst && r.stats.maxError > 0.0;
  const std::string worst = showWorst ? FormatInput(r, r.stats.worstX, r.stats.worstY) : "-";
  std::printf("%-9s %-7s %-14s %-14s %-34s %9" PRIu64 " %8.1fs  %s\n", r.primitive.c_str(), r.form.c_str(),
              FormatError(r.stats.maxError, r.measure).c_str(), FormatBound(r).c_str(), worst.c_str(),
              r.stats.mismatches, r.seconds, r.passed() ? "pass" : "FAIL");
  if (r.stats.mismatches)
    std::printf("          first mismatch at %s\n", FormatInput(r, r.stats.firstMismatchX, r.stats.firstMismatchY).c_str());
  // Flushed per row because a primitive can take long, and a piped stdout would otherwise hold the
  // finished rows back.
  std::fflush(stdout);
}

// JSON has no infinity, so it is written as a string and readers must accept both kinds. 17
// significant digits let a finite double be read back exactly.
std::string JsonNumber(double v) {
  if (std::isinf(v)) return "\"inf\"";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

void WriteJson(const std::string& path, const std::vector<Row>& rows, int threads, uint32_t stride) {
  FILE* f = std::fopen(path.c_str(), "w");
  // The exception reaches the handler in main, which prints it and exits with 1.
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
    // The comma is left out after the last element, as JSON allows no trailing one.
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

// Numbers that std::stoi or std::stoul cannot read throw, which main turns into status 1, while an
// unknown option gives the usage and status 2.
int MathCheck(const std::vector<std::string>& args) {
  std::string json;
  std::string only;
  // hardware_concurrency may return 0 when the count is unknown; the clamp below turns that into
  // one thread.
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  uint32_t stride = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    // An option that is the last argument has no value, matches none of these branches and ends in
    // the usage text.
    if (a == "--json" && hasValue) {
      json = args[++i];
    } else if (a == "--threads" && hasValue) {
      threads = std::stoi(args[++i]);
    } else if (a == "--only" && hasValue) {
      // The commas at both ends let selected() match whole names: ",ExpF32,PowF32," contains
      // ",PowF32," but not ",F32,".
      only = "," + args[++i] + ",";
    } else if (a == "--stride" && hasValue) {
      stride = static_cast<uint32_t>(std::stoul(args[++i]));
    } else {
      return Usage();
    }
  }
  threads = std::max(1, threads);
  // A stride of 0 would make the modulo in CheckOneArg divide by zero.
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
  // A stride reduces the number of chunks here instead of skipping some: 4 leaves 16384 / 4 =
  // 4096. The floor of 6 holds for large strides, so 10000 gives 6 chunks and not 1.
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
  // Written before the summary, so a file that cannot be opened ends the command without a summary
  // line.
  if (!json.empty()) WriteJson(json, rows, threads, stride);
  std::printf("mathcheck: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace
JK_TOOL_COMMAND("mathcheck", "measure the accuracy of the math primitives over all float inputs", MathCheck);
}  // namespace jktool
