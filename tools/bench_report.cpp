// jobkernels bench-report [--summary] DIR: reads the Google Benchmark JSON
// files DIR/*.json and DIR/*/*.json and prints a Markdown report: per family,
// one row per case with the library's rate, each anchor's rate and the ratio
// library / anchor, and the machine anchors ("peak", "bandwidth") where a row
// records them. --summary prints the short form instead: a line per case with
// its ratios, and the median ratio per family and anchor. The naming it relies
// on is described in bench/bench_util.h.
//
// Rounds: scripts/run-bench runs each side of a comparison in processes of its
// own, several rounds, and marks every file with its round (the context field
// "round"). The ratio of a case is then the median over the rounds of the
// ratio of the two sides' rates in the same round, with its lowest and highest
// round beside it; a rate is the median over the rounds (within a round, over
// its repetitions). A file without the field is a round of its own (round 0):
// a single run of an executable gives the ratios of that run.
//
// The full report also writes DIR/ratios.svg, a chart of every ratio (one bar
// per case and anchor at the median, a line over the range of the rounds, the
// 1.0 line marked), which the report embeds, and DIR/report.json, the same
// figures with every round's.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.h"

namespace jktool {
namespace {

constexpr const char* kLibrary = "jobkernels";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One impl of one case.
struct Row {
  std::map<int, std::vector<double>> rates;  // round -> one per repetition
  std::string unit;
  std::map<std::string, std::vector<double>> machine;  // "peak", "bandwidth": every value of every round

  // The median over the repetitions of the round, or 0 if the round has none.
  double RateIn(int round) const {
    auto it = rates.find(round);
    return it == rates.end() ? 0 : Median(it->second);
  }
  double Rate() const {
    std::vector<double> perRound;
    for (const auto& [round, values] : rates) perRound.push_back(Median(values));
    return Median(perRound);
  }
};

// The ratio of a case against one anchor, round by round.
struct Ratio {
  std::map<int, double> rounds;  // only the rounds in which both sides ran
  double median = 0, low = 0, high = 0;
  bool Valid() const { return !rounds.empty(); }
};

Ratio RatioOf(const Row& ours, const Row& theirs) {
  Ratio r;
  std::vector<double> values;
  for (const auto& [round, unused] : ours.rates) {
    const double a = ours.RateIn(round), b = theirs.RateIn(round);
    if (b <= 0 || !theirs.rates.count(round)) continue;
    r.rounds[round] = a / b;
    values.push_back(a / b);
  }
  if (values.empty()) return r;
  r.median = Median(values);
  r.low = *std::min_element(values.begin(), values.end());
  r.high = *std::max_element(values.begin(), values.end());
  return r;
}

struct Family {
  std::vector<std::string> cases;    // in order of appearance
  std::vector<std::string> anchors;  // impls other than the library, in order of appearance
  std::map<std::string, std::map<std::string, Row>> rows;  // case -> impl -> row
  std::set<int> rounds;
  bool hasPeak = false, hasBandwidth = false;

