/*
 * Decodes attached data front to back and hands each record, then its contents in pieces, to the
 * caller's callbacks. readContainer checks header and trailer, then reads fields through
 * EntryParser, which draws on FrameReader, which runs zstd when its buffer is used up. They share
 * one forward position, so fields must be read in record order and contents can be passed over
 * only by decoding them. An index, if present, is compared with the records during decoding and
 * with the frame ends afterwards, so callbacks may already have run when damage is found.
 */
#include "container_reader.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <zstd.h>

#include "attached_codec.h"
#include "failure.h"

namespace vandolin {

namespace {

constexpr std::string_view magicText(attachedformat::magic, attachedformat::headerSize);

// Pulls decoded bytes out of the frames, a little at a time: one frame, or
// with several, each after the other up to the end of the input.
class FrameReader {
 public:
  // The input is referenced, not copied: the container's bytes must outlive the reader.
  FrameReader(std::string_view frames, bool several)
      : context_(ZSTD_createDCtx(), ZSTD_freeDCtx), input_{frames.data(), frames.size(), 0}, several_(several) {
    if (!context_) throw Failure("cannot create a zstd decompression context");
    buffer_.resize(ZSTD_DStreamOutSize());
  }

  // Up to want bytes, at least one; empty once the frames have ended.
  std::string_view next(size_t want) {
    // A refill can yield no bytes, as for an empty frame, so this repeats until some arrive or the
    // frames have ended.
    while (position_ == filled_) {
      if (ended_) return {};
      refill();
    }
    // May give less than asked: with 10 bytes left in the buffer and want at 100, it returns 10.
    // The view points into buffer_, so the next refill overwrites it.
    size_t take = std::min(want, filled_ - position_);
    std::string_view out(buffer_.data() + position_, take);
    position_ += take;
    decoded_ += take;
    return out;
  }

  // Whether the frames have more decoded bytes after what was read.
  bool more() {
    while (position_ == filled_ && !ended_) refill();
    return position_ < filled_;
  }

  uint64_t decoded() const { return decoded_; }
  size_t framesSize() const { return input_.pos; }

  // Each frame's end as found: input bytes and decoded bytes up to it.
  struct End {
    // Both are running totals counted from the first frame, not sizes of the single frame.
    uint64_t input;
    uint64_t decoded;
  };
  const std::vector<End>& ends() const { return ends_; }

 private:
  void refill() {
    ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
    size_t before = input_.pos;
    size_t result = ZSTD_decompressStream(context_.get(), &out, &input_);
    if (ZSTD_isError(result)) throw Failure(std::string("damaged attached data: ") + ZSTD_getErrorName(result));
    position_ = 0;
    filled_ = out.pos;
    // Zero from zstd means a frame is fully decoded and flushed; the next call on the same context
    // starts a new frame.
    if (result == 0) {
      // Refilled only once everything before was handed out.
      ends_.push_back({input_.pos, decoded_ + filled_});
      // A lone frame ends the reading even with input left over, which readContainer detects
      // through framesSize. With several, leftover input is taken as another frame.
      ended_ = !several_ || input_.pos == input_.size;
    } else if (out.pos == 0 && input_.pos == before && input_.pos == input_.size) {
      // Thrown only when a call neither took input nor gave output: zstd may still hold decoded
      // bytes after taking the last input.
      throw Failure("damaged attached data: the zstd frame is cut short");
    }
  }

  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context_;
  ZSTD_inBuffer input_;
  bool several_;
  std::vector<char> buffer_;
  size_t position_ = 0;
  size_t filled_ = 0;
  uint64_t decoded_ = 0;
  std::vector<End> ends_;
  bool ended_ = false;
};

class EntryParser {
 public:
  explicit EntryParser(FrameReader& reader) : reader_(reader) {}

  uint64_t position() const { return reader_.decoded(); }

  // A text up to its zero byte; empty for the end marker.
  std::string text(const char* what) {
    std::string out;
    for (;;) {
      std::string_view byte = need(1, what);
      if (byte[0] == '\0') return out;
      // Tested before appending, so a text of exactly the maximum length passes if its zero byte
      // follows.
      if (out.size() == attachedformat::maxEntryTextLength) {
        throw Failure(std::string("damaged attached data: ") + what + " longer than " +
                      std::to_string(attachedformat::maxEntryTextLength) + " bytes");
      }
      out.push_back(byte[0]);
    }
  }

  unsigned byte(const char* what) { return static_cast<unsigned char>(need(1, what)[0]); }

  // Gathered byte by byte, since the number may straddle two refills.
  uint64_t number(const char* what) {
    unsigned char bytes[attachedformat::entrySizeBytes];
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(byte(what));
    return attachedformat::readEntrySize(bytes);
  }

  // Decodes the bytes even without a sink, so that the parser stands at the next record
  // afterwards. A size of 0 reads nothing.
  void contents(uint64_t size, const std::function<void(std::string_view)>& sink) {
    while (size > 0) {
      std::string_view piece = need(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)), "file contents");
      if (sink) sink(piece);
      size -= piece.size();
    }
  }

 private:
  // Returns between 1 and want bytes; callers needing more have to loop.
  std::string_view need(size_t want, const char* what) {
    std::string_view piece = reader_.next(want);
    if (piece.empty()) {
      throw Failure(std::string("damaged attached data: it ends inside ") + what + ", before the end marker");
    }
    return piece;
  }

  FrameReader& reader_;
};

}  // namespace

