/*
 * Finds test case folders, runs each case's ONNX model on the host and compares what comes out
 * with the stored tensors. RunCase is the outer boundary: the code beneath it reports trouble by
 * throwing, and the exception's type decides between error, skip and fail. Inside, a CaseRun
 * parses the model, looks up its operators, converts the initializers and loads all data sets
 * before the first node runs. The nodes then run in graph order and hand tensors on through a map
 * keyed by value name. A mismatch in the comparison is no exception: it is written into the result
 * and ends the case.
 */
#include "runner.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "jkhost/errors.h"
#include "op_table.h"

namespace jktool::conformance {

namespace fs = std::filesystem;
using jkhost::DType;
using jkhost::Shape;
using jkhost::Tensor;

// Expectation files use the same words, except "error", which ReadExpectations does not accept;
// WriteExpectations passes results through ExpectedKind first, which turns an error into a
// failure.
const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Pass: return "pass";
    case Outcome::Fail: return "fail";
    case Outcome::Skip: return "skip";
    case Outcome::Error: return "error";
  }
  return "?";
}

namespace {

// ---------------------------------------------------------------------------
// ONNX data types.

enum class Storage { Float, Int32, Int64, Double, UInt64, String };

// How a TensorProto encodes one data type, either as bytes in raw_data or as values in a typed
// field. The two can differ in width: a float16 takes 16 bits as raw data but a whole int32 in the
// typed field.
struct ElementType {
  const char* name;
  int bits;         // bits per element in raw_data (0: strings have no raw form)
  Storage storage;  // the typed field that holds the values otherwise
  int perElement;   // typed values per element (2 for complex numbers)
  // Empty when the host lacks the type. Such a tensor still has its size checked, but is loaded
  // without its values.
  std::optional<DType> host;
};

// Indexed by TensorProto.data_type. 0 (UNDEFINED) and codes past the end are
// unknown data types.
const ElementType kElementTypes[] = {
    {"undefined", 0, Storage::Int32, 1, std::nullopt},
    {"float32", 32, Storage::Float, 1, DType::F32},
    {"uint8", 8, Storage::Int32, 1, DType::U8},
    {"int8", 8, Storage::Int32, 1, std::nullopt},
    {"uint16", 16, Storage::Int32, 1, std::nullopt},
    {"int16", 16, Storage::Int32, 1, std::nullopt},
    {"int32", 32, Storage::Int32, 1, DType::I32},
    {"int64", 64, Storage::Int64, 1, DType::I64},
    {"string", 0, Storage::String, 1, std::nullopt},
    {"bool", 8, Storage::Int32, 1, DType::Bool},
    {"float16", 16, Storage::Int32, 1, std::nullopt},
    {"double", 64, Storage::Double, 1, std::nullopt},
    {"uint32", 32, Storage::UInt64, 1, std::nullopt},
    {"uint64", 64, Storage::UInt64, 1, std::nullopt},
    {"complex64", 64, Storage::Float, 2, std::nullopt},
    {"complex128", 128, Storage::Double, 2, std::nullopt},
    {"bfloat16", 16, Storage::Int32, 1, std::nullopt},
    {"float8e4m3fn", 8, Storage::Int32, 1, std::nullopt},
    {"float8e4m3fnuz", 8, Storage::Int32, 1, std::nullopt},
    {"float8e5m2", 8, Storage::Int32, 1, std::nullopt},
    {"float8e5m2fnuz", 8, Storage::Int32, 1, std::nullopt},
    {"uint4", 4, Storage::Int32, 1, std::nullopt},
    {"int4", 4, Storage::Int32, 1, std::nullopt},
    {"float4e2m1", 4, Storage::Int32, 1, std::nullopt},
};
constexpr int kElementTypeCount = sizeof(kElementTypes) / sizeof(kElementTypes[0]);

// Null for code 0, for negative codes and for codes past the table, so callers can pass a number
// straight from a file.
const ElementType* FindElementType(int code) {
  return code > 0 && code < kElementTypeCount ? &kElementTypes[code] : nullptr;
}

std::string ElementTypeName(int code) {
  const ElementType* t = FindElementType(code);
  return t ? t->name : "unknown data type " + std::to_string(code);
}

// ---------------------------------------------------------------------------
// Reading tensors.

// A tensor as the file holds it; `host` is set when the host has its data type.
struct LoadedTensor {
  int elemType = 0;
  Shape shape;
  std::optional<Tensor> host;
};

int64_t TypedCount(const onnx::TensorProto& t, Storage storage) {
  switch (storage) {
    case Storage::Float: return t.float_data_size();
    case Storage::Int32: return t.int32_data_size();
    case Storage::Int64: return t.int64_data_size();
    case Storage::Double: return t.double_data_size();
    case Storage::UInt64: return t.uint64_data_size();
    case Storage::String: return t.string_data_size();
  }
  return 0;
}

bool HasTypedValues(const onnx::TensorProto& t) {
  return t.float_data_size() || t.int32_data_size() || t.int64_data_size() || t.double_data_size() ||
         t.uint64_data_size() || t.string_data_size();
}

template <typename To, typename From>
void CopyTyped(Tensor& out, const From& values) {
  // There is no bounds check here: ConvertTensor has already matched the number of values to the
  // shape. The cast is needed for uint8 and bool, whose values the file holds as int32.
  To* p = out.data<To>();
  for (int i = 0; i < values.size(); ++i) p[i] = static_cast<To>(values.Get(i));
}

LoadedTensor ConvertTensor(const onnx::TensorProto& t, const std::string& what) {
  // The checks run from the data type through the storage form to the size, and the host tensor is
  // made last. A wrong size is thus found even for types the host does not have.
  LoadedTensor loaded;
  loaded.elemType = t.data_type();
  const ElementType* type = FindElementType(t.data_type());
  if (!type) throw MalformedError(what + ": unknown data type " + std::to_string(t.data_type()));
  if (t.data_location() == onnx::TensorProto::EXTERNAL)
    throw jkhost::UnsupportedError(what + ": tensors with external data are not read");
  if (t.has_segment()) throw jkhost::UnsupportedError(what + ": segmented tensors are not read");
  loaded.shape.assign(t.dims().begin(), t.dims().end());
  int64_t count;
  // RunCase counts a ShapeError as a failure of the operator. Here the file is at fault, so the
  // error is thrown again as a MalformedError, which ends the case as an error.
  try {
    count = jkhost::ElementCount(loaded.shape);
  } catch (const jkhost::ShapeError& e) {
    throw MalformedError(what + ": " + e.what());
  }
  const std::string& raw = t.raw_data();
  if (!raw.empty() && HasTypedValues(t)) throw MalformedError(what + ": holds both raw data and typed values");
  if (!raw.empty()) {
    // This has to come before the division below, because bits is 0 for strings.
    if (type->bits == 0) throw MalformedError(what + ": " + type->name + " values cannot be raw data");
    // Rounded up to whole bytes without forming count * bits + 7, which can
    // pass 2^63 for 4-bit types.
    if (count > INT64_MAX / type->bits) throw MalformedError(what + ": shape too large");
    // Eight elements fill exactly `bits` bytes, so only the remainder needs rounding up. For 11
    // elements of 4 bits: 11 / 8 * 4 = 4 bytes, plus (3 * 4 + 7) / 8 = 2, makes 6 bytes for 44
    // bits.
    const int64_t needed = count / 8 * type->bits + (count % 8 * type->bits + 7) / 8;
    if (static_cast<int64_t>(raw.size()) != needed)
      throw MalformedError(what + ": raw data of " + std::to_string(raw.size()) + " bytes for shape " +
                           jkhost::ShapeString(loaded.shape) + " of " + type->name + " (" + std::to_string(needed) +
                           " bytes)");
  } else {
    // Two typed values per complex element, one per pair of 4-bit elements:
    // both formed so that they cannot pass 2^63.
    if (count > INT64_MAX / type->perElement) throw MalformedError(what + ": shape too large");
    int64_t needed = count * type->perElement;
    // An odd last element takes a value of its own: 5 elements need 5 / 2 + 5 % 2 = 3 values.
    if (type->bits == 4) needed = count / 2 + count % 2;
    int64_t have = TypedCount(t, type->storage);
    // The second test covers an empty tensor with values in a field its type does not use: `have`
    // and `needed` are both 0, yet HasTypedValues is true.
    if (have != needed || HasTypedValues(t) != (have != 0))
      throw MalformedError(what + ": holds " + std::to_string(have) + " values for shape " +
                           jkhost::ShapeString(loaded.shape) + " of " + type->name + " (" + std::to_string(needed) +
                           " values)");
  }
  // A type without a host counterpart is no error at this point. The callers see the empty `host`
  // and decide how to report it.
  if (!type->host) return loaded;
  Tensor out(*type->host, loaded.shape, what.c_str());
  if (!raw.empty()) {
    // The length was matched to the shape above. ONNX stores raw data in little-endian order, so a
    // plain copy relies on a machine of the same byte order.
    std::memcpy(out.raw(), raw.data(), raw.size());
  } else {
    switch (*type->host) {
      case DType::F32: CopyTyped<float>(out, t.float_data()); break;
      case DType::I32: CopyTyped<int32_t>(out, t.int32_data()); break;
      case DType::I64: CopyTyped<int64_t>(out, t.int64_data()); break;
      case DType::U8:
      case DType::Bool: CopyTyped<uint8_t>(out, t.int32_data()); break;
    }
  }
  loaded.host = std::move(out);
  return loaded;
}

std::string ReadFile(const fs::path& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw MalformedError(what + ": cannot be read");
  std::ostringstream s;
  s << in.rdbuf();
  // The test looks at `in`, not at `s`: inserting an empty file sets the fail bit of `s`, and such
  // a file should come back as an empty string.
  if (in.bad()) throw MalformedError(what + ": cannot be read");
  return s.str();
}

template <typename Message>
void ParseMessage(Message& message, const fs::path& path, const std::string& what, const char* kind) {
  std::string bytes = ReadFile(path, what);
  if (!message.ParseFromString(bytes))
    throw MalformedError(what + ": cannot be parsed as " + kind + " (truncated or corrupt)");
  // Protobuf keeps fields it does not know instead of failing, so stray bytes can parse without
  // complaint. This looks at the fields of the outermost message and not at those of nested ones.
  if (!message.GetReflection()->GetUnknownFields(message).empty())
    throw MalformedError(what + ": holds fields that " + kind + " does not have (corrupt)");
}

LoadedTensor LoadTensorFile(const fs::path& path, const std::string& what) {
  onnx::TensorProto t;
  ParseMessage(t, path, what, "a tensor");
  return ConvertTensor(t, what);
}

// ---------------------------------------------------------------------------
// The model.

bool IsDefaultDomain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// The first import of the default domain counts. Without one the result is 0, which Prepare
// rejects once it has found the node's operator.
int DefaultOpset(const onnx::ModelProto& model) {
  for (const auto& import : model.opset_import())
    if (IsDefaultDomain(import.domain())) return static_cast<int>(import.version());
  return 0;
}

// The declared element type and shape of a graph input or output, checked
// against a tensor file.
void CheckDeclared(const onnx::ValueInfoProto& value, const LoadedTensor& t, const std::string& what) {
  if (!value.has_type() || !value.type().has_tensor_type()) return;
  const auto& declared = value.type().tensor_type();
  // The ONNX test data stores bfloat16 tensors as their uint16 bit patterns.
  const bool bfloat16Bits =
      declared.elem_type() == onnx::TensorProto::BFLOAT16 && t.elemType == onnx::TensorProto::UINT16;
  // An element type of 0 means that the model declares none, so it agrees with whatever the file
  // holds.
  if (declared.elem_type() != 0 && declared.elem_type() != t.elemType && !bfloat16Bits)
    throw MalformedError(what + ": holds " + ElementTypeName(t.elemType) + ", the model declares " +
                         ElementTypeName(declared.elem_type()) + " for '" + value.name() + "'");
  if (!declared.has_shape()) return;
  const auto& dims = declared.shape().dim();
  // Dimensions without a fixed value match every size: a declared [N, 3] agrees with a file of [2,
  // 3] but not with [2, 4]. When the ranks differ, `agree` starts out false and the loop never
  // indexes past the shorter shape.
  bool agree = dims.size() == static_cast<int>(t.shape.size());
  for (int i = 0; agree && i < dims.size(); ++i)
    if (dims[i].has_dim_value() && dims[i].dim_value() != t.shape[i]) agree = false;
  if (!agree) {
    std::string shape = "[";
    for (int i = 0; i < dims.size(); ++i)
      shape += (i ? ", " : "") + (dims[i].has_dim_value() ? std::to_string(dims[i].dim_value()) : dims[i].dim_param());
    throw MalformedError(what + ": shape " + jkhost::ShapeString(t.shape) + " disagrees with the model's " + shape +
                         "] for '" + value.name() + "'");
  }
}

void RequireTensorType(const onnx::ValueInfoProto& value, const char* role) {
  // A value without a type is let through. One that is known to be something else is unsupported
  // rather than malformed, so the case is skipped.
  if (value.has_type() && value.type().value_case() != onnx::TypeProto::kTensorType &&
      value.type().value_case() != onnx::TypeProto::VALUE_NOT_SET)
    throw jkhost::UnsupportedError(std::string("graph ") + role + " '" + value.name() +
                                   "' is not a tensor (sequence, map or optional)");
}

// Numbered files prefix_0.pb, prefix_1.pb, ... of a data set, in order.
std::vector<fs::path> NumberedFiles(const fs::path& dir, const std::string& prefix) {
  std::regex pattern(prefix + "_([0-9]+)\\.pb");
  // Keyed by number and not by file name, so that input_10 comes after input_2.
  std::map<long, fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::smatch m;
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, m, pattern)) files[std::stol(m[1].str())] = entry.path();
  }
  std::vector<fs::path> out;
  for (const auto& [index, path] : files) {
    // The size of `out` is the next number due. With input_0 and input_2 present, index 2 meets
    // size 1 and input_1 is reported missing.
    if (index != static_cast<long>(out.size()))
      throw MalformedError(dir.filename().string() + ": " + prefix + "_" + std::to_string(out.size()) +
                           ".pb is missing");
    out.push_back(path);
  }
  return out;
}

