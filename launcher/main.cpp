// The launcher: unpack the attached application, run it, hand back its
// status, and remove what was unpacked. main names every step of a run.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "child.h"
#include "extraction_directory.h"
#include "kept_tree.h"
#include "paths.h"
#include "payload.h"
#include "support.h"
#include "launcher_messages.h"

// The expanded extraction directory; complete before the termination handler
// is installed and never written again.
static char targetDirectory[pathCapacity];

// The caller's values of the per-run variables must not reach the program,
// nor any copy of one a raw environment holds twice (unsetenv takes them
// all); the launcher's own process id names the run.
static void resetRunVariables() {
  unsetenv("TAVRIN_ONEFILE_START");
  unsetenv("TAVRIN_ONEFILE_TIME_US");
  unsetenv("TAVRIN_ONEFILE_RANDOM");
  setEnvNumber("TAVRIN_ONEFILE_PARENT", static_cast<int64_t>(getpid()));
}

// The spec this run expanded: the built-in one, or where the default place
// cannot be used, its fallback.
static const char* runSpec = extractionSpec;
static char fallbackSpec[64];

// Expands spec into targetDirectory. Files with rooms name the run's
// directory, which must then be absolute: the kernel would take a relative
// one from whatever directory the process that starts such a file is in.
// Where the working directory cannot be told it stays relative, for the
// claim to refuse before anything is written.
static bool expandTarget(const char* spec) {
  if (!expandRuntimeSpec(targetDirectory, spec, pathCapacity)) return false;
  if (treeRooms() == 0 || targetDirectory[0] == '/') return true;
  char absolute[pathCapacity];
  if (getcwd(absolute, sizeof absolute) == nullptr) return true;
  size_t length = strlen(absolute);
  if (length + 1 + strlen(targetDirectory) >= pathCapacity) return true;
  if (absolute[length - 1] != '/') appendCharBounded(absolute, '/', pathCapacity);
  appendBounded(absolute, targetDirectory, pathCapacity);
  copyBounded(targetDirectory, absolute, pathCapacity);
  return true;
}

// A path with a blank would start another file through the #! lines of the
// program's scripts: refused, in one line whatever it holds (control bytes
// and backslashes as \xNN, as the packer shows them).
[[noreturn]] static void refuseCutPath(const char* cut) {
  static char line[4 * pathCapacity + 64];
  copyBounded(line, launchermessages::refusingTargetStart, sizeof line);
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(targetDirectory); *c != '\0'; ++c) {
    if (*c < 0x20 || *c == 0x7f || *c == '\\') {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", *c);
      appendBounded(line, escaped, sizeof line);
    } else {
      appendCharBounded(line, static_cast<char>(*c), sizeof line);
    }
  }
  fprintf(stderr, "%s': the kernel would cut the #! lines of the program's scripts at the %s in its path and start "
          "another file; %s.\n", line, attachedformat::scriptLineCut(*cut),
          runSpec == fallbackSpec ? "set XDG_CACHE_HOME or TMPDIR to another place" : relocationAdvice(runSpec));
  exit(2);
}

// The default place lies below the user's cache directory. Where that cannot
// be used (a service user without a home, a container's arbitrary user, a
// read-only home, a path with a blank for a program with #! rooms), the run
// unpacks into a directory of the user's own below the temporary directory,
// which the ownership rules of the way protect; where another user took
// that name first, into a private one beside it. A spec given at pack time
// is taken as given.
static void expandExtractionSpec() {
  bool expanded = expandTarget(extractionSpec);
  if (strcmp(extractionSpec, attachedformat::defaultExtractionSpec) == 0 &&
      (!expanded || !placeUsable(targetDirectory) || scriptRoomCut(targetDirectory) != nullptr)) {
    // "{TEMP}/vandolin-<uid>/{PID}"
    snprintf(fallbackSpec, sizeof fallbackSpec, "{TEMP}/%s-%u/{PID}", stubformat::fallbackPlaceName,
             static_cast<unsigned>(geteuid()));
    runSpec = fallbackSpec;
    expanded = expandTarget(runSpec);
    if (expanded && scriptRoomCut(targetDirectory) == nullptr) {
      copyBounded(targetDirectory, avoidTakenParent(targetDirectory, relocationAdvice(runSpec)), pathCapacity);
    }
  }
  if (!expanded) {
    fprintf(stderr, launchermessages::specNotExpanded, runSpec);
    abort();
  }
  if (const char* cut = scriptRoomCut(targetDirectory)) refuseCutPath(cut);
}

