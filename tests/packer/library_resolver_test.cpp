// The packer's own library resolution and run-path writing, against small
// ELF files built here with the system's compiler.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_dynamic.h"
#include "failure.h"
#include "library_resolver.h"
#include "loader_cache.h"
#include "process.h"

namespace {

using testsupport::readFile;
using testsupport::runProcess;
using testsupport::ScratchDir;
using testsupport::writeFile;
using vandolin::ContentSource;
using vandolin::LibraryResolver;
using vandolin::LoaderSearch;
using vandolin::Resolution;

namespace fs = std::filesystem;

// Builds small shared objects with cc in a scratch directory and checks what the packer's library
// code makes of them. Fixture turns Library descriptions into ELF files, and its constructor must
// have run before build, which needs the shared source and the stubs directory. The table test
// flattens a Resolution into lines of text and compares them as a set; further tests use the
// host's C library, a cache written by ldconfig, and programs run after their run path was edited.
// Replacement resumes behind the inserted value, so a value that contains the token cannot make it
// loop.
void replaceAll(std::string& text, const std::string& token, const std::string& value) {
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
}

// One shared object of a fixture: where it goes below the scratch
// directory, what it needs, and its run path ("@" stands for the scratch
// directory).
struct Library {
  // Relative to the scratch directory. Its last component also becomes the soname, so
  // "app/lib/libA.so" is needed by others as "libA.so".
  std::string path;
  // Bare file names in the order they are linked, which is the order of the DT_NEEDED entries.
  // They need not have been built, as build makes a stub for each.
  std::vector<std::string> needs = {};
  std::string runpath = {};  // DT_RUNPATH
  std::string rpath = {};    // DT_RPATH
  // Goes with an empty needs: the stubs are built for the default width, and the linker would not
  // take them for a 32-bit output.
  bool thirtyTwo = false;
};

// Compiles the libraries of one test below a scratch directory. It keeps a copy of the path, not
// the ScratchDir, which stays with the caller.
class Fixture {
 public:
  // x.c is the source of each library and each stub. What differs between them is the dynamic
  // section, which is the part the resolver reads.
  explicit Fixture(const ScratchDir& scratch) : top_(scratch.path()) {
    writeFile(top_ + "/x.c", "int vandolin_fixture(void) { return 0; }\n");
    fs::create_directories(top_ + "/stubs");
  }

  // Tries a whole link instead of asking for a version, because a compiler may accept -m32 and
  // still lack what the link needs. The flags leave out the C library as build does, so a success
  // here holds for the fixtures too.
  static bool canBuild32() {
    ScratchDir scratch;
    writeFile(scratch / "x.c", "int f(void) { return 0; }\n");
    return runProcess({"cc", "-m32", "-shared", "-nostdlib", "-o", scratch / "x.so", scratch / "x.c"}).exitCode() == 0;
  }

  // Links against stubs with the needed names, so that a library can need
  // one built after it (or itself, in a cycle).
  void build(const Library& library) {
    std::string out = top_ + "/" + library.path;
    fs::create_directories(fs::path(out).parent_path());
    std::string name = fs::path(out).filename().string();
    // The source uses no symbol of the needed libraries, so a linker that defaults to --as-needed
    // would drop them; --no-as-needed keeps their DT_NEEDED entries. With -nostdlib the C library
    // stays out of the needs, and the expected sets can list fixture names alone.
    std::vector<std::string> command = {"cc", "-shared", "-nostdlib", "-fPIC", "-o", out, top_ + "/x.c",
                                        "-Wl,-soname," + name, "-Wl,--no-as-needed", "-L" + top_ + "/stubs"};
    if (library.thirtyTwo) command.insert(command.begin() + 1, "-m32");
    for (const std::string& need : library.needs) {
      stub(need);
      // The colon makes the linker look for exactly this file name in the stubs directory, instead
      // of adding "lib" and ".so" around it. What lands in DT_NEEDED is the stub's soname, the
      // same name.
      command.push_back("-l:" + need);
    }
    // The dtags switch decides which of the two tags the linker writes, and it holds for the whole
    // output. A Library therefore sets at most one of runpath and rpath.
    if (!library.runpath.empty()) command.push_back("-Wl,--enable-new-dtags,-rpath," + expand(library.runpath));
    if (!library.rpath.empty()) command.push_back("-Wl,--disable-new-dtags,-rpath," + expand(library.rpath));
    auto result = runProcess(command);
    // A failed ASSERT returns from this function alone. Callers wrap build in
    // ASSERT_NO_FATAL_FAILURE so that the test does not go on with a library that was not made.
    ASSERT_EQ(result.exitCode(), 0) << result.describe();
  }

