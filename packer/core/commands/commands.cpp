/*
 * Carries out the commands: pack turns a directory into a program, link wraps a finished
 * container, list describes a packed file and extract unpacks it. pack settles the tree, the
 * machine and the warnings first, and then writes the container at the writer's data offset,
 * followed by finish() and commit(). Rooms tie the commands together: pack and link record them by
 * an entry's position in the container, and extract walks that table in step with the entries to
 * find the files to complete. list and a dry run both fill a Listing, so they print in one format.
 */
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "attached_data_reader.h"
#include "entry_order.h"
#include "elf_dynamic.h"
#include "extractor.h"
#include "failure.h"
#include "listing.h"
#include "machine.h"
#include "output_file.h"
#include "portable.h"
#include "program_writer.h"
#include "script_line.h"
#include "progress.h"
#include "runtime_data.h"
#include "spec_check.h"
#include "stub_format.h"
#include "tree_scan.h"

namespace vandolin {

namespace {

// The rooms for the run's directory that an entry's file holds
// (stubformat::interpreterRooms, scriptRooms).
uint32_t roomKinds(const TreeEntry& entry) {
  uint32_t rooms = 0;
  // An entry without a source has no rooms; one with both marks gets both bits.
  if (entry.source && entry.source->setsInterpreter) rooms |= stubformat::interpreterRooms;
  if (entry.source && entry.source->setsScriptInterpreter) rooms |= stubformat::scriptRooms;
  return rooms;
}

// Without an output file (a dry run), only the final name, and nothing
// when its directory is missing: then it cannot lie inside APPDIR either.
std::optional<OutputPlace> placeOf(const OutputFile* output, const std::string& finalPath) {
  namespace fs = std::filesystem;
  fs::path final(finalPath);
  std::string dir = final.has_parent_path() ? final.parent_path().string() : ".";
  struct stat info;
  if (stat(dir.c_str(), &info) != 0) {
    if (output == nullptr) return std::nullopt;
    failWithErrno("cannot write " + printable(finalPath));
  }
  // Device and inode name the directory however its path is spelled. The temporary name is added
  // only when a file was really made, so a dry run gives the scan one name and a real run two.
  OutputPlace place{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), {final.filename().string()}};
  if (output != nullptr) place.names.push_back(fs::path(output->temporaryPath()).filename().string());
  return place;
}

// Reads to the end of the file in pieces instead of asking for its size, so a pipe works as well.
// A read interrupted by a signal is tried again; other errors throw.
std::string readTextFile(const std::string& path) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) failWithErrno("cannot read " + printable(path));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failWithErrno("cannot read " + printable(path));
    if (got == 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// A count of 1 gives "1 warning"; 0 and 2 give "0 warnings" and "2 warnings".
std::string plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Fills a Listing from the scanned tree alone. Nothing has been compressed, so there is no
// compressed size, and the decoded size is worked out from the entries by entryStreamSize. The
// tree must hold at least one entry, since the first is shown as the main program.
void printDryRun(const PackOptions& options, const ScannedTree& tree, const PortablePlan& plan, Machine machine) {
  Listing listing;
  listing.summary = {
      {"application", "application", SummaryField::Kind::text, 0, options.appDir},
      {"entries", "entries", SummaryField::Kind::count, tree.entries.size(), {}},
      {"decoded_bytes", "decoded size", SummaryField::Kind::bytes, entryStreamSize(tree.entries), {}},
      {"main", "main program", SummaryField::Kind::text, 0, tree.entries.front().name},
      {"machine", "machine", SummaryField::Kind::text, 0, machineName(machine)},
  };
  for (const TreeEntry& entry : tree.entries) {
    // The list is still empty when the first entry is added, so that one alone is marked as main.
    listing.entries.push_back({entry.name, entry.symlink, entry.executable,
                               entry.symlink ? entry.target.size() : entry.size, entry.target,
                               listing.entries.empty(), std::nullopt});
  }
  listing.carried = plan.carried;
  listing.environment = options.environment;
  std::fputs(listingText(listing, false).c_str(), stdout);
  std::printf("dry run: nothing was written\n");
}

// The summary that `list` starts with, and the members of its JSON object.
// Everything known about the whole container is added here, in the order
// shown.
// The kept tree is named after the program as its users call it.
std::string keptTreeProgramName(const std::string& output) {
  std::string name = std::filesystem::path(output).filename().string();
  // "tool.bin" gives "tool", while a file called just ".bin" keeps its name, which would otherwise
  // become empty.
  if (name.size() > 4 && name.ends_with(".bin")) name.resize(name.size() - 4);
  return name;
}

// Puts the tree flags and days into words. With keepTree, verifyContents and 7 days the text ends
// "checked by contents (XXH64), removed after 7 days unused"; 0 days means that the tree is kept
// forever.
std::string describeKeptTree(const ProgramMetadata& made) {
  if (!(made.treeFlags & stubformat::keepTree)) return "a fresh directory per run";
  std::string text = "kept as " + printable(made.treeName) + ", checked by ";
  text += made.treeFlags & stubformat::verifyContents ? "contents (XXH64)" : "types, sizes and link targets";
  text += made.keepDays == 0 ? ", kept forever"
                             : ", removed after " + std::to_string(made.keepDays) + " days unused";
  return text;
}

// Gathers what list shows above the entries, in output order. An extraction spec is what tells a
// packed program from bare attached data: it decides the kind, the label of the file size and
// whether a machine is shown. Fields on frames, metadata and refused entries are added only when
// there is something to say, so a script reading the JSON must expect them to be absent.
std::vector<SummaryField> containerSummary(const LocatedData& located, const ContainerTotals& totals,
                                           uint64_t fileSize, const std::vector<ListingEntry>& entries,
                                           uint64_t refused) {
  bool program = located.extractionSpec.has_value();
  // Stays unset for a container without entries, which has no first entry to name.
  std::optional<std::string> main;
  if (!entries.empty()) main = entries.front().name;
  std::vector<SummaryField> fields = {
      {"kind", "kind", SummaryField::Kind::text, 0, program ? "packed program" : "attached data"},
      {"entries", "entries", SummaryField::Kind::count, totals.entries, {}},
      {"decoded_bytes", "decoded size", SummaryField::Kind::bytes, totals.decoded, {}},
      {"compressed_bytes", "compressed size", SummaryField::Kind::bytes, totals.compressed, {}},
      {"file_bytes", program ? "program size" : "file size", SummaryField::Kind::bytes, fileSize, {}},
      {"extraction_spec", "extraction spec", SummaryField::Kind::text, 0, located.extractionSpec},
      {"main", "main program", SummaryField::Kind::text, 0, main},
  };
  if (program) fields.push_back({"machine", "machine", SummaryField::Kind::text, 0, machineName(located.machine)});
  // Independent frames, which a run may decode side by side.
  if (totals.frames > 1) fields.push_back({"frames", "frames", SummaryField::Kind::count, totals.frames, {}});
  // How the program was made, from its metadata record.
  if (located.metadata) {
    const ProgramMetadata& made = *located.metadata;
    fields.push_back({"packer_version", "packed by", SummaryField::Kind::text, 0, "vandolin " + made.packerVersion});
    // Level 19 with window log 23 reads "level 19, window 2^23". A level of 0 stands for a
    // container whose making was not recorded.
    std::string compression = made.zstdLevel != 0 ? "level " + std::to_string(made.zstdLevel) + ", window 2^" +
                                                        std::to_string(made.windowLog)
                                                  : "unknown (linked)";
    fields.push_back({"compression", "zstd", SummaryField::Kind::text, 0, compression});
    fields.push_back({"sha256", "sha256", SummaryField::Kind::text, 0, hexText(made.sha256)});
    fields.push_back({"extracted_tree", "extracted tree", SummaryField::Kind::text, 0, describeKeptTree(made)});
  }
  if (refused > 0) fields.push_back({"refused", "refused entries", SummaryField::Kind::count, refused, {}});
  return fields;
}

}  // namespace

