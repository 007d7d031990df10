/*
 * Turns a stub ELF executable into a packed program by patching a copy of it in memory and writing
 * that around data the output file already holds. The ProgramWriter constructor checks the stub,
 * copies what it needs and fixes the offsets and addresses of the new segment, which is why
 * dataOffset() is known before the data exists. The caller puts the data there; finish then hashes
 * it, builds the manifest and room table, patches the headers and the descriptor, and writes the
 * rest. The offsets computed early in finish must match the order in which its last lines join the
 * pieces.
 */
#include "program_writer.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <vector>

#include "attached_codec.h"
#include "attached_data_reader.h"
#include "elf_image.h"
#include "failure.h"
#include "machine.h"
#include "manifest.h"
#include "stub_format.h"
#include "tree_scan.h"

namespace vandolin {

namespace fs = std::filesystem;

namespace {

constexpr char dataSectionName[] = ".vandolin.data";
// Zero bytes after the attached data, inside the segment: a header check of
// data shorter than its header reads zeros, never past the segment.
constexpr uint64_t guardSize = 16;
// The same distance is added to the section's file offset and to its address, which works because
// the constructor insists that the two correspond.
constexpr size_t descriptorInSection = offsetof(stubformat::StubSection, descriptor);

template <typename T>
void store(std::string& bytes, uint64_t offset, const T& value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <typename T>
T load(const std::string& bytes, uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// pwrite may take fewer bytes than asked, so the loop drops what was written and goes on behind
// it; a call interrupted by a signal is repeated.
void writeAt(int fd, std::string_view bytes, uint64_t offset, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t written = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) failWithErrno("cannot write " + printable(path));
    bytes.remove_prefix(static_cast<size_t>(written));
    offset += static_cast<uint64_t>(written);
  }
}

std::string readAt(int fd, uint64_t offset, uint64_t length, const std::string& path) {
  std::string bytes(length, '\0');
  for (uint64_t done = 0; done < length;) {
    ssize_t got = pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // End of file before length bytes is a failure too; otherwise a short file would keep this
    // loop running forever.
    if (got <= 0) failWithErrno("cannot read back " + printable(path));
    done += static_cast<uint64_t>(got);
  }
  return bytes;
}

// "<name>-<16 hex digits of the SHA-256>": a new build never meets a tree
// of an old one. The name keeps only characters that need no quoting.
std::string keptTreeName(const std::string& programName, const Sha256& digest) {
  std::string name;
  // The cut bounds the result, which finish copies into a field of the descriptor: 64 bytes, 7 for
  // "program", a dash and 16 digits make 88 at most.
  for (char c : programName.substr(0, 64)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-';
    name.push_back(plain ? c : '_');
  }
  // ".env" becomes "program.env", so the tree's name never starts with a dot or consists of the
  // hash part alone.
  if (name.empty() || name[0] == '.') name.insert(0, "program");
  return name + "-" + hexText(digest).substr(0, 16);
}

// Reads in pieces of up to 1 MiB, so the memory needed does not grow with the data. A zero length
// gives the digest of empty input.
Sha256 hashAt(int fd, uint64_t offset, uint64_t length, const std::string& path) {
  Sha256Hasher hasher;
  std::vector<char> buffer(1 << 20);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    ssize_t got = pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) failWithErrno("cannot read back " + printable(path));
    hasher.update({buffer.data(), static_cast<size_t>(got)});
    offset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  return hasher.digest();
}

}  // namespace

std::string environmentRecords(const std::vector<std::string>& variables) {
  std::string records;
  // The zero is added as a character, since an empty-looking string literal would append nothing.
  // "A=1" and "B=2" take 4 + 4 bytes and the closing zero one more, 9 in all; an empty list gives
  // the closing zero alone.
  for (const std::string& variable : variables) records += variable + '\0';
  records += '\0';
  if (records.size() > stubformat::environmentCapacity) {
    throw Failure("--env: the variables take " + std::to_string(records.size()) + " bytes, " +
                  std::to_string(stubformat::environmentCapacity) + " at most");
  }
  return records;
}

