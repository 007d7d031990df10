// Attached data of several independent frames, unpacked on several threads:
// each thread takes whole frames, decodes each into its own blocks and writes
// the entries it holds. A file cut across frames is written by each of them
// at its own offset, and finished by whichever writes its last part.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, for the window a frame needs
#include <zstd.h>

#include "attached_codec.h"
#include "crew.h"
#include "entry_writing.h"
#include "extraction_directory.h"
#include "payload.h"
#include "resources.h"
#include "support.h"
#include "launcher_messages.h"

using namespace entrywriting;

namespace {

constexpr unsigned threadCapacity = crewCapacity;
// More frames than this (a tree of over 100 GB at the packer's frame size)
// go to the single decoder.
constexpr uint64_t frameCapacity = 16384;
constexpr uint64_t blockSize = payloadBlockSize;
// Decoding alternates between two blocks: a piece of a file, up to the next
// block boundary of the file, lies in at most two, written with one call.
constexpr unsigned readerBlockCount = 2;
constexpr uint64_t inputChunk = 262144;
// The memory all threads' decoders may take together, and what a thread
// needs beside its decoder's window: blocks, input, stack, context.
constexpr uint64_t memoryBudget = uint64_t{256} << 20;
constexpr uint64_t threadOverhead = uint64_t{1} << 20;
constexpr size_t workerStackSize = 131072;
// How often the main thread, waiting for the others, serves a request.
constexpr long waitSliceNanoseconds = 10 * 1000 * 1000;
// Descriptors are counted below this soft limit only; above it the threads
// have plenty.
constexpr rlim_t descriptorsCounted = heldFilesLeave;

// A frame as the index has it, with what the threads share of it.
struct Frame : attachedformat::FrameRecord {
  const char* leadName;  // of the file it continues
  uint32_t split;        // that file's slot
};

// A file whose contents lie in several frames.
struct SplitFile {
  int fd;  // open once its first part to arrive has made it
  bool making;  // by that part, outside the lock; the others wait
  bool made;
  uint32_t parts;
  uint32_t partsLeft;
  unsigned char flags;  // set by the part holding its record
};

Frame frames[frameCapacity];
uint64_t frameCount;
uint32_t order[frameCapacity];  // the main program's frame, then largest first
SplitFile splits[frameCapacity];
uint32_t splitCount;
uint64_t largestWindow;
size_t largestDecoder;  // the memory the frame that needs most needs

// The frames' bytes: read with pread from the program's file where it can be
// read, so that the threads neither fault the mapping in nor fight over its
// pages; from the mapping otherwise.
const unsigned char* frameBase;  // the first header byte
int inputFd = -1;
uint64_t inputFileOffset;

struct Reader {
  ZSTD_DCtx* context;
  ZSTD_inBuffer input;
  uint64_t inputLeft;  // compressed bytes still to read from the file
  uint64_t inputFrom;  // file offset of the next of them
  unsigned char* blocks;
  unsigned block;
  uint64_t pos, size;  // the bytes of the current block not yet taken
  uint64_t decoded;
  uint64_t expected;
  bool lastFilled;
  bool ended;
};

struct Worker {
  EntryWriter writer;
  Reader reader;
  void* decoderMemory;  // the decoder's, mapped for it
  size_t decoderSize;
  bool isMain;
  uint32_t firstFrame;  // taken before any other
  char name[entryNameCapacity];
  char text[entryNameCapacity];
};

Worker workers[threadCapacity];
alignas(4096) unsigned char workerBlocks[threadCapacity][readerBlockCount][blockSize];
alignas(4096) unsigned char workerInput[threadCapacity][inputChunk];
alignas(4096) unsigned char workerStacks[threadCapacity][workerStackSize];

// The crew's threads are workers 1 and up; its stop drops what is left, and
// its failure is the earliest entry's, as one thread would have met it first.
struct Control {
  Crew crew;
  uint64_t nextOrder;  // the next frame to take, as an index into order
  unsigned active;     // threads other than the main one still working
  WriterFailure failure;
  uint64_t failedEntry;
  char failedName[entryNameCapacity];
};
Control control;

unsigned threadLimit = threadCapacity;
unsigned threadsUsed = 1;
// What planExtraction chose, for the extraction that follows it.
bool planned;
unsigned plannedThreads;
void (*mainCheckPoint)();


// --- The plan: the index, checked whole before anything is written ---

// The index's frames, checked against one another and the data's length.
// false when there are too many frames for this path (the
// single decoder takes those); a damaged index ends the run.
bool readFrames(const unsigned char* attachedData, uint64_t attachedLength) {
  using namespace attachedformat;
  const unsigned char* data = attachedData + headerSize;
  Read<IndexHead> head = readIndexHead(data, attachedLength - headerSize);
  if (head.damage == nullptr && head.value.frameCount > frameCapacity) return false;
  const char* damaged = launchermessages::decodeFailure;
  splitCount = 0;
  uint64_t frameOfDamage;
  Read<IndexView> index = readIndex(data, attachedLength, &frameOfDamage,
                                    [](uint64_t k, const FrameRecord& record, const char* leadName) {
    Frame& frame = frames[k];
    static_cast<FrameRecord&>(frame) = record;
    frame.leadName = leadName;
    if (leadName == nullptr) return;
    // A file of several frames has one slot; a frame that continues the
    // one before, which it continued whole, adds a part to its slot.
    const Frame* before = &frames[k - 1];
    bool sameFile = before->firstRecord == before->decodedSize && before->leadName != nullptr &&
                    before->leadEntry == frame.leadEntry;
    if (!sameFile) splits[splitCount++] = {-1, false, false, 1, 1, 0};
    frame.split = splitCount - 1;
    ++splits[frame.split].parts;
  });
  if (index.damage != nullptr) failPlain(damaged);
  uint64_t count = index.value.head.frameCount;
  frameCount = count;
  frameBase = attachedData;
  largestWindow = 0;
  largestDecoder = 0;
  for (uint64_t k = 0; k < count; ++k) {
    // Read, not mapped where it can be: each page touched would map its
    // page-cache folio in, megabytes of the file resident for nothing.
    unsigned char bytes[ZSTD_FRAMEHEADERSIZE_MAX];
    const unsigned char* start = attachedData + frames[k].offset;
    size_t length = frames[k].compressedSize < sizeof bytes ? frames[k].compressedSize : sizeof bytes;
    if (inputFd >= 0) {
      if (pread(inputFd, bytes, length, static_cast<off_t>(inputFileOffset + frames[k].offset)) !=
          static_cast<ssize_t>(length)) {
        failPlain(damaged);
      }
      start = bytes;
    }
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, start, length) != 0 ||
        header.frameType != ZSTD_frame || header.windowSize > (uint64_t{1} << maxWindowLog)) {
      failPlain(damaged);
    }
    if (header.windowSize > largestWindow) largestWindow = header.windowSize;
    // What the decoder takes for this frame, as it sizes its buffers.
    uint64_t window = header.windowSize > 1024 ? header.windowSize : 1024;
    size_t decoder = ZSTD_estimateDCtxSize() + (header.blockSizeMax > 4 ? header.blockSizeMax : 4) +
                     ZSTD_decodingBufferSize_min(window, header.frameContentSize);
    if (decoder > largestDecoder) largestDecoder = decoder;
  }
  return true;
}

