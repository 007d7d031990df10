/*
 * Finds the attached data in a packed executable or a bare container, and walks the entries in it.
 * For an executable, locateAttachedData requires the metadata record, the descriptor, the recorded
 * hash and any kept manifest to agree before it returns a view of the container. readContainer
 * checks header and trailer, then decodes the zstd frame between them: FrameReader hands out
 * decoded bytes, EntryParser makes fields of them, and the callbacks get entries and contents in
 * stream order. The located container is a view into the caller's bytes, which must outlive it.
 * Damage found on the way is thrown as a Failure.
 */
#include "attached_data_reader.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include <zstd.h>

#include "descriptor.h"
#include "failure.h"
#include "manifest.h"
#include "elf_image.h"
#include "stub_format.h"
#include "tree_scan.h"

namespace vandolin {

MappedFile::MappedFile(const std::string& path) {
  // O_NONBLOCK: a fifo would wait for a writer before it could be refused.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) failWithErrno("cannot read " + printable(path));
  struct stat info;
  if (fstat(fd.get(), &info) != 0) failWithErrno("cannot read " + printable(path));
  // Checked on the open descriptor rather than the path, so it is the same file that gets mapped.
  if (!S_ISREG(info.st_mode)) throw Failure(printable(path) + " is not a regular file");
  size_ = static_cast<size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file is left unmapped.
  if (size_ > 0) {
    // The mapping stays valid after fd is closed at the end of the constructor.
    data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data_ == MAP_FAILED) {
      data_ = nullptr;
      failWithErrno("cannot read " + printable(path));
    }
  }
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(data_, size_);
}

namespace {

constexpr std::string_view magicText(attachedformat::magic, attachedformat::headerSize);

// The metadata record starts the last segment that begins with one; it
// names the descriptor, which says where the attached data lies.
LocatedData locateInExecutable(std::string_view file) {
  ElfImage image(file, "not a packed program");
  std::optional<ProgramMetadata> metadata;
  uint64_t recordSize = 0;
  const Elf64_Phdr* segment = nullptr;
  for (auto it = image.segments().rbegin(); it != image.segments().rend() && !metadata; ++it) {
    if (it->p_type != PT_LOAD || it->p_filesz < metadataMagic.size()) continue;
    std::string_view bytes = image.bytes(it->p_offset, it->p_filesz, "a segment");
    metadata = decodeMetadata(bytes, recordSize);
    // The loop ends in the pass that finds a record, so afterwards segment is the one that holds
    // it.
    segment = &*it;
  }
  if (!metadata) throw Failure("not a packed program: no segment holds vandolin's metadata record");

  auto descriptorAt = image.fileOffset(metadata->descriptorAddress, sizeof(stubformat::Descriptor));
  if (!descriptorAt) throw Failure("damaged executable: the descriptor lies outside the image");
  stubformat::Descriptor descriptor;
  // Copied out because the file's bytes need not be aligned for the struct.
  std::memcpy(&descriptor, file.data() + *descriptorAt, sizeof descriptor);
  if (std::memcmp(descriptor.magic, stubformat::descriptorMagic, sizeof descriptor.magic) != 0) {
    throw Failure("damaged executable: the descriptor is damaged");
  }
  // The sum wraps modulo 2^64, so a backward distance works too: 0x5000 plus the cast of -0x1000
  // is 0x4000.
  uint64_t dataAddress = metadata->descriptorAddress + static_cast<uint64_t>(descriptor.dataOffset);
  // The data must follow the record directly: with the segment at 0x400000 and a record of 0x80
  // bytes, at 0x400080. The length is compared with the rest of the segment instead of being added
  // to an address, where a huge value could wrap.
  if (dataAddress != segment->p_vaddr + recordSize || descriptor.dataLength > segment->p_filesz - recordSize) {
    throw Failure("damaged executable: the descriptor and the metadata record disagree on the attached data");
  }
  size_t specLength = strnlen(descriptor.extractionSpec, sizeof descriptor.extractionSpec);
  // strnlen returns the full field size when it meets no zero byte.
  if (specLength == sizeof descriptor.extractionSpec) {
    throw Failure("damaged executable: the extraction spec has no terminator");
  }
  std::string spec(descriptor.extractionSpec, specLength);
  if (spec != metadata->extractionSpec) {
    throw Failure("damaged executable: the descriptor and the metadata record disagree on the extraction spec");
  }
  std::string_view container = file.substr(segment->p_offset + recordSize, descriptor.dataLength);
  // The hash comes before the manifest check, which has buildManifest work on these same bytes.
  if (sha256Of(container) != metadata->sha256) {
    throw Failure("damaged executable: the attached data's SHA-256 differs from the one recorded");
  }
  // Either sign of a kept tree starts the check, so a flag without a manifest fails just as a
  // manifest out of bounds does.
  if ((descriptor.flags & stubformat::keepTree) != 0 || descriptor.manifestLength != 0) {
    // A run that keeps its tree trusts the manifest without decoding.
    auto manifestAt = image.fileOffset(metadata->descriptorAddress + static_cast<uint64_t>(descriptor.manifestOffset),
                                       descriptor.manifestLength);
    if (!manifestAt || descriptor.manifestLength == 0) {
      throw Failure("damaged executable: the kept tree's manifest lies outside the image");
    }
    if (file.substr(*manifestAt, descriptor.manifestLength) != buildManifest(container)) {
      throw Failure("damaged executable: the kept tree's manifest differs from the attached data");
    }
  }
  return {container, spec, metadata};
}

// Pulls decoded bytes out of one zstd frame, a little at a time.
class FrameReader {
 public:
  explicit FrameReader(std::string_view frame)
      : context_(ZSTD_createDCtx(), ZSTD_freeDCtx), input_{frame.data(), frame.size(), 0} {
    if (!context_) throw Failure("cannot create a zstd decompression context");
    // The output size zstd recommends, with room for a whole decoded block.
    buffer_.resize(ZSTD_DStreamOutSize());
  }

