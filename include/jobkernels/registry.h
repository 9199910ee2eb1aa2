// Job registry shared by the module and by engines.
//
// Every job has a 32-digit identifier agreed with the engine. Its entry is
// exported under that bare identifier; its initializers under
// "module.initialize.externals.<id>" and "module.initialize.statics.<id>".
// The order of JK_JOB_REGISTRY is the order in which module.initialize calls
// the initializers.
//
// Service sets (names resolved by the externals function, in this order):
//   A  module_abort, Engine.Jobs::StealWorkRange, Engine.Jobs::PatchBufferRanges
//   B  the names of A, then Engine.Memory::Malloc
//   C  module_abort, Engine.Memory::Free
//   D  module_abort
//   E  module_abort, Engine.Memory::MemReplicate
//
// The last column says whether this build of the module exports the job's
// entry; the module's symbol test holds the built library to it.
#pragma once

// Identifiers, by job name.
#define JK_ID_RoiAlignJob "d42ee2bc95898300bd4529a7ed8351c6"
#define JK_ID_ReduceMaxF32Job "6385cdbd3ad2cd036265f6ebe78b3464"
#define JK_ID_BatchNormalizationJob "fe41e7c27d375d04bf0acf5d7d6c579e"
#define JK_ID_AveragePool2DJob "c0b7070aa8cee8084cb18eba4af9ba58"
#define JK_ID_ReduceLogSumExpF32Job "184c4e2444d61d1304f85f567434bd4f"
#define JK_ID_LRNJob "d523d2f192df0915f039ca4abaae32b9"
#define JK_ID_TopKI32Job "7e9f4b8140174319e9b30efd4fd34846"
#define JK_ID_MatMulJob "79a86c6e77a2791cf214fc9b3e05047f"
#define JK_ID_MaxPool3DJob "1889587689426a2084180745be543190"
#define JK_ID_ReduceL1F32Job "16aafef1f92e652194bab3a69ed1be5d"
#define JK_ID_ReduceMinI32Job "ae43c0a89703b02582b6bf6123c5fed5"
#define JK_ID_LSTMJob "1b940af58302222cdb2f6252175b8843"
#define JK_ID_FreeBuffersJob "3389bb7d65bf012f378de640f205fd5d"
#define JK_ID_SoftmaxJob "ca5737a9826b50373968dbc1977f5e22"
#define JK_ID_ReduceL2F32Job "69fd3ff4163b7e3731c01043cb72ac57"
#define JK_ID_ConvJob "0723186abd5b5e3be72c372e2a016bed"
#define JK_ID_ArgMinI32LastJob "183827bdec2bd43debdaeb739791e863"
#define JK_ID_PadJob "d832cd6e325ecb41f90152b56b759509"
#define JK_ID_NonMaxSuppressionIoUJob "e9b1700d6b144b46c79215640885c912"
#define JK_ID_HardmaxF32Job "7249fda998628e476c21942f70af0f11"
#define JK_ID_MaxPool2DJob "16022a1cb36ba148d39229e5adc2fcc3"
#define JK_ID_RMSNormalizationJob "e47b073438765a4da31869b9edf02a57"
#define JK_ID_ReduceMinF32Job "1a3ea7e3fcaa905605b1710aef778824"
#define JK_ID_ReduceSumI32Job "1cc88cbcbf0c7f57bf448ab001453a18"
#define JK_ID_ReduceProdI32Job "8dd7f02532f3d65ad598ee49b0cfb24b"
#define JK_ID_CumSumI32Job "f889245595faff64374813ac8c9c9f1c"
#define JK_ID_LogSoftmaxJob "447c0d8bfb3e2066cb8d3c21a8713f08"
#define JK_ID_ReduceL1I32Job "f241dd43f2d82c66de5b03a8aab42409"
#define JK_ID_ReduceLogSumF32Job "8abddd5df5e8fb6a3862efe0616769bc"
#define JK_ID_ResizeAxisJob "83588bb4e02094705c7667227c755cc3"
#define JK_ID_ResizeNearestGatherJob "14af2f37f143d8714ae001137a3d0da2"
#define JK_ID_ArgMaxF32LastJob "476d6db5d42a4d800af41f0d5908c459"
#define JK_ID_LayerNormalizationJob "475f1e5fbfa47880525b9ca0188c9253"
#define JK_ID_ReduceSumF32Job "12703c21c7aa2f82f592d48d1ac2bdbd"
#define JK_ID_UpsampleNearest2DJob "a99e6348b43d968b7f51015daf86db69"
#define JK_ID_ArgMaxI32LastJob "0fa648f174ab9e9792893cec38e8dbd7"
#define JK_ID_MelWeightMatrixJob "be70e9efb1697299b5200296eeac6bb0"
#define JK_ID_ResampleNearestTableJob "4292acce8b1ae09cf0415cadcd991661"
#define JK_ID_ReduceProdF32Job "cad758ea15a9e29e5c656778138c9256"
#define JK_ID_ReduceSumSquareF32Job "1d040a9408e91da1ab87c7b116b07287"
#define JK_ID_ReduceSqrtSumF32Job "b642c43a272a20a98109340eab3b6093"
#define JK_ID_ArgMinI32Job "c43effce7409a9b3816c91425e063678"
#define JK_ID_CumSumF32Job "d9778c0834648bb4ca6a03800f691ce1"
#define JK_ID_NonMaxSuppressionSelectJob "9e96d113113f27b5d40c764302fa553c"
#define JK_ID_ArgMaxF32Job "0a37153c3bf1a9ba065a90d512c86fbc"
#define JK_ID_ArgMinF32Job "dfa53c9606faf0bb194d969c26557f89"
#define JK_ID_ResizeLinearGatherJob "60539fe574880dbe5ff7be9c1ffccd2f"
#define JK_ID_ReduceSumSquareI32Job "ef2459779adff0cb20a9836c8511906d"
#define JK_ID_ScaleBiasJob "fdc6b8d561c81ccf4dde2978e7441748"
#define JK_ID_ArgMaxI32Job "7da4df2741393bd158f39fc4b13314b7"
#define JK_ID_AveragePool3DJob "91d9d4de65b8fde7eebf0c0bde930a95"
#define JK_ID_ArgMinF32LastJob "ca714ad7ef7b07eb8901ff463b3bc1d3"
#define JK_ID_ReduceMeanF32Job "1c0324d6c78becf149abc1e18113ab97"
#define JK_ID_ReduceMaxI32Job "ae4ec1bdb31906f526f5304840bcac9c"
#define JK_ID_ResampleLinearTableJob "68f48d24d03875f74afd7d05b43bb5b3"
#define JK_ID_TopKF32Job "8941d1ab302696f7759027f2ca294fe5"
#define JK_ID_ReplicateBlockJob "ba248d05c8b6c3f9e738098f18e23b09"
#define JK_ID_ReduceMeanSquareF32Job "1789702b1643d1fd37883a4e7e3532e7"

