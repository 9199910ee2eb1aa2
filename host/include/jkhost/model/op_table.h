// The table of ONNX operators that the model runner (and the conformance
// runner on top of it) maps onto the host's operators: op type -> handler,
// with the attributes each opset defines. Every family registers its rows
// from its own file with one table (conv_ops.cpp, pooling_ops.cpp, ...).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "jkhost/host.h"
#include "jkhost/tensor.h"

namespace onnx {
class NodeProto;
class AttributeProto;
class TensorProto;
}  // namespace onnx

namespace jkhost::model {

// A model or tensor file that is broken: truncated or corrupt protobuf, an
// unknown data type, data that does not fill the shape, a graph whose nodes
// do not connect, attributes an opset does not define.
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
// optional input is absent) and the opset of the model. The runner may hand
// it buffers for the outputs (NewOutput) and a lower clamp fused from the
// next node (fusedLowerClamp).
class NodeContext {
 public:
  NodeContext(jkhost::Host& host, const onnx::NodeProto& node, int opset, std::vector<const jkhost::Tensor*> inputs);

  jkhost::Host& host() const { return host_; }
  const onnx::NodeProto& node() const { return node_; }
  const std::string& opType() const;
  int opset() const { return opset_; }

  // Inputs. Input(i) throws MalformedError when a required input is absent.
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
  const onnx::TensorProto* TensorAttribute(const char* name) const;  // null when absent

  // "MaxPool (opset 12): " for messages.
  std::string Prefix() const;

  // The buffer for output `index`: the runner's planned buffer when it has
  // one of this data type and shape, a new zero-filled tensor otherwise. The
  // handler writes every element.
  jkhost::Tensor NewOutput(size_t index, jkhost::DType dtype, const jkhost::Shape& shape) const;
  // For a handler whose operator works out the output shape itself and has
  // an Into form: the runner's planned buffer for output `index` (the
  // operator's Into form checks its data type and shape), null where there
  // is none (the planning run, a context outside a plan). Where there is
  // none, the handler makes the output with the operator's allocating form
  // and hands it to TookOwnOutput, which counts it as NewOutput's: the plan
  // then plans a buffer for that output.
  const jkhost::Tensor* PlannedOutput(size_t index) const {
    return planned_ && index < planned_->size() && (*planned_)[index].raw() ? &(*planned_)[index] : nullptr;
  }
  void TookOwnOutput(size_t index, const jkhost::Tensor& t) const {
    if (given_.size() <= index) given_.resize(index + 1, nullptr);
    given_[index] = t.raw();
  }

  // Set by the runner when the node's single reader, a ReLU, was fused into
  // it: every output is clamped from below by this value (for a convolution
  // the job's clamp, for the elementwise operators the ReLU's own select).
  std::optional<float> fusedLowerClamp() const { return fusedLowerClamp_; }

  // Set by the runner on a convolution whose reader, an Add of a tensor of
  // its shape and/or a Clip, was fused into it: the output, as the node
  // computes it (fusedLowerClamp included), gets input `residualInput`
  // added (-1: none), then is clamped as Clip clamps to [lo, hi].
  struct FusedEpilogue {
    int residualInput = -1;
    float lo = -std::numeric_limits<float>::infinity();
    float hi = std::numeric_limits<float>::infinity();
    bool active() const {
      return residualInput >= 0 || lo != -std::numeric_limits<float>::infinity() ||
             hi != std::numeric_limits<float>::infinity();
    }
  };
  const FusedEpilogue& fusedEpilogue() const { return fusedEpilogue_; }

  // Whether input `index` is the same tensor on every run of the plan (an
  // initializer, or a value folded from initializers).
  bool InputIsConstant(size_t index) const {
    return HasInput(index) && index < constantInputs_.size() && constantInputs_[index];
  }
  // A slot the runner keeps for this node from run to run: a handler may
  // keep there what it derives from constant inputs only (weights reordered
  // for its operator, say) and find it on the node's later runs. Null where
  // the runner keeps nothing (the planning run, a context outside a plan).
  std::shared_ptr<void>* kept() const { return kept_; }
  // What the entry's prepare function made for this node when the plan was
  // made, as the type that function keeps; null when it kept nothing.
  template <typename T>
  const T* Prepared() const {
    return kept_ && *kept_ ? static_cast<const T*>(kept_->get()) : nullptr;
  }