int largerFirst(const void* a, const void* b) {
  uint32_t left = *static_cast<const uint32_t*>(a);
  uint32_t right = *static_cast<const uint32_t*>(b);
  if (frames[left].decodedSize != frames[right].decodedSize) {
    return frames[left].decodedSize > frames[right].decodedSize ? -1 : 1;
  }
  return left < right ? -1 : 1;
}

// What one thread's decoder takes, in whole pages: the decoder and its
// buffers for the frame that needs most, in one piece it never grows.
size_t decoderSize() {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (largestDecoder + page - 1) / page * page;
}

// The threads whose descriptors a low soft limit leaves room for.
uint64_t threadsByDescriptors() {
  uint64_t left = descriptorsLeftBelow(descriptorsCounted);
  return left == ~uint64_t{0} ? threadCapacity : left / descriptorsPerUnpackingThread;
}

// As many threads as processors the run may use, but no more than frames,
// no more than the memory budget holds decoders of the largest window, and
// no more than the soft limits on address space and descriptors leave room
// for. The limit on processes, which threads count against, shows only when
// one cannot start; its frames then go to the main thread.
unsigned chooseThreadCount() {
  unsigned processors = usableProcessors();
  if (processors > threadLimit) processors = threadLimit;
  if (processors > threadCapacity) processors = threadCapacity;
  if (processors > frameCount) processors = static_cast<unsigned>(frameCount);
  if (processors < 2) return processors;
  uint64_t memory = memoryBudget;
  uint64_t groupMemory = ~uint64_t{0};
  controlGroupLimits(&processors, &groupMemory);
  // A quarter of what the group may take, for the rest is the program's.
  if (groupMemory / 4 < memory) memory = groupMemory / 4;
  uint64_t most = memory / (largestWindow + threadOverhead);
  uint64_t byAddressSpace = addressSpaceLeft() / decoderSize();
  if (byAddressSpace < most) most = byAddressSpace;
  uint64_t byDescriptors = threadsByDescriptors();
  if (byDescriptors < most) most = byDescriptors;
  if (most < processors) processors = most < 1 ? 1 : static_cast<unsigned>(most);
  return processors;
}

