// A packed program whose file was cut short or damaged: the launcher refuses
// it in one line before writing anything, and list and extract refuse it too,
// instead of a run that dies of SIGBUS or SIGSEGV halfway.
#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "stub_format.h"

namespace {

namespace fs = std::filesystem;
using stubformat::Descriptor;
using testsupport::ProcessResult;
using testsupport::ScratchDir;

template <typename T>
T readAt(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The file offset of a loaded address, through the program headers.
size_t fileOffsetOf(const std::string& image, uint64_t address) {
  auto header = readAt<Elf64_Ehdr>(image, 0);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    auto segment = readAt<Elf64_Phdr>(image, header.e_phoff + i * sizeof(Elf64_Phdr));
    if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address < segment.p_vaddr + segment.p_filesz) {
      return segment.p_offset + (address - segment.p_vaddr);
    }
  }
  ADD_FAILURE() << "address " << address << " is in no segment";
  return 0;
}

struct Layout {
  size_t descriptor;  // file offset; its address is the same (first segment)
  size_t data;
  uint64_t dataLength;
  size_t manifest;
  uint64_t manifestLength;
};

Layout layoutOf(const std::string& image) {
  Layout layout;
  char magic[sizeof stubformat::descriptorMagic];
  std::memcpy(magic, stubformat::descriptorMagic, sizeof magic);
  layout.descriptor = image.find(std::string(magic, sizeof magic));
  auto descriptor = readAt<Descriptor>(image, layout.descriptor);
  layout.data = fileOffsetOf(image, layout.descriptor + descriptor.dataOffset);
  layout.dataLength = descriptor.dataLength;
  layout.manifest = fileOffsetOf(image, layout.descriptor + descriptor.manifestOffset);
  layout.manifestLength = descriptor.manifestLength;
  return layout;
}

class DamagedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch / "app");
    testsupport::writeFile(scratch / "app/run", "#!/bin/sh\necho ran\n", 0755);
    testsupport::writeFile(scratch / "app/data", testsupport::randomBytes(300 << 10, 23));
    // A kept tree: its program carries a manifest after the data.
    program = testsupport::readFile(
        testsupport::packProgram(scratch / "app", scratch / "program", {"--main", "run", "--reuse"}));
    layout = layoutOf(program);
    ASSERT_NE(layout.descriptor, std::string::npos);
    ASSERT_GT(layout.manifest, layout.data);
  }

  struct Case {
    std::string name;
    std::string image;
    std::string message;  // the launcher's line
  };

  std::vector<Case> cases() const {
    auto flipped = [&](size_t field, int byte, unsigned char bit) {
      std::string image = program;
      image[layout.descriptor + field + byte] ^= static_cast<char>(bit);
      return image;
    };
    const std::string incomplete = "Error, program file is incomplete: it holds ";
    const std::string dataOutside = "Error, program file is damaged: its attached data lies outside its image.\n";
    const std::string manifestOutside = "Error, program file is damaged: its manifest lies outside its image.\n";
    const std::string manifestChanged = "Error, program file is damaged: its manifest differs from the one packed.\n";
    // A byte of the main program's name, right after the first flags byte:
    // still a well-formed manifest, naming a program that is not there.
    std::string renamed = program;
    renamed[layout.manifest + 1] ^= 0x01;
    std::string noEndMarker = program;
    noEndMarker[layout.manifest + layout.manifestLength - 1] = 'x';
    return {
        {"cut inside the data", program.substr(0, layout.data + layout.dataLength / 2), incomplete},
        {"cut at the data's start", program.substr(0, layout.data), incomplete},
        {"cut inside the manifest", program.substr(0, layout.manifest + layout.manifestLength / 2), incomplete},
        {"data offset flipped", flipped(offsetof(Descriptor, dataOffset), 3, 0x10), dataOutside},
        {"data offset negative", flipped(offsetof(Descriptor, dataOffset), 7, 0x80), dataOutside},
        {"data length flipped", flipped(offsetof(Descriptor, dataLength), 3, 0x01), dataOutside},
        {"manifest offset flipped", flipped(offsetof(Descriptor, manifestOffset), 4, 0x20), manifestOutside},
        {"manifest length flipped", flipped(offsetof(Descriptor, manifestLength), 5, 0x01), manifestOutside},
        {"manifest without its end marker", noEndMarker, manifestChanged},
        {"manifest names another main program", renamed, manifestChanged},
    };
  }

  ScratchDir scratch;
  std::string program;
  Layout layout;
};

TEST_F(DamagedFile, LauncherRefusesBeforeWritingAnything) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string path = scratch / "damaged";
    testsupport::writeFile(path, c.image, 0755);
    ProcessResult result = testsupport::runProcess({path}, testsupport::withEnv({{"XDG_CACHE_HOME", scratch / "cache"}}));
    EXPECT_EQ(result.exitCode(), 2) << result.describe();
    EXPECT_EQ(result.out.rfind(c.message, 0), 0u) << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(testsupport::pathExists(scratch / "cache")) << "written before the check";
  }
}

TEST_F(DamagedFile, ListAndExtractRefuse) {
  std::vector<Case> all = cases();
  // Cut this short, the file has lost the launcher's own code: it cannot run
  // at all, but list and extract can still say why.
  all.push_back({"cut inside the descriptor", program.substr(0, layout.descriptor + 20), ""});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    std::string path = scratch / "damaged";
    testsupport::writeFile(path, c.image, 0755);
    ProcessResult listed = testsupport::runProcess({testsupport::vandolinBinary(), "list", path});
    EXPECT_TRUE(testsupport::isRefusal(listed));
    EXPECT_EQ(listed.out, "");
    std::string into = scratch / "extracted";
    ProcessResult extracted = testsupport::runProcess({testsupport::vandolinBinary(), "extract", path, into});
    EXPECT_TRUE(testsupport::isRefusal(extracted, into));
  }
}

}  // namespace
