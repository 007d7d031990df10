#include "container_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>
#include <algorithm>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameProgression
#include <zstd.h>

#include "attached_format.h"
#include "commands.h"
#include "content_source.h"
#include "descriptor.h"
#include "failure.h"

namespace vandolin {

namespace {

void writeOut(int fd, std::string_view bytes) {
  if (!writeAll(fd, bytes)) failWithErrno("cannot write the attached data");
}

void appendLittleEndian64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void checkZstd(size_t result, const char* what) {
  if (ZSTD_isError(result)) throw Failure(std::string(what) + ": " + ZSTD_getErrorName(result));
}

// Feeds the entry stream to one zstd frame and writes what comes out.
class FrameWriter {
 public:
  // onCompressed gets the bytes of input compressed so far.
  FrameWriter(int outputFd, const CompressionSettings& settings, uint64_t streamSize,
              std::function<void(uint64_t)> onCompressed)
      : fd_(outputFd), onCompressed_(std::move(onCompressed)), context_(ZSTD_createCCtx(), ZSTD_freeCCtx) {
    if (!context_) throw Failure("cannot create a zstd compression context");
    set(ZSTD_c_compressionLevel, settings.level);
    set(ZSTD_c_windowLog, settings.windowLog);
    set(ZSTD_c_checksumFlag, 1);
    // With any number of workers above zero the frame is the same, so the
    // output does not depend on the machine; zero would give other bytes.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    set(ZSTD_c_nbWorkers, static_cast<int>(cores));
    // zstd's own job size is four windows: a 28 MB tree would be one job on
    // one core. One window per job keeps the cores busy (level 19, 2^23: 25 s
    // down to 13 s on 8 cores) and, with the full-window overlap of the high
    // levels, changed the size by under 0.03 %. Fixed here, not derived from the
    // number of cores, so the bytes stay the same on every machine.
    set(ZSTD_c_jobSize, std::max(1 << settings.windowLog, 1 << 20));
    // The exact size lets zstd shrink the window for small applications
    // and makes it refuse a stream that turns out longer or shorter.
    checkZstd(ZSTD_CCtx_setPledgedSrcSize(context_.get(), streamSize), "zstd");
    input_.resize(inputChunk);
    output_.resize(ZSTD_CStreamOutSize());
  }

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

  // Room in the input buffer, to read file contents straight into; commit
  // says how much of it was filled.
  char* reserve(size_t& room) {
    if (used_ == inputChunk) flushInput(ZSTD_e_continue);
    room = inputChunk - used_;
    return input_.data() + used_;
  }
  void commit(size_t size) { used_ += size; }

  uint64_t finish() {
    flushInput(ZSTD_e_end);
    return written_;
  }

 private:
  static constexpr size_t inputChunk = size_t{1} << 20;

  void set(ZSTD_cParameter parameter, int value) {
    checkZstd(ZSTD_CCtx_setParameter(context_.get(), parameter, value), "zstd parameter");
  }

  void flushInput(ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{input_.data(), used_, 0};
    for (;;) {
      ZSTD_outBuffer out{output_.data(), output_.size(), 0};
      size_t left = ZSTD_compressStream2(context_.get(), &out, &in, mode);
      checkZstd(left, "compression failed");
      writeOut(fd_, {output_.data(), out.pos});
      written_ += out.pos;
      if (onCompressed_) onCompressed_(ZSTD_getFrameProgression(context_.get()).consumed);
      bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) break;
    }
    used_ = 0;
  }

  int fd_;
  std::function<void(uint64_t)> onCompressed_;
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context_;
  std::vector<char> input_;
  size_t used_ = 0;
  std::vector<char> output_;
  uint64_t written_ = 0;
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
  for (const TreeEntry& entry : tree.entries) {
    checkEntryName(entry.name);
    if (entry.symlink && (entry.target.empty() || entry.target.size() > maxNameLength ||
                          entry.target.find('\0') != std::string::npos)) {
      throw Failure("cannot carry the link target of " + printable(entry.name));
    }
  }
  ContainerSize size;
  size.entries = tree.entries.size();
  size.decoded = entryStreamSize(tree.entries);

  writeOut(outputFd, {attachedformat::magic, attachedformat::headerSize});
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
  FrameWriter frame(outputFd, settings, size.decoded, progress ? std::function<void(uint64_t)>(onCompressed) : nullptr);
  for (const TreeEntry& entry : tree.entries) {
    std::string head = entry.name;
    head.push_back('\0');
    bool interpreter = entry.source != nullptr && entry.source->setsInterpreter;
    bool scriptInterpreter = entry.source != nullptr && entry.source->setsScriptInterpreter;
    head.push_back(static_cast<char>((entry.executable ? attachedformat::entryExecutable : 0) |
                                     (entry.symlink ? attachedformat::entrySymlink : 0) |
                                     (interpreter ? attachedformat::entryInterpreter : 0) |
                                     (scriptInterpreter ? attachedformat::entryScriptInterpreter : 0)));
    if (entry.symlink) {
      head += entry.target;
      head.push_back('\0');
      frame.append(head);
    } else {
      appendLittleEndian64(head, entry.size);
      frame.append(head);
      appendContents(frame, tree, entry);
    }
  }
  frame.append("", attachedformat::endMarkerSize);
  size.compressed = frame.finish();

  std::string trailer;
  appendLittleEndian64(trailer, attachedformat::headerSize + size.compressed);
  writeOut(outputFd, trailer);
  size.container = attachedformat::headerSize + size.compressed + attachedformat::trailerSize;
  return size;
}

}  // namespace vandolin
