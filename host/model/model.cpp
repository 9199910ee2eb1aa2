#include "jkhost/model/model.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "jkhost/errors.h"
#include "jkhost/model/tensor_proto.h"

namespace jkhost::model {

namespace {

bool IsDefaultDomain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// "node 'conv1' (Conv)", or "node #3 (Conv, output 'y')" when it has no name.
std::string NodeLabel(const onnx::NodeProto& node, int index) {
  if (!node.name().empty()) return "node '" + node.name() + "' (" + node.op_type() + ")";
  std::string label = "node #" + std::to_string(index) + " (" + node.op_type();
  if (node.output_size() > 0) label += ", output '" + node.output(0) + "'";
  return label + ")";
}

// Rethrows the error in flight as the same kind with the node named first.
[[noreturn]] void RethrowNamed(const std::string& label) {
  try {
    throw;
  } catch (const MalformedError& e) {
    throw MalformedError(label + ": " + e.what());
  } catch (const UnsupportedError& e) {
    throw UnsupportedError(label + ": " + e.what());
  } catch (const ShapeError& e) {
    throw ShapeError(label + ": " + e.what());
  } catch (const ContractViolation& e) {
    throw ContractViolation(label + ": " + e.what());
  } catch (const std::logic_error& e) {
    // A fault of the code, not of the model: it stays a logic error.
    throw std::logic_error(label + ": " + e.what());
  } catch (const KernelError& e) {
    throw KernelError(e.typeName(), label + ": " + e.message());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(label + ": " + e.what());
  }
}

ValueDecl Declared(const onnx::ValueInfoProto& value) {
  ValueDecl d;
  d.name = value.name();
  if (!value.has_type() || !value.type().has_tensor_type()) return d;
  const auto& t = value.type().tensor_type();
  d.elemType = t.elem_type();
  if (!t.has_shape()) return d;
  d.hasShape = true;
  for (const auto& dim : t.shape().dim()) {
    d.dims.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
    d.params.push_back(dim.has_dim_param() ? dim.dim_param() : "");
  }
  return d;
}

void RequireTensorType(const onnx::ValueInfoProto& value, const char* role) {
  if (value.has_type() && value.type().value_case() != onnx::TypeProto::kTensorType &&
      value.type().value_case() != onnx::TypeProto::VALUE_NOT_SET)
    throw UnsupportedError(std::string("graph ") + role + " '" + value.name() +
                           "' is not a tensor (sequence, map or optional)");
}

std::string DeclString(const ValueDecl& d) {
  std::string s = "[";
  for (size_t i = 0; i < d.dims.size(); ++i)
    s += (i ? ", " : "") + (d.dims[i] >= 0 ? std::to_string(d.dims[i]) : (d.params[i].empty() ? "?" : d.params[i]));
  return s + "]";
}

}  // namespace

// ---------------------------------------------------------------------------
// The model.

Model Model::Load(const std::string& path) {
  auto proto = std::make_unique<onnx::ModelProto>();
  ParseModelFile(*proto, path, path);
  return Model(std::move(proto), path);
}

Model::~Model() = default;
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;

Model::Model(std::unique_ptr<onnx::ModelProto> proto, const std::string& what) : proto_(std::move(proto)), what_(what) {
  if (!proto_->has_graph()) throw MalformedError(what_ + ": the model has no graph");
  const onnx::GraphProto& graph = proto_->graph();
  for (const auto& import : proto_->opset_import())
    if (IsDefaultDomain(import.domain())) opset_ = static_cast<int>(import.version());

  // Every op type the host does not have, with the nodes that use it.
  std::map<std::string, std::vector<std::string>> unknown;
  std::vector<std::string> unknownOrder;
  for (int i = 0; i < graph.node_size(); ++i) {
    const onnx::NodeProto& node = graph.node(i);
    const OpEntry* entry = nullptr;
    std::string type = node.op_type();
    if (IsDefaultDomain(node.domain())) {
      auto it = OpTable().find(node.op_type());
      if (it != OpTable().end()) entry = it->second;
    } else {
      type = node.domain() + "." + node.op_type();
    }
    entries_.push_back(entry);
    if (entry) continue;
    if (!unknown.count(type)) unknownOrder.push_back(type);
    unknown[type].push_back(node.name().empty() ? "#" + std::to_string(i) : "'" + node.name() + "'");
  }
  if (!unknown.empty()) {
    std::string message;
    for (const std::string& type : unknownOrder) {
      const auto& nodes = unknown[type];
      message += (message.empty() ? "" : "; ") + std::string("unknown op ") + type + " (node" +
                 (nodes.size() > 1 ? "s " : " ");
      for (size_t k = 0; k < nodes.size() && k < 8; ++k) message += (k ? ", " : "") + nodes[k];
      if (nodes.size() > 8) message += ", ... " + std::to_string(nodes.size()) + " in all";
      message += ")";
    }
    throw UnsupportedError(message);
  }
  if (graph.node_size() > 0 && opset_ <= 0) throw MalformedError(what_ + ": no opset for the default domain");
  for (int i = 0; i < graph.node_size(); ++i) {
    try {
      CheckAttributes(*entries_[i], graph.node(i), opset_);
    } catch (...) {
      RethrowNamed(NodeLabel(graph.node(i), i));
    }
  }
  for (const auto& value : graph.input()) RequireTensorType(value, "input");
  for (const auto& value : graph.output()) RequireTensorType(value, "output");
  for (const onnx::TensorProto& init : graph.initializer()) {
    LoadedTensor t = ConvertTensor(init, "initializer '" + init.name() + "'");
    if (!t.host)
      throw UnsupportedError("initializer '" + init.name() + "' of data type " + ElementTypeName(t.elemType) +
                             " is not handled by the host");
    initializers_[init.name()] = std::move(*t.host);
  }
  for (const auto& value : graph.input())
    if (!initializers_.count(value.name())) inputs_.push_back(Declared(value));
  for (const auto& value : graph.output()) outputs_.push_back(Declared(value));
}

// ---------------------------------------------------------------------------
// The plan.

namespace {
constexpr int kNever = std::numeric_limits<int>::max();
}  // namespace

// One tensor of the graph.
struct Plan::Value {
  std::string name;
  int producer = -1;  // index into the planning order; -1 for inputs and initializers
  bool constant = false;
  bool graphInput = false;
  bool graphOutput = false;
  Tensor constantValue;
  DType dtype = DType::F32;
  Shape shape;
  int root = -1;          // the value whose buffer this one's data lives in
  int slot = -1;          // arena buffer of a root, -1: its own allocation
  int defined = 0;        // runnable step that writes it
  int lastRead = -1;      // last runnable step that reads it
  bool handedOver = false;  // its buffer is a graph output's (the caller's once a run ends)
};

// One node to run.
struct Plan::Step {
  int node = 0;
  const OpEntry* entry = nullptr;
  std::vector<int> inputs;   // value ids, -1 where absent
  std::vector<int> outputs;  // value ids, -1 where absent
  std::optional<float> lowerClamp;
  NodeContext::FusedEpilogue epilogue;  // a Conv's: an Add and/or Clip fused after it
  std::string label;
  std::string opType;
  std::vector<Tensor> planned;  // buffers for the outputs, empty tensors where none
  std::vector<int> release;     // values whose last reader this step is
  std::vector<bool> constantInputs;  // per input: the same tensor on every run
  std::shared_ptr<void> kept;        // what the handler keeps from run to run
  std::unique_ptr<NodeContext> context;  // the node's context for every run, over runValues_
  bool withNext = false;             // a Conv run together with the next step, a Conv too
  double seconds = 0;
  int64_t runs = 0;
};

Plan::~Plan() = default;
size_t Plan::stepCount() const { return steps_.size(); }
size_t Plan::keptCount() const {
  return static_cast<size_t>(std::count_if(steps_.begin(), steps_.end(), [](const Step& s) { return s.kept != nullptr; }));
}

namespace {

// How a node's output relates to its inputs, seen on the planning run.
enum class Storage { Own, Buffer, Alias };

bool IsConstantZero(const Tensor* t) {
  if (!t || t->dtype() != DType::F32 || t->size() != 1) return false;
  return t->data<float>()[0] == 0.0f;
}

bool IsPlusInfinity(const Tensor* t) {
  if (!t || t->dtype() != DType::F32 || t->size() != 1) return false;
  return std::isinf(t->data<float>()[0]) && t->data<float>()[0] > 0;
}

}  // namespace

// Fuses into a Conv step the steps after it that its output alone feeds:
//   Conv -> Clip(lo, hi)                     lo and hi constants
//   Conv -> Add(other) [-> Relu | Clip]      other of the output's shape (no broadcasting)
// where each intermediate has that one reader and is not a graph output.
// The Conv computes its output as it would alone, and its operator applies
// the epilogue (ApplyConvEpilogue) to each part of the output as the part
// is computed; the fused values equal the unfused graph's bit for bit:
//  - The Conv's own clamp is left as it is: -inf unless a ReLU was fused
//    into it already. So the value the epilogue starts from is the one the
//    unfused Conv step writes, a NaN sum included (the job turns it into
//    its lower bound, -inf, never NaN); Clip then maps that -inf to lo, as
//    the epilogue does. (Were lo the Conv's own clamp instead, a NaN would
//    still become lo, and a -0.0 could not differ: the job's chains start
//    from +0.0 or the bias, so only a -0.0 bias over all -0.0 products
//    could give -0.0, and Clip(0, ...) keeps a -0.0 that v > 0 ? v : 0
//    turns into +0.0. Keeping the bounds out of the job avoids the case.)
//  - The Add is one float addition of the same two values. Its operands are
//    taken as conv + other whatever their order in the node: the sum is the
//    same bits either way unless both are NaN, and the conv value is never
//    NaN.
//  - A ReLU after the Add is the Add step's lower clamp (fused above):
//    v < 0 ? 0 : v, which is Clip(0, +inf) to the bit. A Clip after the Add
//    (one without a fused ReLU) gives its bounds.
//  - The epilogue's clamp is Clip's formula: t = v < lo ? lo : v; t > hi ? hi : t.
// A fused step with an Add takes the Add's place in the order (the other
// operand may be computed after the Conv); without one it keeps the Conv's.
void Plan::FuseConvEpilogues(std::vector<int>& fusedNodes) {
  const onnx::GraphProto& graph = model_.proto().graph();
  auto isOp = [&](const Step& st, const char* op) {
    const onnx::NodeProto& n = graph.node(st.node);
    return n.op_type() == op && IsDefaultDomain(n.domain());
  };
  std::vector<std::vector<int>> readers(values_.size());
  for (size_t s = 0; s < steps_.size(); ++s)
    for (int v : steps_[s].inputs)
      if (v >= 0 && (readers[v].empty() || readers[v].back() != static_cast<int>(s))) readers[v].push_back(static_cast<int>(s));
  std::vector<bool> gone(steps_.size(), false);
  // The step that alone reads float32 value v, which is no graph output, with
  // one output; -1 when there is none.
  auto soleReader = [&](int v) {
    if (v < 0 || values_[v].graphOutput || values_[v].dtype != DType::F32 || readers[v].size() != 1) return -1;
    const int r = readers[v][0];
    const Step& st = steps_[r];
    if (gone[r] || st.outputs.size() != 1 || st.outputs[0] < 0) return -1;
    return r;
  };
  // A Clip step of x = value v with constant bounds, read as ClipNode reads
  // them (a NaN bound is left to it to refuse).
  const float inf = std::numeric_limits<float>::infinity();
  auto clipBounds = [&](const Step& st, int v, float& lo, float& hi) {
    if (!isOp(st, "Clip") || st.inputs.empty() || st.inputs[0] != v) return false;
    const onnx::NodeProto& n = graph.node(st.node);
    if (model_.opset() < 11) {
      lo = -std::numeric_limits<float>::max();
      hi = std::numeric_limits<float>::max();
      for (const auto& a : n.attribute()) {
        if (a.name() != "min" && a.name() != "max") continue;
        if (a.type() != onnx::AttributeProto::FLOAT) return false;
        (a.name() == "min" ? lo : hi) = a.f();
      }
    } else {
      lo = -inf;
      hi = inf;
      for (size_t k = 1; k < st.inputs.size() && k < 3; ++k) {
        if (st.inputs[k] < 0) continue;
        const Value& b = values_[st.inputs[k]];
        if (!b.constant || b.constantValue.dtype() != DType::F32 || b.constantValue.size() != 1) return false;
        (k == 1 ? lo : hi) = b.constantValue.data<float>()[0];
      }
      if (st.inputs.size() > 3) return false;
    }
    return !std::isnan(lo) && !std::isnan(hi);
  };
  for (size_t s = 0; s < steps_.size(); ++s) {
    if (gone[s] || !isOp(steps_[s], "Conv") || steps_[s].epilogue.active()) continue;
    if (steps_[s].outputs.size() != 1 || steps_[s].outputs[0] < 0) continue;
    const int y = steps_[s].outputs[0];
    const int r = soleReader(y);
    if (r < 0) continue;
    const Step& reader = steps_[r];
    NodeContext::FusedEpilogue e;
    std::vector<int> fused = {r};
    int residual = -1;
    if (isOp(reader, "Clip")) {
      if (!clipBounds(reader, y, e.lo, e.hi)) continue;
    } else if (isOp(reader, "Add")) {
      // Before opset 7 an Add may carry broadcast attributes: left unfused.
      if (model_.opset() < 7 || reader.inputs.size() != 2) continue;
      if (reader.inputs[0] != y && reader.inputs[1] != y) continue;
      residual = reader.inputs[0] == y ? reader.inputs[1] : reader.inputs[0];
      if (residual < 0 || residual == y || values_[residual].dtype != DType::F32 ||
          values_[residual].shape != values_[y].shape)
        continue;
      e.residualInput = 3;
      if (reader.lowerClamp) {
        e.lo = *reader.lowerClamp;
      } else {
        const int c = soleReader(reader.outputs[0]);
        float lo, hi;
        if (c >= 0 && clipBounds(steps_[c], reader.outputs[0], lo, hi)) {
          e.lo = lo;
          e.hi = hi;
          fused.push_back(c);
        }
      }
    } else {
      continue;
    }
    Step& conv = steps_[s];
    conv.epilogue = e;
    conv.outputs[0] = steps_[fused.back()].outputs[0];
    for (int f : fused) conv.opType += "+" + steps_[f].opType;
    if (residual >= 0) {
      conv.inputs.resize(3, -1);
      conv.constantInputs.resize(3, false);
      conv.inputs.push_back(residual);
      conv.constantInputs.push_back(values_[residual].constant);
    }
    fusedNodes.push_back(conv.node);
    for (int f : fused) gone[f] = true;
    fused_ += static_cast<int>(fused.size());
    if (residual >= 0) {
      // The Add's place: every operand is computed by then.
      steps_[r] = std::move(conv);
      gone[r] = false;
      gone[s] = true;
    }
  }
  std::vector<Step> kept;
  for (size_t s = 0; s < steps_.size(); ++s)
    if (!gone[s]) kept.push_back(std::move(steps_[s]));
  steps_ = std::move(kept);
}

Plan::Plan(Host& host, const Model& model, const std::map<std::string, Tensor>& inputs, PlanOptions options)
    : host_(host), model_(model) {
  const onnx::GraphProto& graph = model.proto().graph();
  std::map<std::string, int> ids;
  auto newValue = [&](const std::string& name) {
    ids[name] = static_cast<int>(values_.size());
    values_.emplace_back();
    values_.back().name = name;
    return ids[name];
  };

  // ---- values: graph inputs, initializers, node outputs ----
  for (const auto& value : graph.input()) {
    if (ids.count(value.name())) throw MalformedError(model.what() + ": graph input '" + value.name() + "' is declared twice");
    values_[newValue(value.name())].graphInput = true;
  }
  for (const auto& [name, tensor] : model.initializers()) {
    int id = ids.count(name) ? ids[name] : newValue(name);
    Value& v = values_[id];
    if (v.graphInput && inputs.count(name)) continue;  // the caller overrides the default
    v.graphInput = false;
    v.constant = true;
    v.constantValue = tensor;
  }
  for (const auto& [name, tensor] : inputs) {
    auto it = ids.find(name);
    if (it == ids.end() || !values_[it->second].graphInput)
      throw ShapeError(model.what() + ": '" + name + "' is not an input of the graph");
  }
  const int nodeCount = graph.node_size();
  std::vector<std::vector<int>> nodeInputs(nodeCount), nodeOutputs(nodeCount);
  for (int i = 0; i < nodeCount; ++i) {
    const onnx::NodeProto& node = graph.node(i);
    for (const std::string& name : node.output()) {
      if (name.empty()) {
        nodeOutputs[i].push_back(-1);
        continue;
      }
      if (ids.count(name)) {
        const Value& other = values_[ids[name]];
        throw MalformedError(NodeLabel(node, i) + ": output '" + name + "' is already " +
                             (other.producer >= 0 ? "the output of " + NodeLabel(graph.node(other.producer), other.producer)
                              : other.constant ? std::string("an initializer")
                                               : std::string("a graph input")));
      }
      int id = newValue(name);
      values_[id].producer = i;
      nodeOutputs[i].push_back(id);
    }
  }
  for (int i = 0; i < nodeCount; ++i) {
    const onnx::NodeProto& node = graph.node(i);
    for (const std::string& name : node.input()) {
      if (name.empty()) {
        nodeInputs[i].push_back(-1);
        continue;
      }
      auto it = ids.find(name);
      if (it == ids.end())
        throw MalformedError(NodeLabel(node, i) + ": input '" + name +
                             "' is no graph input, initializer or node output");
      nodeInputs[i].push_back(it->second);
    }
  }
  for (const auto& value : graph.output()) {
    auto it = ids.find(value.name());
    if (it == ids.end()) throw MalformedError(model.what() + ": graph output '" + value.name() + "' is not produced");
    values_[it->second].graphOutput = true;
    outputValues_.push_back(it->second);
    outputNames_.push_back(value.name());
  }

  // ---- topological order ----
  std::vector<int> order;
  {
    std::vector<int> waiting(nodeCount, 0);
    std::vector<std::vector<int>> readers(nodeCount);
    for (int i = 0; i < nodeCount; ++i) {
      std::set<int> producers;
      for (int v : nodeInputs[i])
        if (v >= 0 && values_[v].producer >= 0) producers.insert(values_[v].producer);
      waiting[i] = static_cast<int>(producers.size());
      for (int p : producers) readers[p].push_back(i);
    }
    std::vector<int> ready;
    for (int i = nodeCount - 1; i >= 0; --i)
      if (waiting[i] == 0) ready.push_back(i);
    // Ready nodes run in file order, which keeps the order of a sorted file.
    while (!ready.empty()) {
      std::sort(ready.begin(), ready.end(), std::greater<int>());
      int i = ready.back();
      ready.pop_back();
      order.push_back(i);
      for (int r : readers[i])
        if (--waiting[r] == 0) ready.push_back(r);
    }
    if (static_cast<int>(order.size()) != nodeCount) {
      std::string stuck;
      int listed = 0;
      for (int i = 0; i < nodeCount; ++i)
        if (waiting[i] > 0 && listed++ < 6) stuck += (stuck.empty() ? "" : ", ") + NodeLabel(graph.node(i), i);
      throw MalformedError(model.what() + ": the graph has a cycle: " + stuck + " wait on each other's outputs");
    }
  }

  // ---- the planning run: every shape, the constants, how outputs are stored ----
  std::vector<Tensor> current(values_.size());
  for (size_t v = 0; v < values_.size(); ++v)
    if (values_[v].constant) current[v] = values_[v].constantValue;
  for (size_t v = 0; v < values_.size(); ++v) {
    Value& value = values_[v];
    if (!value.graphInput) continue;
    auto it = inputs.find(value.name);
    if (it == inputs.end()) throw ShapeError(model.what() + ": graph input '" + value.name + "' is not given");
    inputValues_.push_back(static_cast<int>(v));
    const Tensor& t = it->second;
    for (const auto& info : graph.input()) {
      if (info.name() != value.name) continue;
      ValueDecl d = Declared(info);
      if (d.elemType != 0 && HostType(d.elemType) != t.dtype())
        throw ShapeError("graph input '" + value.name + "' is given as " + DTypeName(t.dtype()) +
                         ", the model declares " + ElementTypeName(d.elemType));
      bool agree = !d.hasShape || d.dims.size() == t.rank();
      for (size_t k = 0; agree && d.hasShape && k < d.dims.size(); ++k) agree = d.dims[k] < 0 || d.dims[k] == t.dim(k);
      if (!agree)
        throw ShapeError("graph input '" + value.name + "' is given of shape " + ShapeString(t.shape()) +
                         ", the model declares " + DeclString(d));
    }
    value.dtype = t.dtype();
    value.shape = t.shape();
    current[v] = t;
  }

  std::vector<bool> folded(nodeCount, false);
  std::vector<std::vector<Storage>> storage(nodeCount);
  std::vector<std::vector<int>> aliasOf(nodeCount);
  // Where each value is read last in the planning order, so that the
  // planning run holds no more than a run does.
  std::vector<int> lastUse(values_.size(), -1);
  for (size_t p = 0; p < order.size(); ++p)
    for (int v : nodeInputs[order[p]])
      if (v >= 0) lastUse[v] = static_cast<int>(p);
  for (size_t p = 0; p < order.size(); ++p) {
    const int i = order[p];
    const onnx::NodeProto& node = graph.node(i);
    const OpEntry& entry = model.entry(i);
    std::vector<const Tensor*> in;
    bool allConstant = true;
    for (int v : nodeInputs[i]) {
      in.push_back(v >= 0 ? &current[v] : nullptr);
      if (v >= 0 && !values_[v].constant) allConstant = false;
    }
    const bool shapeOnly = (static_cast<int>(entry.traits) & static_cast<int>(OpTraits::ShapeOnly)) != 0;
    NodeContext context(host, node, model.opset(), in);
    std::vector<bool> constantInputs;
    for (int v : nodeInputs[i]) constantInputs.push_back(v >= 0 && values_[v].constant);
    context.SetKept(nullptr, std::move(constantInputs));
    std::vector<Tensor> out;
    try {
      out = entry.handler(context);
    } catch (...) {
      RethrowNamed(NodeLabel(node, i));
    }
    folded[i] = allConstant || shapeOnly;
    for (size_t k = 0; k < nodeOutputs[i].size(); ++k) {
      int v = nodeOutputs[i][k];
      storage[i].push_back(Storage::Own);
      aliasOf[i].push_back(-1);
      if (v < 0) continue;
      if (k >= out.size()) {
        // An output the operator does not compute, fine while nobody reads it.
        values_[v].producer = -2;
        continue;
      }
      Value& value = values_[v];
      value.dtype = out[k].dtype();
      value.shape = out[k].shape();
      value.constant = folded[i];
      if (folded[i]) value.constantValue = out[k];
      for (size_t j = 0; j < in.size(); ++j)
        if (in[j] && in[j]->raw() && in[j]->raw() == out[k].raw()) storage[i][k] = Storage::Alias, aliasOf[i][k] = nodeInputs[i][j];
      current[v] = std::move(out[k]);
    }
    // An output in a buffer that NewOutput gave can go into a planned one.
    for (size_t k = 0; k < storage[i].size(); ++k)
      if (storage[i][k] == Storage::Own && nodeOutputs[i][k] >= 0 && current[nodeOutputs[i][k]].size() > 0 &&
          context.GaveOutput(k, current[nodeOutputs[i][k]].raw()))
        storage[i][k] = Storage::Buffer;
    for (int v : nodeInputs[i])
      if (v >= 0 && lastUse[v] == static_cast<int>(p) && !values_[v].constant && !values_[v].graphOutput)
        current[v] = Tensor();
  }
  for (int v : outputValues_)
    if (values_[v].producer == -2) throw UnsupportedError("graph output '" + values_[v].name + "' is not computed");

  // ---- the runnable steps ----
  std::vector<int> stepOf(nodeCount, -1);
  for (int i : order) {
    if (folded[i]) {
      ++folded_;
      continue;
    }
    Step step;
    step.node = i;
    step.entry = &model.entry(i);
    step.inputs = nodeInputs[i];
    step.outputs = nodeOutputs[i];
    step.label = NodeLabel(graph.node(i), i);
    step.opType = graph.node(i).op_type();
    for (int v : step.inputs) step.constantInputs.push_back(v >= 0 && values_[v].constant);
    for (int v : step.inputs)
      if (v >= 0 && values_[v].producer == -2)
        throw UnsupportedError(step.label + ": input '" + values_[v].name + "' is an output its node does not compute");
    stepOf[i] = static_cast<int>(steps_.size());
    steps_.push_back(std::move(step));
  }

  // ---- fusion: a ReLU whose input has no other reader goes into the clamp of the step before it ----
  std::vector<std::vector<int>> readersOf(values_.size());
  for (size_t s = 0; s < steps_.size(); ++s)
    for (int v : steps_[s].inputs)
      if (v >= 0 && (readersOf[v].empty() || readersOf[v].back() != static_cast<int>(s))) readersOf[v].push_back(static_cast<int>(s));
  std::vector<bool> removed(steps_.size(), false);
  if (options.fuse) {
    for (size_t s = 0; s < steps_.size(); ++s) {
      Step& producer = steps_[s];
      if (!(static_cast<int>(producer.entry->traits) & static_cast<int>(OpTraits::LowerClampable))) continue;
      if (producer.outputs.empty() || producer.outputs[0] < 0) continue;
      const int y = producer.outputs[0];
      if (values_[y].graphOutput || readersOf[y].size() != 1 || values_[y].dtype != DType::F32) continue;
      Step& reader = steps_[readersOf[y][0]];
      const onnx::NodeProto& rnode = graph.node(reader.node);
      if (reader.inputs.empty() || reader.inputs[0] != y || reader.outputs.size() != 1 || reader.outputs[0] < 0) continue;
      bool relu = false;
      if (rnode.op_type() == "Relu" && IsDefaultDomain(rnode.domain())) {
        relu = true;
      } else if (rnode.op_type() == "Clip" && IsDefaultDomain(rnode.domain())) {
        if (model.opset() >= 11) {
          auto constantInput = [&](size_t k) -> const Tensor* {
            if (k >= reader.inputs.size() || reader.inputs[k] < 0) return nullptr;
            const Value& v = values_[reader.inputs[k]];
            return v.constant ? &v.constantValue : nullptr;
          };
          bool minZero = IsConstantZero(constantInput(1));
          bool noMax = reader.inputs.size() < 3 || reader.inputs[2] < 0 || IsPlusInfinity(constantInput(2));
          // the bounds must be the only inputs other than constants
          relu = minZero && noMax;
        } else {
          float lo = -1, hi = 0;
          bool hasMax = false;
          for (const auto& a : rnode.attribute()) {
            if (a.name() == "min") lo = a.f();
            if (a.name() == "max") hasMax = true, hi = a.f();
          }
          relu = lo == 0.0f && hasMax && std::isinf(hi) && hi > 0;
        }
      }
      if (!relu) continue;
      // The ReLU's step goes; the step before it writes the ReLU's output.
      int r = readersOf[y][0];
      const int z = reader.outputs[0];
      producer.lowerClamp = 0.0f;
      producer.outputs[0] = z;
      producer.opType += "+" + rnode.op_type();
      storage[producer.node][0] = storage[producer.node][0] == Storage::Alias ? Storage::Own : storage[producer.node][0];
      removed[r] = true;
      ++fused_;
    }
    std::vector<Step> kept;
    for (size_t s = 0; s < steps_.size(); ++s)
      if (!removed[s]) kept.push_back(std::move(steps_[s]));
    steps_ = std::move(kept);
    std::vector<int> fusedNodes;
    FuseConvEpilogues(fusedNodes);
    // The Conv now writes the last fused step's output, into a buffer of its own.
    for (int node : fusedNodes)
      if (storage[node][0] == Storage::Alias) storage[node][0] = Storage::Own;
  }

  // ---- convolutions side by side: a Conv that needs nothing from the few
  // steps before it moves up beside the Conv that starts them, to run
  // together with it (RunConvNodesTogether). Its inputs are all computed
  // before that Conv, and its readers still come after it. ----
  if (options.together) {
    constexpr size_t kReach = 3;  // how far ahead a partner is looked for
    auto isConv = [&](const Step& st) {
      const onnx::NodeProto& n = graph.node(st.node);
      return n.op_type() == "Conv" && IsDefaultDomain(n.domain()) && !st.outputs.empty() && st.outputs[0] >= 0;
    };
    std::vector<int> definedAt(values_.size(), -1);
    auto define = [&](size_t from, size_t to) {
      for (size_t k = from; k <= to && k < steps_.size(); ++k)
        for (int v : steps_[k].outputs)
          if (v >= 0) definedAt[v] = static_cast<int>(k);
    };
    define(0, steps_.size());
    for (size_t s = 0; s + 1 < steps_.size(); ++s) {
      if (!isConv(steps_[s])) continue;
      for (size_t t = s + 1; t < steps_.size() && t <= s + kReach; ++t) {
        if (!isConv(steps_[t])) continue;
        bool ready = true;
        for (int v : steps_[t].inputs)
          if (v >= 0 && definedAt[v] >= static_cast<int>(s)) ready = false;
        if (!ready) continue;
        Step moved = std::move(steps_[t]);
        steps_.erase(steps_.begin() + static_cast<std::ptrdiff_t>(t));
        steps_.insert(steps_.begin() + static_cast<std::ptrdiff_t>(s + 1), std::move(moved));
        steps_[s].withNext = true;
        define(s, t);
        ++together_;
        break;
      }
      if (steps_[s].withNext) ++s;  // the partner is taken
    }
  }

  // ---- lifetimes ----
  for (size_t s = 0; s < steps_.size(); ++s) {
    for (int v : steps_[s].inputs)
      if (v >= 0) values_[v].lastRead = static_cast<int>(s);
    for (int v : steps_[s].outputs)
      if (v >= 0) values_[v].defined = static_cast<int>(s);
  }
  // A step run together with the one before writes its outputs while that
  // one still reads its inputs: its outputs count as written at that step,
  // so that they never take a buffer freed there.
  for (size_t s = 0; s + 1 < steps_.size(); ++s)
    if (steps_[s].withNext)
      for (int v : steps_[s + 1].outputs)
        if (v >= 0) values_[v].defined = static_cast<int>(s);
  for (size_t s = 0; s < steps_.size(); ++s)
    for (int v : steps_[s].outputs)
      if (v >= 0 && values_[v].lastRead < static_cast<int>(s)) values_[v].lastRead = static_cast<int>(s);
  for (int v : outputValues_) values_[v].lastRead = kNever;

  // ---- buffers: each root that a step writes into gets an arena buffer ----
  for (size_t v = 0; v < values_.size(); ++v) values_[v].root = static_cast<int>(v);
  std::vector<bool> slottable(values_.size(), false);
  for (Step& step : steps_) {
    for (size_t k = 0; k < step.outputs.size(); ++k) {
      int v = step.outputs[k];
      if (v < 0) continue;
      Storage st = storage[step.node][k];
      if (st == Storage::Alias) {
        values_[v].root = values_[aliasOf[step.node][k]].root;
      } else if (st == Storage::Buffer) {
        slottable[v] = true;
      }
    }
  }
  std::vector<int> rootEnd(values_.size(), -1);
  std::vector<bool> pinned(values_.size(), false);
  for (size_t v = 0; v < values_.size(); ++v) {
    const Value& value = values_[v];
    int r = value.root;
    rootEnd[r] = std::max(rootEnd[r], value.lastRead);
    if (value.graphOutput) pinned[r] = true;
  }
  for (Value& value : values_) value.handedOver = pinned[value.root];
  struct Slot {
    size_t bytes = 0;
    int freeAfter = -1;
  };
  std::vector<Slot> slots;
  std::vector<int> roots;
  for (size_t v = 0; v < values_.size(); ++v)
    if (slottable[v] && values_[v].root == static_cast<int>(v) && !pinned[v]) roots.push_back(static_cast<int>(v));
  std::sort(roots.begin(), roots.end(), [&](int a, int b) { return values_[a].defined < values_[b].defined; });
  for (int r : roots) {
    Value& value = values_[r];
    const size_t bytes = (static_cast<size_t>(ElementCount(value.shape)) * DTypeSize(value.dtype) + 63) / 64 * 64;
    tensorBytes_ += bytes;
    // An elementwise step writes over an input of its shape that nothing reads after it.
    const Step& producer = steps_[value.defined];
    if (HasTrait(producer.entry->traits, OpTraits::InPlace)) {
      int shared = -1;
      for (size_t k = 0; k < producer.inputs.size() && k < 2 && shared < 0; ++k) {
        const int in = producer.inputs[k];
        if (in < 0) continue;
        const int ri = values_[in].root;
        if (values_[ri].slot >= 0 && rootEnd[ri] == value.defined && values_[in].shape == value.shape &&
            values_[in].dtype == value.dtype && slots[values_[ri].slot].bytes >= bytes)
          shared = values_[ri].slot;
      }
      if (shared >= 0) {
        slots[shared].freeAfter = rootEnd[r];
        value.slot = shared;
        continue;
      }
    }
    int best = -1;
    for (size_t k = 0; k < slots.size(); ++k) {
      if (slots[k].freeAfter >= value.defined) continue;
      if (best < 0) {
        best = static_cast<int>(k);
        continue;
      }
      // The smallest buffer that fits, else the largest to grow.
      const bool fits = slots[k].bytes >= bytes, bestFits = slots[best].bytes >= bytes;
      if ((fits && (!bestFits || slots[k].bytes < slots[best].bytes)) ||
          (!fits && !bestFits && slots[k].bytes > slots[best].bytes))
        best = static_cast<int>(k);
    }
    if (best < 0) {
      best = static_cast<int>(slots.size());
      slots.emplace_back();
    }
    slots[best].bytes = std::max(slots[best].bytes, bytes);
    slots[best].freeAfter = rootEnd[r];
    value.slot = best;
  }
  for (const Slot& slot : slots) {
    arena_.emplace_back(DType::U8, Shape{static_cast<int64_t>(slot.bytes)});
    arenaBytes_ += slot.bytes;
  }
  for (Step& step : steps_) {
    step.planned.resize(step.outputs.size());
    for (size_t k = 0; k < step.outputs.size(); ++k) {
      int v = step.outputs[k];
      if (v < 0 || !slottable[v] || values_[v].root != v || values_[v].slot < 0) continue;
      step.planned[k] = arena_[values_[v].slot].View(values_[v].dtype, values_[v].shape);
    }
  }
  for (size_t s = 0; s < steps_.size(); ++s) {
    std::set<int> seen;
    for (int v : steps_[s].inputs)
      if (v >= 0 && !values_[v].constant && values_[v].lastRead == static_cast<int>(s) && seen.insert(v).second)
        steps_[s].release.push_back(v);
    for (int v : steps_[s].outputs)
      if (v >= 0 && values_[v].lastRead == static_cast<int>(s) && seen.insert(v).second) steps_[s].release.push_back(v);
  }

  // ---- what the steps keep: constant operands prepared, one context per step ----
  runValues_.resize(values_.size());
  for (size_t v = 0; v < values_.size(); ++v)
    if (values_[v].constant) runValues_[v] = values_[v].constantValue;
  for (Step& step : steps_) {
    std::vector<const Tensor*> in;
    for (int v : step.inputs) in.push_back(v >= 0 ? &runValues_[v] : nullptr);
    if (step.entry->prepare) {
      std::vector<const Tensor*> constants;
      std::vector<const Shape*> shapes;
      for (size_t k = 0; k < step.inputs.size(); ++k) {
        constants.push_back(step.constantInputs[k] ? in[k] : nullptr);
        shapes.push_back(step.inputs[k] >= 0 ? &values_[step.inputs[k]].shape : nullptr);
      }
      NodeContext context(host, graph.node(step.node), model.opset(), std::move(constants));
      context.SetFusedLowerClamp(step.lowerClamp);
      context.SetFusedEpilogue(step.epilogue);
      context.SetKept(nullptr, step.constantInputs);
      try {
        step.kept = step.entry->prepare(context, shapes);
      } catch (...) {
        RethrowNamed(step.label);
      }
    }
    step.context = std::make_unique<NodeContext>(host, graph.node(step.node), model.opset(), std::move(in));
    step.context->SetPlannedOutputs(&step.planned);
    step.context->SetFusedLowerClamp(step.lowerClamp);
    step.context->SetFusedEpilogue(step.epilogue);
    step.context->SetKept(&step.kept, step.constantInputs);
  }
}

void Plan::CheckInputs(const std::map<std::string, Tensor>& inputs, std::vector<Tensor>& values) const {
  for (const auto& [name, tensor] : inputs) {
    bool known = false;
    for (int v : inputValues_) known |= values_[v].name == name;
    if (!known) throw ShapeError(model_.what() + ": '" + name + "' is not an input of this plan");
  }
  for (int v : inputValues_) {
    const Value& value = values_[v];
    auto it = inputs.find(value.name);
    if (it == inputs.end()) throw ShapeError(model_.what() + ": graph input '" + value.name + "' is not given");
    if (it->second.dtype() != value.dtype || it->second.shape() != value.shape)
      throw ShapeError("graph input '" + value.name + "' is given as " + DTypeName(it->second.dtype()) + " " +
                       ShapeString(it->second.shape()) + ", the plan is for " + DTypeName(value.dtype) + " " +
                       ShapeString(value.shape));
    values[v] = it->second;
  }
}

void Plan::ClearRunValues() {
  for (size_t v = 0; v < values_.size(); ++v)
    if (!values_[v].constant) runValues_[v] = Tensor();
}

std::vector<Tensor> Plan::Run(const std::map<std::string, Tensor>& inputs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = profiling_ ? Clock::now() : Clock::time_point{};
  std::vector<Tensor> outputs;
  int64_t unplanned = 0;
  try {
    CheckInputs(inputs, runValues_);
    auto finish = [&](Step& step, std::vector<Tensor>& out) {
      for (size_t k = 0; k < step.outputs.size() && k < out.size(); ++k) {
        const int v = step.outputs[k];
        if (v < 0) continue;
        if (out[k].dtype() != values_[v].dtype || out[k].shape() != values_[v].shape)
          throw ShapeError(step.label + ": output '" + values_[v].name + "' came out " + DTypeName(out[k].dtype()) +
                           " " + ShapeString(out[k].shape()) + ", planned " + DTypeName(values_[v].dtype) + " " +
                           ShapeString(values_[v].shape) + " (shapes that depend on the data are not planned)");
        // An output of its own buffer (not an input's, not one handed over
        // as a graph output) that is not the one the plan has for it was
        // allocated by this run.
        if (values_[v].root == v && !values_[v].handedOver && out[k].bytes() > 0 &&
            (k >= step.planned.size() || step.planned[k].raw() != out[k].raw()))
          ++unplanned;
        runValues_[v] = std::move(out[k]);
      }
      for (int v : step.release) runValues_[v] = Tensor();
    };
    auto runAlone = [&](Step& step) {
      std::vector<Tensor> out;
      try {
        out = step.entry->handler(*step.context);
      } catch (...) {
        RethrowNamed(step.label);
      }
      finish(step, out);
    };
    for (size_t s = 0; s < steps_.size(); ++s) {
      Step& step = steps_[s];
      const Clock::time_point start = profiling_ ? Clock::now() : Clock::time_point{};
      if (step.withNext) {
        Step& next = steps_[s + 1];
        std::vector<Tensor> outA, outB;
        bool ran = false;
        try {
          ran = RunConvNodesTogether(*step.context, *next.context, outA, outB);
        } catch (...) {
          RethrowNamed(step.label + " (run together with " + next.label + ")");
        }
        if (ran) {
          finish(step, outA);
          finish(next, outB);
        } else {
          runAlone(step);
          runAlone(next);
        }
        if (profiling_) {
          // The pair's time, half to each.
          const double half = std::chrono::duration<double>(Clock::now() - start).count() / 2;
          step.seconds += half;
          next.seconds += half;
          ++step.runs;
          ++next.runs;
        }
        ++s;
        continue;
      }
      runAlone(step);
      if (profiling_) {
        step.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++step.runs;
      }
    }
    outputs.reserve(outputValues_.size());
    for (int v : outputValues_) {
      const Value& value = values_[v];
      const Tensor& t = runValues_[v];
      if (value.constant || value.graphInput) {
        // The caller's outputs are never the plan's constants or its inputs.
        Tensor copy(t.dtype(), t.shape());
        if (copy.bytes()) std::memcpy(copy.raw(), t.raw(), copy.bytes());
        outputs.push_back(std::move(copy));
      } else {
        outputs.push_back(t);
      }
    }
  } catch (...) {
    ClearRunValues();
    throw;
  }
  // The plan holds nothing of this run between runs: not the caller's
  // inputs, not the outputs it hands over.
  ClearRunValues();
  unplannedOutputs_ = unplanned;
  if (profiling_) {
    runSeconds_ += std::chrono::duration<double>(Clock::now() - began).count();
    ++runs_;
  }
  return outputs;
}

std::vector<StepProfile> Plan::Profile() const {
  std::vector<StepProfile> profile;
  const onnx::GraphProto& graph = model_.proto().graph();
  for (const Step& step : steps_) {
    const onnx::NodeProto& node = graph.node(step.node);
    profile.push_back({node.name().empty() ? "#" + std::to_string(step.node) : node.name(), step.opType, step.seconds,
                       step.runs});
  }
  return profile;
}

}  // namespace jkhost::model
