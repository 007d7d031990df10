// pack --portable from outside: a program whose libraries lie outside its
// tree runs from the packed copy alone.
#include <elf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

using testsupport::isRefusal;
using testsupport::packProgram;
using testsupport::runProcess;
using testsupport::runVandolin;
using testsupport::ScratchDir;
using testsupport::snapshotTree;
using testsupport::vandolinBinary;
using testsupport::writeFile;

namespace fs = std::filesystem;

const testsupport::RunOptions noLibraryPath = testsupport::withEnv({{"LD_LIBRARY_PATH", std::nullopt}});

// app/bin/prog needs libown.so, in app/lib, found through $ORIGIN; libtree.so,
// in app/plugins, found by nothing but its place in the tree; and
// libgreet.so, outside the tree, through an absolute run path.
class PortableFixture {
 public:
  explicit PortableFixture(const ScratchDir& scratch) : s_(scratch) {
    for (const char* dir : {"app/bin", "app/lib", "app/plugins", "outside"}) fs::create_directories(s_ / dir);
    writeFile(s_ / "greet.c", "int greet(void) { return 7; }\n");
    writeFile(s_ / "own.c", "int greet(void);\nint own(void) { return greet() * 5; }\n");
    writeFile(s_ / "tree.c", "int tree(void) { return 1; }\n");
    writeFile(s_ / "main.c",
              "#include <stdio.h>\nint own(void); int tree(void);\n"
              // Megabytes of data: the edits at the file's start and its
              // section headers at its end lie in different pieces read.
              "const char ballast[3 << 20] = {1};\n"
              "int main(void) { printf(\"own=%d tree=%d\\n\", own(), tree()); return ballast[1 << 20]; }\n");
    cc({"-shared", "-fPIC", "-o", s_ / "outside/libgreet.so", s_ / "greet.c"});
    cc({"-shared", "-fPIC", "-o", s_ / "app/lib/libown.so", s_ / "own.c", "-L" + s_ / "outside", "-lgreet",
        "-Wl,-rpath," + s_ / "outside"});
    cc({"-shared", "-fPIC", "-o", s_ / "app/plugins/libtree.so", s_ / "tree.c"});
    cc({"-o", s_ / "app/bin/prog", s_ / "main.c", "-L" + s_ / "app/lib", "-L" + s_ / "app/plugins", "-lown",
        "-ltree", "-Wl,-rpath,$ORIGIN/../lib", "-Wl,-rpath-link," + s_ / "outside"});
  }

  void cc(std::vector<std::string> command) {
    command.insert(command.begin(), "cc");
    auto result = runProcess(command);
    ASSERT_EQ(result.exitCode(), 0) << result.describe();
  }

 private:
  const ScratchDir& s_;
};


// Runs root/prog.run in a root that holds nothing but root itself (with its
// /proc and /tmp): no shell, no C library, no loader. Status 77 when this
// machine cannot make such a root.
testsupport::ProcessResult runInEmptyRoot(const std::string& root) {
  return testsupport::runInChild(
      [&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0 || chroot(root.c_str()) != 0 ||
            chdir("/") != 0) {
          std::fprintf(stderr, "no empty root: %s\n", std::strerror(errno));
          _exit(77);
        }
        execl("/prog.run", "prog.run", static_cast<char*>(nullptr));
        std::fprintf(stderr, "exec: %s\n", std::strerror(errno));
        _exit(126);
      },
      testsupport::withEnv({{"TMPDIR", "/tmp"}, {"LD_LIBRARY_PATH", std::nullopt}}));
}

TEST(PortablePackTest, RunsWithOnlyTheCarriedLibraries) {
  ScratchDir s;
  PortableFixture fixture(s);
  auto before = snapshotTree(s / "app", true);
  auto listed = runVandolin({"pack", s / "app", "-o", s / "prog.run", "--main", "bin/prog", "--portable", "-n"});
  packProgram(s / "app", s / "prog.run", {"--main", "bin/prog", "--portable"});
  EXPECT_EQ(snapshotTree(s / "app", true), before) << "APPDIR changed";

  // Carried: what lies outside, with the file that needed it first; the
  // tree's own libraries are not carried again.
  auto list = runVandolin({"list", s / "prog.run"});
  for (const std::string& text : {listed.out, list.out}) {
    EXPECT_NE(text.find("  libgreet.so  needed by lib/libown.so  (from "), std::string::npos) << text;
    EXPECT_NE(text.find("  libc.so.6  needed by "), std::string::npos) << text;
    EXPECT_NE(text.find("  ld-linux-x86-64.so.2  needed by bin/prog  (from "), std::string::npos) << text;
    EXPECT_EQ(text.find("libown.so  needed by"), std::string::npos) << text;
    EXPECT_EQ(text.find("libtree.so  needed by"), std::string::npos) << text;
  }
  auto json = runVandolin({"list", "--json", s / "prog.run"});
  EXPECT_NE(json.out.find("\n  \"carried\": [\n    {\"name\": \"ld-linux-x86-64.so.2\", \"needed_by\": \"bin/prog\", "),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("{\"name\": \"libgreet.so\", \"needed_by\": \"lib/libown.so\", \"source\": \"" +
                          fs::canonical(s / "outside/libgreet.so").string() + "\"}"),
            std::string::npos)
      << json.out;

  // Without the library outside and without LD_LIBRARY_PATH, only the
  // carried copy and the run paths written into the packed copies are left.
  fs::rename(s / "outside", s / "gone");
  fs::rename(s / "app", s / "app.gone");
  auto ran = runProcess({s / "prog.run"}, noLibraryPath);
  EXPECT_EQ(ran.exitCode(), 0) << ran.describe();
  EXPECT_EQ(ran.out, "own=35 tree=1\n");
}

