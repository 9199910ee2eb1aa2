// Buffer utilities: fill the records of the single-shot buffer jobs and run
// them once on the calling thread.
#include "jkhost/ops/utility.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "jkhost/errors.h"
#include "jobkernels/records/utility.h"

namespace jkhost {

namespace {

// The job forms blockLength * 4 in 32 bits.
constexpr int64_t kMaxBlockLength = std::numeric_limits<int32_t>::max() / 4;
// The record holds the count in a signed 32-bit field, so larger counts are split into several
// runs.
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();
// Words in the block that FillWords replicates.
constexpr int64_t kFillBlock = 1024;

// Narrows both sizes to 32 bits unchecked, so callers must split their work to kMaxBlockLength and
// kMaxCount first. blockLength counts 4-byte words.
void RunReplicate(Host& host, void* destination, const void* source, int64_t blockLength, int64_t count) {
  JkReplicateBlockRecord r{source, destination, static_cast<int32_t>(blockLength), static_cast<int32_t>(count)};
  host.RunOnce(JobId::ReplicateBlockJob, &r);
}

}  // namespace

// The destination must have room for count * blockLength * 4 bytes. Oversized work is split by
// block length or by count, depending on which path is taken.
void ReplicateBlock(Host& host, void* destination, const void* block, int64_t blockLength, int64_t count) {
  if (blockLength < 0 || count < 0)
    throw ShapeError("ReplicateBlock: negative block length " + std::to_string(blockLength) + " or count " +
                     std::to_string(count));
  if (blockLength == 0 || count == 0) return;
  auto* out = static_cast<unsigned char*>(destination);
  const auto* in = static_cast<const unsigned char*>(block);
  const size_t blockBytes = static_cast<size_t>(blockLength) * 4;
  // A block of 600000000 words, for example, is written as pieces of 536870911 and 63129089 words
  // for each copy. Every run here has count 1, so count needs no limit of its own.
  if (blockLength > kMaxBlockLength) {
    // Too large for one block: every copy is written piece by piece.
    for (int64_t c = 0; c < count; ++c, out += blockBytes)
      for (int64_t done = 0; done < blockLength; done += kMaxBlockLength)
        RunReplicate(host, out + done * 4, in + done * 4, std::min(kMaxBlockLength, blockLength - done), 1);
    return;
  }
  // Only the destination advances between runs; each one starts again from the same source block.
  for (int64_t done = 0; done < count; done += kMaxCount)
    RunReplicate(host, out + static_cast<size_t>(done) * blockBytes, block, blockLength,
                 std::min(kMaxCount, count - done));
}

// Replicates a small block of equal words, then writes the remainder from its start. For 2500
// words that is two copies of 1024, then 452 words at word offset 2048.
void FillWords(Host& host, void* destination, uint32_t word, int64_t count) {
  if (count < 0) throw ShapeError("FillWords: negative count " + std::to_string(count));
  // Must return here: length would be 0 and the division count / length below would fail.
  if (count == 0) return;
  const int64_t length = std::min(count, kFillBlock);
  std::vector<uint32_t> block(static_cast<size_t>(length), word);
  auto* out = static_cast<unsigned char*>(destination);
  ReplicateBlock(host, out, block.data(), length, count / length);
  const int64_t rest = count % length;
  // When count divides evenly, rest is 0 and ReplicateBlock returns without running a job.
  ReplicateBlock(host, out + static_cast<size_t>(count - rest) * 4, block.data(), rest, 1);
}

// Passes the float's bit pattern on unchanged, so -0.0 keeps its sign.
void FillF32(Host& host, float* destination, float value, int64_t count) {
  uint32_t word;
  std::memcpy(&word, &value, 4);
  FillWords(host, destination, word, count);
}

// Nulls are removed before pairing, so the first slot of a record is always filled. {a, null, b,
// c} gives the records (a, b) and (c, null), and a list without live pointers runs no job.
void FreeEngineBuffers(Host& host, const std::vector<void*>& buffers, int32_t label) {
  std::vector<void*> live;
  for (void* p : buffers)
    if (p) live.push_back(p);
  for (size_t i = 0; i < live.size(); i += 2) {
    JkFreeBuffersRecord r{live[i], i + 1 < live.size() ? live[i + 1] : nullptr, label};
    host.RunOnce(JobId::FreeBuffersJob, &r);
  }
}

}  // namespace jkhost
