#include "container_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <algorithm>
#include <limits>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameProgression
#include <zstd.h>

#include "attached_codec.h"
#include "content_source.h"
#include "descriptor.h"
#include "extractor.h"
#include "failure.h"

namespace vandolin {

namespace {

void writeOut(int fd, std::string_view bytes) {
  if (!writeAll(fd, bytes)) failWithErrno("cannot write the attached data");
}

void checkZstd(size_t result, const char* what) {
  if (ZSTD_isError(result)) throw Failure(std::string(what) + ": " + ZSTD_getErrorName(result));
}

unsigned char* bytesAt(std::string& out, size_t at) { return reinterpret_cast<unsigned char*>(out.data() + at); }

// The index as it will be written, with room for each frame's place, which
// is known only once the frame is compressed.
std::string indexFrame(const std::vector<FramePlan>& plan, uint64_t streamSize) {
  using namespace attachedformat;
  std::string content(frameRecordPlace(plan.size()) - skippableHeaderSize, '\0');
  writeIndexHead(bytesAt(content, 0), plan.size(), streamSize);
  for (size_t i = 0; i < plan.size(); ++i) {
    writeFrameRecord(bytesAt(content, frameRecordPlace(i) - skippableHeaderSize),
                     {0, 0, plan[i].decodedOffset, plan[i].decodedSize, plan[i].firstRecord, plan[i].leadEntry,
                      plan[i].leadContentOffset});
  }
  for (const FramePlan& frame : plan) {
    if (frame.firstRecord == 0) continue;
    content += frame.leadName;
    content.push_back('\0');
  }
  std::string frame(skippableHeaderSize, '\0');
  writeSkippableHeader(bytesAt(frame, 0), content.size());
  return frame + content;
}

// Feeds the entry stream to zstd and writes what comes out, frame after
// frame as planned. The frames are independent, so several are compressed at
// once, each on its own context: within a frame zstd shares out only a few
// jobs, and each frame's end would leave most cores idle.
//
// Memory: at most 2 * framesAtOnce frames are in flight (being filled,
// waiting, compressing, or compressed and waiting for those before them to
// be written; twice as many as compress, so that one slow frame does not
// idle the others). Each holds its decoded input, at most 1.5 * frameSize
// and dropped once compressed, or its compressed output, at worst
// ZSTD_compressBound of the input. With 8 MiB frames and 4 at once: under
// 8 * 12 MiB, besides the contexts (what that comes to: docs/benchmarks.md).
class FrameWriter {
 public:
  // onCompressed gets the bytes of input compressed so far, over all frames.
  FrameWriter(int outputFd, const CompressionSettings& settings, std::vector<FramePlan> plan,
              std::function<void(uint64_t)> onCompressed)
      : fd_(outputFd), onCompressed_(std::move(onCompressed)), plan_(std::move(plan)), frames_(plan_.size()) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned atOnce = settings.framesAtOnce != 0 ? settings.framesAtOnce : std::min(cores, defaultFramesAtOnce);
    atOnce = static_cast<unsigned>(std::min<size_t>(atOnce, plan_.size()));
    maxInFlight_ = 2 * static_cast<size_t>(atOnce);
    // Together the frames' workers keep every core busy.
    int workers = static_cast<int>(std::max(1u, (cores + atOnce - 1) / atOnce));
    for (unsigned i = 0; i < atOnce; ++i) contexts_.emplace_back(makeContext(settings, workers));
    try {
      for (unsigned i = 0; i < atOnce; ++i) threads_.emplace_back([this, i] { compressFrames(contexts_[i].get()); });
      startFrame();
    } catch (...) {
      stopThreads();
      throw;
    }
  }

  ~FrameWriter() { stopThreads(); }
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  void append(const void* data, size_t size) {
    auto bytes = static_cast<const char*>(data);
    while (size > 0) {
      size_t room = 0;
      char* buffer = reserve(room);
      size_t take = std::min(size, room);
      std::memcpy(buffer, bytes, take);
      commit(take);
      bytes += take;
      size -= take;
    }
  }

