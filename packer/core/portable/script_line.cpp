/*
 * Finds the interpreters that scripts name in their #! lines and lets scripts start with the copy
 * the tree carries. When packing, checkScripts looks for the interpreter among the entries and
 * replaces the script's contents by a copy in memory, whose first line withScriptRoom pads to a
 * fixed length. Once the tree's directory is known, completeScriptInterpreter writes it in front
 * of the interpreter's name, using up the padding so that the rest of the file stays where it is.
 * parseScriptLine serves both steps, so it must read what withScriptRoom writes.
 */
#include "script_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "path_names.h"
#include "attached_format.h"
#include "content_source.h"
#include "elf_dynamic.h"
#include "failure.h"

namespace vandolin {

namespace fs = std::filesystem;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Up to limit bytes of an entry's original contents, from wherever the
// packer takes them.
std::string readEntry(const ScannedTree& tree, const TreeEntry& entry, uint64_t limit) {
  Descriptor fd;
  std::string shown = printable(tree.root + "/" + entry.name);
  if (entry.source && !entry.source->outsidePath.empty()) {
    shown = printable(entry.source->outsidePath);
    fd.reset(open(entry.source->outsidePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) failWithErrno("cannot read " + shown);
  } else {
    TreeEntry scanned = entry;
    // After an edit entry.size is the size of the edited contents, while the file that is opened
    // still has its original one, so a copy of the entry with that size is passed.
    if (entry.source) scanned.size = entry.source->originalSize;
    fd = openScannedFile(tree, scanned);
  }
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    // Each read goes on where the last one ended, so a short read is no loss, and the limit is
    // never passed.
    ssize_t got = pread(fd.get(), buffer, std::min<uint64_t>(sizeof buffer, limit - bytes.size()),
                        static_cast<off_t>(bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failWithErrno("cannot read " + shown);
    // A file that ends before the limit is no error; the result is just shorter.
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// The size of what readEntry reads, which entry.size no longer tells once the entry has been
// edited.
uint64_t originalSize(const TreeEntry& entry) { return entry.source ? entry.source->originalSize : entry.size; }

// The tree's file that is path: by its place below the tree (links of the
// tree followed), else by its contents. Prefers one of path's own name.
std::optional<size_t> carriedFile(const ScannedTree& tree, const std::string& path) {
  std::error_code error;
  std::map<std::string, size_t> byName;
  for (size_t i = 0; i < tree.entries.size(); ++i) byName.emplace(tree.entries[i].name, i);
  // The root is tried both as it was given and with its links resolved, since path may be written
  // either way.
  for (const fs::path& top : {fs::absolute(tree.root, error).lexically_normal(), fs::canonical(tree.root, error)}) {
    std::string name = fs::path(path).lexically_normal().lexically_relative(top).string();
    // The path is not below this spelling of the root. When it is below neither, the search by
    // contents follows.
    if (name.empty() || name == "." || name.starts_with("..")) continue;
    // The count ends a chain of relative links that lead to each other.
    for (int hops = 0; hops < 8; ++hops) {
      auto found = byName.find(name);
      if (found == byName.end()) return std::nullopt;
      const TreeEntry& entry = tree.entries[found->second];
      // A path inside the tree is settled here: if its file is not executable, no other file with
      // the same contents is looked for.
      if (!entry.symlink) return entry.executable ? std::optional(found->second) : std::nullopt;
      if (entry.target.starts_with('/')) return carriedFile(tree, entry.target);
      // A relative target starts at the link's directory: "bin/python3" with target "python3.11"
      // leads to "bin/python3.11".
      name = (fs::path(parentOf(name)) / entry.target).lexically_normal().string();
      if (name.starts_with("..")) return std::nullopt;
    }
    return std::nullopt;
  }
  std::string real = fs::canonical(path, error).string();
  struct stat info;
  if (error || stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::optional<std::string> contents;
  std::optional<size_t> chosen;
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    const TreeEntry& entry = tree.entries[i];
    // Comparing sizes first means that contents are read just for files of equal length. The
    // original size is used, so an ELF file that was given a run path can still match.
    if (entry.symlink || !entry.executable || originalSize(entry) != static_cast<uint64_t>(info.st_size)) continue;
    // A link carried as a file comes from this very path, which needs no reading to prove.
    bool same = entry.source && entry.source->outsidePath == real;
    if (!same) {
      // The outside file is read once, when the first file of its size turns up.
      if (!contents) {
        TreeEntry outside;
        ContentSource source;
        source.outsidePath = real;
        outside.source = std::make_shared<const ContentSource>(std::move(source));
        contents = readEntry(tree, outside, static_cast<uint64_t>(info.st_size));
      }
      same = readEntry(tree, entry, originalSize(entry)) == *contents;
    }
    if (!same) continue;
    std::string own = lastComponent(entry.name);
    // A file with the name asked for, or the name it leads to, is taken at once: for
    // /usr/bin/python3 leading to python3.11 either will do. Otherwise the first match in the
    // order of the entries stands.
    if (own == lastComponent(path) || own == lastComponent(real)) return i;
    if (!chosen) chosen = i;
  }
  return chosen;
}

// The shells that checkScripts passes over when the tree is not portable. Through env the program
// is a bare name; without it, it is a full path.
bool isShell(const std::string& program, bool throughEnv) {
  return throughEnv ? program == "sh" : program == "/bin/sh" || program == "/usr/bin/sh";
}

}  // namespace

std::optional<ScriptLine> parseScriptLine(std::string_view head) {
  if (!head.starts_with("#!")) return std::nullopt;
  size_t end = head.find('\n');
  ScriptLine line;
  // The length takes in the newline and all blanks: "#! /bin/sh -e" with its newline has length
  // 14, interpreter "/bin/sh" and arguments "-e". Without a newline it is just the size of what
  // was given, so a caller that needs a whole line must look for one itself.
  line.length = end == std::string_view::npos ? head.size() : end + 1;
  std::string_view text = head.substr(2, (end == std::string_view::npos ? head.size() : end) - 2);
  size_t at = 0;
  while (at < text.size() && isBlank(text[at])) ++at;
  size_t nameEnd = at;
  while (nameEnd < text.size() && !isBlank(text[nameEnd])) ++nameEnd;
  line.interpreter = std::string(text.substr(at, nameEnd - at));
  size_t rest = nameEnd;
  while (rest < text.size() && isBlank(text[rest])) ++rest;
  // Blanks and a carriage return are taken off the end of the arguments, which removes the padding
  // of withScriptRoom too. Right after the interpreter a carriage return stays part of its name.
  // Blanks inside the arguments are kept, as the kernel passes them on as one argument.
  size_t restEnd = text.size();
  while (restEnd > rest && (isBlank(text[restEnd - 1]) || text[restEnd - 1] == '\r')) --restEnd;
  line.arguments = std::string(text.substr(rest, restEnd - rest));
  return line;
}

std::optional<std::string> withScriptRoom(std::string_view file, const ScriptLine& line, const std::string& name) {
  std::string first = "#!" + name + (line.arguments.empty() ? "" : " " + line.arguments);
  // The one is for the newline. A line that fills the limit without any padding is accepted here,
  // although completing it needs room for the directory.
  if (first.size() + 1 > attachedformat::scriptLineLimit) return std::nullopt;
  // Padding to the full limit leaves as much room for the directory as a line can have. The blanks
  // come after the arguments, where parsing drops them again.
  first.resize(attachedformat::scriptLineLimit - 1, ' ');
  first.push_back('\n');
  // line.length is that of the line being replaced, and min keeps substr from throwing when the
  // file is shorter than that.
  return first + std::string(file.substr(std::min(line.length, file.size())));
}

void completeScriptInterpreter(const std::string& path, const std::string& top) {
  // With O_NOFOLLOW a link in the script's place makes the open fail, so nothing is written to the
  // file it leads to.
  Descriptor fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) failWithErrno("cannot open " + printable(path));
  char head[attachedformat::scriptLineLimit];
  ssize_t got = pread(fd.get(), head, sizeof head, 0);
  if (got < 0) failWithErrno("cannot read " + printable(path));
  std::string_view text(head, static_cast<size_t>(got));
  std::optional<ScriptLine> line = parseScriptLine(text);
  // Without a newline in what was read, line->length is not where the line ends, and a write of
  // that length could run into the text after it.
  if (!line || text.find('\n') == std::string_view::npos || line->interpreter.empty()) {
    throw Failure(printable(path) + ": no #! line to complete");
  }
  // Tested before the directory is put in front, since the joined path would begin with the tree's
  // directory even if the name climbs out of it.
  if (!attachedformat::roomNameStaysInside(line->interpreter.data(), line->interpreter.size())) {
    throw Failure(printable(path) + ": its #! line names " + printable(line->interpreter) + ", which leads out of the tree");
  }
  // With top "/opt/app", interpreter "bin/python3" and arguments "-u" this is
  // "#!/opt/app/bin/python3 -u".
  std::string first = "#!" + top + "/" + line->interpreter + (line->arguments.empty() ? "" : " " + line->arguments);
  if (first.size() + 1 > line->length) {
    throw Failure(printable(path) + ": the directory's path is too long for its #! line (the kernel reads " +
                  std::to_string(attachedformat::scriptLineLimit) + " bytes of it)");
  }
  // The new line is exactly as long as the old one, newline included, so the rest of the script
  // keeps its place and this one write is enough.
  first.resize(line->length - 1, ' ');
  first.push_back('\n');
  // A write that stops short counts as a failure too, since it would leave a line made of two
  // halves.
  if (pwrite(fd.get(), first.data(), first.size(), 0) != static_cast<ssize_t>(first.size())) {
    failWithErrno("cannot write " + printable(path));
  }
}

ScriptCheck checkScripts(ScannedTree& tree, bool portable, bool rewrite) {
  ScriptCheck check;
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    TreeEntry& entry = tree.entries[i];
    // The first entry is the main program, and it is examined even without its execute bit.
    bool main = i == 0;
    // Two bytes hold "#!" and no name, so a shorter file has nothing to find.
    if (entry.symlink || (!entry.executable && !main) || originalSize(entry) < 3) continue;
    // Contents made by the packer, such as the list of carried libraries, have no file to read.
    if (entry.source && entry.source->inMemory) continue;
    std::string head = readEntry(tree, entry, attachedformat::scriptLineLimit);
    if (main && !portable && elfKind(head) == ElfKind::native) {
      // A dynamic main program starts with the machine's loader, which an
      // empty root or another C library lacks; --portable carries it.
      DynamicInfo info = readDynamicInfo(readEntry(tree, entry, originalSize(entry)), entry.name);
      if (info.interpreter && info.interpreter->starts_with('/')) {
        check.warnings.push_back(printable(entry.name) + ": it needs the program interpreter " +
                                 printable(*info.interpreter) +
                                 ", which is not in the tree: the machine that runs it must have it (--portable "
                                 "carries it)");
      }
      continue;
    }
    std::optional<ScriptLine> line = parseScriptLine(head);
    // A relative interpreter is looked for from the working directory,
    // which is never the tree: no case the packer can help.
    if (!line || !line->interpreter.starts_with('/')) continue;
    std::string program = line->interpreter;
    std::string arguments = line->arguments;
    // "/usr/bin/env python3 -u" is taken apart below into program "python3" and arguments "-u".
    bool throughEnv = lastComponent(program) == "env" && !arguments.empty();
    bool splits = false;  // env -S splits the rest into arguments; the kernel does not
    if (throughEnv) {
      if (arguments.starts_with("-S")) {
        splits = true;
        // The option may touch its text or stand apart: "-Spython3 -u" and "-S python3 -u" come
        // out the same.
        arguments.erase(0, 2);
        while (!arguments.empty() && isBlank(arguments.front())) arguments.erase(0, 1);
      }
      size_t end = 0;
      while (end < arguments.size() && !isBlank(arguments[end])) ++end;
      program = arguments.substr(0, end);
      arguments.erase(0, end);
      while (!arguments.empty() && isBlank(arguments.front())) arguments.erase(0, 1);
      // Another option of env, or nothing at all, stands where the program should be. The line is
      // then not taken apart, and env itself counts as the interpreter, with all its arguments.
      if (program.empty() || program.starts_with('-')) {
        throughEnv = false;
        program = line->interpreter;
        arguments = line->arguments;
      }
    }
    if (!portable && isShell(program, throughEnv)) continue;

    constexpr size_t none = static_cast<size_t>(-1);
    size_t carried = none;
    // An env -S line with several arguments is not rewritten: without env the kernel would pass
    // "-u -O" as one argument. It goes on as if nothing were carried.
    if (rewrite && !(splits && arguments.find_first_of(" \t") != std::string::npos)) {
      if (throughEnv && program.find('/') == std::string::npos) {
        for (size_t j = 0; j < tree.entries.size(); ++j) {
          const TreeEntry& other = tree.entries[j];
          if (other.symlink || !other.executable || lastComponent(other.name) != program) continue;
          // The first file of that name is taken unless one lies in the script's own directory,
          // which wins wherever it comes in the order.
          if (carried == none || parentOf(other.name) == parentOf(entry.name)) carried = j;
        }
      } else if (program.starts_with('/')) {
        carried = carriedFile(tree, program).value_or(none);
      }
      // A script whose name is that of its own interpreter would otherwise be made to start
      // itself.
      if (carried == i) carried = none;
    }
    std::string shown = printable(entry.name);
    std::string named = throughEnv ? printable(line->interpreter + " " + program) : printable(program);
    if (carried == none) {
      // The program of a portable tree must start where nothing is
      // installed; another script may never run, so it only warns.
      if (main && rewrite) {
        throw Failure(shown + ": its #! line names " + named +
                      ", which the tree does not carry, so the program could not start where it is missing; "
                      "put the interpreter into the tree");
      }
      check.warnings.push_back(shown + ": its #! line names " + named +
                               ", which is not in the tree: the machine that runs it must have it");
      continue;
    }
    // The interpreter is named from the tree's top, without a leading slash, which is the form
    // completeScriptInterpreter expects. The length is that of the old line, so that
    // withScriptRoom knows how much to cut off.
    ScriptLine target{tree.entries[carried].name, arguments, line->length};
    for (char c : target.interpreter) {
      if (const char* cut = attachedformat::scriptLineCut(c)) {
        throw Failure(shown + ": its #! line names " + named + ", carried as " + printable(target.interpreter) +
                      ", whose " + cut + " would end the interpreter's path in the line, so that the kernel "
                      "would start another file; rename it in the tree");
      }
    }
    // The whole script is read, because the entry's new source holds its contents in memory and no
    // longer refers to the file.
    std::string file = readEntry(tree, entry, originalSize(entry));
    std::optional<std::string> changed = withScriptRoom(file, target, target.interpreter);
    if (!changed) {
      // The script stays as it was, with its old line, and the others are still examined.
      check.warnings.push_back(shown + ": its #! line names " + named + ", carried as " +
                               printable(target.interpreter) + ", but the line is too long to start it from there");
      continue;
    }
    ContentSource source;
    source.inMemory = true;
    source.tail = std::move(*changed);
    source.setsScriptInterpreter = true;
    entry.size = source.size();
    entry.source = std::make_shared<const ContentSource>(std::move(source));
  }
  return check;
}

}  // namespace vandolin
