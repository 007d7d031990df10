#include "payload.h"

#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "attached_codec.h"
#include "extraction_directory.h"
#include "entry_writing.h"
#include "crew.h"
#include "support.h"

using namespace entrywriting;

namespace {

// One step for the writer thread. Contents are written from the decoded
// blocks in place; a block is not decoded into again before the step is done.
// A piece covers one block-sized, block-aligned stretch of the file (the last
// one may be shorter), from up to two blocks: the page cache then gets large
// folios, which are markedly faster to write and to remove than the small
// ones that writes at odd offsets get. Names and link targets wait in the
// text ring, so that a step is small and a run of small files can queue far
// ahead of the writer while large ones decode.
constexpr int piecePartCapacity = 2;
// File contents pass a termination check point at least this often.
constexpr uint64_t checkPointChunk = 32768;
enum class StepKind : unsigned char { file, contents, link };
struct Step {
  StepKind kind;
  unsigned char flags;
  bool lastPiece;  // the file's contents end with this piece: close it
  int partCount;
  iovec parts[piecePartCapacity];
  const char* name;
  const char* target;
  uint64_t textEnd;  // how far into the text ring this step and those before it reach
};

// Shared by the reading (main) thread and the writer thread under the lock.
// Steps are numbered from 1; the writer does them in order.
constexpr unsigned stepCapacity = 4096;
constexpr uint64_t textCapacity = 262144;
// The crew's stop drops what is queued; its failure's errno goes with
// failure and failedStep.
struct Writer {
  Crew crew;
  Step steps[stepCapacity];
  uint64_t queued;
  uint64_t done;
  bool readerWaiting;
  uint64_t readerNeeds;  // the count of done steps the waiting reader needs
  bool writerWaiting;
  WriterFailure failure;
  uint64_t failedStep;
  uint64_t lastStepOfBlock[payloadBlockCount];
  uint64_t textQueued;    // the text ring's offset after the last kept text
  uint64_t textReleased;  // the textEnd of the last done step
};

// Names and link targets of queued steps, each whole, in queue order.
alignas(4096) char textRing[textCapacity];

Writer writer;
bool writerRunning() { return writer.crew.started > 0; }
// The writer's own stack: a fixed buffer, no allocation.
constexpr size_t writerStackSize = 131072;
alignas(4096) unsigned char writerStack[writerStackSize];

// Used by the writer thread only (by the reading thread when there is none).
EntryWriter stepWriter;

// Used by the reading thread only.
void (*checkPoint)();
char entryName[entryNameCapacity];

}  // namespace

// --- The writer thread ---

static WriterFailure writeContents(const Step& step) {
  int fileFd = stepWriter.fileFd;
  iovec parts[piecePartCapacity];
  memcpy(parts, step.parts, sizeof parts);
  iovec* part = parts;
  for (int left = step.partCount; left > 0;) {
    ssize_t result = writev(fileFd, part, left);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return WriterFailure::unpack;
    size_t written = static_cast<size_t>(result);
    for (; left > 0 && written >= part->iov_len; --left, ++part) written -= part->iov_len;
    if (left > 0) {
      part->iov_base = static_cast<unsigned char*>(part->iov_base) + written;
      part->iov_len -= written;
    }
  }
  if (!step.lastPiece) return WriterFailure::none;
  WriterFailure failure = finishFile(fileFd, step.flags, !executablesGetFinalMode());
  if (failure != WriterFailure::none) return failure;
  int result = close(fileFd);
  stepWriter.fileFd = -1;
  return result != 0 ? WriterFailure::unpack : WriterFailure::none;
}

static WriterFailure perform(const Step& step) {
  if (step.kind == StepKind::link) return createLink(stepWriter, step.name, step.target);
  if (step.kind == StepKind::file) {
    WriterFailure failure = createFile(stepWriter, step.name, step.flags, executablesGetFinalMode());
    if (failure != WriterFailure::none) return failure;
  }
  return writeContents(step);
}