// The tree unpacked into a root that holds nothing else, run by its carried
// loader: no library of the machine is there to be found.
TEST(PortablePackTest, RunsInAnEmptyRootThroughTheCarriedLoader) {
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  ScratchDir s;
  PortableFixture fixture(s);
  packProgram(s / "app", s / "prog.run", {"--main", "bin/prog", "--portable"});
  runVandolin({"extract", s / "prog.run", s / "root/app", "--quiet"});
  // extract, like a run, names the carried loader as the interpreter.
  auto direct = runProcess({s / "root/app/bin/prog"}, noLibraryPath);
  EXPECT_EQ(direct.exitCode(), 0) << direct.describe();
  EXPECT_EQ(direct.out, "own=35 tree=1\n");
  auto ran = testsupport::runInChild([&] {
    if (chroot((s / "root").c_str()) != 0 || chdir("/") != 0) {
      std::fprintf(stderr, "chroot: %s\n", std::strerror(errno));
      _exit(77);
    }
    execl("/app/.vandolin-lib/ld-linux-x86-64.so.2", "ld.so", "/app/bin/prog", static_cast<char*>(nullptr));
    std::fprintf(stderr, "exec: %s\n", std::strerror(errno));
    _exit(126);
  });
  if (ran.exitCode() == 77) GTEST_SKIP() << ran.err;
  EXPECT_EQ(ran.exitCode(), 0) << ran.describe();
  EXPECT_EQ(ran.out, "own=35 tree=1\n");
}

// Found from the files alone: no ldd, no loader, nothing else started; and
// the same tree gives the same bytes.
TEST(PortablePackTest, StartsNoOtherProgramAndGivesTheSameBytes) {
  if (runProcess({"sh", "-c", "command -v strace"}).exitCode() != 0) GTEST_SKIP() << "strace is missing";
  ScratchDir s;
  PortableFixture fixture(s);
  packProgram(s / "app", s / "first.run", {"--main", "bin/prog", "--portable"});
  // LeakSanitizer cannot run under a tracer.
  auto traced = runProcess({"strace", "-f", "-qq", "-e", "trace=execve", "-o", s / "trace", vandolinBinary(), "pack",
                            s / "app", "-o", s / "second.run", "--main", "bin/prog", "--portable", "--quiet"},
                           testsupport::withEnv({{"ASAN_OPTIONS", "detect_leaks=0"}}));
  ASSERT_EQ(traced.exitCode(), 0) << traced.describe();
  std::string trace = testsupport::readFile(s / "trace");
  size_t execs = 0;
  for (size_t at = trace.find("execve("); at != std::string::npos; at = trace.find("execve(", at + 1)) ++execs;
  EXPECT_EQ(execs, 1u) << trace;
  EXPECT_TRUE(testsupport::readFile(s / "first.run") == testsupport::readFile(s / "second.run"));
}

// The packed program alone in a root with /proc and /tmp: no shell, no C
// library, no loader. Its executables start with the carried loader, which
// the launcher names for the run; one of them starts another.
TEST(PortablePackTest, RunsInARootWithNothingButItself) {
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  ScratchDir s;
  fs::create_directories(s / "app/bin");
  writeFile(s / "first.c",
            "#include <libgen.h>\n#include <stdio.h>\n#include <string.h>\n#include <unistd.h>\n"
            "int main(void) {\n"
            "  char self[4096] = {0}, next[4200];\n"
            "  if (readlink(\"/proc/self/exe\", self, sizeof self - 1) < 0) return 3;\n"
            "  printf(\"first is %s\\n\", strrchr(self, '/') + 1);\n"
            "  fflush(stdout);\n"
            "  snprintf(next, sizeof next, \"%s/second\", dirname(self));\n"
            "  execl(next, \"second\", (char*)0);\n"
            "  perror(next);\n"
            "  return 4;\n"
            "}\n");
  writeFile(s / "second.c", "#include <stdio.h>\nint main(void) { puts(\"second ran\"); return 0; }\n");
  for (const char* name : {"first", "second"}) {
    auto built = runProcess({"cc", "-o", s / ("app/bin/" + std::string(name)), s / (std::string(name) + ".c")});
    ASSERT_EQ(built.exitCode(), 0) << built.describe();
  }
  fs::create_directories(s / "root/proc");
  fs::create_directories(s / "root/tmp");
  packProgram(s / "app", s / "root/prog.run",
              {"--main", "bin/first", "--portable", "--extraction-spec", "{TEMP}/run-{PID}"});
  auto ran = runInEmptyRoot(s / "root");
  if (ran.exitCode() == 77) GTEST_SKIP() << ran.err;
  EXPECT_EQ(ran.exitCode(), 0) << ran.describe();
  EXPECT_EQ(ran.out, "first is first\nsecond ran\n");
  EXPECT_TRUE(fs::is_empty(s / "root/tmp")) << "the run left its directory";
}

// A program whose ELF interpreter names ld.so relative to the run's
// directory, in the linker's room of some 28 bytes: any run directory makes
// it too long.
std::string programWithARelativeInterpreter(const ScratchDir& s) {
  writeFile(s / "main.c", "#include <stdio.h>\nint main(void) { puts(\"it ran\"); return 0; }\n");
  auto built = runProcess({"cc", "-o", s / "prog", s / "main.c"});
  EXPECT_EQ(built.exitCode(), 0) << built.describe();
  std::string elf = testsupport::readFile(s / "prog");
  Elf64_Ehdr header;
  std::memcpy(&header, elf.data(), sizeof header);
  bool found = false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, elf.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_INTERP) continue;
    std::string name = "ld.so";
    name.resize(segment.p_filesz, '\0');
    elf.replace(segment.p_offset, segment.p_filesz, name);
    found = true;
  }
  EXPECT_TRUE(found) << "no PT_INTERP in a program cc built";
  return elf;
}

// A script whose #! line has a room of 40 bytes, too short for a deep cache.
std::string scriptWithAShortRoom(const ScratchDir&) {
  std::string script = "#!bin/interp -x";
  script.resize(40, ' ');
  return script + "\necho it ran\n";
}

// The launcher writes the run's directory into the rooms of the interpreter
// and of #! lines; when it does not fit, one line names the room and the
// file, nothing runs and the run leaves nothing.
struct RoomTooSmall {
  const char* name;
  std::string (*file)(const ScratchDir&);
  const char* entryName;
  const char* roomOption;
  const char* cacheHome;  // below the scratch directory
  std::string messageStart;  // before the run's directory
  std::string messageEnd;
};

const RoomTooSmall roomsTooSmall[] = {
    {"interpreter", programWithARelativeInterpreter, "prog", "--interpreter-room", "cache",
     "Error, the extraction directory's path is too long for the program interpreter of ", "/prog.\n"},
    {"script_line", scriptWithAShortRoom, "run", "--script-room", "cache/deep/deeper/deepest",
     "Error, the extraction directory's path is too long for the #! line of ",
     "/run (the kernel reads 256 bytes of it).\n"},
};

class RoomTooSmallTest : public testing::TestWithParam<RoomTooSmall> {};

