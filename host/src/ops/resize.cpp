// Resize, Upsample and RoiAlign over the resampling jobs.
//
// Resize reduces every coordinate transformation and rounding rule to one
// sampling member of JK_RESIZE_MEMBERS (nearest by ceiling, nearest by floor,
// linear) and one (scale, offset) pair per axis, then runs the member's jobs:
// one-axis passes, the 2-D whole-number upsampling, or a table job followed
// by one gather over the last two or three axes.
#include "jkhost/ops/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "jkhost/errors.h"
#include "jobkernels/records/resize.h"

namespace jkhost {

namespace {

// Every element count, offset and length the jobs form stays below this.
constexpr int64_t kLimit = int64_t{1} << 31;

enum class Member {
#define JK_MEMBER_ENUM(member, resizeMode, tableJob, gatherJob, roundingMode) member,
  JK_RESIZE_MEMBERS(JK_MEMBER_ENUM)
#undef JK_MEMBER_ENUM
};

// The jobs and codes of each member, from the family list.
struct MemberJobs {
  int32_t resizeMode;  // ResizeAxisJob
  JobId table;
  JobId gather;
  int32_t roundingMode;  // ResampleNearestTableJob
};
constexpr MemberJobs kMemberJobs[] = {
#define JK_MEMBER_JOBS(member, resizeMode, tableJob, gatherJob, roundingMode) \
  {resizeMode, JobId::tableJob, JobId::gatherJob, roundingMode},
    JK_RESIZE_MEMBERS(JK_MEMBER_JOBS)
#undef JK_MEMBER_JOBS
};
const MemberJobs& Jobs(Member m) { return kMemberJobs[static_cast<int>(m)]; }
bool IsNearest(Member m) { return m != Member::Linear; }

// RoiAlign pooling modes by name, from the family list.
#define JK_ROI_MODE_CONSTANT(mode, code) constexpr int32_t kRoi##mode = code;
JK_ROI_ALIGN_MODES(JK_ROI_MODE_CONSTANT)
#undef JK_ROI_MODE_CONSTANT

// Output position y of an axis samples source coordinate fma(scale, y, offset).
struct AxisMap {
  int64_t in = 1, out = 1;
  float scale = 1.0f, offset = 0.0f;
  bool resized = false;
};

float Coordinate(const AxisMap& a, int64_t y) { return std::fmaf(a.scale, static_cast<float>(y), a.offset); }

// The source position the nearest members pick, as the jobs pick it.
int64_t NearestSource(Member m, const AxisMap& a, int64_t y) {
  const float x = Coordinate(a, y);
  double p = m == Member::NearestCeil ? std::ceil(x) : std::floor(x);
  if (!(p > 0)) p = 0;  // NaN too
  if (p > static_cast<double>(a.in - 1)) p = static_cast<double>(a.in - 1);
  return static_cast<int64_t>(p);
}

// Whether the axis maps every output position onto the same input position
// (nearest) or exactly onto it (linear), so that it needs no pass.
bool IsIdentity(Member m, const AxisMap& a) {
  if (a.in != a.out) return false;
  if (a.in == 1) return true;  // every coordinate reads the one element
  for (int64_t y = 0; y < a.out; ++y) {
    if (IsNearest(m) ? NearestSource(m, a, y) != y : Coordinate(a, y) != static_cast<float>(y)) return false;
  }
  return true;
}

// The whole factor k of a nearest axis whose position y reads y / k, or 0.
int64_t WholeFactor(Member m, const AxisMap& a) {
  if (!IsNearest(m) || a.out % a.in != 0) return 0;
  const int64_t k = a.out / a.in;
  for (int64_t y = 0; y < a.out; ++y)
    if (NearestSource(m, a, y) != y / k) return 0;
  return k;
}

struct Plan {
  std::string what;
  Member member = Member::NearestFloor;
  std::vector<AxisMap> axes;
};

// The source coordinate of output position y as ONNX writes it, in double:
// `scale` is the ONNX scale and `resizedLength` the output length the
// transformation divides by (the requested size, or input length * scale).
double SourceCoordinate(const std::string& ctm, double y, double scale, double inLength, double resizedLength) {
  if (ctm == "half_pixel") return (y + 0.5) / scale - 0.5;
  if (ctm == "pytorch_half_pixel") return resizedLength > 1 ? (y + 0.5) / scale - 0.5 : -0.5;
  if (ctm == "align_corners") return resizedLength == 1 ? 0.0 : y * (inLength - 1) / (resizedLength - 1);
  if (ctm == "asymmetric") return y / scale;
  return (y + 0.5) / scale;  // tf_half_pixel_for_nn
}

void CheckTransformation(const std::string& what, const std::string& ctm) {
  if (ctm == "tf_crop_and_resize" || ctm == "half_pixel_symmetric")
    throw UnsupportedError(what + ": coordinate_transformation_mode " + ctm + " is not computed");
  if (ctm != "half_pixel" && ctm != "pytorch_half_pixel" && ctm != "align_corners" && ctm != "asymmetric" &&
      ctm != "tf_half_pixel_for_nn")
    throw ShapeError(what + ": unknown coordinate_transformation_mode '" + ctm + "'");
}

enum class Rounding { Floor, Ceil, PreferFloor, PreferCeil };

// The position ONNX picks for coordinate x.
int64_t OnnxNearest(Rounding rule, double x, int64_t inLength) {
  double p;
  switch (rule) {
    case Rounding::Floor:
      p = std::floor(x);
      break;
    case Rounding::Ceil:
      p = std::ceil(x);
      break;
    case Rounding::PreferFloor:
      p = std::ceil(x - 0.5);
      break;
    default:
      p = std::floor(x + 0.5);
      break;
  }
  if (!(p > 0)) p = 0;
  if (p > static_cast<double>(inLength - 1)) p = static_cast<double>(inLength - 1);
  return static_cast<int64_t>(p);
}

// Axes up to this length have their nearest offset checked position by position.
constexpr int64_t kCalibratedLength = int64_t{1} << 20;

// The float scale and offset stand for the exact transformation only up to a
// rounding, and a coordinate on a rounding boundary (a tie of the round
// modes, an integer for floor and ceil) can then fall on the wrong side. When
// the float evaluation picks a different position than ONNX somewhere, the
// offset is moved by a few steps of the coordinates' float spacing, to the
// first offset that picks every position as ONNX does (or, failing that, the
// one that misses fewest).
void CalibrateNearest(Member m, const std::vector<int64_t>& expected, AxisMap& a) {
  auto misses = [&](const AxisMap& t) {
    int64_t n = 0;
    for (int64_t y = 0; y < t.out; ++y) n += NearestSource(m, t, y) != expected[y];
    return n;
  };
  int64_t best = misses(a);
  if (best == 0) return;
  const float reach = std::fabs(a.scale) * static_cast<float>(a.out) + std::fabs(a.offset);
  const float top = reach > 1.0f ? reach : 1.0f;
  const float step = std::nextafter(top, 2 * top) - top;
  const float base = a.offset;
  float chosen = base;
  for (int t = 1; t <= 8 && best > 0; ++t) {
    for (int sign : {-1, 1}) {
      AxisMap trial = a;
      trial.offset = base + static_cast<float>(sign * t) * step;
      const int64_t n = misses(trial);
      if (n < best) best = n, chosen = trial.offset;
      if (best == 0) break;
    }
  }
  a.offset = chosen;
}

Plan MakePlan(const std::string& what, const Tensor& x, const ResizeAttributes& at) {
  Plan plan;
  plan.what = what;
  if (at.mode == "cubic") throw UnsupportedError(what + ": mode cubic is not computed");
  if (at.mode != "nearest" && at.mode != "linear") throw ShapeError(what + ": unknown mode '" + at.mode + "'");
  const bool nearest = at.mode == "nearest";
  double shift = 0.0;
  Rounding rule = Rounding::Floor;
  if (nearest) {
    if (at.nearestMode == "round_prefer_floor") {
      plan.member = Member::NearestCeil, shift = -0.5, rule = Rounding::PreferFloor;  // ceil(x - 0.5): ties go down
    } else if (at.nearestMode == "round_prefer_ceil") {
      plan.member = Member::NearestFloor, shift = 0.5, rule = Rounding::PreferCeil;  // floor(x + 0.5): ties go up
    } else if (at.nearestMode == "floor") {
      plan.member = Member::NearestFloor, rule = Rounding::Floor;
    } else if (at.nearestMode == "ceil") {
      plan.member = Member::NearestCeil, rule = Rounding::Ceil;
    } else {
      throw ShapeError(what + ": unknown nearest_mode '" + at.nearestMode + "'");
    }
  } else {
    plan.member = Member::Linear;
  }
  if (x.dtype() != DType::F32 && !(nearest && x.dtype() == DType::I32))
    throw UnsupportedError(what + ": input data type " + DTypeName(x.dtype()) + " is not computed (" +
                           (nearest ? "float32 and int32" : "float32") + " only)");
  if (x.rank() == 0) throw ShapeError(what + ": the input needs at least one axis");
  const std::string& ctm = at.coordinateTransformationMode;
  CheckTransformation(what, ctm);
  const bool bySizes = !at.sizes.empty();
  if (bySizes == !at.scales.empty()) throw ShapeError(what + ": exactly one of scales and sizes must be given");
  const size_t count = bySizes ? at.sizes.size() : at.scales.size();
  if (count != x.rank())
    throw ShapeError(what + ": " + (bySizes ? "sizes" : "scales") + " has " + std::to_string(count) +
                     " values for an input of rank " + std::to_string(x.rank()));
  if (x.size() >= kLimit) throw ShapeError(what + ": the input has 2^31 or more elements");

  int64_t outputCount = 1;
  for (size_t i = 0; i < x.rank(); ++i) {
    AxisMap a;
    a.in = x.dim(i);
    double scale, resizedLength;
    if (bySizes) {
      if (at.sizes[i] < 0) throw ShapeError(what + ": sizes must not be negative");
      a.out = at.sizes[i];
      scale = a.in > 0 ? static_cast<double>(a.out) / static_cast<double>(a.in) : 1.0;
      resizedLength = static_cast<double>(a.out);
    } else {
      const double s = at.scales[i];
      if (!(s > 0) || !std::isfinite(s)) throw ShapeError(what + ": scales must be positive and finite");
      const double length = std::floor(static_cast<double>(a.in) * s);
      if (length >= static_cast<double>(kLimit)) throw ShapeError(what + ": an output length reaches 2^31");
      a.out = static_cast<int64_t>(length);
      scale = s;
      resizedLength = static_cast<double>(a.in) * s;
    }
    if (a.out >= kLimit) throw ShapeError(what + ": an output length reaches 2^31");
    outputCount *= a.out;
    if (outputCount >= kLimit) throw ShapeError(what + ": the output would have 2^31 or more elements");
    if (a.in == 0 && a.out > 0)
      throw ShapeError(what + ": axis " + std::to_string(i) + " has no input element to sample");
    // The transformation as y -> A y + B, in double: B is the coordinate of
    // position 0, A its step.
    const double inLength = static_cast<double>(a.in);
    const double B = SourceCoordinate(ctm, 0.0, scale, inLength, resizedLength);
    double A = 1.0 / scale;
    if (ctm == "align_corners") A = resizedLength == 1 ? 0.0 : (inLength - 1) / (resizedLength - 1);
    if (ctm == "pytorch_half_pixel" && !(resizedLength > 1)) A = 0.0;
    a.scale = static_cast<float>(A);
    a.offset = static_cast<float>(B + shift);
    if (nearest && a.in > 0 && a.out > 0 && a.out <= kCalibratedLength) {
      std::vector<int64_t> expected(static_cast<size_t>(a.out));
      for (int64_t y = 0; y < a.out; ++y)
        expected[y] =
            OnnxNearest(rule, SourceCoordinate(ctm, static_cast<double>(y), scale, inLength, resizedLength), a.in);
      CalibrateNearest(plan.member, expected, a);
    }
    plan.axes.push_back(a);
  }
  for (AxisMap& a : plan.axes) a.resized = a.out > 0 && a.in > 0 && !IsIdentity(plan.member, a);
  return plan;
}

int32_t I32(int64_t v) { return static_cast<int32_t>(v); }

// The steps are ordered so that no intermediate tensor outgrows both the input
// and the output; this only keeps that promise checked.
void CheckCount(const Shape& shape) {
  if (ElementCount(shape) >= kLimit)
    throw ShapeError("Resize: an intermediate tensor would have 2^31 or more elements");
}

// One ResizeAxisJob pass over `axis`.
Tensor AxisPass(Host& host, Member m, const Tensor& x, size_t axis, const AxisMap& a) {
  Shape shape = x.shape();
  shape[axis] = a.out;
  CheckCount(shape);
  Tensor y(x.dtype(), shape);
  if (y.size() == 0) return y;
  int64_t inner = 1;
  for (size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
  JkResizeAxisRecord r{};
  r.input = static_cast<const float*>(x.raw());
  r.output = static_cast<float*>(y.raw());
  r.innerLength = I32(inner);
  r.inputAxisLength = I32(a.in);
  r.outputAxisLength = I32(a.out);
  r.coordinateScale = a.scale;
  r.coordinateOffset = a.offset;
  r.resizeMode = Jobs(m).resizeMode;
  host.Run(JobId::ResizeAxisJob, r, I32(y.size()));
  return y;
}

// The table job and one gather over the last `count` (2 or 3) axes; missing
// leading axes are taken as length 1.
Tensor GatherPass(Host& host, Member m, const Tensor& x, const std::vector<AxisMap>& axes, int count) {
  std::vector<AxisMap> tail(count);
  const int rank = static_cast<int>(axes.size());
  for (int k = 0; k < count; ++k) {
    const int axis = rank - count + k;
    if (axis >= 0) {
      tail[k] = axes[axis];
      if (!tail[k].resized) tail[k] = AxisMap{axes[axis].in, axes[axis].in, 1.0f, 0.0f, false};
    }
  }
  Shape shape = x.shape();
  for (int k = 0; k < count; ++k)
    if (rank - count + k >= 0) shape[rank - count + k] = tail[k].out;
  CheckCount(shape);
  Tensor y(x.dtype(), shape);
  if (y.size() == 0) return y;

  JkResampleTableRecord t{};
  int64_t entries = 0, block = 1;
  t.rank = count;
  for (int k = 0; k < count; ++k) {
    t.inputShape[k] = I32(tail[k].in);
    t.outputShape[k] = I32(tail[k].out);
    t.coordinateScales[k] = tail[k].scale;
    t.coordinateOffsets[k] = tail[k].offset;
    entries += tail[k].out;
    block *= tail[k].in;
  }
  t.roundingMode = Jobs(m).roundingMode;
  std::vector<int32_t> table(static_cast<size_t>(entries) * (IsNearest(m) ? 1 : 3));
  t.table = table.data();
  host.RunOnce(Jobs(m).table, &t);

  JkResizeGatherRecord g{};
  g.input = x.raw();
  g.axisTable = table.data();
  g.output = y.raw();
  g.axisCount = count;
  g.inputBlockLength = I32(block);
  g.length0 = I32(tail[0].out);
  g.length1 = I32(tail[1].out);
  g.length2 = count == 3 ? I32(tail[2].out) : 0;
  host.Run(Jobs(m).gather, g, I32(y.size()));
  return y;
}

Tensor Upsample2D(Host& host, const Tensor& x, const Shape& outShape, int64_t scaleHeight, int64_t scaleWidth) {
  Tensor y(x.dtype(), outShape);
  JkUpsampleNearest2DRecord r{};
  r.input = x.raw();
  r.output = y.raw();
  r.inputWidth = I32(x.dim(x.rank() - 1));
  r.scaleHeight = I32(scaleHeight);
  r.scaleWidth = I32(scaleWidth);
  host.Run(JobId::UpsampleNearest2DJob, r, I32(x.size()));
  return y;
}

Tensor RunPlan(Host& host, const Tensor& x, Plan plan, ResizePath path) {
  const int rank = static_cast<int>(x.rank());
  Shape outShape;
  for (const AxisMap& a : plan.axes) outShape.push_back(a.out);
  int first = rank;  // first resized axis
  for (int i = rank - 1; i >= 0; --i)
    if (plan.axes[i].resized) first = i;
  if (ElementCount(outShape) == 0) return Tensor(x.dtype(), outShape);
  if (first == rank) {
    Tensor y(x.dtype(), outShape);
    std::memcpy(y.raw(), x.raw(), x.bytes());
    return y;
  }
  const Member m = plan.member;

  if (path == ResizePath::Gather) {
    if (rank - first > 3) throw ShapeError(plan.what + ": the gather resizes only the last three axes");
    return GatherPass(host, m, x, plan.axes, rank - first > 2 ? 3 : 2);
  }
  // Nearest whole-number enlargement of the last two axes.
  if (path == ResizePath::Automatic && first >= rank - 2) {
    const int64_t kw = WholeFactor(m, plan.axes[rank - 1]);
    const int64_t kh = rank >= 2 ? WholeFactor(m, plan.axes[rank - 2]) : 1;
    if (kw > 0 && kh > 0) return Upsample2D(host, x, outShape, kh, kw);
  }

  // Otherwise a sequence of steps: one-axis passes, and (automatic) one
  // gather over the last two or three axes. A single resized axis among the
  // last three with elements behind it moves whole rows in one pass instead.
  struct Step {
    int axis;       // the axis of a pass, or -1 for the gather
    double factor;  // output elements per input element of the step
  };
  auto factorOf = [&](int axis) { return double(plan.axes[axis].out) / double(plan.axes[axis].in); };
  std::vector<Step> steps;
  int gatherAxes = 0;
  if (path == ResizePath::AxisPasses) {
    for (int i = first; i < rank; ++i)
      if (plan.axes[i].resized) steps.push_back({i, factorOf(i)});
  } else {
    int rest = rank, resizedCount = 0;
    double tailFactor = 1.0;
    for (int i = rank - 1; i >= 0 && i >= rank - 3; --i)
      if (plan.axes[i].resized) rest = i, ++resizedCount, tailFactor *= factorOf(i);
    for (int i = first; i < rank - 3; ++i)
      if (plan.axes[i].resized) steps.push_back({i, factorOf(i)});
    if (resizedCount == 1 && rest < rank - 1) {
      steps.push_back({rest, tailFactor});
    } else if (resizedCount > 0) {
      gatherAxes = rank - rest > 2 ? 3 : 2;
      steps.push_back({-1, tailFactor});
    }
  }
  // Shrinking steps first: the element count then falls and rises once, so
  // no intermediate tensor outgrows both the input and the output.
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.factor < b.factor; });
  Tensor t = x;
  for (const Step& step : steps)
    t = step.axis >= 0 ? AxisPass(host, m, t, step.axis, plan.axes[step.axis])
                       : GatherPass(host, m, t, plan.axes, gatherAxes);
  return t;
}

}  // namespace

