// Unpacking, seen from outside: packed and hand-linked programs whose main
// program reports what it finds in its extraction directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Copies the whole extraction directory to $COPY_TO and the modes of its
// directories to $COPY_TO.modes, so the test can look after the run.
const char copyScript[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "cp -a \"$dir/.\" \"$COPY_TO/\" || exit 9\n"
    "find \"$dir\" -type d -exec stat -c '%a' {} + > \"$COPY_TO.modes\"\n";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

ProcessResult runProgram(const std::string& program, std::map<std::string, std::optional<std::string>> env,
                         std::vector<std::string> args = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env = std::move(env);
  return runProcess(argv, options);
}

class Extraction : public testing::Test {
 protected:
  void SetUp() override { previousUmask_ = umask(022); }
  void TearDown() override { umask(previousUmask_); }

  std::string link(const std::vector<RawEntry>& entries, const std::string& spec = "") {
    std::string containerPath = scratch_ / ("c" + std::to_string(counter_));
    writeFile(containerPath, container(zstdFrame(entryStream(entries))));
    std::vector<std::string> extra;
    if (!spec.empty()) extra = {"--extraction-spec", spec};
    return linkProgram(containerPath, scratch_ / ("p" + std::to_string(counter_++)), extra);
  }

  ScratchDir scratch_;
  int counter_ = 0;
  mode_t previousUmask_ = 0;
};

TEST_F(Extraction, PackedTreeArrivesByteExact) {
  const std::string app = scratch_ / "app";
  writeFile(app + "/run", copyScript, 0755);
  for (size_t size : {0, 1, 32767, 32768, 32769, 131071, 131072, 131073, 300001}) {
    writeFile(app + "/data/size-" + std::to_string(size), randomBytes(size, size), 0644);
  }
  writeFile(app + "/bin/empty-tool", "", 0755);
  writeFile(app + "/a/b/c/d/deep.txt", "deep", 0600);
  fs::create_symlink("data/size-1", app + "/link-relative");
  fs::create_symlink("/etc/hostname", app + "/link-absolute");
  fs::create_symlink("nowhere", app + "/link-dangling");
  fs::create_symlink("a/b", app + "/link-to-dir");
  const std::string program = packProgram(app, scratch_ / "prog");

  // The cache directory and its parents do not exist yet.
  const std::string cache = scratch_ / "home/cache/deeper";
  const std::string copy = scratch_ / "copy";
  fs::create_directory(copy);
  auto result = runProgram(program, {{"XDG_CACHE_HOME", cache}, {"COPY_TO", copy}});
  ASSERT_EQ(result.exitCode(), 0) << result.describe();

  EXPECT_EQ(snapshotTree(copy), snapshotTree(app)) << "extracted tree differs from the source";
  for (const std::string& mode : lines(readFile(copy + ".modes"))) EXPECT_EQ(mode, "700");
  for (const std::string& made : {scratch_ / "home", scratch_ / "home/cache", cache, cache + "/vandolin"}) {
    struct stat info;
    ASSERT_EQ(stat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
  }
  EXPECT_TRUE(fs::is_empty(cache + "/vandolin")) << "extraction directory left behind";
}

// A real tree: the machine's Python standard library and time zone data,
// thousands of files and hundreds of symbolic links.
TEST_F(Extraction, RealTreeArrivesByteExact) {
  const std::string app = scratch_ / "real";
  std::vector<std::string> sources;
  for (const char* candidate : {"/usr/lib/python3", "/usr/share/zoneinfo"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(candidate).parent_path())) {
      if (entry.path().string().rfind(candidate, 0) == 0 && entry.is_directory() && !entry.is_symlink()) {
        sources.push_back(entry.path());
      }
    }
  }
  if (sources.empty()) GTEST_SKIP() << "no python3 standard library or zoneinfo here";
  fs::create_directories(app);
  for (const std::string& source : sources) {
    auto copied = runProcess({"cp", "-a", source, app + "/"});
    ASSERT_EQ(copied.exitCode(), 0) << copied.describe();
  }
  writeFile(app + "/run", copyScript, 0755);
  const std::string program = packProgram(app, scratch_ / "prog", {"--main", "run", "--level", "3"});

  const std::string copy = scratch_ / "copy";
  fs::create_directory(copy);
  const std::string cache = scratch_ / "cache";
  auto result = runProgram(program, {{"XDG_CACHE_HOME", cache}, {"COPY_TO", copy}});
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  const Tree extracted = snapshotTree(copy);
  EXPECT_GT(extracted.size(), 1000u);
  EXPECT_TRUE(extracted == snapshotTree(app)) << "extracted tree differs from the source";
  EXPECT_TRUE(fs::is_empty(cache + "/vandolin")) << "extraction directory left behind";
}

TEST_F(Extraction, HandWrittenRecordsWithUnusualFlags) {
  const std::string copy = scratch_ / "copy";
  fs::create_directory(copy);
  // Every flag bit the records leave unassigned (2 to 7) set on every
  // record, on files that would look like rooms for the run's directory if
  // those bits asked for one: a #! line naming a file of the tree, padded
  // with blanks, and a real executable whose PT_INTERP is the machine's. They
  // are written as they stand; only the program's own table names rooms. A
  // link that also carries the executable bit; an empty executable file.
  std::string roomLike = "#!tool -x";
  roomLike.resize(60, ' ');
  roomLike += "\necho hi\n";
  const std::string elf = readFile("/bin/true");
  const std::string program = link({{"run", copyScript, true, false, 0xfc},
                                     {"tool", "", true, false, 0xfc},
                                     {"sub/plain", "text", false, false, 0xfc},
                                     {"sub/script", roomLike, true, false, 0xfc},
                                     {"sub/elf", elf, true, false, 0xfc},
                                     {"sub/link", "../tool", true, true, 0xfc}});
  auto result = runProgram(program, {{"XDG_CACHE_HOME", scratch_ / "cache"}, {"COPY_TO", copy}});
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  const Tree expected{{"run", TreeEntry::file(copyScript, true)},
                      {"tool", TreeEntry::file("", true)},
                      {"sub", TreeEntry::directory()},
                      {"sub/plain", TreeEntry::file("text")},
                      {"sub/script", TreeEntry::file(roomLike, true)},
                      {"sub/elf", TreeEntry::file(elf, true)},
                      {"sub/link", TreeEntry::link("../tool")}};
  EXPECT_EQ(snapshotTree(copy), expected);
  // extract writes the same tree.
  auto extracted = runProcess({vandolinBinary(), "extract", "--quiet", program, scratch_ / "tree"});
  ASSERT_EQ(extracted.exitCode(), 0) << extracted.describe();
  EXPECT_EQ(snapshotTree(scratch_ / "tree"), expected);
}

// Data of one frame: a later record of a name replaces the earlier file or
// link, and the tree is the one extract writes of the same data.
TEST_F(Extraction, ALaterRecordOfANameReplacesTheEarlierOneAsExtractDoes) {
  const std::string copy = scratch_ / "copy";
  fs::create_directory(copy);
  writeFile(scratch_ / "outside/canary", "untouched");
  const std::vector<RawEntry> entries{{"run", copyScript, true},
                                      {"evil", "../../outside/canary", false, true},
                                      {"twice", "first"},
                                      {"evil", "a file"},
                                      {"twice", "../run", false, true}};
  const std::string program = link(entries);
  auto result = runProgram(program, {{"XDG_CACHE_HOME", scratch_ / "cache"}, {"COPY_TO", copy}});
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  const Tree expected{{"run", TreeEntry::file(copyScript, true)},
                      {"evil", TreeEntry::file("a file")},
                      {"twice", TreeEntry::link("../run")}};
  EXPECT_EQ(snapshotTree(copy), expected);
  EXPECT_EQ(snapshotTree(scratch_ / "outside"), (Tree{{"canary", TreeEntry::file("untouched")}}));

  writeFile(scratch_ / "data", container(zstdFrame(entryStream(entries))));
  auto extracted = runProcess({testsupport::vandolinBinary(), "extract", "--quiet", scratch_ / "data", scratch_ / "out"});
  ASSERT_EQ(extracted.exitCode(), 0) << extracted.describe();
  EXPECT_EQ(snapshotTree(scratch_ / "out"), expected);
  auto listed = runProcess({testsupport::vandolinBinary(), "list", scratch_ / "data"});
  EXPECT_EQ(listed.exitCode(), 0) << listed.describe();
  EXPECT_EQ(listed.err, "");
}

// Small files queue far ahead of the writer: thousands of them with long
// names and link targets go round the writer's queue and name store more
// than once, a large file here and there making the writer fall behind and
// catch up. A name or target reused too early would arrive as another.
TEST_F(Extraction, LongQueuesOfSmallFilesArriveWhole) {
  const std::string copy = scratch_ / "copy";
  fs::create_directory(copy);
  std::vector<RawEntry> entries{{"run", copyScript, true}};
  Tree expected{{"run", TreeEntry::file(copyScript, true)}};
  for (int directory = 0; directory < 12; ++directory) {
    const std::string parent = "d" + std::to_string(directory) + "-" + std::string(100, 'p');
    expected[parent] = TreeEntry::directory();
    for (int i = 0; i < 500; ++i) {
      const std::string name = parent + "/" + std::to_string(i) + "-" + std::string(90, 'n');
      if (i % 5 == 4) {
        const std::string target = std::to_string(i - 1) + "-" + std::string(150, 't');
        entries.push_back({name, target, false, true});
        expected[name] = TreeEntry::link(target);
      } else {
        const std::string contents = i == 250 ? randomBytes(600000, directory) : name.substr(0, i % 64);
        entries.push_back({name, contents});
        expected[name] = TreeEntry::file(contents);
      }
    }
  }
  const std::string program = link(entries);
  auto result = runProgram(program, {{"XDG_CACHE_HOME", scratch_ / "cache"}, {"COPY_TO", copy}});
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_TRUE(snapshotTree(copy) == expected) << "extracted tree differs";
}

// The launcher keeps references to the files it wrote until it removes them:
// the program sees none of them, can still run the files, and may move,
// replace and remove files of its tree, which still goes whole.
TEST_F(Extraction, ProgramSeesNoneOfTheLaunchersDescriptorsAndMayChangeItsTree) {
  const std::string app = scratch_ / "app";
  writeFile(app + "/run",
            "#!/bin/sh\n"
            "dir=$(dirname \"$0\")\n"
            "\"$dir/bin/list-descriptors\" > \"$OUT\" || exit 9\n"
            "mv \"$dir/data/0\" \"$dir/data/1\" && mv \"$dir/data/2\" \"$OUT.moved\" && rm \"$dir/data/3\" &&\n"
            "  echo new > \"$dir/data/new\"\n",
            0755);
  writeFile(app + "/bin/list-descriptors", "#!/bin/sh\nexec find /proc/self/fd -mindepth 1 -printf '%l\\n'\n", 0755);
  // Large enough for the writer thread, which holds what it writes.
  for (int i = 0; i < 8; ++i) writeFile(app + "/data/" + std::to_string(i), randomBytes(100000, i));
  const std::string program = packProgram(app, scratch_ / "prog");
  const std::string cache = scratch_ / "cache";
  const std::string out = scratch_ / "out";

  auto result = runProgram(program, {{"XDG_CACHE_HOME", cache}, {"OUT", out}});
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  // What it sees beyond a direct start: only the run's mark, whose lock it
  // inherits; a mark made nameless and linked later is shown by its inode.
  auto seen = lines(readFile(out));
  auto direct = lines(runProcess({app + "/bin/list-descriptors"}).out);
  EXPECT_EQ(seen.size(), direct.size() + 1) << readFile(out);
  for (const std::string& target : seen) {
    bool inCache = target.rfind(cache + "/vandolin/", 0) == 0;
    bool isMark = target.ends_with(".vandolin") ||
                  (inCache && std::regex_match(target.substr(cache.size()), std::regex("/vandolin/#[0-9]+ \\(deleted\\)")));
    EXPECT_TRUE(!inCache || isMark) << target;
  }
  EXPECT_EQ(readFile(out + ".moved"), randomBytes(100000, 2));
  EXPECT_TRUE(fs::is_empty(cache + "/vandolin")) << "extraction directory left behind";
}

// Executables get what chmod +x gives under the caller's umask, also under
// masks where creating them with 0777 would differ; with and without a
// payload big enough for the writer thread.
TEST_F(Extraction, ModesFollowTheUmask) {
  struct Case {
    const char* mask;
    const char* modes;
  };
  const std::vector<Case> cases{{"022", "755 644"}, {"077", "700 600"}, {"027", "750 640"}, {"000", "777 666"},
                                {"011", "777 666"}, {"044", "722 622"}, {"177", "700 600"}, {"100", "777 666"}};
  const char script[] = "#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo $(stat -c %a tool plain)\n";
  for (size_t padding : {0, 300000}) {
    const std::string program =
        link({{"run", script, true}, {"tool", "x", true}, {"plain", "y"}, {"pad", randomBytes(padding, 5)}});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("umask ") + c.mask + ", padding " + std::to_string(padding));
      auto result = runProcess({"sh", "-c", std::string("umask ") + c.mask + "; exec \"$0\"", program},
                               withEnv({{"XDG_CACHE_HOME", scratch_ / "cache"}}));
      ASSERT_EQ(result.exitCode(), 0) << result.describe();
      EXPECT_EQ(result.out, std::string(c.modes) + "\n");
    }
  }
}

