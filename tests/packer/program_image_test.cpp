// The executable that pack and link write from the stub: a valid static ELF
// file that needs nothing of the machine, made without any other program,
// inspectable after strip, and refused stubs.
#include <elf.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

using testsupport::isRefusal;
using testsupport::linkProgram;
using testsupport::packProgram;
using testsupport::readFile;
using testsupport::runProcess;
using testsupport::runVandolin;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

// The name is pasted unquoted into a shell command, so pass a plain word. "command -v" exits with
// 0 only when the shell can resolve it.
bool haveProgram(const std::string& name) { return runProcess({"sh", "-c", "command -v " + name}).exitCode() == 0; }

// Copies the file header, then e_phnum entries from offset e_phoff. The offset and count are taken
// from the header as they stand, so the argument must be the bytes of a complete 64-bit ELF file.
// memcpy avoids relying on the string's alignment.
std::vector<Elf64_Phdr> programHeaders(const std::string& elf) {
  Elf64_Ehdr header;
  std::memcpy(&header, elf.data(), sizeof header);
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  std::memcpy(segments.data(), elf.data() + header.e_phoff, segments.size() * sizeof(Elf64_Phdr));
  return segments;
}

// One program of each kind: packed from a tree, and linked from a container
// written by hand. Both print a line through /bin/sh.
struct Programs {
  // Both members are paths of written files, not their bytes: tests hand them to readFile or to
  // runProcess.
  std::string packed;
  std::string linked;
};

// Leaves the source tree in scratch / "app", which the extract test later compares with. Both
// specs expand below {TEMP} with a directory per process, so the two programs never share one and
// a test can look there for leftovers.
Programs makePrograms(const ScratchDir& scratch) {
  writeFile(scratch / "app/run", "#!/bin/sh\necho \"packed $*\"\n", 0755);
  Programs programs;
  programs.packed = packProgram(scratch / "app", scratch / "packed", {"--extraction-spec", "{TEMP}/p-{PID}"});
  // Built from the inside out: the entry list becomes a stream, the stream a zstd frame, and the
  // frame the container that link reads.
  writeFile(scratch / "container",
            testsupport::container(testsupport::zstdFrame(
                testsupport::entryStream({{"run", "#!/bin/sh\necho \"linked $*\"\n", true, false, 0}}))));
  programs.linked = linkProgram(scratch / "container", scratch / "linked", {"--extraction-spec", "{TEMP}/l-{PID}"});
  return programs;
}

TEST(ProgramImageTest, PackedAndLinkedProgramsAreValidStaticElfFiles) {
  ScratchDir scratch;
  Programs programs = makePrograms(scratch);
  for (const std::string& program : {programs.packed, programs.linked}) {
    SCOPED_TRACE(program);
    if (haveProgram("eu-elflint")) {
      // --gnu-ld makes the lint accept known peculiarities of files laid out by GNU ld.
      auto lint = runProcess({"eu-elflint", "--gnu-ld", program});
      EXPECT_EQ(lint.exitCode(), 0) << lint.describe();
    } else {
      // A missing linter fails the test instead of skipping it, yet the checks below still run for
      // this program.
      ADD_FAILURE() << "eu-elflint is missing (apt-get install elfutils; scripts/setup does)";
    }
    // A static position-independent program can still have a dynamic section, so the test looks
    // for NEEDED entries, which name shared libraries, not for the section itself.
    auto dynamic = runProcess({"readelf", "-dW", program});
    EXPECT_EQ(dynamic.out.find("(NEEDED)"), std::string::npos) << dynamic.out;

    bool relro = false;
    bool stack = false;
    const auto segments = programHeaders(readFile(program));
    for (const Elf64_Phdr& segment : segments) {
      // With a PT_INTERP segment the kernel would load the dynamic linker named there, a file of
      // the machine.
      EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_INTERP));
      EXPECT_FALSE((segment.p_flags & PF_W) && (segment.p_flags & PF_X)) << "a writable, executable segment";
      relro |= segment.p_type == PT_GNU_RELRO;
      if (segment.p_type == PT_GNU_STACK) {
        // The header must be present as well as lack PF_X: without it the kernel falls back to a
        // default that makes the stack executable on some architectures.
        stack = true;
        EXPECT_EQ(segment.p_flags & PF_X, 0u) << "an executable stack";
      }
    }
    EXPECT_TRUE(relro);
    EXPECT_TRUE(stack);
    // The attached data's segment, the last one loaded: read-only.
    const Elf64_Phdr* last = nullptr;
    // ELF orders PT_LOAD entries by ascending address, so the last one in the table is also the
    // highest in memory.
    for (const Elf64_Phdr& segment : segments) {
      if (segment.p_type == PT_LOAD) last = &segment;
    }
    ASSERT_NE(last, nullptr);
    // Compared for equality, so an added write or execute bit fails as well as a missing read bit.
    EXPECT_EQ(last->p_flags, static_cast<Elf64_Word>(PF_R));
  }
}