// --- Failures and stopping ---

void recordFailure(WriterFailure failure, int error, const char* name, uint64_t entry) {
  Control& c = control;
  pthread_mutex_lock(&c.crew.lock);
  if (crewFail(c.crew, error) || entry < c.failedEntry) {
    c.crew.failureErrno = error;
    c.failure = failure;
    c.failedEntry = entry;
    c.failedName[0] = '\0';
    copyBounded(c.failedName, name, sizeof c.failedName);
  }
  pthread_mutex_unlock(&c.crew.lock);
  crewStop(c.crew);
}

bool stopped() { return crewStopping(control.crew); }

// Before every record and every piece of contents: false when the work is to
// stop. On the main thread, a termination request is served here.
bool passCheckPoint(Worker& worker) {
  if (stopped()) return false;
  if (worker.isMain) mainCheckPoint();
  return true;
}

// --- Reading a frame ---

void startReader(Reader& r, const Frame& frame) {
  ZSTD_DCtx_reset(r.context, ZSTD_reset_session_only);
  if (inputFd >= 0) {
    r.input = {r.input.src, 0, 0};
    r.inputLeft = frame.compressedSize;
    r.inputFrom = inputFileOffset + frame.offset;
  } else {
    r.input = {frameBase + frame.offset, frame.compressedSize, 0};
    r.inputLeft = 0;
  }
  r.pos = r.size = 0;
  r.decoded = 0;
  r.expected = frame.decodedSize;
  r.lastFilled = false;
  r.ended = false;
}

// More compressed bytes from the file; false when it cannot be read.
bool readInput(Reader& r) {
  size_t want = r.inputLeft < inputChunk ? static_cast<size_t>(r.inputLeft) : inputChunk;
  unsigned char* buffer = static_cast<unsigned char*>(const_cast<void*>(r.input.src));
  size_t got = 0;
  while (got < want) {
    ssize_t result = pread(inputFd, buffer + got, want - got, static_cast<off_t>(r.inputFrom + got));
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return false;
    got += static_cast<size_t>(result);
  }
  r.input.size = got;
  r.input.pos = 0;
  r.inputLeft -= got;
  r.inputFrom += got;
  return true;
}