  void append(const std::string& text) { append(text.data(), text.size()); }

  // Room in the frame's input, to read file contents straight into; commit
  // says how much of it was filled. The room never reaches past the frame.
  char* reserve(size_t& room) {
    if (filled_ == frames_[filling_].input.size()) {
      if (filling_ + 1 == plan_.size()) throw Failure("the entry stream came out longer than planned");
      submitFrame();
      ++filling_;
      startFrame();
    }
    room = std::min(frames_[filling_].input.size() - filled_, inputChunk);
    return frames_[filling_].input.data() + filled_;
  }
  void commit(size_t size) { filled_ += size; }

  // The compressed size of each frame, once all are written.
  const std::vector<uint64_t>& finish() {
    // A short stream is left to zstd to refuse, for its pledged size.
    frames_[filling_].input.resize(filled_);
    submitFrame();
    std::unique_lock lock(mutex_);
    for (;;) {
      uint64_t seen = changes_;
      writeReady(lock);
      if (written_ > filling_) break;
      changed_.wait(lock, [&] { return changes_ != seen; });
    }
    if (written_ < plan_.size()) throw Failure("the entry stream came out shorter than planned");
    return sizes_;
  }

 private:
  // Most of the speed of more, for far less memory than 8 (the figures:
  // docs/benchmarks.md).
  static constexpr unsigned defaultFramesAtOnce = 4;
  // zstd is given its input in pieces of this size, as it always was.
  static constexpr size_t inputChunk = size_t{1} << 20;

  enum class State { filling, waiting, compressing, done, failed };

  struct Frame {
    State state = State::filling;
    std::vector<char> input;
    std::string output;
    uint64_t consumed = 0;
    std::string error;
  };

  using Context = std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)>;

