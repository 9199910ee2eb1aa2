// Tensor-level operators with ONNX semantics. Each validates its inputs and
// attributes, fills the job records and runs the jobs on a host.
#pragma once

#include "jkhost/host.h"
#include "jkhost/tensor.h"
#include "jkhost/ops/conv.h"
#include "jkhost/ops/lstm.h"
#include "jkhost/ops/matmul.h"
#include "jkhost/ops/mel.h"
#include "jkhost/ops/normalization.h"
#include "jkhost/ops/pooling.h"
#include "jkhost/ops/reduce.h"
#include "jkhost/ops/resize.h"
#include "jkhost/ops/selection.h"
#include "jkhost/ops/softmax.h"
#include "jkhost/ops/utility.h"
#include "jkhost/ops/window.h"
