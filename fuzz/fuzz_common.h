// Shared by the fuzz targets: the host they run on, and the bundle format in
// which one fuzz input carries a whole ONNX test case (the model and the
// tensor files of its data sets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jkhost/host.h"

namespace jkfuzz {

// The memory budget of every fuzz process: large enough for every official
// node case, small enough that a tiny input asking for gigabytes is refused
// rather than allocated (and that many workers can fuzz side by side).
constexpr int64_t kFuzzMemoryBudget = int64_t{256} << 20;
// The operators target makes its own tensors from a few bytes: 1 MiB keeps
// every input fast while still letting sizes past it be refused.
constexpr int64_t kOperatorsMemoryBudget = int64_t{1} << 20;

// The host of the fuzz process (two workers, or JK_FUZZ_WORKERS); the budget
// is set on the first call.
jkhost::Host& FuzzHost(int64_t budget = kFuzzMemoryBudget);

// A test case as files: model.onnx and, per data set, its input_N.pb and
// output_N.pb in order.
struct CaseFiles {
  std::string model;
  struct DataSet {
    std::vector<std::string> inputs, outputs;
  };
  std::vector<DataSet> sets;
};

// Bundle format: the model's bytes, then parts, each introduced by
// kBundleSeparator and a tag byte: 'i' an input file and 'o' an output file
// of the current data set, 's' the start of the next data set (the rest of
// that part is ignored; the first data set starts on its own). A part with
// any other tag is dropped. Every byte string is a valid bundle.
inline constexpr char kBundleSeparator[] = "\x7fJKFUZZ\x7f";
constexpr size_t kBundleSeparatorSize = sizeof(kBundleSeparator) - 1;

CaseFiles SplitBundle(const uint8_t* data, size_t size);
std::string JoinBundle(const CaseFiles& files);

// Writes the case into a folder of this process's own (emptied first) and
// returns its path: model.onnx and test_data_set_K/{input,output}_N.pb.
std::string WriteCaseFolder(const CaseFiles& files);

}  // namespace jkfuzz
