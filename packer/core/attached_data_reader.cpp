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
#include "tree_scan.h"

namespace vandolin {

MappedFile::MappedFile(const std::string& path) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) failWithErrno("cannot read " + printable(path));
  struct stat info;
  if (fstat(fd.get(), &info) != 0) failWithErrno("cannot read " + printable(path));
  if (!S_ISREG(info.st_mode)) throw Failure(printable(path) + " is not a regular file");
  size_ = static_cast<size_t>(info.st_size);
  if (size_ > 0) {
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

template <typename T>
T readAt(std::string_view file, uint64_t offset, const char* what) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) {
    throw Failure(std::string("damaged executable: ") + what + " lies outside the file");
  }
  T value;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

struct SymbolBytes {
  uint64_t offset;
  uint64_t size;
};

class ElfSymbols {
 public:
  explicit ElfSymbols(std::string_view file) : file_(file) {
    auto header = readAt<Elf64_Ehdr>(file, 0, "the ELF header");
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != EM_X86_64) {
      throw Failure("not a packed program: not a 64-bit x86-64 ELF file");
    }
    if (header.e_shentsize != sizeof(Elf64_Shdr)) throw Failure("damaged executable: odd section header size");
    for (unsigned i = 0; i < header.e_shnum; ++i) {
      sections_.push_back(readAt<Elf64_Shdr>(file, header.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr),
                                             "a section header"));
    }
    for (const Elf64_Shdr& section : sections_) {
      if (section.sh_type == SHT_SYMTAB) {
        symtab_ = &section;
        break;
      }
    }
    if (symtab_ == nullptr) {
      throw Failure("not a packed program, or a stripped one: no symbol table to find the attached data in");
    }
    if (symtab_->sh_link >= sections_.size()) throw Failure("damaged executable: bad symbol table");
  }

  std::optional<SymbolBytes> find(std::string_view name) const {
    const Elf64_Shdr& strings = sections_[symtab_->sh_link];
    uint64_t count = symtab_->sh_size / sizeof(Elf64_Sym);
    for (uint64_t i = 0; i < count; ++i) {
      auto symbol = readAt<Elf64_Sym>(file_, symtab_->sh_offset + i * sizeof(Elf64_Sym), "a symbol");
      // Compared without a sum that could wrap around past the file's end.
      if (symbol.st_name >= strings.sh_size || strings.sh_offset >= file_.size() ||
          symbol.st_name >= file_.size() - strings.sh_offset) {
        continue;
      }
      const char* text = file_.data() + strings.sh_offset + symbol.st_name;
      size_t room = std::min<uint64_t>(strings.sh_size - symbol.st_name, file_.size() - strings.sh_offset - symbol.st_name);
      if (std::string_view(text, strnlen(text, room)) != name) continue;
      return toFileRange(symbol, name);
    }
    return std::nullopt;
  }

 private:
  // The symbol's address, taken back to where its section's bytes lie in
  // the file.
  SymbolBytes toFileRange(const Elf64_Sym& symbol, std::string_view name) const {
    std::string what = "symbol " + std::string(name);
    if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx >= sections_.size()) {
      throw Failure("damaged executable: " + what + " is in no section");
    }
    const Elf64_Shdr& section = sections_[symbol.st_shndx];
    if (section.sh_type == SHT_NOBITS || symbol.st_value < section.sh_addr ||
        symbol.st_value - section.sh_addr > section.sh_size ||
        section.sh_size - (symbol.st_value - section.sh_addr) < symbol.st_size ||
        section.sh_offset > file_.size() || file_.size() - section.sh_offset < section.sh_size) {
      throw Failure("damaged executable: " + what + " lies outside its section's bytes");
    }
    return {section.sh_offset + (symbol.st_value - section.sh_addr), symbol.st_size};
  }

  std::string_view file_;
  std::vector<Elf64_Shdr> sections_;
  const Elf64_Shdr* symtab_ = nullptr;
};