  const Row* Find(const std::string& kase, const std::string& impl) const {
    const auto& impls = rows.at(kase);
    auto it = impls.find(impl);
    return it == impls.end() ? nullptr : &it->second;
  }
  std::string Unit(const std::string& kase) const {
    std::string unit;
    for (const auto& [impl, row] : rows.at(kase)) unit = row.unit;
    return unit;
  }
  Ratio RatioAgainst(const std::string& kase, const std::string& anchor) const {
    const Row *ours = Find(kase, kLibrary), *theirs = Find(kase, anchor);
    return ours && theirs ? RatioOf(*ours, *theirs) : Ratio{};
  }
};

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

std::string Spread(const Ratio& r) { return Format(r.low) + " .. " + Format(r.high); }

struct Bar {
  std::string label;  // family / case vs anchor
  double ratio, low, high;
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
// cut at 4 and carry their value), green at or above 1, orange below; a thin
// line across a bar spans the lowest to the highest round where they differ.
void WriteChart(const std::filesystem::path& file, const std::vector<Bar>& bars) {
  constexpr int kLabelWidth = 430, kPlotWidth = 420, kRow = 16, kTop = 34, kRight = 60;
  double axisMax = 2;
  for (const Bar& b : bars) axisMax = std::max(axisMax, std::min(4.0, std::ceil(std::max(b.ratio, b.high))));
  const int height = kTop + kRow * static_cast<int>(bars.size()) + 30;
  const int width = kLabelWidth + kPlotWidth + kRight;
  auto x = [&](double r) { return kLabelWidth + kPlotWidth * std::min(r, axisMax) / axisMax; };
  std::ofstream out(file);
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"8\" y=\"18\" font-size=\"13\">jobkernels / anchor, median of the rounds (above 1: jobkernels "
         "faster)</text>\n";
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
        << "\" height=\"" << kRow - 4 << "\" fill=\"" << (b.ratio >= 1 ? "#4a9a4a" : "#e08a2c") << "\"/>\n";
    if (b.high > b.low)
      out << "<line class=\"spread\" x1=\"" << x(b.low) << "\" y1=\"" << y + kRow / 2 << "\" x2=\"" << x(b.high)
          << "\" y2=\"" << y + kRow / 2 << "\" stroke=\"#333\" stroke-width=\"1.5\"/>\n";
    out << "<text x=\"" << std::max(x(b.ratio), x(b.high)) + 4 << "\" y=\"" << y + 11 << "\">" << Format(b.ratio)
        << "x</text>\n";
  }
  out << "<line x1=\"" << x(1) << "\" y1=\"" << kTop - 4 << "\" x2=\"" << x(1) << "\" y2=\"" << height - 24
      << "\" stroke=\"black\" stroke-width=\"1.5\"/>\n</svg>\n";
}

// "3 rounds" where the run had several, "" for a single run.
std::string RoundsNote(const std::vector<std::string>& familyOrder, const std::map<std::string, Family>& families) {
  size_t most = 0;
  for (const std::string& name : familyOrder) most = std::max(most, families.at(name).rounds.size());
  return most > 1 ? std::to_string(most) + " rounds" : "";
}

// The short form: one line per case with the library's rate and its ratio
// to every anchor (with the range of the rounds where there are several),
// then per family and anchor the median ratio over the cases with its range.
void PrintSummary(const std::string& context, const std::vector<std::string>& familyOrder,
                  const std::map<std::string, Family>& families) {
  const std::string rounds = RoundsNote(familyOrder, families);
  std::string about = context;
  if (!rounds.empty()) about += (about.empty() ? "" : ", ") + rounds + ", each side in its own processes";
  std::printf("Benchmark summary%s%s. Ratio = jobkernels / anchor, above 1: jobkernels faster.\n\n",
              about.empty() ? "" : ": ", about.c_str());
  std::printf("  %-10s %-32s %10s %-12s  ratio against each anchor\n", "family", "case", kLibrary, "unit");
  std::vector<std::string> lines;
  for (const std::string& name : familyOrder) {
    const Family& f = families.at(name);
    std::map<std::string, std::vector<double>> ratios;  // anchor -> per case
    for (const std::string& kase : f.cases) {
      const Row* lib = f.Find(kase, kLibrary);
      std::printf("  %-10s %-32s %10s %-12s ", name.c_str(), kase.c_str(), lib ? Format(lib->Rate()).c_str() : "-",
                  f.Unit(kase).c_str());
      for (const std::string& a : f.anchors) {
        const Ratio r = f.RatioAgainst(kase, a);
        if (!r.Valid()) continue;
        ratios[a].push_back(r.median);
        std::printf(" %s %sx", a.c_str(), Format(r.median).c_str());
        if (r.rounds.size() > 1) std::printf(" (%s)", Spread(r).c_str());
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

// Every round's figures of a family: each impl's rate and each ratio.
void PrintRounds(const std::string& name, const Family& f) {
  std::printf("\n### %s, every round\n\n| case | impl | unit |", name.c_str());
  for (int r : f.rounds) std::printf(" round %d |", r);
  std::printf("\n|---|---|---|");
  for (size_t i = 0; i < f.rounds.size(); ++i) std::printf("---:|");
  std::printf("\n");
  for (const std::string& kase : f.cases) {
    std::vector<std::string> impls{kLibrary};
    impls.insert(impls.end(), f.anchors.begin(), f.anchors.end());
    for (const std::string& impl : impls) {
      const Row* row = f.Find(kase, impl);
      if (!row) continue;
      std::printf("| %s | %s | %s |", kase.c_str(), impl.c_str(), row->unit.c_str());
      for (int r : f.rounds) std::printf(" %s |", row->rates.count(r) ? Format(row->RateIn(r)).c_str() : "-");
      std::printf("\n");
    }
    for (const std::string& a : f.anchors) {
      const Ratio ratio = f.RatioAgainst(kase, a);
      if (!ratio.Valid()) continue;
      std::printf("| %s | ratio to %s | |", kase.c_str(), a.c_str());
      for (int r : f.rounds) {
        auto it = ratio.rounds.find(r);
        std::printf(" %s |", it == ratio.rounds.end() ? "-" : (Format(it->second) + "x").c_str());
      }
      std::printf("\n");
    }
  }
}

// The report's figures as JSON: per family its rounds, per case each impl's
// rate (median and per round, null where a round lacks it) and each anchor's
// ratio (median, range and per round).
nlohmann::json ReportJson(const std::string& context, const std::vector<std::string>& familyOrder,
                          const std::map<std::string, Family>& families) {
  nlohmann::json doc{{"run", context}, {"families", nlohmann::json::array()}};
  for (const std::string& name : familyOrder) {
    const Family& f = families.at(name);
    nlohmann::json fam{{"family", name}, {"rounds", f.rounds}, {"cases", nlohmann::json::array()}};
    auto perRound = [&](auto value) {
      nlohmann::json list = nlohmann::json::array();
      for (int r : f.rounds) list.push_back(value(r));
      return list;
    };
    for (const std::string& kase : f.cases) {
      nlohmann::json c{{"case", kase}, {"unit", f.Unit(kase)}, {"rates", nlohmann::json::object()},
                       {"ratios", nlohmann::json::object()}};
      for (const auto& entry : f.rows.at(kase)) {
        const std::string& impl = entry.first;
        const auto& row = entry.second;  // not a structured binding: clang 14 cannot capture one in a lambda
        nlohmann::json rate{{"median", row.Rate()}, {"rounds", perRound([&](int r) -> nlohmann::json {
                              return row.rates.count(r) ? nlohmann::json(row.RateIn(r)) : nlohmann::json();
                            })}};
        for (const auto& [counter, values] : row.machine) rate[counter] = Median(values);
        c["rates"][impl] = rate;
      }
      for (const std::string& a : f.anchors) {
        const Ratio ratio = f.RatioAgainst(kase, a);
        if (!ratio.Valid()) continue;
        c["ratios"][a] = {{"median", ratio.median}, {"low", ratio.low}, {"high", ratio.high},
                          {"rounds", perRound([&](int r) -> nlohmann::json {
                             auto it = ratio.rounds.find(r);
                             return it == ratio.rounds.end() ? nlohmann::json() : nlohmann::json(it->second);
                           })}};
      }
      fam["cases"].push_back(c);
    }
    doc["families"].push_back(fam);
  }
  return doc;
}

// A benchmark file read, with the key that orders the files.
struct Input {
  std::tuple<std::string, bool, bool, std::string> key;  // family, not the library's, not one-thread, path
  std::filesystem::path path;
  nlohmann::json doc;
};

// The Google Benchmark files of DIR and of its subdirectories, ordered by
// family (the first row's), each family's with the library's files first
// and the one-thread ones first among them, so that cases appear in a stable
// order whatever the anchors are called. Empty files are left out (an
// executable whose cases a filter excludes writes one), and so are JSON files
// of other kinds (the report's own report.json).
bool ReadInputs(const std::filesystem::path& dir, std::vector<Input>& inputs) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  auto add = [&](const fs::path& d) {
    for (const auto& entry : fs::directory_iterator(d))
      if (entry.is_regular_file() && entry.path().extension() == ".json" && entry.file_size() > 0)
        paths.push_back(entry.path());
  };
  add(dir);
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_directory()) add(entry.path());
  for (const fs::path& path : paths) {
    std::ifstream in(path);
    Input input{{}, path, {}};
    try {
      input.doc = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
      std::fprintf(stderr, "bench-report: %s: %s\n", path.c_str(), e.what());
      return false;
    }
    if (!input.doc.is_object() || !input.doc.contains("benchmarks") || !input.doc["benchmarks"].is_array()) continue;
    static const std::regex kOneThread("_(t1|1t)$"), kThreads("_(t[0-9]+|[0-9]+t)$");
    std::string family;
    bool library = false, one = false;
    for (const auto& b : input.doc["benchmarks"]) {
      const std::vector<std::string> parts = SplitName(b.value("run_name", b.value("name", std::string())));
      if (parts.size() < 3) continue;
      if (family.empty()) family = parts[0];
      library |= parts[2] == kLibrary;
      one |= std::regex_search(parts[1], kOneThread) || !std::regex_search(parts[1], kThreads);
    }
    input.key = {family, !library, !one, path.string()};
    inputs.push_back(std::move(input));
  }
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.key < b.key; });
  return true;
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
  std::error_code error;
  if (!fs::is_directory(args[0], error)) {
    std::fprintf(stderr, "bench-report: %s is not a directory\n", args[0].c_str());
    return 1;
  }

  std::vector<std::string> familyOrder;
  std::map<std::string, Family> families;
  std::string context;
  std::vector<Input> inputs;
  if (!ReadInputs(args[0], inputs)) return 1;
  for (const Input& input : inputs) {
    const fs::path& file = input.path;
    const nlohmann::json& doc = input.doc;
    int round = 0;
    if (doc.contains("context")) {
      const auto& c = doc["context"];
      if (context.empty())
        context = c.value("date", std::string("?")) + ", " + c.value("host_name", std::string("?")) + ", " +
                  std::to_string(c.value("num_cpus", 0)) + " CPUs";
      // --benchmark_context=round=N stores the value as a string.
      if (c.contains("round")) {
        const auto& r = c["round"];
        try {
          round = r.is_number_integer() ? r.get<int>() : std::stoi(r.get<std::string>());
        } catch (const std::exception&) {
          std::fprintf(stderr, "bench-report: %s: round is not a number\n", file.c_str());
          return 1;
        }
      }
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
      f.rounds.insert(round);
      Row& row = f.rows[kase][impl];
      row.rates[round].push_back(b["rate"].get<double>());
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
  const std::string rounds = RoundsNote(familyOrder, families);
  if (rounds.empty()) {
    std::printf("Rates are medians over repetitions; ratio = jobkernels / anchor (above 1: jobkernels faster).\n");
  } else {
    std::printf(
        "Each side of a comparison ran in processes of its own, alternating, %s; one-thread cases pinned to one "
        "core. Rates are medians over the rounds; ratio = jobkernels / anchor (above 1: jobkernels faster), the "
        "median of the per-round ratios, with the lowest .. highest round as its spread. Every round's figures "
        "follow each family's table.\n",
        rounds.c_str());
  }
  for (const std::string& name : familyOrder) {
    const Family& f = families[name];
    const bool several = f.rounds.size() > 1;
    std::printf("\n## %s\n\n| case | unit | %s |", name.c_str(), kLibrary);
    for (const std::string& a : f.anchors) std::printf(several ? " %s | ratio | spread |" : " %s | ratio |", a.c_str());
    if (f.hasPeak) std::printf(" fma peak |");
    if (f.hasBandwidth) std::printf(" read bw |");
    std::printf("\n|---|---|---:|");
    for (size_t i = 0; i < f.anchors.size(); ++i) std::printf(several ? "---:|---:|---:|" : "---:|---:|");
    if (f.hasPeak) std::printf("---:|");
    if (f.hasBandwidth) std::printf("---:|");
    std::printf("\n");
    for (const std::string& kase : f.cases) {
      const Row* lib = f.Find(kase, kLibrary);
      std::printf("| %s | %s | %s |", kase.c_str(), f.Unit(kase).c_str(), lib ? Format(lib->Rate()).c_str() : "-");
      for (const std::string& a : f.anchors) {
        const Row* theirs = f.Find(kase, a);
        const Ratio r = f.RatioAgainst(kase, a);
        if (r.Valid()) bars.push_back({name + " / " + kase + " vs " + a, r.median, r.low, r.high});
        std::printf(" %s | %s |", theirs ? Format(theirs->Rate()).c_str() : "-",
                    r.Valid() ? (Format(r.median) + "x").c_str() : "-");
        if (several) std::printf(" %s |", r.Valid() ? Spread(r).c_str() : "-");
      }
      for (auto [flag, counter] : {std::pair{f.hasPeak, "peak"}, std::pair{f.hasBandwidth, "bandwidth"}}) {
        if (!flag) continue;
        if (!lib || !lib->machine.count(counter)) {
          std::printf(" - |");
        } else {
          std::printf(" %sx |", Format(Median(lib->machine.at(counter))).c_str());
        }
      }
      std::printf("\n");
    }
    if (several) PrintRounds(name, f);
  }
  if (!bars.empty()) {
    WriteChart(fs::path(args[0]) / "ratios.svg", bars);
    std::printf("\n## Every ratio\n\n![jobkernels / anchor](ratios.svg)\n");
  }
  std::ofstream(fs::path(args[0]) / "report.json") << ReportJson(context, familyOrder, families).dump(1) << "\n";
  return 0;
}

}  // namespace
JK_TOOL_COMMAND("bench-report",
                "print the Markdown report (or with --summary the short form) of the benchmark JSON files in DIR "
                "and its subdirectories",
                BenchReport);
}  // namespace jktool