// VANDOLIN_DEBUG=1: the run says where it unpacks, what it runs and how the
// program ended, and keeps the tree. The variable is the launcher's alone.
static bool debugRun;

static void readDebugRequest() {
  const char* value = getenv("VANDOLIN_DEBUG");
  debugRun = value != nullptr && value[0] != '\0' && strcmp(value, "0") != 0;
  unsetenv("VANDOLIN_DEBUG");
}

// VANDOLIN_THREADS=N: the most threads the unpacking uses. Also the
// launcher's alone.
static void readThreadLimit() {
  const char* value = getenv("VANDOLIN_THREADS");
  if (value != nullptr) {
    char* end;
    unsigned long most = strtoul(value, &end, 10);
    if (end != value && *end == '\0' && most >= 1) limitExtractionThreads(most > 1024 ? 1024 : static_cast<unsigned>(most));
  }
  unsetenv("VANDOLIN_THREADS");
}

static const char* signalName(int number) {
  static const struct {
    int number;
    const char* name;
  } names[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
               {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
               {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
               {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"},
               {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"}};
  for (const auto& entry : names) {
    if (entry.number == number) return entry.name;
  }
  return "a signal";
}

static void reportEnd(int status, const char* directory) {
  if (status > 128 && status <= 128 + 64) {
    fprintf(stderr, "vandolin: the program died of %s (signal %d)\n", signalName(status - 128), status - 128);
  } else {
    fprintf(stderr, "vandolin: the program exited with status %d\n", status);
  }
  if (!keepsExtractedTree() || extractionDirectoryDescriptor() >= 0) {
    keepExtractionDirectory();
    fprintf(stderr, "vandolin: kept the unpacked tree in '%s'; remove it when done\n", directory);
  } else {
    fprintf(stderr, "vandolin: the kept tree stays in '%s'\n", directory);
  }
}

// Where the program was started from and how it was called.
static void describeRunToProgram(const char* argv0) {
  replaceEnv("TAVRIN_ONEFILE_DIRECTORY", launcherDirectory(launcherPath()));
  // An empty argument vector has no argument zero to report.
  if (argv0 != nullptr) {
    replaceEnv("TAVRIN_ORIGINAL_ARGV0", argv0);
  } else {
    unsetenv("TAVRIN_ORIGINAL_ARGV0");
  }
}

// The variables packed with the program (pack --env), each replacing every
// copy the caller's environment holds, "{APPDIR}" in a value made the run's
// directory. The launcher's own are its own: a record naming one, which pack
// never writes, is passed over, as is a damaged one.
static void setPackedVariables(const char* appDirectory) {
  static char name[stubformat::environmentCapacity];
  static char value[16 * pathCapacity];
  const char* records = vandolinStub.descriptor.environment;
  const char* end = records + stubformat::environmentCapacity;
  const size_t keyLength = sizeof stubformat::appDirKey - 1;
  for (const char* record = records; record < end && *record != '\0';) {
    const char* recordEnd = static_cast<const char*>(memchr(record, '\0', static_cast<size_t>(end - record)));
    if (recordEnd == nullptr) return;
    const char* equals = static_cast<const char*>(memchr(record, '=', static_cast<size_t>(recordEnd - record)));
    const char* next = recordEnd + 1;
    if (equals == nullptr || equals == record) {
      record = next;
      continue;
    }
    memcpy(name, record, static_cast<size_t>(equals - record));
    name[equals - record] = '\0';
    bool own = false;
    for (const char* variable : stubformat::launcherVariables) own = own || strcmp(variable, name) == 0;
    size_t length = 0;
    size_t directoryLength = strlen(appDirectory);
    for (const char* c = equals + 1; !own && c < recordEnd;) {
      bool key = static_cast<size_t>(recordEnd - c) >= keyLength && memcmp(c, stubformat::appDirKey, keyLength) == 0;
      size_t adding = key ? directoryLength : 1;
      // A value too long for its buffer aborts, as any text that does not fit.
      if (length + adding >= sizeof value) abort();
      memcpy(value + length, key ? appDirectory : c, adding);
      length += adding;
      c += key ? keyLength : 1;
    }
    value[length] = '\0';
    if (!own) replaceEnv(name, value);
    record = next;
  }
}

// The writing thread stops before the tree it writes into is removed.
static void removeUnpacked() {
  abandonExtraction();
  removeExtractionDirectory();
}

// A termination request served before the program exists ends the run here:
// what was unpacked goes, status 2, no message.
static void serveRequestBeforeLaunch() {
  if (!serviceTerminationRequest()) return;
  removeUnpacked();
  exit(2);
}

// Unpacks into a directory claimed for this run; returns the program.
static const char* extractForThisRun() {
  openPayloadStream(attachedDataStart(), attachedDataLength);
  // Extraction has begun once the decoder exists; a request before that
  // changes nothing.
  armTerminationRequests();
  dropInputPagesAsRead();
  const char* directory =
      prepareExtractionDirectory(targetDirectory, payloadDecodedSize(attachedDataStart(), attachedDataLength),
                                 relocationAdvice(runSpec));
  setFailureCleanup(removeUnpacked);
  useRoomTable(attachedRoomTable(), vandolinStub.descriptor.roomCount);
  // The removal takes as many threads as the unpacking; the single decoder
  // leaves it its own choice.
  if (unsigned threads = planExtraction()) removeOnThreads(threads);
  const char* program = extractPayload(extractionDirectoryDescriptor(), directory, serveRequestBeforeLaunch);
  releasePayloadStream();
  return program;
}

int main(int, char** argv) {
  readDebugRequest();
  readThreadLimit();
  resetRunVariables();
  expandExtractionSpec();
  installSignalHandler();

  setPlaceAdvice(relocationAdvice(runSpec));
  checkProgramFileIsWhole();
  if (keepsExtractedTree() && !manifestIsWhole(attachedManifestStart(), vandolinStub.descriptor.manifestLength,
                                               vandolinStub.descriptor.manifestHash)) {
    failPlain(launchermessages::manifestDiffers);
  }
  checkAttachedDataHeader(attachedDataStart());
  // A later run of a kept tree creates no decoder, but its check of the tree
  // can take long (hashing with verify): requests count from here.
  if (keepsExtractedTree()) armTerminationRequests();
  // A kept tree is built by the same extraction, then renamed into place;
  // any other is removed at the end, faster when its files are held.
  if (!keepsExtractedTree()) holdFilesForRemoval();
  const char* program = keepsExtractedTree() ? enterKeptTree(targetDirectory, relocationAdvice(runSpec),
                                                             serveRequestBeforeLaunch, extractForThisRun)
                                             : extractForThisRun();

  describeRunToProgram(argv[0]);
  // Where the program finds its own files, whatever its argument zero says.
  const char* appDirectory = keepsExtractedTree() ? keptRunDirectory() : extractionDirectoryPath();
  replaceEnv("VANDOLIN_APPDIR", appDirectory);
  setPackedVariables(appDirectory);
  if (debugRun) {
    uint64_t frames = extractionFrameCount() > 0 ? extractionFrameCount() : 1;
    unsigned threads = extractionThreadCount();
    // A later run of a kept tree unpacks nothing.
    if (!keepsExtractedTree() || extractionDirectoryDescriptor() >= 0) {
      fprintf(stderr, "vandolin: unpacked %llu frame%s on %u thread%s\n", static_cast<unsigned long long>(frames),
              frames == 1 ? "" : "s", threads, threads == 1 ? "" : "s");
    }
    fprintf(stderr, "vandolin: unpacked to '%s'; running '%s'\n", appDirectory, program);
  }
  serveRequestBeforeLaunch();
  // Stale directories of dead runs go while the program starts.
  int status = launchChild(program, argv, launcherExecutablePath(), sweepStaleSiblings);
  if (status < 0) {
    // Nothing runs that could still need the directory; it goes first.
    int error = errno;
    removeExtractionDirectory();
    reportErrno(launchermessages::forkFailure, error);
    exit(2);
  }

  if (debugRun) reportEnd(status, appDirectory);
  removeExtractionDirectory();
  endLikeProgram(status);
}
