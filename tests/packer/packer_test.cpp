// The packer from outside: what `pack` writes, what `list` reads back,
// what `link` accepts, and what `pack` refuses.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame header fields
#include <zstd.h>

#include "attached_codec.h"
#include "process.h"

namespace {

using testsupport::isRefusal;
using testsupport::packProgram;
using testsupport::readFile;
using testsupport::runProcess;
using testsupport::runVandolin;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

// What a program's descriptor says, found by its magic and read through the
// program headers. Written here again so the test does not share the
// packer's reader.
struct Descriptor {
  // The attached bytes as they lie in the file: header, frame and trailer for a packed tree, or
  // whatever `link` was given.
  std::string data;
  // The virtual address the launcher would see, not a file offset; the tests check its alignment
  // to 16.
  uint64_t dataAddress = 0;
  std::string spec;  // with its terminator
};

// Turns a virtual address range into a file offset through the PT_LOAD headers. A segment with
// vaddr 0x2000, offset 0x1000 and filesz 0x500 maps address 0x2100 to offset 0x1100. The
// comparison uses p_filesz and not p_memsz, so a match has its bytes in the file. The range must
// lie in one segment; an empty range may sit right at a segment's end. The caller passes a whole
// ELF image, as the header fields are used as they stand.
std::optional<uint64_t> fileOffsetOf(const std::string& elf, uint64_t address, uint64_t size) {
  Elf64_Ehdr header;
  // Headers are copied out with memcpy because a string's bytes carry no alignment promise for the
  // ELF structs.
  std::memcpy(&header, elf.data(), sizeof header);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, elf.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address + size <= segment.p_vaddr + segment.p_filesz) {
      return segment.p_offset + (address - segment.p_vaddr);
    }
  }
  return std::nullopt;
}

// Reads the descriptor in three steps: find the magic, copy the raw struct, then follow its data
// offset through the program headers. Each step that finds nothing usable gives nullopt, which
// callers turn into a test failure.
std::optional<Descriptor> descriptorOf(const std::string& elf) {
  size_t at = elf.find("VDLSTUB1");
  // The magic must occur exactly once. A second hit, searched from one byte further on, would
  // leave it open which of the two is the descriptor.
  if (at == std::string::npos || elf.find("VDLSTUB1", at + 1) != std::string::npos) return std::nullopt;
  stubformat::Descriptor raw;
  if (at + sizeof raw > elf.size()) return std::nullopt;
  std::memcpy(&raw, elf.data() + at, sizeof raw);
  // The offset is signed and counts from the descriptor's own position. Adding it as unsigned
  // 64-bit wraps around, so a negative offset also arrives at the right address.
  int64_t offset = raw.dataOffset;
  uint64_t length = raw.dataLength;
  Descriptor descriptor;
  // The first segment maps the file from address 0 on.
  descriptor.dataAddress = at + static_cast<uint64_t>(offset);
  auto data = fileOffsetOf(elf, descriptor.dataAddress, length);
  if (!data) return std::nullopt;
  descriptor.data = elf.substr(*data, length);
  std::string spec(raw.extractionSpec, sizeof raw.extractionSpec);
  // Keeps the terminator, so that tests can see it was written. If the field held no NUL at all,
  // find would return npos, npos + 1 is 0, and the spec would come out empty instead of
  // unterminated.
  descriptor.spec = spec.substr(0, spec.find('\0') + 1);
  return descriptor;
}

// The function returns a value, so it cannot use ASSERT. It records a failure and returns an empty
// string, and the calling test carries on with that.
std::string attachedData(const std::string& program) {
  auto descriptor = descriptorOf(readFile(program));
  if (!descriptor) ADD_FAILURE() << "no descriptor in " << program;
  return descriptor ? descriptor->data : "";
}

// Hashes with the sha256sum tool, so the digest `list` prints is compared with one computed
// outside the packer. The tool's line starts with 64 hex digits, followed by the file name, which
// is cut off.
std::string sha256Text(const std::string& bytes) {
  ScratchDir scratch;
  writeFile(scratch / "bytes", bytes);
  auto result = runProcess({"sha256sum", scratch / "bytes"});
  EXPECT_EQ(result.exitCode(), 0) << result.describe();
  return result.out.substr(0, 64);
}

// The caller must hand over the full 8 bytes of the trailer, since only the pointer is passed on
// and not the length.
uint64_t littleEndian64(const std::string& bytes) {
  return attachedformat::readTrailer(reinterpret_cast<const unsigned char*>(bytes.data()));
}

// Decompresses in a single call into a buffer sized from the frame header, so the frame has to
// state its content size. The two EXPECT_NE checks catch the special values zstd returns when the
// size is absent or the header is unreadable.
std::string decodeFrame(const std::string& frame) {
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
  std::string out(size, '\0');
  size_t got = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  EXPECT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
  return out;
}

// The names `list` shows, in order.
std::vector<std::string> listedNames(const std::string& program) {
  // Meant for packed programs: their summary has no line starting with "file ", whereas the
  // summary for attached data has a "file size:" line that the filter below would take for an
  // entry.
  std::vector<std::string> listed;
  std::istringstream lines(runVandolin({"list", "--bytes", program}).out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("file ") && !line.starts_with("link ")) continue;
    // The name starts at column 19: 6 characters for the kind and flag ("file x"), 11 for the
    // right-aligned size, 2 blanks. With "file x      70000  share/bin/helper" that leaves
    // "share/bin/helper".
    std::string name = line.substr(19);
    // The suffix goes first and the link target next. When either is absent, find gives npos and
    // substr keeps the whole name. A test name must therefore not contain these texts itself.
    name = name.substr(0, name.find("  (main program)"));
    listed.push_back(name.substr(0, name.find(" -> ")));
  }
  return listed;
}

// main, a subfolder with a plain and an empty file, an executable helper
// below it, and a relative link.
void makeSampleTree(const std::string& dir) {
  // Other tests repeat these sizes in their expected listings: 23 bytes for start, 11 for
  // notes.txt, 0 for empty, 70000 for the helper and 15 for the link's target. Changing content
  // here means changing the numbers there.
  writeFile(dir + "/start", "#!/bin/sh\necho started\n", 0755);
  writeFile(dir + "/share/notes.txt", "some notes\n", 0644);
  writeFile(dir + "/share/empty", "", 0600);
  writeFile(dir + "/share/bin/helper", std::string(70000, 'h'), 0700);
  // ASSERT in a helper returns from the helper only; the calling test goes on, with the failure
  // recorded.
  ASSERT_EQ(symlink("share/notes.txt", (dir + "/notes").c_str()), 0);
}

// Files of makeSampleTree in the order they are made.
const std::vector<std::string> sampleFiles = {"start", "share/notes.txt", "share/empty", "share/bin/helper"};

