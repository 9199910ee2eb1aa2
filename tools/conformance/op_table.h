// The operator table lives with the model runner in the host
// (jkhost/model/op_table.h); the conformance runner and any mapping file
// written against this header use it under their own names.
#pragma once

#include "jkhost/model/op_table.h"

namespace jktool::conformance {

using jkhost::model::AttributeRule;
using jkhost::model::CheckAttributes;
using jkhost::model::MalformedError;
using jkhost::model::NodeContext;
using jkhost::model::OpEntry;
using jkhost::model::OpHandler;
using jkhost::model::OpTable;
using jkhost::model::OpTableRegistrar;
using jkhost::model::OpTraits;

}  // namespace jktool::conformance

#define JK_CONFORMANCE_OPS(table) JK_MODEL_OPS(table)