  static Context makeContext(const CompressionSettings& settings, int workers) {
    Context context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!context) throw Failure("cannot create a zstd compression context");
    auto set = [&](ZSTD_cParameter parameter, int value) {
      checkZstd(ZSTD_CCtx_setParameter(context.get(), parameter, value), "zstd parameter");
    };
    set(ZSTD_c_compressionLevel, settings.level);
    set(ZSTD_c_windowLog, settings.windowLog);
    set(ZSTD_c_checksumFlag, 1);
    // With any number of workers above zero the frame is the same, so the
    // output depends neither on the machine nor on how many frames share it;
    // zero would give other bytes.
    set(ZSTD_c_nbWorkers, workers);
    // zstd's own job size is four windows: a tree of a few windows would be
    // one job on one core. One window per job keeps the cores busy and, with
    // the full-window overlap of the high levels, barely changes the size
    // (docs/benchmarks.md). Fixed here, not derived from the number of
    // cores, so the bytes stay the same on every machine.
    set(ZSTD_c_jobSize, std::max(1 << settings.windowLog, 1 << 20));
    return context;
  }

  // Waits, writing what is ready, until the frame to fill is within the
  // frames allowed in flight.
  void startFrame() {
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        uint64_t seen = changes_;
        writeReady(lock);
        if (filling_ - written_ < maxInFlight_) break;
        changed_.wait(lock, [&] { return changes_ != seen; });
      }
    }
    frames_[filling_].input.resize(plan_[filling_].decodedSize);
    filled_ = 0;
  }

  void submitFrame() {
    {
      std::lock_guard lock(mutex_);
      frames_[filling_].state = State::waiting;
    }
    work_.notify_one();
  }

  // Writes the frames done, in order, and reports progress; throws a
  // frame's failure. Called with the lock held; writes and reports without
  // it, so a caller about to wait must compare changes_ with its value
  // before the call, or it could miss a frame done meanwhile.
  void writeReady(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      for (size_t i = written_; i < frames_.size() && frames_[i].state != State::filling; ++i) {
        if (frames_[i].state == State::failed) throw Failure(frames_[i].error);
      }
      if (written_ == frames_.size() || frames_[written_].state != State::done) break;
      std::string output = std::move(frames_[written_].output);
      lock.unlock();
      writeOut(fd_, output);
      lock.lock();
      sizes_.push_back(output.size());
      ++written_;
      changed_.notify_all();
    }
    if (onCompressed_) {
      uint64_t bytes = compressedBytes_;
      for (size_t i = written_; i < frames_.size() && frames_[i].state != State::filling; ++i) {
        if (frames_[i].state == State::compressing) bytes += frames_[i].consumed;
      }
      if (bytes != reported_) {
        reported_ = bytes;
        lock.unlock();
        onCompressed_(bytes);
        lock.lock();
      }
    }
  }

  // A thread's loop: takes the next frame waiting, compresses it on its
  // context, until told to stop or none is left.
  void compressFrames(ZSTD_CCtx* context) {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!stop_ && (next_ == frames_.size() || frames_[next_].state != State::waiting)) work_.wait(lock);
      if (stop_) return;
      size_t index = next_++;
      Frame& frame = frames_[index];
      frame.state = State::compressing;
      std::vector<char> input = std::move(frame.input);
      lock.unlock();
      std::string output;
      std::string error;
      try {
        compressFrame(context, index, input, output);
      } catch (const Failure& failure) {
        error = failure.what();
      } catch (const std::exception& failure) {
        error = std::string("compression failed: ") + failure.what();
      }
      std::vector<char>().swap(input);
      lock.lock();
      if (stop_) return;
      if (error.empty()) {
        frame.output = std::move(output);
        frame.state = State::done;
        compressedBytes_ += plan_[index].decodedSize;
      } else {
        frame.error = std::move(error);
        frame.state = State::failed;
      }
      ++changes_;
      changed_.notify_all();
    }
  }

  // The frame's input in the same pieces as when frames were compressed one
  // after another, so its bytes are the same.
  void compressFrame(ZSTD_CCtx* context, size_t index, const std::vector<char>& input, std::string& output) {
    checkZstd(ZSTD_CCtx_reset(context, ZSTD_reset_session_only), "zstd");
    // The exact size lets zstd shrink the window for small frames and
    // makes it refuse a stream that turns out longer or shorter.
    checkZstd(ZSTD_CCtx_setPledgedSrcSize(context, plan_[index].decodedSize), "zstd");
    std::vector<char> block(ZSTD_CStreamOutSize());
    for (size_t at = 0;;) {
      size_t piece = std::min(inputChunk, input.size() - at);
      ZSTD_EndDirective mode = at + piece == input.size() ? ZSTD_e_end : ZSTD_e_continue;
      ZSTD_inBuffer in{input.data() + at, piece, 0};
      for (;;) {
        ZSTD_outBuffer out{block.data(), block.size(), 0};
        size_t left = ZSTD_compressStream2(context, &out, &in, mode);
        checkZstd(left, "compression failed");
        output.append(block.data(), out.pos);
        bool progressed = false;
        {
          std::lock_guard lock(mutex_);
          if (stop_) return;
          uint64_t consumed = ZSTD_getFrameProgression(context).consumed;
          if (consumed != frames_[index].consumed) {
            frames_[index].consumed = consumed;
            ++changes_;
            progressed = true;
          }
        }
        if (progressed && onCompressed_) changed_.notify_all();
        if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
      }
      if (mode == ZSTD_e_end) return;
      at += piece;
    }
  }

  void stopThreads() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  int fd_;
  std::function<void(uint64_t)> onCompressed_;
  std::vector<FramePlan> plan_;
  size_t maxInFlight_ = 1;
  std::vector<Context> contexts_;
  std::vector<std::thread> threads_;

  // The main thread's alone.
  size_t filling_ = 0;
  size_t filled_ = 0;
  std::vector<uint64_t> sizes_;
  // None yet: the first report, of 0 bytes, shows that compression began.
  uint64_t reported_ = std::numeric_limits<uint64_t>::max();

  // Shared, under mutex_; a frame's input is the main thread's while it is
  // filling and its thread's while compressing.
  std::mutex mutex_;
  std::condition_variable work_;     // a frame waits, or stop
  std::condition_variable changed_;  // a frame done, failed, written or progressed
  std::vector<Frame> frames_;
  size_t next_ = 0;     // the next frame to compress
  size_t written_ = 0;  // frames written out
  uint64_t changes_ = 0;  // frames done, failed or progressed
  uint64_t compressedBytes_ = 0;
  bool stop_ = false;
};