TEST_P(RoomTooSmallTest, StopsTheRunBeforeAnythingRuns) {
  const RoomTooSmall& c = GetParam();
  ScratchDir s;
  std::string file = c.file(s);
  ASSERT_FALSE(testing::Test::HasFailure());
  writeFile(s / "data", testsupport::container(testsupport::zstdFrame(
                            testsupport::entryStream({{c.entryName, file, true}}))));
  testsupport::linkProgram(s / "data", s / "prog.run", {c.roomOption, "0"});
  fs::create_directories(s / c.cacheHome);
  auto ran = runProcess({s / "prog.run"}, testsupport::withEnv({{"XDG_CACHE_HOME", s / c.cacheHome}}));
  EXPECT_EQ(ran.exitCode(), 2) << ran.describe();
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with(c.messageStart + s / c.cacheHome + "/vandolin/")) << ran.err;
  EXPECT_TRUE(ran.err.ends_with(c.messageEnd)) << ran.err;
  EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  EXPECT_TRUE(fs::is_empty(s / (std::string(c.cacheHome) + "/vandolin"))) << "the run left its directory";
}

INSTANTIATE_TEST_SUITE_P(Rooms, RoomTooSmallTest, testing::ValuesIn(roomsTooSmall),
                         [](const testing::TestParamInfo<RoomTooSmall>& info) { return std::string(info.param.name); });

// A kept tree is unpacked elsewhere and then moved: the launcher names its
// final place in the rooms, so it runs in an empty root, again and again
// without unpacking, its contents checked around the rooms (which hold where
// it lies) with verify; a damaged one is replaced.
TEST(PortablePackTest, AKeptTreeRunsInAnEmptyRootTwice) {
  ScratchDir s;
  PortableFixture fixture(s);
  for (const char* mode : {"--reuse", "--reuse=verify"}) {
    SCOPED_TRACE(mode);
    std::string program = s / (std::string(mode + 2) + ".run");
    packProgram(s / "app", program, {"--main", "bin/prog", "--portable", mode});
    std::string tmp = s / (std::string(mode + 2) + "-tmp");
    fs::create_directories(tmp);
    auto env = testsupport::withEnv({{"HOME", "/nonexistent"}, {"XDG_CACHE_HOME", std::nullopt}});
    std::optional<ino_t> treeInode;
    std::string tree;
    std::string damaged;
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      auto ran = testsupport::tryProgram(program, {}, env, tmp);
      if (!ran) GTEST_SKIP() << "this machine cannot make an empty root";
      EXPECT_EQ(ran->exitCode(), 0) << ran->describe();
      EXPECT_EQ(ran->out, "own=35 tree=1\n");
      std::vector<std::string> trees;
      for (const auto& entry : fs::directory_iterator(tmp + "/vandolin-" + std::to_string(geteuid()))) {
        if (entry.is_directory()) trees.push_back(entry.path());
      }
      ASSERT_EQ(trees.size(), 1u);
      tree = trees[0];
      struct stat info;
      ASSERT_EQ(stat(tree.c_str(), &info), 0);
      if (run == 1) {
        EXPECT_EQ(info.st_ino, *treeInode) << "the second run unpacked again";
      }
      std::string libc = tree + "/.vandolin-lib/libc.so.6";
      if (run == 2) {
        EXPECT_EQ(testsupport::readFile(libc) == damaged, std::string(mode) == "--reuse")
            << "verify kept a damaged tree, or check replaced one it cannot tell";
      }
      treeInode = info.st_ino;
      if (run == 1) {
        // Damage outside the rooms: a byte of the C library, size kept.
        damaged = testsupport::readFile(libc);
        damaged[damaged.size() - 1] ^= 1;
        writeFile(libc, damaged, 0755);
      }
    }
  }
}

// A library the program opens by name, from a directory of the tree named
// with --library-dir, is found in an empty root, and so are the libraries it
// needs from outside; without the flag nothing finds it there.
TEST(PortablePackTest, ALibraryOpenedByNameFromALibraryDirRunsInAnEmptyRoot) {
  ScratchDir s;
  for (const char* dir : {"app/bin", "app/plugins", "outside"}) fs::create_directories(s / dir);
  writeFile(s / "dep.c", "int dep(void) { return 6; }\n");
  writeFile(s / "plug.c", "int dep(void);\nint plug(void) { return dep() * 7; }\n");
  writeFile(s / "main.c",
            "#include <dlfcn.h>\n#include <stdio.h>\n"
            "int main(void) {\n"
            "  void* plugin = dlopen(\"libplug.so\", RTLD_NOW);\n"
            "  if (!plugin) { printf(\"dlopen: %s\\n\", dlerror()); return 1; }\n"
            "  int (*plug)(void) = (int (*)(void))dlsym(plugin, \"plug\");\n"
            "  printf(\"plug=%d\\n\", plug());\n"
            "  return 0;\n"
            "}\n");
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"cc", "-shared", "-fPIC", "-o", s / "outside/libdep.so", s / "dep.c"},
        std::vector<std::string>{"cc", "-shared", "-fPIC", "-o", s / "app/plugins/libplug.so", s / "plug.c",
                                 "-L" + s / "outside", "-ldep", "-Wl,-rpath," + s / "outside"},
        std::vector<std::string>{"cc", "-o", s / "app/bin/prog", s / "main.c", "-ldl"}}) {
    auto built = runProcess(command);
    ASSERT_EQ(built.exitCode(), 0) << built.describe();
  }
  packProgram(s / "app", s / "with.run", {"--main", "bin/prog", "--portable", "--library-dir", "plugins/"});
  packProgram(s / "app", s / "without.run", {"--main", "bin/prog", "--portable"});
  auto listed = runVandolin({"list", s / "with.run"});
  EXPECT_NE(listed.out.find("  libdep.so  needed by plugins/libplug.so  (from "), std::string::npos) << listed.out;

  auto with = testsupport::tryProgram(s / "with.run");
  if (!with) GTEST_SKIP() << "this machine cannot make an empty root";
  EXPECT_EQ(with->exitCode(), 0) << with->describe();
  EXPECT_EQ(with->out, "plug=42\n");
  auto without = testsupport::tryProgram(s / "without.run");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->exitCode(), 1) << without->describe();
  EXPECT_NE(without->out.find("dlopen: libplug.so: cannot open shared object file"), std::string::npos)
      << without->out;

  // Only a directory of the tree, and one that is not --portable's own.
  for (const char* given : {"../outside", "missing", "/usr/lib", ".", ".vandolin-lib"}) {
    SCOPED_TRACE(given);
    auto refused = runProcess({vandolinBinary(), "pack", s / "app", "-o", s / "refused.run", "--main", "bin/prog",
                               "--portable", "--library-dir", given});
    EXPECT_TRUE(isRefusal(refused, s / "refused.run"));
    EXPECT_NE(refused.err.find("--library-dir "), std::string::npos) << refused.err;
  }
}

