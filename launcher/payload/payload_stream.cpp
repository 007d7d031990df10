#include "payload.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <zstd_errors.h>

#include "attached_codec.h"
#include "support.h"
#include "launcher_messages.h"

PayloadStream payloadStream;
PayloadStreamHooks payloadStreamHooks;

namespace {

alignas(4096) unsigned char blocks[payloadBlockCount][payloadBlockSize];

// Input pages are given back in steps of this size: often enough to keep
// the resident part small, rarely enough that the calls cost nothing.
constexpr uintptr_t inputReleaseStep = uintptr_t{1} << 18;
// Beyond the largest folio of the page cache (2 MiB on x86-64) and the
// fault-around window.
constexpr uintptr_t inputReleaseLag = uintptr_t{1} << 22;
bool dropInputPages;

// The frame index, when the data has one: each frame must end where it says,
// and begin as the records before it leave the stream (the walk).
struct IndexCheck {
  bool present;
  const char* damage;  // of the index itself, found before anything is read
  attachedformat::IndexWalk walk;
  uint64_t indexEnd;  // input position after the index frame
  uint64_t framesEnded;
  uint64_t decoded;
} indexCheck;
uintptr_t inputReleasedTo;  // address up to which input pages were dropped

uintptr_t pageSize() { return static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)); }
uintptr_t pageDown(uintptr_t address) { return address & ~(pageSize() - 1); }
uintptr_t pageUp(uintptr_t address) { return pageDown(address + pageSize() - 1); }

void dropPages(uintptr_t from, uintptr_t to) {
  dropWholePages(reinterpret_cast<const void*>(from), reinterpret_cast<const void*>(to));
}

uintptr_t inputAddress(size_t position) {
  return reinterpret_cast<uintptr_t>(payloadStream.input.src) + position;
}

void releaseReadInput() {
  if (!dropInputPages) return;
  uintptr_t readTo = inputAddress(payloadStream.input.pos);
  if (readTo - inputReleasedTo < inputReleaseStep) return;
  // Some way back again: a fault near the read position maps its whole
  // page-cache folio and neighbours in, pages behind it included, and they
  // would stay for the rest of the run.
  uintptr_t start = inputAddress(0);
  uintptr_t from = inputReleasedTo - start > inputReleaseLag ? inputReleasedTo - inputReleaseLag : start;
  dropPages(from, readTo);
  inputReleasedTo = pageDown(readTo);
}

[[noreturn]] void failDecode() {
  if (payloadStreamHooks.beforeFailure != nullptr) payloadStreamHooks.beforeFailure();
  failPlain(launchermessages::decodeFailure);
}

// The decoder takes its window's buffers with the first frame: a limit met
// there is no damage.
[[noreturn]] void failDecoder(size_t error) {
  if (ZSTD_getErrorCode(error) != ZSTD_error_memory_allocation) failDecode();
  if (payloadStreamHooks.beforeFailure != nullptr) payloadStreamHooks.beforeFailure();
  failPlain(launchermessages::memoryFailure);
}


// A frame has just ended: where it ended, in the input and in the entry
// stream, must be what the index says. Damage there is damage like any other.
void checkFrameEnd() {
  IndexCheck& check = indexCheck;
  uint64_t position = payloadStream.input.pos;
  if (position == check.indexEnd) return;
  if (check.damage != nullptr || check.framesEnded == check.walk.index.head.frameCount) failDecode();
  attachedformat::FrameRecord frame = check.walk.index.frame(check.framesEnded++);
  if (frame.offset + frame.compressedSize != attachedformat::headerSize + position ||
      frame.decodedOffset + frame.decodedSize != check.decoded) {
    failDecode();
  }
}

}  // namespace

uint64_t payloadPosition() {
  return indexCheck.decoded - (payloadStream.output.size - payloadStream.output.pos);
}

void checkRecordStart(uint64_t entry) {
  IndexCheck& check = indexCheck;
  if (!check.present) return;
  if (check.damage != nullptr || !check.walk.recordBegins(payloadPosition(), entry)) failDecode();
}

void checkFileContents(uint64_t entry, const char* name, uint64_t size) {
  IndexCheck& check = indexCheck;
  if (check.present && !check.walk.contentsBegin(payloadPosition(), entry, name, size)) failDecode();
}

void checkIndexEnd() {
  IndexCheck& check = indexCheck;
  if (check.present && !check.walk.ends(payloadPosition())) failDecode();
}