TEST_F(Extraction, ParentThatIsARegularFileFailsTheOpen) {
  const std::string program = link({{"run", "#!/bin/sh\n", true}, {"a", "file"}, {"a/b", "below a file"}},
                                   "{TEMP}/x");
  auto result = runProgram(program, {{"TMPDIR", scratch_.path()}});
  EXPECT_EQ(result.exitCode(), 2) << result.describe();
  EXPECT_EQ(result.err, "Error, failed to open '" + (scratch_ / "x/a/b") +
                            "' for writing.\nError, opening it failed: Not a directory\n");
}

// Names list and extract refuse, a run refuses too, where the walk down
// from the top would otherwise pass over the bad part.
TEST_F(Extraction, AbsoluteNamesAndAnEmptyLastDirectoryAreRefused) {
  for (const char* name : {"/abs", "a//b", "a/b//c"}) {
    SCOPED_TRACE(name);
    const std::string program = link({{"run", "#!/bin/sh\n", true}, {name, "x"}}, "{TEMP}/x");
    auto result = runProgram(program, {{"TMPDIR", scratch_.path()}});
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    EXPECT_EQ(result.err.rfind("Error, failed to open '" + (scratch_ / "x/") + name + "' for writing.\n", 0), 0u)
        << result.err;
    EXPECT_FALSE(fs::exists(scratch_ / "x"));
  }
}