std::vector<fs::path> DataSets(const fs::path& caseDir) {
  // Unlike the files within a set, the sets may have gaps in their numbers. Plain files of a
  // matching name are passed over, and Run rejects an empty result.
  std::regex pattern("test_data_set_([0-9]+)");
  std::map<long, fs::path> sets;
  for (const auto& entry : fs::directory_iterator(caseDir)) {
    std::smatch m;
    std::string name = entry.path().filename().string();
    if (entry.is_directory() && std::regex_match(name, m, pattern)) sets[std::stol(m[1].str())] = entry.path();
  }
  std::vector<fs::path> out;
  for (const auto& [index, path] : sets) out.push_back(path);
  return out;
}

// ---------------------------------------------------------------------------
// Comparing.

std::string IndexString(int64_t flat, const Shape& shape) {
  std::vector<int64_t> index(shape.size());
  // The last dimension varies fastest, so indices are peeled off from the end. Flat index 7 in a 2
  // by 4 shape gives 7 % 4 = 3, then 7 / 4 = 1, hence row 1, column 3.
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] == 0) break;
    index[i] = flat % shape[i];
    flat /= shape[i];
  }
  return jkhost::ShapeString(index);
}

std::string Number(double v) {
  char buf[32];
  // Nine significant digits are enough to tell any two different float32 values apart.
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// The two maxima are filled for matching float tensors as well, so that a passing case can report
// how close it came. Integer comparisons leave them at 0.
struct Comparison {
  bool ok = true;
  std::string detail;
  double maxAbs = 0;
  double maxRel = 0;
};

template <typename T>
int64_t Value(const Tensor& t, int64_t i) {
  return static_cast<int64_t>(t.data<T>()[i]);
}

int64_t IntegerAt(const Tensor& t, int64_t i) {
  switch (t.dtype()) {
    case DType::I32: return Value<int32_t>(t, i);
    case DType::I64: return Value<int64_t>(t, i);
    case DType::U8:
    case DType::Bool: return Value<uint8_t>(t, i);
    // Compare handles floats before it gets here, so the 0 below never stands for a float element.
    case DType::F32: break;
  }
  return 0;
}

Comparison Compare(const Tensor& got, const Tensor& expected, const std::string& what) {
  Comparison c;
  // Type and shape are settled first, because the loops below read both tensors through the same
  // element type and the same flat index.
  if (got.dtype() != expected.dtype()) {
    c.ok = false;
    c.detail = what + ": data type " + jkhost::DTypeName(got.dtype()) + ", expected " +
               jkhost::DTypeName(expected.dtype());
    return c;
  }
  if (got.shape() != expected.shape()) {
    c.ok = false;
    c.detail = what + ": shape " + jkhost::ShapeString(got.shape()) + ", expected " +
               jkhost::ShapeString(expected.shape());
    return c;
  }
  const int64_t n = expected.size();
  int64_t outside = 0, firstOutside = -1, absAt = -1, relAt = -1;
  if (expected.dtype() == DType::F32) {
    const float* g = got.data<float>();
    const float* e = expected.data<float>();
    for (int64_t i = 0; i < n; ++i) {
      double gv = g[i], ev = e[i];
      // Equal infinities have to be caught here, since subtracting them gives NaN. Two NaNs count
      // as a match.
      bool same = gv == ev || (std::isnan(gv) && std::isnan(ev));
      double abs = same ? 0.0 : std::fabs(gv - ev);
      // A NaN on one side leaves the difference NaN, and since comparisons with NaN are false, the
      // maxima below would miss it. As infinity it is recorded.
      if (std::isnan(abs)) abs = INFINITY;
      if (!same && !(abs <= kAbsoluteTolerance + kRelativeTolerance * std::fabs(ev))) {
        if (outside++ == 0) firstOutside = i;
      }
      if (abs > c.maxAbs || (absAt < 0 && abs > 0)) c.maxAbs = abs, absAt = i;
      // Elements expected to be 0 are left out, as a relative error would divide by zero.
      if (ev != 0 && abs / std::fabs(ev) > c.maxRel) c.maxRel = abs / std::fabs(ev), relAt = i;
    }
    if (outside) {
      c.ok = false;
      auto at = [&](int64_t i) {
        return IndexString(i, expected.shape()) + " (got " + Number(g[i]) + ", expected " + Number(e[i]) + ")";
      };
      // absAt is set by now: an element outside tolerance has a nonzero error, so the loop
      // recorded an index.
      c.detail = what + ": " + std::to_string(outside) + " of " + std::to_string(n) +
                 " elements outside tolerance; max abs error " + Number(c.maxAbs) + " at " + at(absAt);
      // relAt is still -1 when, for example, the differing elements were all expected to be 0.
      if (relAt >= 0)
        c.detail += ", max rel error " + Number(c.maxRel) + (relAt == absAt ? " there" : " at " + at(relAt));
      // The first bad element is named only if neither maximum has already pointed at it.
      if (firstOutside != absAt && firstOutside != relAt) c.detail += ", first at " + at(firstOutside);
    }
    return c;
  }
  // Integers and booleans have to match exactly. The counter goes up at each difference, while the
  // index is stored at the first one.
  for (int64_t i = 0; i < n; ++i)
    if (IntegerAt(got, i) != IntegerAt(expected, i) && outside++ == 0) firstOutside = i;
  if (outside) {
    c.ok = false;
    c.detail = what + ": " + std::to_string(outside) + " of " + std::to_string(n) + " elements differ, first at " +
               IndexString(firstOutside, expected.shape()) + " (got " + std::to_string(IntegerAt(got, firstOutside)) +
               ", expected " + std::to_string(IntegerAt(expected, firstOutside)) + ")";
  }
  return c;
}

// ---------------------------------------------------------------------------
// Running one case.

struct PreparedNode {
  // Points into the model message owned by CaseRun, so it holds as long as that message is neither
  // changed nor destroyed.
  const onnx::NodeProto* node;
  const OpEntry* entry;
};

// Runs one case once: Run adds to nodes_ without clearing it. The caller's CaseResult is filled in
// along the way, so whatever was learned before an exception stays there.
class CaseRun {
 public:
  CaseRun(jkhost::Host& host, const CaseLocation& location, CaseResult& result)
      : host_(host), dir_(location.path), result_(result) {}

  void Run() {
    ParseMessage(model_, dir_ / "model.onnx", "model.onnx", "a model");
    if (!model_.has_graph() || model_.graph().node_size() == 0)
      throw MalformedError("model.onnx: the model has no graph or its graph no node");
    const onnx::GraphProto& graph = model_.graph();
    // Set before the operators are checked, so that a skipped or broken case still names its
    // operator in the report.
    result_.op = graph.node_size() == 1 ? graph.node(0).op_type() : "(multi-node)";
    if (graph.node_size() == 1 && !IsDefaultDomain(graph.node(0).domain()))
      result_.op = graph.node(0).domain() + "." + graph.node(0).op_type();
    result_.opset = DefaultOpset(model_);
    // An operator missing from the table ends the case here as a skip, before a data file is
    // opened.
    Prepare(graph);
    std::vector<fs::path> sets = DataSets(dir_);
    if (sets.empty()) throw MalformedError("no test_data_set_* folder");
    // Every file of every data set is read and checked before anything runs,
    // so a broken file is reported as such, whatever the operator would do.
    std::vector<DataSet> loaded;
    std::optional<std::string> unhandled;
    for (const fs::path& set : sets) loaded.push_back(LoadSet(graph, set, unhandled));
    // Thrown after the last set is loaded, so a broken file in a later set takes precedence. It
    // must also come before RunSet, because an unhandled output leaves `expected` shorter than the
    // graph's outputs.
    if (unhandled) throw jkhost::UnsupportedError(*unhandled);
    for (DataSet& set : loaded)
      if (!RunSet(graph, set)) return;
    result_.outcome = Outcome::Pass;
    result_.detail = result_.maxAbsError == 0 ? "exact"
                                              : "max abs error " + Number(result_.maxAbsError) + ", max rel error " +
                                                    Number(result_.maxRelError);
  }

 private:
  void Prepare(const onnx::GraphProto& graph) {
    for (const onnx::NodeProto& node : graph.node()) {
      if (!IsDefaultDomain(node.domain()))
        throw jkhost::UnsupportedError("unknown op " + node.domain() + "." + node.op_type());
      auto it = OpTable().find(node.op_type());
      if (it == OpTable().end()) throw jkhost::UnsupportedError("unknown op " + node.op_type());
      // Comes after the lookup, so an unknown operator is a skip even in a model without an opset.
      if (result_.opset <= 0) throw MalformedError("model.onnx: no opset for the default domain");
      CheckAttributes(*it->second, node, result_.opset);
      nodes_.push_back({&node, it->second});
    }
    for (const auto& value : graph.input()) RequireTensorType(value, "input");
    for (const auto& value : graph.output()) RequireTensorType(value, "output");
    for (const onnx::TensorProto& init : graph.initializer()) {
      LoadedTensor t = ConvertTensor(init, "initializer '" + init.name() + "'");
      // Unlike in LoadSet, an unhandled type ends the case at once, before the data sets are read.
      if (!t.host)
        throw jkhost::UnsupportedError("initializer '" + init.name() + "' of data type " + ElementTypeName(t.elemType) +
                                       " is not handled by the host");
      initializers_[init.name()] = std::move(*t.host);
    }
  }

  struct DataSet {
    std::string name;
    std::map<std::string, Tensor> values;  // initializers and inputs by name
    std::vector<Tensor> expected;          // per graph output
  };

  // Reads one data set; notes in `unhandled` the first tensor whose data type
  // the host does not have.
  DataSet LoadSet(const onnx::GraphProto& graph, const fs::path& set, std::optional<std::string>& unhandled) {
    const std::string setName = set.filename().string();
    std::vector<fs::path> inputFiles = NumberedFiles(set, "input");
    std::vector<fs::path> outputFiles = NumberedFiles(set, "output");
    // Fewer files than inputs are allowed, because an initializer can supply the rest. Outputs
    // have no such fallback and must match in number.
    if (static_cast<int>(inputFiles.size()) > graph.input_size())
      throw MalformedError(setName + ": " + std::to_string(inputFiles.size()) + " input files for " +
                           std::to_string(graph.input_size()) + " graph inputs");
    if (static_cast<int>(outputFiles.size()) != graph.output_size())
      throw MalformedError(setName + ": " + std::to_string(outputFiles.size()) + " output files for " +
                           std::to_string(graph.output_size()) + " graph outputs");

    // Each set starts from its own map of the initializers. An input file can replace an entry of
    // the same name, and node results of one set do not show up in the next.
    DataSet data{setName, initializers_, {}};
    std::map<std::string, Tensor>& values = data.values;
    std::vector<Tensor>& expected = data.expected;
    for (int i = 0; i < graph.input_size(); ++i) {
      const onnx::ValueInfoProto& value = graph.input(i);
      // Files belong to inputs by position, so the ones left out are at the end. With inputs X and
      // W and just input_0.pb, W has to be an initializer.
      if (i >= static_cast<int>(inputFiles.size())) {
        if (!initializers_.count(value.name()))
          throw MalformedError(setName + ": no data for graph input '" + value.name() + "'");
        continue;
      }
      std::string what = setName + "/" + inputFiles[i].filename().string();
      LoadedTensor t = LoadTensorFile(inputFiles[i], what);
      CheckDeclared(value, t, what);
      // Loading goes on after an unhandled type so that the remaining files are still checked. The
      // first one found is the one reported.
      if (!t.host && !unhandled)
        unhandled = "input '" + value.name() + "' of data type " + ElementTypeName(t.elemType) +
                    " is not handled by the host";
      if (t.host) values[value.name()] = std::move(*t.host);
    }
    for (int i = 0; i < graph.output_size(); ++i) {
      std::string what = setName + "/" + outputFiles[i].filename().string();
      LoadedTensor t = LoadTensorFile(outputFiles[i], what);
      CheckDeclared(graph.output(i), t, what);
      if (!t.host && !unhandled)
        unhandled = "output '" + graph.output(i).name() + "' of data type " + ElementTypeName(t.elemType) +
                    " is not handled by the host";
      if (t.host) expected.push_back(std::move(*t.host));
    }
    return data;
  }

  // Runs one data set; false when the case has failed.
  bool RunSet(const onnx::GraphProto& graph, DataSet& data) {
    const std::string& setName = data.name;
    std::map<std::string, Tensor>& values = data.values;
    // ONNX requires nodes to be sorted so that producers come first, hence a single pass finds
    // each input already in `values`.
    for (const PreparedNode& prepared : nodes_) {
      const onnx::NodeProto& node = *prepared.node;
      std::vector<const Tensor*> inputs;
      for (const std::string& name : node.input()) {
        // An empty name marks an optional input left out. The null keeps the inputs after it at
        // their proper index.
        if (name.empty()) {
          inputs.push_back(nullptr);
          continue;
        }
        auto it = values.find(name);
        if (it == values.end()) throw MalformedError("model.onnx: node input '" + name + "' has no producer");
        // Map elements stay in place when others are added, and outputs are stored after the
        // handler has returned, so the pointers hold throughout the call.
        inputs.push_back(&it->second);
      }
      NodeContext context(host_, node, result_.opset, std::move(inputs));
      std::vector<Tensor> outputs = prepared.entry->handler(context);
      // A handler may return more tensors than the node names. LSTMNode returns three; for a node
      // with the outputs "" and "h", only the second is stored, under "h".
      for (size_t k = 0; k < outputs.size() && k < static_cast<size_t>(node.output_size()); ++k)
        if (!node.output(static_cast<int>(k)).empty()) values[node.output(static_cast<int>(k))] = std::move(outputs[k]);
    }

    for (int i = 0; i < graph.output_size(); ++i) {
      const std::string& name = graph.output(i).name();
      auto it = values.find(name);
      if (it == values.end()) throw MalformedError("model.onnx: graph output '" + name + "' is not produced");
      std::string what = setName + " output " + std::to_string(i) + " '" + name + "'";
      Comparison c = Compare(it->second, data.expected[i], what);
      // Taken before the verdict is looked at, so a failing case carries its maxima too.
      result_.maxAbsError = std::max(result_.maxAbsError, c.maxAbs);
      result_.maxRelError = std::max(result_.maxRelError, c.maxRel);
      if (!c.ok) {
        result_.outcome = Outcome::Fail;
        result_.detail = c.detail;
        return false;
      }
    }
    return true;
  }

  jkhost::Host& host_;
  fs::path dir_;
  CaseResult& result_;
  // nodes_ keeps pointers into this message, so it has to stay unchanged once Prepare has run.
  onnx::ModelProto model_;
  std::vector<PreparedNode> nodes_;
  std::map<std::string, Tensor> initializers_;
};

}  // namespace

