/*
 * Builds attached data for tests as separately compressed zstd frames behind an index, both
 * consistent and deliberately contradictory. Entries are laid out as one uncompressed record
 * stream, which is cut at byte offsets into parts that note what they begin with; the parts are
 * then compressed and joined under an index filled from those notes. The notes are not checked
 * against the content, so altering a part between the two steps yields an index that lies. The cut
 * offsets come from arithmetic that repeats the record layout, so both must change together.
 */
#include "frames.h"

#include <zstd.h>

namespace testsupport {

namespace {

// Writes the least significant byte first whatever the host's byte order: 11 in 4 bytes becomes 0b
// 00 00 00.
void put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The buffer starts at zstd's worst-case size and is then cut to the length actually produced.
// Each call makes a frame that decodes on its own.
std::string compressed(const std::string& piece) {
  std::string frame(ZSTD_compressBound(piece.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), piece.data(), piece.size(), 3));
  return frame;
}

}  // namespace

// The cuts must ascend and lie within the stream, or end - start would wrap around. Offset 0 is
// added here, so n cuts give n + 1 parts.
std::vector<FramePart> framedParts(const std::vector<FramedEntry>& entries, const std::vector<uint64_t>& cuts) {
  std::string stream;
  struct Place {
    uint64_t start, contentStart, contentEnd;
  };
  std::vector<Place> places;
  for (const FramedEntry& entry : entries) {
    // A link keeps both content bounds at 0, so a cut inside its target is never taken for the
    // continuation of a file.
    Place place{stream.size(), 0, 0};
    stream += entry.name;
    stream.push_back('\0');
    stream.push_back(static_cast<char>(entry.flags));
    if (entry.flags & 2) {
      stream += entry.data;
      stream.push_back('\0');
    } else {
      put(stream, entry.data.size(), 8);
      place.contentStart = stream.size();
      stream += entry.data;
      place.contentEnd = stream.size();
    }
    places.push_back(place);
  }
  // An empty name ends the stream; this last byte is what the comparisons with stream.size() - 1
  // below look for.
  stream.push_back('\0');

  std::vector<uint64_t> starts{0};
  starts.insert(starts.end(), cuts.begin(), cuts.end());
  std::vector<FramePart> parts;
  for (size_t k = 0; k < starts.size(); ++k) {
    uint64_t start = starts[k];
    uint64_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    FramePart part;
    part.content = stream.substr(start, end - start);
    // The part's own length stands for "no record begins here", as when it holds only the middle
    // of a file.
    part.firstRecord = end - start;
    for (size_t e = 0; e < places.size(); ++e) {
      if (places[e].start >= start && places[e].start < end) {
        part.firstRecord = places[e].start - start;
        break;
      }
    }
    if (start == stream.size() - 1 && part.firstRecord == end - start) part.firstRecord = 0;  // the end marker
    for (size_t e = 0; e < places.size(); ++e) {
      if (places[e].start == start) part.leadEntry = e;
      // Strict at both ends: a cut right after the content belongs to whatever follows, not to
      // this file.
      if (places[e].contentStart < start && start < places[e].contentEnd) {
        part.leadEntry = e;
        part.leadContentOffset = start - places[e].contentStart;
        part.leadName = entries[e].name;
      }
      if (start == stream.size() - 1) part.leadEntry = places.size();
    }
    parts.push_back(part);
  }
  return parts;
}

// Takes every index field from the parts as given; only the offsets and sizes are computed here.
std::string framedDataFromParts(const std::vector<FramePart>& parts, const FrameIndexHead& head) {
  std::string records, names, frames;
  std::vector<std::string> pieces;
  uint64_t decoded = 0;
  for (const FramePart& part : parts) pieces.push_back(compressed(part.content));
  for (const FramePart& part : parts) {
    if (part.leadName) {
      names += *part.leadName;
      names.push_back('\0');
    }
  }
  // The tag counts as 8 bytes, so head.tag must have that length. Each part adds seven 8-byte
  // fields: two parts without lead names give 24 + 112 = 136, and the first frame starts at 3 + 8
  // + 136 = 147.
  uint64_t indexLength = 8 + 4 + 4 + 8 + parts.size() * 56 + names.size();
  uint64_t offset = 3 + 8 + indexLength;
  for (size_t k = 0; k < parts.size(); ++k) {
    put(records, offset, 8);
    put(records, pieces[k].size(), 8);
    put(records, decoded, 8);
    put(records, parts[k].content.size(), 8);
    put(records, parts[k].firstRecord, 8);
    put(records, parts[k].leadEntry, 8);
    put(records, parts[k].leadContentOffset, 8);
    offset += pieces[k].size();
    decoded += parts[k].content.size();
    frames += pieces[k];
  }
  // Assembled after the loop because the head carries the total decoded size.
  std::string index = head.tag;
  put(index, parts.size(), 4);
  put(index, head.reserved, 4);
  put(index, decoded, 8);
  std::string data = "ZQV";
  put(data, 0x184D2A5E, 4);
  put(data, indexLength, 4);
  data += index + records + names + frames;
  // The trailer counts everything before itself; the size is taken before its 8 bytes are
  // appended.
  put(data, data.size(), 8);
  return data;
}