TEST_F(Extraction, LeftoverDirectoryIsReplacedAndNothingOutsideIsTouched) {
  // A run killed earlier left links where this run writes a file and where
  // it needs a directory, both leading outside, and a stale file.
  const std::string leftover = scratch_ / "fixed";
  const std::string victim = scratch_ / "outside/victim.txt";
  const std::string outsideDir = scratch_ / "outside/dir";
  writeFile(victim, "precious");
  fs::create_directories(outsideDir);
  fs::create_directories(leftover);
  fs::create_symlink(victim, leftover + "/run");
  fs::create_symlink(outsideDir, leftover + "/sub");
  writeFile(leftover + "/stale.txt", "from another application");
  markAsRunsOwn(leftover);  // the mark of the run that left it
  ASSERT_EQ(readFile(leftover + "/run"), "precious") << "the fixture must lead outside";

  const std::string program =
      link({{"run", "#!/bin/sh\n[ -e \"$(dirname \"$0\")/stale.txt\" ] && exit 7\nexit 0\n", true},
            {"sub/file", "new"}},
           "{TEMP}/fixed");
  auto result = runProgram(program, {{"TMPDIR", scratch_.path()}});
  EXPECT_EQ(result.exitCode(), 0) << result.describe();
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_TRUE(fs::is_empty(outsideDir));
  EXPECT_FALSE(pathExists(leftover));
}