LocatedData locateInExecutable(std::string_view file) {
  ElfSymbols symbols(file);
  auto data = symbols.find("vandolinAttachedData");
  auto length = symbols.find("attachedDataLength");
  auto spec = symbols.find("extractionSpec");
  if (!data || !length || !spec) throw Failure("not a packed program: it has no attached data symbols");
  if (length->size != 8) throw Failure("damaged executable: attachedDataLength is not 8 bytes");
  auto declared = readAt<uint64_t>(file, length->offset, "attachedDataLength");
  if (declared != data->size) {
    throw Failure("damaged executable: attachedDataLength (" + std::to_string(declared) +
                  ") differs from the size of the attached data (" + std::to_string(data->size) + ")");
  }
  std::string_view specBytes = file.substr(spec->offset, spec->size);
  size_t end = specBytes.find('\0');
  if (end == std::string_view::npos) throw Failure("damaged executable: extractionSpec has no terminator");
  return {file.substr(data->offset, data->size), std::string(specBytes.substr(0, end))};
}

// Pulls decoded bytes out of one zstd frame, a little at a time.
class FrameReader {
 public:
  explicit FrameReader(std::string_view frame)
      : context_(ZSTD_createDCtx(), ZSTD_freeDCtx), input_{frame.data(), frame.size(), 0} {
    if (!context_) throw Failure("cannot create a zstd decompression context");
    buffer_.resize(ZSTD_DStreamOutSize());
  }

  // Up to want bytes, at least one; empty once the frame has ended.
  std::string_view next(size_t want) {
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

  uint64_t decoded() const { return decoded_; }
  size_t frameSize() const { return input_.pos; }

 private:
  void refill() {
    ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
    size_t before = input_.pos;
    size_t result = ZSTD_decompressStream(context_.get(), &out, &input_);
    if (ZSTD_isError(result)) throw Failure(std::string("damaged attached data: ") + ZSTD_getErrorName(result));
    position_ = 0;
    filled_ = out.pos;
    if (result == 0) {
      frameEnded_ = true;
    } else if (out.pos == 0 && input_.pos == before && input_.pos == input_.size) {
      throw Failure("damaged attached data: the zstd frame is cut short");
    }
  }

  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context_;
  ZSTD_inBuffer input_;
  std::vector<char> buffer_;
  size_t position_ = 0;
  size_t filled_ = 0;
  uint64_t decoded_ = 0;
  bool frameEnded_ = false;
};

class EntryParser {
 public:
  explicit EntryParser(FrameReader& reader) : reader_(reader) {}

  // A text up to its zero byte; empty for the end marker.
  std::string text(const char* what) {
    std::string out;
    for (;;) {
      std::string_view byte = need(1, what);
      if (byte[0] == '\0') return out;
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
    for (int i = 0; i < 8; ++i) value |= uint64_t{byte(what)} << (8 * i);
    return value;
  }

  void contents(uint64_t size, const std::function<void(std::string_view)>& sink) {
    while (size > 0) {
      std::string_view piece = need(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)), "file contents");
      if (sink) sink(piece);
      size -= piece.size();
    }
  }

 private:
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

LocatedData locateAttachedData(std::string_view file) {
  if (file.substr(0, 4) == "\x7f" "ELF") return locateInExecutable(file);
  if (file.substr(0, magicText.size()) == magicText) return {file, std::nullopt};
  throw Failure("neither a packed program nor attached data (no ELF or \"" + std::string(magicText) + "\" header)");
}

ContainerTotals readContainer(std::string_view container, const std::function<void(const ListedEntry&)>& onEntry,
                              const std::function<void(std::string_view)>& onContents) {
  using attachedformat::headerSize;
  using attachedformat::trailerSize;
  if (container.substr(0, headerSize) != magicText) {
    throw Failure("damaged attached data: no \"" + std::string(magicText) + "\" header");
  }
  if (container.size() < headerSize + trailerSize) {
    throw Failure("damaged attached data: too short for a frame and trailer");
  }
  uint64_t trailer = 0;
  static_assert(sizeof trailer == trailerSize);
  std::memcpy(&trailer, container.data() + container.size() - trailerSize, trailerSize);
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
    onEntry(entry);
    if (!entry.symlink()) parser.contents(entry.size, onContents);
    ++totals.entries;
  }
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
