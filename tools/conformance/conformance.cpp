// jobkernels conformance: runs the ONNX backend node test cases on the host's
// operators and holds the outcomes to the expected file.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

struct Options {
  std::vector<std::string> dirs;
  std::optional<std::regex> filter;
  std::string filterText;
  std::string expect;
  std::string writeExpect;
  std::string json;
  bool noExpect = false;
  bool quiet = false;
  bool allOps = false;
  int workers = 0;
};

struct OpCounts {
  int cases = 0, pass = 0, fail = 0, skip = 0, error = 0;
};

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

bool SamePath(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "jobkernels conformance: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

int Conformance(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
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
        o.filter.emplace(o.filterText);
      } catch (const std::regex_error& e) {
        return Usage("--filter: " + std::string(e.what()));
      }
    } else if (a == "--expect") {
      if (!value(o.expect)) return Usage("--expect needs a file");
    } else if (a == "--write-expect") {
      if (!value(o.writeExpect)) return Usage("--write-expect needs a file");
    } else if (a == "--json") {
      if (!value(o.json)) return Usage("--json needs a file");
    } else if (a == "--no-expect") {
      o.noExpect = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--all-ops") {
      o.allOps = true;
    } else if (a == "--workers") {
      std::string n;
      if (!value(n)) return Usage("--workers needs a count");
      o.workers = std::atoi(n.c_str());
      if (o.workers < 1) return Usage("--workers needs a count of at least 1");
    } else if (!a.empty() && a[0] == '-') {
      return Usage("unknown option " + a);
    } else {
      o.dirs.push_back(a);
    }
  }
  if (o.dirs.empty()) o.dirs.push_back(JK_ONNX_NODE_TESTS);
  if (o.noExpect && !o.expect.empty()) return Usage("--expect and --no-expect exclude each other");

  // The repository's expected outcomes belong to the installed node folder.
  bool defaultFolder = true;
  for (const std::string& d : o.dirs) defaultFolder = defaultFolder && SamePath(d, JK_ONNX_NODE_TESTS);
  std::string expectPath = o.expect;
  if (expectPath.empty() && defaultFolder && !o.noExpect && fs::exists(JK_CONFORMANCE_EXPECTED)) expectPath = JK_CONFORMANCE_EXPECTED;
  std::optional<ExpectationFile> expected;
  if (!expectPath.empty()) {
    try {
      expected = ReadExpectations(expectPath);
    } catch (const std::exception& e) {
      return Usage(e.what());
    }
  }

  std::vector<CaseLocation> all;
  try {
    all = FindCases(o.dirs);
  } catch (const std::exception& e) {
    return Usage(e.what());
  }
  bool wholeFolders = !o.filter;
  std::vector<CaseLocation> cases;
  for (const CaseLocation& c : all)
    if (!o.filter || std::regex_search(c.name, *o.filter)) cases.push_back(c);
  for (const std::string& d : o.dirs) wholeFolders = wholeFolders && !fs::exists(fs::path(d) / "model.onnx");

  jkhost::Host host(o.workers);
  std::vector<CaseResult> results;
  std::vector<std::string> differences;
  std::vector<std::string> agreement(cases.size());
  std::set<std::string> seen;
  int passed = 0, failed = 0, skipped = 0, errors = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    CaseResult r = RunCase(host, cases[i]);
    seen.insert(r.name);
    std::string mark;
    if (expected) {
      auto it = expected->cases.find(r.name);
      if (it == expected->cases.end()) {
        mark = "not in the expected file";
      } else if (it->second.outcome != ExpectedKind(r.outcome)) {
        mark = std::string("expected ") + OutcomeName(it->second.outcome);
      } else if (it->second.outcome == Outcome::Fail &&
                 (it->second.text.empty() || it->second.text.rfind(kNoteNeeded, 0) == 0)) {
        mark = "a known failure needs a note saying why (line " + std::to_string(it->second.line) + ")";
      }
      if (!mark.empty()) differences.push_back(r.name + ": " + OutcomeName(r.outcome) + ", " + mark);
    }
    agreement[i] = mark;
    switch (r.outcome) {
      case Outcome::Pass: ++passed; break;
      case Outcome::Fail: ++failed; break;
      case Outcome::Skip: ++skipped; break;
      case Outcome::Error: ++failed, ++errors; break;
    }
    bool show = !o.quiet || !mark.empty() || r.outcome == Outcome::Fail || r.outcome == Outcome::Error;
    if (show) {
      std::printf("%-5s %-58s %-17s %s%s\n", OutcomeName(r.outcome), r.name.c_str(), r.op.c_str(), r.detail.c_str(),
                  mark.empty() ? "" : ("   <- " + mark).c_str());
      std::fflush(stdout);
    }
    results.push_back(std::move(r));
  }
  if (expected && wholeFolders) {
    for (const auto& [name, e] : expected->cases)
      if (!seen.count(name))
        differences.push_back(name + ": listed on line " + std::to_string(e.line) + " but not in the folder");
  }

  // Summary by op type: each op of the host's table on its own row, the
  // others on one row unless --all-ops.
  std::map<std::string, OpCounts> byOp;
  OpCounts others, total;
  std::set<std::string> otherTypes;
  for (const CaseResult& r : results) {
    bool mapped = OpTable().count(r.op) != 0;
    OpCounts& c = mapped || o.allOps ? byOp[r.op] : others;
    if (!mapped) otherTypes.insert(r.op);
    for (OpCounts* k : {&c, &total}) {
      ++k->cases;
      switch (r.outcome) {
        case Outcome::Pass: ++k->pass; break;
        case Outcome::Fail: ++k->fail; break;
        case Outcome::Skip: ++k->skip; break;
        case Outcome::Error: ++k->fail, ++k->error; break;
      }
    }
  }
  auto row = [](const std::string& name, const OpCounts& c) {
    std::printf("  %-30s %6d %6d %6d %12d\n", name.c_str(), c.cases, c.pass, c.fail, c.skip);
  };
  std::printf("\n  %-30s %6s %6s %6s %12s\n", "op", "cases", "pass", "fail", "unsupported");
  for (const auto& [name, c] : byOp) row(name, c);
  if (others.cases) row("other op types (" + std::to_string(otherTypes.size()) + ")", others);
  row("total", total);
  if (errors) std::printf("  (fail counts %d case%s with malformed input)\n", errors, errors == 1 ? "" : "s");
  std::printf("\n");

  if (expected) {
    if (differences.empty()) {
      std::printf("every outcome agrees with %s\n", expected->path.c_str());
    } else {
      std::printf("%zu outcome%s differ from %s:\n", differences.size(), differences.size() == 1 ? "" : "s",
                  expected->path.c_str());
      for (const std::string& d : differences) std::printf("  %s\n", d.c_str());
    }
  } else {
    std::printf("no expected outcomes for this folder: any failure fails the run\n");
  }

  int status = expected ? (differences.empty() ? 0 : 1) : (failed ? 1 : 0);

  if (!o.writeExpect.empty()) {
    try {
      WriteExpectations(o.writeExpect, results, expected ? &*expected : nullptr);
      std::printf("wrote expected outcomes to %s\n", o.writeExpect.c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "jobkernels conformance: %s\n", e.what());
      status = 2;
    }
  }

  if (!o.json.empty()) {
    std::ofstream out(o.json);
    out << "{\n  \"folders\": [";
    for (size_t i = 0; i < o.dirs.size(); ++i) out << (i ? ", " : "") << JsonString(o.dirs[i]);
    out << "],\n  \"filter\": " << (o.filter ? JsonString(o.filterText) : "null");
    out << ",\n  \"expected\": " << (expected ? JsonString(expected->path) : "null");
    out << ",\n  \"tolerance\": {\"relative\": " << JsonNumber(kRelativeTolerance)
        << ", \"absolute\": " << JsonNumber(kAbsoluteTolerance) << "}";
    out << ",\n  \"summary\": {\"passed\": " << passed << ", \"failed\": " << failed << ", \"skipped\": " << skipped
        << ", \"malformed\": " << errors << "}";
    out << ",\n  \"ops\": {";
    bool first = true;
    auto opJson = [&](const std::string& name, const OpCounts& c) {
      out << (first ? "\n" : ",\n") << "    " << JsonString(name) << ": {\"cases\": " << c.cases
          << ", \"pass\": " << c.pass << ", \"fail\": " << c.fail << ", \"unsupported\": " << c.skip << "}";
      first = false;
    };
    for (const auto& [name, c] : byOp) opJson(name, c);
    if (others.cases) opJson("(other)", others);
    out << "\n  },\n  \"cases\": [";
    for (size_t i = 0; i < results.size(); ++i) {
      const CaseResult& r = results[i];
      std::string expectedOutcome = "null";
      if (expected) {
        auto it = expected->cases.find(r.name);
        if (it != expected->cases.end()) expectedOutcome = JsonString(OutcomeName(it->second.outcome));
      }
      out << (i ? ",\n" : "\n") << "    {\"name\": " << JsonString(r.name) << ", \"op\": " << JsonString(r.op)
          << ", \"opset\": " << r.opset << ", \"outcome\": " << JsonString(OutcomeName(r.outcome))
          << ", \"detail\": " << JsonString(r.detail) << ", \"maxAbsError\": " << JsonNumber(r.maxAbsError)
          << ", \"maxRelError\": " << JsonNumber(r.maxRelError) << ", \"expected\": " << expectedOutcome
          << ", \"agrees\": " << (agreement[i].empty() ? "true" : "false") << "}";
    }
    out << "\n  ],\n  \"differences\": [";
    for (size_t i = 0; i < differences.size(); ++i) out << (i ? ",\n" : "\n") << "    " << JsonString(differences[i]);
    out << "\n  ]\n}\n";
    if (!out) {
      std::fprintf(stderr, "jobkernels conformance: %s: cannot be written\n", o.json.c_str());
      status = 2;
    }
  }

  std::printf("conformance: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
  return status;
}

}  // namespace
JK_TOOL_COMMAND("conformance", "run the ONNX node test cases on the host's operators", Conformance);
}  // namespace jktool
