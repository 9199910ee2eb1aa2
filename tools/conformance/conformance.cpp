// jobkernels conformance: runs the ONNX backend node test cases on the host's
// operators and holds the outcomes to the expected file.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "command.h"
#include "expectations.h"
#include "op_table.h"
#include "runner.h"

#ifndef JK_ONNX_NODE_TESTS
// Used only when the build defines no other folder. A replacement must also be a string literal,
// because kUsage joins it to its neighbours at compile time.
#define JK_ONNX_NODE_TESTS "/usr/share/libonnx-testdata/data/node"
#endif
#ifndef JK_CONFORMANCE_EXPECTED
#define JK_CONFORMANCE_EXPECTED ""
#endif

namespace jktool {
namespace {

namespace fs = std::filesystem;
using namespace conformance;

const char kUsage[] =
    "usage: jobkernels conformance [OPTIONS] [DIR...]\n"
    "\n"
    "Runs ONNX node test cases (a folder of cases, or one case folder) on the host's\n"
    "operators. Default DIR: " JK_ONNX_NODE_TESTS
    ",\n"
    "checked against the repository's expected outcomes.\n"
    "\n"
    "  --filter REGEX        run only the cases whose name matches\n"
    "  --expect FILE         expected outcomes to hold the run to\n"
    "  --no-expect           hold the run to no expected outcomes: any failure fails it\n"
    "  --write-expect FILE   write the outcomes of this run as expected outcomes\n"
    "  --json FILE           write a machine-readable report\n"
    "  --quiet               print only failures and differences, then the summary\n"
    "  --all-ops             list every op type in the summary, not only mapped ones\n"
    "  --workers N           worker threads of the host (default: all)\n"
    "\n"
    "Exit status 1 when an outcome differs from the expected one or, without\n"
    "expected outcomes, when a case fails; 2 on a usage error.\n";

// The settings of one run, filled by ParseOptions and only read afterwards.
struct Options {
  std::vector<std::string> dirs;
  std::optional<std::regex> filter;
  // The pattern as typed, kept because a std::regex cannot give its source text back and WriteJson
  // reports it.
  std::string filterText;
  std::string expect;
  std::string writeExpect;
  std::string json;
  bool noExpect = false;
  bool quiet = false;
  bool allOps = false;
  // 0 means the option was not given, since ParseOptions refuses counts below 1; the value goes to
  // the Host as it is.
  int workers = 0;
};

// Tallies where cases = pass + fail + skip, and error is the part of fail that came from malformed
// input. One Pass, one Fail and one Error give cases 3, pass 1, fail 2, error 1.
struct OpCounts {
  int cases = 0, pass = 0, fail = 0, skip = 0, error = 0;
  void Add(Outcome outcome) {
    ++cases;
    switch (outcome) {
      case Outcome::Pass: ++pass; break;
      case Outcome::Fail: ++fail; break;
      case Outcome::Skip: ++skip; break;
      // Counted in both, so that a check of fail alone also catches malformed cases.
      case Outcome::Error: ++fail, ++error; break;
    }
  }
};

// What one run found, case by case and in sum.
struct Report {
  std::vector<CaseResult> results;
  // Runs parallel to results: RunAll appends to both once per case, and WriteJson looks up
  // marks[i] for results[i].
  std::vector<std::string> marks;  // per case: how it differs from the expected outcome, or empty
  // Can hold more entries than there are non-empty marks, because listed cases missing from the
  // folder are added without a result of their own.
  std::vector<std::string> differences;
  OpCounts total;
  std::map<std::string, OpCounts> byOp;  // ops of the host's table (every op with --all-ops)
  // Sum over the op types that get no row in byOp; otherTypes keeps their distinct names for the
  // count shown in the summary.
  OpCounts others;
  std::set<std::string> otherTypes;
};

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when the
// bytes there are not one (a stray continuation byte, a truncated sequence,
// an overlong form, a surrogate, a code point past U+10FFFF).
size_t Utf8SequenceLength(const std::string& s, size_t i) {
  // Plain char may be signed, in which case bytes from 0x80 up would compare as negative numbers;
  // the cast keeps the range checks below right.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // After 0xE0, a second byte below 0xA0 would encode a code point under U+0800, which fits in
    // two bytes. After 0xED, one above 0x9F would encode a surrogate.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    // After 0xF0, a second byte below 0x90 would be an overlong form of a code point under
    // U+10000. After 0xF4, one above 0x8F would pass U+10FFFF.
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the later bytes are read. With E2 82 at the end of a text, length is 3 but
  // only 2 bytes remain, so the result is 0.
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

// A JSON string. Texts from the files (op types, names, messages quoting
// them) may hold any bytes: well-formed UTF-8 is written as it is, every
// other byte as the escape of the code point of the same value, so that the
// report is always valid UTF-8 and no byte is lost.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t length = Utf8SequenceLength(s, i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || length == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      // A whole sequence is copied and skipped at once; the other branches consume one byte, so
      // after a bad byte the next one is examined afresh.
      out.append(s, i, length);
      i += length;
      continue;
    }
    ++i;
  }
  return out + "\"";
}