std::vector<CaseLocation> FindCases(const std::vector<std::string>& dirs) {
  std::vector<CaseLocation> cases;
  for (const std::string& dir : dirs) {
    fs::path root(dir);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) throw std::runtime_error(dir + ": not a directory");
    // A folder that holds a model is itself the case. Otherwise each of its subfolders becomes
    // one, with or without a model, and RunCase reports those that lack one as errors.
    if (fs::exists(root / "model.onnx")) {
      cases.push_back({fs::absolute(root).lexically_normal().filename().string(), root.string()});
      continue;
    }
    std::vector<CaseLocation> found;
    for (const auto& entry : fs::directory_iterator(root))
      if (entry.is_directory()) found.push_back({entry.path().filename().string(), entry.path().string()});
    // Directory iteration has no defined order. Sorting within each folder makes runs repeatable
    // and keeps the folders in the order given.
    std::sort(found.begin(), found.end(), [](const CaseLocation& a, const CaseLocation& b) { return a.name < b.name; });
    cases.insert(cases.end(), found.begin(), found.end());
  }
  return cases;
}

CaseResult RunCase(jkhost::Host& host, const CaseLocation& location) {
  CaseResult result;
  // Stays in the result when model.onnx cannot be read or parsed; Run replaces it afterwards.
  result.op = "(model unread)";
  result.name = location.name;
  result.path = location.path;
  // Replaces the outcome and the detail alone, so the operator, opset and errors recorded so far
  // survive.
  auto end = [&](Outcome outcome, const std::string& detail) {
    result.outcome = outcome;
    result.detail = detail;
  };
  try {
    CaseRun(host, location, result).Run();
  } catch (const MalformedError& e) {
    end(Outcome::Error, e.what());
  } catch (const jkhost::UnsupportedError& e) {
    end(Outcome::Skip, e.what());
  } catch (const jkhost::ShapeError& e) {
    // Shape errors found while converting tensor files have already become MalformedError, so one
    // that arrives here means that the host refused what the case asks for.
    end(Outcome::Fail, std::string("judged invalid: ") + e.what());
  } catch (const jkhost::KernelError& e) {
    end(Outcome::Fail, std::string("kernel error: ") + e.what());
  } catch (const std::exception& e) {
    // Takes the remaining standard exceptions, such as those of the filesystem library, so that
    // one bad case does not stop the run.
    end(Outcome::Error, e.what());
  }
  return result;
}

}  // namespace jktool::conformance