  // Runner side.
  void SetKept(std::shared_ptr<void>* slot, std::vector<bool> constantInputs) {
    kept_ = slot;
    constantInputs_ = std::move(constantInputs);
  }
  bool GaveOutput(size_t index, const void* data) const {
    return index < given_.size() && data != nullptr && given_[index] == data;
  }
  void SetPlannedOutputs(const std::vector<jkhost::Tensor>* planned) { planned_ = planned; }
  void SetFusedLowerClamp(std::optional<float> clamp) { fusedLowerClamp_ = clamp; }
  void SetFusedEpilogue(const FusedEpilogue& epilogue) { fusedEpilogue_ = epilogue; }

 private:
  const onnx::AttributeProto* Find(const char* name) const;

  jkhost::Host& host_;
  const onnx::NodeProto& node_;
  int opset_;
  std::vector<const jkhost::Tensor*> inputs_;
  const std::vector<jkhost::Tensor>* planned_ = nullptr;
  std::optional<float> fusedLowerClamp_;
  FusedEpilogue fusedEpilogue_;
  std::shared_ptr<void>* kept_ = nullptr;
  std::vector<bool> constantInputs_;
  mutable std::vector<const void*> given_;  // what NewOutput handed out, per output
};

using OpHandler = std::vector<jkhost::Tensor> (*)(const NodeContext& node);

// Prepares, once when a plan is made, what the node's runs derive from its
// constant inputs: the host operator's prepared form, its weights laid out
// for the job. The context holds the constant inputs (InputIsConstant), the
// other inputs absent, and the fused clamp; `shapes` has the planned shape
// of every input (null where the node has none). Returns null when there is
// nothing to keep; otherwise the handler finds the result through
// Prepared<T>() on every run of the plan, and must give the bits it gives
// without it.
using OpPrepare = std::shared_ptr<void> (*)(const NodeContext& node, const std::vector<const jkhost::Shape*>& shapes);

// How the runner may treat a node of this op type beyond running it.
enum class OpTraits : uint8_t {
  None = 0,
  ShapeOnly = 1,       // the outputs depend on the input shapes only: folded once the shapes are known
  LowerClampable = 2,  // honours fusedLowerClamp, so a following ReLU can be fused into it
  InPlace = 4,         // elementwise: output element i depends on input element i only, so the
                       // output may take the buffer of an input of its shape that nothing reads later
};
constexpr OpTraits operator|(OpTraits a, OpTraits b) {
  return static_cast<OpTraits>(static_cast<int>(a) | static_cast<int>(b));
}
constexpr bool HasTrait(OpTraits set, OpTraits trait) { return (static_cast<int>(set) & static_cast<int>(trait)) != 0; }

struct OpEntry {
  const char* opType;
  OpHandler handler;
  std::vector<AttributeRule> attributes;
  int since = 1;  // the first opset that has the operator
  OpTraits traits = OpTraits::None;
  OpPrepare prepare = nullptr;  // null: the node keeps nothing made at plan time
};

// All registered operators by op type (default ONNX domain).
const std::map<std::string, const OpEntry*>& OpTable();

struct OpTableRegistrar {
  OpTableRegistrar(const OpEntry* entries, size_t count);
};

// Two Conv nodes whose weights the plan prepared, run as one parallel run,
// each into its output as its handler would write it: `outA` and `outB` get
// the handlers' outputs. False, with nothing run, when either node has no
// prepared weights (its handler then runs it alone).
bool RunConvNodesTogether(const NodeContext& a, const NodeContext& b, std::vector<jkhost::Tensor>& outA,
                          std::vector<jkhost::Tensor>& outB);

// Checks the node against the entry: an operator or an attribute that the
// node's opset does not define is a malformed model.
void CheckAttributes(const OpEntry& entry, const onnx::NodeProto& node, int opset);

}  // namespace jkhost::model

#define JK_MODEL_OPS(table)                                                      \
  static ::jkhost::model::OpTableRegistrar jk_model_ops_registrar_##table( \
      table, sizeof(table) / sizeof(table[0]))
