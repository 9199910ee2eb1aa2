// The entries of the normalization family, one per member of its list.
#include "kernels/normalization/normalization.h"
#include "runtime/entry.h"

#define JK_NORMALIZATION_EXPORT(job, record, unit) JK_EXPORT_PARALLEL_JOB(job, ::jk::normalization::job##Batch)
JK_NORMALIZATION_MEMBERS(JK_NORMALIZATION_EXPORT)
#undef JK_NORMALIZATION_EXPORT
