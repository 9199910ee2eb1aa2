// Runs ONNX backend node test cases on the host: one folder per case holding
// model.onnx and test_data_set_*/{input,output}_*.pb.
#pragma once

#include <string>
#include <vector>

#include "jkhost/host.h"

namespace jktool::conformance {

// Error is a case whose files are malformed; it counts as a failure.
enum class Outcome { Pass, Fail, Skip, Error };
const char* OutcomeName(Outcome outcome);  // "pass", "fail", "skip", "error"

struct CaseLocation {
  std::string name;  // the folder's name, e.g. test_maxpool_2d_default
  std::string path;
};

struct CaseResult {
  std::string name;
  std::string path;
  std::string op;  // the node's op type, "(multi-node)" for a graph of several
  int opset = 0;
  Outcome outcome = Outcome::Error;
  std::string detail;  // why it failed or was skipped; the error figures of a pass
  // Largest errors over all compared float outputs.
  double maxAbsError = 0;
  double maxRelError = 0;
};

// The case folders under each directory, sorted by name. A directory that
// holds model.onnx is a case itself. Throws std::runtime_error when a
// directory cannot be read.
std::vector<CaseLocation> FindCases(const std::vector<std::string>& dirs);

// Reads, maps, runs and compares one case. Never throws for a broken case:
// the outcome says what happened.
CaseResult RunCase(jkhost::Host& host, const CaseLocation& location);

// The ONNX backend test tolerance: |got - expected| <= atol + rtol * |expected|.
constexpr double kRelativeTolerance = 1e-3;
constexpr double kAbsoluteTolerance = 1e-7;

}  // namespace jktool::conformance
