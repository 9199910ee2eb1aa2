// ONNX protobuf files and tensors: reading them into host tensors with every
// check a broken file needs, and writing host tensors back as TensorProto.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "jkhost/model/op_table.h"
#include "jkhost/tensor.h"

namespace onnx {
class ModelProto;
class TensorProto;
}  // namespace onnx

namespace jkhost::model {

// The name of an ONNX data type code ("float32", "int64", ...), or
// "unknown data type N".
std::string ElementTypeName(int code);
// The host data type of an ONNX data type code, if the host has it.
std::optional<DType> HostType(int code);
// The ONNX data type code of a host data type.
int ElementTypeCode(DType dtype);

// A tensor as the file holds it; `host` is set when the host has its data type.
struct LoadedTensor {
  int elemType = 0;
  Shape shape;
  std::optional<Tensor> host;
};

// Checks and converts one TensorProto; `what` names it in messages.
// MalformedError for a broken tensor, UnsupportedError for external or
// segmented data.
LoadedTensor ConvertTensor(const onnx::TensorProto& t, const std::string& what);

// Reads a whole file; MalformedError when it cannot be read.
std::string ReadFile(const std::string& path, const std::string& what);
// Parses a ModelProto or TensorProto from a file, refusing truncated and
// corrupt data (unparseable, or with fields the message does not have).
void ParseModelFile(onnx::ModelProto& model, const std::string& path, const std::string& what);
LoadedTensor LoadTensorFile(const std::string& path, const std::string& what);

// Random values of a type and shape, as the command and the fuzz target feed a
// graph input that is not given: floats uniform in [-1, 1), integers in
// [0, 10), booleans 0 or 1, from `seed`.
Tensor RandomValues(DType dtype, const Shape& shape, uint32_t seed);

// Writes a host tensor as a TensorProto file with raw data.
void SaveTensorFile(const Tensor& t, const std::string& name, const std::string& path);

}  // namespace jkhost::model
