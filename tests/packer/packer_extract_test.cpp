// `vandolin extract`: a packed tree comes back byte for byte, and a file
// from elsewhere cannot write outside the directory it is extracted into.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

using testsupport::container;
using testsupport::entryStream;
using testsupport::isRefusal;
using testsupport::RawEntry;
using testsupport::readFile;
using testsupport::runProcess;
using testsupport::ScratchDir;
using testsupport::snapshotTree;
using testsupport::Tree;
using testsupport::TreeEntry;
using testsupport::writeFile;
using testsupport::zstdFrame;

namespace fs = std::filesystem;

// Runs vandolin extract on two kinds of input and compares directory snapshots before and after.
// Trees packed by the real packer must come back unchanged, while data put together record by
// record with entryStream, zstdFrame and container brings in names, links and damage chosen by the
// test. The refusal tests look at the message and then at the places that could have been hit,
// because a proper error is worth little if something was written first. The last tests turn to
// the surroundings of a run: who controls the path to the destination, and a signal in the middle
// of the work.
TEST(PackerExtractTest, PackedTreeComesBackByteForByteLinksAsLinks) {
  ScratchDir scratch;
  const std::string app = scratch / "app";
  writeFile(app + "/run", "#!/bin/sh\necho hi\n", 0755);
  std::string binary;
  // Since 251 is prime and does not divide 7919, the bytes run through each value from 0 to 250,
  // zero and newline included. The largest product, about 2.4 billion, still fits a 32-bit
  // unsigned.
  for (unsigned i = 0; i < 300000; ++i) binary.push_back(static_cast<char>((i * 7919u) % 251));
  writeFile(app + "/lib/blob.bin", binary, 0644);
  writeFile(app + "/lib/empty", "", 0600);
  writeFile(app + "/lib/deep/er/tool", "#!/bin/sh\n", 0700);
  writeFile(app + "/lib/readable-tool", "x", 0744);
  // The three links have a relative, an absolute and a dangling target. They must come back with
  // the same text, so extract may neither resolve a target nor require that it exists.
  ASSERT_EQ(symlink("lib/blob.bin", (app + "/relative").c_str()), 0);
  ASSERT_EQ(symlink("/etc/hostname", (app + "/lib/absolute").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (app + "/lib/deep/dangling").c_str()), 0);
  std::string program = testsupport::packProgram(app, scratch / "program");

  // DIR and its missing parent are made.
  auto result = runProcess({testsupport::vandolinBinary(), "extract", program, scratch / "out/tree"});
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  // Eight entries are five files and three links; directories are not counted. The bytes are 18
  // for run, 300000 for blob.bin, 10 for tool and 1 for readable-tool; the link targets add
  // nothing.
  EXPECT_EQ(result.err, "vandolin: extracted 8 entries (300029 bytes of files) into " + scratch / "out/tree" + "\n");
  EXPECT_EQ(snapshotTree(scratch / "out/tree"), snapshotTree(app));

  // The owner may run every executable file; group and others where they
  // may read it.
  struct stat info;
  ASSERT_EQ(stat((scratch / "out/tree/lib/readable-tool").c_str(), &info), 0);
  // Shifting the read bits of group and others right by two turns them into their execute bits.
  // Mode 0755 gives 0011 and, with the owner's bit, 0111; under a umask of 077 the mode is 0700
  // and the result 0100. The check thus holds whatever umask the test runs with.
  EXPECT_EQ(info.st_mode & 0111, (info.st_mode & 0044) >> 2 | S_IXUSR);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
  ASSERT_EQ(stat((scratch / "out/tree/lib/blob.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0111, 0u);
}

TEST(PackerExtractTest, AttachedDataFileIsExtractedIntoAnEmptyDirectory) {
  ScratchDir scratch;
  // Records are joined into a stream, compressed into a frame and wrapped as a data file, with no
  // program in front. For a link the second field holds the target instead of file contents.
  writeFile(scratch / "data", container(zstdFrame(entryStream({
                                  {"go", "#!/bin/sh\n", true, false, 0},
                                  {"a/b/c", "abc", false, false, 0},
                                  {"a/l", "b/c", false, true, 0},
                              }))));
  fs::create_directories(scratch / "empty");
  auto result =
      runProcess({testsupport::vandolinBinary(), "extract", scratch / "data", scratch / "empty", "--quiet"});
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_EQ(result.err, "");
  // Three records give five items: the directories a and a/b have no record of their own and are
  // made from the names below them.
  EXPECT_EQ(snapshotTree(scratch / "empty"), (Tree{{"go", TreeEntry::file("#!/bin/sh\n", true)},
                                                    {"a", TreeEntry::directory()},
                                                    {"a/b", TreeEntry::directory()},
                                                    {"a/b/c", TreeEntry::file("abc")},
                                                    {"a/l", TreeEntry::link("b/c")}}));
}

TEST(PackerExtractTest, RefusesADirectoryThatIsNotEmptyOrNotADirectory) {
  ScratchDir scratch;
  writeFile(scratch / "data", container(zstdFrame(entryStream({{"go", "new", true, false, 0}}))));
  // Has the same name as the entry in the data, so an extract that went ahead would replace "mine"
  // with "new".
  writeFile(scratch / "full/go", "mine");
  writeFile(scratch / "plain", "a file");
  for (const auto& [dir, error] : std::vector<std::pair<std::string, std::string>>{
           {scratch / "full", "vandolin: " + scratch / "full" + " is not empty; extract into a new or empty directory\n"},
           {scratch / "plain", "vandolin: " + scratch / "plain" + " is not a directory\n"}}) {
    auto result = runProcess({testsupport::vandolinBinary(), "extract", scratch / "data", dir});
    EXPECT_TRUE(isRefusal(result));
    EXPECT_EQ(result.err, error);
  }
  EXPECT_EQ(readFile(scratch / "full/go"), "mine");
  EXPECT_EQ(readFile(scratch / "plain"), "a file");
}

// One list of records in which the last is the one that must be refused. The ones before it set
// the scene, such as a link that the last name would pass through.
struct HostileCase {
  const char* label;
  std::vector<RawEntry> entries;  // given a scratch directory with outside/ in it
  // The bare reason, without the text around it, because extract and list put the same words into
  // different messages.
  std::string expectedError;
  // Whether a writer that puts each entry at DIR/name, replacing what is
  // there and following links above it, would reach outside/ with the
  // last entry.
  bool escapes;
};

// Each case goes through three steps: links are laid out by hand to confirm that the last name
// does or does not lead outside, extract must refuse the data, and list must give the same reason.
TEST(PackerExtractTest, HostileNamesAreRefusedAndNothingIsWritten) {
  ScratchDir scratch;
  const std::string outside = scratch / "outside";
  writeFile(outside + "/victim", "untouched");
  // A harmless record at the front of each case. Nothing may be written for it either, so the
  // names have to be checked before the first write.
  const RawEntry run{"run", "#!/bin/sh\n", true, false, 0};
  auto file = [](std::string name) { return RawEntry{std::move(name), "hostile", false, false, 0}; };
  auto link = [](std::string name, std::string target) {
    return RawEntry{std::move(name), std::move(target), false, true, 0};
  };
  const std::vector<HostileCase> cases = {
      {"absolute name", {run, file(outside + "/victim")}, "absolute name", true},
      {"parent component", {run, file("../outside/victim")}, "\"..\" component", true},
      {"up and out inside a name", {run, file("a/../../outside/victim")}, "\"..\" component", true},
      {"up and back in", {run, file("a/../b")}, "\"..\" component", false},
      {"dot component", {run, file("./b")}, "\".\" component", false},
      {"empty component", {run, file("a//b")}, "empty component", false},
      {"file below an absolute link to a directory",
       {run, link("l", outside), file("l/victim")},
       "it would lead through the symbolic link l written before", true},
      {"deeper below a relative link to a directory",
       {run, link("d/l", "../../outside"), file("d/l/sub/victim")},
       "it would lead through the symbolic link d/l written before", true},
      {"a link made where a directory was", {run, file("d/x"), link("d", outside), file("d/victim")},
       "the name was written before", true},
      {"a file used as a directory", {run, file("f"), file("f/x")}, "f was written before as a file", false},
  };
  for (const HostileCase& hostile : cases) {
    SCOPED_TRACE(hostile.label);
    const std::string dir = scratch / "dir";
    writeFile(scratch / "data", container(zstdFrame(entryStream(hostile.entries))));

    // The fixture itself: what a naive writer would reach.
    const std::string naive = scratch / "naive";
    // This directory lies beside dir, so "../outside/victim" leads to the same place from both.
    fs::create_directories(naive);
    // Stops before the last record, whose destination is worked out below without writing it.
    for (size_t i = 0; i + 1 < hostile.entries.size(); ++i) {
      const RawEntry& entry = hostile.entries[i];
      // Joining an absolute name to a path discards the left side, so the absolute case leads
      // straight to outside/victim.
      fs::path place = fs::path(naive) / entry.name;
      fs::create_directories(place.parent_path());
      // Files are not created, only the directories above them, since links and directories decide
      // where a name leads. Removing what is in the way first lets the link d take the place of
      // the directory that d/x had made.
      if (entry.symlink) {
        fs::remove_all(place);
        ASSERT_EQ(symlink(entry.contents.c_str(), place.c_str()), 0);
      }
    }
    // Follows the links in the part that exists and tidies up the rest, so it works although the
    // last file was not written. With l pointing to outside, "l/victim" becomes outside/victim.
    fs::path reached = fs::weakly_canonical(fs::path(naive) / hostile.entries.back().name);
    EXPECT_EQ(reached.string().starts_with(outside + "/"), hostile.escapes) << reached;
    // Takes away the links themselves and not what they point to, so outside keeps its file for
    // the checks that follow.
    fs::remove_all(naive);

    auto result = runProcess({testsupport::vandolinBinary(), "extract", scratch / "data", dir});
    EXPECT_TRUE(isRefusal(result, dir));
    EXPECT_EQ(result.err.rfind("vandolin: refusing entry ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(hostile.expectedError + "; nothing was extracted\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(snapshotTree(outside), (Tree{{"victim", TreeEntry::file("untouched")}}));
    // The cases share one scratch directory. Anything left here would make the next one fail as a
    // directory that is not empty.
    fs::remove_all(dir);

    // list flags the entry that extract refused first, for the same reason.
    auto listed = runProcess({testsupport::vandolinBinary(), "list", scratch / "data"});
    // list reports the refusal in its exit status but still prints the entries, so the flag can be
    // read from its output.
    EXPECT_TRUE(isRefusal(listed));
    size_t flag = listed.out.find("  [refused by extract: ");
    ASSERT_NE(flag, std::string::npos) << listed.out;
    // Cut from the flag to the end of its line, so the reason has to match completely, up to the
    // closing bracket.
    EXPECT_EQ(listed.out.substr(flag, listed.out.find('\n', flag) - flag),
              "  [refused by extract: " + hostile.expectedError + "]");
  }
}

// In data of one frame a later record of a name replaces the earlier file
// or link, as a run does: the link goes, and nothing is written through it.
TEST(PackerExtractTest, ALaterRecordReplacesAnEarlierLinkWithoutWritingThroughIt) {
  ScratchDir scratch;
  const std::string outside = scratch / "outside";
  writeFile(outside + "/victim", "untouched");
  // The link points at the file itself, so opening l for writing would overwrite victim. The new
  // file can be right while the damage is done elsewhere, which is why both trees are compared
  // below.
  writeFile(scratch / "data", container(zstdFrame(entryStream({{"run", "#!/bin/sh\n", true, false, 0},
                                                                 {"l", outside + "/victim", false, true, 0},
                                                                 {"l", "mine", false, false, 0}}))));
  auto result = runProcess({testsupport::vandolinBinary(), "extract", "--quiet", scratch / "data", scratch / "dir"});
  EXPECT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_EQ(snapshotTree(scratch / "dir"),
            (Tree{{"run", TreeEntry::file("#!/bin/sh\n", true)}, {"l", TreeEntry::file("mine")}}));
  EXPECT_EQ(snapshotTree(outside), (Tree{{"victim", TreeEntry::file("untouched")}}));
  auto listed = runProcess({testsupport::vandolinBinary(), "list", scratch / "data"});
  // A replaced name is no reason for refusal: list succeeds and only remarks on it.
  EXPECT_EQ(listed.exitCode(), 0) << listed.describe();
  EXPECT_NE(listed.out.find("  l  (replaces the entry of this name before it)\n"), std::string::npos) << listed.out;
}

// Names the checks let through but the file system refuses, after earlier
// entries (a file, a directory, a link) were written.
TEST(PackerExtractTest, AFailureMidwayLeavesTheDirectoryAsItWas) {
  const RawEntry run{"run", "#!/bin/sh\n", true, false, 0};
  const RawEntry nested{"a/b/c", "abc", false, false, 0};
  const RawEntry link{"a/l", "b/c", false, true, 0};
  // The record that fails and a part of the message it must give; run, nested and link always go
  // before it.
  struct Case {
    const char* label;
    RawEntry last;
    std::string expectedError;
  };
  // Linux file systems commonly allow 255 bytes for one component, so 256 is the first length to
  // fail, and symlink itself rejects an empty target. These errors come from the system during
  // writing, when there is already something to undo.
  const std::vector<Case> cases = {
      {"a component over 255 bytes", {"a/b/" + std::string(256, 'x') + "/y", "y", false, false, 0},
       "File name too long"},
      {"a 1023-byte single name", {std::string(1023, 'n'), "n", false, false, 0}, "File name too long"},
      {"an empty link target", {"a/empty", "", false, true, 0}, "cannot make the link"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    ScratchDir scratch;
    writeFile(scratch / "data", container(zstdFrame(entryStream({run, nested, link, test.last}))));
    fs::create_directories(scratch / "empty");
    // Covers the whole scratch directory, so a leftover parent of the destination shows up as well
    // as a leftover file.
    const Tree before = snapshotTree(scratch.path());
    // The two destinations need different clean-up: new and new/dir were made by extract and must
    // go, while empty was there before and must stay, with nothing in it.
    for (const std::string& dir : {scratch / "new/dir", scratch / "empty"}) {
      SCOPED_TRACE(dir);
      auto result = runProcess({testsupport::vandolinBinary(), "extract", scratch / "data", dir});
      EXPECT_TRUE(isRefusal(result));
      EXPECT_NE(result.err.find(test.expectedError), std::string::npos) << result.err;
      EXPECT_TRUE(result.err.ends_with("; nothing was extracted\n")) << result.err;
      EXPECT_EQ(snapshotTree(scratch.path()), before);
    }
  }
}

TEST(PackerExtractTest, DamagedDataIsRefusedBeforeAnythingIsWritten) {
  ScratchDir scratch;
  std::string frame = zstdFrame(entryStream({{"run", std::string(5000, 'r'), true, false, 0}}), 1, true);
  // The checksum ends the frame, so the contents still decompress completely and just the last
  // comparison fails. Extract must not have begun to write before that point.
  frame.back() ^= 0x55;  // the content checksum
  writeFile(scratch / "data", container(frame));
  auto result = runProcess({testsupport::vandolinBinary(), "extract", scratch / "data", scratch / "dir"});
  EXPECT_TRUE(isRefusal(result, scratch / "dir"));
  EXPECT_EQ(result.err.rfind("vandolin: damaged attached data", 0), 0u) << result.err;
}

// In a sticky directory anyone may plant a link or a directory where root
// will extract; whoever may change the way could send the files elsewhere.
// The way is checked as a packed program checks its own: links and
// directories of other users, and directories others may write into without
// the sticky bit, are refused before anything is made.
TEST(PackerExtractTest, AWayThatAnotherUserControlsIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the way other owners";
  // Any user other than root, who runs extract here, would do.
  constexpr uid_t nobody = 65534;
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  std::string program = testsupport::packProgram(scratch / "app", scratch / "program");
  fs::create_directories(scratch / "shared");
  // Set explicitly because the umask would take bits from the mode at creation. The result is a
  // directory like /tmp: open to all, but with entries that only their owners may remove.
  fs::permissions(scratch / "shared", fs::perms(01777));
  // Where the planted links lead. After a refusal it must still be empty.
  fs::create_directories(scratch / "victim");
  struct Case {
    const char* name;
    // Sets up the situation just before extract runs. The paths it makes differ from row to row,
    // as the rows share one scratch directory.
    std::function<void()> plant;
    std::string into;
    std::string offender;  // empty: extract succeeds
    std::string why;
  } cases[] = {
      {"link of another user at DIR",
       [&] {
         ASSERT_EQ(symlink((scratch / "victim").c_str(), (scratch / "shared/out").c_str()), 0);
         // lchown changes the owner of the link; chown would follow it and give away victim
         // instead.
         ASSERT_EQ(lchown((scratch / "shared/out").c_str(), nobody, nobody), 0);
       },
       scratch / "shared/out", scratch / "shared/out", "belongs to another user"},
      {"link of another user on the way",
       [&] {
         ASSERT_EQ(symlink((scratch / "victim").c_str(), (scratch / "shared/way").c_str()), 0);
         ASSERT_EQ(lchown((scratch / "shared/way").c_str(), nobody, nobody), 0);
       },
       scratch / "shared/way/out", scratch / "shared/way", "belongs to another user"},
      {"directory of another user on the way",
       [&] {
         fs::create_directories(scratch / "shared/theirs");
         ASSERT_EQ(chown((scratch / "shared/theirs").c_str(), nobody, nobody), 0);
       },
       scratch / "shared/theirs/out", scratch / "shared/theirs", "belongs to another user"},
      {"directory all may write, not sticky",
       [&] {
         fs::create_directories(scratch / "open");
         // The directory belongs to root, so its mode is the one thing wrong: without the sticky
         // bit others could rename or replace what extract makes in it.
         fs::permissions(scratch / "open", fs::perms(0777));
       },
       scratch / "open/out", scratch / "open", "is writable by all users and not sticky"},
      {"own link in the sticky directory",
       [&] { ASSERT_EQ(symlink((scratch / "victim").c_str(), (scratch / "shared/mine").c_str()), 0); },
       scratch / "shared/mine", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto result = runProcess({testsupport::vandolinBinary(), "extract", program, c.into});
    if (c.offender.empty()) {
      EXPECT_EQ(result.exitCode(), 0) << result.describe();
      // The user's own link is followed, even in the sticky directory, so the files arrive in
      // victim. They are removed again to leave it empty for a case that may come after.
      EXPECT_TRUE(testsupport::pathExists(scratch / "victim/run"));
      fs::remove(scratch / "victim/run");
      continue;
    }
    EXPECT_TRUE(isRefusal(result));
    EXPECT_EQ(result.err, "vandolin: refusing to extract into " + c.into + ": " + c.offender + " " + c.why + "\n");
    EXPECT_TRUE(fs::is_empty(scratch / "victim"));
  }
}

// A signal that ends extract midway takes what was written with it, the
// directories it made included, as a failure does.
TEST(PackerExtractTest, InterruptedExtractLeavesNothing) {
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  // Enough work to be interrupted: 4000 files of 4 KiB and one of 64 MiB, about 80 MiB together.
  // Level 1 keeps the packing short.
  for (int i = 0; i < 4000; ++i) {
    writeFile(scratch / ("app/many/" + std::to_string(i)), testsupport::randomBytes(4096, i));
  }
  writeFile(scratch / "app/zz-large", testsupport::randomBytes(64 << 20, 9));
  std::string program = testsupport::packProgram(scratch / "app", scratch / "program", {"--level", "1"});
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signalNumber));
    testsupport::Process extract({testsupport::vandolinBinary(), "extract", program, scratch / "made/out"});
    // The signal must arrive after writing has begun, or there would be nothing to take back. The
    // appearance of run shows that extract has reached that point.
    ASSERT_TRUE(testsupport::waitForPath(scratch / "made/out/run", 20));
    kill(extract.pid(), signalNumber);
    auto result = extract.finish();
    // Extract must end by the signal itself and not with an exit status, so that a calling shell
    // can tell that it was interrupted.
    EXPECT_EQ(result.termSignal(), signalNumber) << result.describe();
    // Checks the parent that extract had to make, not just the destination. Its absence also gives
    // the next signal a fresh start, since otherwise the wait for run would succeed at once.
    EXPECT_FALSE(testsupport::pathExists(scratch / "made"));
  }
}

}  // namespace