// Does the steps in order until asked to stop or one fails; a failure is
// left for the reading thread to report.
static void* writeEntries(void*) {
  Writer& w = writer;
  pthread_mutex_lock(&w.crew.lock);
  for (;;) {
    while (!w.crew.stopping && (w.done == w.queued || w.failure != WriterFailure::none)) {
      w.writerWaiting = true;
      crewWait(w.crew);
      w.writerWaiting = false;
    }
    if (w.crew.stopping) break;
    const Step& step = w.steps[w.done % stepCapacity];
    pthread_mutex_unlock(&w.crew.lock);
    WriterFailure failure = perform(step);
    int error = errno;
    pthread_mutex_lock(&w.crew.lock);
    if (failure != WriterFailure::none) {
      crewFail(w.crew, error);
      w.failure = failure;
      w.failedStep = w.done + 1;
    } else {
      ++w.done;
      w.textReleased = step.textEnd;
    }
    // Woken only when it can go on: one wake-up per wait, not per step.
    if (w.readerWaiting && (w.done >= w.readerNeeds || w.failure != WriterFailure::none)) {
      pthread_cond_signal(&w.crew.changed);
    }
  }
  pthread_mutex_unlock(&w.crew.lock);
  return nullptr;
}

// --- The reading thread's side ---

// false when it cannot start (the stack is static: a limit on processes):
// the reading thread then does every step itself, as for a small payload.
static bool startWriter() {
  Writer& w = writer;
  memset(w.lastStepOfBlock, 0, sizeof w.lastStepOfBlock);
  return crewStart(w.crew, writeEntries, writerStack, sizeof writerStack);
}

// Waits under the lock until the writer has done doneAtLeast steps or has
// failed.
static void waitForWriter(uint64_t doneAtLeast) {
  Writer& w = writer;
  while (w.done < doneAtLeast && w.failure == WriterFailure::none) {
    w.readerWaiting = true;
    w.readerNeeds = doneAtLeast;
    crewWait(w.crew);
    w.readerWaiting = false;
  }
}

void abandonExtraction() {
  Writer& w = writer;
  if (writerRunning()) {
    crewStop(w.crew);
    crewJoin(w.crew);
  }
  payloadStreamHooks = {};
  closeEntryWriter(stepWriter);
  stopFrameWorkers();
}

// Reports the writer's failure as the unpacking on one thread did, once the
// writer has stopped. Returns when it has not failed.
static void reportWriterFailure() {
  Writer& w = writer;
  pthread_mutex_lock(&w.crew.lock);
  WriterFailure failure = w.failure;
  int error = w.crew.failureErrno;
  const Step& step = w.steps[(w.failedStep - 1) % stepCapacity];
  pthread_mutex_unlock(&w.crew.lock);
  if (failure == WriterFailure::none) return;
  abandonExtraction();
  reportEntryFailure(failure, error, step.name);
}

// Lets the writer finish what is queued, so that an earlier entry's failure
// is reported before a later one's, then stops it.
static void finishWriting() {
  Writer& w = writer;
  if (writerRunning()) {
    pthread_mutex_lock(&w.crew.lock);
    waitForWriter(w.queued);
    pthread_mutex_unlock(&w.crew.lock);
    reportWriterFailure();
  }
  abandonExtraction();
}

// The block to decode into next: the lowest-numbered one that the writer is
// done with, so that decoding keeps going round the few blocks still in the
// cache while the writer keeps up; when it falls behind, the one it frees
// first.
static unsigned nextFreeBlock(unsigned current) {
  Writer& w = writer;
  pthread_mutex_lock(&w.crew.lock);
  unsigned chosen = current;
  for (unsigned block = 0; block < payloadBlockCount; ++block) {
    if (block == current) continue;
    if (w.lastStepOfBlock[block] <= w.done) {
      chosen = block;
      break;
    }
    if (chosen == current || w.lastStepOfBlock[block] < w.lastStepOfBlock[chosen]) chosen = block;
  }
  waitForWriter(w.lastStepOfBlock[chosen]);
  bool failed = w.failure != WriterFailure::none;
  pthread_mutex_unlock(&w.crew.lock);
  if (failed) reportWriterFailure();
  return chosen;
}