// The next decoder call into the other block; false on damage: a decoder
// error, more or fewer bytes than the index says, or input used up.
bool decodeMore(Reader& r) {
  if (r.ended) return false;
  if (r.input.pos == r.input.size && r.inputLeft > 0 && !readInput(r)) return false;
  if (r.input.pos == r.input.size && !r.lastFilled) return false;
  // A call that produced nothing (its input ran out mid-block) left the
  // block free; the other may still hold bytes taken and not yet written.
  if (r.size > 0) r.block = (r.block + 1) % readerBlockCount;
  ZSTD_outBuffer out = {r.blocks + r.block * blockSize, blockSize, 0};
  size_t result = ZSTD_decompressStream(r.context, &out, &r.input);
  if (ZSTD_isError(result)) return false;
  r.decoded += out.pos;
  r.lastFilled = out.pos == blockSize;
  if (r.decoded > r.expected) return false;
  if (result == 0) {
    if (r.decoded != r.expected || r.input.pos != r.input.size || r.inputLeft != 0) return false;
    r.ended = true;
  }
  r.pos = 0;
  r.size = out.pos;
  return true;
}

uint64_t position(const Reader& r) { return r.decoded - (r.size - r.pos); }

// Up to count bytes in place, at least one; nullptr on damage.
const unsigned char* take(Reader& r, uint64_t count, uint64_t* length) {
  while (r.pos == r.size) {
    if (!decodeMore(r)) return nullptr;
  }
  uint64_t available = r.size - r.pos;
  *length = available < count ? available : count;
  const unsigned char* bytes = r.blocks + r.block * blockSize + r.pos;
  r.pos += *length;
  return bytes;
}

bool readBytes(Reader& r, void* destination, uint64_t count) {
  unsigned char* to = static_cast<unsigned char*>(destination);
  while (count > 0) {
    uint64_t length;
    const unsigned char* from = take(r, count, &length);
    if (from == nullptr) return false;
    memcpy(to, from, length);
    to += length;
    count -= length;
  }
  return true;
}

// After the last byte of the frame: its end (and checksum) must follow.
bool finishFrame(Reader& r) {
  while (!r.ended) {
    if (!decodeMore(r) || r.size != 0) return false;
  }
  return true;
}

// --- Writing ---

// length bytes of contents from the reader into fd at offset, in pieces that
// end at the file's block boundaries.
WriterFailure writeContents(Worker& worker, int fd, uint64_t offset, uint64_t length) {
  Reader& r = worker.reader;
  while (length > 0) {
    if (!passCheckPoint(worker)) return WriterFailure::none;
    uint64_t wanted = blockSize - offset % blockSize;
    if (wanted > length) wanted = length;
    // Each take after the first may decode into the other block: never more
    // takes than blocks, or the first part would be decoded over.
    iovec parts[readerBlockCount];
    int count = 0;
    uint64_t got = 0;
    while (got < wanted && count < static_cast<int>(readerBlockCount)) {
      uint64_t taken;
      const unsigned char* bytes = take(r, wanted - got, &taken);
      if (bytes == nullptr) return WriterFailure::decode;
      parts[count++] = {const_cast<unsigned char*>(bytes), taken};
      got += taken;
    }
    iovec* part = parts;
    for (uint64_t left = got; left > 0;) {
      ssize_t result = pwritev(fd, part, count, static_cast<off_t>(offset));
      if (result < 0 && errno == EINTR) continue;
      if (result <= 0) return WriterFailure::unpack;
      size_t written = static_cast<size_t>(result);
      offset += written;
      left -= written;
      for (; count > 0 && written >= part->iov_len; --count, ++part) written -= part->iov_len;
      if (count > 0) {
        part->iov_base = static_cast<unsigned char*>(part->iov_base) + written;
        part->iov_len -= written;
      }
    }
    length -= got;
  }
  return WriterFailure::none;
}

