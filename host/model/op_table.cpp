/*
 * Keeps one process-wide table from operator type to its entry, and gives the functions behind
 * those entries checked access to a node. Registrars fill the table, and CheckAttributes holds a
 * node against its entry's opset ranges. A node function then reads inputs, attributes and output
 * buffers through its NodeContext. The scalar, list and tensor attribute getters look the name up
 * with Find and pass the result through Typed, so a wrong attribute type throws while an absent
 * attribute yields a fallback, an empty list or null.
 */
#include "jkhost/model/op_table.h"

#include <onnx/onnx_pb.h>

#include "jkhost/errors.h"

namespace jkhost::model {

namespace {

// The map is a function-local static, built on first call, so a registrar that runs during static
// initialization finds it ready whatever the order of the source files.
std::map<std::string, const OpEntry*>& MutableTable() {
  static std::map<std::string, const OpEntry*> table;
  return table;
}

const char* AttributeTypeName(int type) {
  switch (type) {
    case onnx::AttributeProto::FLOAT: return "float";
    case onnx::AttributeProto::INT: return "int";
    case onnx::AttributeProto::STRING: return "string";
    case onnx::AttributeProto::TENSOR: return "tensor";
    case onnx::AttributeProto::GRAPH: return "graph";
    case onnx::AttributeProto::FLOATS: return "floats";
    case onnx::AttributeProto::INTS: return "ints";
    case onnx::AttributeProto::STRINGS: return "strings";
    default: return "other";
  }
}

}  // namespace

const std::map<std::string, const OpEntry*>& OpTable() { return MutableTable(); }

OpTableRegistrar::OpTableRegistrar(const OpEntry* entries, size_t count) {
  // The table points into the caller's array and copies nothing, so the array must outlive the
  // table. An operator type registered twice keeps the later entry.
  for (size_t i = 0; i < count; ++i) MutableTable()[entries[i].opType] = &entries[i];
}

void CheckAttributes(const OpEntry& entry, const onnx::NodeProto& node, int opset) {
  if (opset < entry.since)
    throw MalformedError(node.op_type() + " (opset " + std::to_string(opset) + "): the operator exists from opset " +
                         std::to_string(entry.since) + " on");
  for (const onnx::AttributeProto& attribute : node.attribute()) {
    const AttributeRule* rule = nullptr;
    // The scan runs on after a match, so the last rule with the attribute's name decides alone.
    for (const AttributeRule& s : entry.attributes)
      if (attribute.name() == s.name) rule = &s;
    // The range is half open, and an `until` of 0 means no end. ReduceSum's axes rule {1, 13}
    // accepts opset 12 and throws at 13.
    if (!rule || opset < rule->since || (rule->until != 0 && opset >= rule->until))
      throw MalformedError(node.op_type() + " (opset " + std::to_string(opset) + "): attribute '" + attribute.name() +
                           "' is not defined in this opset");
  }
}

NodeContext::NodeContext(jkhost::Host& host, const onnx::NodeProto& node, int opset,
                         std::vector<const jkhost::Tensor*> inputs)
    : host_(host), node_(node), opset_(opset), inputs_(std::move(inputs)) {}

const std::string& NodeContext::opType() const { return node_.op_type(); }

std::string NodeContext::Prefix() const { return node_.op_type() + " (opset " + std::to_string(opset_) + "): "; }

const jkhost::Tensor& NodeContext::Input(size_t index) const {
  if (!HasInput(index)) throw MalformedError(Prefix() + "required input " + std::to_string(index) + " is absent");
  return *inputs_[index];
}

// Trailing outputs with empty names are omitted optional ones and don't count: {"y", ""} gives 1,
// but {"", "i"} gives 2, since a gap before a named output stays. The test for n > 0 comes first
// so that n - 1 can't wrap.
size_t NodeContext::outputCount() const {
  size_t n = node_.output_size();
  while (n > 0 && node_.output(static_cast<int>(n - 1)).empty()) --n;
  return n;
}

// An absent input throws from Input before any type is compared. The list of names is gathered
// along the way and used only when no type matches.
void NodeContext::RequireType(size_t index, std::initializer_list<jkhost::DType> allowed) const {
  const jkhost::Tensor& t = Input(index);
  std::string names;
  for (jkhost::DType d : allowed) {
    if (d == t.dtype()) return;
    names += (names.empty() ? "" : ", ") + std::string(jkhost::DTypeName(d));
  }
  throw jkhost::UnsupportedError(Prefix() + "input " + std::to_string(index) + " of data type " +
                                 jkhost::DTypeName(t.dtype()) + " is not computed (" + names + " only)");
}

const onnx::AttributeProto* NodeContext::Find(const char* name) const {
  for (const onnx::AttributeProto& a : node_.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

bool NodeContext::Has(const char* name) const { return Find(name) != nullptr; }

namespace {

// Null passes straight through, which lets the getters wrap Find without a test of their own.
const onnx::AttributeProto* Typed(const onnx::AttributeProto* a, onnx::AttributeProto::AttributeType type,
                                  const std::string& prefix) {
  if (!a) return nullptr;
  // Old exporters leave the type unset; the filled field tells then.
  if (a->type() != onnx::AttributeProto::UNDEFINED && a->type() != type)
    throw MalformedError(prefix + "attribute '" + a->name() + "' is of type " + AttributeTypeName(a->type()) +
                         ", expected " + AttributeTypeName(type));
  return a;
}

}  // namespace

// The fallback stands in for an absent attribute only; one present with value 0 returns 0. Callers
// choose it by opset where the default changed, as Hardmax does with 1 and -1.
int64_t NodeContext::Int(const char* name, int64_t fallback) const {
  const onnx::AttributeProto* a = Typed(Find(name), onnx::AttributeProto::INT, Prefix());
  return a ? a->i() : fallback;
}

float NodeContext::Float(const char* name, float fallback) const {
  const onnx::AttributeProto* a = Typed(Find(name), onnx::AttributeProto::FLOAT, Prefix());
  return a ? a->f() : fallback;
}

std::string NodeContext::String(const char* name, const std::string& fallback) const {
  const onnx::AttributeProto* a = Typed(Find(name), onnx::AttributeProto::STRING, Prefix());
  return a ? a->s() : fallback;
}

// An empty result means either an absent attribute or one with no elements; Has tells them apart.
std::vector<int64_t> NodeContext::Ints(const char* name) const {
  const onnx::AttributeProto* a = Typed(Find(name), onnx::AttributeProto::INTS, Prefix());
  if (!a) return {};
  return std::vector<int64_t>(a->ints().begin(), a->ints().end());
}

std::vector<float> NodeContext::Floats(const char* name) const {
  const onnx::AttributeProto* a = Typed(Find(name), onnx::AttributeProto::FLOATS, Prefix());
  if (!a) return {};
  return std::vector<float>(a->floats().begin(), a->floats().end());
}

// The pointer leads into the node's own attribute, so it is valid only while the node lives
// unchanged.
const onnx::TensorProto* NodeContext::TensorAttribute(const char* name) const {
  const onnx::AttributeProto* a = Typed(Find(name), onnx::AttributeProto::TENSOR, Prefix());
  return a ? &a->t() : nullptr;
}

std::vector<std::string> NodeContext::Strings(const char* name) const {
  const onnx::AttributeProto* a = Typed(Find(name), onnx::AttributeProto::STRINGS, Prefix());
  if (!a) return {};
  return std::vector<std::string>(a->strings().begin(), a->strings().end());
}

// A planned tensor is handed out only if it has storage and both type and shape match exactly.
// Otherwise a new tensor is made and its storage noted in given_ under the output's index.
jkhost::Tensor NodeContext::NewOutput(size_t index, jkhost::DType dtype, const jkhost::Shape& shape) const {
  if (planned_ && index < planned_->size()) {
    const jkhost::Tensor& p = (*planned_)[index];
    if (p.raw() && p.dtype() == dtype && p.shape() == shape) return p;
  }
  jkhost::Tensor t(dtype, shape);
  // Outputs may be requested in any order: a first request for index 2 grows given_ to three
  // slots, with 0 and 1 left null.
  if (given_.size() <= index) given_.resize(index + 1, nullptr);
  given_[index] = t.raw();
  return t;
}

}  // namespace jkhost::model
