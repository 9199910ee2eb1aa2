// The expected outcome of every case of a folder, kept in the repository
// (tools/conformance/expected.txt for the node folder of the ONNX test data).
//
// One line per case, `#` starts a comment:
//   NAME pass
//   NAME skip REASON
//   NAME fail NOTE     a known failure; the note says why and names its issue
// A fail line written by --write-expect carries kNoteNeeded until a person
// replaces it; until then it counts as a difference.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runner.h"

namespace jktool::conformance {

inline constexpr const char* kNoteNeeded = "NOTE-NEEDED";

struct Expectation {
  Outcome outcome = Outcome::Pass;  // Pass, Skip or Fail
  std::string text;                 // the skip reason or the failure note
  int line = 0;
};

struct ExpectationFile {
  std::string path;
  std::map<std::string, Expectation> cases;
};

// Throws std::runtime_error naming the file and line of a malformed line.
ExpectationFile ReadExpectations(const std::string& path);

// The outcome as the file records it: an error is a failure.
Outcome ExpectedKind(Outcome outcome);

// Writes the outcomes of `results`, keeping the note of a failure that
// `previous` already expected. With keepOthers (a filtered run) the cases of
// `previous` that were not run keep their lines; otherwise the file holds
// exactly the cases run.
void WriteExpectations(const std::string& path, const std::vector<CaseResult>& results,
                       const ExpectationFile* previous, bool keepOthers);

}  // namespace jktool::conformance
