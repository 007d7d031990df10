/*
 * Carries out pack, link, list and extract by joining the tree scan, the container writer and
 * reader, and the program writer. pack and link share an order: the output file is made, the
 * container goes in at the writer's data offset, finish() gets its length and the metadata record,
 * and commit() comes last. list prints entries while the container is still being read, then the
 * totals. Errors leave as Failure exceptions.
 */
#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "attached_data_reader.h"
#include "extractor.h"
#include "failure.h"
#include "output_file.h"
#include "program_writer.h"
#include "progress.h"
#include "spec_check.h"
#include "stub_format.h"
#include "tree_scan.h"

namespace vandolin {

namespace {

// Names the output's directory by device and inode, which stay the same however its path is
// spelled, together with the final and the temporary file name in it. For "out/app.bin" the
// directory looked at is "out"; for a bare "app.bin" it is ".".
OutputPlace placeOf(const OutputFile& output, const std::string& finalPath) {
  namespace fs = std::filesystem;
  fs::path final(finalPath);
  std::string dir = final.has_parent_path() ? final.parent_path().string() : ".";
  struct stat info;
  if (stat(dir.c_str(), &info) != 0) failWithErrno("cannot write " + printable(finalPath));
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
          {final.filename().string(), fs::path(output.temporaryPath()).filename().string()}};
}

// The kept tree is named after the program as its users call it.
std::string keptTreeProgramName(const std::string& output) {
  std::string name = std::filesystem::path(output).filename().string();
  // "app.bin" gives "app". The length test leaves a file called just ".bin" alone, since cutting
  // it would give an empty name.
  if (name.size() > 4 && name.ends_with(".bin")) name.resize(name.size() - 4);
  return name;
}

std::string describeKeptTree(const ProgramMetadata& made) {
  // Without keepTree the name, the way of checking and the days have no bearing, so none of them
  // is shown.
  if (!(made.treeFlags & stubformat::keepTree)) return "a fresh directory per run";
  std::string text = "kept as " + printable(made.treeName) + ", checked by ";
  text += made.treeFlags & stubformat::verifyContents ? "contents (XXH64)" : "types, sizes and link targets";
  text += made.keepDays == 0 ? ", kept forever"
                             : ", removed after " + std::to_string(made.keepDays) + " days unused";
  return text;
}

}  // namespace

void pack(const PackOptions& options) {
  // Checked first, so that a spec that cannot be used ends the command before an output file is
  // made or the tree is read.
  if (auto reason = checkExtractionSpec(options.extractionSpec)) {
    throw Failure("--extraction-spec " + printable(options.extractionSpec) + ": " + *reason);
  }
  PackReport report(PackReport::modeFor(options.quiet));
  ProgramWriter writer(findStub(), options.extractionSpec);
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

  // writeContainer gets only the descriptor and finish() only a length, so the file position must
  // stand at dataOffset() before the first byte is written.
  if (lseek(output.fd(), static_cast<off_t>(writer.dataOffset()), SEEK_SET) < 0) {
    failWithErrno("cannot write " + printable(options.output));
  }
  ContainerSize size = writeContainer(tree, output.fd(), options.compression,
                                      [&](const WriteProgress& progress) { report.writing(progress); });

  report.linking();
  ProgramMetadata metadata;
  metadata.packerVersion = VANDOLIN_VERSION;
  metadata.zstdLevel = options.compression.level;
  metadata.windowLog = options.compression.windowLog;
  // Counted by writeContainer while writing; list compares both numbers with what it reads back.
  metadata.decodedSize = size.decoded;
  metadata.entryCount = size.entries;
  metadata.treeFlags = options.treeFlags;
  metadata.keepDays = options.keepDays;
  metadata.treeName = keptTreeProgramName(options.output);
  writer.finish(output, size.container, metadata);
  output.commit();
  report.summary(size);
}

void link(const LinkOptions& options) {
  ProgramWriter writer(findStub(), options.extractionSpec);
  OutputFile output(options.output);
  // Taken byte for byte, whatever it holds; how it was made is unknown.
  uint64_t length = output.copyAt(options.container, writer.dataOffset());
  // Only the version is filled in here. list has its own wording for a level of 0 and skips its
  // comparison for an entry count of 0.
  ProgramMetadata metadata;
  metadata.packerVersion = VANDOLIN_VERSION;
  writer.finish(output, length, metadata);
  output.commit();
}

void list(const std::string& file) {
  MappedFile mapped(file);
  LocatedData located = locateAttachedData(mapped.bytes());
  EntryNameRule rule;
  uint64_t refused = 0;
  // Runs while the container is being read, so the lines of earlier entries are already printed
  // when damage further on throws.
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
  if (located.metadata) {
    const ProgramMetadata& made = *located.metadata;
    // An entry count of 0 skips the comparison. Otherwise both numbers must agree: a record of 12
    // entries with 11 read back throws, even if the byte counts match.
    if (made.entryCount != 0 && (made.entryCount != totals.entries || made.decodedSize != totals.decoded)) {
      throw Failure("damaged executable: the metadata record says " + std::to_string(made.entryCount) +
                    " entries of " + std::to_string(made.decodedSize) + " bytes, the attached data holds " +
                    std::to_string(totals.entries) + " of " + std::to_string(totals.decoded));
    }
    std::printf("packed by: vandolin %s\n", printable(made.packerVersion).c_str());
    if (made.zstdLevel != 0) {
      std::printf("zstd: level %d, window log %d\n", made.zstdLevel, made.windowLog);
    } else {
      std::printf("zstd: level and window unknown (linked)\n");
    }
    std::printf("sha256: %s\n", hexText(made.sha256).c_str());
    std::printf("extracted tree: %s\n", describeKeptTree(made).c_str());
  }
  std::printf("entries: %llu\ncompressed: %llu bytes\ndecoded: %llu bytes\n",
              static_cast<unsigned long long>(totals.entries), static_cast<unsigned long long>(totals.compressed),
              static_cast<unsigned long long>(totals.decoded));
  // Thrown only after the whole listing is printed, so the user sees which entries are meant and
  // the command still fails.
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