// Packs one tree twice under conditions that differ in everything that should not matter, then
// compares the two programs byte for byte. Names, contents, modes and link targets are kept the
// same, as those do belong in the result.
TEST(PackerTest, SameTreeGivesSameBytesWhateverTheTimesTheListingOrderAndThePlaces) {
  ScratchDir scratch;
  makeSampleTree(scratch / "one/app");
  std::string first = packProgram(scratch / "one/app", scratch / "first");

  // A copy elsewhere, made file by file in the reverse order (so that a
  // directory lists its names in another order), with other times, named
  // through a link and a relative path from another working directory.
  const std::string copy = scratch / "a-much-longer-place-for-the-copy/app";
  for (auto name = sampleFiles.rbegin(); name != sampleFiles.rend(); ++name) {
    std::string from = scratch / ("one/app/" + *name);
    struct stat info;
    ASSERT_EQ(stat(from.c_str(), &info), 0);
    // The mode is carried over from the original, because the executable bit is part of what gets
    // packed and a difference there would rightly change the bytes.
    writeFile(copy + "/" + *name, readFile(from), info.st_mode & 07777);
  }
  ASSERT_EQ(symlink("share/notes.txt", (copy + "/notes").c_str()), 0);
  for (const std::string& name : sampleFiles) {
    ASSERT_EQ(runProcess({"touch", "-d", "2001-02-03 04:05:06", copy + "/" + name}).exitCode(), 0);
  }
  // The -h option sets the time of the link itself; without it touch would follow the link and
  // change notes.txt instead.
  ASSERT_EQ(runProcess({"touch", "-h", "-d", "1999-12-31", copy + "/notes"}).exitCode(), 0);
  ASSERT_EQ(symlink(copy.c_str(), (scratch / "via-link").c_str()), 0);
  fs::create_directories(scratch / "elsewhere");
  testsupport::RunOptions options;
  // The relative paths in the command below start here: "../via-link" leads to the copy through
  // the link, and "second" lands in elsewhere.
  options.workingDirectory = scratch / "elsewhere";
  // A different temporary directory as well, so that its path would show up as a difference if it
  // got into the output.
  options.env["TMPDIR"] = scratch / "elsewhere";
  auto second = runProcess({testsupport::vandolinBinary(), "pack", "../via-link", "-o", "second", "--quiet"}, options);
  ASSERT_EQ(second.exitCode(), 0) << second.describe();

  std::string bytes = readFile(first);
  EXPECT_EQ(bytes, readFile(scratch / "elsewhere/second"));

  // Nothing of where it was made: not the tree, not the scratch place, not
  // the source tree the packer was built from.
  for (const std::string& place : {scratch.path(), std::string(TEST_SOURCE_DIR), fs::current_path().string()}) {
    EXPECT_EQ(bytes.find(place), std::string::npos) << place;
  }
  // With -a the whole file is scanned, not only its loaded sections, so a path left in debug or
  // comment sections would be found too.
  auto strings = runProcess({"strings", "-a", scratch / "elsewhere/second"});
  ASSERT_EQ(strings.exitCode(), 0) << strings.describe();
  EXPECT_EQ(strings.out.find("/tmp/"), std::string::npos);
  EXPECT_EQ(strings.out.find("vandolin-"), std::string::npos) << "a work directory's name";
}

