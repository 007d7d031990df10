// vandolin: packs an application directory into one executable that
// unpacks and runs it, links hand-made attached data, and lists and
// extracts both.
#include <sys/stat.h>

#include <cstdio>
#include <string>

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

constexpr const char* linkFooter =
    "CONTAINER is taken byte for byte and unchecked, with any extraction spec:\n"
    "for trying damaged or unusual data on the launcher. A run writes its\n"
    "directory into the rooms of the entries (counted from 0) named with\n"
    "--interpreter-room and --script-room only; no record's flags ask for it.\n";

constexpr const char* linkExamples =
    "\n\n"
    "Examples:\n"
    "  vandolin link damaged.bin -o damaged.run";

}  // namespace

int main(int argc, char** argv) {
  namespace cli = vandolin::cli;
  CLI::App app(description, "vandolin");
  // Set before the commands are added: they inherit both.
  app.formatter_fn([](const CLI::App* shown, std::string, CLI::AppFormatMode) { return cli::helpText(shown); });
  app.set_help_flag("-h,--help", "show this help and exit");
  app.set_version_flag("-V,--version",
                       std::string("vandolin ") + VANDOLIN_VERSION + " (zstd " + vandolin::zstdVersion() + ")",
                       "show the versions of vandolin and zstd and exit");
  app.require_subcommand(0, 1);
  // Unknown arguments are reported by cli::usageError, with a suggestion.
  app.allow_extras();
  app.footer(topFooter);
  auto command = [&](const char* name, const char* summary, const char* group, const std::string& footer) {
    CLI::App* sub = app.add_subcommand(name, summary);
    sub->group(group);
    sub->footer(footer);
    sub->allow_extras();
    return sub;
  };

  vandolin::PackOptions packOptions;
  packOptions.extractionSpec = vandolin::defaultExtractionSpec;
  CLI::App* packCommand = command("pack", "Pack the tree below APPDIR into one executable, OUTPUT.", "Commands",
                                  std::string(packFooter) + linkingNote + packExamples);
  packCommand->add_option("APPDIR", packOptions.appDir)->required();
  packCommand->add_option("-o,--output", packOptions.output, "the program to write")
      ->required()
      ->type_name("OUTPUT");
  packCommand->add_option("--main", packOptions.mainName,
                          "the main program, relative to APPDIR")
      ->type_name("RELPATH");
  packCommand->add_option("--exclude", packOptions.excludes, "leave out what matches PATTERN (repeatable)")
      ->allow_extra_args(false)
      ->type_name("PATTERN");
  packCommand->add_option("--exclude-from", packOptions.excludeFrom,
                          "read PATTERNs from FILE, one a line, # comments")
      ->type_name("FILE");
  packCommand->add_option("--level", packOptions.compression.level,
                          "zstd level, 1 to 22 (default " + std::to_string(vandolin::defaultLevel) + ")")
      ->check(cli::wholeNumber(1, 22))
      ->type_name("N");
  packCommand->add_option("--window-log", packOptions.compression.windowLog,
                          "zstd window of 2^N bytes, 10 to " + std::to_string(vandolin::maxWindowLog) +
                              " (default " + std::to_string(vandolin::defaultWindowLog) + ")")
      ->check(cli::wholeNumber(10, vandolin::maxWindowLog))
      ->type_name("N");
  // Hidden: for measuring frame sizes and for tests that want many frames
  // from a small tree. CLI11 names a hidden option nowhere, not even in its
  // messages, so it is checked below.
  std::string frameSizeText;
  packCommand->add_option("--frame-size", frameSizeText)->group("");
  // Hidden too: for tests that the bytes do not depend on it, and measuring.
  std::string framesAtOnceText;
  packCommand->add_option("--frames-at-once", framesAtOnceText)->group("");
  packCommand->add_option("--extraction-spec", packOptions.extractionSpec,
                          std::string("where the program unpacks on each start (default ") +
                              vandolin::defaultExtractionSpec + ")")
      ->type_name("SPEC");
  packCommand->add_flag("-n,--dry-run", packOptions.dryRun,
                        "list what would be packed; write nothing");
  packCommand->add_flag("--strict", packOptions.strict, "fail (status 1) on any warning");
  CLI::Option* portableOption =
      packCommand->add_flag("--portable", packOptions.portable,
                            "carry the libraries its ELF files need (README)");
  packCommand->add_flag("--allow-missing", packOptions.allowMissing,
                        "with --portable: a missing library only warns")
      ->needs(portableOption);
  packCommand
      ->add_option("--library-dir", packOptions.libraryDirs,
                   "with --portable: dlopen finds libraries in DIR")
      ->needs(portableOption)
      ->allow_extra_args(false)
      ->type_name("DIR");
  packCommand
      ->add_option("--env", packOptions.environment,
                   "set NAME for the program ({APPDIR}: its dir)")
      ->allow_extra_args(false)
      ->type_name("NAME=VALUE");
  std::string packArch;
  packCommand->add_option("--arch", packArch, "x86_64 or aarch64: for a script main program")
      ->check(CLI::IsMember({"x86_64", "aarch64"}).description(""))
      ->type_name("MACHINE");
  packCommand->add_option("--sysroot", packOptions.sysroot, "with --portable: libraries below DIR, not /")
      ->needs(portableOption)
      ->type_name("DIR");
  packCommand->add_flag("-q,--quiet", packOptions.quiet, "print no progress and no summary line");
  std::string reuseMode;
  CLI::Option* reuseOption =
      packCommand
          ->add_flag("--reuse{check}", reuseMode,
                     "keep the tree between runs (=verify: hash files)")
          ->check(CLI::IsMember({"check", "verify"}).description(""))
          ->type_name("");
  packCommand
      ->add_option("--reuse-keep-days", packOptions.keepDays,
                   "unused days before a kept tree goes (" + std::to_string(vandolin::defaultKeepDays) +
                       "; 0: never)")
      ->needs(reuseOption)
      ->type_name("N");

  vandolin::ListOptions listOptions;
  CLI::App* listCommand =
      command("list", "List what FILE, a packed program or attached data, carries.", "Commands", listFooter);
  listCommand->add_option("FILE", listOptions.file)->required();
  listCommand->add_flag("--json", listOptions.json, "print one JSON object instead, for scripts");
  listCommand->add_flag("--bytes", listOptions.exactBytes, "show sizes in bytes, not rounded to kB, MB, GB");

  std::string extractFile;
  std::string extractDir;
  bool extractQuiet = false;
  CLI::App* extractCommand = command("extract", "Write what FILE carries into DIR, without running anything.",
                                     "Commands", extractFooter);
  extractCommand->add_option("FILE", extractFile)->required();
  extractCommand->add_option("DIR", extractDir)->required();
  extractCommand->add_flag("-q,--quiet", extractQuiet, "print no summary line");

  vandolin::LinkOptions linkOptions;
  linkOptions.extractionSpec = vandolin::defaultExtractionSpec;
  CLI::App* linkCommand = command("link", "Link CONTAINER, a ready-made attached-data file, into the launcher.",
                                  "Testing command", std::string(linkFooter) + "\n" + linkingNote + linkExamples);
  linkCommand->add_option("CONTAINER", linkOptions.container)->required();
  linkCommand->add_option("-o,--output", linkOptions.output, "the program to write")
      ->required()
      ->type_name("OUTPUT");
  linkCommand->add_option("--extraction-spec", linkOptions.extractionSpec, "taken as given, unchecked")
      ->type_name("SPEC");
  std::string linkArch;
  linkCommand->add_option("--arch", linkArch, "x86_64 or aarch64: the stub to link with")
      ->check(CLI::IsMember({"x86_64", "aarch64"}).description(""))
      ->type_name("MACHINE");
  linkCommand->add_option("--interpreter-room", linkOptions.interpreterRooms,
                          "entry N holds a PT_INTERP room (repeatable)")
      ->allow_extra_args(false)
      ->type_name("N");
  linkCommand->add_option("--script-room", linkOptions.scriptRooms,
                          "entry N holds a #! line room (repeatable)")
      ->allow_extra_args(false)
      ->type_name("N");

  std::string cacheDir;
  std::optional<unsigned> olderThanDays;
  CLI::App* cacheCommand =
      command("cache", "List the trees that programs packed with --reuse keep.", "Commands", cacheFooter);
  cacheCommand->add_option("DIR", cacheDir, "the cache directory");
  bool exactBytes = false;
  cacheCommand->add_flag("--bytes", exactBytes, "sizes in bytes, not rounded");
  CLI::App* cleanCommand = cacheCommand->add_subcommand("clean", "Remove kept trees no run holds, and leftovers.");
  cleanCommand->footer(cacheFooter);
  cleanCommand->allow_extras();
  cleanCommand->add_option("--older-than", olderThanDays, "only kept trees unused for at least DAYS days")
      ->type_name("DAYS");
  cleanCommand->add_option("DIR", cacheDir, "the cache directory");

  vandolin::TryOptions tryOptions;
  CLI::App* tryCommand =
      command("try", "Run PROGRAM, a packed program, in an empty root.", "Commands",
              tryFooter);
  tryCommand->add_option("--tmp", tryOptions.tmpDir, "a directory of this machine that becomes the root's /tmp")
      ->type_name("DIR");
  tryCommand->add_option("PROGRAM", tryOptions.program)->required();
  std::vector<std::string> tryArguments;
  tryCommand->add_option("ARGS", tryArguments, "the program's arguments");
  // Everything after PROGRAM is the program's, options included: parsed
  // here, not by the option parser, which would take "--help" for its own.
  if (argc >= 3 && std::string(argv[1]) == "try") {
    int at = 2;
    std::string first = argv[at];
    if (first == "--tmp" && argc >= 4) {
      tryOptions.tmpDir = argv[at + 1];
      at += 2;
    } else if (first.starts_with("--tmp=")) {
      tryOptions.tmpDir = first.substr(6);
      at += 1;
    }
    if (at < argc && std::string(argv[at]) == "--") ++at;
    if (at < argc && (at > 2 || argv[at][0] != '-' || std::string(argv[at - 1]) == "--")) {
      tryOptions.program = argv[at];
      for (int i = at + 1; i < argc; ++i) tryOptions.arguments.push_back(argv[i]);
      try {
        return vandolin::tryInEmptyRoot(tryOptions);
      } catch (const std::exception& failure) {
        std::fprintf(stderr, "vandolin: %s\n", failure.what());
        return failureStatus;
      }
    }
  }

  // What people type first: `vandolin help [COMMAND]` and `vandolin version`.
  std::string helpTopic;
  CLI::App* helpCommand = command("help", "Show the help of vandolin or of COMMAND.", "", "");
  helpCommand->add_option("COMMAND", helpTopic);
  CLI::App* versionCommand = command("version", "Show the versions of vandolin and zstd.", "", "");

  std::optional<std::string> usageError;
  try {
    app.parse(argc, argv);
    usageError = cli::usageError(app, nullptr);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);
    usageError = cli::usageError(app, &error);
  }
  if (!usageError && !frameSizeText.empty()) {
    size_t used = 0;
    unsigned long long bytes = 0;
    try {
      bytes = std::stoull(frameSizeText, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != frameSizeText.size() || frameSizeText[0] == '-' || bytes < vandolin::minFrameSize) {
      usageError = "--frame-size: '" + frameSizeText + "' is not a number of bytes from " +
                   std::to_string(vandolin::minFrameSize);
    } else {
      packOptions.compression.frameSize = bytes;
    }
  }
  if (!usageError && !framesAtOnceText.empty()) {
    size_t used = 0;
    unsigned long count = 0;
    try {
      count = std::stoul(framesAtOnceText, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != framesAtOnceText.size() || framesAtOnceText[0] == '-' || count < 1 || count > 64) {
      usageError = "--frames-at-once: '" + framesAtOnceText + "' is not a number from 1 to 64";
    } else {
      packOptions.compression.framesAtOnce = static_cast<unsigned>(count);
    }
  }
  if (!usageError && *helpCommand && !helpTopic.empty()) {
    try {
      std::fputs(cli::helpText(app.get_subcommand(helpTopic)).c_str(), stdout);
      return 0;
    } catch (const CLI::OptionNotFound&) {
      usageError = cli::unknownCommand(app, helpTopic);
    }
  }
  if (usageError) {
    std::fprintf(stderr, "vandolin: %s\n", usageError->c_str());
    return usageStatus;
  }
  if (*helpCommand) {
    std::fputs(cli::helpText(&app).c_str(), stdout);
    return 0;
  }
  if (*versionCommand) {
    std::printf("vandolin %s (zstd %s)\n", VANDOLIN_VERSION, vandolin::zstdVersion().c_str());
    return 0;
  }

  if (!packArch.empty()) packOptions.machine = vandolin::machineByName(packArch);
  if (!linkArch.empty()) linkOptions.machine = vandolin::machineByName(linkArch);
  if (!reuseMode.empty()) {
    packOptions.treeFlags = stubformat::keepTree | (reuseMode == "verify" ? stubformat::verifyContents : 0);
  }

  vandolin::removeTemporariesOnSignals();
  try {
    if (*packCommand) vandolin::pack(packOptions);
    if (*linkCommand) vandolin::link(linkOptions);
    if (*listCommand) vandolin::list(listOptions);
    if (*extractCommand) vandolin::extract(extractFile, extractDir, extractQuiet);
    if (*tryCommand) {
      tryOptions.arguments = tryArguments;
      return vandolin::tryInEmptyRoot(tryOptions);
    }
    if (*cacheCommand) {
      // Without DIR: everywhere runs of this user went, the temporary
      // fallback of a user without a usable home included.
      if (cacheDir.empty()) {
        std::vector<std::string> places = vandolin::defaultCacheDirectories();
        bool several = places.size() > 1;
        for (const std::string& place : places) {
          struct stat info;
          if (stat(place.c_str(), &info) != 0) {
            std::printf("No kept trees in %s.\n", vandolin::printable(place).c_str());
          } else if (*cleanCommand) {
            vandolin::cleanCache(place, olderThanDays, several);
          } else {
            vandolin::listCache(place, exactBytes, several);
          }
        }
      } else if (*cleanCommand) {
        vandolin::cleanCache(cacheDir, olderThanDays);
      } else {
        // "cache cleen" names no directory: a mistyped subcommand, most likely.
        struct stat info;
        auto near = vandolin::cli::nearest(cacheDir, {"clean"});
        if (near && cacheDir.find('/') == std::string::npos && stat(cacheDir.c_str(), &info) != 0) {
          std::fprintf(stderr, "vandolin: cache: no directory '%s'; did you mean 'vandolin cache %s'?\n",
                       cacheDir.c_str(), near->c_str());
          return usageStatus;
        }
        vandolin::listCache(cacheDir, exactBytes);
      }
    }
  } catch (const std::exception& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "vandolin: %s\n", failure.what());
    return failureStatus;
  }
  return 0;
}