// The carried C library finds its conversion modules and a locale in the
// tree only through variables naming the run's directory, which --env sets:
// iconv and setlocale work in an empty root with them and fail without.
TEST(PortablePackTest, IconvAndALocaleFromTheTreeThroughEnv) {
  const std::string gconv = "/usr/lib/x86_64-linux-gnu/gconv";
  const std::string locale = "/usr/lib/locale/C.utf8";
  for (const std::string& needed : {gconv + "/ISO8859-15.so", gconv + "/UTF-16.so", gconv + "/gconv-modules", locale}) {
    if (!fs::exists(needed)) GTEST_SKIP() << needed << " is missing on this machine";
  }
  ScratchDir s;
  fs::create_directories(s / "app/bin");
  fs::create_directories(s / "app/gconv");
  fs::create_directories(s / "app/locale");
  for (const char* name : {"ISO8859-15.so", "UTF-16.so", "gconv-modules"}) {
    fs::copy_file(gconv + "/" + name, s / ("app/gconv/" + std::string(name)));
  }
  if (fs::exists(gconv + "/gconv-modules.d")) {
    fs::copy(gconv + "/gconv-modules.d", s / "app/gconv/gconv-modules.d", fs::copy_options::recursive);
  }
  fs::copy(locale, s / "app/locale/C.utf8", fs::copy_options::recursive);
  writeFile(s / "main.c",
            "#include <iconv.h>\n#include <locale.h>\n#include <stdio.h>\n#include <wchar.h>\n"
            "int main(void) {\n"
            "  if (!setlocale(LC_ALL, \"C.UTF-8\")) { puts(\"no locale\"); return 1; }\n"
            "  printf(\"%d\\n\", (int)mbrlen(\"\\xe2\\x82\\xac\", 3, NULL));\n"
            "  iconv_t to = iconv_open(\"UTF-16LE\", \"ISO-8859-15\");\n"
            "  if (to == (iconv_t)-1) { perror(\"iconv_open\"); return 2; }\n"
            "  char in[] = \"\\xa4!\", out[8];\n"
            "  char *from = in, *into = out;\n"
            "  size_t left = 2, room = sizeof out;\n"
            "  if (iconv(to, &from, &left, &into, &room) == (size_t)-1) { perror(\"iconv\"); return 3; }\n"
            "  for (char* c = out; c < into; ++c) printf(\"%02x\", (unsigned char)*c);\n"
            "  printf(\"\\n\");\n"
            "  return 0;\n"
            "}\n");
  auto built = runProcess({"cc", "-o", s / "app/bin/convert", s / "main.c"});
  ASSERT_EQ(built.exitCode(), 0) << built.describe();
  const std::vector<std::string> common{"--main", "bin/convert", "--portable"};
  std::vector<std::string> withEnv = common;
  withEnv.insert(withEnv.end(), {"--env", "GCONV_PATH={APPDIR}/gconv", "--env", "LOCPATH={APPDIR}/locale"});
  packProgram(s / "app", s / "with.run", withEnv);
  packProgram(s / "app", s / "without.run", common);

  auto with = testsupport::tryProgram(s / "with.run");
  if (!with) GTEST_SKIP() << "this machine cannot make an empty root";
  EXPECT_EQ(with->exitCode(), 0) << with->describe();
  // The euro sign: three bytes in UTF-8, 0x20ac in UTF-16LE.
  EXPECT_EQ(with->out, "3\nac202100\n");
  auto without = testsupport::tryProgram(s / "without.run");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->exitCode(), 1) << without->describe();
  EXPECT_EQ(without->out, "no locale\n");
}

