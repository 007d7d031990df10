// Reading and writing the fields of the attached data, for the launcher and
// the packer alike: plain functions over bytes, no allocation, no
// exceptions. A reader gives the value or why the bytes are damaged (a
// static text); whoever reads the format reads it through these, so that
// both sides take the same bytes for the same thing and refuse the same.
//
// One verdict decides whether an index and its frames agree (frameBeginsAt,
// with continuationAgrees and IndexWalk for the ways of meeting the frames):
// the single decoder, the threads, `list` and `extract` all ask it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "attached_format.h"
#include "stub_format.h"

namespace attachedformat {

template <class T>
struct Read {
  T value;
  const char* damage;  // nullptr when value holds
};

inline void writeLittleEndian(unsigned char* bytes, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// --- The frame index ---

// The head of the index, after its skippable frame's 8-byte header.
struct IndexHead {
  uint64_t length;  // of what follows the skippable header
  uint64_t frameCount;
  uint64_t streamSize;
};

// Where in an index's content (what follows the skippable header) its
// fields lie.
inline constexpr size_t indexCountAt = sizeof indexTag;
inline constexpr size_t indexReservedAt = indexCountAt + 4;
inline constexpr size_t indexStreamSizeAt = indexReservedAt + 4;
static_assert(indexStreamSizeAt + 8 == indexHeadSize);

// Whether the frames (what follows the header) begin with the index's
// skippable frame. Such data is read by its index or refused: a damaged
// index is never passed over.
inline bool beginsWithIndex(const unsigned char* frames, uint64_t length) {
  return length >= 4 && readLittleEndian(frames, 4) == indexFrameMagic;
}

// The head of the index that frames begins with (beginsWithIndex), checked
// on its own: its frame lies within length, has its tag, no reserved bit,
// at least two frames and room for their records.
inline Read<IndexHead> readIndexHead(const unsigned char* frames, uint64_t length) {
  IndexHead head{};
  if (length < skippableHeaderSize) return {head, "is cut short"};
  head.length = readLittleEndian(frames + 4, 4);
  if (head.length > length - skippableHeaderSize) return {head, "is cut short"};
  const unsigned char* content = frames + skippableHeaderSize;
  if (head.length < indexHeadSize || memcmp(content, indexTag, sizeof indexTag) != 0) return {head, "has no tag"};
  if (readLittleEndian(content + indexReservedAt, 4) != 0) return {head, "has bits set that must be zero"};
  head.frameCount = readLittleEndian(content + indexCountAt, 4);
  head.streamSize = readLittleEndian(content + indexStreamSizeAt, 8);
  if (head.frameCount < 2) return {head, "lists fewer than two frames"};
  if (head.frameCount > (head.length - indexHeadSize) / frameRecordSize) return {head, "is cut short"};
  return {head, nullptr};
}

inline void writeIndexHead(unsigned char* content, uint64_t frameCount, uint64_t streamSize) {
  memcpy(content, indexTag, sizeof indexTag);
  writeLittleEndian(content + indexCountAt, frameCount, 4);
  writeLittleEndian(content + indexReservedAt, 0, 4);
  writeLittleEndian(content + indexStreamSizeAt, streamSize, 8);
}

inline void writeSkippableHeader(unsigned char* header, uint64_t contentLength) {
  writeLittleEndian(header, indexFrameMagic, 4);
  writeLittleEndian(header + 4, contentLength, 4);
}

// The fields of a FrameRecord, in the order they are written.
inline constexpr int frameRecordFields = 7;
static_assert(frameRecordFields * 8 == frameRecordSize);

inline FrameRecord readFrameRecord(const unsigned char* record) {
  uint64_t fields[frameRecordFields];
  for (int i = 0; i < frameRecordFields; ++i) fields[i] = readLittleEndian(record + 8 * i, 8);
  return {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
}

inline void writeFrameRecord(unsigned char* record, const FrameRecord& frame) {
  const uint64_t fields[frameRecordFields] = {frame.offset,      frame.compressedSize, frame.decodedOffset,
                                              frame.decodedSize, frame.firstRecord,    frame.leadEntry,
                                              frame.leadContentOffset};
  for (int i = 0; i < frameRecordFields; ++i) writeLittleEndian(record + 8 * i, fields[i], 8);
}

// Only a frame's place is known once it is compressed: the writer fills
// these in afterwards.
inline void writeFramePlace(unsigned char* record, uint64_t offset, uint64_t compressedSize) {
  writeLittleEndian(record, offset, 8);
  writeLittleEndian(record + 8, compressedSize, 8);
}

// Where frame k's record lies, from the start of the index's skippable
// frame.
constexpr size_t frameRecordPlace(uint64_t k) {
  return skippableHeaderSize + indexHeadSize + static_cast<size_t>(k) * frameRecordSize;
}

// A frame that begins inside a file's contents continues that file.
constexpr bool continuesFile(const FrameRecord& frame) { return frame.firstRecord > 0; }

// The names of the files that frames continue: one after the other, each
// with its zero byte, in frame order.
struct ContinuedNames {
  const unsigned char* next;
  const unsigned char* end;
};

// The next name, zero-terminated where it lies.
inline Read<const char*> readContinuedName(ContinuedNames& names) {
  size_t room = static_cast<size_t>(names.end - names.next);
  const void* zero = memchr(names.next, 0, room);
  if (zero == nullptr) return {nullptr, "is cut short"};
  size_t length = static_cast<size_t>(static_cast<const unsigned char*>(zero) - names.next);
  if (length == 0 || length > maxEntryTextLength) return {nullptr, "gives a wrong name for a file a frame continues"};
  const char* name = reinterpret_cast<const char*>(names.next);
  names.next += length + 1;
  return {name, nullptr};
}

// --- The verdict ---

// What the entry stream holds where a frame begins, as the records before
// it leave it: the start of a record (contentLeft 0), or the contents of a
// file, contentOffset bytes into them with contentLeft still to come.
struct StreamPoint {
  uint64_t entry;  // that record, or that file, counted from 0
  uint64_t contentOffset;
  uint64_t contentLeft;
  const char* name;  // of that file
};

constexpr StreamPoint recordStart(uint64_t entry) { return {entry, 0, 0, nullptr}; }

// Whether a frame, and the name the index gives for the file it continues
// (nullptr for none), begins as point says: at that record, or going on
// with that file where its last part ended, never past its end. nullptr,
// or why not.
inline const char* frameBeginsAt(const FrameRecord& frame, const char* leadName, const StreamPoint& point) {
  if (point.contentLeft == 0) {
    if (frame.firstRecord != 0 || frame.leadEntry != point.entry || frame.leadContentOffset != 0) {
      return "gives a wrong first entry for a frame";
    }
    return nullptr;
  }
  if (point.contentOffset % frameCutAlignment != 0) return "lets a frame begin where no cut may lie";
  uint64_t part = point.contentLeft < frame.decodedSize ? point.contentLeft : frame.decodedSize;
  if (frame.firstRecord != part || frame.leadEntry != point.entry || frame.leadContentOffset != point.contentOffset) {
    return "gives a wrong first entry for a frame";
  }
  if (leadName == nullptr || strcmp(leadName, point.name) != 0) {
    return "gives a wrong name for the file a frame continues";
  }
  return nullptr;
}

// The index of attached data, read and checked whole: the frames follow
// one another from the index to the trailer, their contents make up the
// stream, the first begins with the first record, and each frame that
// continues a file has its name. Whether the frames hold what it says only
// decoding them shows (the verdict below).
struct IndexView {
  IndexHead head;
  const unsigned char* records;
  const unsigned char* namesStart;
  const unsigned char* namesEnd;
  uint64_t framesStart;  // from the first header byte: the first frame's offset
  FrameRecord frame(uint64_t k) const { return readFrameRecord(records + k * frameRecordSize); }
};

// frames is what follows the header, attachedLength the whole data's
// length, trailer included. onFrame(k, record, leadName), if given, sees
// every frame as it is checked (leadName nullptr for one that begins with
// a record). The damage names the frame in *frameOfDamage (from 0; the
// frame count for the index as a whole).
template <class OnFrame>
Read<IndexView> readIndex(const unsigned char* frames, uint64_t attachedLength, uint64_t* frameOfDamage,
                          OnFrame onFrame) {
  IndexView view{};
  *frameOfDamage = ~uint64_t{0};
  if (attachedLength < headerSize + trailerSize) return {view, "is cut short"};
  uint64_t framesLength = attachedLength - headerSize - trailerSize;
  Read<IndexHead> head = readIndexHead(frames, framesLength);
  if (head.damage != nullptr) return {view, head.damage};
  view.head = head.value;
  view.records = frames + frameRecordPlace(0);
  view.namesStart = view.records + view.head.frameCount * frameRecordSize;
  view.namesEnd = frames + skippableHeaderSize + view.head.length;
  view.framesStart = headerSize + skippableHeaderSize + view.head.length;
  ContinuedNames names{view.namesStart, view.namesEnd};
  uint64_t offset = view.framesStart;
  uint64_t decoded = 0;
  const uint64_t dataEnd = attachedLength - trailerSize;
  for (uint64_t k = 0; k < view.head.frameCount; ++k) {
    *frameOfDamage = k;
    FrameRecord frame = view.frame(k);
    if (frame.offset != offset || frame.compressedSize == 0 || frame.compressedSize > dataEnd - offset) {
      return {view, "gives a wrong place for a frame"};
    }
    if (frame.decodedOffset != decoded || frame.decodedSize == 0 ||
        frame.decodedSize > view.head.streamSize - decoded || frame.firstRecord > frame.decodedSize) {
      return {view, "gives a wrong decoded size for a frame"};
    }
    const char* leadName = nullptr;
    if (k == 0) {
      if (const char* why = frameBeginsAt(frame, nullptr, recordStart(0))) return {view, why};
    } else if (continuesFile(frame)) {
      Read<const char*> name = readContinuedName(names);
      if (name.damage != nullptr) return {view, name.damage};
      leadName = name.value;
    }
    onFrame(k, frame, leadName);
    offset += frame.compressedSize;
    decoded += frame.decodedSize;
  }
  *frameOfDamage = view.head.frameCount;
  if (names.next != names.end) return {view, "names more files than frames continue"};
  if (decoded != view.head.streamSize) return {view, "gives a wrong size of the entry stream"};
  if (offset != dataEnd) return {view, "gives a wrong place for a frame"};
  return {view, nullptr};
}

inline Read<IndexView> readIndex(const unsigned char* frames, uint64_t attachedLength, uint64_t* frameOfDamage) {
  return readIndex(frames, attachedLength, frameOfDamage, [](uint64_t, const FrameRecord&, const char*) {});
}

// --- Meeting the frames ---

// A file (its record entry, named name) of size bytes whose first inFirst
// bytes end frame k: every frame after k that holds some of the rest must
// continue it as frameBeginsAt says, and where the file ends with a frame,
// the next frame must begin with the next record. frameAt(j, &record,
// &leadName) gives frame j as the index has it. nullptr, or why not, with
// the frame in *frameAtEnd, which otherwise is the last frame looked at.
template <class FrameAt>
const char* continuationAgrees(FrameAt frameAt, uint64_t frameCount, uint64_t k, uint64_t entry, const char* name,
                               uint64_t size, uint64_t inFirst, uint64_t* frameAtEnd) {
  uint64_t offset = inFirst;
  for (uint64_t j = k + 1;; ++j) {
    *frameAtEnd = j;
    if (j >= frameCount) return "lists fewer frames than the stream needs";
    FrameRecord frame;
    const char* leadName;
    frameAt(j, &frame, &leadName);
    if (offset == size) return frameBeginsAt(frame, leadName, recordStart(entry + 1));
    if (const char* why = frameBeginsAt(frame, leadName, {entry, offset, size - offset, name})) return why;
    offset += frame.firstRecord;
    if (frame.firstRecord < frame.decodedSize) return nullptr;
  }
}

// The verdict for a reader that meets the records in stream order: told of
// every record's start and every file's contents, it checks each frame's
// beginning once, as it reaches it. The index is read and checked whole
// (readIndex) before.
struct IndexWalk {
  IndexView index;
  uint64_t next = 0;  // the first frame not yet checked
  ContinuedNames names{};
  const char* damage = nullptr;
  uint64_t frameOfDamage = 0;

  void start(const IndexView& view) {
    index = view;
    next = 0;
    names = {view.namesStart, view.namesEnd};
    damage = nullptr;
  }

  // Frame k with the name it gives, read in frame order.
  void frameAt(uint64_t k, FrameRecord* frame, const char** leadName) {
    *frame = index.frame(k);
    *leadName = nullptr;
    if (continuesFile(*frame)) *leadName = readContinuedName(names).value;
  }

  bool fail(const char* why, uint64_t frame) {
    if (damage == nullptr) {
      damage = why;
      frameOfDamage = frame;
    }
    return false;
  }

  // A record (the end marker too) begins at position. Frames that begin
  // before it and were not met inside a file's contents begin inside a
  // record's name, flags, size or link target.
  bool recordBegins(uint64_t position, uint64_t entry) {
    if (damage != nullptr) return false;
    if (next < index.head.frameCount && index.frame(next).decodedOffset < position) {
      return fail("lets a frame begin where no cut may lie", next);
    }
    if (next < index.head.frameCount && index.frame(next).decodedOffset == position) {
      FrameRecord frame;
      const char* leadName;
      frameAt(next, &frame, &leadName);
      if (const char* why = frameBeginsAt(frame, leadName, recordStart(entry))) return fail(why, next);
      ++next;
    }
    return true;
  }

  // The contents, size bytes, of the file entry named name begin at
  // position.
  bool contentsBegin(uint64_t position, uint64_t entry, const char* name, uint64_t size) {
    if (damage != nullptr) return false;
    uint64_t count = index.head.frameCount;
    if (next < count && index.frame(next).decodedOffset < position) {
      return fail("lets a frame begin where no cut may lie", next);
    }
    if (next == 0 || next >= count) return true;
    uint64_t frameEnd = index.frame(next).decodedOffset;
    if (size <= frameEnd - position) return true;  // ends in the frame it begins in
    uint64_t at;
    auto frameOf = [&](uint64_t j, FrameRecord* frame, const char** leadName) { frameAt(j, frame, leadName); };
    if (const char* why = continuationAgrees(frameOf, count, next - 1, entry, name, size, frameEnd - position, &at)) {
      return fail(why, at);
    }
    // Those that hold some of it are checked; one that begins with the
    // next record is checked again there.
    next = index.frame(at).decodedOffset < position + size ? at + 1 : at;
    return true;
  }

  // After the end marker, which ends the stream at position: every frame
  // must have been met, and the stream be as long as the index says.
  bool ends(uint64_t position) {
    if (damage != nullptr) return false;
    if (next != index.head.frameCount) return fail("lists more frames than the stream holds", next);
    if (position != index.head.streamSize) return fail("gives a wrong size of the entry stream", next);
    return true;
  }
};

// --- Entry records ---

constexpr bool entryIsLink(unsigned char flags) { return (flags & entrySymlink) != 0; }
constexpr bool entryIsExecutable(unsigned char flags) { return (flags & entryExecutable) != 0; }

inline constexpr size_t entrySizeBytes = 8;
inline uint64_t readEntrySize(const unsigned char* bytes) { return readLittleEndian(bytes, entrySizeBytes); }
inline void writeEntrySize(unsigned char* bytes, uint64_t size) { writeLittleEndian(bytes, size, entrySizeBytes); }

// A name or link target of length bytes (its zero byte not counted).
constexpr const char* checkEntryText(uint64_t length) {
  return length > maxEntryTextLength ? "holds a name or link target that is too long" : nullptr;
}

// The head of a record held whole in bytes: name, flags, then a link's
// target or a file's size (the contents follow it). headLength is what it
// takes.
struct EntryHead {
  const char* name;  // zero-terminated where it lies
  size_t nameLength;
  unsigned char flags;
  const char* target;  // links
  size_t targetLength;
  uint64_t size;  // files
  size_t headLength;
};

// Reads the record at bytes, of which available lie there. An empty name
// is the end marker (headLength 1).
inline Read<EntryHead> readEntryHead(const unsigned char* bytes, size_t available) {
  EntryHead head{};
  const void* zero = memchr(bytes, 0, available);
  if (zero == nullptr) return {head, "ends inside a name"};
  head.name = reinterpret_cast<const char*>(bytes);
  head.nameLength = static_cast<size_t>(static_cast<const unsigned char*>(zero) - bytes);
  if (const char* why = checkEntryText(head.nameLength)) return {head, why};
  size_t at = head.nameLength + 1;
  if (head.nameLength == 0) {
    head.headLength = at;
    return {head, nullptr};
  }
  if (at == available) return {head, "ends inside the flags"};
  head.flags = bytes[at++];
  if (entryIsLink(head.flags)) {
    zero = memchr(bytes + at, 0, available - at);
    if (zero == nullptr) return {head, "ends inside a link target"};
    head.target = reinterpret_cast<const char*>(bytes + at);
    head.targetLength = static_cast<size_t>(static_cast<const unsigned char*>(zero) - (bytes + at));
    if (const char* why = checkEntryText(head.targetLength)) return {head, why};
    head.headLength = at + head.targetLength + 1;
    return {head, nullptr};
  }
  if (available - at < entrySizeBytes) return {head, "ends inside a file size"};
  head.size = readEntrySize(bytes + at);
  head.headLength = at + entrySizeBytes;
  return {head, nullptr};
}

// Writes a record's head into out, which has room for
// entryHeadCapacity(nameLength, targetLength): returns its length.
constexpr size_t entryHeadCapacity(size_t nameLength, size_t targetLength) {
  return nameLength + 1 + 1 + (targetLength + 1 > entrySizeBytes ? targetLength + 1 : entrySizeBytes);
}
inline size_t writeEntryHead(unsigned char* out, const char* name, size_t nameLength, unsigned char flags,
                             const char* target, size_t targetLength, uint64_t size) {
  memcpy(out, name, nameLength);
  size_t at = nameLength;
  out[at++] = 0;
  out[at++] = flags;
  if (entryIsLink(flags)) {
    memcpy(out + at, target, targetLength);
    at += targetLength;
    out[at++] = 0;
    return at;
  }
  writeEntrySize(out + at, size);
  return at + entrySizeBytes;
}

// --- The trailer ---

inline uint64_t readTrailer(const unsigned char* trailer) { return readLittleEndian(trailer, trailerSize); }
inline void writeTrailer(unsigned char* trailer, uint64_t before) { writeLittleEndian(trailer, before, trailerSize); }

}  // namespace attachedformat

namespace stubformat {

// The descriptor as a program's image holds it, available bytes at bytes:
// its magic checked, its spec terminated.
inline attachedformat::Read<Descriptor> readDescriptor(const void* bytes, size_t available) {
  Descriptor descriptor{};
  if (available < sizeof descriptor) return {descriptor, "the descriptor is cut short"};
  memcpy(&descriptor, bytes, sizeof descriptor);
  if (memcmp(descriptor.magic, descriptorMagic, sizeof descriptorMagic) != 0) {
    return {descriptor, "the descriptor is damaged"};
  }
  if (memchr(descriptor.extractionSpec, 0, sizeof descriptor.extractionSpec) == nullptr) {
    return {descriptor, "the extraction spec has no terminator"};
  }
  return {descriptor, nullptr};
}

// What a mark's file holds, read whole (length bytes at bytes): a record
// of a directory made (state 0) or about to be made, or nothing (an older
// version's mark whose run died first: value zeroed, damage nullptr, and
// *empty set). Anything else is no record of this version's.
inline attachedformat::Read<MarkRecord> readMarkRecord(const void* bytes, size_t length, bool* empty) {
  MarkRecord record{};
  *empty = length == 0;
  if (length == 0) return {record, nullptr};
  if (length != sizeof record) return {record, "a mark of another size"};
  memcpy(&record, bytes, sizeof record);
  if (memcmp(record.tag, markTag, sizeof record.tag) != 0) return {record, "a mark without its tag"};
  if (record.state == 0) return {record, nullptr};
  if (record.state == markAwaitsDirectory && record.device == 0 && record.inode == 0) return {record, nullptr};
  return {record, "a mark in an unknown state"};
}

inline MarkRecord markRecordOf(uint64_t device, uint64_t inode, uint32_t keepDays) {
  MarkRecord record{};
  memcpy(record.tag, markTag, sizeof record.tag);
  record.device = device;
  record.inode = inode;
  record.keepDays = keepDays;
  return record;
}

inline MarkRecord awaitingMarkRecord() {
  MarkRecord record = markRecordOf(0, 0, 0);
  record.state = markAwaitsDirectory;
  return record;
}

}  // namespace stubformat
