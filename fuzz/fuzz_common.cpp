/*
 * Turns the flat bytes of one fuzz input into an ONNX case folder on disk, and keeps the host that
 * the case runs on. SplitBundle cuts the bytes into a model and tensor files, WriteCaseFolder lays
 * them out by number, and JoinBundle builds such bytes from files. The host and the folder's name
 * are made on first use and kept for the whole process. Each case replaces the one before it, so a
 * case must be finished with before the next is written.
 */
#include "fuzz_common.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "jkhost/budget.h"

namespace jkfuzz {

namespace fs = std::filesystem;

// Later calls get the same host and their budget argument has no effect. The host is never
// deleted, so its destructor does not run at exit.
jkhost::Host& FuzzHost(int64_t budget) {
  static jkhost::Host* host = [budget] {
    jkhost::SetMemoryBudget(budget);
    // JK_FUZZ_WORKERS: workers of the host (default 2); long runs may use 1
    // to keep each target on one core.
    const char* workers = std::getenv("JK_FUZZ_WORKERS");
    // Text that atoi reads as zero or less, such as "abc" or "-3", falls back to 2.
    const int n = workers && std::atoi(workers) > 0 ? std::atoi(workers) : 2;
    return new jkhost::Host(n);
  }();
  return *host;
}

// With | for the separator, M|iA|s|oB gives model M, a first set with input A and a second set
// with output B.
CaseFiles SplitBundle(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t next = bytes.find(kBundleSeparator, at, kBundleSeparatorSize);
    parts.push_back(bytes.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + kBundleSeparatorSize;
  }
  CaseFiles files;
  files.model = parts[0];
  files.sets.emplace_back();
  for (size_t i = 1; i < parts.size(); ++i) {
    // Two separators in a row leave an empty part, on which substr(1) would throw.
    if (parts[i].empty()) continue;
    const char tag = parts[i][0];
    std::string content = parts[i].substr(1);
    if (tag == 'i') files.sets.back().inputs.push_back(std::move(content));
    if (tag == 'o') files.sets.back().outputs.push_back(std::move(content));
    if (tag == 's') files.sets.emplace_back();
  }
  return files;
}

// SplitBundle restores the same files as long as none contains the separator and there is at least
// one set.
std::string JoinBundle(const CaseFiles& files) {
  std::string out = files.model;
  const std::string separator(kBundleSeparator, kBundleSeparatorSize);
  for (size_t s = 0; s < files.sets.size(); ++s) {
    if (s > 0) out += separator + "s";
    for (const std::string& f : files.sets[s].inputs) out += separator + "i" + f;
    for (const std::string& f : files.sets[s].outputs) out += separator + "o" + f;
  }
  return out;
}

namespace {

// Made once and never destroyed, so that the clean-up at exit can still name it.
const fs::path& ProcessFolder() {
  static const fs::path* folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::path(tmp && *tmp ? tmp : "/tmp");
    std::string pattern = (base / "jkfuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder under " + base.string());
    return new fs::path(pattern);
  }();
  return *folder;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Removes the folder when the process ends normally.
struct FolderCleanup {
  ~FolderCleanup() {
    // The error_code overload keeps a failed removal from throwing out of a destructor. An abort
    // skips this clean-up and leaves the last case on disk.
    std::error_code ec;
    fs::remove_all(ProcessFolder(), ec);
  }
};

}  // namespace

std::string WriteCaseFolder(const CaseFiles& files) {
  const fs::path dir = ProcessFolder() / "case";
  static FolderCleanup cleanup;
  // Without this, extra sets or tensors of a longer earlier case would be mixed into the new one.
  fs::remove_all(dir);
  fs::create_directories(dir);
  WriteFile(dir / "model.onnx", files.model);
  for (size_t s = 0; s < files.sets.size(); ++s) {
    const fs::path set = dir / ("test_data_set_" + std::to_string(s));
    fs::create_directory(set);
    for (size_t i = 0; i < files.sets[s].inputs.size(); ++i)
      WriteFile(set / ("input_" + std::to_string(i) + ".pb"), files.sets[s].inputs[i]);
    for (size_t i = 0; i < files.sets[s].outputs.size(); ++i)
      WriteFile(set / ("output_" + std::to_string(i) + ".pb"), files.sets[s].outputs[i]);
  }
  return dir.string();
}

}  // namespace jkfuzz
