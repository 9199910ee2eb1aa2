// Job record of the box overlap stage of non-maximum suppression.
#pragma once

#include "jobkernels/records/common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Box encodings of NonMaxSuppressionIoUJob. Any other value raises
// "System.ArgumentOutOfRangeException" with an empty message.
enum {
  JK_BOX_CORNERS = 0,  // (c0, c1, c2, c3): opposite corners, c0/c2 on the first axis, c1/c3 on the second, either order
  JK_BOX_CENTER = 1,   // (c0, c1, c2, c3): centre c0, c1 and size c2, c3
};

// NonMaxSuppressionIoUJob. Work index: flat mask index a in
// [0, batches * boxCount * boxCount); j = a % boxCount,
// i = (a / boxCount) % boxCount, b = a / (boxCount * boxCount). Byte a is 1
// when IoU(box (b, i), box (b, j)) > iouThreshold, else 0 (a NaN IoU gives 0).
typedef struct JkNonMaxSuppressionIoURecord {
  const float* boxes;      // [batches][boxCount][4] (read only)
  uint8_t* overlapMask;    // [batches][boxCount][boxCount]
  int32_t boxCount;        // boxes per batch item
  float iouThreshold;      // a pair is marked when its IoU is strictly greater
  int32_t centerPointBox;  // JK_BOX_CORNERS or JK_BOX_CENTER
  int32_t reserved;        // padding, not read
} JkNonMaxSuppressionIoURecord;
JK_ASSERT_OFFSET(JkNonMaxSuppressionIoURecord, boxes, 0);
JK_ASSERT_OFFSET(JkNonMaxSuppressionIoURecord, overlapMask, 8);
JK_ASSERT_OFFSET(JkNonMaxSuppressionIoURecord, boxCount, 16);
JK_ASSERT_OFFSET(JkNonMaxSuppressionIoURecord, iouThreshold, 20);
JK_ASSERT_OFFSET(JkNonMaxSuppressionIoURecord, centerPointBox, 24);
JK_ASSERT_OFFSET(JkNonMaxSuppressionIoURecord, reserved, 28);
static_assert(sizeof(JkNonMaxSuppressionIoURecord) == 32, "JkNonMaxSuppressionIoURecord size");

#ifdef __cplusplus
}  // extern "C"
#endif