// Waits until the writer no longer uses the text ring before offset.
static void waitForText(uint64_t offset) {
  Writer& w = writer;
  pthread_mutex_lock(&w.crew.lock);
  if (w.textReleased < offset) {
    // The first queued step that reaches it, or all of them.
    uint64_t needed = w.queued;
    for (uint64_t step = w.done + 1; step <= w.queued; ++step) {
      if (w.steps[(step - 1) % stepCapacity].textEnd >= offset) {
        needed = step;
        break;
      }
    }
    waitForWriter(needed);
  }
  bool failed = w.failure != WriterFailure::none;
  pthread_mutex_unlock(&w.crew.lock);
  if (failed) reportWriterFailure();
}

// A copy of text, with its end, in the text ring for the step being filled.
static const char* keepText(const char* text) {
  Writer& w = writer;
  uint64_t size = strlen(text) + 1;
  uint64_t start = w.textQueued;
  // Whole, never across the ring's end.
  if (start % textCapacity + size > textCapacity) start += textCapacity - start % textCapacity;
  uint64_t end = start + size;
  if (end > textCapacity && writerRunning()) waitForText(end - textCapacity);
  char* kept = textRing + start % textCapacity;
  memcpy(kept, text, size);
  w.textQueued = end;
  return kept;
}

// A free step to fill; queue() hands it over.
static Step& nextStep() {
  Writer& w = writer;
  pthread_mutex_lock(&w.crew.lock);
  // A full ring waits until half of it is free, so that reader and writer
  // do not hand over every single step.
  if (w.queued - w.done == stepCapacity) waitForWriter(w.queued - stepCapacity / 2);
  bool failed = w.failure != WriterFailure::none;
  pthread_mutex_unlock(&w.crew.lock);
  if (failed) reportWriterFailure();
  return w.steps[w.queued % stepCapacity];
}

// Without a writer thread: the step is done here, and a failure reported at
// once, as the thread's would be at the next check.
static void performHere() {
  Writer& w = writer;
  const Step& step = w.steps[w.queued++ % stepCapacity];
  WriterFailure failure = perform(step);
  if (failure == WriterFailure::none) {
    ++w.done;
    return;
  }
  crewFail(w.crew, errno);
  w.failure = failure;
  w.failedStep = w.queued;
  reportWriterFailure();
}

// Hands the step over; blocks[0..blockCount) hold its bytes.
static void queue(Step& step, const unsigned* blocks, int blockCount) {
  Writer& w = writer;
  step.textEnd = w.textQueued;
  if (!writerRunning()) return performHere();
  pthread_mutex_lock(&w.crew.lock);
  ++w.queued;
  for (int i = 0; i < blockCount; ++i) w.lastStepOfBlock[blocks[i]] = w.queued;
  bool wake = w.writerWaiting;
  pthread_mutex_unlock(&w.crew.lock);
  // After the unlock, so that the writer does not wake into a held lock; a
  // wake-up it no longer needs only makes it check again.
  if (wake) pthread_cond_signal(&w.crew.changed);
}

// Reads a zero-terminated name or link target into entryName.
static void readEntryText() {
  for (size_t length = 0; length < entryNameCapacity; ++length) {
    readPayloadBytes(entryName + length, 1);
    if (entryName[length] == '\0') return;
  }
  finishWriting();
  reportEntryFailure(WriterFailure::textTooLong, 0, "");
}

static uint64_t readSize() {
  unsigned char bytes[attachedformat::entrySizeBytes];
  readPayloadBytes(bytes, sizeof bytes);
  return attachedformat::readEntrySize(bytes);
}

// A check point with the writer's failure, if it has one, reported first:
// on one thread that failure would have ended the run before.
static void runCheckPoint() {
  Writer& w = writer;
  pthread_mutex_lock(&w.crew.lock);
  bool failed = w.failure != WriterFailure::none;
  pthread_mutex_unlock(&w.crew.lock);
  if (failed) reportWriterFailure();
  checkPoint();
}

static void queueLink(const char* name) {
  readEntryText();
  Step& step = nextStep();
  step.kind = StepKind::link;
  step.name = keepText(name);
  step.target = keepText(entryName);
  queue(step, nullptr, 0);
}

