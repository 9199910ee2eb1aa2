// The checking build's rules of the convolution record: the tile rule and
// the direct mode's limits, as the record header states them.
#if defined(JK_CHECKED)
#include "runtime/preconditions.h"

namespace jk::checks {
namespace {

// The product of the used entries (height and width, with depth from rank 3
// on) of one of the spatial arrays.
int64_t PlaneSize(const JkConvRecord& r, const int32_t* shape) {
  const int64_t plane = Wide(shape[0]) * shape[1];
  return r.spatialRank >= 3 ? plane * shape[2] : plane;
}

void ConvRules(const JkConvRecord& r, int32_t, int32_t, const char* job) {
  JK_RULE(job, r.groups >= 1, "groups is at least 1");
  JK_RULE(job,
          r.inputSpatialSize == PlaneSize(r, r.inputShape) && r.kernelSpatialSize == PlaneSize(r, r.kernelShape) &&
              r.outputSpatialSize == PlaneSize(r, r.outputShape),
          "each spatial size is the product of the used entries of its shape");
  if (r.directDepthwise) {
    JK_RULE(job, JkConvDirectLimitsHold(&r),
            "a direct record is two-dimensional with one channel per group, dilations 1 and a width stride of 1 or 2");
    JK_RULE(job, r.tilesPerGroup == 1, "a direct record has tilesPerGroup 1");
    return;
  }
  // A record with no depth is computed (every output the clamped bias), so
  // the depth is not a rule here.
  JK_RULE(job, r.tilesPerGroup == JkConvTilesPerGroup(r.outChannelsPerGroup, r.outputSpatialSize),
          "tilesPerGroup follows the tile rule");
}

}  // namespace
}  // namespace jk::checks

JK_DEFINE_CHECK(ConvJob, JkConvRecord, ::jk::checks::ConvRules)
#endif
