/*
 * Turns a ProgramMetadata into the byte record described in program_metadata.h and back, and
 * computes SHA-256 through nettle. encodeMetadata appends the fields one after another, while
 * decodeMetadata reads them at fixed offsets up to the spec's text, so a change of layout has to
 * be made in both and in fixedSize. Both rely on metadataRecordSize for the length, and decoding
 * also uses it to tell a record with the kept-tree fields from one without them.
 */
#include "program_metadata.h"

#include <nettle/sha2.h>

#include <cstring>

#include "elf_image.h"
#include "failure.h"
#include "stub_format.h"

namespace vandolin {

namespace {

constexpr size_t versionSize = 24;
// The sum is 108, where the spec's text begins; the spec's length is the last fixed field, at 104.
constexpr size_t fixedSize = 8 + 8 + 8 + versionSize + 4 + 4 + 8 + 8 + 32 + 4;
constexpr size_t keptTreeSize = 4 + 4 + stubformat::treeNameCapacity;

void put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t get(std::string_view bytes, size_t offset, int count) {
  uint64_t value = 0;
  // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the higher
  // bytes. Offsets are not checked here, so callers compare sizes first.
  for (int i = 0; i < count; ++i) value |= uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  return value;
}

}  // namespace

uint64_t metadataRecordSize(size_t specLength) { return alignUp(fixedSize + specLength + keptTreeSize, 16); }

std::string encodeMetadata(const ProgramMetadata& metadata) {
  std::string out(metadataMagic);
  put(out, metadataRecordSize(metadata.extractionSpec.size()), 8);
  put(out, metadata.descriptorAddress, 8);
  // A version of 24 bytes or more fills the field with no closing zero; decoding then finds none
  // and takes all 24 bytes.
  std::string version = metadata.packerVersion.substr(0, versionSize);
  version.resize(versionSize, '\0');
  out += version;
  put(out, static_cast<uint32_t>(metadata.zstdLevel), 4);
  put(out, static_cast<uint32_t>(metadata.windowLog), 4);
  put(out, metadata.decodedSize, 8);
  put(out, metadata.entryCount, 8);
  out.append(reinterpret_cast<const char*>(metadata.sha256.data()), metadata.sha256.size());
  put(out, metadata.extractionSpec.size(), 4);
  out += metadata.extractionSpec;
  put(out, metadata.treeFlags, 4);
  put(out, metadata.keepDays, 4);
  // One byte less than the field holds, so at least one zero ends the name.
  std::string name = metadata.treeName.substr(0, stubformat::treeNameCapacity - 1);
  name.resize(stubformat::treeNameCapacity, '\0');
  out += name;
  out.resize(metadataRecordSize(metadata.extractionSpec.size()), '\0');
  return out;
}

std::optional<ProgramMetadata> decodeMetadata(std::string_view bytes, uint64_t& recordSize) {
  if (bytes.substr(0, metadataMagic.size()) != metadataMagic) return std::nullopt;
  if (bytes.size() < fixedSize) throw Failure("damaged executable: the metadata record is cut short");
  ProgramMetadata metadata;
  recordSize = get(bytes, 8, 8);
  metadata.descriptorAddress = get(bytes, 16, 8);
  std::string_view version = bytes.substr(24, versionSize);
  metadata.packerVersion = std::string(version.substr(0, version.find('\0')));
  metadata.zstdLevel = static_cast<int32_t>(get(bytes, 48, 4));
  metadata.windowLog = static_cast<int32_t>(get(bytes, 52, 4));
  metadata.decodedSize = get(bytes, 56, 8);
  metadata.entryCount = get(bytes, 64, 8);
  std::memcpy(metadata.sha256.data(), bytes.data() + 72, metadata.sha256.size());
  uint64_t specLength = get(bytes, 104, 4);
  // The length has only 4 bytes, so these 64-bit sums cannot wrap. A spec of 20 bytes makes a
  // record of 108 + 20 = 128 bytes without the kept-tree fields, and a size that fits neither form
  // is refused before anything behind the fixed part is read.
  bool keptTreeFields = recordSize == metadataRecordSize(specLength);
  if ((!keptTreeFields && recordSize != alignUp(fixedSize + specLength, 16)) || recordSize > bytes.size()) {
    throw Failure("damaged executable: the metadata record's sizes do not fit");
  }
  metadata.extractionSpec = std::string(bytes.substr(fixedSize, specLength));
  if (keptTreeFields) {
    size_t at = fixedSize + specLength;
    metadata.treeFlags = static_cast<uint32_t>(get(bytes, at, 4));
    metadata.keepDays = static_cast<uint32_t>(get(bytes, at + 4, 4));
    std::string_view name = bytes.substr(at + 8, stubformat::treeNameCapacity);
    metadata.treeName = std::string(name.substr(0, name.find('\0')));
  }
  return metadata;
}

std::string hexText(const Sha256& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

struct Sha256Hasher::State {
  sha256_ctx context;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) { sha256_init(&state_->context); }
// Defined here because unique_ptr needs the complete State to delete it.
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view bytes) {
  sha256_update(&state_->context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

Sha256 Sha256Hasher::digest() {
  Sha256 out;
  // nettle also resets the context here, so a later update starts a new message.
  sha256_digest(&state_->context, out.size(), out.data());
  return out;
}

Sha256 sha256Of(std::string_view bytes) {
  Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.digest();
}

}  // namespace vandolin
