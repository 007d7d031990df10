// The rules that the launcher and the packer both apply to the places they
// write into and remove: the way to a place (who could swap it), the marks
// that prove a tree is a run's of this user, and a removal that never leaves
// the tree's file system. Plain C-style code over the C library and the
// launcher's thread crews (crew.h), so that the stub links it as it is; no
// allocation beyond what readdir does.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "attached_format.h"
#include "stub_format.h"

// --- The way to a place ---

// A group of the user's own: the user's primary group, with no member listed
// and no other user who has it as primary group. Such a group may have the
// write bit on the way without the sticky bit.
bool isPrivateGroup(uid_t user, gid_t gid);

enum class WayVerdict {
  whole,          // every component exists and passed
  ends,           // a component is missing (ENOENT) or no directory (ENOTDIR): what follows, a writer makes
  refused,        // someone other than user and root could swap the place: offender, reason
  unreadable,     // a component or link could not be read: offender, error
  tooManyLinks,   // more links than the kernel follows
  cwdUnreadable,  // a relative path, and the working directory cannot be read
  tooLong         // a path on the way does not fit pathCapacity
};

struct WayWalk {
  // The way as walked up to the component that decided: the offender, the
  // missing component, or the place itself when the way is whole.
  char reached[attachedformat::pathCapacity];
  const char* reason;  // for refused: "belongs to another user", ...
  int error;           // for ends and unreadable
};

// Whoever may change a directory on the way to path, or a link followed on
// it, could swap the place for one of their choosing while it is written
// into: only user and root may. A directory that others may write into must
// be sticky, unless only the user's private group has the write bit. The way
// is followed as the kernel would, link by link, the working directory's own
// way included for a relative path, and path's last component too with
// throughLast (else the way to its parent only); it ends where a component
// is missing. Not reentrant: the walk uses static buffers.
WayVerdict checkWay(const char* path, bool throughLast, uid_t user, WayWalk* walk);

// Whether a run could make the directory at path: the nearest of it and its
// ancestors that exists is a directory that this user may write into, on a
// file system mounted read-write. Decides, before anything is made, whether
// the default place can be used at all.
bool placeUsable(const char* path);

// --- Marks ---

// Marks and their names: stub_format.h (keptMarkSuffix, runMarkSuffix,
// MarkRecord). renameat2's RENAME_NOREPLACE, which not every C library's
// headers name.
inline constexpr unsigned renameNoReplace = 1;

// The X of a mark named ".X<suffix>", into name: false when the mark has
// another shape or X is no name of its own ("." or "..").
bool markedTreeName(const char* mark, const char* suffix, char* name, size_t capacity);

// Opens the mark name below parentFd when it is a file that a run of this
// user made as a mark (a regular file of the user's, mode 0600, one link),
// and locks it (flock operation, LOCK_NB added) unless another holds it; the
// lock counts only while the descriptor is still the mark at that name.
// -1 otherwise, errno EWOULDBLOCK for a held lock, ENOENT where none is,
// EPERM for a file that is no mark of this user's. knownOnly takes only a
// mark that holds a record or nothing, as those that remove what marks
// prove do: a mark of another version stays as it is.
int lockUserMark(int parentFd, const char* name, int operation, bool knownOnly = false);

// Makes the mark name below parentFd, already holding record and locked
// (flock operation), so that whoever finds it finds it so; its descriptor,
// or -1 with errno EEXIST where something stands at name. The mark is made
// without a name first, into *unnamed (-1 at first), and stays there while
// names are taken, for the next name tried with the same record; the caller
// closes what is left. Where the file system cannot make a file without a
// name, it is made by its name, then locked and written; -1 also when
// another run locked it first (errno EWOULDBLOCK) or a sweep removed it
// meanwhile (ENOENT).
int createMark(int parentFd, const char* name, const stubformat::MarkRecord& record, int operation, int* unnamed);
// The record of the directory open as directoryFd, with keepDays for a
// kept tree's mark.
bool recordDirectory(int directoryFd, uint32_t keepDays, stubformat::MarkRecord* record);
// The record of a run's mark made before its directory: the directory is
// about to be made.
stubformat::MarkRecord awaitingRecord();
// Writes record into the open mark, in place of what it held.
bool writeMarkRecord(int markFd, const stubformat::MarkRecord& record);

// Whether the open mark's record names the directory name below parentFd,
// a directory of this user's, reached without following a link: the proof
// that a run of this user made it. With treeFd, the directory is opened and
// the open one checked; *treeFd is then the caller's to close.
bool markRecordsTree(int markFd, int parentFd, const char* name, int* treeFd);
// For an open mark, locked, whose run died before its directory was
// recorded (its record awaits the directory, or it holds nothing): removes
// an empty directory of this user's at name, reached without following a
// link, and never anything else. True when nothing stands at name now.
bool clearAwaitedDirectory(int markFd, int parentFd, const char* name);
// Whether the open mark may go once nothing stands at its name: it holds a
// record or nothing, as a run of this user leaves it.
bool markMayGoAlone(int markFd);
// The days of a kept tree's mark; the default when its record has none.
uint32_t markKeepDays(int markFd);

// --- Removal ---

// Removes the tree at name below the directory parentFd without following
// symbolic links, making read-only directories of the tree writable again:
// 0 when the walk met no failure, -1 with errno otherwise (the walk stops at
// the first). A directory that gained entries meanwhile survives; that is
// not a failure. A directory on which a file system is mounted is never
// entered: the walk leaves it, goes on with the rest and returns -1 with
// errno EXDEV; with shownPath (the tree's path for messages) it says so
// once on standard error.
int purgeTreeAt(int parentFd, const char* name, const char* shownPath = nullptr);
// The same for the tree already open as treeFd (which it closes), such as
// one whose mark was checked against the directory opened.
int purgeOpenedTreeAt(int parentFd, const char* name, int treeFd, const char* shownPath = nullptr);
// The same with the walk shared out to the threads shareRemoval asks for:
// for a run's own tree.
int purgeOpenedTreeOnThreads(int parentFd, const char* name, int treeFd, const char* shownPath);
// The same for a path, which it shows.
int purgeTree(const char* path);


// What the removal borrows from the program that uses it; each may be null.
struct RemovalHooks {
  // Files held open for a faster removal: how many, giving some back when
  // the walk runs out of descriptors, and each entry the walk unlinked
  // other than a directory.
  unsigned (*heldFileCount)();
  unsigned (*giveBackHeldFiles)(unsigned count);
  void (*releaseHeldFile)(ino_t inode);
};
void setRemovalHooks(const RemovalHooks& hooks);
// How many threads remove a tree with purgeOpenedTreeOnThreads (1 by
// default).
void shareRemoval(unsigned threads);
// How many subtrees the last removal on threads handed to another thread.
unsigned removalHandOvers();
