// The files pack reads after its scan: another user who may write into the
// application directory swaps parts of it between the scan and the read.
// Only what the scan saw may be read; anything else is refused.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attached_data_reader.h"
#include "container_writer.h"
#include "content_source.h"
#include "failure.h"
#include "process.h"
#include "tree_scan.h"

namespace {

using testsupport::ScratchDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

struct SwapCase {
  const char* label;
  // Given the application directory and a directory only root may read,
  // which holds file (the same size as app/sub/file, so that a size check
  // alone would not notice).
  std::function<void(const std::string& app, const std::string& secret)> swap;
  std::string expectedError;  // empty: packs
};

TEST(TreeScanTest, FilesSwappedAfterTheScanAreRefusedNotRead) {
  const std::vector<SwapCase> cases = {
      {"nothing swapped", [](const std::string&, const std::string&) {}, ""},
      {"a directory on the way becomes a link",
       [](const std::string& app, const std::string& secret) {
         fs::rename(app + "/sub", app + "/old");
         ASSERT_EQ(symlink(secret.c_str(), (app + "/sub").c_str()), 0);
       },
       "/app/sub/file changed while it was packed: sub is no longer the directory that was scanned"},
      {"a directory on the way becomes another directory",
       [](const std::string& app, const std::string& secret) {
         fs::rename(app + "/sub", app + "/old");
         fs::copy(secret, app + "/sub");
       },
       "/app/sub/file changed while it was packed: it is no longer the file that was scanned"},
      {"the file becomes a link",
       [](const std::string& app, const std::string& secret) {
         fs::remove(app + "/sub/file");
         ASSERT_EQ(symlink((secret + "/file").c_str(), (app + "/sub/file").c_str()), 0);
       },
       "/app/sub/file changed while it was packed: it is no longer the file that was scanned"},
      {"the file becomes a fifo that nobody writes to",
       [](const std::string& app, const std::string&) {
         fs::remove(app + "/sub/file");
         ASSERT_EQ(mkfifo((app + "/sub/file").c_str(), 0644), 0);
       },
       "/app/sub/file changed while it was packed: it is no longer the file that was scanned"},
      {"the file is gone",
       [](const std::string& app, const std::string&) { fs::remove(app + "/sub/file"); },
       "/app/sub/file changed while it was packed: it is no longer the file that was scanned"},
      {"the file is cut short in place",
       [](const std::string& app, const std::string&) { ASSERT_EQ(truncate((app + "/sub/file").c_str(), 3), 0); },
       "/app/sub/file changed while it was packed: 7 bytes, then 3"},
  };
  for (const SwapCase& test : cases) {
    SCOPED_TRACE(test.label);
    ScratchDir scratch;
    const std::string app = scratch / "app";
    const std::string secret = scratch / "secret";
    writeFile(app + "/run", "#!/bin/sh\n", 0755);
    writeFile(app + "/sub/file", "public!");
    writeFile(secret + "/file", "SECRET!", 0600);
    ASSERT_EQ(chmod(secret.c_str(), 0700), 0);

    vandolin::ScannedTree tree = vandolin::scanTree(app, {});
    ASSERT_EQ(tree.entries.size(), 2u);
    test.swap(app, secret);

    int output = memfd_create("container", MFD_CLOEXEC);
    ASSERT_GE(output, 0);
    std::string error;
    try {
      vandolin::writeContainer(tree, output, {1, 10});
    } catch (const vandolin::Failure& failure) {
      error = failure.what();
    }
    close(output);
    EXPECT_EQ(error, test.expectedError.empty() ? "" : scratch.path() + test.expectedError);
  }
}

// The writer never writes what extract, list and a run refuse: entries that
// no scan gives (a name twice, a name below a link or a file) are the
// packer's own mistake, refused before a byte is written.
TEST(TreeScanTest, TheWriterRefusesEntriesThatExtractWouldRefuse) {
  auto link = [](const char* name) {
    vandolin::TreeEntry entry;
    entry.name = name;
    entry.symlink = true;
    entry.target = "somewhere";
    return entry;
  };
  struct Case {
    std::vector<const char*> names;
    std::string error;  // empty: written
  };
  const std::vector<Case> cases = {
      {{"run", "a", "b/c"}, ""},
      {{"run", "a", "a"}, "internal error: the attached data would hold a, which extract and a run refuse (the name was written before)"},
      {{"run", "d", "d/x"}, "internal error: the attached data would hold d/x, which extract and a run refuse (it would lead through the symbolic link d written before)"},
      {{"run", "e/f", "e"}, "internal error: the attached data would hold e, which extract and a run refuse (the name was written before)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.back());
    vandolin::ScannedTree tree;
    for (const char* name : c.names) tree.entries.push_back(link(name));
    int output = memfd_create("container", MFD_CLOEXEC);
    ASSERT_GE(output, 0);
    std::string error;
    try {
      vandolin::writeContainer(tree, output, {1, 10});
    } catch (const vandolin::Failure& failure) {
      error = failure.what();
    }
    struct stat info;
    ASSERT_EQ(fstat(output, &info), 0);
    close(output);
    EXPECT_EQ(error, c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(info.st_size, 0) << "written before the refusal";
    }
  }
}

// Which files hold rooms for the run's directory goes into the program's
// table, never into the records: their flags hold the executable and link
// bits alone, as any reader of attached data expects.
TEST(TreeScanTest, RecordsOfFilesWithRoomsCarryNoFlagsBeyondExecutableAndLink) {
  vandolin::ScannedTree tree;
  for (const char* name : {"run", "bin/tool"}) {
    vandolin::ContentSource source;
    source.inMemory = true;
    source.tail = "#!bin/sh\n";
    source.setsInterpreter = true;
    source.setsScriptInterpreter = true;
    vandolin::TreeEntry entry;
    entry.name = name;
    entry.executable = std::string(name) == "run";
    entry.size = source.size();
    entry.source = std::make_shared<const vandolin::ContentSource>(std::move(source));
    tree.entries.push_back(std::move(entry));
  }
  int output = memfd_create("container", MFD_CLOEXEC);
  ASSERT_GE(output, 0);
  vandolin::ContainerSize size = vandolin::writeContainer(tree, output, {1, 10});
  std::string container(size.container, '\0');
  ASSERT_EQ(pread(output, container.data(), container.size(), 0), static_cast<ssize_t>(container.size()));
  close(output);
  std::vector<unsigned> flags;
  vandolin::readContainer(container, [&](const vandolin::ListedEntry& entry) { flags.push_back(entry.flags); });
  EXPECT_EQ(flags, (std::vector<unsigned>{0x01, 0x00}));
}

TEST(TreeScanTest, LinkReachIsFoundFromTheLinksOwnDirectory) {
  using vandolin::LinkReach;
  struct Case {
    const char* name;
    const char* target;
    LinkReach reach;
  };
  const std::vector<Case> cases = {
      {"bin/python3", "/usr/bin/python3", LinkReach::absolute},
      {"a", "/", LinkReach::absolute},
      {"a", "b", LinkReach::inside},
      {"a", "..", LinkReach::outside},
      {"d/a", "..", LinkReach::inside},
      {"d/a", "../..", LinkReach::outside},
      {"d/a", "../d/../../x", LinkReach::outside},
      {"d/a", ".//./../x", LinkReach::inside},
      {"a", "x/../../y", LinkReach::outside},
      {"a", "x/y/../../z", LinkReach::inside},
      {"d/e/a", "../../x", LinkReach::inside},
      {"d/e/a", "../../../x", LinkReach::outside},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(vandolin::linkReach(test.name, test.target), test.reach) << test.name << " -> " << test.target;
  }
}

}  // namespace