// One part of a file cut across frames; head is the part that holds its
// record (and knows its flags). The last part to be written finishes it.
WriterFailure writeSplitPart(Worker& worker, uint32_t slot, const char* name, uint64_t offset, uint64_t length,
                             bool head, unsigned char flags) {
  Control& c = control;
  SplitFile& file = splits[slot];
  pthread_mutex_lock(&c.crew.lock);
  while (file.making) crewWait(c.crew);
  if (!file.made) {
    // A part that failed to make it stops every thread: the failure is its.
    if (stopped()) {
      pthread_mutex_unlock(&c.crew.lock);
      return WriterFailure::none;
    }
    file.making = true;
    pthread_mutex_unlock(&c.crew.lock);
    // Readable whichever part makes it: the record's flags may ask for its
    // interpreter to be set from its headers.
    WriterFailure failure = createFile(worker.writer, name, fillInterpreterRoom, false);
    pthread_mutex_lock(&c.crew.lock);
    file.making = false;
    pthread_cond_broadcast(&c.crew.changed);
    if (failure != WriterFailure::none) {
      pthread_mutex_unlock(&c.crew.lock);
      return failure;
    }
    file.fd = worker.writer.fileFd;
    worker.writer.fileFd = -1;
    file.made = true;
  }
  if (head) file.flags = flags;
  int fd = file.fd;
  pthread_mutex_unlock(&c.crew.lock);

  WriterFailure failure = writeContents(worker, fd, offset, length);
  if (failure != WriterFailure::none || stopped()) return failure;
  pthread_mutex_lock(&c.crew.lock);
  bool last = --file.partsLeft == 0;
  pthread_mutex_unlock(&c.crew.lock);
  if (!last) return WriterFailure::none;
  failure = finishFile(fd, file.flags, true);
  if (failure != WriterFailure::none) return failure;
  pthread_mutex_lock(&c.crew.lock);
  file.fd = -1;
  pthread_mutex_unlock(&c.crew.lock);
  return close(fd) != 0 ? WriterFailure::unpack : WriterFailure::none;
}

// The frames after k must continue the file entry, named name, of size
// bytes of which inFrame lie in frame k, exactly as the index says, each in
// the file's one slot; and the frame after its end begin with the next
// record.
bool continuesAsIndexed(uint64_t k, uint64_t entry, const char* name, uint64_t size, uint64_t inFrame) {
  auto frameAt = [](uint64_t j, attachedformat::FrameRecord* record, const char** leadName) {
    *record = frames[j];
    *leadName = frames[j].leadName;
  };
  uint64_t last;
  if (attachedformat::continuationAgrees(frameAt, frameCount, k, entry, name, size, inFrame, &last) != nullptr) {
    return false;
  }
  for (uint64_t j = k + 2; j <= last && j < frameCount; ++j) {
    if (frames[j].leadName != nullptr && frames[j].split != frames[k + 1].split) return false;
  }
  return true;
}

bool readText(Worker& worker, char* text, WriterFailure* failure) {
  for (size_t length = 0; length < entryNameCapacity; ++length) {
    if (!readBytes(worker.reader, text + length, 1)) {
      *failure = WriterFailure::decode;
      return false;
    }
    if (text[length] == '\0') return true;
  }
  *failure = WriterFailure::textTooLong;
  return false;
}