  // Up to want bytes, at least one; empty once the frame has ended.
  std::string_view next(size_t want) {
    // A loop, because a refill can take in input without producing output. The view returned below
    // points into buffer_ and holds only until the next call that refills it.
    while (position_ == filled_) {
      if (frameEnded_) return {};
      refill();
    }
    size_t take = std::min(want, filled_ - position_);
    std::string_view out(buffer_.data() + position_, take);
    position_ += take;
    decoded_ += take;
    return out;
  }

  // Whether the frame has more decoded bytes after what was read.
  bool more() {
    while (position_ == filled_ && !frameEnded_) refill();
    return position_ < filled_;
  }

  // Counts bytes handed out, not bytes decoded into the buffer; the two are equal once more() has
  // returned false.
  uint64_t decoded() const { return decoded_; }
  // Input used so far. After the frame's end no refill takes place, so this stays at the frame's
  // true length.
  size_t frameSize() const { return input_.pos; }

 private:
  // Overwrites the buffer from its start, so it may run only when everything in it has been handed
  // out.
  void refill() {
    ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
    size_t before = input_.pos;
    size_t result = ZSTD_decompressStream(context_.get(), &out, &input_);
    if (ZSTD_isError(result)) throw Failure(std::string("damaged attached data: ") + ZSTD_getErrorName(result));
    position_ = 0;
    filled_ = out.pos;
    // Zero means that the frame is complete and its output fully flushed.
    if (result == 0) {
      frameEnded_ = true;
    } else if (out.pos == 0 && input_.pos == before && input_.pos == input_.size) {
      // Nothing came out, nothing went in and no input is left: without this, next and more would
      // loop forever.
      throw Failure("damaged attached data: the zstd frame is cut short");
    }
  }

  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context_;
  ZSTD_inBuffer input_;
  std::vector<char> buffer_;
  // Bytes from position_ up to filled_ are decoded but not yet handed out.
  size_t position_ = 0;
  size_t filled_ = 0;
  uint64_t decoded_ = 0;
  bool frameEnded_ = false;
};

// Reads the fields of entries one after another from a FrameReader, which must outlive it. Each
// read goes through need, so a stream that stops inside a field throws instead of giving a short
// value.
class EntryParser {
 public:
  explicit EntryParser(FrameReader& reader) : reader_(reader) {}

  // A text up to its zero byte; empty for the end marker.
  std::string text(const char* what) {
    std::string out;
    for (;;) {
      std::string_view byte = need(1, what);
      if (byte[0] == '\0') return out;
      // Tested before the byte is added: a text of exactly maxNameLength bytes passes if its zero
      // byte comes next, and a missing zero byte cannot make the string grow without end.
      if (out.size() == maxNameLength) {
        throw Failure(std::string("damaged attached data: ") + what + " longer than " +
                      std::to_string(maxNameLength) + " bytes");
      }
      out.push_back(byte[0]);
    }
  }

