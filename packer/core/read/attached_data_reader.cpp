/*
 * Finds the attached data by the file's first bytes: an ELF file goes through locateInExecutable,
 * a raw one is returned whole. For a program the path runs from the metadata record to the
 * descriptor, and from there to the data, environment, rooms and manifest. Each step checks what
 * the next relies on, and a mismatch throws Failure. The returned container is a view into the
 * caller's bytes, so these must outlive the result.
 */
#include "attached_data_reader.h"

#include <elf.h>

#include <cstring>
#include <vector>

#include "attached_codec.h"
#include "failure.h"
#include "manifest.h"
#include "elf_image.h"
#include "stub_format.h"

namespace vandolin {

namespace {

constexpr std::string_view magicText(attachedformat::magic, attachedformat::headerSize);

// The metadata record starts the last segment that begins with one; it
// names the descriptor, which says where the attached data lies.
LocatedData locateInExecutable(std::string_view file) {
  ElfImage image(file, "not a packed program");
  std::optional<ProgramMetadata> metadata;
  uint64_t recordSize = 0;
  const Elf64_Phdr* segment = nullptr;
  // The loop ends at the first record that decodes, so segment is then the one holding it, and
  // recordSize belongs to it as well.
  for (auto it = image.segments().rbegin(); it != image.segments().rend() && !metadata; ++it) {
    if (it->p_type != PT_LOAD || it->p_filesz < metadataMagic.size()) continue;
    std::string_view bytes = image.bytes(it->p_offset, it->p_filesz, "a segment");
    metadata = decodeMetadata(bytes, recordSize);
    segment = &*it;
  }
  if (!metadata) throw Failure("not a packed program: no segment holds vandolin's metadata record");

  auto descriptorAt = image.fileOffset(metadata->descriptorAddress, sizeof(stubformat::Descriptor));
  if (!descriptorAt) throw Failure("damaged executable: the descriptor lies outside the image");
  attachedformat::Read<stubformat::Descriptor> read =
      stubformat::readDescriptor(file.data() + *descriptorAt, file.size() - *descriptorAt);
  if (read.damage != nullptr) throw Failure(std::string("damaged executable: ") + read.damage);
  const stubformat::Descriptor& descriptor = read.value;
  // The offset counts from the descriptor's own address; in unsigned arithmetic a negative one
  // wraps round to the right place.
  uint64_t dataAddress = metadata->descriptorAddress + static_cast<uint64_t>(descriptor.dataOffset);
  // The data must follow the record directly: with the segment at 0x1000 and a record of 0x200
  // bytes it starts at 0x1200, and it may not run past the segment's bytes in the file.
  if (dataAddress != segment->p_vaddr + recordSize || descriptor.dataLength > segment->p_filesz - recordSize) {
    throw Failure("damaged executable: the descriptor and the metadata record disagree on the attached data");
  }
  // A spec that fills the whole field has no terminator, so the search is bounded by the field.
  size_t specLength = strnlen(descriptor.extractionSpec, sizeof descriptor.extractionSpec);
  std::string spec(descriptor.extractionSpec, specLength);
  if (spec != metadata->extractionSpec) {
    throw Failure("damaged executable: the descriptor and the metadata record disagree on the extraction spec");
  }
  std::string_view container = file.substr(segment->p_offset + recordSize, descriptor.dataLength);
  if (sha256Of(container) != metadata->sha256) {
    throw Failure("damaged executable: the attached data's SHA-256 differs from the one recorded");
  }
  const char* records = descriptor.environment;
  // Strings follow one another, each with its NUL, and an empty one ends the list: "A=1", "B=2"
  // are read at 0 and 4, and the NUL at 8 stops the loop.
  for (size_t at = 0; at < sizeof descriptor.environment && records[at] != '\0';) {
    size_t length = strnlen(records + at, sizeof descriptor.environment - at);
    if (at + length == sizeof descriptor.environment) {
      throw Failure("damaged executable: a variable set for the program has no terminator");
    }
    metadata->environment.emplace_back(records + at, length);
    at += length + 1;
  }
  // A count as large as the file cannot be true; it leaves rooms empty instead of allocating for
  // it, and the check below then throws.
  std::vector<stubformat::RoomRecord> rooms(descriptor.roomCount < file.size() ? descriptor.roomCount : 0);
  if (descriptor.roomCount != 0) {
    uint64_t tableAddress = metadata->descriptorAddress + static_cast<uint64_t>(descriptor.roomsOffset);
    auto tableAt = rooms.empty() ? std::nullopt
                                 : image.fileOffset(tableAddress, rooms.size() * sizeof(stubformat::RoomRecord));
    if (!tableAt || tableAddress % alignof(stubformat::RoomRecord) != 0) {
      throw Failure("damaged executable: the table of rooms lies outside the image");
    }
    std::memcpy(rooms.data(), file.data() + *tableAt, rooms.size() * sizeof(stubformat::RoomRecord));
  }
  if ((descriptor.flags & stubformat::keepTree) != 0 || descriptor.manifestLength != 0) {
    // A run that keeps its tree trusts the manifest without decoding.
    auto manifestAt = image.fileOffset(metadata->descriptorAddress + static_cast<uint64_t>(descriptor.manifestOffset),
                                       descriptor.manifestLength);
    if (!manifestAt || descriptor.manifestLength == 0) {
      throw Failure("damaged executable: the kept tree's manifest lies outside the image");
    }
    // The manifest is built anew from the container and the rooms, so this has to follow both the
    // SHA-256 check and the reading of the table.
    if (file.substr(*manifestAt, descriptor.manifestLength) != buildManifest(container, rooms)) {
      throw Failure("damaged executable: the kept tree's manifest differs from the attached data");
    }
  }
  return {container, spec, metadata, std::move(rooms), image.header().e_machine};
}

}  // namespace

LocatedData locateAttachedData(std::string_view file) {
  // The literal is split because E is a hex digit and would otherwise join the \x7f escape.
  if (file.substr(0, 4) == "\x7f" "ELF") return locateInExecutable(file);
  if (file.substr(0, magicText.size()) == magicText) return {file, std::nullopt, std::nullopt, {}};
  throw Failure("neither a packed program nor attached data (no ELF or \"" + std::string(magicText) + "\" header)");
}

}  // namespace vandolin