// Each cut is an entry's index and an offset into its content, or a negative offset for the start
// of its record. With "run" holding 32 bytes first, its content starts at 3 + 2 + 8 = 13 and the
// next record at 45.
std::vector<uint64_t> cutOffsets(const std::vector<FramedEntry>& entries,
                                 const std::vector<std::pair<size_t, int64_t>>& cuts) {
  std::vector<uint64_t> starts, contents;
  uint64_t at = 0;
  for (const FramedEntry& entry : entries) {
    starts.push_back(at);
    at += entry.name.size() + 2;
    contents.push_back(at + ((entry.flags & 2) ? 0 : 8));
    at += (entry.flags & 2) ? entry.data.size() + 1 : 8 + entry.data.size();
  }
  std::vector<uint64_t> offsets;
  for (auto [entry, offset] : cuts) offsets.push_back(offset < 0 ? starts[entry] : contents[entry] + offset);
  return offsets;
}

std::vector<LyingFrames> lyingFrameFixtures() {
  const uint64_t step = frameCutStep;
  const FramedEntry run{"run", 1, "#!/bin/sh\necho main program ran\n"};
  const FramedEntry unlisted{"evil", 1, "#!/bin/sh\necho UNLISTED entry ran as the main program\n"};
  std::vector<LyingFrames> fixtures;

  // Frame 2 holds nothing but the middle of blob, which ends with it;
  // frame 3 then claims to begin with the first record.
  {
    std::vector<FramedEntry> entries{run, {"blob", 0, std::string(3 * step, 'b')}, unlisted};
    auto parts = framedParts(entries, cutOffsets(entries, {{1, step}, {1, 2 * step}, {2, -1}}));
    // The truthful value is 2, the position of the unlisted entry.
    parts[3].leadEntry = 0;
    fixtures.push_back({"a frame after the middle of a file claims the first entry", framedDataFromParts(parts)});
  }
  // Frame 2 "continues" blob, which ended with frame 1: its 11 bytes would
  // grow blob past its record's size.
  {
    std::vector<FramedEntry> entries{run, {"blob", 0, std::string(2 * step, 'b')}, {"after", 0, "tail"}};
    auto parts = framedParts(entries, cutOffsets(entries, {{1, step}, {2, -1}}));
    parts[2].content = std::string(11, 'X') + parts[2].content;
    // The index fields agree with the added bytes, so the lie shows only against the size in
    // blob's record.
    parts[2].firstRecord = 11;
    parts[2].leadEntry = 1;
    parts[2].leadContentOffset = 2 * step;
    parts[2].leadName = "blob";
    fixtures.push_back({"a frame continues a file that has ended", framedDataFromParts(parts)});
  }
  // A link in frame 0, a file of the same name in frame 2: which one a run
  // left would depend on its threads.
  {
    std::vector<FramedEntry> entries{run, {"evil", 2, "../../outside/canary"}, {"filler", 0, std::string(step, 'f')},
                                     {"evil", 0, "a file"}};
    fixtures.push_back({"a link then a file of its name in another frame",
                        framedData(entries, cutOffsets(entries, {{2, -1}, {3, -1}}))});
  }
  // A file in frame 0 that frame 2 needs as a directory.
  {
    std::vector<FramedEntry> entries{run, {"e", 0, "a file"}, {"filler", 0, std::string(step, 'f')},
                                     {"e/z", 0, "below it"}};
    fixtures.push_back({"a file where another frame needs a directory",
                        framedData(entries, cutOffsets(entries, {{2, -1}, {3, -1}}))});
  }
  // These parts stay unaltered; the two fixtures differ only in the index head.
  std::vector<FramedEntry> honest{run, {"blob", 0, std::string(2 * step + 5, 'b')}, {"after", 0, "tail"}};
  auto honestParts = framedParts(honest, cutOffsets(honest, {{1, step}, {2, -1}}));
  fixtures.push_back({"a reserved bit set in the index", framedDataFromParts(honestParts, {"VDLFRMS1", 1})});
  fixtures.push_back({"a broken index tag", framedDataFromParts(honestParts, {"VDLFRMS2", 0})});
  return fixtures;
}

}  // namespace testsupport