// The proof that no C library of the machine is used: a root that holds the
// program, a static busybox as the main program's /bin/sh, /tmp, and /proc
// (where the launcher finds its own path).
TEST(ProgramImageTest, ProgramsRunInAnEmptyRootWithOnlyBusybox) {
  if (geteuid() != 0) GTEST_SKIP() << "chroot and mount need root";
  const std::string busybox = "/bin/busybox";
  // -L follows a symbolic link to the real binary. A dynamically linked busybox would not start in
  // the new root, which has no libraries.
  if (!fs::exists(busybox) || runProcess({"sh", "-c", "file -L /bin/busybox | grep -q 'statically linked'"}).exitCode() != 0) {
    GTEST_SKIP() << "no static busybox (apt-get install busybox-static; scripts/setup does)";
  }
  ScratchDir scratch;
  Programs programs = makePrograms(scratch);
  const std::string root = scratch / "root";
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/proc");
  fs::create_directories(root + "/tmp");
  // Mode 1777, as /tmp usually has. Setting it explicitly keeps the umask out of it.
  fs::permissions(root + "/tmp", fs::perms::all | fs::perms::sticky_bit);
  // Busybox picks its applet from the name it is called by, so the copy has to be named sh to act
  // as the shell.
  fs::copy_file(busybox, root + "/bin/sh");
  fs::copy_file(programs.packed, root + "/packed");
  fs::copy_file(programs.linked, root + "/linked");
  fs::permissions(root + "/packed", fs::perms::owner_all);
  fs::permissions(root + "/linked", fs::perms::owner_all);
  // An early return is harmless here, as nothing is mounted yet. From here to umount no fatal
  // assertion may be added, or /proc would stay mounted inside the scratch directory.
  ASSERT_EQ(mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr), 0) << strerror(errno);
  testsupport::RunOptions options;
  // This path is resolved after chroot, so it means the root's own /tmp, the directory checked at
  // the end.
  options.env["TMPDIR"] = "/tmp";
  // Both results are only stored here and judged after the unmount.
  auto packed = runProcess({"chroot", root, "/packed", "a", "b"}, options);
  auto linked = runProcess({"chroot", root, "/linked", "c"}, options);
  EXPECT_EQ(umount((root + "/proc").c_str()), 0) << strerror(errno);
  EXPECT_EQ(packed.exitCode(), 0) << packed.describe();
  EXPECT_EQ(packed.out, "packed a b\n");
  EXPECT_EQ(linked.exitCode(), 0) << linked.describe();
  EXPECT_EQ(linked.out, "linked c\n");
  EXPECT_TRUE(fs::is_empty(root + "/tmp")) << "a run left its directory";
}

TEST(ProgramImageTest, PackingNeedsNoOtherProgramAndNoPath) {
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\necho hi\n", 0755);
  std::string withPath = packProgram(scratch / "app", scratch / "with-path");
  // With PATH empty, a helper started by its bare name would not be found in the system
  // directories.
  auto bare = runProcess({testsupport::vandolinBinary(), "pack", scratch / "app", "-o", scratch / "bare", "--quiet"},
                         testsupport::withEnv({{"PATH", ""}, {"CC", std::nullopt}}));
  ASSERT_EQ(bare.exitCode(), 0) << bare.describe();
  // Equal bytes also show that the output depends on neither the environment nor the output's file
  // name.
  EXPECT_EQ(readFile(scratch / "bare"), readFile(withPath));

  if (!haveProgram("strace")) GTEST_SKIP() << "strace is missing; the programs started were not counted";
  // LeakSanitizer cannot run under a tracer; the sanitizer build's packer
  // would fail at its exit.
  auto traced = runProcess({"strace", "-f", "-qq", "-e", "trace=execve", "-o", scratch / "trace",
                            testsupport::vandolinBinary(), "pack", scratch / "app", "-o", scratch / "traced", "--quiet"},
                           testsupport::withEnv({{"ASAN_OPTIONS", "detect_leaks=0"}}));
  ASSERT_EQ(traced.exitCode(), 0) << traced.describe();
  std::string trace = readFile(scratch / "trace");
  size_t execs = 0;
  // The one expected match is strace starting the packer itself. A call that strace splits in two
  // is resumed as "execve resumed", without the parenthesis, so it counts once.
  for (size_t at = trace.find("execve("); at != std::string::npos; at = trace.find("execve(", at + 1)) ++execs;
  EXPECT_EQ(execs, 1u) << trace;
}