namespace {

// Makes decoded bytes available in the current block. A call that fills the
// whole block may leave decoded bytes inside the decoder even after all
// input has been taken in, so another call follows one that filled it.
void refill() {
  ZSTD_outBuffer& out = payloadStream.output;
  ZSTD_inBuffer& in = payloadStream.input;
  bool blockFilled = out.size == payloadBlockSize;
  while (out.pos == out.size) {
    if (in.pos == in.size && !blockFilled) failDecode();
    // A block still in the cache rather than the next in turn (see the hook).
    unsigned current = payloadStream.block;
    unsigned block = payloadStreamHooks.nextBlock != nullptr ? payloadStreamHooks.nextBlock(current) : current ^ 1;
    payloadStream.block = block;
    out.dst = blocks[block];
    out.pos = 0;
    out.size = payloadBlockSize;
    size_t result = ZSTD_decompressStream(payloadStream.context, &out, &in);
    if (ZSTD_isError(result)) failDecoder(result);
    indexCheck.decoded += out.pos;
    if (result == 0 && indexCheck.present) checkFrameEnd();
    blockFilled = out.pos == payloadBlockSize;
    out.size = out.pos;
    out.pos = 0;
    releaseReadInput();
  }
}

}  // namespace

void checkAttachedDataHeader(const unsigned char* data) {
  for (size_t i = 0; i < attachedformat::headerSize; ++i) {
    if (data[i] != static_cast<unsigned char>(attachedformat::magic[i])) {
      failPlain(launchermessages::headerMissing);
    }
  }
}

bool startsWithFrameIndex(const unsigned char* frames, uint64_t length) {
  return attachedformat::beginsWithIndex(frames, length);
}

unsigned long long payloadContentSize(const unsigned char* frames, uint64_t length) {
  // Several frames: the index says, without a look at any of them.
  if (attachedformat::beginsWithIndex(frames, length)) {
    attachedformat::Read<attachedformat::IndexHead> head = attachedformat::readIndexHead(frames, length);
    return head.damage == nullptr ? head.value.streamSize : ZSTD_CONTENTSIZE_ERROR;
  }
  return ZSTD_getFrameContentSize(frames, length);
}

uint64_t payloadDecodedSize(const unsigned char* attachedData, uint64_t attachedLength) {
  unsigned long long size =
      payloadContentSize(attachedData + attachedformat::headerSize, attachedLength - attachedformat::headerSize);
  return size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR ? 0 : size;
}

void openPayloadStream(const unsigned char* attachedData, uint64_t attachedLength) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) failPlain(launchermessages::memoryFailure);

  payloadStream.context = context;
  payloadStream.input.src = attachedData + attachedformat::headerSize;
  payloadStream.input.size = attachedLength - attachedformat::headerSize;
  payloadStream.input.pos = 0;
  payloadStream.output.dst = blocks[0];
  payloadStream.output.size = 0;
  payloadStream.output.pos = 0;
  payloadStream.block = 0;
  dropInputPages = false;

  indexCheck = {};
  const unsigned char* frames = attachedData + attachedformat::headerSize;
  if (attachedformat::beginsWithIndex(frames, attachedLength - attachedformat::headerSize)) {
    // A damaged index is refused before the first record is written.
    uint64_t frame;
    attachedformat::Read<attachedformat::IndexView> index = attachedformat::readIndex(frames, attachedLength, &frame);
    indexCheck.present = true;
    indexCheck.damage = index.damage;
    indexCheck.walk.start(index.value);
    indexCheck.indexEnd = attachedformat::skippableHeaderSize + index.value.head.length;
  }
}

bool inputIsProgramFile() { return dropInputPages; }

void dropInputPagesAsRead() {
  dropInputPages = true;
  inputReleasedTo = inputAddress(0);
  uintptr_t from = pageUp(inputReleasedTo);
  uintptr_t to = pageDown(inputAddress(payloadStream.input.size));
  if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_SEQUENTIAL);
}

void readPayloadBytes(void* destination, uint64_t count) {
  unsigned char* to = static_cast<unsigned char*>(destination);
  while (count > 0) {
    uint64_t length;
    unsigned block;
    const unsigned char* from = takePayloadBytes(count, &length, &block);
    memcpy(to, from, length);
    to += length;
    count -= length;
  }
}

const unsigned char* takePayloadBytes(uint64_t count, uint64_t* length, unsigned* block) {
  ZSTD_outBuffer& out = payloadStream.output;
  if (out.pos == out.size) refill();
  uint64_t available = out.size - out.pos;
  *length = available < count ? available : count;
  *block = payloadStream.block;
  const unsigned char* bytes = static_cast<unsigned char*>(out.dst) + out.pos;
  out.pos += *length;
  return bytes;
}

void streamPayloadBlocks() { streamCopiesInto(blocks, blocks + payloadBlockCount); }

void releasePayloadStream() {
  streamCopiesInto(nullptr, nullptr);
  ZSTD_freeDCtx(payloadStream.context);
  payloadStream.context = nullptr;
  payloadStream.output.dst = nullptr;
  // The blocks are written, so dropping them only frees them.
  dropPages(reinterpret_cast<uintptr_t>(blocks), reinterpret_cast<uintptr_t>(blocks + payloadBlockCount));
  // All of it: read-ahead may have mapped pages again behind the steps.
  if (dropInputPages) dropPages(inputAddress(0), inputAddress(payloadStream.input.size));
}