// Libraries that load plugins or data at run time get one note each naming
// what to carry and the --env that finds it; none once the tree has it or
// the variable is given, and none under --quiet.
TEST(PortablePackTest, LibrariesThatLoadDataAtRunTimeGetANote) {
  ScratchDir s;
  fs::create_directories(s / "app/bin");
  fs::copy_file("/bin/true", s / "app/bin/true");
  const std::string libc = "vandolin: note: the carried C library finds conversions (iconv) and locales";
  const std::string ssl = "vandolin: note: libssl verifies servers with the machine's CA certificates";
  const std::string python = "vandolin: note: bin/python3.11 is a Python interpreter without its standard library";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // added to the tree
    std::vector<std::string> options;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases{
      {"a C program", {}, {}, {libc}, {ssl, python}},
      {"gconv through --env", {}, {"--env", "GCONV_PATH={APPDIR}/gconv"}, {}, {libc}},
      {"quiet", {}, {"--quiet"}, {}, {libc}},
      {"libssl in the tree", {{"lib/libssl.so.3", "x"}}, {}, {libc, ssl}, {python}},
      {"libssl and its certificates", {{"lib/libssl.so.3", "x"}, {"certs/ca-certificates.crt", "x"}}, {}, {}, {ssl}},
      {"libssl with SSL_CERT_FILE", {{"lib/libssl.so.3", "x"}}, {"--env", "SSL_CERT_FILE={APPDIR}/ca.pem"}, {},
       {ssl}},
      {"python without its library", {{"bin/python3.11", "#!/bin/true\n"}}, {}, {python}, {}},
      {"python with it", {{"bin/python3.11", "#!/bin/true\n"}, {"lib/python3.11/os.pyc", "x"}}, {}, {}, {python}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app = s / (std::string("app-") + std::to_string(&c - cases.data()));
    fs::copy(s / "app", app, fs::copy_options::recursive);
    for (const auto& [name, contents] : c.files) writeFile(app + "/" + name, contents, 0755);
    std::vector<std::string> argv{vandolinBinary(), "pack", app, "-o", s / "out.run", "--main", "bin/true",
                                  "--portable", "-n"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    auto result = runProcess(argv);
    EXPECT_EQ(result.exitCode(), 0) << result.describe();
    for (const std::string& text : c.present) EXPECT_NE(result.err.find(text), std::string::npos) << result.err;
    for (const std::string& text : c.absent) EXPECT_EQ(result.err.find(text), std::string::npos) << result.err;
  }
}

TEST(PortablePackTest, AMissingLibraryNamesTheFileThatNeedsIt) {
  ScratchDir s;
  PortableFixture fixture(s);
  fs::remove(s / "outside/libgreet.so");
  auto refused = runProcess({vandolinBinary(), "pack", s / "app", "-o", s / "prog.run", "--main", "bin/prog", "--portable"});
  EXPECT_TRUE(isRefusal(refused, s / "prog.run"));
  EXPECT_EQ(refused.err,
            "vandolin: lib/libown.so needs libgreet.so, which is not found; --allow-missing packs without it\n");

  auto allowed = runProcess({vandolinBinary(), "pack", s / "app", "-o", s / "prog.run", "--main", "bin/prog",
                             "--portable", "--allow-missing", "--quiet"});
  EXPECT_EQ(allowed.exitCode(), 0) << allowed.describe();
  EXPECT_EQ(allowed.err, "vandolin: warning: lib/libown.so needs libgreet.so, which is not found; it is not carried\n");
  EXPECT_TRUE(fs::exists(s / "prog.run"));

  auto strict = runProcess({vandolinBinary(), "pack", s / "app", "-o", s / "strict.run", "--main", "bin/prog",
                            "--portable", "--allow-missing", "--strict"});
  EXPECT_EQ(strict.exitCode(), 1) << strict.describe();
  EXPECT_FALSE(fs::exists(s / "strict.run"));
}

TEST(PortablePackTest, ExcludeLeavesALibraryOut) {
  ScratchDir s;
  PortableFixture fixture(s);
  auto listed = runVandolin(
      {"pack", s / "app", "-o", s / "prog.run", "--main", "bin/prog", "--portable", "--exclude", "libgreet*", "-n"});
  EXPECT_EQ(listed.out.find("libgreet.so"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("  libc.so.6  needed by "), std::string::npos) << listed.out;
}

TEST(PortablePackTest, ATreeWithItsOwnCarriedDirectoryIsRefused) {
  ScratchDir s;
  writeFile(s / "app/run", "#!/bin/sh\n", 0755);
  writeFile(s / "app/.vandolin-lib/x", "");
  auto refused = runProcess({vandolinBinary(), "pack", s / "app", "-o", s / "out.run", "--portable"});
  EXPECT_TRUE(isRefusal(refused, s / "out.run"));
  EXPECT_NE(refused.err.find(".vandolin-lib"), std::string::npos) << refused.err;
}

// A library needed under the name of the list the packer writes beside the
// carried libraries, found through DT_RUNPATH: packing it would write that
// name twice, which extract and a run refuse; the pack is refused instead.
TEST(PortablePackTest, ALibraryNamedLikeTheCarriedListIsRefused) {
  ScratchDir s;
  fs::create_directories(s / "outside");
  fs::create_directories(s / "app");
  writeFile(s / "lib.c", "int answer(void) { return 42; }\n");
  writeFile(s / "main.c", "int answer(void);\nint main(void) { return answer() == 42 ? 0 : 1; }\n");
  auto library = runProcess({"cc", "-shared", "-fPIC", "-Wl,-soname,carried.txt", "-o", s / "outside/carried.txt",
                             s / "lib.c"});
  ASSERT_EQ(library.exitCode(), 0) << library.describe();
  auto program = runProcess({"cc", "-o", s / "app/run", s / "main.c", s / "outside/carried.txt",
                             "-Wl,--enable-new-dtags,-rpath," + s / "outside"});
  ASSERT_EQ(program.exitCode(), 0) << program.describe();
  ASSERT_EQ(runProcess({s / "app/run"}).exitCode(), 0) << "the fixture does not run where it was built";

  auto refused = runProcess({vandolinBinary(), "pack", s / "app", "-o", s / "prog.run", "--portable"});
  EXPECT_TRUE(isRefusal(refused, s / "prog.run"));
  EXPECT_EQ(refused.err, "vandolin: run needs a library named carried.txt (" + s / "outside/carried.txt" +
                             "), which --portable cannot carry: .vandolin-lib/carried.txt is the list of the "
                             "carried libraries\n");
}

// A carried interpreter, reached as a venv reaches it (bin/interp, a link
// to the machine's file), named by its outside path in the main program's
// #! line and through /usr/bin/env in another script's. It prints its
// arguments (the run's directory shown as "TOP"), whether it runs from the
// tree, and, run for the main program, starts the other script.
class ScriptFixture {
 public:
  explicit ScriptFixture(const ScratchDir& s) {
    fs::create_directories(s / "outside");
    fs::create_directories(s / "app/bin");
    writeFile(s / "interp.c",
              "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n#include <unistd.h>\n"
              "int main(int argc, char** argv) {\n"
              "  char self[4096] = {0};\n"
              "  if (readlink(\"/proc/self/exe\", self, sizeof self - 1) < 0) return 3;\n"
              "  const char* top = getenv(\"VANDOLIN_APPDIR\");\n"
              "  size_t n = top ? strlen(top) : 0;\n"
              "  printf(\"from the tree: %d;\", n > 0 && strncmp(self, top, n) == 0);\n"
              "  for (int i = 1; i < argc; ++i)\n"
              "    printf(\" [%s%s]\", n > 0 && strncmp(argv[i], top, n) == 0 ? \"TOP\" : \"\",\n"
              "           n > 0 && strncmp(argv[i], top, n) == 0 ? argv[i] + n : argv[i]);\n"
              "  printf(\"\\n\");\n"
              "  fflush(stdout);\n"
              "  size_t length = strlen(argv[argc - 1]);\n"
              "  if (length < 4 || strcmp(argv[argc - 1] + length - 4, \"/run\") != 0) return 0;\n"
              "  char next[4200];\n"
              "  snprintf(next, sizeof next, \"%.*s/tools/second\", (int)(length - 4), argv[argc - 1]);\n"
              "  execl(next, next, (char*)0);\n"
              "  perror(next);\n"
              "  return 4;\n"
              "}\n");
    interpreter = s / "outside/interp";
    auto built = runProcess({"cc", "-o", interpreter, s / "interp.c"});
    EXPECT_EQ(built.exitCode(), 0) << built.describe();
    fs::create_symlink(interpreter, s / "app/bin/interp");
    writeFile(s / "app/run", "#!" + interpreter + "  -x \n", 0755);
    writeFile(s / "app/tools/second", "#!/usr/bin/env interp\n", 0755);
    writeFile(s / "app/tools/shell", "#!/bin/sh\necho shell\n", 0755);
    // As a venv's scripts name its interpreter: by its place in the tree.
    writeFile(s / "app/tools/third", "#!" + s / "app/bin/interp\n", 0755);
    writeFile(s / "app/data/notes.pl", "#!/usr/bin/perl\n", 0644);  // not executable: never looked at
  }
  std::string interpreter;
};

// Which #! lines warn: without --portable the machine's own programs are
// used, a shell being on nearly every machine; with it every one the tree
// does not carry, a kept tree's alike.
TEST(PortablePackTest, ScriptsNamingAnInterpreterOutsideTheTreeWarn) {
  ScratchDir s;
  ScriptFixture fixture(s);
  const std::string run = "vandolin: warning: run: its #! line names " + fixture.interpreter;
  const std::string second = "vandolin: warning: tools/second: its #! line names /usr/bin/env interp";
  const std::string shell = "vandolin: warning: tools/shell: its #! line names /bin/sh";
  const std::string third = "vandolin: warning: tools/third: its #! line names " + s / "app/bin/interp";
  const std::string link = "vandolin: warning: link " + s / "app/bin/interp -> ";
  const std::string note = "vandolin: note: link bin/interp -> " + fixture.interpreter +
                           " leads out of the tree; --portable carries " + fixture.interpreter + " in its place\n";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> present, absent;
  } cases[] = {
      {{}, {run, second, third, link}, {shell, "notes.pl", "note:"}},
      {{"--portable"}, {shell, note}, {run, second, third, link, "notes.pl"}},
      {{"--portable", "--reuse"}, {shell, note}, {run, second, third, link, "notes.pl"}},
  };
  for (const Case& test : cases) {
    std::vector<std::string> argv{vandolinBinary(), "pack", s / "app", "-o", s / "out.run", "--main", "run", "-n"};
    argv.insert(argv.end(), test.options.begin(), test.options.end());
    auto result = runProcess(argv);
    SCOPED_TRACE(testing::PrintToString(test.options));
    EXPECT_EQ(result.exitCode(), 0) << result.describe();
    for (const std::string& text : test.present) EXPECT_NE(result.err.find(text), std::string::npos) << text << "\n" << result.err;
    for (const std::string& text : test.absent) EXPECT_EQ(result.err.find(text), std::string::npos) << text << "\n" << result.err;
  }
  auto strict = runProcess({vandolinBinary(), "pack", s / "app", "-o", s / "out.run", "--main", "run", "--portable", "--strict"});
  EXPECT_EQ(strict.exitCode(), 1) << strict.describe();
  EXPECT_FALSE(fs::exists(s / "out.run"));
  EXPECT_TRUE(strict.err.ends_with("vandolin: 1 warning with --strict; nothing was written\n")) << strict.err;
}

// A dynamic main program starts with the machine's loader: pack says so,
// unless --portable carries it.
TEST(PortablePackTest, AMainProgramNeedingTheMachinesLoaderWarns) {
  ScratchDir s;
  fs::create_directories(s / "app");
  fs::copy_file("/bin/true", s / "app/true");
  const std::string warning = "vandolin: warning: true: it needs the program interpreter /lib";
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "--portable" : "plain");
    std::vector<std::string> argv{vandolinBinary(), "pack", s / "app", "-o", s / "out.run", "-n"};
    if (portable) argv.push_back("--portable");
    auto result = runProcess(argv);
    EXPECT_EQ(result.exitCode(), 0) << result.describe();
    EXPECT_EQ(result.err.find(warning) != std::string::npos, !portable) << result.err;
  }
}