// Takes one pattern from each line, without the blanks around it; empty lines and lines whose
// first visible character is '#' are skipped. From "  *.log \r\n# old\n" the first line loses its
// '\r', then first is 2 and the last visible character is at 6, so 5 characters, "*.log", are
// kept; the second line is dropped.
std::vector<std::string> excludePatterns(const std::string& text) {
  std::vector<std::string> patterns;
  size_t start = 0;
  while (start < text.size()) {
    // Without a further newline, find gives npos and min turns it into the text's size, so a last
    // line without a newline still counts. start then lies past the end and the loop stops.
    size_t end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    patterns.push_back(line.substr(first, line.find_last_not_of(" \t") + 1 - first));
  }
  return patterns;
}

// The checks that need only the options run before the scan. The scan comes before the choice of
// machine, and that before the stub and the loader search. Container bytes are written only after
// the warnings, --strict and --dry-run have been dealt with.
void pack(const PackOptions& options) {
  if (auto reason = checkExtractionSpec(options.extractionSpec)) {
    throw Failure("--extraction-spec " + printable(options.extractionSpec) + ": " + *reason);
  }
  // A kept tree puts further demands on the spec, so it must pass this second check as well.
  if (options.treeFlags & stubformat::keepTree) {
    if (auto reason = checkKeptTreeSpec(options.extractionSpec)) {
      throw Failure("--extraction-spec " + printable(options.extractionSpec) + ": " + *reason);
    }
  }
  std::set<std::string> variableNames;
  for (const std::string& variable : options.environment) {
    if (auto reason = checkPackedVariable(variable)) throw Failure("--env " + printable(variable) + ": " + *reason);
    // Only the part before '=' is compared, so "MODE=a" and "MODE=b" count as the same variable
    // given twice.
    std::string name = variable.substr(0, variable.find('='));
    if (!variableNames.insert(name).second) throw Failure("--env: " + printable(name) + " is given twice");
  }
  environmentRecords(options.environment);
  std::vector<std::string> excludes = options.excludes;
  if (options.excludeFrom) {
    std::vector<std::string> more = excludePatterns(readTextFile(*options.excludeFrom));
    // Patterns from the file join those of the command line, and makePortable below gets the same
    // joined list as the scan.
    excludes.insert(excludes.end(), more.begin(), more.end());
  }
  PackReport report(PackReport::modeFor(options.quiet));
  // Made before the scan, so that the scan can leave out its temporary file
  // as well as the output. A dry run makes none.
  std::optional<OutputFile> output;
  if (!options.dryRun) output.emplace(options.output);
  ScanOptions scan;
  scan.mainName = options.mainName;
  scan.excludes = excludes;
  scan.onEntry = [&](uint64_t entries) { report.scanning(entries); };
  scan.output = placeOf(output ? &*output : nullptr, options.output);
  ScannedTree tree = scanTree(options.appDir, scan);
  // The choice looks at the scanned tree as well as the option, so nothing that depends on the
  // machine, such as the stub, can be set up earlier.
  MachineChoice machineChoice = chooseMachine(tree, options.machine);
  Machine machine = machineChoice.machine;
  setTargetMachine(machine);
  ProgramWriter writer(findStub(machine), options.extractionSpec, machine);
  PortablePlan plan;
  // A kept tree's rooms name the place it is moved to once unpacked, which
  // the launcher knows before it writes.
  if (options.portable) {
    plan = makePortable(tree, {excludes, options.allowMissing, true, options.libraryDirs},
                        LoaderSearch::forMachine(machine, options.sysroot));
    std::vector<std::string> notes = runtimeDataNotes(tree, plan, options.environment);
    plan.notes.insert(plan.notes.end(), notes.begin(), notes.end());
  }
  ScriptCheck scripts = checkScripts(tree, options.portable, options.portable);
  // roomsCounted is set even when no entry has a room. The loop adds the kinds that occur, so a
  // single script with a room is enough to have the spec checked for script rooms.
  uint32_t roomFlags = stubformat::roomsCounted;
  for (const TreeEntry& entry : tree.entries) roomFlags |= roomKinds(entry);
  if (roomFlags & stubformat::scriptRooms) {
    if (auto reason = checkScriptRoomSpec(options.extractionSpec)) {
      throw Failure("--extraction-spec " + printable(options.extractionSpec) + ": " + *reason);
    }
  }
  // Fixes the order of the entries. It has to come before the listing, the container and the table
  // of rooms, because the first entry is shown as the main program and rooms are recorded by
  // position. Reordering later would tie them to the wrong files.
  orderForUnpacking(tree.entries);
  report.clear();
  std::vector<std::string> warnings;
  if (tree.outputInside) {
    warnings.push_back("the output " + printable(options.output) + " lies inside " + printable(options.appDir) +
                       " and is not packed");
  }
  warnings.insert(warnings.end(), tree.warnings.begin(), tree.warnings.end());
  warnings.insert(warnings.end(), machineChoice.warnings.begin(), machineChoice.warnings.end());
  warnings.insert(warnings.end(), plan.warnings.begin(), plan.warnings.end());
  warnings.insert(warnings.end(), scripts.warnings.begin(), scripts.warnings.end());
  if (!options.quiet) {
    for (const std::string& note : plan.notes) std::fprintf(stderr, "vandolin: note: %s\n", note.c_str());
  }
  for (const std::string& warning : warnings) warn(warning);
  // Tested after the warnings are printed, so the user can read what stopped the command, and
  // before the dry run returns, so --strict makes a dry run fail too.
  if (options.strict && !warnings.empty()) {
    throw Failure(plural(warnings.size(), "warning", "warnings") + " with --strict; nothing was written");
  }
  if (options.dryRun) {
    printDryRun(options, tree, plan, machine);
    return;
  }

  // writeContainer starts wherever the descriptor stands, and finish() is told only the length, so
  // the position must be dataOffset() here.
  if (lseek(output->fd(), static_cast<off_t>(writer.dataOffset()), SEEK_SET) < 0) {
    failWithErrno("cannot write " + printable(options.output));
  }
  ContainerSize size = writeContainer(tree, output->fd(), options.compression,
                                      [&](const WriteProgress& progress) { report.writing(progress); });

  report.linking();
  ProgramMetadata metadata;
  metadata.packerVersion = VANDOLIN_VERSION;
  metadata.zstdLevel = options.compression.level;
  metadata.windowLog = options.compression.windowLog;
  metadata.decodedSize = size.decoded;
  metadata.entryCount = size.entries;
  metadata.treeFlags = options.treeFlags;
  metadata.roomFlags = roomFlags;
  // Records only entries that have rooms, under their position in the container. If the first and
  // fourth have some, the table holds positions 0 and 3, in rising order.
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    if (uint32_t rooms = roomKinds(tree.entries[i])) metadata.rooms.push_back({i, rooms, 0});
  }
  metadata.keepDays = options.keepDays;
  metadata.treeName = keptTreeProgramName(options.output);
  metadata.environment = options.environment;
  // finish() needs the length that writeContainer returned, and commit() must come last, once the
  // file is complete.
  writer.finish(*output, size.container, metadata);
  output->commit();
  report.summary(size);
}

