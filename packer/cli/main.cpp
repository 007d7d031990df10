// vandolin: packs an application directory into one executable that
// unpacks and runs it, links hand-made attached data, and lists and
// extracts both.
#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "attached_format.h"
#include "cache.h"
#include "commands.h"
#include "failure.h"
#include "program_writer.h"
#include "output_file.h"
#include "stub_format.h"

namespace {

constexpr const char* description =
    "vandolin " VANDOLIN_VERSION ": makes one executable that carries an application directory,\n"
    "unpacks it into a fresh directory on every start, runs its main program and removes the\n"
    "directory again when it ends.";

// The limits come from the format, so that the help cannot fall behind it.
const std::string packDescription =
    "Pack the tree below APPDIR into the executable OUTPUT. The main program comes first, then\n"
    "every other regular file and symbolic link, directory by directory (each directory's files\n"
    "before its subdirectories, both in byte-wise order of their names), so the same tree always\n"
    "gives the same bytes, whatever the timestamps, the order in which the file system lists\n"
    "the names, or where APPDIR lies. Links are stored as links, never followed; directories are\n"
    "implied by the names below them (an empty one is left out with a warning). Names and link\n"
    "targets may have at most " + std::to_string(attachedformat::maxEntryTextLength) +
    " bytes; devices, fifos and sockets are refused.\n"
    "OUTPUT may lie inside APPDIR: it is never packed (a warning says so), nor is its\n"
    "temporary file.\n"
    "\n"
    "--exclude PATTERN (repeatable) leaves out what matches, a directory with all below it. The\n"
    "pattern is a shell glob (fnmatch; '*' also matches a leading '.'). Without a '/' it is\n"
    "matched against each name at any depth: __pycache__, *.pyc, .git. With a '/' it is matched\n"
    "against the whole path relative to APPDIR, '*' not crossing '/': docs/*.html, /build (a\n"
    "leading '/' changes nothing). A trailing '/' matches directories only: cache/. Excluding\n"
    "the main program is an error.\n"
    "\n"
    "On a terminal, standard error shows the scan and then a bar redrawn in place (entries and\n"
    "bytes compressed, throughput, time left); elsewhere only the summary line appears: entries,\n"
    "decoded size, compressed size, ratio and time. --quiet prints neither.\n"
    "\n"
    "Compression: one zstd frame with a content checksum, made with all cores (the bytes do not\n"
    "depend on how many there are). Defaults: level 19 and a window of 2^23 bytes (8 MiB).\n"
    "Each zstd job takes one window of input, so a tree of a few windows still uses all cores: a\n"
    "27 MB Python tree packed at level 19 in 13 s on 8 cores, where tar | zstd -T0 with the same\n"
    "level and window took 28 s for a frame 3 % larger.\n"
    "Measured on a 53 MB tree of Python modules with levels 3, 9, 15, 19 and windows 2^21 to\n"
    "2^24: level 19 gave the smallest output at every window (11.1 MB against 14.7 MB at\n"
    "level 3); decoding costs about the same at any level. The window\n"
    "is memory that every start of the packed program needs for decoding: 2^23 saved 3 % over\n"
    "2^21; 2^24 saved 7 % more on that tree but doubles that memory and took 60 % longer.\n"
    "An application smaller than the window gets a window just large enough for it.";

constexpr const char* linkDescription =
    "Link CONTAINER, a ready-made attached-data file (\"ZQV\", one zstd frame, 8-byte trailer),\n"
    "into the launcher byte for byte as given. Neither the container nor the extraction spec is\n"
    "checked: this is how damaged or unusual data are tried out on the launcher.";

constexpr const char* listDescription =
    "List the entries of a packed program or of an attached-data file: kind (file or link),\n"
    "executable flag (x or -), size (of a link: its target's length), name and link target;\n"
    "then, for a packed program, the built-in extraction spec; then the number of entries and\n"
    "the compressed and decoded sizes. A packed program is read, never run. An entry that extract\n"
    "(and a run of the program) would refuse ends its line with \"  [refused by extract: REASON]\";\n"
    "the listing then ends with one error line and status 1.";

constexpr const char* extractDescription =
    "Write the entries of a packed program or of an attached-data file into DIR, without running\n"
    "anything: files with their executable flag (the owner may run them, group and others where\n"
    "they may read them), links as links. DIR is made when missing and must be empty otherwise,\n"
    "so nothing that is there is overwritten. The file may come from anywhere: the whole file is\n"
    "checked before anything is written, and an entry whose name is absolute, has an empty, \".\"\n"
    "or \"..\" component, repeats an earlier name, or leads through a link or file written before\n"
    "is refused; nothing is then extracted. A failure while writing removes what was written, so\n"
    "DIR stays missing or empty. Ends with one line on standard error, unless --quiet.";

constexpr const char* cacheDescription =
    "List the trees that programs packed with --reuse keep in DIR (default\n"
    "${XDG_CACHE_HOME:-$HOME/.cache}/vandolin): program, bytes, last use and name; \"(in use)\" marks\n"
    "a tree that a running program holds. `cache clean` removes the trees that no run holds (with\n"
    "--older-than DAYS, only those unused that long) and what killed runs left; never an entry\n"
    "without a vandolin mark, nor another user's.";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(description, "vandolin");
  app.require_subcommand(1);
  app.set_version_flag("--version", VANDOLIN_VERSION);
  const std::string commonFooter =
      "Errors are one line on standard error beginning with \"vandolin: \", with exit status 1;\n"
      "OUTPUT then is not written. OUTPUT appears only when complete, with its run bit set.\n"
      "The stub that every program is made from comes from lib/vandolin/ beside or above this\n"
      "program; no other program runs.";
  app.footer(commonFooter);