TEST_F(Extraction, OverlongNamesAndTargetsAreRefused) {
  // Components stay below the file system's 255-byte limit.
  auto longName = [](size_t length) {
    std::string name;
    while (name.size() < length) name += name.size() % 201 == 200 ? '/' : 'n';
    if (name.back() == '/') name.back() = 'n';
    return name;
  };
  struct Case {
    std::string name, target;
    bool symlink;
    bool accepted;
  };
  const std::vector<Case> cases{{longName(1023), "", false, true},
                                {longName(1024), "", false, false},
                                {"l", std::string(1023, 't'), true, true},
                                {"l", std::string(1024, 't'), true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + "-byte name, " + std::to_string(c.target.size()) +
                 "-byte target");
    const std::string program = link({{"run", "#!/bin/sh\nexit 0\n", true}, {c.name, c.target, false, c.symlink}});
    auto result = runProgram(program, {{"XDG_CACHE_HOME", scratch_ / "cache"}});
    if (c.accepted) {
      EXPECT_EQ(result.exitCode(), 0) << result.describe();
    } else {
      EXPECT_EQ(result.exitCode(), 2) << result.describe();
      EXPECT_EQ(result.err, "Error, attached data holds a name or link target longer than 1023 bytes.\n");
    }
  }
}

// Entries come directory by directory: the directory they share is made and
// opened once, not looked up again for every file.
TEST_F(Extraction, TwoFilesInOneNewDirectoryOpenItOnce) {
  const std::string program = link({{"run", "#!/bin/sh\n", true}, {"sub/one", "1"}, {"sub/two", "2"}});
  const std::string trace = scratch_ / "trace";
  auto result = runProcess({"strace", "-f", "-o", trace, "-e", "trace=access,faccessat,faccessat2,mkdir,mkdirat,open,openat",
                            program},
                           withEnv({{"XDG_CACHE_HOME", scratch_ / "cache"}}));
  ASSERT_EQ(result.exitCode(), 0) << result.describe();
  int probes = 0, makes = 0, opens = 0;
  for (const std::string& line : lines(readFile(trace))) {
    if (line.find("\"sub\"") == std::string::npos && line.find("/sub\"") == std::string::npos) continue;
    if (line.find("access") != std::string::npos) ++probes;
    if (line.find("mkdir") != std::string::npos) ++makes;
    if (line.find("open") != std::string::npos && line.find("ENOENT") == std::string::npos) ++opens;
  }
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(makes, 1);
  EXPECT_EQ(opens, 2) << "once to write into it, once to remove it";
}