  unsigned byte(const char* what) { return static_cast<unsigned char>(need(1, what)[0]); }

  uint64_t number(const char* what) {
    uint64_t value = 0;
    // Least significant byte first: 00 02 followed by six zeros is 512. The byte is widened before
    // the shift, as shifting a 32-bit value by up to 56 would be undefined.
    for (int i = 0; i < 8; ++i) value |= uint64_t{byte(what)} << (8 * i);
    return value;
  }

  void contents(uint64_t size, const std::function<void(std::string_view)>& sink) {
    while (size > 0) {
      std::string_view piece = need(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)), "file contents");
      // Without a sink the bytes are still read, since the next entry starts right after them. A
      // sink must use or copy the piece before it returns.
      if (sink) sink(piece);
      size -= piece.size();
    }
  }

 private:
  std::string_view need(size_t want, const char* what) {
    // May give fewer bytes than wanted, so contents loops. want must be at least 1, because an
    // empty piece is taken for the end of the frame.
    std::string_view piece = reader_.next(want);
    if (piece.empty()) {
      throw Failure(std::string("damaged attached data: it ends inside ") + what + ", before the end marker");
    }
    return piece;
  }

  FrameReader& reader_;
};

}  // namespace

LocatedData locateAttachedData(std::string_view file) {
  // The literal is split because "\x7fE" would read the E as another hex digit. substr gives a
  // shorter text for a tiny file, which then matches neither kind.
  if (file.substr(0, 4) == "\x7f" "ELF") return locateInExecutable(file);
  if (file.substr(0, magicText.size()) == magicText) return {file, std::nullopt, std::nullopt};
  throw Failure("neither a packed program nor attached data (no ELF or \"" + std::string(magicText) + "\" header)");
}

ContainerTotals readContainer(std::string_view container, const std::function<void(const ListedEntry&)>& onEntry,
                              const std::function<void(std::string_view)>& onContents) {
  using attachedformat::headerSize;
  using attachedformat::trailerSize;
  if (container.substr(0, headerSize) != magicText) {
    throw Failure("damaged attached data: no \"" + std::string(magicText) + "\" header");
  }
  // Has to precede the trailer's arithmetic, where a smaller size would wrap below zero.
  if (container.size() < headerSize + trailerSize) {
    throw Failure("damaged attached data: too short for a frame and trailer");
  }
  uint64_t trailer = 0;
  static_assert(sizeof trailer == trailerSize);
  std::memcpy(&trailer, container.data() + container.size() - trailerSize, trailerSize);
  // The trailer counts the bytes before it: in a container of 1000 bytes its own 8 say 992.
  if (trailer != container.size() - trailerSize) {
    throw Failure("damaged attached data: the trailer says " + std::to_string(trailer) + " bytes precede it, not " +
                  std::to_string(container.size() - trailerSize));
  }
  std::string_view frame = container.substr(headerSize, container.size() - headerSize - trailerSize);
  FrameReader reader(frame);
  EntryParser parser(reader);
  ContainerTotals totals;
  for (;;) {
    ListedEntry entry;
    entry.name = parser.text("a name");
    if (entry.name.empty()) break;
    entry.flags = parser.byte("the flags");
    if (entry.symlink()) {
      entry.target = parser.text("a link target");
    } else {
      entry.size = parser.number("a file size");
    }
    // Called before the entry's contents, so the receiver can prepare for them. Unlike onContents,
    // onEntry must not be empty.
    onEntry(entry);
    if (!entry.symlink()) parser.contents(entry.size, onContents);
    ++totals.entries;
  }
  // Also drives the decoder to the end of the frame, which makes frameSize final for the check
  // that follows.
  if (reader.more()) throw Failure("damaged attached data: decoded bytes follow the end marker");
  if (reader.frameSize() != frame.size()) {
    throw Failure("damaged attached data: " + std::to_string(frame.size() - reader.frameSize()) +
                  " bytes lie between the frame and the trailer");
  }
  totals.compressed = frame.size();
  totals.decoded = reader.decoded();
  return totals;
}

}  // namespace vandolin