// Makes a program from a container made earlier. Its entries are not looked at here, so the
// machine and the rooms must come from the options; without a machine option, packingMachine()
// decides.
void link(const LinkOptions& options) {
  Machine machine = options.machine.value_or(packingMachine());
  ProgramWriter writer(findStub(machine), options.extractionSpec, machine);
  OutputFile output(options.output);
  // Taken byte for byte, whatever it holds; how it was made is unknown.
  uint64_t length = output.copyAt(options.container, writer.dataOffset());
  ProgramMetadata metadata;
  metadata.packerVersion = VANDOLIN_VERSION;
  // The map joins the two lists and sorts them. Interpreter rooms 5 and 2 with script room 5
  // become entry 2 with one kind and entry 5 with both, each entry once and in rising order, even
  // if an option was repeated.
  std::map<uint64_t, uint32_t> rooms;
  for (uint64_t entry : options.interpreterRooms) rooms[entry] |= stubformat::interpreterRooms;
  for (uint64_t entry : options.scriptRooms) rooms[entry] |= stubformat::scriptRooms;
  for (const auto& [entry, kinds] : rooms) metadata.rooms.push_back({entry, kinds, 0});
  writer.finish(output, length, metadata);
  output.commit();
}

// Reads the whole container before printing, because the summary above the entries needs the
// totals. Damage found on the way, or by the comparison with the metadata, therefore ends the
// command with no listing at all.
void list(const ListOptions& options) {
  MappedFile mapped(options.file);
  LocatedData located = locateAttachedData(mapped.bytes());
  EntryNameRule rule(holdsSeveralFrames(located.container));
  Listing listing;
  uint64_t refused = 0;
  bool inCarriedList = false;
  std::string carriedList;
  ContainerTotals totals = readContainer(
      located.container,
      [&](const ListedEntry& entry) {
        ListingEntry shown{entry.name, entry.symlink(), entry.executable(),
                           entry.symlink() ? entry.target.size() : entry.size, entry.target,
                           listing.entries.empty(), rule.refusal(entry)};
        // Takes no entry, so it speaks of the one last given to refusal(). It must stay after that
        // call and before the next entry.
        shown.replacesEarlier = rule.replacesEarlier();
        if (shown.refusal) ++refused;
        listing.entries.push_back(std::move(shown));
        // The pieces of file contents arrive without a name, so this flag tells the second
        // callback whose they are. It is set anew for each entry, which ends the collecting when
        // the next one begins.
        inCarriedList = !entry.symlink() && entry.name == carriedListName;
      },
      [&](std::string_view piece) {
        // Stops collecting once 1048576 bytes are held, so a huge file under that name cannot fill
        // memory. The size is tested before a piece is added, so the last piece may reach past the
        // limit.
        if (inCarriedList && carriedList.size() < (1 << 20)) carriedList.append(piece);
      });
  if (located.metadata) {
    const ProgramMetadata& made = *located.metadata;
    // A count of 0 means there is nothing to compare with. Otherwise entries and decoded bytes
    // must both match what was just read.
    if (made.entryCount != 0 && (made.entryCount != totals.entries || made.decodedSize != totals.decoded)) {
      throw Failure("damaged executable: the metadata record says " + std::to_string(made.entryCount) +
                    " entries of " + std::to_string(made.decodedSize) + " bytes, the attached data holds " +
                    std::to_string(totals.entries) + " of " + std::to_string(totals.decoded));
    }
  }
  listing.summary = containerSummary(located, totals, mapped.bytes().size(), listing.entries, refused);
  listing.carried = parseCarriedList(carriedList);
  if (located.metadata) listing.environment = located.metadata->environment;
  std::string text = options.json ? listingJson(listing) : listingText(listing, options.exactBytes);
  std::fputs(text.c_str(), stdout);
  // Comes after the output, so the refused entries can be found in the listing, while the command
  // still ends in failure.
  if (refused > 0) {
    throw Failure(plural(refused, "entry", "entries") + " would be refused by extract and by a run of the program");
  }
}

