// Tensor-level operators with ONNX semantics. Each validates its inputs and
// attributes, fills the job records and runs the jobs on a host.
#pragma once

#include "jkhost/host.h"
#include "jkhost/tensor.h"
#include "jkhost/ops/conv.h"
#include "jkhost/ops/lstm.h"
#include "jkhost/ops/matmul.h"
#include "jkhost/ops/pooling.h"
#include "jkhost/ops/reduce.h"
#include "jkhost/ops/window.h"