// Writes the entries of frame k. A failure is recorded for the main thread to
// report; a stop leaves the frame half done.
void unpackFrame(Worker& worker, uint64_t k) {
  const Frame& frame = frames[k];
  Reader& r = worker.reader;
  startReader(r, frame);
  uint64_t entry = frame.leadEntry;
  WriterFailure failure = WriterFailure::none;
  const char* failedName = "";
  bool endMet = false;
  bool continued = false;  // the frame's last file goes on in the next
  if (frame.firstRecord > 0) {
    failure = writeSplitPart(worker, frame.split, frame.leadName, frame.leadContentOffset, frame.firstRecord,
                             false, 0);
    failedName = frame.leadName;
    continued = frame.firstRecord == frame.decodedSize;
    ++entry;
  }
  while (failure == WriterFailure::none && !continued && position(r) < frame.decodedSize) {
    if (!passCheckPoint(worker)) return;
    failedName = "";
    if (!readText(worker, worker.name, &failure)) break;
    if (worker.name[0] == '\0') {
      // The end marker is the stream's last byte.
      endMet = k + 1 == frameCount && position(r) == frame.decodedSize;
      if (!endMet) failure = WriterFailure::decode;
      break;
    }
    failedName = worker.name;
    if (strlen(topDirectoryPath()) + 1 + strlen(worker.name) >= pathCapacity) {
      errno = ENAMETOOLONG;
      failure = WriterFailure::unpack;
      break;
    }
    // The program is the stream's first record, which frame 0 begins with.
    if (k == 0 && entry == 0) setProgramPath(worker.name);
    unsigned char flags;
    if (!readBytes(r, &flags, 1)) {
      failure = WriterFailure::decode;
      break;
    }
    flags = writingFlags(flags, entry);
    if (attachedformat::entryIsLink(flags)) {
      if (!readText(worker, worker.text, &failure)) break;
      failure = createLink(worker.writer, worker.name, worker.text);
    } else {
      unsigned char bytes[attachedformat::entrySizeBytes];
      if (!readBytes(r, bytes, sizeof bytes)) {
        failure = WriterFailure::decode;
        break;
      }
      uint64_t size = attachedformat::readEntrySize(bytes);
      uint64_t inFrame = frame.decodedSize - position(r);
      if (size > inFrame) {
        if (!continuesAsIndexed(k, entry, worker.name, size, inFrame)) {
          failure = WriterFailure::decode;
          break;
        }
        failure = writeSplitPart(worker, frames[k + 1].split, worker.name, 0, inFrame, true, flags);
        continued = true;
      } else {
        bool final = executablesGetFinalMode();
        failure = createFile(worker.writer, worker.name, flags, final);
        int fd = worker.writer.fileFd;
        if (failure == WriterFailure::none) failure = writeContents(worker, fd, 0, size);
        if (stopped()) return;
        if (failure == WriterFailure::none) failure = finishFile(fd, flags, !final);
        if (failure == WriterFailure::none) {
          worker.writer.fileFd = -1;
          if (close(fd) != 0) failure = WriterFailure::unpack;
        }
      }
    }
    if (failure == WriterFailure::none) ++entry;
  }
  if (stopped()) return;
  if (failure == WriterFailure::none) {
    failedName = "";
    // The frame must end here, and the next begin as the index says.
    if (!finishFrame(r)) {
      failure = WriterFailure::decode;
    } else if (k + 1 == frameCount) {
      if (!endMet) failure = WriterFailure::decode;
    } else if (!continued) {
      const Frame& next = frames[k + 1];
      if (attachedformat::frameBeginsAt(next, next.leadName, attachedformat::recordStart(entry)) != nullptr) {
        failure = WriterFailure::decode;
      }
    }
  }
  if (failure != WriterFailure::none) recordFailure(failure, errno, failedName, entry);
}

// The next frame to take, or false when none is left.
bool takeFrame(uint32_t* frame) {
  uint64_t next = __atomic_fetch_add(&control.nextOrder, 1, __ATOMIC_RELAXED);
  if (next >= frameCount) return false;
  *frame = order[next];
  return true;
}

void* runWorker(void* argument) {
  Worker& worker = *static_cast<Worker*>(argument);
  uint32_t frame = worker.firstFrame;
  do {
    unpackFrame(worker, frame);
  } while (!stopped() && takeFrame(&frame));
  closeEntryWriter(worker.writer);
  Control& c = control;
  pthread_mutex_lock(&c.crew.lock);
  --c.active;
  pthread_cond_broadcast(&c.crew.changed);
  pthread_mutex_unlock(&c.crew.lock);
  return nullptr;
}

