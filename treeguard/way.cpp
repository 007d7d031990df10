/*
 * Judges a path by walking it from the root one component at a time, checking the owner and mode
 * of each with lstat before going on. The text still to be walked sits in one static buffer and
 * the link-free prefix already passed in walk->reached; a link's target is spliced in front of
 * what remains, so its components get the same checks. Group-writable directories without the
 * sticky bit lead to a scan of the password database. Separately, placeUsable climbs from a path
 * to its nearest existing ancestor and tests that one.
 */
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "tree_guard.h"

namespace {

constexpr size_t pathCapacity = attachedformat::pathCapacity;
// As the kernel's; beyond it opening the way fails anyway.
constexpr int linkLimit = 40;

// The remaining text is read from walkPending, so a link's target and that text are joined in
// walkScratch first and copied back afterwards.
char walkPending[pathCapacity];
char walkScratch[pathCapacity];

// Appends length bytes of text to the string in buffer; false when the
// result and its terminator would not fit.
bool append(char* buffer, const char* text, size_t length) {
  size_t used = strlen(buffer);
  if (used + length >= pathCapacity) return false;
  memcpy(buffer + used, text, length);
  buffer[used + length] = '\0';
  return true;
}

bool refuses(uid_t user, const struct stat& info, WayWalk* walk) {
  walk->reason = nullptr;
  if (info.st_uid != user && info.st_uid != 0) {
    walk->reason = "belongs to another user";
  } else if (!S_ISDIR(info.st_mode) || (info.st_mode & S_ISVTX) != 0) {
    // Links and plain files are judged by owner alone. In a sticky directory, others with write
    // access still cannot rename or remove entries they don't own.
    return false;
  } else if ((info.st_mode & S_IWOTH) != 0) {
    walk->reason = "is writable by all users and not sticky";
  } else if ((info.st_mode & S_IWGRP) != 0 && !isPrivateGroup(user, info.st_gid)) {
    walk->reason = "is writable by its group and not sticky";
  }
  return walk->reason != nullptr;
}

}  // namespace

bool isPrivateGroup(uid_t user, gid_t gid) {
  const passwd* own = getpwuid(user);
  if (own == nullptr || own->pw_gid != gid) return false;
  const group* entry = getgrgid(gid);
  // Any listed member disqualifies the group, even the user.
  if (entry == nullptr || (entry->gr_mem != nullptr && entry->gr_mem[0] != nullptr)) return false;
  bool alone = true;
  setpwent();
  while (const passwd* other = getpwent()) {
    // Another account name with the same uid counts as the user.
    if (other->pw_gid == gid && other->pw_uid != user) alone = false;
  }
  endpwent();
  return alone;
}

WayVerdict checkWay(const char* path, bool throughLast, uid_t user, WayWalk* walk) {
  char* resolved = walk->reached;
  walk->reason = nullptr;
  walk->error = 0;
  resolved[0] = '\0';
  walkPending[0] = '\0';
  if (path[0] != '/') {
    // The way through the working directory cannot be checked without it.
    if (getcwd(walkPending, sizeof walkPending) == nullptr) return WayVerdict::cwdUnreadable;
    if (!append(walkPending, "/", 1)) return WayVerdict::tooLong;
  }
  if (!append(walkPending, path, strlen(path))) return WayVerdict::tooLong;
  if (!throughLast) {
    char* last = strrchr(walkPending, '/');
    if (last != nullptr) last[0] = '\0';
  }

  struct stat info;
  // The loop below never visits the root itself, whose prefix is the empty string, so it is
  // checked here.
  if (lstat("/", &info) == 0 && refuses(user, info, walk)) {
    memcpy(resolved, "/", 2);
    return WayVerdict::refused;
  }
  int links = 0;
  const char* rest = walkPending;
  while (*rest != '\0') {
    while (*rest == '/') ++rest;
    const char* end = rest;
    while (*end != '\0' && *end != '/') ++end;
    size_t length = static_cast<size_t>(end - rest);
    if (length == 0) break;
    if (length == 1 && rest[0] == '.') {
      rest = end;
      continue;
    }
    if (length == 2 && rest[0] == '.' && rest[1] == '.') {
      // The prefix holds no links, so cutting its last component gives the real parent: "/a/b"
      // becomes "/a", and at the root it stays empty.
      char* slash = strrchr(resolved, '/');
      if (slash != nullptr) *slash = '\0';
      rest = end;
      continue;
    }
    size_t base = strlen(resolved);
    if (!append(resolved, "/", 1) || !append(resolved, rest, length)) return WayVerdict::tooLong;
    if (lstat(resolved, &info) != 0) {
      walk->error = errno;
      return errno == ENOENT ? WayVerdict::ends : WayVerdict::unreadable;
    }
    if (refuses(user, info, walk)) return WayVerdict::refused;
    if (S_ISDIR(info.st_mode)) {
      rest = end;
      continue;
    }
    if (!S_ISLNK(info.st_mode)) {
      walk->error = ENOTDIR;
      return WayVerdict::ends;
    }
    if (++links > linkLimit) return WayVerdict::tooManyLinks;
    ssize_t got = readlink(resolved, walkScratch, sizeof walkScratch - 1);
    if (got <= 0) {
      walk->error = got < 0 ? errno : ENOENT;
      return WayVerdict::unreadable;
    }
    walkScratch[got] = '\0';
    resolved[base] = '\0';  // the link's own directory
    // With "/a/l" pointing to "b" and "/c" left, the prefix is "/a" and "b/c" is walked next; an
    // absolute target starts again from the root.
    if (walkScratch[0] == '/') resolved[0] = '\0';
    // The link's text, then what was left.
    if (!append(walkScratch, end, strlen(end))) return WayVerdict::tooLong;
    memcpy(walkPending, walkScratch, strlen(walkScratch) + 1);
    rest = walkPending;
  }
  return WayVerdict::whole;
}

bool placeUsable(const char* path) {
  char existing[pathCapacity];
  size_t length = strlen(path);
  if (length >= sizeof existing) return false;
  memcpy(existing, path, length + 1);
  struct stat info;
  while (stat(existing, &info) != 0) {
    // Only a missing component lets the climb go on: "a/b" leads to "a", then "."; "/x" leads to
    // "/".
    if (errno != ENOENT || strcmp(existing, ".") == 0 || strcmp(existing, "/") == 0) return false;
    char* slash = strrchr(existing, '/');
    if (slash == nullptr) {
      memcpy(existing, ".", 2);
    } else if (slash == existing) {
      existing[1] = '\0';
    } else {
      *slash = '\0';
    }
  }
  struct statvfs place;
  // Creating an entry takes both write and search permission, tested for the effective user.
  return S_ISDIR(info.st_mode) && faccessat(AT_FDCWD, existing, W_OK | X_OK, AT_EACCESS) == 0 &&
         statvfs(existing, &place) == 0 && (place.f_flag & ST_RDONLY) == 0;
}