TEST(PackerTest, ListShowsKindsFlagsSizesNamesAndTargets) {
  ScratchDir scratch;
  makeSampleTree(scratch / "app");
  // A second top-level executable: the main program must now be named, and
  // it goes first although it sorts last; each directory's files come
  // before its subdirectories.
  writeFile(scratch / "app/aaa-tool", "#!/bin/sh\n", 0755);
  // The main program is given with a leading "./" and a doubled slash; the listing below expects
  // the plain form share/bin/helper.
  std::string program = packProgram(scratch / "app", scratch / "program",
                                    {"--main", "./share//bin/helper", "--extraction-spec", "{TEMP}/x-{PID}"});

  // Names, 10 bytes around each file, contents, 3 around the link and its
  // target, the end marker.
  const uint64_t decoded = 60 + 5 * 10 + (70000 + 10 + 0 + 11 + 23) + 3 + 15 + 1;
  // The attached data is a 3-byte header, the compressed frame and an 8-byte trailer. The listing
  // counts the frame alone, hence 11 bytes less.
  const std::string compressed = std::to_string(attachedData(program).size() - 11);
  const std::string programSize = std::to_string(readFile(program).size());
  const std::string entries =
      "file x      70000  share/bin/helper  (main program)\n"
      "file x         10  aaa-tool\n"
      "link -         15  notes -> share/notes.txt\n"
      "file x         23  start\n"
      "file -          0  share/empty\n"
      "file -         11  share/notes.txt\n";
  // With --bytes the sizes are exact, which allows comparing the whole text. The sha256 line
  // covers the attached data with header and trailer, not just the frame.
  auto exact = runVandolin({"list", "--bytes", program});
  EXPECT_EQ(exact.out,
            "kind:             packed program\n"
            "entries:          6\n"
            "decoded size:     " + std::to_string(decoded) + "\n"
            "compressed size:  " + compressed + "\n"
            "program size:     " + programSize + "\n"
            "extraction spec:  {TEMP}/x-{PID}\n"
            "main program:     share/bin/helper\n"
            "machine:          x86_64\n"
            "packed by:        vandolin " VANDOLIN_VERSION "\n"
            "zstd:             level 19, window 2^21\n"
            "sha256:           " + sha256Text(attachedData(program)) + "\n"
            "extracted tree:   a fresh directory per run\n"
            "\n" + entries);
  EXPECT_EQ(exact.err, "");
  // For people: sizes of 1000 bytes and more rounded, smaller ones exact.
  auto human = runVandolin({"list", program});
  // The exact decoded size is 60 + 50 + 70044 + 3 + 15 + 1 = 70173 bytes, shown as 70.2 kB.
  EXPECT_NE(human.out.find("decoded size:     70.2 kB\n"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("file x    70.0 kB  share/bin/helper  (main program)\n"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("link -   15 bytes  notes -> share/notes.txt\n"), std::string::npos) << human.out;
}

// Pins down the format byte by byte, from the descriptor through header and trailer to the decoded
// entries. A change to the format has to show up here, since the expected bytes are typed in and
// not made by the packer's own writer.
TEST(PackerTest, AttachedDataOfATinyTreeIsExactlyTheHandWrittenBytes) {
  ScratchDir scratch;
  // Mode 0744 lets only the owner execute the file, and that is enough for the executable flag;
  // 0640 below gives a plain file.
  writeFile(scratch / "app/main", "#!/bin/sh\n", 0744);
  writeFile(scratch / "app/a/b", "xy", 0640);
  ASSERT_EQ(symlink("a/b", (scratch / "app/l").c_str()), 0);
  std::string program = packProgram(scratch / "app", scratch / "program");

  auto descriptor = descriptorOf(readFile(program));
  ASSERT_TRUE(descriptor);
  const std::string& data = descriptor->data;
  // Guards the arithmetic that follows: with fewer than 11 bytes, size() - 11 would wrap around to
  // a huge length.
  ASSERT_GT(data.size(), 11u);
  EXPECT_EQ(descriptor->dataAddress % 16, 0u);
  // The length 27 is 26 characters and the terminator. It has to be given, because a string built
  // from the literal alone would stop before the NUL.
  EXPECT_EQ(descriptor->spec, std::string("{CACHE_DIR}/vandolin/{PID}\0", 27));

  EXPECT_EQ(data.substr(0, 3), "ZQV");
  // The trailer holds the number of bytes before it, header and frame together. For 100 bytes of
  // data it would say 92.
  EXPECT_EQ(littleEndian64(data.substr(data.size() - 8)), data.size() - 8);
  std::string frame = data.substr(3, data.size() - 11);
  // The first frame's own length equals everything between header and trailer, so there is exactly
  // one frame and nothing after it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());

  // An entry is its name with a NUL, a flag byte (1 executable, 2 link, 0 plain), then an 8-byte
  // little-endian size and the content, or for a link its NUL-terminated target. A lone NUL ends
  // the stream. The sum of lengths is 47. The literals are split after the flag bytes on purpose:
  // "\x02a" would be read as one hex escape, taking in the first letter of "a/b".
  const std::string expected(
      "main\0"  "\x01" "\x0a\0\0\0\0\0\0\0" "#!/bin/sh\n"
      "l\0"     "\x02" "a/b\0"
      "a/b\0"   "\x00" "\x02\0\0\0\0\0\0\0" "xy"
      "\0",
      5 + 1 + 8 + 10 + 4 + 1 + 8 + 2 + 2 + 1 + 4 + 1);
  EXPECT_EQ(decodeFrame(frame), expected);

  // Content checksum on; a window no larger than the tiny content needs.
  ZSTD_frameHeader header;
  // Zero means the header was read completely; a positive result would ask for more input.
  ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
  EXPECT_EQ(header.checksumFlag, 1u);
  EXPECT_LE(header.windowSize, 1024u);
}

// Complements the tiny tree: here the content is larger than the window, so the size the packer
// chose shows in the frame header.
TEST(PackerTest, LargeApplicationGetsTheDefaultWindowAndAllItsBytes) {
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  // 12 MB that does not compress away, so the frame needs its full window.
  const std::string noise = testsupport::randomBytes(12 << 20, 12345);
  writeFile(scratch / "app/blob", noise);
  // One frame, as the tree is within the frame size.
  std::string program =
      packProgram(scratch / "app", scratch / "program", {"--level", "1", "--frame-size", "67108864"});

  std::string data = attachedData(program);
  std::string frame = data.substr(3, data.size() - 11);
  ZSTD_frameHeader header;
  ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
  // 2^21 is 2 MiB, well below the 12 MiB of content, so the window is not cut down to the
  // content's size as it is for a tiny tree.
  EXPECT_EQ(header.windowSize, 1u << 21);
  std::string decoded = decodeFrame(frame);
  // run comes first as the main program, so blob is the last entry. Its bytes end right before the
  // one-byte end marker, which is the 1 taken off here.
  EXPECT_EQ(decoded.substr(decoded.size() - 1 - noise.size(), noise.size()), noise);
}

// Each set of patterns is tried twice, as --exclude options and from a file, and both ways must
// leave the same names in the same order.
TEST(PackerTest, ExcludePatternsLeaveOutWhatTheyMatch) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  // Each file contains its own name, and only run is executable. The names repeat at the top and
  // below lib, so that patterns bound to the top can be told from those that match at any depth.
  for (const char* name : {"run", "a.py", "a.pyc", "__pycache__/a.cpython-311.pyc", "lib/b.py", "lib/b.pyc",
                           "lib/__pycache__/b.cpython-311.pyc", "lib/docs/index.html", "lib/cache/x",
                           "docs/index.html", "docs/guide/part.html", ".git/HEAD", "lib/.git/config"}) {
    writeFile(app + "/" + name, name, std::string(name) == "run" ? 0755 : 0644);
  }
  // At the top, cache is a link, while lib/cache is a real directory. A pattern for directories
  // only must treat the two differently.
  ASSERT_EQ(symlink("lib", (app + "/cache").c_str()), 0);  // a link named like a directory
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> remaining;  // besides run, in the order packed
  };
  const std::vector<Case> cases = {
      {{},
       {"a.py", "a.pyc", "cache", ".git/HEAD", "__pycache__/a.cpython-311.pyc", "docs/index.html",
        "docs/guide/part.html", "lib/b.py", "lib/b.pyc", "lib/.git/config", "lib/__pycache__/b.cpython-311.pyc",
        "lib/cache/x", "lib/docs/index.html"}},
      {{"__pycache__", "*.pyc", ".git"},
       {"a.py", "cache", "docs/index.html", "docs/guide/part.html", "lib/b.py", "lib/cache/x",
        "lib/docs/index.html"}},
      // With a '/': from the top only, and '*' stays within one component.
      {{"docs/*.html", "/lib/b.py"},
       {"a.py", "a.pyc", "cache", ".git/HEAD", "__pycache__/a.cpython-311.pyc", "docs/guide/part.html",
        "lib/b.pyc", "lib/.git/config", "lib/__pycache__/b.cpython-311.pyc", "lib/cache/x",
        "lib/docs/index.html"}},
      // A trailing '/': directories only, so the link stays.
      {{"cache/", "docs", "lib", ".*", "__*"}, {"a.py", "a.pyc", "cache"}},
      {{"[a-z].py?"}, {"a.py", "cache", ".git/HEAD", "__pycache__/a.cpython-311.pyc", "docs/index.html",
                       "docs/guide/part.html", "lib/b.py", "lib/.git/config", "lib/__pycache__/b.cpython-311.pyc",
                       "lib/cache/x", "lib/docs/index.html"}},
  };
  for (const Case& test : cases) {
    std::string label;
    for (const std::string& pattern : test.patterns) label += pattern + " ";
    SCOPED_TRACE(label);
    // The main program is named in each run, so a pattern changes the listing without touching how
    // the main program is found.
    std::vector<std::string> args{"--main", "run"};
    for (const std::string& pattern : test.patterns) args.insert(args.end(), {"--exclude", pattern});
    std::string program = packProgram(app, scratch / "program", args);
    std::vector<std::string> expected{"run"};
    expected.insert(expected.end(), test.remaining.begin(), test.remaining.end());
    EXPECT_EQ(listedNames(program), expected);

    // The same patterns from a file, among comments, blank lines and blanks.
    std::string patterns = "# left out:\n\n";
    // Each pattern gets blanks before it and a blank and a carriage return after it, which must be
    // stripped. The indented "#" line repeats the pattern and must count as a comment. Without
    // patterns the file has just a comment and a blank line, and nothing is left out.
    for (const std::string& pattern : test.patterns) patterns += "  " + pattern + " \r\n   # " + pattern + "\n";
    writeFile(scratch / "patterns", patterns);
    program = packProgram(app, scratch / "from-file", {"--main", "run", "--exclude-from", scratch / "patterns"});
    EXPECT_EQ(listedNames(program), expected);
  }
}

