/*
 * Checks an extracted tree against the packer's binary record of it, and checks that record
 * itself. The public functions walk the records with a ManifestReader, whose next() returns false
 * both at the end marker and on damage, so only damaged() tells the two apart. treeMatchesManifest
 * hands each record to matches, which first proves the directories leading to the entry, then
 * compares its metadata and, when asked, hashes the file. The directories proved for one entry are
 * remembered in file-level state that is reset when a check starts, so two checks must not run at
 * once.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include "attached_format.h"
#include "kept_tree.h"
#include "manifest_format.h"

// The decoder's own XXH64, under the name its build gives it.
#define XXH_NAMESPACE ZSTD_
#define XXH_STATIC_LINKING_ONLY
#include "common/xxhash.h"

namespace {

// flags decides which fields hold this record's values: a symlink's record sets target and leaves
// size and hash as they were, other records set size and hash and leave target. The pointers lead
// into the manifest's bytes and last only as long as those do.
struct ManifestEntry {
  unsigned char flags;
  const char* name;
  uint64_t size;
  uint64_t hash;
  const char* target;
};

// Walks the manifest's records; every text lies inside it, terminated.
class ManifestReader {
 public:
  ManifestReader(const unsigned char* bytes, uint64_t length) : at_(bytes), end_(bytes + length) {}

  // False at the end, and for a damaged manifest (then damaged() is true).
  bool next(ManifestEntry& entry) {
    // Running out of bytes before the end marker is damage, so a manifest cut off between two
    // records does not pass as a complete one.
    if (at_ >= end_) return fail();
    entry.flags = *at_++;
    if (entry.flags == manifestformat::endOfManifest) return false;
    if ((entry.name = text()) == nullptr) return fail();
    if (entry.flags & attachedformat::entrySymlink) return (entry.target = text()) != nullptr || fail();
    if (end_ - at_ < 16) return fail();
    entry.size = number();
    entry.hash = number();
    return true;
  }
  bool damaged() const { return damaged_; }
  bool atEnd() const { return at_ == end_; }

 private:
  const char* text() {
    const unsigned char* zero = static_cast<const unsigned char*>(memchr(at_, 0, static_cast<size_t>(end_ - at_)));
    // An empty text counts as damage, as does one with no zero byte before end_.
    if (zero == nullptr || zero == at_) return nullptr;
    const char* start = reinterpret_cast<const char*>(at_);
    at_ = zero + 1;
    return start;
  }
  uint64_t number() {
    uint64_t value = 0;
    // Least significant byte first: 01 02 and six zero bytes give 2 * 256 + 1 = 513. next() has
    // made sure that both numbers fit.
    for (int i = 7; i >= 0; --i) value = (value << 8) | at_[i];
    at_ += 8;
    return value;
  }
  bool fail() {
    damaged_ = true;
    return false;
  }

  const unsigned char* at_;
  const unsigned char* end_;
  bool damaged_ = false;
};

bool sameContents(int treeFd, const ManifestEntry& entry) {
  // mmap refuses a length of zero, so an empty file is settled by the hash of no bytes.
  if (entry.size == 0) return entry.hash == ZSTD_XXH64("", 0, manifestformat::contentHashSeed);
  int fd = openat(treeFd, entry.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  void* bytes = mmap(nullptr, entry.size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (bytes == MAP_FAILED) return false;
  const unsigned char* data = static_cast<const unsigned char*>(bytes);
  uint64_t start = 0;
  uint64_t length = 0;
  bool same;
  if (manifestformat::roomRegion(data, entry.size, entry.flags, &start, &length)) {
    // The room holds where this tree lies; it is hashed as zeros.
    static const unsigned char zeros[4096] = {};
    XXH64_state_t state;
    ZSTD_XXH64_reset(&state, manifestformat::contentHashSeed);
    ZSTD_XXH64_update(&state, data, start);
    for (uint64_t done = 0; done < length;) {
      // A room of 10000 bytes is hashed as 4096, 4096 and 1808 zeros.
      uint64_t piece = length - done < sizeof zeros ? length - done : sizeof zeros;
      ZSTD_XXH64_update(&state, zeros, piece);
      done += piece;
    }
    ZSTD_XXH64_update(&state, data + start + length, entry.size - start - length);
    same = ZSTD_XXH64_digest(&state) == entry.hash;
  } else {
    same = ZSTD_XXH64(data, entry.size, manifestformat::contentHashSeed) == entry.hash;
  }
  munmap(bytes, entry.size);
  return same;
}

// The directories on the way to the last entry checked, each found to be a
// directory and not a link; entries of one directory come together, so most
// entries check nothing more here.
char checkedWay[attachedformat::pathCapacity];
size_t checkedWayLength;

// Whether every directory on the way to name is one, not a link: a link
// there would let whoever made it decide what the program runs.
bool wayIsDirectories(int treeFd, const char* name) {
  const char* lastSlash = strrchr(name, '/');
  size_t wayLength = lastSlash == nullptr ? 0 : static_cast<size_t>(lastSlash - name);
  if (wayLength >= sizeof checkedWay) return false;
  // What the last way shares with this one, in whole components.
  size_t shared = 0;
  while (shared < wayLength && shared < checkedWayLength && name[shared] == checkedWay[shared]) ++shared;
  // With lib/ab checked and lib/ac next, five characters agree but the second component differs,
  // so shared falls back to 3, the slash, and only lib/ac is looked up. With lib checked and lib/x
  // next, lib is whole and is not looked up again.
  bool wholeComponent = shared == wayLength ? (checkedWayLength == wayLength || checkedWay[shared] == '/')
                                            : shared == checkedWayLength && name[shared] == '/';
  if (!wholeComponent) {
    while (shared > 0 && checkedWay[shared] != '/') --shared;
  }
  memcpy(checkedWay, name, wayLength);
  checkedWay[wayLength] = '\0';
  for (size_t end = shared + 1; end <= wayLength; ++end) {
    if (end < wayLength && checkedWay[end] != '/') continue;
    checkedWay[end] = '\0';
    struct stat info;
    bool directory = fstatat(treeFd, checkedWay, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    if (end < wayLength) checkedWay[end] = '/';
    if (!directory) {
      // The buffer now holds a way that failed; length 0 keeps the next entry from relying on it.
      checkedWayLength = 0;
      return false;
    }
  }
  checkedWayLength = wayLength;
  return true;
}

bool matches(int treeFd, const ManifestEntry& entry, bool contents) {
  struct stat info;
  if (!wayIsDirectories(treeFd, entry.name)) return false;
  if (fstatat(treeFd, entry.name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (entry.flags & attachedformat::entrySymlink) {
    size_t length = strlen(entry.target);
    if (!S_ISLNK(info.st_mode) || static_cast<uint64_t>(info.st_size) != length) return false;
    char target[attachedformat::entryTextCapacity];
    ssize_t got = readlinkat(treeFd, entry.name, target, sizeof target);
    // readlinkat adds no terminator and cuts a long target to the buffer, so the length is
    // compared before the bytes.
    return got == static_cast<ssize_t>(length) && memcmp(target, entry.target, length) == 0;
  }
  bool executable = (entry.flags & attachedformat::entryExecutable) != 0;
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != entry.size ||
      ((info.st_mode & S_IXUSR) != 0) != executable) {
    return false;
  }
  return !contents || sameContents(treeFd, entry);
}

}  // namespace

bool treeMatchesManifest(int treeFd, const unsigned char* manifest, uint64_t length, bool contents,
                         void (*checkPoint)()) {
  ManifestReader reader(manifest, length);
  ManifestEntry entry;
  // What an earlier call found may concern another tree, so this one's directories are looked up
  // anew.
  checkedWayLength = 0;
  while (reader.next(entry)) {
    if (checkPoint != nullptr) checkPoint();
    if (!matches(treeFd, entry, contents)) return false;
  }
  return !reader.damaged();
}

const char* manifestMainProgram(const unsigned char* manifest, uint64_t length) {
  ManifestReader reader(manifest, length);
  ManifestEntry entry;
  return reader.next(entry) ? entry.name : nullptr;
}

bool manifestIsWhole(const unsigned char* manifest, uint64_t length, uint64_t hash) {
  if (ZSTD_XXH64(manifest, length, manifestformat::contentHashSeed) != hash) return false;
  ManifestReader reader(manifest, length);
  ManifestEntry entry;
  uint64_t entries = 0;
  while (reader.next(entry)) ++entries;
  return entries > 0 && !reader.damaged() && reader.atEnd();
}
