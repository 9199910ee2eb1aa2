// The table of ONNX operators the conformance runner maps onto the host's
// operators: op type -> handler, with the attributes each opset defines.
// Every family registers its rows from its own file (pooling_ops.cpp,
// matmul_ops.cpp, conv_ops.cpp, reduce_ops.cpp).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "jkhost/host.h"
#include "jkhost/tensor.h"

namespace onnx {
class NodeProto;
class AttributeProto;
}  // namespace onnx

namespace jktool::conformance {

// A case whose files or model are broken: truncated or corrupt protobuf, an
// unknown data type, data that does not fill the shape, shapes that disagree.
class MalformedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One attribute an operator defines, and the opsets that define it:
// [since, until), until 0 meaning still defined.
struct AttributeRule {
  const char* name;
  int since = 1;
  int until = 0;
};

// One node to run: its attributes, its inputs as host tensors (null where an
// optional input is absent) and the opset of the model.
class NodeContext {
 public:
  NodeContext(jkhost::Host& host, const onnx::NodeProto& node, int opset, std::vector<const jkhost::Tensor*> inputs);

  jkhost::Host& host() const { return host_; }
  const std::string& opType() const;
  int opset() const { return opset_; }

  // Inputs. Input(i) throws ShapeError when a required input is absent.
  size_t inputCount() const { return inputs_.size(); }
  bool HasInput(size_t index) const { return index < inputs_.size() && inputs_[index] != nullptr; }
  const jkhost::Tensor& Input(size_t index) const;
  const jkhost::Tensor* OptionalInput(size_t index) const { return HasInput(index) ? inputs_[index] : nullptr; }
  // Number of outputs the node asks for (trailing empty names dropped).
  size_t outputCount() const;

  // Throws UnsupportedError naming the input when its data type is not one
  // of `allowed` (the data types the host's operator computes).
  void RequireType(size_t index, std::initializer_list<jkhost::DType> allowed) const;

  // Attributes, with the ONNX defaults passed in. A wrong attribute type is a
  // malformed model.
  bool Has(const char* name) const;
  int64_t Int(const char* name, int64_t fallback) const;
  float Float(const char* name, float fallback) const;
  std::string String(const char* name, const std::string& fallback) const;
  std::vector<int64_t> Ints(const char* name) const;  // empty when absent
  std::vector<float> Floats(const char* name) const;  // empty when absent
  std::vector<std::string> Strings(const char* name) const;  // empty when absent

  // "MaxPool (opset 12): " for messages.
  std::string Prefix() const;

 private:
  const onnx::AttributeProto* Find(const char* name) const;

  jkhost::Host& host_;
  const onnx::NodeProto& node_;
  int opset_;
  std::vector<const jkhost::Tensor*> inputs_;
};

using OpHandler = std::vector<jkhost::Tensor> (*)(const NodeContext& node);

struct OpEntry {
  const char* opType;
  OpHandler handler;
  std::vector<AttributeRule> attributes;
  int since = 1;  // the first opset that has the operator
};

// All registered operators by op type (default ONNX domain).
const std::map<std::string, const OpEntry*>& OpTable();

struct OpTableRegistrar {
  OpTableRegistrar(const OpEntry* entries, size_t count);
};

// Checks the node against the entry: an operator or an attribute that the
// node's opset does not define is a malformed model.
void CheckAttributes(const OpEntry& entry, const onnx::NodeProto& node, int opset);

}  // namespace jktool::conformance

#define JK_CONFORMANCE_OPS(table)                                                      \
  static ::jktool::conformance::OpTableRegistrar jk_conformance_registrar_##table( \
      table, sizeof(table) / sizeof(table[0]))
