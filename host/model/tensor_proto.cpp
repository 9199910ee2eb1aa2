/*
 * Reads ONNX protobuf files, turns their tensors into host tensors and writes host tensors back. A
 * file is read whole, parsed into a message and checked for unknown fields; a tensor then goes
 * through ConvertTensor, which checks its shape against its stored values before any are copied.
 * One table, indexed by the ONNX type code, drives those checks and says which types the host can
 * hold. Types it cannot hold are still checked, but come back with only their type and shape, so
 * the caller decides whether that is an error. Broken content throws MalformedError, while valid
 * features that are not handled throw UnsupportedError.
 */
#include "jkhost/model/tensor_proto.h"

#include <onnx/onnx_pb.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "jkhost/errors.h"

namespace jkhost::model {

namespace {

// ---------------------------------------------------------------------------
// ONNX data types.

enum class Storage { Float, Int32, Int64, Double, UInt64, String };

struct ElementType {
  const char* name;
  int bits;         // bits per element in raw_data (0: strings have no raw form)
  Storage storage;  // the typed field that holds the values otherwise
  int perElement;   // typed values per element (2 for complex numbers)
  // Empty for types that can be checked and named but have no host tensor.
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
// Taken from the table, so a row added at the end is picked up by itself. Rows must stay in the
// order of the type codes, as the position is the code.
constexpr int kElementTypeCount = sizeof(kElementTypes) / sizeof(kElementTypes[0]);

const ElementType* FindElementType(int code) {
  // Code 0 is refused although it has a row, which is there only to keep the other rows at their
  // index.
  return code > 0 && code < kElementTypeCount ? &kElementTypes[code] : nullptr;
}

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

// Looks at all the typed fields, whatever the data type, so that values stored in a field the type
// does not use are noticed.
bool HasTypedValues(const onnx::TensorProto& t) {
  return t.float_data_size() || t.int32_data_size() || t.int64_data_size() || t.double_data_size() ||
         t.uint64_data_size() || t.string_data_size();
}

template <typename To, typename From>
void CopyTyped(Tensor& out, const From& values) {
  // The caller must have checked that the field holds exactly as many values as `out` has
  // elements; nothing here stops a longer field from writing past the end.
  To* p = out.data<To>();
  for (int i = 0; i < values.size(); ++i) p[i] = static_cast<To>(values.Get(i));
}


template <typename Message>
void ParseMessage(Message& message, const std::string& path, const std::string& what, const char* kind) {
  std::string bytes = ReadFile(path, what);
  if (!message.ParseFromString(bytes))
    throw MalformedError(what + ": cannot be parsed as " + kind + " (truncated or corrupt)");
  // Protobuf keeps fields it does not know and still reports success, so a file of another kind
  // can parse without an error. Such leftovers at the top level of the message are taken as a sign
  // of that.
  if (!message.GetReflection()->GetUnknownFields(message).empty())
    throw MalformedError(what + ": holds fields that " + kind + " does not have (corrupt)");
}

}  // namespace

// Does not throw for an unknown code, so it can be used while building an error message.
std::string ElementTypeName(int code) {
  const ElementType* t = FindElementType(code);
  return t ? t->name : "unknown data type " + std::to_string(code);
}

// The same seed gives the same values on one platform. The integers come straight from the
// generator, whose sequence the C++ standard fixes, but the float distribution may differ between
// standard libraries.
Tensor RandomValues(DType dtype, const Shape& shape, uint32_t seed) {
  Tensor t(dtype, shape);
  std::mt19937 random(seed);
  for (int64_t i = 0; i < t.size(); ++i) {
    switch (dtype) {
      case DType::F32: t.data<float>()[i] = std::uniform_real_distribution<float>(-1.0f, 1.0f)(random); break;
      // Integers are kept small, from 0 to 9, so they fit each integer type, uint8 included.
      case DType::I32: t.data<int32_t>()[i] = static_cast<int32_t>(random() % 10); break;
      case DType::I64: t.data<int64_t>()[i] = static_cast<int64_t>(random() % 10); break;
      case DType::U8: t.data<uint8_t>()[i] = static_cast<uint8_t>(random() % 10); break;
      case DType::Bool: t.data<uint8_t>()[i] = static_cast<uint8_t>(random() & 1); break;
    }
  }
  return t;
}

std::optional<DType> HostType(int code) {
  const ElementType* t = FindElementType(code);
  // An empty result covers both a code ONNX does not define and a known type without a host form;
  // callers that must tell them apart use FindElementType.
  return t ? t->host : std::nullopt;
}

int ElementTypeCode(DType dtype) {
  switch (dtype) {
    case DType::F32: return onnx::TensorProto::FLOAT;
    case DType::I32: return onnx::TensorProto::INT32;
    case DType::I64: return onnx::TensorProto::INT64;
    case DType::U8: return onnx::TensorProto::UINT8;
    case DType::Bool: return onnx::TensorProto::BOOL;
  }
  return 0;
}

LoadedTensor ConvertTensor(const onnx::TensorProto& t, const std::string& what) {
  LoadedTensor loaded;
  // Set before any return, so a caller that finds no host tensor can still name the type in its
  // message.
  loaded.elemType = t.data_type();
  const ElementType* type = FindElementType(t.data_type());
  if (!type) throw MalformedError(what + ": unknown data type " + std::to_string(t.data_type()));
  if (t.data_location() == onnx::TensorProto::EXTERNAL)
    throw jkhost::UnsupportedError(what + ": tensors with external data are not read");
  if (t.has_segment()) throw jkhost::UnsupportedError(what + ": segmented tensors are not read");
  loaded.shape.assign(t.dims().begin(), t.dims().end());
  int64_t count;
  try {
    count = jkhost::ElementCount(loaded.shape);
  } catch (const jkhost::ShapeError& e) {
    // The shape comes from the file, so a bad one is reported as a malformed file under the
    // tensor's name, not as a shape error of the graph.
    throw MalformedError(what + ": " + e.what());
  }
  const std::string& raw = t.raw_data();
  if (!raw.empty() && HasTypedValues(t)) throw MalformedError(what + ": holds both raw data and typed values");
  // Empty raw data counts as absent and goes to the typed branch. A tensor without elements passes
  // there, since it needs 0 values and has 0.
  if (!raw.empty()) {
    if (type->bits == 0) throw MalformedError(what + ": " + type->name + " values cannot be raw data");
    // Rounded up to whole bytes without forming count * bits + 7, which can
    // pass 2^63 for 4-bit types.
    if (count > INT64_MAX / type->bits) throw MalformedError(what + ": shape too large");
    // Whole groups of 8 elements take exactly `bits` bytes, and only the rest is rounded up. 13
    // elements of 4 bits need 13 / 8 * 4 = 4 bytes plus (5 * 4 + 7) / 8 = 3, together 7.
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
    // Two 4-bit elements share one typed value, and an odd last one takes a value of its own: 5
    // elements need 2 + 1 = 3.
    if (type->bits == 4) needed = count / 2 + count % 2;
    int64_t have = TypedCount(t, type->storage);
    // The second test can fail only when `have` is 0: the values then sit in a field that this
    // type does not use. Without it an empty tensor could carry stray values unnoticed.
    if (have != needed || HasTypedValues(t) != (have != 0))
      throw MalformedError(what + ": holds " + std::to_string(have) + " values for shape " +
                           jkhost::ShapeString(loaded.shape) + " of " + type->name + " (" + std::to_string(needed) +
                           " values)");
  }
  // This return comes after the size checks, so damaged data is reported even for types the host
  // cannot hold.
  if (!type->host) return loaded;
  Tensor out(*type->host, loaded.shape, what.c_str());
  if (!raw.empty()) {
    // The length was checked against the shape above, so it fills the tensor exactly. ONNX raw
    // data is little-endian and is copied without swapping bytes, which relies on a host of the
    // same byte order.
    std::memcpy(out.raw(), raw.data(), raw.size());
  } else {
    switch (*type->host) {
      case DType::F32: CopyTyped<float>(out, t.float_data()); break;
      case DType::I32: CopyTyped<int32_t>(out, t.int32_data()); break;
      case DType::I64: CopyTyped<int64_t>(out, t.int64_data()); break;
      // ONNX keeps uint8 and bool values in the int32 field, so each one is narrowed to a byte.
      case DType::U8:
      case DType::Bool: CopyTyped<uint8_t>(out, t.int32_data()); break;
    }
  }
  loaded.host = std::move(out);
  return loaded;
}

std::string ReadFile(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw MalformedError(what + ": cannot be read");
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw MalformedError(what + ": cannot be read");
  // An empty file is no error here and gives an empty string. That parses as an empty message, and
  // for a tensor ConvertTensor then refuses its data type of 0.
  return s.str();
}

void ParseModelFile(onnx::ModelProto& model, const std::string& path, const std::string& what) {
  ParseMessage(model, path, what, "a model");
}

LoadedTensor LoadTensorFile(const std::string& path, const std::string& what) {
  onnx::TensorProto t;
  ParseMessage(t, path, what, "a tensor");
  return ConvertTensor(t, what);
}

void SaveTensorFile(const Tensor& t, const std::string& name, const std::string& path) {
  onnx::TensorProto proto;
  proto.set_name(name);
  proto.set_data_type(ElementTypeCode(t.dtype()));
  for (int64_t d : t.shape()) proto.add_dims(d);
  // Values are written as raw data for every type, the form that ConvertTensor copies back
  // directly, so a saved tensor loads with the same type, shape and bytes.
  proto.set_raw_data(t.raw(), t.bytes());
  std::ofstream out(path, std::ios::binary);
  // The flush is part of the test because a full disk may show up only when buffered bytes are
  // written; the stream's destructor would drop that error silently.
  if (!out || !proto.SerializeToOstream(&out) || !out.flush())
    throw std::runtime_error(path + ": cannot be written");
}

}  // namespace jkhost::model