TEST(PackerTest, TheMainProgramCannotBeExcluded) {
  ScratchDir scratch;
  writeFile(scratch / "app/bin/run", "#!/bin/sh\n", 0755);
  writeFile(scratch / "app/bin/other", "o");
  // Three ways to hit the main program: by its own name at any depth, through the directory above
  // it, and by a path pattern from the top.
  for (const auto& [pattern, error] : std::vector<std::pair<std::string, std::string>>{
           {"run", "vandolin: main program bin/run is excluded by --exclude run; the main program cannot be left out\n"},
           {"bin/", "vandolin: main program bin/run is excluded by --exclude bin/; the main program cannot be left out\n"},
           {"b*/r*", "vandolin: main program bin/run is excluded by --exclude b*/r*; the main program cannot be left out\n"}}) {
    // "*.txt" comes first and matches nothing here, so the message has to name the pattern that
    // really hit and not simply the first one given.
    auto result = runProcess({testsupport::vandolinBinary(), "pack", scratch / "app", "-o", scratch / "program",
                              "--main", "bin/run", "--exclude", "*.txt", "--exclude", pattern});
    EXPECT_TRUE(isRefusal(result, scratch / "program"));
    EXPECT_EQ(result.err, error);
  }
}

TEST(PackerTest, WarnsAboutEmptyDirectoriesAndLongNamesButPacks) {
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  // Only the innermost directory is expected in the warning; "nothing" holds a directory and is
  // not reported by this test's check.
  fs::create_directories(scratch / "app/nothing/inside");
  // 1023 bytes: the longest name that can be carried.
  std::string longName = std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') + "/" +
                         std::string(250, 'd') + "/" + std::string(19, 'e');
  // Four parts of 250, four slashes and 19 more make 1023. The parts stay below the usual limit of
  // 255 bytes for a single file name, so the tree can be created.
  ASSERT_EQ(longName.size(), 1023u);
  writeFile(scratch / ("app/" + longName), "long");

  auto result = runProcess({testsupport::vandolinBinary(), "pack", scratch / "app", "-o", scratch / "program"});
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_NE(result.err.find("vandolin: warning: empty directory " + scratch / "app/nothing/inside"),
            std::string::npos) << result.err;
  EXPECT_NE(result.err.find("vandolin: warning: " + scratch / ("app/" + longName) + ": name is 1023 bytes long"),
            std::string::npos) << result.err;
  // The two entries are run and the long name; directories are not entries of their own.
  EXPECT_NE(result.err.find("vandolin: packed 2 entries"), std::string::npos) << result.err;
  EXPECT_EQ(runVandolin({"list", scratch / "program"}).out.find("nothing"), std::string::npos);
}

// The output and the tree overlap, so a second pack would pick up the result of the first unless
// it is recognised and skipped. Each place is packed twice to show that the bytes stay the same.
TEST(PackerTest, AnOutputInsideAppDirIsNeverPacked) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  writeFile(app + "/run", "#!/bin/sh\n", 0755);
  writeFile(app + "/lib/data", "d");
  // Through this link the output's path does not begin with APPDIR's path, though the file lands
  // in app/lib. Comparing the path texts would miss it.
  ASSERT_EQ(symlink((app + "/lib").c_str(), (scratch / "via").c_str()), 0);
  struct Case {
    const char* label;
    std::string output;
    bool inside;
  };
  const std::vector<Case> cases = {
      // Executable at the top: it would also make a second main program.
      {"at the top", app + "/program", true},
      {"below, named through a link", scratch / "via/program", true},
      {"outside", scratch / "program", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    const std::string warning =
        "vandolin: warning: the output " + test.output + " lies inside " + app + " and is not packed";
    // The second pack finds the first one's output; neither carries it, nor
    // a temporary file beside it.
    std::vector<std::string> outputs;
    for (int round = 0; round < 2; ++round) {
      auto result = runProcess({testsupport::vandolinBinary(), "pack", app, "-o", test.output});
      ASSERT_EQ(result.exitCode(), 0) << result.describe();
      EXPECT_EQ(testsupport::countLines(result.err, warning), test.inside ? 1 : 0) << result.err;
      EXPECT_EQ(listedNames(test.output), (std::vector<std::string>{"run", "lib/data"}));
      outputs.push_back(readFile(test.output));
    }
    // A plain comparison in EXPECT_TRUE keeps a failure from printing both binaries, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(outputs[0] == outputs[1]) << "the second output differs from the first";
    // The first case leaves an executable at the top of app. If it stayed, the later cases would
    // find two candidates for the main program.
    fs::remove(test.output);
  }
}

// One way to make an otherwise packable tree unacceptable, by changing the tree, the arguments or
// both.
struct RefusedCase {
  const char* label;
  // Called after app/run and app/sub/file exist, so a case can change them; one takes the
  // executable bit off run.
  std::function<void(const std::string& app)> prepare;
  std::vector<std::string> extraArgs;
  std::string expectedError;  // a part of the one error line
};

TEST(PackerTest, RefusedInputsGiveOneErrorLineAndNoOutput) {
  const std::string longComponent(255, 'n');
  const std::vector<RefusedCase> cases = {
      {"name over 1023 bytes",
       [&](const std::string& app) {
         // Four parts of 255 bytes, four slashes and "xyz" give 1020 + 4 + 3 = 1027 bytes, the
         // number the message must show.
         writeFile(app + "/" + longComponent + "/" + longComponent + "/" + longComponent + "/" + longComponent +
                       "/xyz",
                   "x");
       },
       {}, "name is 1027 bytes long; at most 1023 can be carried"},
      {"link target over 1023 bytes",
       [](const std::string& app) { ASSERT_EQ(symlink(std::string(1024, 't').c_str(), (app + "/l").c_str()), 0); },
       {}, "link target is 1024 bytes long"},
      {"fifo", [](const std::string& app) { ASSERT_EQ(mkfifo((app + "/pipe").c_str(), 0644), 0); }, {},
       "/pipe is a fifo"},
      {"missing main", [](const std::string&) {}, {"--main", "bin/absent"},
       "main program bin/absent is not a file in"},
      {"main not executable", [](const std::string& app) { writeFile(app + "/data", "d", 0644); },
       {"--main", "data"}, "/data is not executable"},
      {"main is a link",
       [](const std::string& app) { ASSERT_EQ(symlink("run", (app + "/alias").c_str()), 0); },
       {"--main", "alias"}, "/alias is a symbolic link"},
      {"main outside APPDIR", [](const std::string&) {}, {"--main", "../run"}, "\"..\" leaves"},
      {"two executables, no --main", [](const std::string& app) { writeFile(app + "/other", "", 0755); }, {},
       "2 executable files at the top level"},
      {"no executable at the top", [](const std::string& app) { chmod((app + "/run").c_str(), 0644); }, {},
       "no executable regular file at the top level"},
      {"spec the launcher cannot expand", [](const std::string&) {}, {"--extraction-spec", "{NO_SUCH_KEY}/x"},
       "--extraction-spec {NO_SUCH_KEY}/x: unknown key"},
  };
  // A fresh scratch directory for each case keeps the change one case makes from reaching the
  // next.
  for (const RefusedCase& refused : cases) {
    SCOPED_TRACE(refused.label);
    ScratchDir scratch;
    writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
    writeFile(scratch / "app/sub/file", "f");
    refused.prepare(scratch / "app");
    // The output gets a directory to itself, so the emptiness check at the end also notices a
    // temporary file under another name.
    fs::create_directories(scratch / "out");
    std::vector<std::string> argv{testsupport::vandolinBinary(), "pack", scratch / "app", "-o", scratch / "out/program"};
    argv.insert(argv.end(), refused.extraArgs.begin(), refused.extraArgs.end());

    auto result = runProcess(argv);
    EXPECT_TRUE(isRefusal(result, scratch / "out/program"));
    EXPECT_NE(result.err.find(refused.expectedError), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs::is_empty(scratch / "out")) << "output or a temporary file was left";
  }
}