void prepareWorker(unsigned index, int keepOpen) {
  Worker& worker = workers[index];
  worker.writer.fileFd = -1;
  worker.writer.directories.depth = 0;
  worker.writer.directories.openCount = 0;
  worker.writer.keepOpen = keepOpen;
  worker.reader.blocks = &workerBlocks[index][0][0];
  worker.reader.block = 0;
  worker.reader.input.src = workerInput[index];
  worker.isMain = index == 0;
}

// The decoders of the first threads threads, each in memory of its own
// that it never grows, mapped before any thread starts: a limit then shows
// here, as fewer threads, and never halfway through a frame. Returns how
// many it made.
unsigned makeDecoders(unsigned threads) {
  size_t size = decoderSize();
  for (unsigned i = 0; i < threads; ++i) {
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return i;
    workers[i].decoderMemory = memory;
    workers[i].decoderSize = size;
    workers[i].reader.context = ZSTD_initStaticDStream(memory, size);
    if (workers[i].reader.context == nullptr) return i;
  }
  return threads;
}

void freeDecoders() {
  for (Worker& worker : workers) {
    if (worker.decoderMemory != nullptr) munmap(worker.decoderMemory, worker.decoderSize);
    worker.decoderMemory = nullptr;
    worker.reader.context = nullptr;
  }
}

// The memory the threads used goes back before the program starts.
void releaseWorkerMemory() {
  for (unsigned i = 0; i < threadsUsed; ++i) {
    dropWholePages(&workerBlocks[i], &workerBlocks[i + 1]);
    dropWholePages(&workerInput[i], &workerInput[i + 1]);
    if (i > 0) dropWholePages(&workerStacks[i], &workerStacks[i + 1]);
  }
}

void closeInput() {
  if (inputFd >= 0) close(inputFd);
  inputFd = -1;
}

// Opens the program's file for the threads to read the frames from.
void openInput(const unsigned char* attachedData) {
  inputFd = -1;
  if (!inputIsProgramFile()) return;
  uint64_t offset;
  if (!attachedDataFileOffset(attachedData, &offset)) return;
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // execute permission only: the mapping serves
  inputFd = fd;
  inputFileOffset = offset;
}

// Every frame, on up to threads threads: the main thread and those others
// that start. A thread that cannot start (a limit on processes) leaves its
// frames to the main thread. Afterwards every thread is joined, and what a
// failure was is in control.
void unpackOnThreads(unsigned threads) {
  Control& c = control;
  for (uint32_t i = 0; i < splitCount; ++i) splits[i] = {-1, false, false, splits[i].parts, splits[i].parts, 0};
  crewBegin(c.crew);
  c.active = 0;
  clearProgramPath();
  threadsUsed = 1;
  // The descriptors held files leave (see startHoldingFiles), shared out:
  // each thread also has a file and its share of directories open.
  uint64_t spare = descriptorSoftLimit(1024);
  if (spare > heldFilesLeave) spare = heldFilesLeave;
  uint64_t share = spare > launcherOwnDescriptors ? (spare - launcherOwnDescriptors) / threads : 0;
  int keepOpen = share < 2 ? 2 : share > openDirectoryCapacity ? openDirectoryCapacity : static_cast<int>(share);
  for (unsigned i = 0; i < threads; ++i) prepareWorker(i, keepOpen);
  threads = makeDecoders(threads);
  if (threads == 0) {
    stopFrameWorkers();
    reportEntryFailure(WriterFailure::memory, ENOMEM, "");
  }
  c.nextOrder = threads;
  // Each thread begins with a frame of its own, so none starts for nothing;
  // the frames of those that cannot start are the main thread's.
  unsigned started = 1;
  while (started < threads) {
    Worker& worker = workers[started];
    worker.firstFrame = order[started];
    pthread_mutex_lock(&c.crew.lock);
    ++c.active;
    pthread_mutex_unlock(&c.crew.lock);
    if (!crewStart(c.crew, runWorker, workerStacks[started], workerStackSize, &worker)) {
      pthread_mutex_lock(&c.crew.lock);
      --c.active;
      pthread_mutex_unlock(&c.crew.lock);
      break;
    }
    ++started;
  }
  threadsUsed = started;

  Worker& self = workers[0];
  uint32_t frame = order[0];
  unsigned leftOver = threads;
  bool more = true;
  while (more && !stopped()) {
    unpackFrame(self, frame);
    if (leftOver > started) {
      frame = order[--leftOver];
    } else {
      more = takeFrame(&frame);
    }
  }
  // The others' ends, serving a termination request every slice.
  for (;;) {
    pthread_mutex_lock(&c.crew.lock);
    if (c.active > 0 && !c.crew.failed) crewWaitAtMost(c.crew, waitSliceNanoseconds);
    bool done = c.active == 0 || c.crew.failed;
    pthread_mutex_unlock(&c.crew.lock);
    if (done) break;
    mainCheckPoint();
  }
  stopFrameWorkers();
  releaseWorkerMemory();
}

}  // namespace