// The file's bytes, or those the entry's source makes of them.
void appendContents(FrameWriter& frame, const ScannedTree& tree, const TreeEntry& entry) {
  const ContentSource* source = entry.source.get();
  if (source != nullptr && source->inMemory) {
    frame.append(source->tail);
    return;
  }
  uint64_t expected = source != nullptr ? source->originalSize : entry.size;
  std::string path = tree.root + "/" + entry.name;
  Descriptor fd;
  if (source != nullptr && !source->outsidePath.empty()) {
    path = source->outsidePath;
    fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) failWithErrno("cannot read " + printable(path));
  } else if (source != nullptr) {
    TreeEntry scanned = entry;
    scanned.size = source->originalSize;
    fd = openScannedFile(tree, scanned);
  } else {
    fd = openScannedFile(tree, entry);
  }
  uint64_t seen = 0;
  for (;;) {
    size_t room = 0;
    char* buffer = frame.reserve(room);
    // One byte more than expected is enough to notice a file that grew.
    uint64_t wanted = std::min<uint64_t>(room, expected - std::min(seen, expected) + 1);
    ssize_t got = read(fd.get(), buffer, static_cast<size_t>(wanted));
    if (got < 0) {
      if (errno == EINTR) continue;
      failWithErrno("cannot read " + printable(path));
    }
    if (got == 0) break;
    if (seen + static_cast<uint64_t>(got) > expected) {
      seen += static_cast<uint64_t>(got);
      break;
    }
    if (source != nullptr) source->applyEdits(buffer, seen, static_cast<uint64_t>(got));
    seen += static_cast<uint64_t>(got);
    frame.commit(static_cast<size_t>(got));
  }
  if (seen != expected) {
    throw Failure(printable(path) + " changed while it was packed: " + std::to_string(expected) +
                  " bytes, then " + (seen > expected ? "more" : std::to_string(seen)));
  }
  if (source == nullptr) return;
  static const std::string zeros(1 << 16, '\0');
  for (uint64_t left = source->zeros; left > 0;) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    frame.append(zeros.data(), take);
    left -= take;
  }
  frame.append(source->tail);
}

}  // namespace

uint64_t chosenFrameSize(uint64_t streamSize) {
  if (streamSize <= largestChosenFrameSize) return largestChosenFrameSize;
  uint64_t step = attachedformat::frameCutAlignment;
  uint64_t share = (streamSize / 32 + step - 1) / step * step;
  return std::clamp(share, smallestChosenFrameSize, largestChosenFrameSize);
}