namespace {

// frame counts from 0 but is reported from 1; a value of frameCount or above means no frame is
// named.
[[noreturn]] void damagedIndex(const char* why, uint64_t frame, uint64_t frameCount) {
  std::string where = frame < frameCount ? " (frame " + std::to_string(frame + 1) + ")" : "";
  throw Failure(std::string("damaged attached data: the frame index ") + why + where);
}

}  // namespace

bool holdsSeveralFrames(std::string_view container) {
  using namespace attachedformat;
  return container.size() > headerSize &&
         beginsWithIndex(reinterpret_cast<const unsigned char*>(container.data()) + headerSize,
                         container.size() - headerSize);
}

namespace {

// The index of a container, if its frames begin with one, read and checked
// whole; whether it matches the frames only decoding them shows.
std::optional<attachedformat::IndexView> readFrameIndex(std::string_view container) {
  if (!holdsSeveralFrames(container)) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(container.data());
  uint64_t frame;
  attachedformat::Read<attachedformat::IndexView> index =
      attachedformat::readIndex(bytes + attachedformat::headerSize, container.size(), &frame);
  if (index.damage != nullptr) damagedIndex(index.damage, frame, index.value.head.frameCount);
  return index.value;
}

}  // namespace

ContainerTotals readContainer(std::string_view container, const std::function<void(const ListedEntry&)>& onEntry,
                              const std::function<void(std::string_view)>& onContents) {
  using attachedformat::headerSize;
  using attachedformat::trailerSize;
  if (container.substr(0, headerSize) != magicText) {
    throw Failure("damaged attached data: no \"" + std::string(magicText) + "\" header");
  }
  // Keeps the subtractions of trailerSize below from wrapping around.
  if (container.size() < headerSize + trailerSize) {
    throw Failure("damaged attached data: too short for a frame and trailer");
  }
  uint64_t trailer = attachedformat::readTrailer(
      reinterpret_cast<const unsigned char*>(container.data() + container.size() - trailerSize));
  if (trailer != container.size() - trailerSize) {
    throw Failure("damaged attached data: the trailer says " + std::to_string(trailer) + " bytes precede it, not " +
                  std::to_string(container.size() - trailerSize));
  }
  // Includes the index, for the compressed total; the view given to the decoder starts after it.
  std::string_view body = container.substr(headerSize, container.size() - headerSize - trailerSize);
  std::optional<attachedformat::IndexView> index = readFrameIndex(container);
  uint64_t framesStart = index ? index->framesStart : headerSize;
  std::string_view frame = container.substr(framesStart, container.size() - framesStart - trailerSize);
  FrameReader reader(frame, index.has_value());
  EntryParser parser(reader);
  ContainerTotals totals;
  // The index against the records as decoding meets them.
  attachedformat::IndexWalk walk;
  if (index) walk.start(*index);
  auto agreed = [&](bool agrees) {
    if (!agrees) damagedIndex(walk.damage, walk.frameOfDamage, index->head.frameCount);
  };
  for (;;) {
    ListedEntry entry;
    uint64_t start = parser.position();
    // Runs before the name is read, so the end marker's position is checked too.
    if (index) agreed(walk.recordBegins(start, totals.entries));
    entry.name = parser.text("a name");
    if (entry.name.empty()) break;
    entry.flags = parser.byte("the flags");
    if (entry.symlink()) {
      entry.target = parser.text("a link target");
    } else {
      entry.size = parser.number("a file size");
      // The size has just been read, so the position is now where the contents begin.
      if (index) agreed(walk.contentsBegin(parser.position(), totals.entries, entry.name.c_str(), entry.size));
    }
    onEntry(entry);
    if (!entry.symlink()) parser.contents(entry.size, onContents);
    ++totals.entries;
  }
  if (index) agreed(walk.ends(parser.position()));
  // Needed even when nothing follows: it drives zstd to the end of the last frame, without which
  // framesSize and ends could fall short.
  if (reader.more()) throw Failure("damaged attached data: decoded bytes follow the end marker");
  if (reader.framesSize() != frame.size()) {
    throw Failure("damaged attached data: " + std::to_string(frame.size() - reader.framesSize()) +
                  " bytes lie between the frame and the trailer");
  }
  if (index) {
    // Each frame ends where the index says, in the input and in the stream.
    const std::vector<FrameReader::End>& ends = reader.ends();
    uint64_t count = index->head.frameCount;
    // Has to precede the loop, which indexes ends by the index's count.
    if (ends.size() != count) {
      throw Failure("damaged attached data: the frame index lists " + std::to_string(count) +
                    " frames, the data holds " + std::to_string(ends.size()));
    }
    for (uint64_t k = 0; k < count; ++k) {
      attachedformat::FrameRecord record = index->frame(k);
      // Index offsets count from the container's start, ends from framesStart. With framesStart
      // 100 and frames of 40 and 60 bytes, the second has offset 140, and 140 + 60 equals 100 +
      // 100.
      if (record.offset + record.compressedSize != framesStart + ends[k].input) {
        damagedIndex("gives a wrong place for a frame", k, count);
      }
      if (record.decodedOffset + record.decodedSize != ends[k].decoded) {
        damagedIndex("gives a wrong decoded size for a frame", k, count);
      }
    }
  }
  totals.compressed = body.size();
  totals.frames = index ? index->head.frameCount : 1;
  totals.decoded = reader.decoded();
  return totals;
}

}  // namespace vandolin