  std::string expand(std::string text) const {
    replaceAll(text, "@", top_);
    return text;
  }

  // A found object as the tables name it: its name in the tree, or its
  // path below the scratch directory.
  std::string label(const Resolution& resolution, size_t object) const {
    const auto& found = resolution.objects[object];
    if (found.treeName) return *found.treeName;
    // The found path is compared with the canonical form of the scratch directory, so the prefix
    // also matches when that directory is reached through a link. The extra 1 drops the slash:
    // "/tmp/s/out1/libB.so" below "/tmp/s" becomes "out1/libB.so". A path from elsewhere is
    // returned whole.
    std::string canonicalTop = fs::canonical(top_).string();
    return found.path.substr(0, canonicalTop.size()) == canonicalTop ? found.path.substr(canonicalTop.size() + 1)
                                                                   : found.path;
  }

  const std::string& top() const { return top_; }

 private:
  void stub(const std::string& name) {
    std::string out = top_ + "/stubs/" + name;
    // Several libraries may need the same name. One stub serves them all, since the link takes
    // nothing from it but the soname.
    if (fs::exists(out)) return;
    auto result = runProcess({"cc", "-shared", "-nostdlib", "-o", out, top_ + "/x.c", "-Wl,-soname," + name});
    ASSERT_EQ(result.exitCode(), 0) << result.describe();
  }