TEST(ProgramImageTest, ListAndExtractWorkOnAStrippedProgram) {
  if (!haveProgram("strip")) GTEST_SKIP() << "strip is missing";
  ScratchDir scratch;
  Programs programs = makePrograms(scratch);
  auto stripped = runProcess({"strip", "--strip-all", "-o", scratch / "stripped", programs.packed});
  ASSERT_EQ(stripped.exitCode(), 0) << stripped.describe();
  // If strip had nothing to remove, the checks below would prove nothing about stripped programs.
  ASSERT_NE(readFile(scratch / "stripped"), readFile(programs.packed)) << "strip changed nothing";
  auto symbols = runProcess({"readelf", "-sW", scratch / "stripped"});
  EXPECT_EQ(symbols.out.find(".symtab"), std::string::npos);

  auto listed = runVandolin({"list", "--bytes", scratch / "stripped"});
  // 27 is the size of the run script: 10 bytes for "#!/bin/sh" and its newline, 17 for the echo
  // line and its newline.
  EXPECT_NE(listed.out.find("file x         27  run  (main program)\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("extraction spec:  {TEMP}/p-{PID}\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("packed by:        vandolin " VANDOLIN_VERSION "\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("zstd:             level 19, window 2^21\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("sha256:           "), std::string::npos) << listed.out;
  // All but the file's own size, which strip changed.
  auto unstripped = runVandolin({"list", "--bytes", programs.packed});
  // Cuts all text before the spec's label, the file size included. If the label were absent, find
  // would give npos and substr would throw.
  auto withoutSize = [](const std::string& text) { return text.substr(text.find("extraction spec:")); };
  EXPECT_EQ(withoutSize(listed.out), withoutSize(unstripped.out));

  runVandolin({"extract", scratch / "stripped", scratch / "out", "--quiet"});
  EXPECT_EQ(testsupport::snapshotTree(scratch / "out"), testsupport::snapshotTree(scratch / "app"));
}

TEST(ProgramImageTest, ListRefusesAProgramWhoseAttachedDataChanged) {
  ScratchDir scratch;
  Programs programs = makePrograms(scratch);
  std::string bytes = readFile(programs.packed);
  // The last byte of the attached data: the trailer, just before the guard.
  size_t trailer = bytes.rfind(std::string("ZQV"));
  // rfind takes the last match, since the same letters may occur earlier in the program.
  ASSERT_NE(trailer, std::string::npos);
  // Flipping the lowest bit turns 'Q' into 'P': the byte surely changes, while the length and all
  // offsets stay the same.
  bytes[trailer + 1] ^= 1;
  writeFile(scratch / "damaged", bytes, 0755);
  auto result = runProcess({testsupport::vandolinBinary(), "list", scratch / "damaged"});
  EXPECT_TRUE(isRefusal(result));
  EXPECT_NE(result.err.find("SHA-256"), std::string::npos) << result.err;
}

// The packer copied beside a stub of the test's making: pack refuses, in one
// line, whatever is no usable stub.
TEST(ProgramImageTest, PackRefusesADamagedOrForeignStub) {
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\n", 0755);
  fs::create_directories(scratch / "tool/bin");
  fs::create_directories(scratch / "tool/lib/vandolin");
  fs::copy_file(testsupport::vandolinBinary(), scratch / "tool/bin/vandolin");
  // Two layouts are in play: the build's packer has lib/vandolin below its own directory, while
  // the copy in tool/bin has it beside bin.
  const std::string realStub = fs::path(testsupport::vandolinBinary()).parent_path() / "lib/vandolin/stub";
  const std::string stub = readFile(realStub);
  std::string badMagic = stub;
  // The replacement has the same eight bytes in length, so only the marker differs. If the marker
  // were not found, replace would throw instead of leaving an intact stub.
  badMagic.replace(badMagic.find("VDLSTUB1"), 8, "XXXXXXXX");
  // Used twice: as a stub that must be refused, and as the expected output of the final run.
  std::string packed = readFile(packProgram(scratch / "app", scratch / "packed"));
  struct Case {
    const char* label;
    std::string bytes;
    std::string reason;
  };
  // The two foreign cases depend on the host: /bin/true must be dynamically linked, and
  // /bin/busybox static and linked at a fixed address.
  const std::vector<Case> cases = {
      {"empty", "", "not an ELF file"},
      {"cut short", stub.substr(0, 2000), "cut short ELF file: it has 2000 bytes"},
      {"foreign", readFile("/bin/true"), "asks for an interpreter"},
      {"foreign and static", readFile("/bin/busybox"), "not a position-independent executable"},
      {"damaged descriptor", badMagic, "its descriptor is damaged"},
      {"a packed program", packed, "is a packed program, not a stub"},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.label);
    writeFile(scratch / "tool/lib/vandolin/stub", bad.bytes, 0755);
    auto result = runProcess({scratch / "tool/bin/vandolin", "pack", scratch / "app", "-o", scratch / "out"});
    EXPECT_TRUE(isRefusal(result, scratch / "out"));
    // rfind with position 0 can match only at the start, so the message must begin with this text.
    EXPECT_EQ(result.err.rfind("vandolin: the stub " + scratch / "tool/lib/vandolin/stub" + " is unusable: ", 0), 0u)
        << result.err;
    EXPECT_NE(result.err.find(bad.reason), std::string::npos) << result.err;
  }
  // The same copy with the real stub packs the same bytes as the build's packer.
  writeFile(scratch / "tool/lib/vandolin/stub", stub, 0755);
  // Success here shows that the refusals came from the stub and not from the copied packer or its
  // location.
  auto good = runProcess({scratch / "tool/bin/vandolin", "pack", scratch / "app", "-o", scratch / "out", "--quiet"});
  ASSERT_EQ(good.exitCode(), 0) << good.describe();
  EXPECT_EQ(readFile(scratch / "out"), packed);
}

// 4095 bytes fill the launcher's room. Each {TIME_US} expands to six
// digits, so the path stays short enough to use, and the last name shows that
// the launcher read the spec to its end.
TEST(ProgramImageTest, TheLargestSpecIsCarriedWhole) {
  ScratchDir scratch;
  writeFile(scratch / "app/run", "#!/bin/sh\necho \"$0\"\n", 0755);
  std::string spec = "{TEMP}/";
  while (spec.size() + 19 + 20 <= 4095) spec += "{TIME_US}{TIME_US}/";
  // Each turn of the loop adds 19 characters and leaves at least 20 for the name. From 7
  // characters, 214 turns give 4073, so the name has 22 and the spec exactly 4095. Expanded, a
  // turn takes 13 characters, 2782 in all.
  const std::string last(4095 - spec.size(), 'z');
  spec += last;
  std::string program = packProgram(scratch / "app", scratch / "program", {"--extraction-spec", spec});
  auto listed = runVandolin({"list", program});
  EXPECT_NE(listed.out.find("extraction spec:  " + spec + "\n"), std::string::npos);
  fs::create_directory(scratch / "tmp");
  auto run = runProcess({program}, testsupport::withEnv({{"TMPDIR", scratch / "tmp"}}));
  // The script prints $0, its own path, which reveals the directory the spec expanded to.
  EXPECT_EQ(run.exitCode(), 0) << run.describe();
  EXPECT_TRUE(run.out.starts_with(scratch / "tmp/")) << run.out;
  EXPECT_TRUE(run.out.ends_with("/" + last + "/run\n")) << run.out;

  // One character more makes 4096. The input to link here is a packed program, not a bare
  // container.
  auto tooLong = runProcess({testsupport::vandolinBinary(), "link", scratch / "program", "-o", scratch / "long",
                             "--extraction-spec", spec + "x"});
  EXPECT_TRUE(isRefusal(tooLong, scratch / "long"));
  EXPECT_NE(tooLong.err.find("at most 4095"), std::string::npos) << tooLong.err;
}

// Incompressible data at level 1 keeps it fast; each big file goes as soon
// as it has served.
TEST(ProgramImageTest, AnApplicationOfHundredsOfMegabytesPacksAndRuns) {
  ScratchDir scratch;
  // 335,544,320 bytes.
  constexpr size_t size = size_t{320} << 20;
  // The blob is read through standard input, so sha256sum prints "-" for its name and the line can
  // equal the one computed from the source file.
  writeFile(scratch / "app/run", "#!/bin/sh\nsha256sum < \"$(dirname \"$0\")/blob\"\n", 0755);
  writeFile(scratch / "app/blob", testsupport::randomBytes(size, 99));
  // After sh -c, the next argument becomes $0, so the path needs no quoting inside the command.
  auto expected = runProcess({"sh", "-c", "sha256sum < \"$0\"", scratch / "app/blob"});
  ASSERT_EQ(expected.exitCode(), 0) << expected.describe();
  std::string program = packProgram(scratch / "app", scratch / "program", {"--level", "1"});
  // With the source gone, the running program can take the blob only from itself.
  fs::remove(scratch / "app/blob");
  // Random bytes do not compress, and the stub comes on top.
  EXPECT_GT(fs::file_size(program), size);

  testsupport::RunOptions options;
  options.env["TMPDIR"] = scratch.path();
  // Keeps what the run unpacks, whether under the temporary or the cache directory, out of the
  // user's own cache.
  options.env["XDG_CACHE_HOME"] = scratch / "cache";
  auto run = runProcess({program}, options);
  EXPECT_EQ(run.exitCode(), 0) << run.describe();
  EXPECT_EQ(run.out, expected.out);
  auto listed = runVandolin({"list", "--bytes", program});
  EXPECT_NE(listed.out.find("file -  " + std::to_string(size) + "  blob\n"), std::string::npos) << listed.out;
  fs::remove(program);
}

}  // namespace
