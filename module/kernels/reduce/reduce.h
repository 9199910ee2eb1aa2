// The axis reduction family: its one list, the member table made from it,
// and the batch functions, declared here so that tests of the static library
// can run one batch directly on a record. The entries are exported from the
// .cpp files.
#pragma once

#include <stdint.h>

#include "jobkernels/jobkernels.h"

// The family's one list: every job of the family, once. It drives the
// exported entries (each .cpp exports the rows of its record kind), the batch
// declarations below, the tests' member tables, and the host's choice of
// record. Adding a job is one row here plus its kernel.
//
// X(job, record, op, element, member)
//   record   the job's record, Jk<record>Record
//   op       what each output element holds (an Op below)
//   element  the input's element type, F32 or I32
//   member   the kernel's member in the file that exports the rows of that
//            record (Reduce rows: reduce_family.cpp, ArgReduce rows:
//            arg_reduce.cpp, CumSum rows: cum_sum.cpp); the single jobs of
//            the other records have a batch of their own and no member (_).
#define JK_REDUCE_FAMILY(X)                                            \
  X(ReduceMaxF32Job, Reduce, Max, F32, MaxF32)                         \
  X(ReduceMinF32Job, Reduce, Min, F32, MinF32)                         \
  X(ReduceMaxI32Job, Reduce, Max, I32, MaxI32)                         \
  X(ReduceMinI32Job, Reduce, Min, I32, MinI32)                         \
  X(ReduceSumF32Job, Reduce, Sum, F32, SumF32T<Final::None>)           \
  X(ReduceSumI32Job, Reduce, Sum, I32, SumI32)                         \
  X(ReduceProdF32Job, Reduce, Prod, F32, ProdF32)                      \
  X(ReduceProdI32Job, Reduce, Prod, I32, ProdI32)                      \
  X(ReduceL1F32Job, Reduce, L1, F32, L1F32)                            \
  X(ReduceL1I32Job, Reduce, L1, I32, L1I32)                            \
  X(ReduceSumSquareF32Job, Reduce, SumSquare, F32, SumSquareF32T<Final::None>) \
  X(ReduceSumSquareI32Job, Reduce, SumSquare, I32, SumSquareI32)       \
  X(ReduceL2F32Job, Reduce, L2, F32, SumSquareF32T<Final::Sqrt>)       \
  X(ReduceSqrtSumF32Job, Reduce, SqrtSum, F32, SumF32T<Final::Sqrt>)   \
  X(ReduceMeanF32Job, Reduce, Mean, F32, SumF32T<Final::Mean>)         \
  X(ReduceMeanSquareF32Job, Reduce, MeanSquare, F32, SumSquareF32T<Final::Mean>) \
  X(ReduceLogSumF32Job, ReduceLog, LogSum, F32, _)                     \
  X(ReduceLogSumExpF32Job, ReduceLog, LogSumExp, F32, _)               \
  X(ArgMaxF32Job, ArgReduce, ArgMax, F32, ArgMaxF32)                   \
  X(ArgMaxF32LastJob, ArgReduce, ArgMaxLast, F32, ArgMaxF32Last)       \
  X(ArgMinF32Job, ArgReduce, ArgMin, F32, ArgMinF32)                   \
  X(ArgMinF32LastJob, ArgReduce, ArgMinLast, F32, ArgMinF32Last)       \
  X(ArgMaxI32Job, ArgReduce, ArgMax, I32, ArgMaxI32)                   \
  X(ArgMaxI32LastJob, ArgReduce, ArgMaxLast, I32, ArgMaxI32Last)       \
  X(ArgMinI32Job, ArgReduce, ArgMin, I32, ArgMinI32)                   \
  X(ArgMinI32LastJob, ArgReduce, ArgMinLast, I32, ArgMinI32Last)       \
  X(HardmaxF32Job, Hardmax, Hardmax, F32, _)                           \
  X(CumSumF32Job, CumSum, CumSum, F32, float)                          \
  X(CumSumI32Job, CumSum, CumSum, I32, int32_t)

// JK_REDUCE_FAMILY(JK_REDUCE_ROW_OF_RECORD) expands, for each row,
// JK_REDUCE_ROW_<record>(job, member): a file that exports the rows of one
// record defines that macro for its record and an empty one for the others.
#define JK_REDUCE_ROW_OF_RECORD(job, record, op, element, member) JK_REDUCE_ROW_##record(job, member)

namespace jk::reduce {

// The record a job reads, what it computes, and its input's element type.
enum class Record { Reduce, ReduceLog, ArgReduce, Hardmax, CumSum };
enum class Op {
  Max, Min, Sum, Prod, L1, SumSquare, L2, SqrtSum, Mean, MeanSquare, LogSum, LogSumExp,
  ArgMax, ArgMaxLast, ArgMin, ArgMinLast, Hardmax, CumSum
};
enum class Element { F32, I32 };

struct Member {
  JobId job;
  Record record;
  Op op;
  Element element;
};

inline constexpr Member kMembers[] = {
#define JK_REDUCE_MEMBER_ROW(job, record, op, element, member) {JobId::job, Record::record, Op::op, Element::element},
    JK_REDUCE_FAMILY(JK_REDUCE_MEMBER_ROW)
#undef JK_REDUCE_MEMBER_ROW
};

// The row of a job of the family (the first row for any other job).
constexpr const Member& MemberOf(JobId job) {
  for (const Member& m : kMembers)
    if (m.job == job) return m;
  return kMembers[0];
}
constexpr Record RecordOf(JobId job) { return MemberOf(job).record; }

#define JK_REDUCE_DECLARE_BATCH(job, record, op, element, member) \
  void job##Batch(void* jobRecord, int32_t begin, int32_t end);
JK_REDUCE_FAMILY(JK_REDUCE_DECLARE_BATCH)
#undef JK_REDUCE_DECLARE_BATCH

// The result of the sequential ReduceMaxF32Job rule over p[0 .. n - 1]
// (acc <- x unless acc > x, from -3.4028235e38), n >= 1.
float ContiguousMaxF32(const float* p, int32_t n);

}  // namespace jk::reduce