  std::string top_;
};

// One row of the resolver table: the files to build, where to start, and the findings as text.
// Besides the two forms named at expected there is a third, "<from> <name> LEFT OUT".
struct ResolveCase {
  const char* label;
  std::vector<Library> libraries;  // the tree is what lies below "app/"
  // Names as the tree has them, without the leading "app/".
  std::vector<std::string> roots;
  std::set<std::string> expected;  // "<from> <needed name> <found>" and "<from> <name> MISSING"
  std::vector<std::string> notInTree = {};  // files below app/ the tree does not carry
  // Needed names for which the predicate handed to resolve answers true.
  std::vector<std::string> leaveOut = {};
  bool needs32 = false;
};

// Most rows offer the same library in two places, so that a wrong search order shows as a wrong
// path. In the DT_RPATH row out1/libM.so has two answers for libN.so: out1 when old.so loaded it,
// because a DT_RPATH also serves the needs further down, and sys when new.so did, because a
// DT_RUNPATH serves its own object alone. The roots must therefore be resolved as separate loads.
// In the row with libQ.so, which has no run path, libP.so still comes from out1, since l.so had
// loaded it by that name.
TEST(LibraryResolverTest, ResolvesAsTheLoaderWould) {
  const std::vector<ResolveCase> cases = {
      {"$ORIGIN finds the tree's own library, whose absolute run path finds one outside",
       {{"app/bin/tool.so", {"libA.so"}, "$ORIGIN/../lib"},
        {"app/lib/libA.so", {"libB.so"}, "@/out1"},
        {"out1/libB.so", {}},
        {"sys/libA.so", {}}},
       {"bin/tool.so"},
       {"bin/tool.so libA.so lib/libA.so", "lib/libA.so libB.so out1/libB.so"}},
      {"${ORIGIN} and the default directories",
       {{"app/t.so", {"libA.so", "libB.so"}, "${ORIGIN}/sub"}, {"app/sub/libA.so", {}}, {"sys/libB.so", {}}},
       {"t.so"},
       {"t.so libA.so sub/libA.so", "t.so libB.so sys/libB.so"}},
      {"DT_RPATH serves what its object loads, DT_RUNPATH does not",
       {{"app/old.so", {"libM.so"}, "", "@/out1"},
        {"app/new.so", {"libM.so"}, "@/out1"},
        {"out1/libM.so", {"libN.so"}},
        {"out1/libN.so", {}},
        {"sys/libN.so", {}}},
       {"old.so", "new.so"},
       {"old.so libM.so out1/libM.so", "out1/libM.so libN.so out1/libN.so", "new.so libM.so out1/libM.so",
        "out1/libM.so libN.so sys/libN.so"}},
      {"DT_RPATH comes before the tree's own libraries, DT_RUNPATH after them",
       {{"app/a.so", {"libT.so"}, "", "@/out1"},
        {"app/b.so", {"libT.so"}, "@/out1"},
        {"out1/libT.so", {}},
        {"app/lib/libT.so", {}}},
       {"a.so", "b.so"},
       {"a.so libT.so out1/libT.so", "b.so libT.so lib/libT.so"}},
      {"a missing library is named with the file that needs it",
       {{"app/m.so", {"libnothere.so", "libB.so"}, "@/out1"}, {"out1/libB.so", {"libalsonot.so"}}},
       {"m.so"},
       {"m.so libnothere.so MISSING", "m.so libB.so out1/libB.so", "out1/libB.so libalsonot.so MISSING"}},
      {"a cycle ends",
       {{"app/c.so", {"libC1.so"}, "@/out1"},
        {"out1/libC1.so", {"libC2.so"}, "$ORIGIN"},
        {"out1/libC2.so", {"libC1.so"}, "$ORIGIN"}},
       {"c.so"},
       {"c.so libC1.so out1/libC1.so", "out1/libC1.so libC2.so out1/libC2.so",
        "out1/libC2.so libC1.so out1/libC1.so"}},
      {"a library already loaded by its name is not searched for again",
       {{"app/l.so", {"libP.so", "libQ.so"}, "@/out1"},
        {"out1/libP.so", {}},
        {"out1/libQ.so", {"libP.so"}},
        {"sys/libP.so", {}}},
       {"l.so"},
       {"l.so libP.so out1/libP.so", "l.so libQ.so out1/libQ.so", "out1/libQ.so libP.so out1/libP.so"}},
      {"a file the tree leaves out is not found in it",
       {{"app/e.so", {"libE.so"}, "$ORIGIN"}, {"app/libE.so", {}}, {"sys/libE.so", {}}},
       {"e.so"},
       {"e.so libE.so sys/libE.so"},
       {"libE.so"}},
      {"a library left out is neither taken nor followed, nor missing when it is not found",
       {{"app/g.so", {"libGL.so", "libcuda.so", "libB.so"}, "@/out1"},
        {"out1/libGL.so", {"libB2.so"}},
        {"out1/libB.so", {}}},
       {"g.so"},
       {"g.so libB.so out1/libB.so", "g.so libGL.so LEFT OUT", "g.so libcuda.so LEFT OUT"},
       {},
       {"libGL.so", "libcuda.so"}},
      {"a 32-bit library on the way is passed over",
       {{"app/w.so", {"libW.so"}, "@/out32:@/out1"}, {"out32/libW.so", {}, "", "", true}, {"out1/libW.so", {}}},
       {"w.so"},
       {"w.so libW.so out1/libW.so"},
       {},
       {},
       true},
  };
  // Asked once, ahead of the loop, because the answer costs a compiler run.
  bool can32 = Fixture::canBuild32();
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs32 && !can32) {
      std::printf("skipped (no 32-bit toolchain): %s\n", c.label);
      // Passes over this row alone; GTEST_SKIP would end the whole test and lose the rows after
      // it.
      continue;
    }
    ScratchDir scratch;
    Fixture fixture(scratch);
    std::set<std::string> treeFiles;
    for (const Library& library : c.libraries) {
      ASSERT_NO_FATAL_FAILURE(fixture.build(library));
      // The resolver is told the tree's files by their names in it, so four characters go:
      // "app/lib/libA.so" becomes "lib/libA.so". Libraries outside app/ are built but not
      // announced.
      if (library.path.starts_with("app/")) treeFiles.insert(library.path.substr(4));
    }
    // The file stays on disk and leaves the set only. In the row with libE.so, $ORIGIN leads
    // straight to app/libE.so, yet sys/libE.so is expected, so the resolver has to go by the set
    // and not by what it finds on disk.
    for (const std::string& name : c.notInTree) treeFiles.erase(name);
    LoaderSearch search;
    // The scratch "sys" takes the place of the system's library directories, so the results do not
    // depend on what the machine has installed.
    search.defaultDirectories = {scratch / "sys"};
    LibraryResolver resolver(scratch / "app", treeFiles, search);
    Resolution resolution = resolver.resolve(c.roots, [&](const std::string& name) {
      return std::find(c.leaveOut.begin(), c.leaveOut.end(), name) != c.leaveOut.end();
    });
    // Dependencies, missing names and names left out go into one set that is compared whole: a
    // finding too many fails the test just as one too few does, while order and repeats do not
    // count.
    std::set<std::string> got;
    for (const auto& dependency : resolution.dependencies) {
      got.insert(fixture.label(resolution, dependency.from) + " " + dependency.name + " " +
                 fixture.label(resolution, dependency.to));
    }
    for (const auto& missing : resolution.missing) {
      got.insert(fixture.label(resolution, missing.from) + " " + missing.name + " MISSING");
    }
    for (const auto& [from, name] : resolution.leftOut) got.insert(fixture.label(resolution, from) + " " + name + " LEFT OUT");
    EXPECT_EQ(got, c.expected);
  }
}

