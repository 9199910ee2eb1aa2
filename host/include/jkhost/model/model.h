// Whole ONNX models on the host: a Model is a checked graph, a Plan is that
// graph made ready for one set of input shapes (topological order, every
// tensor's shape, buffers shared between tensors whose lifetimes do not
// overlap, constants evaluated once, ReLUs, Clips and residual Adds fused into
// the convolutions before them, independent convolutions run side by side)
// and runs it as many times as asked.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jkhost/host.h"
#include "jkhost/model/op_table.h"
#include "jkhost/tensor.h"

namespace onnx {
class ModelProto;
}  // namespace onnx

namespace jkhost::model {

// A graph input or output as the model declares it.
struct ValueDecl {
  std::string name;
  int elemType = 0;                 // ONNX data type code, 0 when undeclared
  bool hasShape = false;
  std::vector<int64_t> dims;        // -1 where the dimension is symbolic or unknown
  std::vector<std::string> params;  // the symbol of each symbolic dimension ("" otherwise)
};

class Model {
 public:
  // Reads and checks a model file. MalformedError for a file that is not a
  // model (truncated, corrupt, no graph), UnsupportedError naming every node
  // whose op type the host does not have.
  static Model Load(const std::string& path);
  // Checks a parsed model; `what` names it in messages.
  Model(std::unique_ptr<onnx::ModelProto> proto, const std::string& what);
  ~Model();
  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;

  const onnx::ModelProto& proto() const { return *proto_; }
  const std::string& what() const { return what_; }
  int opset() const { return opset_; }
  // The graph inputs that no initializer provides, and the graph outputs.
  const std::vector<ValueDecl>& inputs() const { return inputs_; }
  const std::vector<ValueDecl>& outputs() const { return outputs_; }
  // Initializers by name (an initializer may also be a graph input it
  // provides a default for).
  const std::map<std::string, Tensor>& initializers() const { return initializers_; }
  int nodeCount() const { return static_cast<int>(entries_.size()); }
  // The op entry of node i.
  const OpEntry& entry(int node) const { return *entries_[node]; }

 private:
  std::unique_ptr<onnx::ModelProto> proto_;
  std::string what_;
  int opset_ = 0;
  std::vector<ValueDecl> inputs_;
  std::vector<ValueDecl> outputs_;
  std::map<std::string, Tensor> initializers_;
  std::vector<const OpEntry*> entries_;
};

struct PlanOptions {
  // Fuse a ReLU into the convolution or Add before it, and a Clip, an Add or
  // an Add and a ReLU or Clip into the convolution before them.
  bool fuse = true;
  // Run a convolution that waits on nothing the one before it computes (a
  // residual block's 1 x 1 downsample beside its first 3 x 3) together with
  // that one, as one parallel run.
  bool together = true;
};

// Time spent in one planned step over the runs since profiling was enabled.
struct StepProfile {
  std::string node;    // node name, or "#index" when it has none
  std::string opType;  // "Conv+Relu", "Conv+Clip", "Conv+Add+Relu" for fused steps
  double seconds = 0;
  int64_t runs = 0;
};

// A plan refers to its model and host, which must outlive it (and the model
// must not be moved). One Run at a time: the runs share the plan's buffers.
class Plan {
 public:
  // Plans the model for the shapes and data types of `inputs` (a tensor for
  // every graph input that no initializer provides; may override an
  // initializer that is also a graph input). Planning evaluates the graph
  // once on these inputs. Errors name the node at fault.
  Plan(Host& host, const Model& model, const std::map<std::string, Tensor>& inputs, PlanOptions options = {});
  ~Plan();
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  // Runs the graph on inputs of the planned shapes and data types; the
  // outputs in the order of the graph outputs. The outputs are the caller's:
  // later runs do not write into them.
  std::vector<Tensor> Run(const std::map<std::string, Tensor>& inputs);

  // What the plan holds.
  size_t stepCount() const;
  int fusedCount() const { return fused_; }
  int foldedCount() const { return folded_; }
  // Convolution steps that run together with the one before them.
  int togetherCount() const { return together_; }
  // Steps whose handler keeps something from run to run (prepared weights).
  size_t keptCount() const;
  size_t arenaBytes() const { return arenaBytes_; }      // the shared buffers
  size_t tensorBytes() const { return tensorBytes_; }    // the same tensors, one buffer each
  const std::vector<std::string>& outputNames() const { return outputNames_; }
  // The step outputs of the last run that went into a buffer the run
  // allocated rather than the plan's (the graph outputs, which are the
  // caller's, and views of other tensors aside): 0 once every step writes
  // into its planned buffer.
  int64_t unplannedOutputs() const { return unplannedOutputs_; }

  // Times every step of the following runs.
  void SetProfiling(bool on) { profiling_ = on; }
  std::vector<StepProfile> Profile() const;
  // The whole of the profiled runs, from the check of the inputs to the
  // outputs handed over: beyond the steps' own time, what the runner spends
  // between them.
  double profiledRunSeconds() const { return runSeconds_; }
  int64_t profiledRuns() const { return runs_; }

 private:
  struct Value;
  struct Step;
  void CheckInputs(const std::map<std::string, Tensor>& inputs, std::vector<Tensor>& values) const;
  void ClearRunValues();
  // Fuses the Add and Clip steps after a Conv into it (model.cpp); the graph
  // nodes of the Conv steps that took them in are appended to fusedNodes.
  void FuseConvEpilogues(std::vector<int>& fusedNodes);

  Host& host_;
  const Model& model_;
  std::vector<Value> values_;
  std::vector<Step> steps_;
  std::vector<int> inputValues_;   // graph inputs, by value id
  std::vector<int> outputValues_;  // graph outputs, by value id
  std::vector<std::string> outputNames_;
  std::vector<Tensor> arena_;
  // Every value during a run, by value id: the constants stay from run to
  // run, the rest is cleared once a run ends. The steps' contexts point here.
  std::vector<Tensor> runValues_;
  int fused_ = 0;
  int folded_ = 0;
  int together_ = 0;
  size_t arenaBytes_ = 0;
  size_t tensorBytes_ = 0;
  int64_t unplannedOutputs_ = 0;
  bool profiling_ = false;
  double runSeconds_ = 0;
  int64_t runs_ = 0;
};

}  // namespace jkhost::model