// One row per job: JK_JOB(X, number, service set, job name, entry built).
// Each row hands X the job's identifier from its JK_ID_ define above, so the
// identifier is written once; the defines exist because the export names are
// asm labels, which must be string literals reached from the job's name.
// X(number, identifier, service set, job name, entry built)
#define JK_JOB(X, number, set, name, built) X(number, JK_ID_##name, set, name, built)
#define JK_JOB_REGISTRY(X) \
  JK_JOB(X, 1, A, RoiAlignJob, 1) \
  JK_JOB(X, 2, A, ReduceMaxF32Job, 1) \
  JK_JOB(X, 3, A, BatchNormalizationJob, 1) \
  JK_JOB(X, 4, A, AveragePool2DJob, 1) \
  JK_JOB(X, 5, A, ReduceLogSumExpF32Job, 1) \
  JK_JOB(X, 6, A, LRNJob, 1) \
  JK_JOB(X, 7, A, TopKI32Job, 1) \
  JK_JOB(X, 8, B, MatMulJob, 1) \
  JK_JOB(X, 9, A, MaxPool3DJob, 1) \
  JK_JOB(X, 10, A, ReduceL1F32Job, 1) \
  JK_JOB(X, 11, A, ReduceMinI32Job, 1) \
  JK_JOB(X, 12, A, LSTMJob, 1) \
  JK_JOB(X, 13, C, FreeBuffersJob, 1) \
  JK_JOB(X, 14, A, SoftmaxJob, 1) \
  JK_JOB(X, 15, A, ReduceL2F32Job, 1) \
  JK_JOB(X, 16, B, ConvJob, 1) \
  JK_JOB(X, 17, A, ArgMinI32LastJob, 1) \
  JK_JOB(X, 18, A, PadJob, 1) \
  JK_JOB(X, 19, A, NonMaxSuppressionIoUJob, 1) \
  JK_JOB(X, 20, A, HardmaxF32Job, 1) \
  JK_JOB(X, 21, A, MaxPool2DJob, 1) \
  JK_JOB(X, 22, A, RMSNormalizationJob, 1) \
  JK_JOB(X, 23, A, ReduceMinF32Job, 1) \
  JK_JOB(X, 24, A, ReduceSumI32Job, 1) \
  JK_JOB(X, 25, A, ReduceProdI32Job, 1) \
  JK_JOB(X, 26, A, CumSumI32Job, 1) \
  JK_JOB(X, 27, A, LogSoftmaxJob, 1) \
  JK_JOB(X, 28, A, ReduceL1I32Job, 1) \
  JK_JOB(X, 29, A, ReduceLogSumF32Job, 1) \
  JK_JOB(X, 30, A, ResizeAxisJob, 1) \
  JK_JOB(X, 31, A, ResizeNearestGatherJob, 1) \
  JK_JOB(X, 32, A, ArgMaxF32LastJob, 1) \
  JK_JOB(X, 33, A, LayerNormalizationJob, 1) \
  JK_JOB(X, 34, A, ReduceSumF32Job, 1) \
  JK_JOB(X, 35, A, UpsampleNearest2DJob, 1) \
  JK_JOB(X, 36, A, ArgMaxI32LastJob, 1) \
  JK_JOB(X, 37, A, MelWeightMatrixJob, 1) \
  JK_JOB(X, 38, D, ResampleNearestTableJob, 1) \
  JK_JOB(X, 39, A, ReduceProdF32Job, 1) \
  JK_JOB(X, 40, A, ReduceSumSquareF32Job, 1) \
  JK_JOB(X, 41, A, ReduceSqrtSumF32Job, 1) \
  JK_JOB(X, 42, A, ArgMinI32Job, 1) \
  JK_JOB(X, 43, A, CumSumF32Job, 1) \
  JK_JOB(X, 44, A, NonMaxSuppressionSelectJob, 1) \
  JK_JOB(X, 45, A, ArgMaxF32Job, 1) \
  JK_JOB(X, 46, A, ArgMinF32Job, 1) \
  JK_JOB(X, 47, A, ResizeLinearGatherJob, 1) \
  JK_JOB(X, 48, A, ReduceSumSquareI32Job, 1) \
  JK_JOB(X, 49, A, ScaleBiasJob, 1) \
  JK_JOB(X, 50, A, ArgMaxI32Job, 1) \
  JK_JOB(X, 51, A, AveragePool3DJob, 1) \
  JK_JOB(X, 52, A, ArgMinF32LastJob, 1) \
  JK_JOB(X, 53, A, ReduceMeanF32Job, 1) \
  JK_JOB(X, 54, A, ReduceMaxI32Job, 1) \
  JK_JOB(X, 55, D, ResampleLinearTableJob, 1) \
  JK_JOB(X, 56, A, TopKF32Job, 1) \
  JK_JOB(X, 57, E, ReplicateBlockJob, 1) \
  JK_JOB(X, 58, A, ReduceMeanSquareF32Job, 1) \

#define JK_JOB_COUNT 58