static void queueRegularFile(uint64_t entry, const char* name, unsigned char flags) {
  uint64_t remaining = readSize();
  checkFileContents(entry, name, remaining);
  StepKind kind = StepKind::file;
  do {
    iovec parts[piecePartCapacity];
    unsigned blocks[piecePartCapacity];
    int partCount = 0;
    // Files start block-aligned, so every piece but the last is one block.
    uint64_t wanted = remaining < payloadBlockSize ? remaining : payloadBlockSize;
    while (wanted > 0 && partCount < piecePartCapacity) {
      // A request waits for at most one chunk; the chunks of one block
      // still make one part, written with one call.
      runCheckPoint();
      uint64_t length;
      unsigned block;
      const unsigned char* bytes =
          takePayloadBytes(wanted < checkPointChunk ? wanted : checkPointChunk, &length, &block);
      iovec* last = partCount > 0 ? &parts[partCount - 1] : nullptr;
      if (last != nullptr && blocks[partCount - 1] == block &&
          static_cast<unsigned char*>(last->iov_base) + last->iov_len == bytes) {
        last->iov_len += length;
      } else {
        blocks[partCount] = block;
        parts[partCount++] = {const_cast<unsigned char*>(bytes), length};
      }
      wanted -= length;
      remaining -= length;
    }
    Step& step = nextStep();
    step.kind = kind;
    step.flags = flags;
    step.lastPiece = remaining == 0;
    step.partCount = partCount;
    memcpy(step.parts, parts, sizeof parts);
    if (kind == StepKind::file) step.name = keepText(name);
    queue(step, blocks, partCount);
    kind = StepKind::contents;
  } while (remaining > 0);
}

static void failDecodeAfterWriting() { finishWriting(); }

const char* extractPayload(int directoryFd, const char* directory, void (*checkPointBetweenWrites)()) {
  beginEntryWriting(directoryFd, directory);
  checkPoint = checkPointBetweenWrites;
  const unsigned char* frames = static_cast<const unsigned char*>(payloadStream.input.src);
  writeNamesOnce(startsWithFrameIndex(frames, payloadStream.input.size));
  if (const char* program = unpackFramesSideBySide(directoryFd, checkPoint)) return program;
  crewBegin(writer.crew);
  writer.queued = writer.done = 0;
  writer.textQueued = writer.textReleased = 0;
  writer.failure = WriterFailure::none;
  // Within one block nothing can overlap: the block is decoded whole before
  // its first write, so a thread would only add its start and hand-overs.
  unsigned long long size = payloadContentSize(static_cast<const unsigned char*>(payloadStream.input.src),
                                              payloadStream.input.size);
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > payloadBlockSize) {
    // A tree worth a thread is also worth holding its files for the removal.
    startHoldingFiles(directoryFd);
    if (startWriter()) {
      streamPayloadBlocks();
      payloadStreamHooks = {nextFreeBlock, failDecodeAfterWriting};
    }
  }
  static char name[entryNameCapacity];
  name[0] = '\0';
  for (uint64_t entry = 0;; ++entry) {
    runCheckPoint();
    checkRecordStart(entry);
    readEntryText();
    if (entryName[0] == '\0') {
      checkIndexEnd();
      break;
    }
    memcpy(name, entryName, sizeof name);

    // For messages and the program's path; the writes go through topFd.
    if (strlen(directory) + 1 + strlen(name) >= pathCapacity) {
      // Reported after every entry before it, as on one thread.
      finishWriting();
      errno = ENAMETOOLONG;
      failUnpack();
    }
    if (entry == 0) setProgramPath(name);

    unsigned char flags;
    readPayloadBytes(&flags, 1);
    flags = writingFlags(flags, entry);
    if (attachedformat::entryIsLink(flags)) {
      queueLink(name);
    } else {
      queueRegularFile(entry, name, flags);
    }
  }
  finishWriting();
  // The queue is done with; it need not stay resident while the program runs.
  dropWholePages(textRing, textRing + textCapacity);
  dropWholePages(writer.steps, writer.steps + stepCapacity);
  return programPath();
}