std::string findStub(uint16_t machine) {
  std::error_code error;
  // The link gives the path of the running executable itself, so the search depends neither on the
  // working directory nor on how the packer was called.
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Failure("cannot find the packer's own executable: " + error.message());
  fs::path dir = self.parent_path();
  std::vector<std::string> names{"stub-" + machineName(machine)};
  if (machine == EM_X86_64) names.push_back("stub");
  std::vector<fs::path> candidates;
  for (const fs::path& place : {dir / VANDOLIN_LIBEXEC_REL, dir.parent_path() / VANDOLIN_LIBEXEC_REL}) {
    for (const std::string& name : names) candidates.push_back(place / name);
  }
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate, error)) return candidate.string();
  }
  // The x86-64 stub's message as it always was: its first name, both places.
  const fs::path& beside = candidates[names.size() - 1];
  // For x86-64 there are two names in each of two places, so the paths reported are candidates 1
  // and 3; another machine has one name, which gives 0 and 1.
  const fs::path& above = candidates.back();
  std::string which = machine == EM_X86_64 ? "the stub" : "the " + machineName(machine) + " stub";
  throw Failure(which + " is missing; looked for " + beside.string() + " and " + above.string());
}

ProgramWriter::ProgramWriter(const std::string& stubPath, const std::string& spec,
                             std::optional<uint16_t> expectedMachine)
    : spec_(spec) {
  // finish copies the spec into a zeroed descriptor without a terminator, so at least one byte
  // must stay free for the zero that ends it.
  if (spec.size() >= stubformat::specCapacity) {
    throw Failure("the extraction spec has " + std::to_string(spec.size()) + " bytes; a program holds at most " +
                  std::to_string(stubformat::specCapacity - 1));
  }
  if (spec.find('\0') != std::string::npos) throw Failure("the extraction spec contains a zero byte");
  // The mapping ends with the constructor, so whatever finish needs later is copied into strings.
  MappedFile mapped(stubPath);
  std::string_view file = mapped.bytes();
  const std::string refusal = "the stub " + printable(stubPath) + " is unusable";
  // Always throws, so the code after a refusal may rely on what was checked, as the use of *found
  // does.
  auto refuse = [&](const std::string& reason) { throw Failure(refusal + ": " + reason); };
  ElfImage image(file, refusal);
  const Elf64_Ehdr& header = image.header();
  if (expectedMachine && header.e_machine != *expectedMachine) {
    refuse("it is a stub for " + machineName(header.e_machine) + ", not for " + machineName(*expectedMachine));
  }
  if (header.e_type != ET_DYN) refuse("not a position-independent executable");
  // ET_DYN also covers dynamically linked executables; the interpreter segment tells them apart.
  for (const Elf64_Phdr& segment : image.segments()) {
    if (segment.p_type == PT_INTERP) refuse("it asks for an interpreter");
  }
  // finish puts the metadata record at the very start of its segment, so the magic there reveals a
  // program that has been packed already.
  for (const Elf64_Phdr& segment : image.segments()) {
    if (segment.p_type == PT_LOAD && image.bytes(segment.p_offset, segment.p_filesz, "a segment")
                                             .substr(0, metadataMagic.size()) == metadataMagic) {
      refuse("it is a packed program, not a stub");
    }
  }
  auto found = image.findSection(stubformat::sectionName);
  if (!found) refuse(std::string("it has no ") + stubformat::sectionName + " section");
  const Elf64_Shdr& section = image.sections()[*found];
  // A program header has 56 bytes: a table of 10 at offset 64 ends at 624, and at 680 with one
  // more. With an alignment of 16 the section would then start at 688, which must not lie beyond
  // its headerRoom.
  uint64_t tableEnd = header.e_phoff + uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (section.sh_size < sizeof(stubformat::StubSection) ||
      image.fileOffset(section.sh_addr, section.sh_size) != section.sh_offset) {
    refuse(std::string(stubformat::sectionName) + " is damaged");
  }
  // The table grows into the room at the section's start.
  if (section.sh_offset < tableEnd ||
      alignUp(tableEnd + sizeof(Elf64_Phdr), std::max<uint64_t>(section.sh_addralign, 1)) >
          section.sh_offset + sizeof(stubformat::StubSection::headerRoom)) {
    refuse("no room for another program header after the table");
  }
  stubSection_ = *found;
  descriptorOffset_ = section.sh_offset + descriptorInSection;
  descriptorAddress_ = section.sh_addr + descriptorInSection;
  // The offset is compared first, so that the subtraction of unsigned sizes cannot wrap.
  if (descriptorOffset_ > file.size() ||
      stubformat::readDescriptor(file.data() + descriptorOffset_, file.size() - descriptorOffset_).damage != nullptr) {
    refuse("its descriptor is damaged");
  }

  // The section header table, when it ends the file, is written anew after
  // the data; the section names are written anew there in any case.
  uint64_t sectionTableSize = uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
  // With 20 section headers of 64 bytes at offset 50000, a file of 51280 bytes is cut at 50000. If
  // anything follows the table, the whole file is kept and the old table stays in it, no longer
  // referred to.
  uint64_t cut = header.e_shoff + sectionTableSize == file.size() ? header.e_shoff : file.size();
  stub_ = std::string(file.substr(0, cut));
  if (header.e_shstrndx >= image.sections().size()) refuse("it has no section name table");
  const Elf64_Shdr& names = image.sections()[header.e_shstrndx];
  sectionNames_ = std::string(image.bytes(names.sh_offset, names.sh_size, "the section names"));
  sectionHeaders_ = std::string(file.substr(header.e_shoff, sectionTableSize));

  uint64_t imageEnd = 0;
  for (const Elf64_Phdr& segment : image.segments()) {
    // p_memsz rather than p_filesz, so that the new segment also clears zero-filled memory that
    // has no bytes in the file.
    if (segment.p_type == PT_LOAD) imageEnd = std::max(imageEnd, segment.p_vaddr + segment.p_memsz);
  }
  pageSize_ = loadPageSize(image);
  segmentOffset_ = alignUp(cut, stubformat::dataAlignment);
  // A loadable segment's address and file offset must agree modulo the page size. With pages of
  // 4096, an image ending at 77000 and offset 50000, the address is 77824 + 848 = 78672.
  segmentAddress_ = alignUp(imageEnd, pageSize_) + segmentOffset_ % pageSize_;
  recordSize_ = metadataRecordSize(spec.size());
  dataOffset_ = segmentOffset_ + recordSize_;
}

