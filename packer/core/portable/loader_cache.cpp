/*
 * Picks library names and paths out of a loader cache held in memory. parseLoaderCache() steps
 * over an older table that may come first, checks the header behind it, then reads fixed-size
 * entries whose strings lie elsewhere in the same bytes. An unfit header gives an empty map, while
 * an unusable entry is merely passed over.
 */
#include "loader_cache.h"

#include <cstdint>
#include <cstring>

namespace vandolin {

namespace {

constexpr std::string_view newMagic = "glibc-ld.so.cache1.1";
// The format before it, which a cache may start with for old loaders; the
// new one follows it.
constexpr std::string_view oldMagic = "ld.so-1.7.0";
constexpr size_t oldEntrySize = 12;
constexpr size_t headerSize = 48;
constexpr size_t entrySize = 24;
// Entry flags: an ELF library for this C library, on x86-64.
constexpr uint32_t typeMask = 0x00ff;
constexpr uint32_t elfLibc6 = 0x0003;
constexpr uint32_t requiredMask = 0xff00;
constexpr uint32_t x8664Lib64 = 0x0300;
constexpr unsigned char bigEndian = 3;

// The position need not be aligned, hence memcpy; the caller makes sure that the bytes are there.
uint32_t read32(std::string_view bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

uint64_t read64(std::string_view bytes, size_t at) {
  uint64_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

}  // namespace

std::multimap<std::string, std::string> parseLoaderCache(std::string_view bytes) {
  std::multimap<std::string, std::string> libraries;
  size_t start = 0;
  if (bytes.substr(0, oldMagic.size()) == oldMagic) {
    if (bytes.size() < 16) return libraries;
    uint64_t count = read32(bytes, 12);
    // Three old entries end at 16 + 36 = 52, so the new header starts at 56. count is 64 bits wide
    // so that the product cannot wrap.
    start = (16 + count * oldEntrySize + 7) / 8 * 8;  // the new header is 8-aligned
    if (start > bytes.size()) return libraries;
  }
  std::string_view cache = bytes.substr(start);
  if (cache.size() < headerSize || cache.substr(0, newMagic.size()) != newMagic) return libraries;
  if (static_cast<unsigned char>(cache[28]) == bigEndian) return libraries;
  uint64_t count = read32(cache, 20);
  // Once this holds, the entry reads in the loop stay inside cache: 120 bytes have room for (120 -
  // 48) / 24 = 3 entries.
  if (count > (cache.size() - headerSize) / entrySize) return libraries;
  // Strings are at offsets from the new header.
  auto text = [&](uint32_t offset) -> std::string_view {
    // A bad offset or a string without its NUL comes back empty, which drops the entry in the
    // loop.
    if (offset >= cache.size()) return {};
    std::string_view rest = cache.substr(offset);
    size_t end = rest.find('\0');
    return end == std::string_view::npos ? std::string_view{} : rest.substr(0, end);
  };
  for (uint64_t i = 0; i < count; ++i) {
    size_t at = headerSize + i * entrySize;
    uint32_t flags = read32(cache, at);
    uint64_t hwcap = read64(cache, at + 16);
    if ((flags & typeMask) != elfLibc6 || (flags & requiredMask) != x8664Lib64 || hwcap != 0) continue;
    std::string_view key = text(read32(cache, at + 4));
    std::string_view value = text(read32(cache, at + 8));
    if (key.empty() || value.empty()) continue;
    // Entries of equal name keep their order from the cache.
    libraries.emplace(std::string(key), std::string(value));
  }
  return libraries;
}

}  // namespace vandolin
