// jk_fuzz_seeds: writes the seed inputs of a fuzz target from the ONNX node
// test cases.
//   jk_fuzz_seeds case_loader NODE_DIR OUT_DIR   every case as a bundle
//   jk_fuzz_seeds operators NODE_DIR OUT_DIR     the node, its attributes and
//                                                its input shapes, for every
//                                                case of an op the host has
//   jk_fuzz_seeds model_file NODE_DIR OUT_DIR    every case's model file as it is
// A target that reads whole cases (a model loader) takes the case_loader
// seeds: add its name to kBundleTargets.
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "fuzz_common.h"
#include "operator_input.h"

namespace {

namespace fs = std::filesystem;
using jkfuzz::FuzzOp;

const char* const kBundleTargets[] = {"case_loader"};

// A file that cannot be opened yields an empty string rather than an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Stops at the first gap: with files 0, 1 and 3 it returns two. Counting upward also keeps 10
// after 9, which a sort by name would not, and the position in the result is the input's position.
std::vector<fs::path> Numbered(const fs::path& set, const std::string& prefix) {
  std::vector<fs::path> files;
  for (int i = 0; fs::exists(set / (prefix + "_" + std::to_string(i) + ".pb")); ++i)
    files.push_back(set / (prefix + "_" + std::to_string(i) + ".pb"));
  return files;
}

// Data sets are also read up to the first missing number. A case without any leaves `sets` empty,
// and its bundle is then the model alone.
jkfuzz::CaseFiles ReadCase(const fs::path& dir) {
  jkfuzz::CaseFiles files;
  files.model = ReadFile(dir / "model.onnx");
  for (int s = 0; fs::is_directory(dir / ("test_data_set_" + std::to_string(s))); ++s) {
    const fs::path set = dir / ("test_data_set_" + std::to_string(s));
    files.sets.emplace_back();
    for (const fs::path& f : Numbered(set, "input")) files.sets.back().inputs.push_back(ReadFile(f));
    for (const fs::path& f : Numbered(set, "output")) files.sets.back().outputs.push_back(ReadFile(f));
  }
  return files;
}

// ---- the operators' seeds ----------------------------------------------------

uint8_t DTypeIndex(int onnxType) {
  // The result is the dtype byte of a TensorField. Every type without its own case, FLOAT and
  // DOUBLE among them, becomes 0.
  switch (onnxType) {
    case onnx::TensorProto::INT32: return 1;
    case onnx::TensorProto::INT64: return 2;
    case onnx::TensorProto::UINT8: return 3;
    case onnx::TensorProto::BOOL: return 4;
    default: return 0;
  }
}

// Gives OperatorSeed a view of one ONNX node with defaults for absent attributes. It holds the
// node by reference, so the ModelProto that owns it must live longer.
struct Node {
  const onnx::NodeProto& node;
  std::vector<onnx::TensorProto> inputs;  // of the first data set, by position

