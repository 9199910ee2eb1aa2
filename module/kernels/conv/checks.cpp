// The checking build's rules of the convolution record: the tile rule and
// the direct mode's limits, as the record header states them.
#if defined(JK_CHECKED)
#include "runtime/preconditions.h"

namespace jk::checks {
namespace {

void ConvRules(const JkConvRecord& r, int32_t, int32_t, const char* job) {
  JK_RULE(job, r.groups >= 1, "groups is at least 1");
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