// With --portable the main program must start where nothing is installed:
// a #! naming an interpreter the tree does not carry refuses the pack, a
// kept tree's too.
TEST(PortablePackTest, AMainScriptWhoseInterpreterIsNotCarriedRefusesAPortablePack) {
  ScratchDir s;
  testsupport::writeFile(s / "app/run", "#!/bin/sh\necho hi\n", 0755);
  const std::string line = "run: its #! line names /bin/sh";
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string expected;
  } cases[] = {
      {{"--portable"}, 1, "vandolin: " + line + ", which the tree does not carry"},
      {{"--portable", "--reuse"}, 1, "vandolin: " + line + ", which the tree does not carry"},
      {{}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> argv{vandolinBinary(), "pack", s / "app", "-o", s / "out.run", "-n"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    auto result = runProcess(argv);
    EXPECT_EQ(result.exitCode(), c.status) << result.describe();
    if (c.expected.empty()) {
      EXPECT_EQ(result.err.find(line), std::string::npos) << result.err;
    } else {
      EXPECT_TRUE(result.err.starts_with(c.expected)) << result.err;
    }
  }
}

// With --portable the scripts start with the carried interpreter, which the
// launcher (and extract) names for the directory written: in a root that
// holds nothing but the packed program and /proc.
TEST(PortablePackTest, ScriptsStartWithTheCarriedInterpreter) {
  ScratchDir s;
  ScriptFixture fixture(s);
  fs::remove(s / "app/tools/shell");
  fs::create_directories(s / "root/proc");
  fs::create_directories(s / "root/tmp");
  packProgram(s / "app", s / "root/prog.run", {"--main", "run", "--portable", "--strict", "--extraction-spec", "{TEMP}/run-{PID}"});

  runVandolin({"extract", s / "root/prog.run", s / "tree", "--quiet"});
  std::string line = testsupport::readFile(s / "tree/run");
  EXPECT_TRUE(line.starts_with("#!" + s / "tree/bin/interp -x ")) << line;
  EXPECT_EQ(line.size(), 256u);
  for (const char* script : {"tools/second", "tools/third"}) {
    auto extracted = runProcess({s / ("tree/" + std::string(script)), "arg"});
    EXPECT_EQ(extracted.exitCode(), 0) << extracted.describe();
    EXPECT_EQ(extracted.out, "from the tree: 0; [" + s / ("tree/" + std::string(script)) + "] [arg]\n");
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s / "tree/bin/interp")));

  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  auto ran = runInEmptyRoot(s / "root");
  if (ran.exitCode() == 77) GTEST_SKIP() << ran.err;
  EXPECT_EQ(ran.exitCode(), 0) << ran.describe();
  EXPECT_EQ(ran.out, "from the tree: 1; [-x] [TOP/run]\nfrom the tree: 1; [TOP/tools/second]\n");
  EXPECT_TRUE(fs::is_empty(s / "root/tmp")) << "the run left its directory";
}