  vandolin::PackOptions packOptions;
  packOptions.extractionSpec = vandolin::defaultExtractionSpec;
  CLI::App* packCommand = app.add_subcommand("pack", "Pack an application directory into one executable");
  packCommand->footer(packDescription + "\n\n" + commonFooter);
  packCommand->add_option("APPDIR", packOptions.appDir, "The application directory")->required();
  packCommand->add_option("-o,--output", packOptions.output, "The executable to write")->required();
  packCommand->add_option("--main", packOptions.mainName,
                          "The main program, relative to APPDIR; may be left out when APPDIR holds exactly "
                          "one executable regular file at its top level");
  packCommand->add_option("--level", packOptions.compression.level, "zstd compression level")
      ->check(CLI::Range(1, 22))
      ->capture_default_str();
  packCommand->add_option("--window-log", packOptions.compression.windowLog,
                          "Base-2 logarithm of the zstd window, at most " + std::to_string(vandolin::maxWindowLog) +
                              " (what the launcher decodes)")
      ->check(CLI::Range(10, vandolin::maxWindowLog))
      ->capture_default_str();
  packCommand->add_option("--extraction-spec", packOptions.extractionSpec,
                          "Where the program unpacks itself on every start")
      ->capture_default_str();
  packCommand->add_option("--exclude", packOptions.excludes,
                          "Leave out what matches this glob (repeatable); see below")
      ->allow_extra_args(false);
  packCommand->add_flag("--quiet", packOptions.quiet, "Print no progress and no summary line");
  std::string reuseMode;
  CLI::Option* reuseOption =
      packCommand
          ->add_flag("--reuse{check}", reuseMode,
                     "Keep the extracted tree between runs, checked on every start by types, sizes and link "
                     "targets; --reuse=verify also by each file's contents (see README)")
          ->check(CLI::IsMember({"check", "verify"}));
  packCommand
      ->add_option("--reuse-keep-days", packOptions.keepDays,
                   "Days a kept tree may stay unused before a run or `cache clean` removes it; 0: forever")
      ->needs(reuseOption)
      ->capture_default_str();

  vandolin::LinkOptions linkOptions;
  linkOptions.extractionSpec = vandolin::defaultExtractionSpec;
  CLI::App* linkCommand = app.add_subcommand("link", "Link a ready-made attached-data file into the launcher");
  linkCommand->footer(std::string(linkDescription) + "\n\n" + commonFooter);
  linkCommand->add_option("CONTAINER", linkOptions.container, "The attached-data file")->required();
  linkCommand->add_option("-o,--output", linkOptions.output, "The executable to write")->required();
  linkCommand->add_option("--extraction-spec", linkOptions.extractionSpec, "Taken as given")
      ->capture_default_str();

  std::string listFile;
  CLI::App* listCommand = app.add_subcommand("list", "List what a packed program or attached-data file holds");
  listCommand->footer(std::string(listDescription) + "\n\n" + commonFooter);
  listCommand->add_option("FILE", listFile, "A packed program or an attached-data file")->required();

  std::string extractFile;
  std::string extractDir;
  bool extractQuiet = false;
  CLI::App* extractCommand =
      app.add_subcommand("extract", "Write what a packed program or attached-data file holds into a directory");
  extractCommand->footer(std::string(extractDescription) + "\n\n" + commonFooter);
  extractCommand->add_option("FILE", extractFile, "A packed program or an attached-data file")->required();
  extractCommand->add_option("DIR", extractDir, "The directory to write into: new or empty")->required();
  extractCommand->add_flag("--quiet", extractQuiet, "Print no summary line");

  std::string cacheDir;
  std::optional<unsigned> olderThanDays;
  CLI::App* cacheCommand = app.add_subcommand("cache", "List the trees that --reuse programs keep");
  cacheCommand->footer(std::string(cacheDescription) + "\n\n" + commonFooter);
  cacheCommand->add_option("DIR", cacheDir, "The cache directory");
  CLI::App* cleanCommand = cacheCommand->add_subcommand("clean", "Remove kept trees no run holds, and leftovers");
  cleanCommand->footer(std::string(cacheDescription) + "\n\n" + commonFooter);
  cleanCommand->add_option("--older-than", olderThanDays, "Only kept trees unused for at least DAYS days");
  cleanCommand->add_option("DIR", cacheDir, "The cache directory");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);
    std::string message = error.what();
    std::fprintf(stderr, "vandolin: %s (see vandolin --help)\n", message.c_str());
    return 1;
  }

  vandolin::removeTemporariesOnSignals();
  if (!reuseMode.empty()) {
    packOptions.treeFlags = stubformat::keepTree | (reuseMode == "verify" ? stubformat::verifyContents : 0);
  }
  try {
    if (*packCommand) vandolin::pack(packOptions);
    if (*linkCommand) vandolin::link(linkOptions);
    if (*listCommand) vandolin::list(listFile);
    if (*extractCommand) vandolin::extract(extractFile, extractDir, extractQuiet);
    if (*cacheCommand) {
      if (cacheDir.empty()) cacheDir = vandolin::defaultCacheDirectory();
      if (*cleanCommand) {
        vandolin::cleanCache(cacheDir, olderThanDays);
      } else {
        vandolin::listCache(cacheDir);
      }
    }
  } catch (const vandolin::Failure& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "vandolin: %s\n", failure.what());
    return 1;
  } catch (const std::exception& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "vandolin: %s\n", failure.what());
    return 1;
  }
  return 0;
}
