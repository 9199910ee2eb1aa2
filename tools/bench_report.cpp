// jobkernels bench-report [--summary] DIR: reads the Google Benchmark JSON
// files DIR/*.json and prints a Markdown report: per family, one row per case
// with the library's rate, each anchor's rate and the ratio library / anchor,
// and the machine anchors ("peak", "bandwidth") where a row records them.
// --summary prints the short form instead: a line per case with its ratios,
// and the median ratio per family and anchor. The naming it relies on is
// described in bench/bench_util.h. The full report also writes DIR/ratios.svg,
// a chart of every ratio (one bar per case and anchor, the 1.0 line marked),
// which the report embeds.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.h"

namespace jktool {
namespace {

constexpr const char* kLibrary = "jobkernels";

struct Row {
  std::vector<double> rates;  // one per repetition
  std::string unit;
  std::map<std::string, std::vector<double>> machine;  // "peak", "bandwidth"
};

struct Family {
  std::vector<std::string> cases;    // in order of appearance
  std::vector<std::string> anchors;  // impls other than the library, in order of appearance
  std::map<std::string, std::map<std::string, Row>> rows;  // case -> impl -> row
  bool hasPeak = false, hasBandwidth = false;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> SplitName(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1)
    parts.push_back(name.substr(start, slash - start));
  parts.push_back(name.substr(start));
  return parts;
}

void AddOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

std::string Format(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.2f", v);
  return buf;
}

struct Bar {
  std::string label;  // family / case vs anchor
  double ratio;
};

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Horizontal bars on a linear axis from 0 to at least 2 (longer ratios are
// cut at 4 and carry their value), green at or above 1, orange below.
void WriteChart(const std::filesystem::path& file, const std::vector<Bar>& bars) {
  constexpr int kLabelWidth = 430, kPlotWidth = 420, kRow = 16, kTop = 34, kRight = 60;
  double axisMax = 2;
  for (const Bar& b : bars) axisMax = std::max(axisMax, std::min(4.0, std::ceil(b.ratio)));
  const int height = kTop + kRow * static_cast<int>(bars.size()) + 30;
  const int width = kLabelWidth + kPlotWidth + kRight;
  auto x = [&](double r) { return kLabelWidth + kPlotWidth * std::min(r, axisMax) / axisMax; };
  std::ofstream out(file);
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"8\" y=\"18\" font-size=\"13\">jobkernels / anchor, same run (above 1: jobkernels faster)</text>\n";
  for (int i = 0; i <= static_cast<int>(axisMax * 2); ++i) {
    const double r = i / 2.0;
    out << "<line x1=\"" << x(r) << "\" y1=\"" << kTop - 4 << "\" x2=\"" << x(r) << "\" y2=\"" << height - 24
        << "\" stroke=\"#ddd\"/>\n<text x=\"" << x(r) << "\" y=\"" << height - 10
        << "\" text-anchor=\"middle\">" << Format(r) << "</text>\n";
  }
  for (size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    const int y = kTop + kRow * static_cast<int>(i);
    out << "<text x=\"" << kLabelWidth - 6 << "\" y=\"" << y + 11 << "\" text-anchor=\"end\">" << Escape(b.label)
        << "</text>\n<rect x=\"" << kLabelWidth << "\" y=\"" << y + 2 << "\" width=\"" << x(b.ratio) - kLabelWidth
        << "\" height=\"" << kRow - 4 << "\" fill=\"" << (b.ratio >= 1 ? "#4a9a4a" : "#e08a2c") << "\"/>\n<text x=\""
        << x(b.ratio) + 4 << "\" y=\"" << y + 11 << "\">" << Format(b.ratio) << "x</text>\n";
  }
  out << "<line x1=\"" << x(1) << "\" y1=\"" << kTop - 4 << "\" x2=\"" << x(1) << "\" y2=\"" << height - 24
      << "\" stroke=\"black\" stroke-width=\"1.5\"/>\n</svg>\n";
}


// The short form: one line per case with the library's rate and its ratio
// to every anchor, then per family and anchor the median ratio over the
// cases with its range.
void PrintSummary(const std::string& context, const std::vector<std::string>& familyOrder,
                  const std::map<std::string, Family>& families) {
  std::printf("Benchmark summary%s%s. Ratio = jobkernels / anchor, above 1: jobkernels faster.\n\n",
              context.empty() ? "" : ": ", context.c_str());
  std::printf("  %-10s %-32s %10s %-12s  ratio against each anchor\n", "family", "case", kLibrary, "unit");
  std::vector<std::string> lines;
  for (const std::string& name : familyOrder) {
    const Family& f = families.at(name);
    std::map<std::string, std::vector<double>> ratios;  // anchor -> per case
    for (const std::string& kase : f.cases) {
      const auto& impls = f.rows.at(kase);
      auto lib = impls.find(kLibrary);
      std::string unit;
      for (const auto& [impl, row] : impls) unit = row.unit;
      const double ours = lib != impls.end() ? Median(lib->second.rates) : 0;
      std::printf("  %-10s %-32s %10s %-12s ", name.c_str(), kase.c_str(),
                  lib != impls.end() ? Format(ours).c_str() : "-", unit.c_str());
      for (const std::string& a : f.anchors) {
        auto it = impls.find(a);
        if (it == impls.end() || lib == impls.end()) continue;
        const double theirs = Median(it->second.rates);
        if (theirs <= 0) continue;
        ratios[a].push_back(ours / theirs);
        std::printf(" %s %sx", a.c_str(), Format(ours / theirs).c_str());
      }
      std::printf("\n");
    }
    for (const std::string& a : f.anchors) {
      const std::vector<double>& r = ratios[a];
      if (r.empty()) continue;
      char line[256];
      std::snprintf(line, sizeof line, "  %-10s %-20s %5zu %9sx   %sx .. %sx", name.c_str(), a.c_str(), r.size(),
                    Format(Median(r)).c_str(), Format(*std::min_element(r.begin(), r.end())).c_str(),
                    Format(*std::max_element(r.begin(), r.end())).c_str());
      lines.push_back(line);
    }
  }
  std::printf("\n  %-10s %-20s %5s %10s   %s\n", "family", "anchor", "cases", "median", "range");
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
}

int BenchReport(const std::vector<std::string>& argv) {
  std::vector<std::string> args;
  bool summary = false;
  for (const std::string& a : argv) {
    if (a == "--summary") {
      summary = true;
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: jobkernels bench-report [--summary] DIR\n");
    return 2;
  }
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  // An executable whose cases a filter left out writes an empty file.
  for (const auto& entry : fs::directory_iterator(args[0]))
    if (entry.path().extension() == ".json" && entry.file_size() > 0) files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  std::vector<std::string> familyOrder;
  std::map<std::string, Family> families;
  std::string context;
  for (const fs::path& file : files) {
    std::ifstream in(file);
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
      std::fprintf(stderr, "bench-report: %s: %s\n", file.c_str(), e.what());
      return 1;
    }
    if (context.empty() && doc.contains("context")) {
      const auto& c = doc["context"];
      context = c.value("date", std::string("?")) + ", " + c.value("host_name", std::string("?")) + ", " +
                std::to_string(c.value("num_cpus", 0)) + " CPUs";
    }
    for (const auto& b : doc.value("benchmarks", nlohmann::json::array())) {
      // Repetitions are read one by one; their aggregates are not needed.
      if (b.value("run_type", std::string("iteration")) != "iteration") continue;
      if (b.value("error_occurred", false) || !b.contains("rate")) continue;
      const std::vector<std::string> parts = SplitName(b.value("run_name", b.value("name", std::string())));
      if (parts.size() < 3) continue;
      const std::string &family = parts[0], &kase = parts[1], &impl = parts[2];
      AddOnce(familyOrder, family);
      Family& f = families[family];
      AddOnce(f.cases, kase);
      if (impl != kLibrary) AddOnce(f.anchors, impl);
      Row& row = f.rows[kase][impl];
      row.rates.push_back(b["rate"].get<double>());
      row.unit = b.value("label", std::string());
      for (const char* counter : {"peak", "bandwidth"}) {
        if (!b.contains(counter)) continue;
        row.machine[counter].push_back(b[counter].get<double>());
        (std::string(counter) == "peak" ? f.hasPeak : f.hasBandwidth) = true;
      }
    }
  }

  if (summary) {
    PrintSummary(context, familyOrder, families);
    return 0;
  }
  std::vector<Bar> bars;
  std::printf("# Benchmark report\n\n");
  if (!context.empty()) std::printf("Run: %s. ", context.c_str());
  std::printf("Rates are medians over repetitions; ratio = jobkernels / anchor (above 1: jobkernels faster).\n");
  for (const std::string& name : familyOrder) {
    const Family& f = families[name];
    std::printf("\n## %s\n\n| case | unit | %s |", name.c_str(), kLibrary);
    for (const std::string& a : f.anchors) std::printf(" %s | ratio |", a.c_str());
    if (f.hasPeak) std::printf(" fma peak |");
    if (f.hasBandwidth) std::printf(" read bw |");
    std::printf("\n|---|---|---:|");
    for (size_t i = 0; i < f.anchors.size(); ++i) std::printf("---:|---:|");
    if (f.hasPeak) std::printf("---:|");
    if (f.hasBandwidth) std::printf("---:|");
    std::printf("\n");
    for (const std::string& kase : f.cases) {
      const auto& impls = f.rows.at(kase);
      auto lib = impls.find(kLibrary);
      const double ours = lib != impls.end() ? Median(lib->second.rates) : 0;
      std::string unit;
      for (const auto& [impl, row] : impls) unit = row.unit;
      std::printf("| %s | %s | %s |", kase.c_str(), unit.c_str(), lib != impls.end() ? Format(ours).c_str() : "-");
      for (const std::string& a : f.anchors) {
        auto it = impls.find(a);
        if (it == impls.end()) {
          std::printf(" - | - |");
          continue;
        }
        const double theirs = Median(it->second.rates);
        if (lib != impls.end() && theirs > 0) bars.push_back({name + " / " + kase + " vs " + a, ours / theirs});
        std::printf(" %s | %s |", Format(theirs).c_str(),
                    lib != impls.end() && theirs > 0 ? (Format(ours / theirs) + "x").c_str() : "-");
      }
      for (auto [flag, counter] : {std::pair{f.hasPeak, "peak"}, std::pair{f.hasBandwidth, "bandwidth"}}) {
        if (!flag) continue;
        if (lib == impls.end() || !lib->second.machine.count(counter)) {
          std::printf(" - |");
        } else {
          std::printf(" %sx |", Format(Median(lib->second.machine.at(counter))).c_str());
        }
      }
      std::printf("\n");
    }
  }
  if (!bars.empty()) {
    WriteChart(fs::path(args[0]) / "ratios.svg", bars);
    std::printf("\n## Every ratio\n\n![jobkernels / anchor](ratios.svg)\n");
  }
  return 0;
}

}  // namespace
JK_TOOL_COMMAND("bench-report", "print the Markdown report (or with --summary the short form) of the benchmark JSON files in DIR",
                BenchReport);
}  // namespace jktool