// The machine's own C library and loader, through its cache: the
// interpreter and the C library's need of the loader are one file.
TEST(LibraryResolverTest, FindsThisMachinesCLibraryAndLoader) {
  ScratchDir scratch;
  writeFile(scratch / "main.c", "int main(void) { return 0; }\n");
  fs::create_directories(scratch / "app");
  auto built = runProcess({"cc", "-o", scratch / "app/prog", scratch / "main.c"});
  ASSERT_EQ(built.exitCode(), 0) << built.describe();
  LibraryResolver resolver(scratch / "app", {"prog"}, LoaderSearch::ofThisMachine());
  Resolution resolution = resolver.resolve({"prog"});
  EXPECT_TRUE(resolution.missing.empty());
  // Indexes into resolution.objects, empty until the matching dependency has been seen.
  std::optional<size_t> interpreter, libc, libcLoader;
  for (const auto& dependency : resolution.dependencies) {
    if (dependency.interpreter) interpreter = dependency.to;
    if (dependency.name == "libc.so.6") libc = dependency.to;
    // Takes effect only once libc is known, so this relies on the program's need of the C library
    // being listed before the C library's own needs.
    if (libc && dependency.from == *libc && dependency.name.starts_with("ld-linux")) libcLoader = dependency.to;
  }
  ASSERT_TRUE(interpreter && libc && libcLoader);
  // Equal indexes mean one object. The program names the loader by a full path and the C library
  // by its soname, and the resolver has to see that both lead to the same file; otherwise the
  // loader would appear twice.
  EXPECT_EQ(*interpreter, *libcLoader);
  EXPECT_EQ(resolution.objects[*libc].info.soname, "libc.so.6");
  // The C library lies outside app/, so it has no name in the tree.
  EXPECT_FALSE(resolution.objects[*libc].treeName);
}