  // Null means the node does not set the attribute. The typed getters then return the caller's
  // default, or an empty list from Ints.
  const onnx::AttributeProto* Attr(const char* name) const {
    for (const auto& a : node.attribute())
      if (a.name() == name) return &a;
    return nullptr;
  }
  int64_t Int(const char* name, int64_t otherwise) const {
    const auto* a = Attr(name);
    return a ? a->i() : otherwise;
  }
  float Float(const char* name, float otherwise) const {
    const auto* a = Attr(name);
    return a ? a->f() : otherwise;
  }
  std::vector<int64_t> Ints(const char* name) const {
    const auto* a = Attr(name);
    return a ? std::vector<int64_t>(a->ints().begin(), a->ints().end()) : std::vector<int64_t>{};
  }
  std::string String(const char* name, const char* otherwise) const {
    const auto* a = Attr(name);
    return a ? a->s() : otherwise;
  }
  // An optional input counts as present only if it has a tensor file, the node lists it and its
  // name is not empty; ONNX marks a skipped input with an empty name.
  bool Has(size_t i) const { return i < inputs.size() && i < static_cast<size_t>(node.input_size()) && !node.input(i).empty(); }
  // Only the type and shape are taken from the test case. The values are not copied; a fill byte
  // stands in for them, which keeps seeds small.
  jkfuzz::TensorField Tensor(size_t i) const {
    jkfuzz::TensorField t;
    if (i < inputs.size()) {
      t.dtype = DTypeIndex(inputs[i].data_type());
      t.shape.assign(inputs[i].dims().begin(), inputs[i].dims().end());
    }
    // Gives each position its own byte: inputs 0, 1 and 2 get 5, 42 and 79. The cast wraps modulo
    // 256, so input 7 gets 264 - 256 = 8.
    t.fill = static_cast<uint8_t>(i * 37 + 5);
    return t;
  }
  // The int64 values of an input tensor (axes), from raw or typed data.
  std::vector<int64_t> Values(size_t i) const {
    if (i >= inputs.size()) return {};
    const onnx::TensorProto& t = inputs[i];
    // ONNX stores tensor values either as raw bytes or in a typed field. Raw bytes are read eight
    // at a time, so 16 bytes give two axes, and memcpy avoids any need for alignment.
    if (!t.raw_data().empty()) {
      std::vector<int64_t> v(t.raw_data().size() / 8);
      if (!v.empty()) std::memcpy(v.data(), t.raw_data().data(), v.size() * 8);
      return v;
    }
    return std::vector<int64_t>(t.int64_data().begin(), t.int64_data().end());
  }
};

// The order of these fields is part of the input format, and CallerBufferSeeds writes the same
// sequence by hand. Change both together. An absent list attribute is written as an empty list.
void WriteWindow(jkfuzz::Writer& w, const Node& n) {
  w.Ints(n.Ints("kernel_shape"));
  w.Ints(n.Ints("strides"));
  w.Ints(n.Ints("dilations"));
  w.Ints(n.Ints("pads"));
  const std::string autoPad = n.String("auto_pad", "NOTSET");
  // The mode is stored as its index in kAutoPads; a name not found there stays 0.
  uint8_t pad = 0;
  for (uint8_t i = 0; i < 5; ++i)
    if (autoPad == jkfuzz::kAutoPads[i]) pad = i;
  w.U8(pad);
  w.Bool(n.Int("ceil_mode", 0) != 0);
}

// The number is written as one byte right after the Reduce op code, so it is part of the seed
// format and not just a label.
const std::map<std::string, int> kReduceOps = {
    {"ReduceSum", 0}, {"ReduceMean", 1}, {"ReduceMax", 2}, {"ReduceMin", 3}, {"ReduceProd", 4},
    {"ReduceL1", 5},  {"ReduceL2", 6},   {"ReduceSumSquare", 7}, {"ReduceLogSum", 8}, {"ReduceLogSumExp", 9},
};

// The operator input of one node, or empty when the host has no such op.
std::string OperatorSeed(const Node& n, int opset) {
  // The op code comes first, followed by that operator's fields in a fixed order. No field is
  // named in the bytes, so adding or moving a write in one branch shifts the meaning of everything
  // after it.
  jkfuzz::Writer w;
  const std::string& type = n.node.op_type();
  auto op = [&](FuzzOp o) { w.U8(static_cast<uint8_t>(o)); };
  if (type == "MaxPool" || type == "AveragePool") {
    op(type == "MaxPool" ? FuzzOp::MaxPool : FuzzOp::AveragePool);
    WriteTensor(w, n.Tensor(0));
    WriteWindow(w, n);
    w.Int(n.Int("count_include_pad", 0));
    w.Int(n.Int("storage_order", 0));
  } else if (type == "GlobalMaxPool" || type == "GlobalAveragePool") {
    op(type == "GlobalMaxPool" ? FuzzOp::GlobalMaxPool : FuzzOp::GlobalAveragePool);
    WriteTensor(w, n.Tensor(0));
  } else if (type == "Conv") {
    op(FuzzOp::Conv);
    WriteTensor(w, n.Tensor(0));
    WriteTensor(w, n.Tensor(1));
    // The flag says whether a bias tensor follows, so the flag and the tensor must be written
    // under the same condition.
    w.Bool(n.Has(2));
    if (n.Has(2)) WriteTensor(w, n.Tensor(2));
    WriteWindow(w, n);
    w.Int(n.Int("group", 1));
    w.Bool(false);
  } else if (type == "MatMul") {
    op(FuzzOp::MatMul);
    WriteTensor(w, n.Tensor(0));
    WriteTensor(w, n.Tensor(1));
  } else if (type == "Gemm") {
    op(FuzzOp::Gemm);
    WriteTensor(w, n.Tensor(0));
    WriteTensor(w, n.Tensor(1));
    w.Bool(n.Has(2));
    if (n.Has(2)) WriteTensor(w, n.Tensor(2));
    w.Float(n.Float("alpha", 1.0f));
    w.Float(n.Float("beta", 1.0f));
    w.Bool(n.Int("transA", 0) != 0);
    w.Bool(n.Int("transB", 0) != 0);
  } else if (kReduceOps.count(type)) {
    op(FuzzOp::Reduce);
    w.U8(static_cast<uint8_t>(kReduceOps.at(type)));
    WriteTensor(w, n.Tensor(0));
    // Newer opsets pass the axes as a second input, older ones as an attribute. The input wins
    // when it is present.
    w.Ints(n.Has(1) ? n.Values(1) : n.Ints("axes"));
    w.Bool(n.Int("keepdims", 1) != 0);
    w.Bool(n.Int("noop_with_empty_axes", 0) != 0);
  } else if (type == "ArgMax" || type == "ArgMin") {
    op(type == "ArgMax" ? FuzzOp::ArgMax : FuzzOp::ArgMin);
    WriteTensor(w, n.Tensor(0));
    w.Int(n.Int("axis", 0));
    w.Bool(n.Int("keepdims", 1) != 0);
    w.Bool(n.Int("select_last_index", 0) != 0);
  } else if (type == "Hardmax") {
    op(FuzzOp::Hardmax);
    WriteTensor(w, n.Tensor(0));
    // ONNX changed Hardmax's default axis from 1 to -1 in opset 13, so a node without the
    // attribute needs the model's opset to get the right seed.
    w.Int(n.Int("axis", opset >= 13 ? -1 : 1));
  } else if (type == "CumSum") {
    op(FuzzOp::CumSum);
    WriteTensor(w, n.Tensor(0));
    const std::vector<int64_t> axis = n.Values(1);
    // CumSum takes its axis as an input tensor, not as an attribute; if no value can be read, axis
    // 0 is used.
    w.Int(axis.empty() ? 0 : axis[0]);
    w.Bool(n.Int("exclusive", 0) != 0);
    w.Bool(n.Int("reverse", 0) != 0);
  } else {
    // Empty is unambiguous as "no seed", because every supported operator has written at least its
    // op code.
    return "";
  }
  return w.bytes();
}

// Seeds for the forms no node case has: an output given by the caller.
std::vector<std::pair<std::string, std::string>> CallerBufferSeeds() {
  std::vector<std::pair<std::string, std::string>> seeds;
  // The four convolution seeds differ only in the target byte.
  for (uint8_t target = 0; target < 4; ++target) {
    jkfuzz::Writer w;
    w.U8(static_cast<uint8_t>(FuzzOp::ConvInto));
    WriteTensor(w, {0, {1, 2, 6, 6}, 3});
    WriteTensor(w, {0, {4, 2, 3, 3}, 9});
    w.Bool(true);
    WriteTensor(w, {0, {4}, 1});
    // Stands for WriteWindow's kernel shape, strides, dilations and pads, all left empty; the next
    // two writes are its padding mode and ceil flag.
    for (int i = 0; i < 4; ++i) w.Ints({});
    w.U8(0);
    w.Bool(false);
    w.Int(1);
    w.Bool(true);
    w.Float(0.0f);
    w.U8(target);
    // The shape fits the product of the inputs above: four filters give four channels, and a 3 x 3
    // window over 6 x 6 at stride 1 without padding gives 6 - 3 + 1 = 4 each way.
    WriteTensor(w, {0, {1, 4, 4, 4}, 0});
    seeds.emplace_back("conv_into_" + std::to_string(target), w.bytes());
  }
  // Each row holds three offsets for 8 x 8 matrices of 64 elements. Counted in elements, 0, 64,
  // 128 lie end to end, 70 falls inside the block that starts at 64, and the second and fourth
  // rows repeat an offset.
  const int64_t layouts[][3] = {{0, 64, 128}, {0, 64, 0}, {0, 64, 70}, {0, 0, 200}};
  for (size_t l = 0; l < 4; ++l) {
    jkfuzz::Writer w;
    w.U8(static_cast<uint8_t>(FuzzOp::MatMulInto));
    for (int64_t d : {8, 8, 8}) w.Int(d);
    // Bits 0 and 1 of l run these two flags through all four combinations, one for each layout.
    w.Bool(l & 1);
    w.Bool(l & 2);
    w.Bool(false);
    w.U8(0);
    for (int64_t o : layouts[l]) w.Int(o);
    seeds.emplace_back("matmul_into_" + std::to_string(l), w.bytes());
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: jk_fuzz_seeds case_loader|operators|model_file NODE_DIR OUT_DIR\n");
    return 2;
  }
  const std::string kind = argv[1];
  const fs::path nodeDir = argv[2], out = argv[3];
  const bool bundles = std::find(std::begin(kBundleTargets), std::end(kBundleTargets), kind) != std::end(kBundleTargets);
  const bool modelFiles = kind == "model_file";
  if (!bundles && !modelFiles && kind != "operators") {
    std::fprintf(stderr, "jk_fuzz_seeds: unknown target %s\n", kind.c_str());
    return 2;
  }
  fs::create_directories(out);
  std::vector<fs::path> cases;
  for (const auto& entry : fs::directory_iterator(nodeDir))
    if (entry.is_directory() && fs::exists(entry.path() / "model.onnx")) cases.push_back(entry.path());
  // Directory iteration has no defined order; sorting makes every run handle the cases in the same
  // sequence.
  std::sort(cases.begin(), cases.end());
  int written = 0;
  for (const fs::path& dir : cases) {
    const std::string name = dir.filename().string();
    if (bundles) {
      WriteFile(out / name, jkfuzz::JoinBundle(ReadCase(dir)));
      ++written;
      continue;
    }
    if (modelFiles) {
      WriteFile(out / name, ReadFile(dir / "model.onnx"));
      ++written;
      continue;
    }
    onnx::ModelProto model;
    // An operator seed describes a single node, so models that do not parse or have any other
    // number of nodes are skipped without a message.
    if (!model.ParseFromString(ReadFile(dir / "model.onnx")) || model.graph().node_size() != 1) continue;
    int opset = 0;
    // Both the empty string and "ai.onnx" name the default ONNX domain. Without such an import
    // opset stays 0, which selects the older defaults.
    for (const auto& import : model.opset_import())
      if (import.domain().empty() || import.domain() == "ai.onnx") opset = static_cast<int>(import.version());
    Node node{model.graph().node(0), {}};
    // Only the first data set is read, since the seed needs shapes, types and axes but not the
    // expected outputs.
    for (const fs::path& f : Numbered(dir / "test_data_set_0", "input")) {
      node.inputs.emplace_back();
      node.inputs.back().ParseFromString(ReadFile(f));
    }
    const std::string seed = OperatorSeed(node, opset);
    if (seed.empty()) continue;
    WriteFile(out / name, seed);
    ++written;
  }
  // These eight seeds do not depend on NODE_DIR, so an operators run counts at least eight even if
  // no case matched.
  if (kind == "operators")
    for (const auto& [name, seed] : CallerBufferSeeds()) WriteFile(out / name, seed), ++written;
  std::printf("jk_fuzz_seeds: %d seeds for %s in %s\n", written, kind.c_str(), out.string().c_str());
  // Writing nothing is reported as exit code 1, apart from the 2 used for wrong arguments.
  return written > 0 ? 0 : 1;
}