// Mode 0000 stops an ordinary user but not root, so the test takes another route when it runs as
// root.
TEST(PackerTest, UnreadableFileIsRefused) {
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  writeFile(scratch / "app/secret", "s", 0000);
  std::vector<std::string> command{testsupport::vandolinBinary(), "pack", scratch / "app", "-o", scratch / "program"};
  if (geteuid() == 0) {
    // Root reads every file: pack as nobody, in a tree nobody owns.
    for (const std::string& path : {scratch.path(), scratch / "app", scratch / "app/run", scratch / "app/secret"}) {
      // The scratch directory itself is handed over too; otherwise the changed user could not
      // create an output there, and the refusal might come from that instead of the unreadable
      // file.
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0) << path;
    }
    // Prefixes the command with setpriv, which drops user, group and supplementary groups before
    // it starts the packer.
    command.insert(command.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  auto result = runProcess(command);
  EXPECT_TRUE(isRefusal(result, scratch / "program"));
  EXPECT_EQ(result.err, "vandolin: cannot read " + scratch / "app/secret" + ": Permission denied\n");
}

// Whoever may write into APPDIR (here nobody, its owner) may hard-link in a
// file of a third user where the kernel allows it; pack must not carry it.
// Links to files of the packing user or of APPDIR's owner, and a third
// user's file with a single name, are theirs to put there.
TEST(PackerTest, HardLinkToAThirdUsersFileIsRefused) {
  // Only root can hand files to other users, and it also makes 0 the packing user that the cases
  // refer to.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  constexpr uid_t nobody = 65534;
  constexpr uid_t third = 12345;
  // The four cases vary owner and link count separately. Only a third user's file that has a
  // second name is refused; taking away either condition makes it acceptable.
  struct Case {
    const char* name;
    uid_t owner;
    bool linked;
    bool refused;
  } cases[] = {
      {"third user's file, linked in", third, true, true},
      {"APPDIR owner's file, linked in", nobody, true, false},
      {"packing user's file, linked in", 0, true, false},
      {"third user's file, one name", third, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
    writeFile(scratch / "outside/secret", "s", 0600);
    // Only the directory changes hands; run stays with root. The owner that counts for the rule is
    // that of APPDIR.
    ASSERT_EQ(chown((scratch / "app").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown((scratch / "outside/secret").c_str(), c.owner, c.owner), 0);
    if (c.linked) {
      // A hard link leaves the file with two names and a link count of 2, which is the count in
      // the expected message. Both places are in one scratch tree, as neither link nor rename
      // works across file systems.
      ASSERT_EQ(link((scratch / "outside/secret").c_str(), (scratch / "app/secret").c_str()), 0);
    } else {
      // Moving the file keeps its owner and leaves it a single name, so the link count stays 1.
      fs::rename(scratch / "outside/secret", scratch / "app/secret");
    }
    auto result = runProcess({testsupport::vandolinBinary(), "pack", scratch / "app", "-o", scratch / "program"});
    if (c.refused) {
      EXPECT_TRUE(isRefusal(result, scratch / "program"));
      EXPECT_EQ(result.err, "vandolin: " + scratch / "app/secret" + " is a hard link (2 links) to a file of user " +
                                std::to_string(third) + ", who is neither you nor the owner of " + scratch / "app" +
                                "; copy it in if it belongs there\n");
    } else {
      EXPECT_EQ(result.exitCode(), 0) << result.describe();
    }
  }
}

// `link` is held to copying its input: neither the container nor the spec is checked, in contrast
// to `pack`, which refuses a spec the launcher cannot expand.
TEST(PackerTest, LinkTakesAnyBytesAndAnySpecAsGiven) {
  // An empty container, one with a NUL and bytes above 0x7f, and one much larger. The explicit
  // length on the second carries it past its NUL.
  const std::vector<std::string> containers = {
      std::string(),
      std::string("not attached data \0\xff\x01 at all", 27),
      std::string(100000, 'Z'),
  };
  for (const std::string& bytes : containers) {
    SCOPED_TRACE(bytes.size());
    ScratchDir scratch;
    writeFile(scratch / "container", bytes);
    std::string program = testsupport::linkProgram(scratch / "container", scratch / "program",
                                                   {"--extraction-spec", "{UNCLOSED \"quoted\"\t\\"});
    auto descriptor = descriptorOf(readFile(program));
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->data, bytes);
    EXPECT_EQ(descriptor->dataAddress % 16, 0u);
    // The spec has an unclosed brace, quotes, a tab and a backslash, none of which may be altered:
    // 20 characters and the terminator make 21.
    EXPECT_EQ(descriptor->spec, std::string("{UNCLOSED \"quoted\"\t\\\0", 21));
  }
}

// The summary `list --bytes` starts with for a hand-written attached-data file.
std::string listedSummary(int entries, const std::string& dataFile, const std::string& stream,
                          const std::string& main, int refused = 0) {
  // The decoded size comes from the stream the test wrote, the compressed size from the file less
  // its 11 bytes of header and trailer. The "refused entries" line is expected only when there are
  // any.
  std::string data = readFile(dataFile);
  return "kind:             attached data\nentries:          " + std::to_string(entries) +
         "\ndecoded size:     " + std::to_string(stream.size()) + "\ncompressed size:  " +
         std::to_string(data.size() - 11) + "\nfile size:        " + std::to_string(data.size()) +
         "\nmain program:     " + main + "\n" +
         (refused > 0 ? "refused entries:  " + std::to_string(refused) + "\n" : "") + "\n";
}

TEST(PackerTest, ListReadsHandWrittenAttachedData) {
  using testsupport::RawEntry;
  ScratchDir scratch;
  // The third and fourth fields set the executable and link flags, as the "x" and "link" below
  // show. The last entry passes 0xf0 in its last field and must still be listed as a plain file,
  // so those extra bits do not change its kind.
  std::string stream = testsupport::entryStream({
      {"go", "#!", true, false, 0},
      {"dir/link", "../go", true, true, 0},
      {"weird\nname", "", false, false, 0xf0},
  });
  writeFile(scratch / "data", testsupport::container(testsupport::zstdFrame(stream)));
  auto listed = runVandolin({"list", "--bytes", scratch / "data"});
  // The newline in the third name appears as \x0a, which keeps one entry on one line. The link's
  // size is the length of its target, 5 for "../go".
  EXPECT_EQ(listed.out, listedSummary(3, scratch / "data", stream, "go") +
                            "file x          2  go  (main program)\n"
                            "link x          5  dir/link -> ../go\n"
                            "file -          0  weird\\x0aname\n");
}

// `list` must foresee, without writing anything, which entries would be turned down, and that
// depends on the entries before them. The stream therefore mixes names that are bad by themselves
// with names that clash with earlier ones.
TEST(PackerTest, ListFlagsEveryEntryThatExtractWouldRefuse) {
  using testsupport::RawEntry;
  ScratchDir scratch;
  // Short forms for a one-byte plain file and a link, so that the stream below reads as a sequence
  // of names.
  auto file = [](std::string name) { return RawEntry{std::move(name), "f", false, false, 0}; };
  auto link = [](std::string name, std::string target) {
    return RawEntry{std::move(name), std::move(target), false, true, 0};
  };
  // A refused entry does not count for later ones: after "../x", "x" is new.
  std::string stream = testsupport::entryStream({
      {"go", "#!", true, false, 0}, file("../x"), file("x"), file("/abs"), file("a//b"), file("./c"),
      link("l", "/etc"), file("l/passwd"), file("f/y"), file("f"), file("e"), file("e/z"), file("go"), link("d", "/"),
  });
  writeFile(scratch / "data", testsupport::container(testsupport::zstdFrame(stream)));
  auto result = runProcess({testsupport::vandolinBinary(), "list", "--bytes", scratch / "data"});
  // Seven of the 14 are refused. Links to /etc and / are allowed in themselves; what is refused is
  // l/passwd, which would be written through one. "f" fails because "f/y" already made it a
  // directory, "e/z" because "e" is a file. The second "go" is allowed and replaces the first.
  EXPECT_EQ(result.out,
            listedSummary(14, scratch / "data", stream, "go", 7) +
            "file x          2  go  (main program)\n"
            "file -          1  ../x  [refused by extract: \"..\" component]\n"
            "file -          1  x\n"
            "file -          1  /abs  [refused by extract: absolute name]\n"
            "file -          1  a//b  [refused by extract: empty component]\n"
            "file -          1  ./c  [refused by extract: \".\" component]\n"
            "link -          4  l -> /etc\n"
            "file -          1  l/passwd  [refused by extract: it would lead through the symbolic link l written before]\n"
            "file -          1  f/y\n"
            "file -          1  f  [refused by extract: the name was written before]\n"
            "file -          1  e\n"
            "file -          1  e/z  [refused by extract: e was written before as a file]\n"
            "file -          1  go  (replaces the entry of this name before it)\n"
            "link -          1  d -> /\n");
  // The whole listing is still printed; the refused entries show in the exit and in the single
  // error line.
  EXPECT_TRUE(isRefusal(result));
  EXPECT_EQ(result.err, "vandolin: 7 entries would be refused by extract and by a run of the program\n");
}

TEST(PackerTest, ListRefusesDamagedInput) {
  using testsupport::container;
  using testsupport::entryStream;
  using testsupport::zstdFrame;
  // The undamaged frame from which several cases below are cut or altered. Its 5000 equal bytes
  // compress to very little.
  const std::string good = zstdFrame(entryStream({{"run", std::string(5000, 'r'), true, false, 0}}), 1, true);
  std::string badChecksum = good;
  // A zstd checksum is the last thing in its frame, so changing the final byte spoils the checksum
  // and leaves the compressed data as it was.
  badChecksum[badChecksum.size() - 1] ^= 0x55;
  std::string wrongTrailer = container(good);
  // Eight bytes from the end is the lowest byte of the little-endian trailer. Flipping its last
  // bit puts the length off by one while the frame stays intact.
  wrongTrailer[wrongTrailer.size() - 8] ^= 1;
  struct Case {
    const char* label;
    std::string bytes;
    std::string expectedError;
  };
  // The cases go through the layers from outside in and back: the header, the minimum length, the
  // frame and its checksum, the end marker within the decoded stream, then what lies between frame
  // and trailer. Each has a message of its own, so a case caught by the wrong check fails the
  // test.
  const std::vector<Case> cases = {
      {"no header", "ELFish garbage", "neither a packed program nor attached data"},
      {"too short", "ZQV", "too short"},
      {"truncated frame", container(good.substr(0, good.size() - 10)), "damaged attached data"},
      {"bad checksum", container(badChecksum), "damaged attached data"},
      {"no end marker", container(zstdFrame(entryStream({{"run", "x", true, false, 0}}, false))),
       "before the end marker"},
      {"bytes after the end marker", container(zstdFrame(entryStream({}) + "more")), "follow the end marker"},
      {"bytes between frame and trailer", container(good + "junk"), "between the frame and the trailer"},
      {"wrong trailer", wrongTrailer, "the trailer says"},
  };
  for (const Case& damaged : cases) {
    SCOPED_TRACE(damaged.label);
    ScratchDir scratch;
    writeFile(scratch / "data", damaged.bytes);
    auto result = runProcess({testsupport::vandolinBinary(), "list", scratch / "data"});
    EXPECT_TRUE(isRefusal(result));
    EXPECT_NE(result.err.find(damaged.expectedError), std::string::npos) << result.err;
  }
}

// Opening a fifo for reading waits for a writer; list and extract must
// refuse it at once instead (the runner's timeout catches a hang).
TEST(PackerTest, ListAndExtractRefuseAFifoAtOnce) {
  // No writer ever opens this fifo, so a blocking open would wait until the time limit below.
  ScratchDir scratch;
  ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0644), 0);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"list", scratch / "fifo"}, {"extract", scratch / "fifo", scratch / "out"}}) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> argv{testsupport::vandolinBinary()};
    argv.insert(argv.end(), command.begin(), command.end());
    testsupport::RunOptions options;
    // A short limit, so a hang fails the test after ten seconds.
    options.timeoutSeconds = 10;
    auto result = runProcess(argv, options);
    EXPECT_TRUE(isRefusal(result, scratch / "out"));
    EXPECT_EQ(result.err, "vandolin: " + scratch / "fifo" + " is not a regular file\n");
  }
}