// Builds libq.so.1 in one or two widths, has ldconfig write a cache of them, and compares what the
// parser returns with the directories that went in.
TEST(LoaderCacheTest, ReadsWhatLdconfigWrites) {
  // The second probe is there because the PATH of an ordinary user often lacks /sbin.
  if (runProcess({"sh", "-c", "command -v ldconfig || test -x /sbin/ldconfig"}).exitCode() != 0) {
    GTEST_SKIP() << "no ldconfig";
  }
  ScratchDir scratch;
  Fixture fixture(scratch);
  bool can32 = Fixture::canBuild32();
  ASSERT_NO_FATAL_FAILURE(fixture.build({"c64/libq.so.1", {}}));
  if (can32) {
    ASSERT_NO_FATAL_FAILURE(fixture.build({"c32/libq.so.1", {}, "", "", true}));
  }
  // The 32-bit directory first: its entry must still be passed over.
  writeFile(scratch / "conf", scratch / "c32\n" + scratch / "c64\n");
  // After "sh -c" the further arguments arrive as $0 and $1, which keeps the paths out of the
  // script text. -C and -f point ldconfig at the scratch cache and configuration, so the machine's
  // own cache is left alone and no root is needed; -X keeps it from changing links.
  auto made = runProcess({"sh", "-c", "PATH=$PATH:/sbin:/usr/sbin ldconfig -X -C \"$0\" -f \"$1\"",
                          scratch / "cache", scratch / "conf"});
  ASSERT_EQ(made.exitCode(), 0) << made.describe();
  auto cache = vandolin::parseLoaderCache(readFile(scratch / "cache"));
  auto [first, last] = cache.equal_range("libq.so.1");
  ASSERT_NE(first, last);
  EXPECT_EQ(first->second, scratch / "c64/libq.so.1");
  // Exactly one entry for the name: the 32-bit file was listed first and must not appear at all.
  EXPECT_EQ(std::next(first), last);
  // ldconfig adds the trusted directories; the C library is there.
  EXPECT_EQ(cache.count("libc.so.6"), 1u);
  // Anything else is no cache, not a crash.
  std::string bytes = readFile(scratch / "cache");
  // The prefixes of up to 48 bytes must give an empty result. Half of the file may still hold
  // whole entries, so for that length the test asks no more than that the call returns.
  for (size_t length : {size_t{0}, size_t{20}, size_t{47}, size_t{48}, bytes.size() / 2}) {
    auto cut = vandolin::parseLoaderCache(bytes.substr(0, length));
    EXPECT_TRUE(cut.empty() || length == bytes.size() / 2) << length;
  }
}

}  // namespace