Tensor Resize(Host& host, const Tensor& x, const ResizeAttributes& attributes) {
  return RunPlan(host, x, MakePlan("Resize", x, attributes), attributes.path);
}

Tensor Upsample(Host& host, const Tensor& x, const std::vector<float>& scales, const std::string& mode) {
  for (float s : scales)
    if (!(s >= 1.0f)) throw ShapeError("Upsample: scales must be at least 1");
  ResizeAttributes a;
  a.mode = mode;
  a.coordinateTransformationMode = "asymmetric";
  a.nearestMode = "floor";
  a.scales = scales;
  if (a.scales.empty()) throw ShapeError("Upsample: scales must be given");
  return RunPlan(host, x, MakePlan("Upsample", x, a), ResizePath::Automatic);
}

Tensor RoiAlign(Host& host, const Tensor& x, const Tensor& rois, const Tensor& batchIndices,
                const RoiAlignAttributes& a) {
  const std::string what = "RoiAlign";
  if (x.dtype() != DType::F32 || rois.dtype() != DType::F32)
    throw UnsupportedError(what + ": X and rois of data type float32 only");
  if (batchIndices.dtype() != DType::I64 && batchIndices.dtype() != DType::I32)
    throw UnsupportedError(what + ": batch_indices of data type int64 or int32 only");
  if (x.rank() != 4) throw ShapeError(what + ": X of shape " + ShapeString(x.shape()) + " needs [N, C, H, W]");
  if (rois.rank() != 2 || rois.dim(1) != 4) throw ShapeError(what + ": rois must be [num_rois, 4]");
  if (batchIndices.rank() != 1 || batchIndices.dim(0) != rois.dim(0))
    throw ShapeError(what + ": batch_indices must be [num_rois]");
  int32_t poolingMode;
  if (a.mode == "avg") {
    poolingMode = kRoiAverage;
  } else if (a.mode == "max") {
    poolingMode = kRoiMaximum;
  } else {
    throw ShapeError(what + ": unknown mode '" + a.mode + "'");
  }
  bool halfPixel;
  if (a.coordinateTransformationMode == "half_pixel") {
    halfPixel = true;
  } else if (a.coordinateTransformationMode == "output_half_pixel") {
    halfPixel = false;
  } else {
    throw ShapeError(what + ": unknown coordinate_transformation_mode '" + a.coordinateTransformationMode + "'");
  }
  if (a.outputHeight < 1 || a.outputWidth < 1)
    throw ShapeError(what + ": output_height and output_width must be at least 1");
  if (a.samplingRatio < 0) throw ShapeError(what + ": sampling_ratio must not be negative");
  if (a.outputHeight >= kLimit || a.outputWidth >= kLimit || a.samplingRatio >= kLimit)
    throw ShapeError(what + ": output sizes and sampling_ratio must stay below 2^31");
  if (x.size() >= kLimit) throw ShapeError(what + ": X has 2^31 or more elements");
  const int64_t numRois = rois.dim(0), channels = x.dim(1);
  const Shape outShape = {numRois, channels, a.outputHeight, a.outputWidth};
  int64_t outputCount = 1;
  for (int64_t d : outShape) {
    if (d == 0) return Tensor(DType::F32, outShape);
    if (d >= kLimit || outputCount > (kLimit - 1) / d)
      throw ShapeError(what + ": the output would have 2^31 or more elements");
    outputCount *= d;
  }
  // A sample just above -1 reads row and column 0, so the map needs both.
  if (x.dim(2) == 0 || x.dim(3) == 0) throw ShapeError(what + ": X needs at least one row and one column");
  // The job reads whatever batch item an index names: check them all.
  std::vector<int32_t> indices(static_cast<size_t>(numRois));
  for (int64_t i = 0; i < numRois; ++i) {
    const int64_t b =
        batchIndices.dtype() == DType::I64 ? batchIndices.data<int64_t>()[i] : batchIndices.data<int32_t>()[i];
    if (b < 0 || b >= x.dim(0))
      throw ShapeError(what + ": batch_indices[" + std::to_string(i) + "] = " + std::to_string(b) +
                       " names no batch item");
    indices[i] = static_cast<int32_t>(b);
  }
  Tensor y(DType::F32, outShape);
  JkRoiAlignRecord r{};
  r.spatialScale = a.spatialScale;
  r.channels = I32(channels);
  r.inputHeight = I32(x.dim(2));
  r.inputWidth = I32(x.dim(3));
  r.channelStride = I32(x.dim(2) * x.dim(3));
  r.batchStride = I32(channels * x.dim(2) * x.dim(3));
  r.outputHeight = I32(a.outputHeight);
  r.outputWidth = I32(a.outputWidth);
  r.inverseOutputHeight = 1.0f / static_cast<float>(a.outputHeight);
  r.inverseOutputWidth = 1.0f / static_cast<float>(a.outputWidth);
  r.samplingRatio = I32(a.samplingRatio);
  r.poolingMode = poolingMode;
  r.halfPixel = halfPixel ? 1 : 0;
  r.input = x.data<float>();
  r.rois = rois.data<float>();
  r.batchIndices = indices.data();
  r.output = y.data<float>();
  host.Run(JobId::RoiAlignJob, r, I32(outputCount));
  return y;
}

}  // namespace jkhost