// A tree whose main program is a script started by the shell the tree
// carries (a copy of dash), through a #! line the launcher completes with
// the run's directory. Where that path holds a byte at which the kernel cuts
// the line, the line would start whatever lies at the path before it: here
// an executable planted at that prefix, which must never run. A run either
// unpacks where no byte cuts (the default place's fallback) or is refused,
// before anything is written, with one line that names the cause and the
// remedy.
TEST(PortablePackTest, ABlankInTheRunsPathNeverStartsAnotherFile) {
  if (!fs::exists("/bin/dash")) GTEST_SKIP() << "no dash to carry";
  ScratchDir s;
  for (const char* app : {"app/bin", "shell-app/bin"}) {
    fs::create_directories(s / app);
    fs::copy_file("/bin/dash", s / (std::string(app) + "/sh"));
  }
  writeFile(s / "app/run", "#!/usr/bin/env sh\necho \"from $VANDOLIN_APPDIR\"\n", 0755);
  // Every place below whose path holds a blank begins "<places>/my" before it.
  const std::string places = s / "places";
  const std::string planted = places + "/planted.log";
  writeFile(places + "/my", "#!/bin/sh\necho \"$@\" >> " + planted + "\n", 0755);
  for (const char* dir : {"home", "cache", "tmp", "work", "my tmp", "my\ttmp", "my\ntmp", "my home", "my\tcache",
                          "my\ncache", "my dir", "my prog"}) {
    fs::create_directories(places + "/" + dir);
  }
  auto portable = [&](const std::string& app, const std::string& output, const std::string& main,
                      const std::string& spec) {
    std::vector<std::string> args{"--portable", "--main", main, "--quiet"};
    if (!spec.empty()) args.insert(args.end(), {"--extraction-spec", spec});
    return testsupport::packProgram(s / app, output, args);
  };
  const std::string byDefault = portable("app", s / "default.run", "run", "");
  const std::string inTemp = portable("app", s / "temp.run", "run", "{TEMP}/p-{PID}");
  const std::string besideItself = portable("app", places + "/my prog/beside.run", "run", "{PROGRAM_DIR}/p-{PID}");
  const std::string relative = portable("app", s / "relative.run", "run", "rel/p-{PID}");
  // No #! line to cut: only the loader's room, which takes any bytes.
  const std::string shellOnly = portable("shell-app", s / "shell.run", "bin/sh", "{TEMP}/p-{PID}");

  using Env = std::map<std::string, std::optional<std::string>>;
  const std::string fallback = places + "/tmp/vandolin-" + std::to_string(geteuid());
  struct Case {
    const char* name;
    std::string program;
    Env env;
    std::string workingDirectory;
    std::string directory;  // where it runs, PID standing for the launcher's; empty when refused
    std::string refusal;    // the line, PID likewise
  };
  auto refusal = [](const std::string& shown, const char* cut, const char* advice) {
    return "Error, refusing to extract to '" + shown + "': the kernel would cut the #! lines of the program's " +
           "scripts at the " + cut + " in its path and start another file; " + advice + ".\n";
  };
  const char* tempAdvice = "set TMPDIR to another place";
  const char* defaultAdvice = "set XDG_CACHE_HOME or TMPDIR to another place";
  const std::vector<Case> cases{
      {"TMPDIR with a space", inTemp, {{"TMPDIR", places + "/my tmp"}}, "", "",
       refusal(places + "/my tmp/p-PID", "space", tempAdvice)},
      {"TMPDIR with a tab", inTemp, {{"TMPDIR", places + "/my\ttmp"}}, "", "",
       refusal(places + "/my\\x09tmp/p-PID", "tab", tempAdvice)},
      {"TMPDIR with a newline", inTemp, {{"TMPDIR", places + "/my\ntmp"}}, "", "",
       refusal(places + "/my\\x0atmp/p-PID", "newline", tempAdvice)},
      {"HOME with a space: the fallback", byDefault, {{"HOME", places + "/my home"}, {"XDG_CACHE_HOME", std::nullopt}},
       "", fallback + "/PID", ""},
      {"XDG_CACHE_HOME with a tab: the fallback", byDefault, {{"XDG_CACHE_HOME", places + "/my\tcache"}}, "",
       fallback + "/PID", ""},
      {"XDG_CACHE_HOME with a newline, TMPDIR with a space", byDefault,
       {{"XDG_CACHE_HOME", places + "/my\ncache"}, {"TMPDIR", places + "/my tmp"}}, "", "",
       refusal(places + "/my tmp/vandolin-" + std::to_string(geteuid()) + "/PID", "space", defaultAdvice)},
      {"TMPDIR with a space, a clean cache", byDefault, {{"TMPDIR", places + "/my tmp"}}, "",
       places + "/cache/vandolin/PID", ""},
      {"{PROGRAM_DIR} with a space", besideItself, {}, "", "",
       refusal(places + "/my prog/p-PID", "space", "move the program to another place")},
      {"a relative spec from a directory with a space", relative, {}, places + "/my dir", "",
       refusal(places + "/my dir/rel/p-PID", "space",
               "the program must be packed with an extraction spec that names another place")},
      {"a relative spec, made absolute", relative, {}, places + "/work", places + "/work/rel/p-PID", ""},
      {"no #! line: a space changes nothing", shellOnly, {{"TMPDIR", places + "/my tmp"}}, "",
       places + "/my tmp/p-PID", ""},
  };
  auto withPid = [](std::string text, pid_t pid) {
    for (size_t at = text.find("PID"); at != std::string::npos; at = text.find("PID", at)) {
      text.replace(at, 3, std::to_string(pid));
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RunOptions options;
    options.env = {{"HOME", places + "/home"}, {"XDG_CACHE_HOME", places + "/cache"}, {"TMPDIR", places + "/tmp"},
                   {"LD_LIBRARY_PATH", std::nullopt}};
    for (const auto& [name, value] : c.env) options.env[name] = value;
    options.workingDirectory = c.workingDirectory;
    const auto before = snapshotTree(places, true);
    std::vector<std::string> argv{c.program};
    if (c.program == shellOnly) argv.insert(argv.end(), {"-c", "echo \"from $VANDOLIN_APPDIR\""});
    testsupport::Process run(argv, options);
    auto result = run.finish();
    if (c.directory.empty()) {
      EXPECT_EQ(result.exitCode(), 2) << result.describe();
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, withPid(c.refusal, run.pid()));
      EXPECT_EQ(snapshotTree(places, true), before) << "nothing may be written before the refusal";
    } else {
      const std::string directory = withPid(c.directory, run.pid());
      EXPECT_EQ(result.exitCode(), 0) << result.describe();
      EXPECT_EQ(result.out, "from " + directory + "\n");
      EXPECT_FALSE(testsupport::pathExists(directory));
      EXPECT_TRUE(fs::is_empty(fs::path(directory).parent_path())) << "the run left its directory";
    }
    EXPECT_FALSE(testsupport::pathExists(planted)) << testsupport::readFile(planted);
  }

  // extract writes the same lines: a directory whose path, as the kernel
  // will read it, holds a blank is refused before anything is made.
  struct Target {
    const char* dir;
    std::string workingDirectory;
    std::string path;  // as the kernel will read it
  };
  const std::vector<Target> targets{
      {"my out/tree", places, places + "/my out/tree"},
      {"tree", places + "/my dir", places + "/my dir/tree"},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.dir);
    testsupport::RunOptions options;
    options.workingDirectory = t.workingDirectory;
    const auto before = snapshotTree(places, true);
    auto result = runProcess({vandolinBinary(), "extract", byDefault, t.dir}, options);
    EXPECT_TRUE(isRefusal(result)) << result.describe();
    EXPECT_EQ(result.err, "vandolin: refusing to extract into " + std::string(t.dir) +
                              ": the kernel would cut the #! lines of the tree's scripts at the space in its path " +
                              t.path + " and start another file; choose a directory whose path has no space, tab or " +
                              "newline\n");
    EXPECT_EQ(snapshotTree(places, true), before);
  }
  EXPECT_FALSE(testsupport::pathExists(planted));
}