// Goes through the container twice: first to collect the names of files with rooms, then, in
// extractTo, to write the tree. The function handed to extractTo fills the rooms with the path of
// the directory written.
void extract(const std::string& file, const std::string& dir, bool quiet) {
  // What a run's launcher does for executables that start with a carried
  // loader, here for the directory written: looked at first, so that a
  // directory that the rooms cannot name is refused before anything is
  // written.
  std::vector<std::string> interpreterSet;
  std::vector<std::string> scriptLineSet;
  {
    MappedFile mapped(file);
    LocatedData located = locateAttachedData(mapped.bytes());
    // Only the files that the program's table of rooms names.
    RoomsInOrder rooms(located.rooms);
    readContainer(located.container, [&](const ListedEntry& entry) {
      // Called before links are passed over, because the table counts them as entries too.
      // Skipping the call for a link would give the next file the wrong rooms.
      uint32_t kinds = rooms.next();
      if (entry.symlink()) return;
      if (kinds & stubformat::interpreterRooms) interpreterSet.push_back(entry.name);
      if (kinds & stubformat::scriptRooms) scriptLineSet.push_back(entry.name);
    });
  }
  // The path as given, made absolute but not tidied: the kernel follows its
  // links and "..", as the writes did, where tidying would take "link/.." for
  // the place that holds the link.
  std::string top = std::filesystem::absolute(dir).string();
  // "/opt/app/" becomes "/opt/app", so that joining a name below adds a single slash. A lone "/"
  // is kept, as it would otherwise become empty.
  if (top.size() > 1 && top.back() == '/') top.pop_back();
  // Looks at the absolute path, since that is what goes into the scripts. "out" is refused when
  // the current directory is "/srv/my files", and the message then adds the full path, because the
  // space is not in the path as given. A tree without script rooms skips this test.
  if (!scriptLineSet.empty()) {
    for (char c : top) {
      if (const char* cut = attachedformat::scriptLineCut(c)) {
        throw Failure("refusing to extract into " + printable(dir) + ": the kernel would cut the #! lines of the " +
                      "tree's scripts at the " + cut + " in its path" + (top == dir ? "" : " " + printable(top)) +
                      " and start another file; choose a directory whose path has no space, tab or newline");
      }
    }
  }
  ExtractedSize size = extractTo(file, dir, [&] {
    for (const std::string& name : interpreterSet) completeInterpreter(top + "/" + name, top);
    for (const std::string& name : scriptLineSet) completeScriptInterpreter(top + "/" + name, top);
  });
  // Goes to stderr, which leaves stdout free of messages.
  if (!quiet) {
    std::fprintf(stderr, "vandolin: extracted %llu %s (%llu bytes of files) into %s\n",
                 static_cast<unsigned long long>(size.entries), size.entries == 1 ? "entry" : "entries",
                 static_cast<unsigned long long>(size.fileBytes), printable(dir).c_str());
  }
}

}  // namespace vandolin