// JSON has no notation for NaN or infinity, so these become null. Nine significant digits are
// enough to tell any two float values apart.
std::string JsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Compares the files the paths lead to, not their spelling, so a relative path or a symbolic link
// to the same folder matches. With the error_code overload a path that does not exist gives false
// instead of an exception.
bool SamePath(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Returns the exit status so that callers can report and leave in one statement.
int Usage(const std::string& message) {
  std::fprintf(stderr, "jobkernels conformance: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

// Parses the arguments; returns an exit status when the command ends here.
std::optional<int> ParseOptions(const std::vector<std::string>& args, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the option and moves the loop's own index past it, so the value is
    // not parsed again as an option or folder. It returns false when the option is the last
    // argument.
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--filter") {
      if (!value(o.filterText)) return Usage("--filter needs a regular expression");
      try {
        // Compiled here so that a bad pattern ends as a usage error before any case runs.
        o.filter.emplace(o.filterText);
      } catch (const std::regex_error& e) {
        return Usage("--filter: " + std::string(e.what()));
      }
    } else if (a == "--expect") {
      if (!value(o.expect)) return Usage("--expect needs a file");
    } else if (a == "--no-expect") {
      o.noExpect = true;
    } else if (a == "--write-expect") {
      if (!value(o.writeExpect)) return Usage("--write-expect needs a file");
    } else if (a == "--json") {
      if (!value(o.json)) return Usage("--json needs a file");
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--all-ops") {
      o.allOps = true;
    } else if (a == "--workers") {
      std::string n;
      if (!value(n)) return Usage("--workers needs a count");
      // atoi gives 0 for text that does not start with a number, so the check below refuses "abc"
      // as well as 0 and negative counts.
      o.workers = std::atoi(n.c_str());
      if (o.workers < 1) return Usage("--workers needs a count of at least 1");
    } else if (!a.empty() && a[0] == '-') {
      return Usage("unknown option " + a);
    } else {
      o.dirs.push_back(a);
    }
  }
  // Stored like a folder the user named, so that the later folder checks and the JSON report need
  // no special case.
  if (o.dirs.empty()) o.dirs.push_back(JK_ONNX_NODE_TESTS);
  if (o.noExpect && !o.expect.empty()) return Usage("--expect and --no-expect exclude each other");
  // No value means the run goes ahead; --help returns 0 and usage errors return 2.
  return std::nullopt;
}

// How the outcome differs from the expected one; empty when it agrees.
std::string Difference(const CaseResult& r, const ExpectationFile& expected) {
  auto it = expected.cases.find(r.name);
  // An unlisted case counts as a difference even when it passes, so new cases have to be entered
  // in the file.
  if (it == expected.cases.end()) return "not in the expected file";
  const Expectation& e = it->second;
  if (e.outcome != ExpectedKind(r.outcome)) return std::string("expected ") + OutcomeName(e.outcome);
  // rfind from position 0 tests for a prefix. A failure that was expected still counts as a
  // difference while its note is empty or begins with kNoteNeeded.
  if (e.outcome == Outcome::Fail && (e.text.empty() || e.text.rfind(kNoteNeeded, 0) == 0))
    return "a known failure needs a note saying why (line " + std::to_string(e.line) + ")";
  return "";
}

// Runs the cases in order on one shared host, prints each as it finishes and collects the report.
// A null expected means there is nothing to compare with, so marks and differences stay empty.
Report RunAll(const Options& o, const std::vector<CaseLocation>& cases, const ExpectationFile* expected,
              bool wholeFolders) {
  jkhost::Host host(o.workers);
  Report report;
  std::set<std::string> seen;
  for (const CaseLocation& location : cases) {
    CaseResult r = RunCase(host, location);
    seen.insert(r.name);
    std::string mark = expected ? Difference(r, *expected) : "";
    if (!mark.empty()) report.differences.push_back(r.name + ": " + OutcomeName(r.outcome) + ", " + mark);
    // --quiet hides only passes and skips that agree; failures are printed even when they are
    // expected.
    if (!o.quiet || !mark.empty() || r.outcome == Outcome::Fail || r.outcome == Outcome::Error) {
      std::printf("%-5s %-58s %-17s %s%s\n", OutcomeName(r.outcome), r.name.c_str(), r.op.c_str(), r.detail.c_str(),
                  mark.empty() ? "" : ("   <- " + mark).c_str());
      // Output to a pipe or file is buffered; flushing after each line keeps the finished cases
      // visible if a later one ends the process.
      std::fflush(stdout);
    }
    report.total.Add(r.outcome);
    bool mapped = OpTable().count(r.op) != 0;
    if (mapped || o.allOps) {
      report.byOp[r.op].Add(r.outcome);
    } else {
      report.others.Add(r.outcome);
      report.otherTypes.insert(r.op);
    }
    // The moves come last because the tallies and the printed line above still read r and mark.
    report.results.push_back(std::move(r));
    report.marks.push_back(std::move(mark));
  }
  // Listed cases that did not run are differences only if the whole folder was run; under a filter
  // every case left out would be reported.
  if (expected && wholeFolders) {
    for (const auto& [name, e] : expected->cases)
      if (!seen.count(name))
        report.differences.push_back(name + ": listed on line " + std::to_string(e.line) + " but not in the folder");
  }
  return report;
}

void PrintSummary(const Report& report, const ExpectationFile* expected) {
  auto row = [](const std::string& name, const OpCounts& c) {
    std::printf("  %-30s %6d %6d %6d %12d\n", name.c_str(), c.cases, c.pass, c.fail, c.skip);
  };
  std::printf("\n  %-30s %6s %6s %6s %12s\n", "op", "cases", "pass", "fail", "unsupported");
  for (const auto& [name, c] : report.byOp) row(name, c);
  if (report.others.cases) row("other op types (" + std::to_string(report.otherTypes.size()) + ")", report.others);
  row("total", report.total);
  int errors = report.total.error;
  if (errors) std::printf("  (fail counts %d case%s with malformed input)\n", errors, errors == 1 ? "" : "s");
  std::printf("\n");
  if (!expected) {
    std::printf("no expected outcomes for this folder: any failure fails the run\n");
  } else if (report.differences.empty()) {
    std::printf("every outcome agrees with %s\n", expected->path.c_str());
  } else {
    size_t n = report.differences.size();
    std::printf("%zu outcome%s differ from %s:\n", n, n == 1 ? "" : "s", expected->path.c_str());
    for (const std::string& d : report.differences) std::printf("  %s\n", d.c_str());
  }
}

// Writes the report by hand. A failed open leaves the stream in a failed state in which the writes
// do nothing, so the check at the end reports it too.
bool WriteJson(const std::string& path, const Options& o, const Report& report, const ExpectationFile* expected) {
  std::ofstream out(path);
  out << "{\n  \"folders\": [";
  for (size_t i = 0; i < o.dirs.size(); ++i) out << (i ? ", " : "") << JsonString(o.dirs[i]);
  out << "],\n  \"filter\": " << (o.filter ? JsonString(o.filterText) : "null");
  out << ",\n  \"expected\": " << (expected ? JsonString(expected->path) : "null");
  out << ",\n  \"tolerance\": {\"relative\": " << JsonNumber(kRelativeTolerance)
      << ", \"absolute\": " << JsonNumber(kAbsoluteTolerance) << "}";
  const OpCounts& t = report.total;
  out << ",\n  \"summary\": {\"passed\": " << t.pass << ", \"failed\": " << t.fail << ", \"skipped\": " << t.skip
      << ", \"malformed\": " << t.error << "}";
  out << ",\n  \"ops\": {";
  // Shared by the loop over byOp and the "(other)" entry, so that the comma is right even when
  // byOp is empty.
  bool first = true;
  auto op = [&](const std::string& name, const OpCounts& c) {
    out << (first ? "\n" : ",\n") << "    " << JsonString(name) << ": {\"cases\": " << c.cases << ", \"pass\": " << c.pass
        << ", \"fail\": " << c.fail << ", \"unsupported\": " << c.skip << "}";
    first = false;
  };
  for (const auto& [name, c] : report.byOp) op(name, c);
  if (report.others.cases) op("(other)", report.others);
  out << "\n  },\n  \"cases\": [";
  for (size_t i = 0; i < report.results.size(); ++i) {
    const CaseResult& r = report.results[i];
    // Stays null for a case missing from the expected file, while its "agrees" is false; without
    // an expected file both are null.
    std::string expectedOutcome = "null";
    if (expected) {
      auto it = expected->cases.find(r.name);
      if (it != expected->cases.end()) expectedOutcome = JsonString(OutcomeName(it->second.outcome));
    }
    out << (i ? ",\n" : "\n") << "    {\"name\": " << JsonString(r.name) << ", \"op\": " << JsonString(r.op)
        << ", \"opset\": " << r.opset << ", \"outcome\": " << JsonString(OutcomeName(r.outcome))
        << ", \"detail\": " << JsonString(r.detail) << ", \"maxAbsError\": " << JsonNumber(r.maxAbsError)
        << ", \"maxRelError\": " << JsonNumber(r.maxRelError) << ", \"expected\": " << expectedOutcome
        << ", \"agrees\": " << (!expected ? "null" : report.marks[i].empty() ? "true" : "false") << "}";
  }
  out << "\n  ],\n  \"differences\": [";
  for (size_t i = 0; i < report.differences.size(); ++i)
    out << (i ? ",\n" : "\n") << "    " << JsonString(report.differences[i]);
  out << "\n  ]\n}\n";
  return static_cast<bool>(out);
}

// Settles the expected outcomes and the case list first, then runs, prints, and writes the
// requested files. The exit status starts from the outcomes and becomes 2 if a file cannot be
// written.
int Conformance(const std::vector<std::string>& args) {
  Options o;
  if (std::optional<int> status = ParseOptions(args, o)) return *status;

  // The repository's expected outcomes belong to the installed node folder.
  bool defaultFolder = true;
  // One folder other than the default is enough to turn the built-in expected file off; --expect
  // still applies to any folder.
  for (const std::string& d : o.dirs) defaultFolder = defaultFolder && SamePath(d, JK_ONNX_NODE_TESTS);
  std::string expectPath = o.expect;
  if (expectPath.empty() && defaultFolder && !o.noExpect && fs::exists(JK_CONFORMANCE_EXPECTED))
    expectPath = JK_CONFORMANCE_EXPECTED;
  std::optional<ExpectationFile> expected;
  std::vector<CaseLocation> cases;
  try {
    // Both the expected file and the folders are read before any case runs, so an exception from
    // either ends as a usage error with status 2.
    if (!expectPath.empty()) expected = ReadExpectations(expectPath);
    // regex_search matches anywhere in the name, so a filter needs ^ and $ to select one exact
    // case.
    for (const CaseLocation& c : FindCases(o.dirs))
      if (!o.filter || std::regex_search(c.name, *o.filter)) cases.push_back(c);
  } catch (const std::exception& e) {
    return Usage(e.what());
  }
  // Only a run over whole folders can tell that a listed case has gone.
  bool wholeFolders = !o.filter;
  // A folder that holds model.onnx itself is a single case, so the other listed cases are not
  // expected to turn up.
  for (const std::string& d : o.dirs) wholeFolders = wholeFolders && !fs::exists(fs::path(d) / "model.onnx");
  // Points into expected, which must outlive its uses below; null stands for a run without
  // expected outcomes.
  const ExpectationFile* expectation = expected ? &*expected : nullptr;

  Report report = RunAll(o, cases, expectation, wholeFolders);
  PrintSummary(report, expectation);
  // With expected outcomes only differences count, so a run with 5 failures, all listed with
  // notes, returns 0. Without them any failure gives 1, malformed cases included.
  int status = expected ? (report.differences.empty() ? 0 : 1) : (report.total.fail ? 1 : 0);

  if (!o.writeExpect.empty()) {
    try {
      // Happens after status is set, so a run that differed still returns 1 although its outcomes
      // have now been written.
      WriteExpectations(o.writeExpect, report.results, expectation, !wholeFolders);
      std::printf("wrote expected outcomes to %s\n", o.writeExpect.c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "jobkernels conformance: %s\n", e.what());
      status = 2;
    }
  }
  if (!o.json.empty() && !WriteJson(o.json, o, report, expectation)) {
    std::fprintf(stderr, "jobkernels conformance: %s: cannot be written\n", o.json.c_str());
    status = 2;
  }
  std::printf("conformance: %d passed, %d failed, %d skipped\n", report.total.pass, report.total.fail,
              report.total.skip);
  return status;
}

}  // namespace
// The macro pastes the function's name into a variable name, so it must be given a plain
// identifier, not a qualified name or a lambda.
JK_TOOL_COMMAND("conformance", "run the ONNX node test cases on the host's operators", Conformance);
}  // namespace jktool