// pack refuses what could only make such lines: a carried interpreter whose
// own name holds a blank, and a spec whose text does.
TEST(PortablePackTest, BlanksThatWouldCutAScriptLineRefuseThePack) {
  if (!fs::exists("/bin/dash")) GTEST_SKIP() << "no dash to carry";
  ScratchDir s;
  for (const char* bin : {"spaced/my bin", "tabbed/my\tbin", "plain/bin"}) {
    fs::create_directories(s / bin);
    fs::copy_file("/bin/dash", s / (std::string(bin) + "/sh"));
  }
  for (const char* app : {"spaced", "tabbed", "plain"}) {
    writeFile(s / (std::string(app) + "/run"), "#!/usr/bin/env sh\necho hi\n", 0755);
  }
  struct Case {
    const char* name;
    const char* app;
    std::vector<std::string> options;
    std::string refusal;  // the line begins so; empty: the pack succeeds
  };
  const std::string spec = "--extraction-spec";
  const std::vector<Case> cases{
      {"interpreter with a space", "spaced", {"--portable"},
       "vandolin: run: its #! line names /usr/bin/env sh, carried as my bin/sh, whose space would end"},
      {"interpreter with a tab", "tabbed", {"--portable"},
       "vandolin: run: its #! line names /usr/bin/env sh, carried as my\\x09bin/sh, whose tab would end"},
      {"spec with a space", "plain", {"--portable", spec, "/opt/my app/{PID}"},
       "vandolin: --extraction-spec /opt/my app/{PID}: the space at offset 7 would cut the #! lines"},
      {"spec with a space, no #! line rewritten", "plain", {spec, "/opt/my app/{PID}"}, ""},
      {"spec with a space, a kept tree", "plain", {"--portable", "--reuse", spec, "/opt/my app/x"},
       "vandolin: --extraction-spec /opt/my app/x: the space at offset 7 would cut the #! lines"},

  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{vandolinBinary(), "pack", s / c.app, "-o", s / "out.run", "--main", "run", "--quiet"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    auto result = runProcess(argv);
    if (c.refusal.empty()) {
      EXPECT_EQ(result.exitCode(), 0) << result.describe();
    } else {
      EXPECT_TRUE(isRefusal(result, s / "out.run")) << result.describe();
      EXPECT_TRUE(result.err.starts_with(c.refusal)) << result.err;
    }
    fs::remove(s / "out.run");
  }
}

// The name in a room is the tree's: one that leads out of it starts
// nothing, in a run or after extract.
TEST(PortablePackTest, ARoomNameLeadingOutOfTheTreeStartsNothing) {
  ScratchDir s;
  const std::string planted = s / "planted.log";
  const std::vector<std::string> names{"../planted", s / "planted", "bin/../../planted", "./run"};
  int index = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string cache = s / ("cache" + std::to_string(index));
    const std::string program = s / ("prog" + std::to_string(index++) + ".run");
    fs::create_directories(cache + "/vandolin");
    for (const std::string& at : {cache + "/vandolin/planted", cache + "/planted", s / "planted"}) {
      writeFile(at, "#!/bin/sh\necho \"$@\" >> " + planted + "\n", 0755);
    }
    std::string script = "#!" + name;
    script.resize(255, ' ');
    script += "\necho it ran\n";
    writeFile(s / "data", testsupport::container(testsupport::zstdFrame(
                              testsupport::entryStream({{"run", script, true}}))));
    testsupport::linkProgram(s / "data", program, {"--script-room", "0"});
    auto ran = runProcess({program}, testsupport::withEnv({{"XDG_CACHE_HOME", cache}}));
    EXPECT_EQ(ran.exitCode(), 2) << ran.describe();
    EXPECT_EQ(ran.err, "Error, couldn't unpack file to target path.: Exec format error\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(cache + "/vandolin")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"planted"}) << "the run left its directory";

    auto extracted = runProcess({vandolinBinary(), "extract", program, s / "tree"});
    EXPECT_TRUE(isRefusal(extracted)) << extracted.describe();
    EXPECT_NE(extracted.err.find("leads out of the tree; nothing was extracted"), std::string::npos) << extracted.err;
    EXPECT_FALSE(testsupport::pathExists(s / "tree"));
    EXPECT_FALSE(testsupport::pathExists(planted)) << testsupport::readFile(planted);
  }
}

}  // namespace
