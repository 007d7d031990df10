#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "attached_data_reader.h"
#include "descriptor.h"
#include "extractor.h"
#include "failure.h"
#include "linker.h"
#include "output_file.h"
#include "progress.h"
#include "spec_check.h"
#include "tree_scan.h"

namespace vandolin {

namespace {

OutputPlace placeOf(const OutputFile& output, const std::string& finalPath) {
  namespace fs = std::filesystem;
  fs::path final(finalPath);
  std::string dir = final.has_parent_path() ? final.parent_path().string() : ".";
  struct stat info;
  if (stat(dir.c_str(), &info) != 0) failWithErrno("cannot write " + printable(finalPath));
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
          {final.filename().string(), fs::path(output.temporaryPath()).filename().string()}};
}

}  // namespace

void pack(const PackOptions& options) {
  if (auto reason = checkExtractionSpec(options.extractionSpec)) {
    throw Failure("--extraction-spec " + printable(options.extractionSpec) + ": " + *reason);
  }
  PackReport report(PackReport::modeFor(options.quiet));
  // Made before the scan, so that the scan can leave out its temporary file
  // as well as the output.
  OutputFile output(options.output);
  ScanOptions scan;
  scan.mainName = options.mainName;
  scan.excludes = options.excludes;
  scan.onEntry = [&](uint64_t entries) { report.scanning(entries); };
  scan.output = placeOf(output, options.output);
  ScannedTree tree = scanTree(options.appDir, scan);
  report.clear();
  if (tree.outputInside) {
    warn("the output " + printable(options.output) + " lies inside " + printable(options.appDir) +
         " and is not packed");
  }
  for (const std::string& warning : tree.warnings) warn(warning);

  WorkDirectory work;
  Descriptor fd(open((work / workContainer).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) failWithErrno("cannot write " + (work / workContainer));
  ContainerSize size = writeContainer(tree, fd.get(), options.compression,
                                      [&](const WriteProgress& progress) { report.writing(progress); });
  if (!fd.close()) failWithErrno("cannot write " + (work / workContainer));

  report.linking();
  linkLauncher(work, options.extractionSpec, output);
  output.commit();
  report.summary(size);
}

void link(const LinkOptions& options) {
  OutputFile output(options.output);
  WorkDirectory work;
  // Taken byte for byte, whatever it holds: copied, so that it cannot
  // change between here and the compiler.
  copyFile(options.container, work / workContainer);
  linkLauncher(work, options.extractionSpec, output);
  output.commit();
}

void list(const std::string& file) {
  MappedFile mapped(file);
  LocatedData located = locateAttachedData(mapped.bytes());
  EntryNameRule rule;
  uint64_t refused = 0;
  ContainerTotals totals = readContainer(located.container, [&](const ListedEntry& entry) {
    std::string line = entry.symlink() ? "link " : "file ";
    line += entry.executable() ? "x " : "- ";
    char size[32];
    std::snprintf(size, sizeof size, "%12llu ",
                  static_cast<unsigned long long>(entry.symlink() ? entry.target.size() : entry.size));
    line += size;
    line += printable(entry.name);
    if (entry.symlink()) line += " -> " + printable(entry.target);
    if (auto why = rule.refusal(entry)) {
      line += "  [refused by extract: " + *why + "]";
      ++refused;
    }
    std::printf("%s\n", line.c_str());
  });
  if (located.extractionSpec) std::printf("extraction spec: %s\n", printable(*located.extractionSpec).c_str());
  std::printf("entries: %llu\ncompressed: %llu bytes\ndecoded: %llu bytes\n",
              static_cast<unsigned long long>(totals.entries), static_cast<unsigned long long>(totals.compressed),
              static_cast<unsigned long long>(totals.decoded));
  if (refused > 0) {
    throw Failure(std::to_string(refused) + (refused == 1 ? " entry" : " entries") +
                  " would be refused by extract and by a run of the program");
  }
}

void extract(const std::string& file, const std::string& dir, bool quiet) {
  ExtractedSize size = extractTo(file, dir);
  if (!quiet) {
    std::fprintf(stderr, "vandolin: extracted %llu %s (%llu bytes of files) into %s\n",
                 static_cast<unsigned long long>(size.entries), size.entries == 1 ? "entry" : "entries",
                 static_cast<unsigned long long>(size.fileBytes), printable(dir).c_str());
  }
}

}  // namespace vandolin