void ProgramWriter::finish(OutputFile& output, uint64_t length, ProgramMetadata metadata) {
  const std::string& path = output.finalPath();
  // Hashed before anything else because a kept tree's name is made from the digest.
  metadata.sha256 = hashAt(output.fd(), dataOffset_, length, path);
  metadata.extractionSpec = spec_;
  metadata.descriptorAddress = descriptorAddress_;
  std::string manifest;
  if (metadata.treeFlags & stubformat::keepTree) {
    metadata.treeName = keptTreeName(metadata.treeName, metadata.sha256);
    manifest = buildManifest(readAt(output.fd(), dataOffset_, length, path), metadata.rooms);
  } else {
    // Without keepTree any other tree flags are dropped as well, so the record and the descriptor
    // carry no settings for a tree that is not kept.
    metadata.treeFlags = 0;
    metadata.keepDays = 0;
    metadata.treeName.clear();
  }
  // The manifest follows the data's guard bytes, the table of rooms the
  // manifest.
  uint64_t manifestAt = manifest.empty() ? 0 : dataOffset_ + length + guardSize;
  std::string rooms;
  uint32_t roomKinds = 0;
  uint64_t roomsAt = alignUp(dataOffset_ + length + guardSize + manifest.size(), stubformat::roomTableAlignment);
  if (!metadata.rooms.empty()) {
    // The padding leads the string, so that appending it straight after the manifest puts the
    // first record at roomsAt.
    rooms.assign(roomsAt - (dataOffset_ + length + guardSize + manifest.size()), '\0');
    for (const stubformat::RoomRecord& record : metadata.rooms) {
      rooms.append(reinterpret_cast<const char*>(&record), sizeof record);
      roomKinds |= record.rooms;
    }
  }
  // The section names and the section header table follow the segment and are not counted, so they
  // are not part of what it maps.
  uint64_t segmentSize = recordSize_ + length + guardSize + manifest.size() + rooms.size();
  uint64_t namesOffset = segmentOffset_ + segmentSize;
  std::string names = sectionNames_ + dataSectionName + '\0';
  uint64_t tableOffset = alignUp(namesOffset + names.size(), 8);

  std::string image = stub_;
  auto header = load<Elf64_Ehdr>(image, 0);

  std::vector<Elf64_Phdr> segments(header.e_phnum);
  std::memcpy(segments.data(), image.data() + header.e_phoff, segments.size() * sizeof(Elf64_Phdr));
  Elf64_Phdr data{};
  data.p_type = PT_LOAD;
  data.p_flags = PF_R;
  data.p_offset = segmentOffset_;
  data.p_vaddr = data.p_paddr = segmentAddress_;
  data.p_filesz = data.p_memsz = segmentSize;
  data.p_align = pageSize_;
  // After the last PT_LOAD: they stay in address order.
  auto lastLoad = std::find_if(segments.rbegin(), segments.rend(),
                               [](const Elf64_Phdr& segment) { return segment.p_type == PT_LOAD; });
  // base() of the reverse iterator points just behind the last PT_LOAD. The new address lies above
  // the whole image, so inserting there keeps the order.
  segments.insert(lastLoad.base(), data);
  std::memcpy(image.data() + header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr));
  uint64_t tableEnd = header.e_phoff + segments.size() * sizeof(Elf64_Phdr);

  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), sectionHeaders_.data(), sectionHeaders_.size());
  // The stub's section now starts after the grown table.
  Elf64_Shdr& stubSection = sections[stubSection_];
  // If the section began at 624 and the grown table ends at 680, an alignment of 16 gives 688 and
  // moved is 64. The size shrinks by as much, so the section's end and the descriptor stay where
  // they are.
  uint64_t moved = alignUp(tableEnd, std::max<uint64_t>(stubSection.sh_addralign, 1)) - stubSection.sh_offset;
  stubSection.sh_offset += moved;
  stubSection.sh_addr += moved;
  stubSection.sh_size -= moved;
  sections[header.e_shstrndx].sh_offset = namesOffset;
  sections[header.e_shstrndx].sh_size = names.size();
  Elf64_Shdr dataSection{};
  // The new name was appended to the stub's names, so it starts at their old size.
  dataSection.sh_name = static_cast<Elf64_Word>(sectionNames_.size());
  dataSection.sh_type = SHT_PROGBITS;
  dataSection.sh_flags = SHF_ALLOC;
  dataSection.sh_addr = segmentAddress_;
  dataSection.sh_offset = segmentOffset_;
  dataSection.sh_size = segmentSize;
  dataSection.sh_addralign = stubformat::dataAlignment;
  // stubSection refers into this vector, which may reallocate here, so it must not be used from
  // now on.
  sections.push_back(dataSection);

  header.e_phnum = static_cast<Elf64_Half>(segments.size());
  header.e_shnum = static_cast<Elf64_Half>(sections.size());
  header.e_shoff = tableOffset;
  store(image, 0, header);

  stubformat::Descriptor descriptor{};
  std::memcpy(descriptor.magic, stubformat::descriptorMagic, sizeof descriptor.magic);
  // Distances are counted from the descriptor's own address, so they hold wherever the program is
  // loaded: 78672 + 400 - 1200 gives 77872.
  descriptor.dataOffset = static_cast<int64_t>(segmentAddress_ + recordSize_ - descriptorAddress_);
  descriptor.dataLength = length;
  std::memcpy(descriptor.extractionSpec, spec_.data(), spec_.size());
  descriptor.flags = metadata.treeFlags | metadata.roomFlags | roomKinds;
  descriptor.keepDays = metadata.keepDays;
  if (!manifest.empty()) {
    descriptor.manifestOffset = static_cast<int64_t>(segmentAddress_ + (manifestAt - segmentOffset_) - descriptorAddress_);
    descriptor.manifestLength = manifest.size();
    descriptor.manifestHash = contentHash(manifest);
  }
  if (!metadata.rooms.empty()) {
    descriptor.roomsOffset = static_cast<int64_t>(segmentAddress_ + (roomsAt - segmentOffset_) - descriptorAddress_);
    descriptor.roomCount = metadata.rooms.size();
  }
  std::memcpy(descriptor.treeName, metadata.treeName.data(), metadata.treeName.size());
  std::string records = environmentRecords(metadata.environment);
  std::memcpy(descriptor.environment, records.data(), records.size());
  store(image, descriptorOffset_, descriptor);

  int fd = output.fd();
  writeAt(fd, image, 0, path);
  // Fills the gap that alignment leaves between the stub's bytes and the segment.
  writeAt(fd, std::string(segmentOffset_ - image.size(), '\0'), image.size(), path);
  writeAt(fd, encodeMetadata(metadata), segmentOffset_, path);
  std::string tail = std::string(guardSize, '\0') + manifest + rooms + names;
  // Pads up to the section header table: names ending at 90005 put it at 90008, after three zero
  // bytes. The size is relative to the end of the data, where the tail is written.
  tail.resize(tableOffset - (dataOffset_ + length), '\0');
  tail.append(reinterpret_cast<const char*>(sections.data()), sections.size() * sizeof(Elf64_Shdr));
  writeAt(fd, tail, dataOffset_ + length, path);
}

}  // namespace vandolin
