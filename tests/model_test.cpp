// The model runner: whole networks against torch, planning refusals, broken
// files, fusion and buffer sharing, and the graph glue operators on small
// graphs against a double-precision reference.
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include <unistd.h>

#include "jkhost/errors.h"
#include "jkhost/model/model.h"
#include "jkhost/model/tensor_proto.h"
#include "jkhost/ops/conv.h"
#include "jkhost/ops/lstm.h"
#include "jkhost/ops/matmul.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using jkhost::DType;
using jkhost::Shape;
using jkhost::Tensor;
using jkhost::model::Model;
using jkhost::model::Plan;

// The counts are 1, 2 and the machine's thread count when that is above 2, so 8 threads give {1,
// 2, 8}. hardware_concurrency may return 0 when it cannot tell, and the max turns that into 1. One
// worker comes first, so a test that keeps its first result as the reference compares the splits
// against the unsplit run.
std::vector<int> ModelWorkerCounts() {
  int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts = {1, 2};
  if (all > 2) counts.push_back(all);
  return counts;
}

// ---------------------------------------------------------------------------
// Hand-made graphs.

class Graph {
 public:
  // The opset decides how nodes must be written: from opset 11 on Clip takes its bounds as inputs,
  // before that as attributes. A test that needs the attribute form passes a lower number, as the
  // fusion cases do with 9.
  explicit Graph(int opset = 13) {
    model_.set_ir_version(8);
    auto* import = model_.add_opset_import();
    import->set_domain("");
    import->set_version(opset);
    model_.mutable_graph()->set_name("test");
  }
  // Mutable access for what the builder calls do not cover, such as appending an input to a node
  // already added or reaching a node by its index.
  onnx::GraphProto& graph() { return *model_.mutable_graph(); }

  // A negative entry in dims declares a symbolic dimension. As with Output and Init, the builder
  // itself comes back, so calls can be chained.
  Graph& Input(const std::string& name, int elemType, const Shape& dims) {
    Declare(graph().add_input(), name, elemType, dims);
    return *this;
  }
  // Only the name is recorded, without type or shape, so a graph built here never states what its
  // outputs should look like.
  Graph& Output(const std::string& name) {
    graph().add_output()->set_name(name);
    return *this;
  }
  // An initializer is a constant of the graph. The same tensor passed through Input instead
  // becomes a value given at run time, and several tests build both forms to compare prepared with
  // unprepared weights.
  Graph& Init(const std::string& name, const Tensor& t) {
    onnx::TensorProto* p = graph().add_initializer();
    ToProto(t, name, p);
    return *this;
  }
  // Nodes are stored in the order of the calls. The returned reference points into model_ and is
  // meant for adding attributes; it stays valid while further nodes are added, because the
  // repeated field holds its messages by pointer.
  onnx::NodeProto& Node(const std::string& op, const std::vector<std::string>& in, const std::vector<std::string>& out,
                        const std::string& name = "") {
    onnx::NodeProto* n = graph().add_node();
    n->set_op_type(op);
    n->set_name(name);
    for (const auto& s : in) n->add_input(s);
    for (const auto& s : out) n->add_output(s);
    return *n;
  }
  // The model receives its own copy of the proto, so the graph can still be changed, serialized or
  // built again. Building can already throw: unknown operators and attributes the opset does not
  // define are refused here, before there is a plan.
  Model Build() const { return Model(std::make_unique<onnx::ModelProto>(model_), "test graph"); }
  std::string Bytes() const { return model_.SerializeAsString(); }

  // Public and static because AttrTensor needs it as well. The tensor's memory is copied as it
  // lies into raw_data, which ONNX defines as little-endian, so this holds on little-endian hosts.
  // A tensor of rank 0 gets no dims and is thereby a scalar.
  static void ToProto(const Tensor& t, const std::string& name, onnx::TensorProto* p) {
    p->set_name(name);
    p->set_data_type(jkhost::model::ElementTypeCode(t.dtype()));
    for (int64_t d : t.shape()) p->add_dims(d);
    p->set_raw_data(t.raw(), t.bytes());
  }

 private:
  static void Declare(onnx::ValueInfoProto* v, const std::string& name, int elemType, const Shape& dims) {
    v->set_name(name);
    auto* tt = v->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(elemType);
    auto* shape = tt->mutable_shape();
    for (int64_t d : dims) {
      // Symbolic dimensions all get the name N. In ONNX equal names mean equal sizes, so two
      // negative entries in one graph would declare dimensions that agree.
      if (d < 0) {
        shape->add_dim()->set_dim_param("N");
      } else {
        shape->add_dim()->set_dim_value(d);
      }
    }
  }
  onnx::ModelProto model_;
};

// The helpers set the type field next to the value because an ONNX attribute has a separate field
// per kind, and the type says which one counts.
void AttrInt(onnx::NodeProto& n, const char* name, int64_t v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(v);
}
void AttrFloat(onnx::NodeProto& n, const char* name, float v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::FLOAT);
  a->set_f(v);
}
void AttrInts(onnx::NodeProto& n, const char* name, const std::vector<int64_t>& v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a->add_ints(x);
}
void AttrTensor(onnx::NodeProto& n, const char* name, const Tensor& t) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::TENSOR);
  Graph::ToProto(t, "", a->mutable_t());
}

// These are ONNX's element numbers, as Graph::Input takes them. A jkhost DType has to go through
// ElementTypeCode first.
constexpr int kF32 = onnx::TensorProto::FLOAT;
constexpr int kI64 = onnx::TensorProto::INT64;

// The default range spans zero, so a ReLU or Clip fed with these values has something to cut and
// something to pass.
Tensor RandomF32(const Shape& shape, uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
  return Tensor::F32(shape, jktest::RandomFloats(static_cast<size_t>(jkhost::ElementCount(shape)), seed, lo, hi));
}

// Type and shape are compared first, so that a.bytes() is also the length of b when memcmp runs.
// Comparing bytes is stricter than comparing floats in one way and looser in another: -0 differs
// from +0, while a NaN equals a NaN of the same payload.
bool SameBits(const Tensor& a, const Tensor& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && std::memcmp(a.raw(), b.raw(), a.bytes()) == 0;
}

// ---------------------------------------------------------------------------
// Whole models against torch.

std::string ModelDir(const std::string& name) {
  // Returns the directory of a generated network, making it on first use. output_0.pb serves as
  // the mark that the model is there: while it exists the generator is not started, so later tests
  // and later runs of the binary reuse the files.
  const std::string out = std::string(JK_MODEL_DIR);
  const std::string command = std::string("'") + JK_MAKE_MODELS + "' '" + out + "' " + name + " >'" + out + "-" + name +
                              ".log' 2>&1";
  // This must come before the command. It also creates the parent of the directory, which is where
  // the shell opens the log file.
  fs::create_directories(out);
  if (!fs::exists(fs::path(out) / name / "output_0.pb")) {
    int status = std::system(command.c_str());
    // ADD_FAILURE rather than ASSERT, since ASSERT macros return without a value and this function
    // returns a string. The path is handed back even after a failure, so CheckAgainstTorch asserts
    // on the file again.
    if (status != 0) ADD_FAILURE() << "make-models failed (" << status << "), see " << out << "-" << name << ".log";
  }
  return (fs::path(out) / name).string();
}

// Reads the elements as float, so the tensor must be F32. An empty tensor gives 0.
double MaxAbs(const Tensor& t) {
  double m = 0;
  for (int64_t i = 0; i < t.size(); ++i) m = std::max(m, std::fabs(static_cast<double>(t.data<float>()[i])));
  return m;
}

// Loads a network with the input and output recorded for it, then runs it twice for each worker
// count. The values have to be near torch's, and the bits have to agree among all of these runs.
void CheckAgainstTorch(const std::string& name) {
  const std::string dir = ModelDir(name);
  ASSERT_TRUE(fs::exists(fs::path(dir) / "output_0.pb")) << dir;
  Model model = Model::Load((fs::path(dir) / "model.onnx").string());
  jkhost::model::LoadedTensor input = jkhost::model::LoadTensorFile((fs::path(dir) / "input_0.pb").string(), "input");
  jkhost::model::LoadedTensor expected =
      jkhost::model::LoadTensorFile((fs::path(dir) / "output_0.pb").string(), "output");
  ASSERT_TRUE(input.host && expected.host);
  ASSERT_EQ(model.inputs().size(), 1u);
  std::map<std::string, Tensor> inputs = {{model.inputs()[0].name, *input.host}};
  // The tolerance is absolute and taken from the largest output: with a peak of 20 each element
  // may be off by 2e-3. Elements near zero are thus not held to a relative error they could not
  // meet after many layers of rounding.
  const double scale = MaxAbs(*expected.host);
  // An all-zero expectation would make the tolerance 0 and say nothing about the network.
  ASSERT_GT(scale, 0);
  std::optional<Tensor> first;
  for (int workers : ModelWorkerCounts()) {
    jkhost::Host& host = jktest::HostWith(workers);
    Plan plan(host, model, inputs);
    // The second run meets the plan's buffers filled with the first run's values, so a step that
    // depended on fresh memory would show up as a difference in bits.
    for (int run = 0; run < 2; ++run) {
      std::vector<Tensor> out = plan.Run(inputs);
      ASSERT_EQ(out.size(), 1u);
      const Tensor& y = out[0];
      ASSERT_EQ(y.shape(), expected.host->shape());
      double worst = 0;
      for (int64_t i = 0; i < y.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(y.data<float>()[i]) - expected.host->data<float>()[i]));
      EXPECT_LE(worst, 1e-4 * scale) << name << ", " << workers << " workers, run " << run;
      // Every step but the one handing over the graph output writes into
      // the plan's buffers: a run allocates no output of its own.
      EXPECT_EQ(plan.unplannedOutputs(), 0) << name << ", " << workers << " workers, run " << run;
      // The reference is the first run on one worker; later runs and the other worker counts are
      // held to its bits.
      if (!first) {
        first = y;
      } else {
        EXPECT_TRUE(SameBits(*first, y)) << name << ": " << workers << " workers, run " << run
                                         << " differ in bits from the first run";
      }
    }
  }
}

TEST(ModelRunner, ResNet18AgreesWithTorch) { CheckAgainstTorch("resnet18"); }
TEST(ModelRunner, MobileNetV2AgreesWithTorch) { CheckAgainstTorch("mobilenetv2"); }

