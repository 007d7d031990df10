// The launcher: unpack the attached application, run it, hand back its
// status, and remove what was unpacked. main names every step of a run.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "child.h"
#include "extraction_directory.h"
#include "kept_tree.h"
#include "paths.h"
#include "payload.h"
#include "support.h"

// The expanded extraction directory; complete before the termination handler
// is installed and never written again.
static char targetDirectory[pathCapacity];

// The caller's values of the per-run variables must not reach the program;
// the launcher's own process id names the run.
static void resetRunVariables() {
  unsetenv("TAVRIN_ONEFILE_START");
  unsetenv("TAVRIN_ONEFILE_TIME_US");
  unsetenv("TAVRIN_ONEFILE_RANDOM");
  setEnvNumber("TAVRIN_ONEFILE_PARENT", static_cast<int64_t>(getpid()));
}

static void expandExtractionSpec() {
  if (!expandRuntimeSpec(targetDirectory, extractionSpec, pathCapacity)) {
    fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", extractionSpec);
    abort();
  }
}

// Where the program was started from and how it was called.
static void describeRunToProgram(const char* argv0) {
  setenv("TAVRIN_ONEFILE_DIRECTORY", launcherDirectory(launcherPath()), 1);
  // An empty argument vector has no argument zero to report.
  if (argv0 != nullptr) {
    setenv("TAVRIN_ORIGINAL_ARGV0", argv0, 1);
  } else {
    unsetenv("TAVRIN_ORIGINAL_ARGV0");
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
                                 relocationAdvice(extractionSpec));
  setFailureCleanup(removeUnpacked);
  const char* program = extractPayload(extractionDirectoryDescriptor(), directory, serveRequestBeforeLaunch);
  releasePayloadStream();
  return program;
}

int main(int, char** argv) {
  resetRunVariables();
  expandExtractionSpec();
  installSignalHandler();

  checkProgramFileIsWhole();
  if (keepsExtractedTree() && !manifestIsWhole(attachedManifestStart(), vandolinStub.descriptor.manifestLength,
                                               vandolinStub.descriptor.manifestHash)) {
    failPlain("Error, program file is damaged: its manifest differs from the one packed.");
  }
  checkAttachedDataHeader(attachedDataStart());
  // A later run of a kept tree creates no decoder, but its check of the tree
  // can take long (hashing with verify): requests count from here.
  if (keepsExtractedTree()) armTerminationRequests();
  // A kept tree is built by the same extraction, then renamed into place;
  // any other is removed at the end, faster when its files are held.
  if (!keepsExtractedTree()) holdFilesForRemoval();
  const char* program = keepsExtractedTree() ? enterKeptTree(targetDirectory, relocationAdvice(extractionSpec),
                                                             serveRequestBeforeLaunch, extractForThisRun)
                                             : extractForThisRun();

  describeRunToProgram(argv[0]);
  serveRequestBeforeLaunch();
  // Stale directories of dead runs go while the program starts.
  int status = launchChild(program, argv, launcherExecutablePath(), sweepStaleSiblings);
  if (status < 0) {
    // Nothing runs that could still need the directory; it goes first.
    int error = errno;
    removeExtractionDirectory();
    reportErrno("Error, couldn't launch child (fork)", error);
    exit(2);
  }

  removeExtractionDirectory();
  endLikeProgram(status);
}