void limitExtractionThreads(unsigned most) { threadLimit = most; }
unsigned extractionThreadCount() { return threadsUsed; }
uint64_t extractionFrameCount() { return frameCount; }

void entrywriting::stopFrameWorkers() {
  Control& c = control;
  crewStop(c.crew);
  crewJoin(c.crew);
  for (Worker& worker : workers) closeEntryWriter(worker.writer);
  freeDecoders();
  for (uint32_t i = 0; i < splitCount; ++i) {
    if (splits[i].fd >= 0) close(splits[i].fd);
    splits[i].fd = -1;
  }
  closeInput();
}

unsigned planExtraction() {
  planned = true;
  plannedThreads = 0;
  frameCount = 0;
  threadsUsed = 1;
  unsigned threads = 1;
  const unsigned char* attachedData =
      static_cast<const unsigned char*>(payloadStream.input.src) - attachedformat::headerSize;
  uint64_t attachedLength = payloadStream.input.size + attachedformat::headerSize;
  if (!startsWithFrameIndex(attachedData + attachedformat::headerSize, payloadStream.input.size)) return 0;
  // The threads read the frames from the program's file where it can be
  // read, so that they neither fault the mapping in nor fight over its pages.
  openInput(attachedData);
  // One thread too: on a single processor it beats the single decoder and
  // its writer, which give back the mapped input's pages as they go, at a
  // cost in the kernel (docs/benchmarks.md).
  if (!readFrames(attachedData, attachedLength) || (threads = chooseThreadCount()) < 1) {
    closeInput();
    return 0;
  }
  plannedThreads = threads;
  return threads;
}

const char* entrywriting::unpackFramesSideBySide(int directoryFd, void (*checkPoint)()) {
  unsigned threads = planned ? plannedThreads : planExtraction();
  planned = false;
  if (threads == 0) return nullptr;
  const unsigned char* attachedData =
      static_cast<const unsigned char*>(payloadStream.input.src) - attachedformat::headerSize;

  for (uint32_t i = 0; i < frameCount; ++i) order[i] = i;
  qsort(order + 1, frameCount - 1, sizeof order[0], largerFirst);
  mainCheckPoint = checkPoint;
  startHoldingFiles(directoryFd);
  unpackOnThreads(threads);
  Control& c = control;
  // Out of descriptors beside other threads, where one thread alone may not
  // be: all once more on the main thread. Every entry is made anew over
  // what the threads wrote, so the tree is the one a single thread makes.
  if (c.crew.failed && c.crew.failureErrno == EMFILE && threadsUsed > 1 &&
      (c.failure == WriterFailure::openForWriting || c.failure == WriterFailure::unpack)) {
    openInput(attachedData);
    // Over what the threads wrote: each name is there once already.
    writeNamesOnce(false);
    unpackOnThreads(1);
  }
  // The single decoder's writer has not started: stopping these threads is
  // all there is to abandon.
  if (c.crew.failed) {
    stopFrameWorkers();
    reportEntryFailure(c.failure, c.crew.failureErrno, c.failedName);
  }
  return programPath();
}