// The packer's own binary is a proper ELF file, so it passes the first check on the file's kind
// and must be turned down at the search for the metadata record.
TEST(PackerTest, ListOfAnOrdinaryExecutableSaysItIsNotAPackedProgram) {
  auto result = runProcess({testsupport::vandolinBinary(), "list", testsupport::vandolinBinary()});
  EXPECT_TRUE(isRefusal(result));
  EXPECT_EQ(result.err, "vandolin: not a packed program: no segment holds vandolin's metadata record\n");
}

}  // namespace

namespace {

// A signal while compressing: the unfinished output goes.
TEST(PackerTest, SignalWhilePackingLeavesNoFilesBehind) {
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  // 64 MiB of random bytes at level 19 keep the packer compressing long enough for the signal to
  // arrive in the middle.
  writeFile(scratch / "app/blob", testsupport::randomBytes(64 << 20, 7));
  fs::create_directory(scratch / "out");
  testsupport::Process pack(
      {testsupport::vandolinBinary(), "pack", scratch / "app", "-o", scratch / "out/program", "--level", "19"});
  // Waits up to 500 times 10 ms, five seconds, for the temporary output to appear beside the final
  // name.
  for (int i = 0; i < 500 && fs::is_empty(scratch / "out"); ++i) usleep(10000);
  // Without a file on disk at this moment, an empty directory at the end would prove nothing about
  // the clean-up.
  ASSERT_FALSE(fs::is_empty(scratch / "out")) << "no temporary output appeared";
  kill(pack.pid(), SIGTERM);
  auto result = pack.finish();
  // The process must end by the signal itself, so that its parent sees it as killed and not as an
  // ordinary exit.
  EXPECT_EQ(result.termSignal(), SIGTERM) << result.describe();
  EXPECT_TRUE(fs::is_empty(scratch / "out"));
}

// The full round trip: the packed script looks at its own unpacked tree and reports on it, so
// link, executable bits, sizes, arguments and exit status are checked from inside.
TEST(PackerTest, PackedProgramUnpacksRunsAndCleansUp) {
  ScratchDir scratch;
  makeSampleTree(scratch / "app");
  // Replaces the sample's start with a script that finds its neighbours through $0. Each probe
  // prints a line of its own, so a failing one can be read off the output; the exit status 7 is
  // one a launcher error would hardly give by chance.
  writeFile(scratch / "app/start",
            "#!/bin/sh\n"
            "here=$(dirname \"$0\")\n"
            "cat \"$here/notes\"\n"
            "test -L \"$here/notes\" && echo notes-is-a-link\n"
            "test -x \"$here/share/bin/helper\" && echo helper-runs\n"
            "test -x \"$here/share/notes.txt\" || echo notes-txt-plain\n"
            "wc -c < \"$here/share/bin/helper\"\n"
            "echo \"args: $*\"\n"
            "exit 7\n",
            0755);
  std::string program = packProgram(scratch / "app", scratch / "program");
  testsupport::RunOptions options;
  // The default extraction spec begins with {CACHE_DIR}; this setting keeps the unpacked files
  // within the scratch directory.
  options.env["XDG_CACHE_HOME"] = scratch / "cache";
  auto result = runProcess({program, "one", "two"}, options);
  EXPECT_EQ(result.exitCode(), 7) << result.describe();
  EXPECT_EQ(result.out, "some notes\nnotes-is-a-link\nhelper-runs\nnotes-txt-plain\n70000\nargs: one two\n");
  // The vandolin directory must exist, as is_empty throws for a missing path. So this also shows
  // that the extraction took place here.
  EXPECT_TRUE(fs::is_empty(scratch / "cache/vandolin")) << "the extraction directory was left";
}

}  // namespace