// The fused steps (Conv+Clip, Conv+Add, Conv+Add+Relu) give both networks
// the bits of the plan that fuses nothing, on 1, 2 and 7 workers.
TEST(ModelRunner, FusedNetworksKeepTheUnfusedBits) {
  struct Case {
    const char* name;
    const char* step;
    int steps;  // fused steps of that kind
  };
  // The counts follow from the architectures. MobileNetV2 has one ReLU6 after its first
  // convolution, one in its first block, two in each of the 16 other blocks and one after the last
  // convolution: 1 + 1 + 32 + 1 = 35. ResNet-18 has 8 residual blocks, each ending in an addition
  // and a ReLU.
  for (const Case& c : {Case{"mobilenetv2", "Conv+Clip", 35}, Case{"resnet18", "Conv+Add+Relu", 8}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = ModelDir(c.name);
    Model model = Model::Load((fs::path(dir) / "model.onnx").string());
    jkhost::model::LoadedTensor input = jkhost::model::LoadTensorFile((fs::path(dir) / "input_0.pb").string(), "input");
    ASSERT_TRUE(input.host);
    std::map<std::string, Tensor> inputs = {{model.inputs()[0].name, *input.host}};
    for (int workers : jktest::WorkerCounts()) {
      SCOPED_TRACE(::testing::Message() << workers << " workers");
      jkhost::Host& host = jktest::HostWith(workers);
      Plan fused(host, model, inputs);
      jkhost::model::PlanOptions plain;
      plain.fuse = false;
      Plan unfused(host, model, inputs, plain);
      // Profiling has to be on before the run whose steps are counted. The unfused plan needs
      // none, as only its output is used.
      fused.SetProfiling(true);
      EXPECT_TRUE(SameBits(fused.Run(inputs)[0], unfused.Run(inputs)[0]));
      int steps = 0;
      for (const jkhost::model::StepProfile& p : fused.Profile()) steps += p.opType == c.step;
      EXPECT_EQ(steps, c.steps);
    }
  }
}
TEST(ModelRunner, BidirectionalLstmAgreesWithTorch) {
  if (!jkhost::model::OpTable().count("LSTM")) {
    // Every other op of the exported graph is there: the refusal names LSTM alone.
    const std::string dir = ModelDir("lstm");
    // The message is compared as a whole rather than searched for words. Any further unknown
    // operator would be listed in it as well and break the equality.
    try {
      Model::Load((fs::path(dir) / "model.onnx").string());
      ADD_FAILURE() << "the model loads without an LSTM operator";
    } catch (const jkhost::UnsupportedError& e) {
      EXPECT_EQ(std::string(e.what()), "unknown op LSTM (nodes '/lstm/LSTM', '/lstm/LSTM_1')");
    }
    GTEST_SKIP() << "the LSTM operator is not registered in this build";
  }
  CheckAgainstTorch("lstm");
}

// An LSTM node whose W and R are initializers prepares them once and keeps
// them for the plan's later runs; given as graph inputs they are reordered
// on every run. Every form gives the bits of the operator called directly.
TEST(ModelRunner, LstmKeepsPreparedWeightsOfInitializers) {
  if (!jkhost::model::OpTable().count("LSTM")) GTEST_SKIP() << "the LSTM operator is not registered in this build";
  // W holds four gates per direction and is [2, 80, 33], R is [2, 80, 20], and B, with a bias for
  // W and one for R, is [2, 160]. The input size 33 and hidden size 20 are not multiples of 8, so
  // vector loops over them are left with a remainder.
  const int64_t seq = 7, batch = 5, input = 33, hidden = 20;
  const Tensor x = RandomF32({seq, batch, input}, 31, -1.0f, 1.0f);
  const Tensor w = RandomF32({2, 4 * hidden, input}, 32, -0.3f, 0.3f);
  const Tensor r = RandomF32({2, 4 * hidden, hidden}, 33, -0.3f, 0.3f);
  const Tensor b = RandomF32({2, 8 * hidden}, 34, -0.5f, 0.5f);
  jkhost::LSTMAttributes a;
  a.direction = "bidirectional";
  // One direct call on one worker serves as the reference for both forms and all worker counts.
  // The four null operands are the optional inputs that the node below leaves out too.
  const jkhost::LSTMOutputs direct =
      jkhost::LSTM(jktest::HostWith(1), x, w, r, &b, nullptr, nullptr, nullptr, nullptr, a);
  for (bool constant : {true, false}) {
    SCOPED_TRACE(constant ? "W and R initializers" : "W and R graph inputs");
    Graph g;
    // b is an initializer in both forms. With w and r as graph inputs the kept count must still
    // stay 0, so a constant bias alone keeps nothing.
    g.Input("x", onnx::TensorProto::FLOAT, {seq, batch, input}).Init("b", b);
    if (constant) {
      g.Init("w", w).Init("r", r);
    } else {
      g.Input("w", onnx::TensorProto::FLOAT, w.shape()).Input("r", onnx::TensorProto::FLOAT, r.shape());
    }
    g.Output("y").Output("yh").Output("yc");
    onnx::NodeProto& n = g.Node("LSTM", {"x", "w", "r", "b"}, {"y", "yh", "yc"}, "lstm");
    onnx::AttributeProto* dir = n.add_attribute();
    dir->set_name("direction");
    dir->set_type(onnx::AttributeProto::STRING);
    dir->set_s("bidirectional");
    AttrInt(n, "hidden_size", hidden);
    Model m = g.Build();
    std::map<std::string, Tensor> in = {{"x", x}};
    // The plan is made from this map as well as run with it, and refuses a graph input that is not
    // given, so the weights must be in it before the plan is built.
    if (!constant) in.insert({{"w", w}, {"r", r}});
    for (int workers : ModelWorkerCounts()) {
      SCOPED_TRACE(workers);
      Plan plan(jktest::HostWith(workers), m, in);
      // Nothing is kept right after planning: the LSTM prepares its weights during the first run.
      // Conv, Gemm and MatMul differ here, as theirs are counted before any run.
      EXPECT_EQ(plan.keptCount(), 0u);
      for (int run = 0; run < 2; ++run) {
        const std::vector<Tensor> out = plan.Run(in);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_TRUE(SameBits(out[0], direct.y)) << "run " << run;
        EXPECT_TRUE(SameBits(out[1], direct.yH)) << "run " << run;
        EXPECT_TRUE(SameBits(out[2], direct.yC)) << "run " << run;
        // One node accounts for one kept entry, covering W and R together. The count must still be
        // 1 after the second run, which shows that the entry is reused and not added again.
        EXPECT_EQ(plan.keptCount(), constant ? 1u : 0u);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Refusals.

template <typename Error>
void ExpectRefusal(const std::function<void()>& f, const std::vector<std::string>& words) {
  // Runs f and expects an exception of type Error, or derived from it, whose message contains each
  // of the words in any order. The handler for Error has to stand before the one for
  // std::exception, which would otherwise take every refusal and report the wrong kind.
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    for (const std::string& w : words) EXPECT_NE(std::string(e.what()).find(w), std::string::npos) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong kind of error: " << e.what();
  }
}

// The refusal comes from Build, so no plan is needed. FancyOp occurs twice with another unknown
// operator in between; finding all three node names in one message shows that the check goes on
// after its first hit and groups nodes by operator.
TEST(ModelRunner, UnknownOpsAreListedAllAtOnce) {
  Graph g;
  g.Input("x", kF32, {2, 3}).Output("z");
  g.Node("Relu", {"x"}, {"a"}, "first");
  g.Node("FancyOp", {"a"}, {"b"}, "fancy1");
  g.Node("OtherOp", {"b"}, {"c"}, "other");
  g.Node("FancyOp", {"c"}, {"z"}, "fancy2");
  ExpectRefusal<jkhost::UnsupportedError>([&] { g.Build(); },
                                          {"unknown op FancyOp", "'fancy1'", "'fancy2'", "unknown op OtherOp", "'other'"});
}

// Each block builds one small graph with a single fault and expects an error that names the node
// or the tensor. Except for the undefined attribute, Build accepts these graphs and the refusal
// comes from Plan or, for one, from Run.
TEST(ModelRunner, PlanningRefusesWithTheNodeNamed) {
  jkhost::Host& host = jktest::HostWith(2);
  std::map<std::string, Tensor> in = {{"x", RandomF32({2, 3}, 1)}};
  {  // mismatched shapes
    Graph g;
    // The last dimensions are 3 and 4 and neither is 1, so the two shapes cannot broadcast.
    g.Input("x", kF32, {2, 3}).Output("y").Init("b", RandomF32({4}, 2));
    g.Node("Add", {"x", "b"}, {"y"}, "badd");
    Model m = g.Build();
    ExpectRefusal<jkhost::ShapeError>([&] { Plan(host, m, in); }, {"'badd'", "[2, 3]", "[4]"});
  }
  {  // a cycle
    Graph g;
    g.Input("x", kF32, {2, 3}).Output("y");
    // loop_a needs c, which loop_c makes from a, which loop_a makes: neither can run first. tail
    // gives the graph output a producer, so the cycle is the only thing wrong.
    g.Node("Add", {"x", "c"}, {"a"}, "loop_a");
    g.Node("Relu", {"a"}, {"c"}, "loop_c");
    g.Node("Relu", {"a"}, {"y"}, "tail");
    Model m = g.Build();
    ExpectRefusal<jkhost::model::MalformedError>([&] { Plan(host, m, in); }, {"cycle", "'loop_a'", "'loop_c'"});
  }
  {  // a node input nothing produces
    Graph g;
    g.Input("x", kF32, {2, 3}).Output("y");
    g.Node("Add", {"x", "ghost"}, {"y"}, "haunted");
    Model m = g.Build();
    ExpectRefusal<jkhost::model::MalformedError>([&] { Plan(host, m, in); }, {"'haunted'", "'ghost'"});
  }
  {  // a graph input not given, one given of the wrong shape, one the graph does not have
    Graph g;
    g.Input("x", kF32, {2, 3}).Input("w", kF32, {2, 3}).Output("y");
    g.Node("Add", {"x", "w"}, {"y"}, "sum");
    Model m = g.Build();
    // The map holds x alone, while this graph also declares w.
    ExpectRefusal<jkhost::ShapeError>([&] { Plan(host, m, in); }, {"'w'", "not given"});
    std::map<std::string, Tensor> wrong = {{"x", RandomF32({2, 3}, 1)}, {"w", RandomF32({3, 2}, 1)}};
    ExpectRefusal<jkhost::ShapeError>([&] { Plan(host, m, wrong); }, {"'w'", "[3, 2]", "[2, 3]"});
    std::map<std::string, Tensor> extra = {{"x", in["x"]}, {"w", in["x"]}, {"v", in["x"]}};
    ExpectRefusal<jkhost::ShapeError>([&] { Plan(host, m, extra); }, {"'v'"});
    std::map<std::string, Tensor> ok = {{"x", in["x"]}, {"w", in["x"]}};
    Plan plan(host, m, ok);
    // These inputs fit each other and would add without trouble, but the plan was made for [2, 3].
    // A plan is bound to the shapes it was made with, even where the operator could compute
    // others.
    std::map<std::string, Tensor> other = {{"x", RandomF32({1, 3}, 1)}, {"w", RandomF32({1, 3}, 1)}};
    ExpectRefusal<jkhost::ShapeError>([&] { plan.Run(other); }, {"the plan is for", "[2, 3]"});
  }
  {  // an attribute value the host does not compute, and one the opset does not define
    Graph g;
    g.Input("x", kF32, {2, 3}).Output("y");
    // Cast to double is valid ONNX, so the model builds and planning refuses it as unsupported.
    // The attribute alpha below is not part of Relu at all, which makes that model malformed, and
    // Build already throws.
    AttrInt(g.Node("Cast", {"x"}, {"y"}, "to_double"), "to", onnx::TensorProto::DOUBLE);
    Model m = g.Build();
    ExpectRefusal<jkhost::UnsupportedError>([&] { Plan(host, m, in); }, {"'to_double'", "double"});
    Graph h;
    h.Input("x", kF32, {2, 3}).Output("y");
    AttrInt(h.Node("Relu", {"x"}, {"y"}, "odd"), "alpha", 1);
    ExpectRefusal<jkhost::model::MalformedError>([&] { h.Build(); }, {"'odd'", "alpha"});
  }
  {  // a Tile whose output would pass 2^63 elements (a fuzzed case overflowed here)
    Graph g;
    // The repeat count itself fits into int64, but the first output dimension would be 2 times it,
    // about 1.66e19, and 2^63 is about 9.22e18. Multiplied without a check, the size would wrap to
    // a negative number.
    g.Input("x", kF32, {2, 3}).Output("y").Init("r", Tensor::I64({2}, {8317981847329328642, 1}));
    g.Node("Tile", {"x", "r"}, {"y"}, "huge");
    Model m = g.Build();
    ExpectRefusal<jkhost::ShapeError>([&] { Plan(host, m, in); }, {"'huge'", "2^63"});
  }
  {  // two producers of one tensor
    Graph g;
    g.Input("x", kF32, {2, 3}).Output("y");
    g.Node("Relu", {"x"}, {"y"}, "one");
    // Both nodes write y. The message must name the two of them, so that a reader of the error
    // finds the clash from either side.
    g.Node("Neg", {"x"}, {"y"}, "two");
    Model m = g.Build();
    ExpectRefusal<jkhost::model::MalformedError>([&] { Plan(host, m, in); }, {"'two'", "'one'"});
  }
}

// The dimension given as -1 is stored under the name N, and the model reports both: -1 in dims and
// N in params. The plan then takes its size from the tensor, here 5.
TEST(ModelRunner, DynamicInputNeedsAGivenShape) {
  Graph g;
  g.Input("x", kF32, {-1, 3}).Output("y");
  g.Node("Relu", {"x"}, {"y"});
  Model m = g.Build();
  ASSERT_EQ(m.inputs().size(), 1u);
  EXPECT_EQ(m.inputs()[0].dims, (std::vector<int64_t>{-1, 3}));
  EXPECT_EQ(m.inputs()[0].params[0], "N");
  // Given, the symbolic dimension takes the input's size.
  Plan plan(jktest::HostWith(1), m, {{"x", RandomF32({5, 3}, 3)}});
  EXPECT_EQ(plan.Run({{"x", RandomF32({5, 3}, 3)}})[0].shape(), (Shape{5, 3}));
}

// Every truncation and many corruptions of a small model, and of a real one:
// an error or a model that runs, never a crash.
TEST(ModelRunner, BrokenFilesGiveAnErrorAndNoCrash) {
  Graph g;
  g.Input("x", kF32, {1, 2, 5, 5}).Output("y").Init("w", RandomF32({3, 2, 3, 3}, 4)).Init("b", RandomF32({3}, 5));
  AttrInts(g.Node("Conv", {"x", "w", "b"}, {"c"}, "conv"), "pads", {1, 1, 1, 1});
  g.Node("Relu", {"c"}, {"r"}, "relu");
  g.Node("Flatten", {"r"}, {"y"}, "flat");
  const std::string bytes = g.Bytes();
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's file.
  const fs::path dir = fs::temp_directory_path() / ("jk_model_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "m.onnx").string();
  auto write = [&](const std::string& data) {
    // The stream is a temporary and closes at the end of the statement, so the data is on its way
    // out of the buffer before Load opens the file. Truncating matters because a shorter model may
    // follow a longer one.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
  };
  std::map<std::string, Tensor> in = {{"x", RandomF32({1, 2, 5, 5}, 6)}};
  int errors = 0, ran = 0;
  // A model that still loads is also planned and run, since damage may show only there. Any
  // std::exception counts as a refusal; a crash would end the whole test program.
  auto attempt = [&](const std::string& data) {
    write(data);
    try {
      Model m = Model::Load(file);
      Plan plan(jktest::HostWith(2), m, in);
      plan.Run(in);
      ++ran;
    } catch (const std::exception&) {
      ++errors;
    }
  };
  // The prefixes run from the empty file to all bytes but the last. The intact model is not among
  // them.
  for (size_t n = 0; n < bytes.size(); ++n) attempt(bytes.substr(0, n));
  // The generator has a fixed seed and its sequence is laid down by the C++ standard, so a
  // corruption that fails can be repeated.
  std::mt19937 random(7);
  for (int k = 0; k < 300; ++k) {
    std::string data = bytes;
    // Three bytes are overwritten with random values. A position may come up twice or get the byte
    // it already held, so a variant can equal the original, and these 300 attempts need not all
    // fail.
    for (int flips = 0; flips < 3; ++flips) data[random() % data.size()] = static_cast<char>(random());
    attempt(data);
  }
  // A lower bound against a loader that lets damage through: for a model of 1000 bytes there are
  // 1300 attempts, and more than 500 must be refused.
  EXPECT_GT(errors, static_cast<int>(bytes.size()) / 2);
  // The empty file is a valid (empty) message but no model.
  write("");
  EXPECT_THROW(Model::Load(file), jkhost::model::MalformedError);
  // A real model cut short, and its first bytes overwritten.
  const std::string resnet = (fs::path(ModelDir("resnet18")) / "model.onnx").string();
  std::string real = jkhost::model::ReadFile(resnet, "resnet");
  write(real.substr(0, real.size() / 2));
  EXPECT_THROW(Model::Load(file), jkhost::model::MalformedError);
  std::string garbled = real;
  // In protobuf's variable-length integers a set top bit means that another byte follows, and ten
  // bytes are the longest allowed. A run of 0xff therefore never ends the first tag, and parsing
  // must fail at once.
  for (size_t i = 0; i < 64; ++i) garbled[i] = static_cast<char>(0xff);
  write(garbled);
  EXPECT_THROW(Model::Load(file), jkhost::model::MalformedError);
  EXPECT_THROW(Model::Load((dir / "missing.onnx").string()), jkhost::model::MalformedError);
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Fusion and buffers.

TEST(ModelRunner, ReluFusesIntoConvWithTheSameBits) {
  struct Case {
    const char* name;
    const char* tail;      // Relu, Clip0inf, Clip06
    bool extraReader;      // the conv output is read by another node too
    // What fusedCount should report, which is the number of nodes absorbed into another step.
    int fused;
  };
  const Case cases[] = {
      {"relu", "Relu", false, 1},
      {"clip 0..inf", "Clip0inf", false, 1},
      {"clip 0..6", "Clip06", false, 1},  // into the epilogue, not the clamp
      {"relu, conv output read twice", "Relu", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    g.Input("x", kF32, {1, 4, 9, 9}).Output("y").Init("w", RandomF32({8, 4, 3, 3}, 11)).Init("b", RandomF32({8}, 12));
    // The bounds are scalars and initializers, thus known when the plan is made. All three are in
    // the graph for each case, whether its tail uses them or not.
    g.Init("zero", Tensor::F32({}, {0.0f})).Init("inf", Tensor::F32({}, {INFINITY})).Init("six", Tensor::F32({}, {6.0f}));
    g.Node("Conv", {"x", "w", "b"}, {"c"}, "conv");
    std::string t = c.tail;
    if (t == "Relu") g.Node("Relu", {"c"}, {"r"}, "act");
    if (t == "Clip0inf") g.Node("Clip", {"c", "zero", "inf"}, {"r"}, "act");
    if (t == "Clip06") g.Node("Clip", {"c", "zero", "six"}, {"r"}, "act");
    // Here the values of c before the activation are still needed by the addition. A convolution
    // that clamped its own output would lose them, so nothing may be fused.
    if (c.extraReader) {
      g.Node("Add", {"r", "c"}, {"y"}, "skip");
    } else {
      g.Node("Identity", {"r"}, {"y"}, "out");
    }
    Model m = g.Build();
    std::map<std::string, Tensor> in = {{"x", RandomF32({1, 4, 9, 9}, 13)}};
    for (int workers : ModelWorkerCounts()) {
      Plan fused(jktest::HostWith(workers), m, in);
      jkhost::model::PlanOptions plain;
      plain.fuse = false;
      Plan unfused(jktest::HostWith(workers), m, in, plain);
      EXPECT_EQ(fused.fusedCount(), c.fused);
      EXPECT_EQ(unfused.fusedCount(), 0);
      EXPECT_TRUE(SameBits(fused.Run(in)[0], unfused.Run(in)[0])) << workers << " workers";
    }
  }
}

// A Clip, an Add of a tensor of the output's shape, and an Add followed by a
// ReLU or Clip, fused into the convolution before them, give the unfused
// graph's bits: NaN and infinities in the input (NaN sums) and in the added
// tensor, on 1, 2 and 7 workers. Not fused: an intermediate read by another
// node too or that is a graph output, an Add that broadcasts, a Clip bound
// that is not a constant. The fused step shows in the profile.
TEST(ModelRunner, AddAndClipFuseIntoConvWithTheSameBits) {
  struct Case {
    const char* name;
    int opset;
    // Note the order within a row: the output stands second, before the inputs, and also becomes
    // the node's name. Graph::Node takes the inputs first.
    std::vector<std::vector<std::string>> nodes;  // op, output, inputs... after "conv" made c from x
    std::vector<std::string> outputs;
    // Counts absorbed nodes, not fused steps: an addition followed by a ReLU gives 2 while the
    // profile shows a single Conv+Add+Relu.
    int fused;
    const char* step;  // the fused step's op in the profile, or null
  };
  const Case cases[] = {
      {"clip 0..6", 13, {{"Clip", "y", "c", "zero", "six"}}, {"y"}, 1, "Conv+Clip"},
      {"clip min only", 13, {{"Clip", "y", "c", "neg"}}, {"y"}, 1, "Conv+Clip"},
      {"clip attributes", 9, {{"Clip", "y", "c"}}, {"y"}, 1, "Conv+Clip"},
      {"add", 13, {{"Add", "y", "c", "r"}}, {"y"}, 1, "Conv+Add"},
      {"add then relu", 13, {{"Add", "s", "r", "c"}, {"Relu", "y", "s"}}, {"y"}, 2, "Conv+Add+Relu"},
      {"add then clip", 13, {{"Add", "s", "c", "r"}, {"Clip", "y", "s", "neg", "six"}}, {"y"}, 2, "Conv+Add+Clip"},
      {"relu, then add", 13, {{"Relu", "a", "c"}, {"Add", "y", "a", "r"}}, {"y"}, 2, "Conv+Relu+Add"},
      {"add of a conv computed after", 13,
       {{"Conv", "d", "x", "wd"}, {"Add", "s", "c", "d"}, {"Relu", "y", "s"}}, {"y"}, 2, "Conv+Add+Relu"},
      {"add of a conv computed before", 13, {{"Add", "y", "c", "x8"}}, {"y"}, 1, "Conv+Add"},
      {"conv read twice", 13, {{"Clip", "y", "c", "zero", "six"}, {"Add", "z", "c", "r"}}, {"y", "z"}, 0, nullptr},
      {"conv a graph output", 13, {{"Add", "y", "c", "r"}}, {"y", "c"}, 0, nullptr},
      {"add read twice", 13, {{"Add", "s", "c", "r"}, {"Clip", "y", "s", "zero", "six"}, {"Neg", "z", "s"}}, {"y", "z"}, 1,
       "Conv+Add"},
      {"add a graph output", 13, {{"Add", "s", "c", "r"}, {"Clip", "y", "s", "zero", "six"}}, {"y", "s"}, 1, "Conv+Add"},
      {"add broadcasts", 13, {{"Add", "y", "c", "rb"}}, {"y"}, 0, nullptr},
      {"bound not constant", 13, {{"Clip", "y", "c", "zero", "hi"}}, {"y"}, 0, nullptr},
  };
  // x has 324 elements in channels of 81 and r has 648, so all positions written below exist.
  Tensor x = RandomF32({1, 4, 9, 9}, 31), r = RandomF32({1, 8, 9, 9}, 32, -3, 3);
  for (int64_t i : {0, 7, 40, 200}) x.data<float>()[i] = NAN;
  // The two infinities of opposite sign lie side by side in one row of channel 1. A 3 x 3 window
  // can cover both, and when their weights have the same sign the sum is inf - inf, a NaN that
  // arises within the convolution.
  x.data<float>()[100] = INFINITY;
  x.data<float>()[101] = -INFINITY;
  // Element 0 becomes NaN, 37 infinity, 74 NaN and so on, which spreads the special values over
  // all channels and over different positions within a vector.
  for (int64_t i = 0; i < r.size(); i += 37) r.data<float>()[i] = i % 2 ? INFINITY : NAN;
  r.data<float>()[3] = -INFINITY;
  r.data<float>()[4] = -0.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g(c.opset);
    // r and hi are declared in every case, though many do not read them. That lets one input map
    // serve the whole table.
    g.Input("x", kF32, {1, 4, 9, 9}).Input("r", kF32, {1, 8, 9, 9}).Input("hi", kF32, {});
    for (const std::string& out : c.outputs) g.Output(out);
    g.Init("w", RandomF32({8, 4, 3, 3}, 33)).Init("b", RandomF32({8}, 34)).Init("wd", RandomF32({8, 4, 1, 1}, 35));
    g.Init("zero", Tensor::F32({}, {0.0f})).Init("six", Tensor::F32({}, {6.0f})).Init("neg", Tensor::F32({}, {-1.5f}));
    g.Init("rb", RandomF32({1, 8, 1, 1}, 36)).Init("w8", RandomF32({8, 4, 1, 1}, 37));
    AttrInts(g.Node("Conv", {"x", "w", "b"}, {"c"}, "conv"), "pads", {1, 1, 1, 1});
    g.Node("Conv", {"x", "w8"}, {"x8"}, "conv8");
    for (const auto& n : c.nodes) {
      onnx::NodeProto& node = g.Node(n[0], std::vector<std::string>(n.begin() + 2, n.end()), {n[1]}, n[1]);
      // The attribute form has no bound inputs in its row, so the bounds are put on the node here.
      // -0.25 and 0.75 lie well inside the range of the convolution's results and do cut values.
      if (c.opset < 11 && n[0] == "Clip") AttrFloat(node, "min", -0.25f), AttrFloat(node, "max", 0.75f);
    }
    Model m = g.Build();
    std::map<std::string, Tensor> in = {{"x", x}, {"r", r}, {"hi", Tensor::F32({}, {2.0f})}};
    for (int workers : jktest::WorkerCounts()) {
      SCOPED_TRACE(::testing::Message() << workers << " workers");
      Plan fused(jktest::HostWith(workers), m, in);
      jkhost::model::PlanOptions plain;
      plain.fuse = false;
      Plan unfused(jktest::HostWith(workers), m, in, plain);
      EXPECT_EQ(fused.fusedCount(), c.fused);
      fused.SetProfiling(true);
      for (int run = 0; run < 2; ++run) {
        const std::vector<Tensor> a = fused.Run(in), b = unfused.Run(in);
        ASSERT_EQ(a.size(), b.size());
        for (size_t k = 0; k < a.size(); ++k) EXPECT_TRUE(SameBits(a[k], b[k])) << "output " << k << ", run " << run;
      }
      int steps = 0;
      // The test for null comes first because opType cannot be compared with a null string. Two
      // runs were made, yet the expected count is 1: the profile has one entry per step, not one
      // per execution.
      for (const jkhost::model::StepProfile& p : fused.Profile()) steps += c.step && p.opType == c.step;
      EXPECT_EQ(steps, c.step ? 1 : 0);
    }
  }
}

// A Conv that needs nothing from the steps just before it runs together with
// the Conv that starts them (a residual block's 1 x 1 downsample beside its
// first 3 x 3), with the bits of the plan that runs every Conv on its own;
// a Conv that reads the other's output, or whose weights are a graph input
// (nothing prepared), runs as before. In "disjoint inputs" the first Conv's
// input is freed by it while the second writes a buffer of the same size,
// which must not be that one.
TEST(ModelRunner, ConvolutionsRunTogetherWithTheSameBits) {
  struct Case {
    const char* name;
    const char* shortcutInput;  // what the 1 x 1 convolution reads
    bool weightsAsInput;        // the 1 x 1 weights a graph input
    int together;
  };
  const Case cases[] = {
      {"downsample beside", "x", false, 1},
      {"disjoint inputs", "s", false, 1},
      {"reads the other's output", "c", false, 0},
      {"weights not prepared", "x", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    g.Input("x0", kF32, {1, 32, 12, 12}).Output("y");
    if (c.weightsAsInput) g.Input("wd", kF32, {48, 32, 1, 1});
    g.Init("w1", RandomF32({48, 32, 3, 3}, 21)).Init("b1", RandomF32({48}, 22));
    g.Init("w2", RandomF32({48, 48, 3, 3}, 23)).Init("b2", RandomF32({48}, 24));
    // The 1 x 1 weights need as many input channels as the tensor they read: c comes out of conv2
    // with 48, while x and s have 32 like the graph input.
    if (!c.weightsAsInput) g.Init("wd", RandomF32({48, std::string(c.shortcutInput) == "c" ? 48 : 32, 1, 1}, 25));
    g.Node("Relu", {"x0"}, {"x"}, "in");
    g.Node("Sigmoid", {"x0"}, {"s"}, "other");
    // The loop appends conv1, the ReLU and conv2; downsample follows after it. In the graph
    // downsample is therefore the last convolution although, except when it reads c, it needs
    // nothing that the chain computes.
    for (auto [name, in, w, b, out] : {std::tuple{"conv1", "x", "w1", "b1", "a"}, {"conv2", "r", "w2", "b2", "c"}}) {
      onnx::NodeProto& n = g.Node("Conv", {in, w, b}, {out}, name);
      AttrInts(n, "pads", {1, 1, 1, 1});
      if (std::string(name) == "conv1") g.Node("Relu", {"a"}, {"r"}, "act");
    }
    g.Node("Conv", {c.shortcutInput, "wd"}, {"d"}, "downsample");
    // Padding 1 keeps the 3 x 3 convolutions at 12 x 12 and the 1 x 1 needs none, so both operands
    // are [1, 48, 12, 12].
    g.Node("Add", {"c", "d"}, {"y"}, "sum");
    Model m = g.Build();
    std::map<std::string, Tensor> in = {{"x0", RandomF32({1, 32, 12, 12}, 26)}};
    if (c.weightsAsInput) in["wd"] = RandomF32({48, 32, 1, 1}, 25);
    for (int workers : ModelWorkerCounts()) {
      jkhost::model::PlanOptions apart;
      // Only this option differs between the two plans. Fusion stays on in both, so a difference
      // in bits can come only from running convolutions together.
      apart.together = false;
      Plan together(jktest::HostWith(workers), m, in);
      Plan alone(jktest::HostWith(workers), m, in, apart);
      EXPECT_EQ(together.togetherCount(), c.together);
      EXPECT_EQ(alone.togetherCount(), 0);
      const Tensor expect = alone.Run(in)[0];
      for (int run = 0; run < 2; ++run)
        EXPECT_TRUE(SameBits(together.Run(in)[0], expect)) << workers << " workers, run " << run;
    }
  }
}

// Conv, Gemm and MatMul whose weights are initializers (or folded from them)
// are prepared once when the plan is made (a fused ReLU in the prepared convolution's clamp) and give
// the bits of the one-shot operators; with the weights given as graph inputs
// nothing is prepared and the bits are the same.
TEST(ModelRunner, ConstantOperandsArePreparedWithTheSameBits) {
  const Tensor x = RandomF32({2, 4, 9, 9}, 61), a = RandomF32({3, 6, 20}, 62);
  // The shapes chain as follows: x [2, 4, 9, 9] gives r [2, 8, 9, 9]; the grouped convolution with
  // stride 2 gives (9 - 3) / 2 + 1 = 4 per side, so [2, 8, 4, 4], flattened to [2, 128]; Gemm
  // gives [2, 10], and the last product [2, 5].
  const Tensor w = RandomF32({8, 4, 3, 3}, 63, -0.5f, 0.5f), b = RandomF32({8}, 64);
  const Tensor w2 = RandomF32({8, 4, 3, 3}, 65, -0.5f, 0.5f);
  const Tensor gb = RandomF32({10, 128}, 66, -0.3f, 0.3f), gc = RandomF32({10}, 67);
  const Tensor mb1 = RandomF32({20, 30}, 68), mb2 = RandomF32({10, 5}, 69);

  // The one-shot operators on the same operands.
  jkhost::Host& one = jktest::HostWith(1);
  jkhost::ConvAttributes ca;
  ca.pads = {1, 1, 1, 1};
  // A lower clamp of 0 is the ReLU. The direct call therefore yields r at once, where the graph
  // has a Conv and a Relu that must be fused to match it.
  ca.lowerClamp = 0.0f;
  const Tensor r = jkhost::Conv(one, x, w, &b, ca);
  jkhost::ConvAttributes ca2;
  // With two groups each filter sees half of r's 8 channels, which is why w2 has 4 in its second
  // dimension.
  ca2.group = 2;
  ca2.strides = {2, 2};
  const Tensor c2 = jkhost::Conv(one, r, w2, nullptr, ca2);
  jkhost::GemmAttributes ga;
  ga.alpha = 0.5f;
  ga.beta = 2.0f;
  ga.transB = true;
  const Tensor gy = jkhost::Gemm(one, c2.Reshaped({2, 128}), gb, &gc, ga);
  // The order must be that of the graph's outputs, r, gy, m1, m2, because the results are compared
  // by position.
  const std::vector<Tensor> expected = {r, gy, jkhost::MatMul(one, a, mb1), jkhost::MatMul(one, gy, mb2)};

  for (bool constant : {true, false}) {
    SCOPED_TRACE(constant ? "weights as initializers" : "weights as graph inputs");
    Graph g;
    g.Input("x", kF32, x.shape()).Input("a", kF32, a.shape());
    std::map<std::string, Tensor> in = {{"x", x}, {"a", a}};
    const std::vector<std::pair<std::string, Tensor>> weights = {{"w", w},   {"b", b},     {"w2in", w2}, {"gb", gb},
                                                                 {"gc", gc}, {"mb1", mb1}, {"mb2", mb2}};
    for (const auto& [name, t] : weights) {
      if (constant) {
        g.Init(name, t);
      } else {
        g.Input(name, kF32, t.shape());
        in[name] = t;
      }
    }
    g.Output("r").Output("gy").Output("m1").Output("m2");
    AttrInts(g.Node("Conv", {"x", "w", "b"}, {"c"}, "conv"), "pads", {1, 1, 1, 1});
    g.Node("Relu", {"c"}, {"r"}, "relu");
    g.Node("Identity", {"w2in"}, {"w2"}, "w2");  // folded when w2in is an initializer: a plan-time constant
    onnx::NodeProto& conv2 = g.Node("Conv", {"r", "w2"}, {"c2"}, "conv2");
    AttrInt(conv2, "group", 2);
    AttrInts(conv2, "strides", {2, 2});
    g.Node("Flatten", {"c2"}, {"f"}, "flatten");
    onnx::NodeProto& gemm = g.Node("Gemm", {"f", "gb", "gc"}, {"gy"}, "gemm");
    AttrFloat(gemm, "alpha", 0.5f);
    AttrFloat(gemm, "beta", 2.0f);
    AttrInt(gemm, "transB", 1);
    g.Node("MatMul", {"a", "mb1"}, {"m1"}, "matmul");      // 18 rows of A: B in panels
    g.Node("MatMul", {"gy", "mb2"}, {"m2"}, "matmul2");    // 2 rows: B row-major
    Model m = g.Build();
    for (int workers : ModelWorkerCounts()) {
      SCOPED_TRACE(workers);
      Plan plan(jktest::HostWith(workers), m, in);
      // The ReLU is absorbed although r is a graph output and is read by conv2. What counts is c,
      // the convolution's own result, which nobody else reads.
      EXPECT_EQ(plan.fusedCount(), 1);
      // The five are conv, conv2, gemm and the two MatMuls. conv2 counts only because the Identity
      // before its weights was evaluated during planning.
      EXPECT_EQ(plan.keptCount(), constant ? 5u : 0u);  // made with the plan, before any run
      for (int run = 0; run < 2; ++run) {
        const std::vector<Tensor> out = plan.Run(in);
        ASSERT_EQ(out.size(), expected.size());
        for (size_t k = 0; k < out.size(); ++k) EXPECT_TRUE(SameBits(out[k], expected[k])) << "output " << k << ", run " << run;
      }
    }
  }
}

// An elementwise ReLU fused into the addition before it keeps every value,
// NaN and signed zeros included.
// Shapes whose rows are short (broadcast along them), and long contiguous
// runs that the fused clamp takes in several blocks.
TEST(ModelRunner, ReluFusesIntoAddWithTheSameBits) {
  struct Case {
    Shape a, b;
  };
  // In the first case b gives one value for a row of 41; in the second one row of 9001 is added to
  // three; in the third both shapes are equal and the data is one run of 27000 elements.
  const Case cases[] = {{{3, 40, 41}, {40, 1}}, {{3, 9001}, {9001}}, {{2, 3, 4500}, {2, 3, 4500}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(jkhost::ShapeString(c.a) + " + " + jkhost::ShapeString(c.b));
    Graph g;
    g.Input("a", kF32, c.a).Input("b", kF32, c.b).Output("y").Output("w");
    g.Node("Add", {"a", "b"}, {"s"}, "add");
    g.Node("Relu", {"s"}, {"y"}, "relu");
    g.Node("Mul", {"a", "b"}, {"m"}, "mul");  // read twice: not fused
    g.Node("Relu", {"m"}, {"r"}, "relu2");
    g.Node("Add", {"r", "m"}, {"w"}, "skip");
    Model m = g.Build();
    Tensor a = RandomF32(c.a, 91), b = RandomF32(c.b, 92);
    // Position 5 makes a NaN sum and position 7 of b a sum of -infinity; in the first case that
    // single value covers the whole of row 7 in every plane.
    a.data<float>()[5] = NAN;
    a.data<float>()[6] = -0.0f;
    b.data<float>()[7] = -INFINITY;
    std::map<std::string, Tensor> in = {{"a", a}, {"b", b}};
    for (int workers : ModelWorkerCounts()) {
      Plan fused(jktest::HostWith(workers), m, in);
      jkhost::model::PlanOptions plain;
      plain.fuse = false;
      Plan unfused(jktest::HostWith(workers), m, in, plain);
      EXPECT_EQ(fused.fusedCount(), 1);
      std::vector<Tensor> x = fused.Run(in), y = unfused.Run(in);
      EXPECT_TRUE(SameBits(x[0], y[0])) << workers << " workers";
      EXPECT_TRUE(SameBits(x[1], y[1])) << workers << " workers";
      // A clamp written as a maximum could turn the NaN into 0. Comparing the two plans would miss
      // that if both did it, so the value is checked by itself.
      EXPECT_TRUE(std::isnan(x[0].data<float>()[5]));
    }
  }
}

// A long chain with skip connections and reshapes in between: few buffers
// serve many tensors, and every run gives the reference values.
TEST(ModelRunner, BuffersAreSharedOnlyBetweenDisjointLifetimes) {
  Graph g;
  const Shape shape = {2, 3, 16, 16};
  g.Input("x", kF32, shape).Output("y").Output("mid");
  // The tensors have 1536 elements, so {2, -1} reshapes them to [2, 768], and back restores the
  // four dimensions.
  g.Init("s", Tensor::I64({2}, {2, -1})).Init("back", Tensor::I64({4}, {2, 3, 16, 16}));
  std::string prev = "x";
  // t_k = relu(t_{k-1}) - t_{k-2} ... with a reshape round trip every third step
  std::string before = "x";
  // Each round negates the latest tensor, passes it through a sigmoid when k is 2, 5, 8 or 11, and
  // adds the tensor before it. In the first round both are x, so t0 = 0, then t1 = x and t2 =
  // sigmoid(-x). A result is read in the next two rounds, so its buffer must not be reused before
  // that.
  for (int k = 0; k < 12; ++k) {
    std::string a = "a" + std::to_string(k), t = "t" + std::to_string(k);
    g.Node("Neg", {prev}, {a});
    if (k % 3 == 2) {
      g.Node("Reshape", {a}, {a + "_flat"});
      // The Reshape above was added with one input; its target shape is appended here to the node
      // added last.
      g.graph().mutable_node(g.graph().node_size() - 1)->add_input("s");
      g.Node("Sigmoid", {a + "_flat"}, {a + "_sig"});
      g.Node("Reshape", {a + "_sig", "back"}, {a + "_back"});
      a = a + "_back";
    }
    g.Node("Add", {a, before}, {t});
    before = prev;
    prev = t;
    // t5 is read in rounds 6 and 7 and also leaves the graph as mid, so one of its readers hands
    // the value to the caller.
    if (k == 5) g.Node("Identity", {t}, {"mid"});
  }
  g.Node("Relu", {prev}, {"y"});
  Model m = g.Build();
  Tensor x = RandomF32(shape, 21);
  // The reference in double.
  const int64_t n = x.size();
  // The doubles p and b follow prev and before of the graph: both start as x, and b takes the old
  // p before p takes the new tensor.
  std::vector<double> p(x.data<float>(), x.data<float>() + n), b = p, mid;
  for (int k = 0; k < 12; ++k) {
    std::vector<double> t(n);
    for (int64_t i = 0; i < n; ++i) {
      double a = -p[i];
      if (k % 3 == 2) a = 1.0 / (1.0 + std::exp(-a));
      t[i] = a + b[i];
    }
    b = p;
    p = t;
    if (k == 5) mid = t;
  }
  for (int workers : ModelWorkerCounts()) {
    Plan plan(jktest::HostWith(workers), m, {{"x", x}});
    // Buffers must take less than a third of what the tensors would need one by one. Without this
    // a plan that never shares would pass the value checks below.
    EXPECT_LT(plan.arenaBytes() * 3, plan.tensorBytes()) << "buffers are not shared";
    for (int run = 0; run < 3; ++run) {
      std::vector<Tensor> out = plan.Run({{"x", x}});
      ASSERT_EQ(out.size(), 2u);
      for (int64_t i = 0; i < n; ++i) {
        // The outputs come in the order of their declaration, y first and then mid. The error
        // bound mixes absolute and relative parts: a value of 3 may be off by 4e-5.
        ASSERT_NEAR(out[0].data<float>()[i], std::max(0.0, p[i]), 1e-5 * (1 + std::fabs(p[i]))) << i;
        ASSERT_NEAR(out[1].data<float>()[i], mid[i], 1e-5 * (1 + std::fabs(mid[i]))) << i;
      }
    }
    // The caller keeps its outputs: a later run does not write into them.
    std::vector<Tensor> kept = plan.Run({{"x", x}});
    // The bytes are copied into a separate tensor, so that the comparison does not depend on
    // whether copies of a Tensor share their storage. The next run uses other input values, so a
    // write into the kept output would change it.
    Tensor copy(DType::F32, kept[1].shape());
    std::memcpy(copy.raw(), kept[1].raw(), copy.bytes());
    plan.Run({{"x", RandomF32(shape, 22)}});
    EXPECT_TRUE(SameBits(copy, kept[1]));
  }
}

// ---------------------------------------------------------------------------
// Glue operators on one-node graphs against a double reference.

std::vector<int64_t> Unravel(int64_t flat, const Shape& shape) {
  // Turns a flat row-major position into an index per dimension, the last one running fastest: 27
  // in [2, 3, 5] gives {1, 2, 2}. A dimension of size 0 gives index 0, which avoids dividing by
  // zero.
  std::vector<int64_t> idx(shape.size());
  for (size_t d = shape.size(); d-- > 0;) {
    idx[d] = shape[d] ? flat % shape[d] : 0;
    flat = shape[d] ? flat / shape[d] : 0;
  }
  return idx;
}

// Reads element `idx` of t broadcast to a larger rank.
double At(const Tensor& t, const std::vector<int64_t>& outIdx) {
  // Dimensions are aligned from the right, as in broadcasting, and a dimension of size 1 is read
  // at 0. For t of shape [3, 1] and the index {1, 2, 4} the leading 1 is dropped and element 2 is
  // read. The index needs at least as many entries as t has dimensions.
  int64_t flat = 0;
  const size_t off = outIdx.size() - t.rank();
  for (size_t d = 0; d < t.rank(); ++d) flat = flat * t.dim(d) + (t.dim(d) == 1 ? 0 : outIdx[off + d]);
  // Integers come back as double, which is exact up to 2^53. Types other than the three named are
  // read as single bytes.
  switch (t.dtype()) {
    case DType::F32: return t.data<float>()[flat];
    case DType::I64: return static_cast<double>(t.data<int64_t>()[flat]);
    case DType::I32: return t.data<int32_t>()[flat];
    default: return t.data<uint8_t>()[flat];
  }
}

// Element i in storage order, whatever the shape and type.
double Flat(const Tensor& t, int64_t i) { return At(t.Reshaped({t.size()}), {i}); }

// One operator check: build adds the nodes between the inputs, named a, b and so on by position,
// and the output y; reference computes the expected tensor from the same inputs without the
// runner.
struct GlueCase {
  const char* name;
  std::function<void(Graph&)> build;  // inputs "a", "b", ...; output "y"
  std::vector<Tensor> inputs;
  std::function<Tensor(const std::vector<Tensor>&)> reference;  // in double, rounded once
  // Applies to float results alone; other types must be equal.
  double ulps = 0;  // 0: exact
};

// Evaluates f over the broadcast inputs. The result has the type of the first input, and it is
// filled for F32 and I64 only. With a single input, f gets 0 as its second argument.
Tensor Elementwise(const std::vector<Tensor>& in, const std::function<double(double, double)>& f) {
  std::vector<const Shape*> shapes;
  size_t rank = 0;
  for (const Tensor& t : in) rank = std::max(rank, t.rank());
  // The output size is the larger one in each dimension, aligned from the right: [37] with [2, 3,
  // 1] gives [2, 3, 37]. That equals the broadcast shape as long as the inputs are compatible and
  // not empty.
  Shape out(rank, 1);
  for (const Tensor& t : in)
    for (size_t d = 0; d < t.rank(); ++d) out[d + rank - t.rank()] = std::max(out[d + rank - t.rank()], t.dim(d));
  Tensor y(in[0].dtype(), out);
  for (int64_t i = 0; i < y.size(); ++i) {
    std::vector<int64_t> idx = Unravel(i, out);
    double v = f(At(in[0], idx), in.size() > 1 ? At(in[1], idx) : 0.0);
    if (y.dtype() == DType::F32) y.data<float>()[i] = static_cast<float>(v);
    if (y.dtype() == DType::I64) y.data<int64_t>()[i] = static_cast<int64_t>(v);
  }
  return y;
}

// Output index -> input flat index, for the data-movement ops.
Tensor Gathered(const Tensor& x, const Shape& out, const std::function<int64_t(const std::vector<int64_t>&)>& source) {
  // Copies whole elements by size and never interprets them, so it works for any type and keeps
  // the bits. source has to return a flat position inside x; nothing checks it.
  Tensor y(x.dtype(), out);
  const size_t es = jkhost::DTypeSize(x.dtype());
  for (int64_t i = 0; i < y.size(); ++i)
    std::memcpy(static_cast<uint8_t*>(y.raw()) + i * es, static_cast<const uint8_t*>(x.raw()) + source(Unravel(i, out)) * es, es);
  return y;
}

// The inverse of Unravel for an index inside the shape.
int64_t FlatIndex(const std::vector<int64_t>& idx, const Shape& shape) {
  int64_t f = 0;
  for (size_t d = 0; d < shape.size(); ++d) f = f * shape[d] + idx[d];
  return f;
}

std::vector<GlueCase> GlueCases() {
  std::vector<GlueCase> cases;
  // The stored functions capture by value because they are called after this function has
  // returned. Only the helper itself holds a reference, to the list it appends to.
  auto unary = [&](const char* op, std::function<double(double)> f, double ulps,
                   std::function<void(onnx::NodeProto&)> attrs = nullptr) {
    cases.push_back({op,
                     [=](Graph& g) {
                       onnx::NodeProto& n = g.Node(op, {"a"}, {"y"});
                       if (attrs) attrs(n);
                     },
                     {RandomF32({3, 5, 7}, 31, -6.0f, 6.0f)},
                     [=](const std::vector<Tensor>& in) { return Elementwise(in, [&](double a, double) { return f(a); }); },
                     ulps});
  };
  unary("Relu", [](double a) { return a < 0 ? 0 : a; }, 0);
  // The slope must be the float 0.1f, as the attribute stores it. The double 0.1 is a slightly
  // different number and could round to another result, which a bound of 0 would not allow.
  unary("LeakyRelu", [](double a) { return a < 0 ? static_cast<double>(0.1f * static_cast<float>(a)) : a; }, 0,
        [](onnx::NodeProto& n) { AttrFloat(n, "alpha", 0.1f); });
  unary("Sigmoid", [](double a) { return 1 / (1 + std::exp(-a)); }, 4);
  unary("Tanh", [](double a) { return std::tanh(a); }, 4);
  // The product is rounded to float while the sum is not, so the last bit may differ from the
  // operator's and one unit is allowed.
  unary("HardSigmoid", [](double a) { return std::clamp(static_cast<double>(0.25f * static_cast<float>(a)) + 0.5, 0.0, 1.0); }, 1,
        [](onnx::NodeProto& n) {
          AttrFloat(n, "alpha", 0.25f);
          AttrFloat(n, "beta", 0.5f);
        });
  // The gate alpha * x + beta is rounded as the float operations round it.
  unary("HardSwish", [](double a) {
    float t = static_cast<float>(a) * (1.0f / 6.0f) + 0.5f;
    return a * std::clamp(static_cast<double>(t), 0.0, 1.0);
  }, 1);
  unary("Exp", [](double a) { return std::exp(a); }, 2);
  unary("Neg", [](double a) { return -a; }, 0);
  unary("Abs", [](double a) { return std::fabs(a); }, 0);

  // Both operands lie between 0.5 and 3, which keeps quotients away from division by zero.
  auto binary = [&](const char* op, Shape sa, Shape sb, std::function<double(double, double)> f, double ulps) {
    cases.push_back({op, [=](Graph& g) { g.Node(op, {"a", "b"}, {"y"}); },
                     {RandomF32(sa, 41, 0.5f, 3.0f), RandomF32(sb, 42, 0.5f, 3.0f)},
                     [=](const std::vector<Tensor>& in) { return Elementwise(in, f); }, ulps});
  };
  // Exact operations on floats give the correctly rounded result of the double one.
  binary("Add", {2, 3, 4, 5}, {2, 3, 4, 5}, [](double a, double b) { return a + b; }, 0);
  binary("Add", {2, 3, 4, 5}, {3, 1, 1}, [](double a, double b) { return a + b; }, 0);
  binary("Sub", {1, 5}, {4, 1}, [](double a, double b) { return a - b; }, 0);
  binary("Mul", {4, 1, 33}, {6, 1}, [](double a, double b) { return a * b; }, 0);
  binary("Div", {37}, {2, 3, 1}, [](double a, double b) { return a / b; }, 0);
  binary("Max", {3, 17}, {17}, [](double a, double b) { return std::max(a, b); }, 0);
  binary("Min", {}, {3, 17}, [](double a, double b) { return std::min(a, b); }, 0);
  // [3] and [2, 1] broadcast to [2, 3], with the values 11, 8, 13 and 21, 18, 23.
  cases.push_back({"Add int64", [](Graph& g) { g.Node("Add", {"a", "b"}, {"y"}); },
                   {Tensor::I64({3}, {1, -2, 3}), Tensor::I64({2, 1}, {10, 20})},
                   [](const std::vector<Tensor>& in) { return Elementwise(in, [](double a, double b) { return a + b; }); }});
  cases.push_back({"Clip",
                   [](Graph& g) {
                     g.Init("lo", Tensor::F32({}, {-0.5f})).Init("hi", Tensor::F32({}, {0.75f}));
                     g.Node("Clip", {"a", "lo", "hi"}, {"y"});
                   },
                   {RandomF32({4, 9}, 51)},
                   [](const std::vector<Tensor>& in) {
                     return Elementwise(in, [](double a, double) { return std::clamp(a, -0.5, 0.75); });
                   }});

  const Tensor x = RandomF32({2, 3, 4, 5}, 61);
  cases.push_back({"Transpose", [](Graph& g) { AttrInts(g.Node("Transpose", {"a"}, {"y"}), "perm", {2, 0, 3, 1}); }, {x},
                   [](const std::vector<Tensor>& in) {
                     const Shape& s = in[0].shape();
                     return Gathered(in[0], {s[2], s[0], s[3], s[1]}, [&](const std::vector<int64_t>& o) {
                       // Output axis i is input axis perm[i], so [2, 3, 4, 5] becomes [4, 2, 5,
                       // 3]. Going back, input axis 0 is found at output position 1, axis 1 at 3,
                       // axis 2 at 0 and axis 3 at 2.
                       return FlatIndex({o[1], o[3], o[0], o[2]}, s);
                     });
                   }});
  // Axis -2 of four is axis 2. The same tensor is given twice, so the output has 4 + 2 + 4 = 10
  // rows: 0 to 3 from a, 4 and 5 from b, 6 to 9 from a again.
  cases.push_back({"Concat", [](Graph& g) { AttrInt(g.Node("Concat", {"a", "b", "a"}, {"y"}), "axis", -2); },
                   {x, RandomF32({2, 3, 2, 5}, 62)},
                   [](const std::vector<Tensor>& in) {
                     Tensor y(DType::F32, {2, 3, 10, 5});
                     for (int64_t i = 0; i < y.size(); ++i) {
                       std::vector<int64_t> o = Unravel(i, y.shape());
                       int64_t r = o[2];
                       const Tensor& src = r < 4 ? in[0] : (r < 6 ? in[1] : in[0]);
                       o[2] = r < 4 ? r : (r < 6 ? r - 4 : r - 6);
                       y.data<float>()[i] = src.data<float>()[FlatIndex(o, src.shape())];
                     }
                     return y;
                   }});
  cases.push_back({"Slice",
                   [](Graph& g) {
                     // The three axes test different clamps. On axis 3 the start -1 means 4, and
                     // the end -100 goes to just before element 0, so that 0 is still taken. On
                     // axis 1 the end 100 becomes 3, and on axis 0 the end 3 becomes 2.
                     g.Init("starts", Tensor::I64({3}, {-1, 1, 0})).Init("ends", Tensor::I64({3}, {-100, 100, 3}));
                     g.Init("axes", Tensor::I64({3}, {3, 1, 0})).Init("steps", Tensor::I64({3}, {-2, 1, 1}));
                     g.Node("Slice", {"a", "starts", "ends", "axes", "steps"}, {"y"});
                   },
                   {x},
                   [](const std::vector<Tensor>& in) {
                     // axis 3: 4, 2, 0; axis 1: 1..2; axis 0: all
                     return Gathered(in[0], {2, 2, 4, 3}, [&](const std::vector<int64_t>& o) {
                       return FlatIndex({o[0], o[1] + 1, o[2], 4 - 2 * o[3]}, in[0].shape());
                     });
                   }});
  cases.push_back({"Slice with extreme bounds and steps",
                   [](Graph& g) {
                     // Both starts and ends are clamped to the axis, and a step this large leaves
                     // room for one element. Negating INT64_MIN, or adding INT64_MAX to an index
                     // above 0, overflows, so the element count cannot be found by plain
                     // arithmetic.
                     g.Init("starts", Tensor::I64({2}, {INT64_MIN, INT64_MAX}));
                     g.Init("ends", Tensor::I64({2}, {INT64_MAX, INT64_MIN}));
                     g.Init("axes", Tensor::I64({2}, {1, -1})).Init("steps", Tensor::I64({2}, {INT64_MAX, INT64_MIN}));
                     g.Node("Slice", {"a", "starts", "ends", "axes", "steps"}, {"y"});
                   },
                   {x},
                   [](const std::vector<Tensor>& in) {
                     // axis 1: element 0 only; axis 3: element 4 only
                     return Gathered(in[0], {2, 1, 4, 1}, [&](const std::vector<int64_t>& o) {
                       return FlatIndex({o[0], 0, o[2], 4}, in[0].shape());
                     });
                   }});
  cases.push_back({"Gather",
                   [](Graph& g) {
                     // The [2, 2] indices take the place of axis 2, which gives rank 5. The axis
                     // has 4 elements, so -1 means 3, and the reference lists the picks as 3, 3,
                     // 0, 1.
                     g.Init("idx", Tensor::I64({2, 2}, {3, -1, 0, 1}));
                     AttrInt(g.Node("Gather", {"a", "idx"}, {"y"}), "axis", 2);
                   },
                   {x},
                   [](const std::vector<Tensor>& in) {
                     const int64_t pick[4] = {3, 3, 0, 1};
                     return Gathered(in[0], {2, 3, 2, 2, 5}, [&](const std::vector<int64_t>& o) {
                       return FlatIndex({o[0], o[1], pick[o[2] * 2 + o[3]], o[4]}, in[0].shape());
                     });
                   }});
  cases.push_back({"Expand",
                   [](Graph& g) {
                     // Expand broadcasts both ways: a 1 in the requested shape keeps the input's
                     // size. [4, 1, 6] and [2, 1, 3, 1] thus give [2, 4, 3, 6], where the input's
                     // 4 and 6 are larger than what was asked for.
                     g.Init("shape", Tensor::I64({4}, {2, 1, 3, 1}));
                     g.Node("Expand", {"a", "shape"}, {"y"});
                   },
                   {RandomF32({4, 1, 6}, 63)},
                   [](const std::vector<Tensor>& in) {
                     return Gathered(in[0], {2, 4, 3, 6}, [&](const std::vector<int64_t>& o) {
                       return FlatIndex({o[1], 0, o[3]}, in[0].shape());
                     });
                   }});
  // For operators that change the shape alone: the expected result is x's data under another
  // shape.
  auto reshaping = [&](const char* name, std::function<void(Graph&)> build, Shape out) {
    cases.push_back({name, build, {x}, [=](const std::vector<Tensor>& in) { return in[0].Reshaped(out); }});
  };
  reshaping("Reshape", [](Graph& g) {
    // 0 keeps the input's dimension, here 2, and -1 takes what remains: 120 / (2 * 4) = 15.
    g.Init("s", Tensor::I64({3}, {0, -1, 4}));
    g.Node("Reshape", {"a", "s"}, {"y"});
  }, {2, 15, 4});
  reshaping("Flatten", [](Graph& g) { AttrInt(g.Node("Flatten", {"a"}, {"y"}), "axis", -1); }, {24, 5});
  reshaping("Unsqueeze", [](Graph& g) {
    // The axes refer to the output, which has rank 6. So -1 is position 5 and not the end of the
    // input's four dimensions.
    g.Init("ax", Tensor::I64({2}, {-1, 0}));
    g.Node("Unsqueeze", {"a", "ax"}, {"y"});
  }, {1, 2, 3, 4, 5, 1});
  reshaping("Squeeze+Unsqueeze", [](Graph& g) {
    g.Init("ax", Tensor::I64({1}, {1}));
    g.Node("Unsqueeze", {"a", "ax"}, {"u"});
    g.Node("Squeeze", {"u", "ax"}, {"y"});
  }, {2, 3, 4, 5});
  reshaping("Identity", [](Graph& g) { g.Node("Identity", {"a"}, {"y"}); }, {2, 3, 4, 5});
  cases.push_back({"Split",
                   [](Graph& g) {
                     g.Init("sizes", Tensor::I64({2}, {1, 3}));
                     AttrInt(g.Node("Split", {"a", "sizes"}, {"p", "q"}), "axis", 2);
                     g.Node("Concat", {"q", "p"}, {"y"});
                     // Node 1 is the Concat, added after the Split. Joining the parts in swapped
                     // order gives rows 1, 2, 3, 0, so the case fails if the two outputs are mixed
                     // up.
                     AttrInt(*g.graph().mutable_node(1), "axis", 2);
                   },
                   {x},
                   [](const std::vector<Tensor>& in) {
                     return Gathered(in[0], {2, 3, 4, 5}, [&](const std::vector<int64_t>& o) {
                       int64_t r = o[2] < 3 ? o[2] + 1 : 0;
                       return FlatIndex({o[0], o[1], r, o[3]}, in[0].shape());
                     });
                   }});
  cases.push_back({"Shape+Cast",
                   [](Graph& g) {
                     g.Node("Shape", {"a"}, {"s"});
                     AttrInt(g.Node("Cast", {"s"}, {"y"}), "to", onnx::TensorProto::FLOAT);
                   },
                   {x}, [](const std::vector<Tensor>&) { return Tensor::F32({4}, {2, 3, 4, 5}); }});
  // The conversion drops the fraction: -2.75 becomes -2, not -3, and -0.5 becomes 0.
  cases.push_back({"Cast float to int64",
                   [](Graph& g) { AttrInt(g.Node("Cast", {"a"}, {"y"}), "to", onnx::TensorProto::INT64); },
                   {Tensor::F32({5}, {-2.75f, -0.5f, 0.0f, 1.5f, 1e3f})},
                   [](const std::vector<Tensor>&) { return Tensor::I64({5}, {-2, 0, 0, 1, 1000}); }});
  cases.push_back({"Constant",
                   [](Graph& g) {
                     AttrTensor(g.Node("Constant", {}, {"k"}), "value", Tensor::F32({3}, {1.0f, -2.0f, 0.5f}));
                     g.Node("Mul", {"a", "k"}, {"y"});
                   },
                   {RandomF32({2, 3}, 71)},
                   [](const std::vector<Tensor>& in) {
                     Tensor k = Tensor::F32({3}, {1.0f, -2.0f, 0.5f});
                     return Elementwise({in[0], k}, [](double a, double b) { return a * b; });
                   }});
  cases.push_back({"Greater+Where",
                   [](Graph& g) {
                     g.Node("Greater", {"a", "b"}, {"c"});
                     g.Node("Where", {"c", "a", "b"}, {"y"});
                   },
                   {RandomF32({2, 1, 9}, 72), RandomF32({5, 1}, 73)},
                   [](const std::vector<Tensor>& in) {
                     return Elementwise(in, [](double a, double b) { return a > b ? a : b; });
                   }});
  // The bases are positive because a negative base with a fractional exponent gives NaN, which
  // UlpDistance never accepts.
  cases.push_back({"Pow", [](Graph& g) { g.Node("Pow", {"a", "b"}, {"y"}); },
                   {RandomF32({3, 7}, 74, 0.1f, 3.0f), RandomF32({7}, 75, -2.0f, 2.0f)},
                   [](const std::vector<Tensor>& in) { return Elementwise(in, [](double a, double b) { return std::pow(a, b); }); },
                   1});
  // C++'s % takes the sign of the dividend and would give -1 for -7 and 3, where 2 is expected;
  // for 7 and -3 it would give 1 instead of -2.
  cases.push_back({"Mod int64 takes the divisor's sign",
                   [](Graph& g) { g.Node("Mod", {"a", "b"}, {"y"}); },
                   {Tensor::I64({6}, {7, -7, 7, -7, 0, 9}), Tensor::I64({6}, {3, 3, -3, -3, 5, -1})},
                   [](const std::vector<Tensor>&) { return Tensor::I64({6}, {1, 2, -2, -1, 0, 0}); }});
  cases.push_back({"Range",
                   [](Graph& g) {
                     // Counting down from 10 by 4 gives 10, 6, 2, -2; the next value, -6, is past
                     // the limit -3. The number of elements is 13 / 4 rounded up.
                     g.Init("start", Tensor::I64({}, {10})).Init("limit", Tensor::I64({}, {-3})).Init("delta", Tensor::I64({}, {-4}));
                     g.Node("Range", {"start", "limit", "delta"}, {"r"});
                     g.Node("Add", {"a", "r"}, {"y"});
                   },
                   {Tensor::I64({2, 1}, {100, 200})},
                   [](const std::vector<Tensor>&) { return Tensor::I64({2, 4}, {110, 106, 102, 98, 210, 206, 202, 198}); }});
  return cases;
}

// The number of representable floats between a and b. Equal values, including the two zeros, are 0
// apart; a NaN on either side is infinitely far, even from another NaN.
double UlpDistance(float a, float b) {
  if (a == b) return 0;
  if (std::isnan(a) || std::isnan(b)) return INFINITY;
  int32_t ia = static_cast<int32_t>(jktest::Bits(a));
  int32_t ib = static_cast<int32_t>(jktest::Bits(b));
  // The bits of negative floats grow with their magnitude. Mirroring them puts all floats on one
  // ascending line: -0 maps to 0 and the smallest negative number to -1, so it is 2 away from the
  // smallest positive one.
  if (ia < 0) ia = INT32_MIN - ia;
  if (ib < 0) ib = INT32_MIN - ib;
  return std::fabs(static_cast<double>(ia) - ib);
}

// Each case is built, computed once by its reference and run for every worker count. The values
// may differ from the reference by the case's bound, but the worker counts may not differ from
// each other in a single bit.
TEST(ModelRunner, GlueOperatorsAgreeWithTheReference) {
  for (const GlueCase& c : GlueCases()) {
    SCOPED_TRACE(c.name);
    // Opset 14 is the first one with HardSwish.
    Graph g(14);
    std::map<std::string, Tensor> inputs;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      std::string name(1, static_cast<char>('a' + i));
      g.Input(name, jkhost::model::ElementTypeCode(c.inputs[i].dtype()), c.inputs[i].shape());
      inputs[name] = c.inputs[i];
    }
    g.Output("y");
    c.build(g);
    Model m = g.Build();
    const Tensor expected = c.reference(c.inputs);
    std::optional<Tensor> first;
    for (int workers : ModelWorkerCounts()) {
      Plan plan(jktest::HostWith(workers), m, inputs);
      Tensor y = plan.Run(inputs)[0];
      ASSERT_EQ(y.dtype(), expected.dtype());
      ASSERT_EQ(y.shape(), expected.shape());
      for (int64_t i = 0; i < y.size(); ++i) {
        if (y.dtype() == DType::F32) {
          ASSERT_LE(UlpDistance(y.data<float>()[i], expected.data<float>()[i]), c.ulps)
              << "at " << i << ": " << y.data<float>()[i] << " vs " << expected.data<float>()[i];
        } else {
          ASSERT_EQ(Flat(y, i), Flat(expected, i)) << "at " << i;
        }
      }
      if (!first) first = y;
      EXPECT_TRUE(SameBits(*first, y)) << workers << " workers";
    }
  }
}

// Clip gives, in its 8-lane loop and in its scalar tail alike, the bits of
// t = x < lo ? lo : x, then t > hi ? hi : t: a NaN stays, a zero keeps its
// sign against a bound of the other sign, infinities go to the bounds.
TEST(ModelRunner, ClipKeepsTheBitsOfItsScalarForm) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<float> specials = {nan, -0.0f, 0.0f, inf, -inf, 6.0f, 7.5f, -3.0f, 2.25f, 1e-45f, -1e-45f};
  std::vector<float> values;
  // 8 x 11 values through the lanes (each special in every lane), then a tail of 7.
  for (int i = 0; i < 88; ++i) values.push_back(specials[(i * 3 + i / 8) % specials.size()]);
  // The tail gets the specials 2, 7, 1, 6, 0, 5 and 10: both zeros, the NaN, a value at the bound
  // 6, one above it, -3 and the tiny negative number.
  for (int i = 0; i < 7; ++i) values.push_back(specials[(i * 5 + 2) % specials.size()]);
  const Tensor x = Tensor::F32({static_cast<int64_t>(values.size())}, values);
  struct Bounds {
    float lo, hi;
  };
  // The last pair has its bounds the wrong way round. Numbers are first raised to at least 3 and
  // then cut to -1, so all but the NaNs end at -1.
  for (const Bounds& b : {Bounds{0.0f, 6.0f}, Bounds{-0.0f, 0.0f}, Bounds{0.0f, -0.0f}, Bounds{-inf, inf}, Bounds{3.0f, -1.0f}}) {
    SCOPED_TRACE(testing::Message() << "bounds " << b.lo << ", " << b.hi);
    Graph g(13);
    g.Input("a", onnx::TensorProto::FLOAT, x.shape());
    g.Output("y");
    g.Init("lo", Tensor::F32({}, {b.lo})).Init("hi", Tensor::F32({}, {b.hi}));
    g.Node("Clip", {"a", "lo", "hi"}, {"y"});
    Model m = g.Build();
    std::vector<float> want;
    for (float v : values) {
      // Written out as two comparisons because std::clamp is undefined when the lower bound
      // exceeds the upper. A NaN fails both comparisons and passes through, and so does -0 against
      // a bound of +0.
      const float t = v < b.lo ? b.lo : v;
      want.push_back(t > b.hi ? b.hi : t);
    }
    const Tensor expected = Tensor::F32(x.shape(), want);
    for (int workers : ModelWorkerCounts()) {
      Plan plan(jktest::HostWith(workers), m, {{"a", x}});
      // The comparison is by bits because == would accept a zero of the wrong sign and reject a
      // NaN that was kept.
      EXPECT_TRUE(SameBits(plan.Run({{"a", x}})[0], expected)) << workers << " workers";
    }
  }
}

// Large tensors, split over workers: the same bits as one worker, also for
// a broadcast whose last dimension is short.
// Large maps, and one of 16008 elements whose ranges of a few thousand end
// inside rows and channels of the broadcast operand.
TEST(ModelRunner, ElementwiseSplitsGiveTheSameBits) {
  for (const Shape& shape : {Shape{3, 64, 37, 41}, Shape{1, 24, 23, 29}}) {
    SCOPED_TRACE(jkhost::ShapeString(shape));
    // One value of b per channel, so the operand changes every 37 * 41 = 1517 elements in the
    // first shape and every 23 * 29 = 667 in the second.
    const Shape bShape = {shape[1], 1, 1};
    Graph g;
    g.Input("a", kF32, shape).Input("b", kF32, bShape).Output("y");
    g.Node("Mul", {"a", "b"}, {"m"});
    g.Node("Sigmoid", {"m"}, {"s"});
    g.Node("Sub", {"s", "a"}, {"t"});
    g.Node("Tanh", {"t"}, {"y"});
    Model m = g.Build();
    std::map<std::string, Tensor> in = {{"a", RandomF32(shape, 81)}, {"b", RandomF32(bShape, 82)}};
    // The plan is a temporary and is gone after this line, while its output lives on as the
    // reference.
    Tensor one = Plan(jktest::HostWith(1), m, in).Run(in)[0];
    for (int workers : ModelWorkerCounts()) {
      Plan plan(jktest::HostWith(workers), m, in);
      EXPECT_TRUE(SameBits(one, plan.Run(in)[0])) << workers << " workers";
    }
  }
}

}  // namespace
