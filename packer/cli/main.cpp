// vandolin: packs an application directory into one executable that
// unpacks and runs it, links hand-made attached data, and lists and
// extracts both.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "attached_format.h"
#include "cache.h"
#include "commands.h"
#include "failure.h"
#include "machine.h"
#include "program_writer.h"
#include "output_file.h"
#include "portable.h"
#include "stub_format.h"
#include "try_run.h"
#include "usage.h"

namespace {

using vandolin::cli::failureStatus;
using vandolin::cli::usageStatus;

// Help texts are filled to 79 columns by hand: the layout of each
// paragraph is chosen, not left to a wrapper. Option descriptions are
// filled by the formatter.
constexpr const char* description =
    "Pack an application directory into one executable for Linux x86-64 that\n"
    "unpacks and runs it on every start, and look into packed programs.";

// main returns these statuses itself: failureStatus after an exception, usageStatus after a wrong
// command line. try stands apart, as it passes on what tryInEmptyRoot returns.
constexpr const char* topFooter =
    "Exit status: 0 when all went well, 1 when the work failed, 2 when the\n"
    "command line is wrong. Errors and warnings are one line each on standard\n"
    "error. 'vandolin COMMAND --help' shows the options of each command.\n"
    "\n"
    "Examples:\n"
    "  vandolin pack myapp -o myapp.run\n"
    "  vandolin list myapp.run\n"
    "  vandolin pack --help";

// How the program is made: kept in one place for pack and link.
constexpr const char* linkingNote =
    "Made from the stub in lib/vandolin/ beside or above vandolin; nothing runs.";

// The closing newline counts: main appends linkingNote straight after it, which makes the note the
// next line of this last paragraph. packExamples then brings its own blank line.
constexpr const char* packFooter =
    "OUTPUT unpacks the tree on every start, runs its main program (--main, or the\n"
    "only executable file at APPDIR's top) with its arguments, and removes the\n"
    "tree again. Links are carried as links; a tree always gives the same bytes.\n"
    "\n"
    "A PATTERN without '/' matches a name at any depth (*.pyc), one with '/' the path\n"
    "from APPDIR's top (docs/*.html), one ending in '/' directories, never entered.\n"
    "\n"
    "Warnings (failures with --strict): links leading out of APPDIR, empty dirs,\n"
    "long names, an OUTPUT inside APPDIR, #! lines naming outside interpreters.\n";

constexpr const char* packExamples =
    "\n\n"
    "Examples:\n"
    "  vandolin pack myapp -o myapp.run\n"
    "  vandolin pack myapp -o myapp.run --main bin/start --exclude '*.pyc'\n"
    "  vandolin pack myapp -o myapp.run --portable --dry-run --strict";

constexpr const char* listFooter =
    "A summary comes first, then one line for each entry: kind, executable flag,\n"
    "size, name and link target, the main program marked. An entry that extract,\n"
    "and a run of the program, would refuse ends with \"[refused by extract:\n"
    "REASON]\"; list then ends with status 1. docs/commands.md describes the\n"
    "shape of --json.\n"
    "\n"
    "Examples:\n"
    "  vandolin list myapp.run\n"
    "  vandolin list --json myapp.run | python3 -m json.tool";

constexpr const char* extractFooter =
    "Files keep their executable flag, links stay links. DIR is made when missing\n"
    "and must be empty otherwise. Names that are absolute, have an empty, '.' or\n"
    "'..' component, repeat, or lead out of DIR through a link are refused, and\n"
    "then nothing is written. A failure while writing removes what was written.\n"
    "\n"
    "Examples:\n"
    "  vandolin extract myapp.run /tmp/myapp";

// Serves both cache and cache clean, so it has to cover the options of the two.
constexpr const char* cacheFooter =
    "Lists the trees that programs packed with --reuse keep in DIR (default: where\n"
    "runs went, ${XDG_CACHE_HOME:-$HOME/.cache}/vandolin, and without a usable home\n"
    "${TMPDIR:-/tmp}/vandolin-<uid>): program, size (--bytes: in bytes), last use\n"
    "and name; \"(in use)\" marks a tree that a running program holds. 'cache clean'\n"
    "removes the trees that no run holds (with --older-than DAYS, only those\n"
    "unused that long) and what killed runs left; never an entry without a\n"
    "vandolin mark, nor another user's.\n"
    "\n"
    "Examples:\n"
    "  vandolin cache\n"
    "  vandolin cache clean --older-than 30";

// That everything after PROGRAM goes to it is the work of tryFromCommandLine, which takes such a
// command line before the option parser sees it.
constexpr const char* tryFooter =
    "Runs PROGRAM with ARGS in a read-only root that holds nothing of this\n"
    "machine: only PROGRAM, /proc, a private /tmp (mode 1777) and /dev/null, zero,\n"
    "full, random, urandom and tty, as a fresh container has. A library,\n"
    "interpreter or data file the program takes from this machine fails here,\n"
    "not where you ship it. As root in a mount namespace, otherwise in a user\n"
    "namespace where the kernel allows it; LD_LIBRARY_PATH, LD_PRELOAD and TMPDIR\n"
    "are dropped, the rest of the environment passes. The status is the\n"
    "program's (128 plus the signal's number when one ended it); 125 when the\n"
    "root cannot be made. Everything after PROGRAM goes to it. --tmp DIR keeps\n"
    "what a try leaves in /tmp (a kept tree) for the next one.\n"
    "\n"
    "Examples:\n"
    "  vandolin try ./myapp --version\n"
    "  vandolin try --tmp /var/tmp/keep ./myapp";

// Ends in a newline to which main adds a second, so that linkingNote stands as a paragraph of its
// own here, unlike in the help of pack.
constexpr const char* linkFooter =
    "CONTAINER is taken byte for byte and unchecked, with any extraction spec:\n"
    "for trying damaged or unusual data on the launcher. A run writes its\n"
    "directory into the rooms of the entries (counted from 0) named with\n"
    "--interpreter-room and --script-room only; no record's flags ask for it.\n";

constexpr const char* linkExamples =
    "\n\n"
    "Examples:\n"
    "  vandolin link damaged.bin -o damaged.run";


// One option of a command, as a row: the options of each command are a
// table, added in the order of their help.
using Adder = std::function<CLI::Option*(CLI::App*, const std::string& names, const std::string& help)>;

// Makes the adder of an option that takes a value. The parser converts the text to T, so the
// target's type decides what is accepted: a vector gathers several values, an optional stays empty
// when the option is not given. The adder and the option keep a reference to target, which
// therefore has to live until parsing is over.
template <typename T>
Adder value(T& target) {
  return [&target](CLI::App* app, const std::string& names, const std::string& help) {
    return app->add_option(names, target, help);
  };
}

// The same for an option that needs no value: a bool becomes true when the flag is given, while a
// string receives the flag's text, as reuseMode does. The target has to outlive the parse here
// too.
template <typename T>
Adder flag(T& target) {
  return [&target](CLI::App* app, const std::string& names, const std::string& help) {
    return app->add_flag(names, target, help);
  };
}

// The rows are written with designated initializers, which C++ wants in the order the fields are
// declared; moving a field here breaks the tables in main that name it. Fields left out keep the
// defaults below, which describe an optional, visible option with no check of its own.
struct OptionRow {
  std::string names;
  Adder add;
  std::string help = {};
  // Unset and empty differ: unset leaves the type name CLI11 derives from the target, while an
  // empty string, as --reuse has, shows none.
  std::optional<std::string> typeName = {};  // shown in the help as NAMES TYPE
  bool required = false;
  bool repeatable = false;  // one value each time it is given
  std::optional<CLI::Validator> check = {};
  const char* needs = nullptr;  // an option of the same command it only comes with
  bool hidden = false;          // named in no help; see HiddenNumber
};

// Adds the rows to command in their order, which is the order of the help and also the order in
// which positional arguments are filled.
void addOptions(CLI::App* command, const std::vector<OptionRow>& rows) {
  for (const OptionRow& row : rows) {
    CLI::Option* option = row.add(command, row.names, row.help);
    if (row.required) option->required();
    if (row.check) option->check(*row.check);
    // get_option throws when the name is not known yet, so a row has to come after the one it
    // needs: --portable stands before --allow-missing, and --reuse before --reuse-keep-days.
    if (row.needs) option->needs(command->get_option(row.needs));
    // A vector option would otherwise go on taking the words that follow: in "pack --exclude
    // '*.pyc' myapp", myapp would become a second pattern and APPDIR would be missing.
    if (row.repeatable) option->allow_extra_args(false);
    if (row.typeName) option->type_name(*row.typeName);
    // CLI11 leaves an option with an empty group out of the help.
    if (row.hidden) option->group("");
  }
}

// A hidden option holds a number, checked here: CLI11 names a hidden option
// nowhere, not even in its messages.
struct HiddenNumber {
  const char* name;
  // Both limits belong to the range: --frames-at-once accepts 1 and 64 themselves.
  uint64_t least;
  uint64_t most;
  std::string wanted;  // "a number ...", for the message
  // Called by takeNumber once the number has passed the checks, so it may narrow the value when
  // the limits allow that.
  std::function<void(uint64_t)> store;
  std::string text = {};  // as given; empty when not given
};

// Returns the message for a bad value; for a good one it hands the number to store and returns
// nullopt. main calls it only for an option whose text is not empty.
std::optional<std::string> takeNumber(HiddenNumber& option) {
  const std::string& text = option.text;
  size_t used = 0;
  unsigned long long number = 0;
  try {
    // stoull throws when there are no digits or the number does not fit 64 bits; both end as used
    // == 0 and get the same message as a number out of range.
    number = std::stoull(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoull stops quietly at the first character it cannot use, so "64k" gives 64 with used 2 of 3
  // characters and is refused by the size comparison. It also accepts "-1" and wraps it to the
  // largest value, hence the look at the first character.
  if (used == 0 || used != text.size() || text[0] == '-' || number < option.least || number > option.most) {
    return std::string(option.name) + ": '" + text + "' is not " + option.wanted;
  }
  option.store(number);
  return std::nullopt;
}

// Everything after PROGRAM is the program's, options included: parsed
// here, not by the option parser, which would take "--help" for its own.
// nullopt when the command line is not such a try.
std::optional<int> tryFromCommandLine(int argc, char** argv) {
  // For "vandolin try --tmp /var/tmp/keep ./myapp -v", argc is 6; at moves from 2 to 4, ./myapp
  // becomes the program and -v its only argument.
  if (argc < 3 || std::string(argv[1]) != "try") return std::nullopt;
  vandolin::TryOptions options;
  int at = 2;
  std::string first = argv[at];
  if (first == "--tmp" && argc >= 4) {
    options.tmpDir = argv[at + 1];
    at += 2;
  } else if (first.starts_with("--tmp=")) {
    // "--tmp=" has six characters, so "--tmp=/x" leaves "/x".
    options.tmpDir = first.substr(6);
    at += 1;
  }
  // A "--" lets the program's name begin with a dash: in "try -- -x" the program is -x.
  if (at < argc && std::string(argv[at]) == "--") ++at;
  // With no program left, or with an option where the first word should be, the line goes to the
  // option parser: that is how "try --help" shows the help and how an unknown option gets its
  // message.
  if (at >= argc || (at == 2 && argv[at][0] == '-' && std::string(argv[at - 1]) != "--")) return std::nullopt;
  options.program = argv[at];
  for (int i = at + 1; i < argc; ++i) options.arguments.push_back(argv[i]);
  try {
    // This runs ahead of the try block in main, so exceptions have to be caught here or they would
    // end vandolin without a message.
    return vandolin::tryInEmptyRoot(options);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "vandolin: %s\n", failure.what());
    return failureStatus;
  }
}

// What cache and cache clean were asked, filled by the options of both. An empty dir stands for
// the default places, an unset olderThanDays for no age limit. clean has no option: main sets it
// after parsing.
struct CacheRequest {
  std::string dir;
  std::optional<unsigned> olderThanDays;
  bool exactBytes = false;
  bool clean = false;
};

// Throws Failure; returns the status.
int cacheCommand(const CacheRequest& request) {
  if (request.dir.empty()) {
    // Without DIR: everywhere runs of this user went, the temporary
    // fallback of a user without a usable home included.
    std::vector<std::string> places = vandolin::defaultCacheDirectories();
    bool several = places.size() > 1;
    for (const std::string& place : places) {
      struct stat info;
      // A default place that cannot be found is no failure: it gets a line on standard output, the
      // loop goes on to the next place and the status stays 0.
      if (stat(place.c_str(), &info) != 0) {
        std::printf("No kept trees in %s.\n", vandolin::printable(place).c_str());
      } else if (request.clean) {
        vandolin::cleanCache(place, request.olderThanDays, several);
      } else {
        vandolin::listCache(place, request.exactBytes, several);
      }
    }
  } else if (request.clean) {
    vandolin::cleanCache(request.dir, request.olderThanDays);
  } else {
    // "cache cleen" names no directory: a mistyped subcommand, most likely.
    struct stat info;
    auto near = vandolin::cli::nearest(request.dir, {"clean"});
    // All three conditions are needed to blame a typing error. A directory that really is called
    // cleen is listed, and ./cleen, having a slash, is taken as a path whether it exists or not.
    if (near && request.dir.find('/') == std::string::npos && stat(request.dir.c_str(), &info) != 0) {
      std::fprintf(stderr, "vandolin: cache: no directory '%s'; did you mean 'vandolin cache %s'?\n",
                   request.dir.c_str(), near->c_str());
      return usageStatus;
    }
    vandolin::listCache(request.dir, request.exactBytes);
  }
  return 0;
}

// Shared by --version and the version command, so that the two print the same.
std::string versionText() {
  return std::string("vandolin ") + VANDOLIN_VERSION + " (zstd " + vandolin::zstdVersion() + ")";
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = vandolin::cli;
  // Has to come before the parser is used: a complete try ends here with its own status, and the
  // program's options never reach CLI11.
  if (std::optional<int> status = tryFromCommandLine(argc, argv)) return *status;

  CLI::App app(description, "vandolin");
  // Set before the commands are added: they inherit both.
  app.formatter_fn([](const CLI::App* shown, std::string, CLI::AppFormatMode) { return cli::helpText(shown); });
  app.set_help_flag("-h,--help", "show this help and exit");
  app.set_version_flag("-V,--version", versionText(), "show the versions of vandolin and zstd and exit");
  // A command line without a command passes the parser, so it too is left to cli::usageError
  // below.
  app.require_subcommand(0, 1);
  // Unknown arguments are reported by cli::usageError, with a suggestion.
  app.allow_extras();
  app.footer(topFooter);
  // Adds a command with what they all share. Extras are allowed on each one because an unknown
  // argument after the command's name belongs to the command, not to app. The returned pointer is
  // owned by app.
  auto command = [&](const char* name, const char* summary, const char* group, const std::string& footer) {
    CLI::App* sub = app.add_subcommand(name, summary);
    sub->group(group);
    sub->footer(footer);
    sub->allow_extras();
    return sub;
  };

  vandolin::PackOptions pack;
  // Defaults are put in place before parsing; an option that is not given leaves its target as it
  // is.
  pack.extractionSpec = vandolin::defaultExtractionSpec;
  std::string reuseMode;
  std::string packArch;
  // For measuring: frame sizes, and tests that want many frames from a
  // small tree or bytes that do not depend on the frames at once.
  HiddenNumber hiddenNumbers[] = {
      {"--frame-size", vandolin::minFrameSize, std::numeric_limits<uint64_t>::max(),
       "a number of bytes from " + std::to_string(vandolin::minFrameSize),
       [&](uint64_t bytes) { pack.compression.frameSize = bytes; }},
      {"--frames-at-once", 1, 64, "a number from 1 to 64",
       [&](uint64_t count) { pack.compression.framesAtOnce = static_cast<unsigned>(count); }},
  };
  CLI::App* packCommand = command("pack", "Pack the tree below APPDIR into one executable, OUTPUT.", "Commands",
                                  std::string(packFooter) + linkingNote + packExamples);
  // In "--reuse{check}" the braces give the value of the bare flag: --reuse sets reuseMode to
  // "check", --reuse=verify sets it to "verify", and IsMember refuses other texts. The two hidden
  // rows store only text; their numbers are checked after the parse.
  addOptions(packCommand, {
      {.names = "APPDIR", .add = value(pack.appDir), .required = true},
      {.names = "-o,--output", .add = value(pack.output), .help = "the program to write", .typeName = "OUTPUT",
       .required = true},
      {.names = "--main", .add = value(pack.mainName), .help = "the main program, relative to APPDIR",
       .typeName = "RELPATH"},
      {.names = "--exclude", .add = value(pack.excludes), .help = "leave out what matches PATTERN (repeatable)",
       .typeName = "PATTERN", .repeatable = true},
      {.names = "--exclude-from", .add = value(pack.excludeFrom),
       .help = "read PATTERNs from FILE, one a line, # comments", .typeName = "FILE"},
      {.names = "--level", .add = value(pack.compression.level),
       .help = "zstd level, 1 to 22 (default " + std::to_string(vandolin::defaultLevel) + ")", .typeName = "N",
       .check = cli::wholeNumber(1, 22)},
      {.names = "--window-log", .add = value(pack.compression.windowLog),
       .help = "zstd window of 2^N bytes, 10 to " + std::to_string(vandolin::maxWindowLog) + " (default " +
               std::to_string(vandolin::defaultWindowLog) + ")",
       .typeName = "N", .check = cli::wholeNumber(10, vandolin::maxWindowLog)},
      {.names = hiddenNumbers[0].name, .add = value(hiddenNumbers[0].text), .hidden = true},
      {.names = hiddenNumbers[1].name, .add = value(hiddenNumbers[1].text), .hidden = true},
      {.names = "--extraction-spec", .add = value(pack.extractionSpec),
       .help = std::string("where the program unpacks on each start (default ") +
               vandolin::defaultExtractionSpec + ")",
       .typeName = "SPEC"},
      {.names = "-n,--dry-run", .add = flag(pack.dryRun), .help = "list what would be packed; write nothing"},
      {.names = "--strict", .add = flag(pack.strict), .help = "fail (status 1) on any warning"},
      {.names = "--portable", .add = flag(pack.portable), .help = "carry the libraries its ELF files need (README)"},
      {.names = "--allow-missing", .add = flag(pack.allowMissing),
       .help = "with --portable: a missing library only warns", .needs = "--portable"},
      {.names = "--library-dir", .add = value(pack.libraryDirs),
       .help = "with --portable: dlopen finds libraries in DIR", .typeName = "DIR", .repeatable = true,
       .needs = "--portable"},
      {.names = "--env", .add = value(pack.environment), .help = "set NAME for the program ({APPDIR}: its dir)",
       .typeName = "NAME=VALUE", .repeatable = true},
      {.names = "--arch", .add = value(packArch), .help = "x86_64 or aarch64: for a script main program",
       .typeName = "MACHINE", .check = CLI::IsMember({"x86_64", "aarch64"}).description("")},
      {.names = "--sysroot", .add = value(pack.sysroot), .help = "with --portable: libraries below DIR, not /",
       .typeName = "DIR", .needs = "--portable"},
      {.names = "-q,--quiet", .add = flag(pack.quiet), .help = "print no progress and no summary line"},
      {.names = "--reuse{check}", .add = flag(reuseMode), .help = "keep the tree between runs (=verify: hash files)",
       .typeName = "", .check = CLI::IsMember({"check", "verify"}).description("")},
      {.names = "--reuse-keep-days", .add = value(pack.keepDays),
       .help = "unused days before a kept tree goes (" + std::to_string(vandolin::defaultKeepDays) + "; 0: never)",
       .typeName = "N", .needs = "--reuse"},
  });

  vandolin::ListOptions list;
  CLI::App* listCommand =
      command("list", "List what FILE, a packed program or attached data, carries.", "Commands", listFooter);
  addOptions(listCommand, {
      {.names = "FILE", .add = value(list.file), .required = true},
      {.names = "--json", .add = flag(list.json), .help = "print one JSON object instead, for scripts"},
      {.names = "--bytes", .add = flag(list.exactBytes), .help = "show sizes in bytes, not rounded to kB, MB, GB"},
  });

  std::string extractFile;
  std::string extractDir;
  bool extractQuiet = false;
  CLI::App* extractCommand = command("extract", "Write what FILE carries into DIR, without running anything.",
                                     "Commands", extractFooter);
  // FILE stands before DIR because positional arguments are filled in the order of the rows.
  addOptions(extractCommand, {
      {.names = "FILE", .add = value(extractFile), .required = true},
      {.names = "DIR", .add = value(extractDir), .required = true},
      {.names = "-q,--quiet", .add = flag(extractQuiet), .help = "print no summary line"},
  });

  vandolin::LinkOptions link;
  std::string linkArch;
  link.extractionSpec = vandolin::defaultExtractionSpec;
  CLI::App* linkCommand = command("link", "Link CONTAINER, a ready-made attached-data file, into the launcher.",
                                  "Testing command", std::string(linkFooter) + "\n" + linkingNote + linkExamples);
  // The two room options are repeatable and take one entry number each time, so "--script-room 0
  // --script-room 3" names two entries and a CONTAINER after them is not taken for a number.
  addOptions(linkCommand, {
      {.names = "CONTAINER", .add = value(link.container), .required = true},
      {.names = "-o,--output", .add = value(link.output), .help = "the program to write", .typeName = "OUTPUT",
       .required = true},
      {.names = "--extraction-spec", .add = value(link.extractionSpec), .help = "taken as given, unchecked",
       .typeName = "SPEC"},
      {.names = "--arch", .add = value(linkArch), .help = "x86_64 or aarch64: the stub to link with",
       .typeName = "MACHINE", .check = CLI::IsMember({"x86_64", "aarch64"}).description("")},
      {.names = "--interpreter-room", .add = value(link.interpreterRooms),
       .help = "entry N holds a PT_INTERP room (repeatable)", .typeName = "N", .repeatable = true},
      {.names = "--script-room", .add = value(link.scriptRooms), .help = "entry N holds a #! line room (repeatable)",
       .typeName = "N", .repeatable = true},
  });

  // One request for both commands: DIR of cache and DIR of cache clean write the same field.
  CacheRequest cache;
  CLI::App* cacheList =
      command("cache", "List the trees that programs packed with --reuse keep.", "Commands", cacheFooter);
  addOptions(cacheList, {
      {.names = "DIR", .add = value(cache.dir), .help = "the cache directory"},
      {.names = "--bytes", .add = flag(cache.exactBytes), .help = "sizes in bytes, not rounded"},
  });
  // The parser looks for a subcommand before it fills DIR, so "cache clean" is the command even
  // where a directory of that name exists; "cache ./clean" lists the directory.
  CLI::App* cacheClean = cacheList->add_subcommand("clean", "Remove kept trees no run holds, and leftovers.");
  cacheClean->footer(cacheFooter);
  cacheClean->allow_extras();
  addOptions(cacheClean, {
      {.names = "--older-than", .add = value(cache.olderThanDays),
       .help = "only kept trees unused for at least DAYS days", .typeName = "DAYS"},
      {.names = "DIR", .add = value(cache.dir), .help = "the cache directory"},
  });

  // Shown in the help and for the messages; a try with a PROGRAM ran above.
  vandolin::TryOptions tryOptions;
  std::vector<std::string> tryArguments;
  CLI::App* tryCommand = command("try", "Run PROGRAM, a packed program, in an empty root.", "Commands", tryFooter);
  addOptions(tryCommand, {
      {.names = "--tmp", .add = value(tryOptions.tmpDir),
       .help = "a directory of this machine that becomes the root's /tmp", .typeName = "DIR"},
      {.names = "PROGRAM", .add = value(tryOptions.program), .required = true},
      {.names = "ARGS", .add = value(tryArguments), .help = "the program's arguments"},
  });

  // What people type first: `vandolin help [COMMAND]` and `vandolin version`.
  std::string helpTopic;
  // The empty group keeps help and version out of the list of commands, while both still work when
  // typed.
  CLI::App* helpCommand = command("help", "Show the help of vandolin or of COMMAND.", "", "");
  addOptions(helpCommand, {{.names = "COMMAND", .add = value(helpTopic)}});
  CLI::App* versionCommand = command("version", "Show the versions of vandolin and zstd.", "", "");

  std::optional<std::string> usageError;
  try {
    app.parse(argc, argv);
    // A parse without an exception is not yet a good command line: extras are allowed everywhere,
    // so unknown arguments come to light only here.
    usageError = cli::usageError(app, nullptr);
  } catch (const CLI::ParseError& error) {
    // CLI11 reports --help and --version as exceptions too, with exit code 0; app.exit prints
    // their text. The other parse errors are turned into one message below.
    if (error.get_exit_code() == 0) return app.exit(error);
    usageError = cli::usageError(app, &error);
  }
  for (HiddenNumber& option : hiddenNumbers) {
    // Only the first mistake is reported: a number is looked at only while nothing else was wrong.
    if (!usageError && !option.text.empty()) usageError = takeNumber(option);
  }
  if (!usageError && *helpCommand && !helpTopic.empty()) {
    try {
      // get_subcommand throws OptionNotFound for a name that is no command, which turns "help
      // pakc" into a usage error instead of a help text.
      std::fputs(cli::helpText(app.get_subcommand(helpTopic)).c_str(), stdout);
      return 0;
    } catch (const CLI::OptionNotFound&) {
      usageError = cli::unknownCommand(app, helpTopic);
    }
  }
  // Everything that can be wrong with the command line has been gathered by now, so a usage error
  // ends the run before a command starts its work.
  if (usageError) {
    std::fprintf(stderr, "vandolin: %s\n", usageError->c_str());
    return usageStatus;
  }
  if (*helpCommand) {
    std::fputs(cli::helpText(&app).c_str(), stdout);
    return 0;
  }
  if (*versionCommand) {
    std::printf("%s\n", versionText().c_str());
    return 0;
  }

  // IsMember has let only the two machine names through, so machineByName meets no other here,
  // outside the try block. Without --arch, machine keeps its default.
  if (!packArch.empty()) pack.machine = vandolin::machineByName(packArch);
  if (!linkArch.empty()) link.machine = vandolin::machineByName(linkArch);
  if (!reuseMode.empty()) {
    // Bare --reuse gives keepTree alone, --reuse=verify adds verifyContents; without --reuse the
    // flags are not touched.
    pack.treeFlags = stubformat::keepTree | (reuseMode == "verify" ? stubformat::verifyContents : 0);
  }
  // cacheClean->parsed() is the only trace of the subcommand, as clean has no option that would
  // set it.
  cache.clean = cacheClean->parsed();

  // Called before the block below, so that it is in effect when a command there begins to write.
  vandolin::removeTemporariesOnSignals();
  try {
    // These four report failure by throwing: whatever they return is dropped, and a normal return
    // leads to status 0 at the end. At most one command was parsed, so at most one of the branches
    // runs.
    if (*packCommand) vandolin::pack(pack);
    if (*linkCommand) vandolin::link(link);
    if (*listCommand) vandolin::list(list);
    if (*extractCommand) vandolin::extract(extractFile, extractDir, extractQuiet);
    if (*tryCommand) {
      tryOptions.arguments = tryArguments;
      return vandolin::tryInEmptyRoot(tryOptions);
    }
    // Covers cache clean as well, since parsing a subcommand marks its parent as parsed too;
    // cacheCommand tells them apart by request.clean.
    if (*cacheList) return cacheCommand(cache);
  } catch (const std::exception& failure) {
    // Standard output is buffered and standard error is not; flushing first keeps the message
    // after the lines already printed when both go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "vandolin: %s\n", failure.what());
    return failureStatus;
  }
  return 0;
}