namespace {

// A venv-like tree: an absolute link, one that climbs out, two that stay
// inside, and the output about to be written inside it.
void makeLinkTree(const std::string& app) {
  writeFile(app + "/run", "#!/bin/sh\n", 0755);
  writeFile(app + "/lib/data", "d");
  fs::create_directories(app + "/bin");
  ASSERT_EQ(symlink("/usr/bin/python3", (app + "/bin/python3").c_str()), 0);
  // From app/lib, the first ".." reaches app and the second its parent, so the target lies beside
  // the tree. The target need not exist; the link's text decides.
  ASSERT_EQ(symlink("../../outside", (app + "/lib/escape").c_str()), 0);
  // From app/bin this comes to app/lib/data, and the next one to app/run. Both contain ".."
  // without leaving the tree, so a check for the mere presence of ".." would warn wrongly.
  ASSERT_EQ(symlink("../lib/./data", (app + "/bin/data").c_str()), 0);
  ASSERT_EQ(symlink("lib/../run", (app + "/again").c_str()), 0);
}

TEST(PackerTest, WarnsAboutLinksLeavingTheTreeAndStrictMakesWarningsFail) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  makeLinkTree(app);
  const std::string output = app + "/program";
  const std::vector<std::string> warnings = {
      "vandolin: warning: the output " + output + " lies inside " + app + " and is not packed",
      "vandolin: warning: link " + app + "/bin/python3 -> /usr/bin/python3 is absolute: once unpacked it leads "
      "out of the application",
      "vandolin: warning: link " + app + "/lib/escape -> ../../outside leads out of " + app,
  };
  // Taken before the first run, so that leftovers of the strict run show up anywhere in the tree.
  const testsupport::Tree before = testsupport::snapshotTree(app);

  // All three warnings are printed before the run gives up, and the final line counts them.
  auto strict = runProcess({testsupport::vandolinBinary(), "pack", app, "-o", output, "--strict"});
  EXPECT_EQ(strict.exitCode(), 1) << strict.describe();
  EXPECT_FALSE(testsupport::pathExists(output));
  std::string expected;
  for (const std::string& warning : warnings) expected += warning + "\n";
  EXPECT_EQ(strict.err, expected + "vandolin: 3 warnings with --strict; nothing was written\n");
  EXPECT_EQ(testsupport::snapshotTree(app), before) << "a temporary file was left";

  auto plain = runProcess({testsupport::vandolinBinary(), "pack", app, "-o", output});
  ASSERT_EQ(plain.exitCode(), 0) << plain.describe();
  EXPECT_TRUE(plain.err.starts_with(expected)) << plain.err;
  // The sum of 3, with the exact beginning checked above, means that no warning is repeated later
  // in the output.
  EXPECT_EQ(testsupport::countLines(plain.err, warnings[0]) + testsupport::countLines(plain.err, warnings[1]) +
                testsupport::countLines(plain.err, warnings[2]),
            3);
  // A warning alone changes nothing in what is packed: both links that lead out are carried, and
  // the output is absent.
  EXPECT_EQ(listedNames(output),
            (std::vector<std::string>{"run", "again", "bin/data", "bin/python3", "lib/data", "lib/escape"}));