std::vector<FramePlan> planFrames(const std::vector<TreeEntry>& entries, uint64_t frameSize) {
  constexpr uint64_t step = attachedformat::frameCutAlignment;
  frameSize = std::max(frameSize, minFrameSize);
  // A file that would take its frame past this is cut inside.
  uint64_t largest = frameSize + frameSize / 2;
  std::vector<FramePlan> plan(1);
  // Where the file that a frame continues ends, to find its first record.
  std::vector<uint64_t> leadEnds(1, 0);
  std::vector<uint64_t> recordStarts;
  recordStarts.reserve(entries.size());
  uint64_t position = 0;
  for (const TreeEntry& entry : entries) {
    recordStarts.push_back(position);
    position += recordSize(entry);
  }
  // A cut between related files costs far more than one between strangers
  // (docs/benchmarks.md), and of
  // what is known here names tell relations best: of the record boundaries
  // within a quarter of frameSize from it, the one whose names share the
  // shortest start is chosen, the nearest of those.
  auto chooseCut = [&](size_t first, uint64_t start) {
    size_t best = first;
    size_t bestShared = std::string::npos;
    uint64_t bestDistance = 0;
    for (size_t j = first; j < entries.size() && recordStarts[j] - start <= frameSize + frameSize / 4; ++j) {
      const std::string& before = entries[j - 1].name;
      const std::string& after = entries[j].name;
      size_t shared = 0;
      while (shared < before.size() && shared < after.size() && before[shared] == after[shared]) ++shared;
      uint64_t size = recordStarts[j] - start;
      uint64_t distance = size > frameSize ? size - frameSize : frameSize - size;
      if (shared < bestShared || (shared == bestShared && distance < bestDistance)) {
        best = j;
        bestShared = shared;
        bestDistance = distance;
      }
    }
    return best;
  };
  constexpr size_t none = std::numeric_limits<size_t>::max();
  size_t cutAt = none;
  uint64_t start = 0;
  position = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry& entry = entries[i];
    uint64_t recordStart = position;
    uint64_t contentSize = entry.symlink ? 0 : entry.size;
    uint64_t contentStart = recordStart + recordSize(entry) - contentSize;
    uint64_t recordEnd = contentStart + contentSize;
    if (cutAt == none && recordStart - start >= frameSize - frameSize / 4) cutAt = chooseCut(i, start);
    if (i == cutAt) {
      start = recordStart;
      plan.push_back({start, 0, 0, i, 0, {}});
      leadEnds.push_back(start);
      cutAt = none;
    }
    while (recordEnd - start > largest) {
      // The last cut step that keeps the frame within frameSize, at least
      // the first one when the record begins the frame.
      uint64_t steps = start + frameSize > contentStart ? (start + frameSize - contentStart) / step : 0;
      if (steps == 0 && recordStart > start) {
        start = recordStart;
        plan.push_back({start, 0, 0, i, 0, {}});
        leadEnds.push_back(start);
        continue;
      }
      start = contentStart + std::max<uint64_t>(steps, 1) * step;
      plan.push_back({start, 0, 0, i, start - contentStart, entry.name});
      leadEnds.push_back(recordEnd);
    }
    position = recordEnd;
  }
  uint64_t streamSize = position + attachedformat::endMarkerSize;
  for (size_t f = 0; f < plan.size(); ++f) {
    uint64_t end = f + 1 < plan.size() ? plan[f + 1].decodedOffset : streamSize;
    plan[f].decodedSize = end - plan[f].decodedOffset;
    plan[f].firstRecord = std::min(leadEnds[f] - plan[f].decodedOffset, plan[f].decodedSize);
  }
  return plan;
}

std::string zstdVersion() { return ZSTD_versionString(); }

void checkEntryName(const std::string& name) {
  if (name.empty() || name.size() > maxNameLength || name.find('\0') != std::string::npos) {
    throw Failure("cannot carry the name " + printable(name) + " (" + std::to_string(name.size()) + " bytes)");
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = std::min(name.find('/', start), name.size());
    std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") {
      throw Failure("cannot carry the name " + printable(name) + ": empty, \".\" or \"..\" component");
    }
    start = end + 1;
  }
}