namespace {

struct RunpathCase {
  const char* label;
  // The first flag must be -pie or -no-pie, because the test reads it to decide how main.c is
  // compiled.
  std::vector<std::string> programFlags;  // how the program is linked
  bool patchLibrary = false;  // the library's own need is what the new run path serves
};

// The file after the edit, run by the real loader: it finds its library
// only through the new run path.
TEST(RunpathEditTest, TheLoaderFollowsTheNewRunPath) {
  // The new value for a program, "$ORIGIN/../lib", has 14 characters. The rows put it in place of
  // nothing, of a shorter value ("/nowhere", 8) and of a longer one (48), and once in place of the
  // other tag, DT_RPATH.
  const std::vector<RunpathCase> cases = {
      {"a position-independent executable without a run path", {"-pie"}},
      {"an executable at a fixed address", {"-no-pie"}},
      {"an executable with a DT_RPATH to elsewhere", {"-pie", "-Wl,--disable-new-dtags,-rpath,/nowhere"}},
      {"an executable with a longer DT_RUNPATH to elsewhere",
       {"-pie", "-Wl,--enable-new-dtags,-rpath,/nowhere/at/all/and/much/longer/than/the/new/one"}},
      {"a shared library", {"-pie", "-Wl,--enable-new-dtags,-rpath,$ORIGIN/../lib"}, true},
  };
  for (const RunpathCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir scratch;
    fs::create_directories(scratch / "app/bin");
    fs::create_directories(scratch / "app/lib");
    fs::create_directories(scratch / "app/deps");
    // bar gives 40 and foo adds 2, so the "foo=42" expected at the end shows that both libraries
    // were found and called.
    writeFile(scratch / "bar.c", "int bar(void) { return 40; }\n");
    writeFile(scratch / "foo.c", "int bar(void);\nint foo(void) { return bar() + 2; }\n");
    writeFile(scratch / "main.c", "#include <stdio.h>\nint foo(void);\nint main(void) { printf(\"foo=%d\\n\", foo()); return 0; }\n");
    auto cc = [&](std::vector<std::string> command) {
      command.insert(command.begin(), "cc");
      auto result = runProcess(command);
      ASSERT_EQ(result.exitCode(), 0) << result.describe();
    };
    ASSERT_NO_FATAL_FAILURE(cc({"-shared", "-fPIC", "-o", scratch / "app/deps/libbar.so", scratch / "bar.c"}));
    std::vector<std::string> library = {"-shared", "-fPIC", "-o", scratch / "app/lib/libfoo.so", scratch / "foo.c",
                                        "-L" + scratch / "app/deps", "-lbar"};
    // When the library is the file under test it is linked without a run path, so its need of
    // libbar.so stays open until the edit. In the other rows it can find libbar.so itself, and the
    // program's run path is the one missing piece.
    if (!c.patchLibrary) library.push_back("-Wl,--enable-new-dtags,-rpath,$ORIGIN/../deps");
    ASSERT_NO_FATAL_FAILURE(cc(library));
    // The linker has to see libbar.so to check foo's symbols. -rpath-link shows it the directory
    // for the link only and leaves nothing in the program that the loader could use.
    std::vector<std::string> link = {"-o", scratch / "app/bin/prog", scratch / "main.c", "-L" + scratch / "app/lib", "-lfoo",
                                     "-Wl,-rpath-link," + scratch / "app/deps"};
    link.insert(link.end(), c.programFlags.begin(), c.programFlags.end());
    if (c.programFlags[0] == "-pie") link.insert(link.begin(), "-fPIE");
    ASSERT_NO_FATAL_FAILURE(cc(link));
    std::string edited = c.patchLibrary ? scratch / "app/lib/libfoo.so" : scratch / "app/bin/prog";
    std::string runpath = c.patchLibrary ? "$ORIGIN/../deps" : "$ORIGIN/../lib";

    // The control run: it must fail, or the run after the edit would prove nothing.
    // LD_LIBRARY_PATH is overridden so that a value inherited from the caller cannot supply the
    // libraries.
    auto before = runProcess({scratch / "app/bin/prog"}, testsupport::withEnv({{"LD_LIBRARY_PATH", std::nullopt}}));
    ASSERT_NE(before.exitCode(), 0) << "the fixture runs without the edit";

    std::string original = readFile(edited);
    ContentSource source = vandolin::runpathEdit(original, runpath, edited);
    std::string result = source.applied(original);
    // The size the source announces has to be the size of what applying it yields.
    ASSERT_EQ(result.size(), source.size());
    writeFile(edited, result, 0755);
    auto info = vandolin::readDynamicInfo(result, edited);
    EXPECT_EQ(info.runpath, runpath);
    EXPECT_FALSE(info.rpath);
    // The edit may change the run path but not which libraries the file needs, nor their order.
    EXPECT_EQ(info.needed, vandolin::readDynamicInfo(original, edited).needed);

    auto after = runProcess({scratch / "app/bin/prog"}, testsupport::withEnv({{"LD_LIBRARY_PATH", std::nullopt}}));
    EXPECT_EQ(after.exitCode(), 0) << after.describe();
    EXPECT_EQ(after.out, "foo=42\n");
  }
}

}  // namespace
