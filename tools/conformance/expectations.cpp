/*
 * Keeps the recorded outcome of test cases in a text file, one case per line. Reading is strict: a
 * line with an unknown outcome or a name seen before throws, so a damaged file is never half used.
 * Writing collects the lines in a map by case name, first the earlier ones that are to stay and
 * then the new results, so the file comes out sorted by name whatever the run order.
 */
#include "expectations.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace jktool::conformance {

namespace {

// A detail is free text, and a line break in it would split the record in two when
// ReadExpectations takes the file line by line.
std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return s;
}

}  // namespace

Outcome ExpectedKind(Outcome outcome) { return outcome == Outcome::Error ? Outcome::Fail : outcome; }

ExpectationFile ReadExpectations(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  ExpectationFile file;
  file.path = path;
  std::string line;
  // The loop header does the counting, so skipped blank and comment lines count too and messages
  // give the true line.
  for (int number = 1; std::getline(in, line); ++number) {
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    std::istringstream words(line);
    std::string name, outcome;
    words >> name >> outcome;
    std::string text;
    std::getline(words, text);
    // The text still begins with the blanks that followed the outcome: "a fail  slow" leaves "
    // slow", trimmed to "slow".
    size_t t = text.find_first_not_of(" \t");
    text = t == std::string::npos ? "" : text.substr(t);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    Expectation e;
    e.line = number;
    e.text = text;
    if (outcome == "pass")
      e.outcome = Outcome::Pass;
    else if (outcome == "skip")
      e.outcome = Outcome::Skip;
    else if (outcome == "fail")
      e.outcome = Outcome::Fail;
    else
      throw std::runtime_error(path + ":" + std::to_string(number) + ": expected 'NAME pass|skip|fail [TEXT]', got '" +
                               line + "'");
    if (!file.cases.emplace(name, e).second)
      throw std::runtime_error(path + ":" + std::to_string(number) + ": " + name + " is listed twice");
  }
  return file;
}

void WriteExpectations(const std::string& path, const std::vector<CaseResult>& results,
                       const ExpectationFile* previous, bool keepOthers) {
  std::map<std::string, std::string> lines;
  // Earlier lines go in first, so that a new result of the same name replaces its old line below.
  if (previous && keepOthers) {
    for (const auto& [name, e] : previous->cases) {
      std::string line = name + " " + OutcomeName(e.outcome);
      if (!e.text.empty()) line += " " + e.text;
      lines[name] = line;
    }
  }
  for (const CaseResult& r : results) {
    Outcome kind = ExpectedKind(r.outcome);
    std::string line = r.name + " " + OutcomeName(kind);
    if (kind == Outcome::Skip) line += " " + OneLine(r.detail);
    if (kind == Outcome::Fail) {
      const Expectation* before = nullptr;
      if (previous) {
        auto it = previous->cases.find(r.name);
        if (it != previous->cases.end()) before = &it->second;
      }
      // Searching backwards from position 0 makes this a prefix test: a note that mentions the
      // marker further on is kept.
      if (before && before->outcome == Outcome::Fail && !before->text.empty() &&
          before->text.rfind(kNoteNeeded, 0) != 0)
        line += " " + before->text;
      else
        line += std::string(" ") + kNoteNeeded + ": " + OneLine(r.detail);
    }
    lines[r.name] = line;
  }
  std::ofstream out(path);
  if (!out) throw std::runtime_error(path + ": cannot be written");
  out << "# Expected outcome of every ONNX node test case, checked by `jobkernels conformance`\n"
         "# (and by ctest). One line per case:\n"
         "#   NAME pass\n"
         "#   NAME skip REASON\n"
         "#   NAME fail NOTE      a known failure: the note says why and names its issue\n"
         "# Regenerate: jobkernels conformance --write-expect tools/conformance/expected.txt\n"
         "# then replace every " << kNoteNeeded << " with such a note.\n";
  for (const auto& [name, line] : lines) out << line << "\n";
  if (!out) throw std::runtime_error(path + ": cannot be written");
}

}  // namespace jktool::conformance