ContainerSize writeContainer(const ScannedTree& tree, int outputFd, const CompressionSettings& settings,
                             const ProgressCallback& progress) {
  // Nothing that list, extract or a run would refuse or replace: a name
  // written twice (or below a file or a link written before) would be the
  // packer's own mistake, never the tree's, which has each name once.
  EntryNameRule rule;
  for (const TreeEntry& entry : tree.entries) {
    checkEntryName(entry.name);
    if (entry.symlink && (entry.target.empty() || entry.target.size() > maxNameLength ||
                          entry.target.find('\0') != std::string::npos)) {
      throw Failure("cannot carry the link target of " + printable(entry.name));
    }
    ListedEntry listed;
    listed.name = entry.name;
    listed.flags = entry.symlink ? attachedformat::entrySymlink : 0;
    std::optional<std::string> refusal = rule.refusal(listed);
    // In one frame a later record replaces an earlier one; that is still
    // never what the packer means to write.
    if (!refusal && rule.replacesEarlier()) refusal = "the name was written before";
    if (refusal) {
      throw Failure("internal error: the attached data would hold " + printable(entry.name) +
                    ", which extract and a run refuse (" + *refusal + ")");
    }
  }
  ContainerSize size;
  size.entries = tree.entries.size();
  size.decoded = entryStreamSize(tree.entries);

  off_t start = lseek(outputFd, 0, SEEK_CUR);
  if (start < 0) failWithErrno("cannot write the attached data");
  writeOut(outputFd, {attachedformat::magic, attachedformat::headerSize});
  uint64_t frameSize = settings.frameSize != 0 ? settings.frameSize : chosenFrameSize(size.decoded);
  std::vector<FramePlan> plan = planFrames(tree.entries, frameSize);
  // One frame needs no index: the data is then as it always was.
  std::string index = plan.size() > 1 ? indexFrame(plan, size.decoded) : std::string();
  writeOut(outputFd, index);
  // Where each entry ends in the stream, to count the entries done.
  std::vector<uint64_t> ends;
  ends.reserve(tree.entries.size());
  uint64_t end = 0;
  for (const TreeEntry& entry : tree.entries) {
    end += recordSize(entry);
    ends.push_back(end);
  }
  auto onCompressed = [&](uint64_t bytes) {
    WriteProgress now;
    now.entriesTotal = ends.size();
    size_t done = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), bytes) - ends.begin());
    now.entriesDone = done;
    now.bytesDone = bytes;
    now.bytesTotal = size.decoded;
    if (done < ends.size()) {
      uint64_t begin = done == 0 ? 0 : ends[done - 1];
      now.current = &tree.entries[done];
      now.currentDone = bytes - begin;
      now.currentSize = ends[done] - begin;
    }
    progress(now);
  };
  FrameWriter frame(outputFd, settings, plan, progress ? std::function<void(uint64_t)>(onCompressed) : nullptr);
  for (const TreeEntry& entry : tree.entries) {
    // Which files hold rooms goes into the program's table, not here.
    unsigned char flags = (entry.executable ? attachedformat::entryExecutable : 0) |
                          (entry.symlink ? attachedformat::entrySymlink : 0);
    const std::string& target = entry.symlink ? entry.target : std::string();
    std::string head(attachedformat::entryHeadCapacity(entry.name.size(), target.size()), '\0');
    head.resize(attachedformat::writeEntryHead(bytesAt(head, 0), entry.name.data(), entry.name.size(), flags,
                                               target.data(), target.size(), entry.size));
    frame.append(head);
    if (!entry.symlink) appendContents(frame, tree, entry);
  }
  frame.append("", attachedformat::endMarkerSize);
  const std::vector<uint64_t>& compressed = frame.finish();
  size.frames = plan.size();
  size.compressed = index.size();
  for (size_t i = 0; i < plan.size(); ++i) {
    uint64_t offset = attachedformat::headerSize + size.compressed;
    if (!index.empty()) {
      attachedformat::writeFramePlace(bytesAt(index, attachedformat::frameRecordPlace(i)), offset, compressed[i]);
    }
    size.compressed += compressed[i];
  }
  if (!index.empty()) {
    off_t at = start + static_cast<off_t>(attachedformat::headerSize);
    if (pwrite(outputFd, index.data(), index.size(), at) != static_cast<ssize_t>(index.size())) {
      failWithErrno("cannot write the attached data");
    }
  }

  std::string trailer(attachedformat::trailerSize, '\0');
  attachedformat::writeTrailer(bytesAt(trailer, 0), attachedformat::headerSize + size.compressed);
  writeOut(outputFd, trailer);
  size.container = attachedformat::headerSize + size.compressed + attachedformat::trailerSize;
  return size;
}

}  // namespace vandolin