TEST_F(Extraction, WriteFailureMidwayReportsTheSystemError) {
  const std::string program = link({{"run", "#!/bin/sh\n", true}, {"big", randomBytes(1 << 20, 7)}});
  // A file size limit with SIGXFSZ ignored turns the write into EFBIG.
  auto result = runProcess({"sh", "-c", "trap '' XFSZ; ulimit -f 200; exec \"$0\"", program},
                           withEnv({{"XDG_CACHE_HOME", scratch_ / "cache"}}));
  EXPECT_EQ(result.exitCode(), 2) << result.describe();
  EXPECT_EQ(result.err, "Error, couldn't unpack file to target path.: File too large\n");
}

TEST_F(Extraction, BrokenAttachedDataEndsWithItsMessage) {
  struct Case {
    const char* name;
    std::string attached;
    std::string stdoutText;
  };
  const std::string frame = zstdFrame(entryStream({{"run", "#!/bin/sh\n", true}}));
  // Random contents are stored as they are, so only the checksum shows the
  // flipped bit: in one block, and over several, with the writer thread. The
  // decoder gives out the content's last byte, the end marker, only once the
  // checksum after it has matched.
  std::string damaged = zstdFrame(entryStream({{"run", randomBytes(100000, 3), true}}), 1, true);
  damaged[damaged.size() / 2] ^= 0x40;
  const std::string large = zstdFrame(entryStream({{"run", "#!/bin/sh\n", true}, {"data", randomBytes(600000, 4)}}), 1, true);
  std::string damagedLarge = large;
  damagedLarge[damagedLarge.size() / 2] ^= 0x01;
  std::string wrongChecksum = large;
  wrongChecksum.back() ^= 0x01;
  const std::vector<Case> cases{
      {"first header byte", "X" + container(frame).substr(1), testsupport::launcherLine(launchermessages::headerMissing)},
      {"second header byte", "ZX" + container(frame).substr(2), testsupport::launcherLine(launchermessages::headerMissing)},
      {"third header byte", "ZQX" + container(frame).substr(3), testsupport::launcherLine(launchermessages::headerMissing)},
      {"damaged frame", container(damaged), testsupport::launcherLine(launchermessages::decodeFailure)},
      {"damaged frame of several blocks", container(damagedLarge), testsupport::launcherLine(launchermessages::decodeFailure)},
      {"wrong checksum", container(wrongChecksum), testsupport::launcherLine(launchermessages::decodeFailure)},
      {"checksum cut off", container(large.substr(0, large.size() - 2)), testsupport::launcherLine(launchermessages::decodeFailure)},
      {"no end marker",
       container(zstdFrame(entryStream({{"run", "#!/bin/sh\n", true}}, false))),
       testsupport::launcherLine(launchermessages::decodeFailure)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string containerPath = scratch_ / "broken";
    writeFile(containerPath, c.attached);
    const std::string program = linkProgram(containerPath, scratch_ / "broken-prog");
    const std::string cache = scratch_ / "cache";
    auto result = runProgram(program, {{"XDG_CACHE_HOME", cache}});
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    EXPECT_EQ(result.out, c.stdoutText);
    if (c.stdoutText.find("header") != std::string::npos) {
      EXPECT_FALSE(pathExists(cache)) << "a header failure must create nothing";
    }
    fs::remove_all(cache);
  }
}

// Deviation from trusting the extraction path blindly: directories above it
// and anything already standing at it must not belong to another user.
TEST_F(Extraction, RefusesPathsOthersControl) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create other users' files";
  const uid_t otherUser = 1;  // daemon
  const std::string root = scratch_.path();
  chmod(root.c_str(), 0755);
  const std::string program = link({{"run", "#!/bin/sh\nexit 0\n", true}}, "{TEMP}/app");
  chmod(program.c_str(), 0755);

  auto makeDir = [](const std::string& path, mode_t mode, uid_t owner) {
    fs::create_directories(path);
    chmod(path.c_str(), mode);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
  };
  makeDir(root + "/foreign", 0777, otherUser);
  makeDir(root + "/open", 0777, 0);
  makeDir(root + "/sticky-link", 01777, 0);
  fs::create_symlink(root + "/foreign", root + "/sticky-link/app");
  makeDir(root + "/sticky-dir", 01777, 0);
  makeDir(root + "/sticky-dir/app", 0777, 0);
  makeDir(root + "/sticky-ok", 01777, 0);
  // A link of root's leading into a directory of nobody's own, whose parent
  // another user may change: judged by where the way really goes.
  makeDir(root + "/unsafe-parent", 0777, otherUser);
  makeDir(root + "/unsafe-parent/inner", 0755, 65534);
  fs::create_symlink("unsafe-parent/inner", root + "/via-link");
  // A link that another user made on the way.
  fs::create_symlink(root + "/sticky-ok", root + "/foreign-link");
  EXPECT_EQ(lchown((root + "/foreign-link").c_str(), otherUser, otherUser), 0);

  struct Case {
    const char* tmpdir;
    std::string reason;  // empty: the run must succeed
  };
  auto because = [&](const char* tmpdir, const std::string& offender, const std::string& why) {
    return "'" + root + tmpdir + "/app': '" + root + offender + "' " + why + "; set TMPDIR to another place.";
  };
  const std::vector<Case> cases{
      {"/foreign", because("/foreign", "/foreign", "belongs to another user")},
      // Missing directories are not made inside a place of another user's.
      {"/foreign/deeper", because("/foreign/deeper", "/foreign", "belongs to another user")},
      {"/open", because("/open", "/open", "is writable by all users and not sticky")},
      {"/via-link", because("/via-link", "/unsafe-parent", "belongs to another user")},
      {"/foreign-link", because("/foreign-link", "/foreign-link", "belongs to another user")},
      {"/sticky-link", "'" + root + "/sticky-link/app': a symbolic link stands there."},
      {"/sticky-dir", "'" + root + "/sticky-dir/app': a directory of another user stands there."},
      {"/sticky-ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    auto result = runProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program},
                             withEnv({{"TMPDIR", root + c.tmpdir}}));
    if (c.reason.empty()) {
      EXPECT_EQ(result.exitCode(), 0) << result.describe();
      EXPECT_FALSE(pathExists(root + c.tmpdir + "/app"));
    } else {
      EXPECT_EQ(result.exitCode(), 2) << result.describe();
      EXPECT_EQ(result.err, "Error, refusing to extract to " + c.reason + "\n");
    }
  }
  EXPECT_TRUE(fs::is_empty(root + "/foreign")) << "nothing may be written after a refusal";
}

}  // namespace