  // Each warning alone is enough for --strict; without any it packs.
  struct Case {
    const char* label;
    std::vector<std::string> extraArgs;
    std::string output;
    int status;
  };
  // The excludes remove all reasons to warn but one. In the first case that takes all of bin. The
  // one case that writes a file comes last, because scratch/elsewhere is not removed between cases
  // and the others expect it to be absent.
  const std::vector<Case> cases = {
      {"only the output inside", {"--exclude", "bin", "--exclude", "escape"}, output, 1},
      {"only the absolute link", {"--exclude", "escape"}, scratch / "elsewhere", 1},
      {"only the escaping link", {"--exclude", "python3"}, scratch / "elsewhere", 1},
      {"nothing to warn about", {"--exclude", "python3", "--exclude", "escape"}, scratch / "elsewhere", 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    // Removes the program of the plain run above. Left in app, it would be a second executable at
    // the top and would spoil the check that nothing was written.
    fs::remove(output);
    std::vector<std::string> argv{testsupport::vandolinBinary(), "pack", app, "-o", test.output, "--strict", "-q"};
    argv.insert(argv.end(), test.extraArgs.begin(), test.extraArgs.end());
    auto result = runProcess(argv);
    EXPECT_EQ(result.exitCode(), test.status) << result.describe();
    EXPECT_EQ(testsupport::pathExists(test.output), test.status == 0);
    if (test.status != 0) {
      // Even with -q the closing error line appears, and in the singular for a count of one.
      EXPECT_TRUE(result.err.ends_with("vandolin: 1 warning with --strict; nothing was written\n")) << result.err;
    }
  }
}

TEST(PackerTest, DryRunShowsWhatWouldBePackedAndWritesNothing) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  makeSampleTree(app);
  writeFile(app + "/share/skip.pyc", "compiled");
  fs::create_directories(scratch / "tmp");
  fs::create_directories(scratch / "out");
  // Covers the whole scratch directory, with the empty tmp and out already made, so a temporary
  // file in either place would be noticed as well.
  const testsupport::Tree before = testsupport::snapshotTree(scratch.path());
  testsupport::RunOptions options;
  options.env["TMPDIR"] = scratch / "tmp";
  // An ordinary place, one inside the tree and one whose directory does not exist. The result must
  // be the same for all three, and the missing directory must not be created.
  for (const std::string& output : {scratch / "out/program", app + "/program", scratch / "missing-dir/program"}) {
    SCOPED_TRACE(output);
    auto result = runProcess({testsupport::vandolinBinary(), "pack", app, "-o", output, "--dry-run", "--exclude",
                              "*.pyc", "--main", "start"},
                             options);
    ASSERT_EQ(result.exitCode(), 0) << result.describe();
    // The excluded skip.pyc is neither listed nor counted. The decoded size is worked out without
    // writing: 52 bytes of names, 4 times 10 around the files, 70034 of content, 18 for the link
    // and 1 for the end marker make 70145, shown as 70.1 kB.
    EXPECT_EQ(result.out,
              "application:      " + app + "\n"
              "entries:          5\n"
              "decoded size:     70.1 kB\n"
              "main program:     start\n"
              "machine:          x86_64\n"
              "\n"
              "file x   23 bytes  start  (main program)\n"
              "link -   15 bytes  notes -> share/notes.txt\n"
              "file -    0 bytes  share/empty\n"
              "file -   11 bytes  share/notes.txt\n"
              "file x    70.0 kB  share/bin/helper\n"
              "dry run: nothing was written\n");
    EXPECT_EQ(testsupport::snapshotTree(scratch.path()), before);
  }
}

TEST(PackerTest, ListJsonIsReadByAJsonReader) {
  using testsupport::RawEntry;
  ScratchDir scratch;
  makeSampleTree(scratch / "app");
  std::string program = packProgram(scratch / "app", scratch / "program", {"--extraction-spec", "{TEMP}/x-{PID}"});
  // A name that is no valid UTF-8 and holds a newline and a quote (the
  // stray byte reads as Latin-1), and an entry that extract refuses.
  std::string stream = testsupport::entryStream({
      {"go", "#!", true, false, 0},
      {std::string("we\"ird\nname\xff\xc3\xa9"), "x", false, false, 0},
      {"a/../b", "y", false, false, 0},
      {"l", "go", false, true, 0},
  });
  writeFile(scratch / "data", testsupport::container(testsupport::zstdFrame(stream)));

  // The reader prints the summary members and each item's members it sees.
  const std::string reader =
      "import json, sys\n"
      "d = json.load(sys.stdin)\n"
      "print(d['kind'], d['entries'], d['main'], d['extraction_spec'], d['decoded_bytes'] > 0,\n"
      "      d['compressed_bytes'] > 0, d['file_bytes'] > 0, d.get('refused'))\n"
      "for i in d['items']:\n"
      "    print(repr(i['name']), i['type'], i['executable'], i['size'], i.get('target'), i['main'], i['refused'])\n";
  // Lists a file as JSON and feeds the text to Python's parser. It returns the listing's result
  // along with what Python printed, since one of the two listings is expected to be a refusal and
  // its status is checked by the caller.
  auto read = [&](const std::string& file) {
    auto listed = runProcess({testsupport::vandolinBinary(), "list", "--json", file});
    auto parsed = runProcess({"python3", "-c", reader}, [&] {
      testsupport::RunOptions options;
      options.input = listed.out;
      return options;
    }());
    // Python exits with an error on malformed JSON or an absent member, so this holds the output
    // to being valid even where `list` itself refuses.
    EXPECT_EQ(parsed.exitCode(), 0) << parsed.describe() << listed.out;
    return std::make_pair(listed, parsed.out);
  };

  auto [programListing, programJson] = read(program);
  EXPECT_EQ(programListing.exitCode(), 0);
  // The last value is None because "refused" is fetched with get and there is nothing refused
  // here. The link's size is its target's length, 15.
  EXPECT_EQ(programJson,
            "packed program 5 start {TEMP}/x-{PID} True True True None\n"
            "'start' file True 23 None True None\n"
            "'notes' link False 15 share/notes.txt False None\n"
            "'share/empty' file False 0 None False None\n"
            "'share/notes.txt' file False 11 None False None\n"
            "'share/bin/helper' file True 70000 None False None\n");

  auto [dataListing, dataJson] = read(scratch / "data");
  EXPECT_TRUE(isRefusal(dataListing));
  // Attached data has no extraction spec, yet the member is there as null: the reader indexes it
  // directly and would fail otherwise. The byte 0xff comes out as ÿ, while the valid pair 0xc3
  // 0xa9 stays one é.
  EXPECT_EQ(dataJson,
            "attached data 4 go None True True True 1\n"
            "'go' file True 2 None True None\n"
            "'we\"ird\\nnameÿé' file False 1 None False None\n"
            "'a/../b' file False 1 None False \"..\" component\n"
            "'l' link False 2 go False None\n");
}

}  // namespace
