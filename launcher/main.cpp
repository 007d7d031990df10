// The launcher: unpack the attached application, run it, hand back its
// status, and remove what was unpacked.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "child/launch.h"
#include "child/termination.h"
#include "launcher/run_state.h"
#include "paths/executable_path.h"
#include "paths/runtime_spec.h"
#include "payload/attached_data.h"
#include "payload/extract.h"
#include "payload/payload_stream.h"

char targetDirectory[pathCapacity];
volatile sig_atomic_t extractionBegun;

static void checkAttachedDataHeader(const unsigned char* data) {
  if (data[0] != 'Z' || data[1] != 'Q' || data[2] != 'V') {
    failPlain("Error, couldn't find attached data header.");
  }
}

int main(int, char** argv) {
  unsetenv("TAVRIN_ONEFILE_START");
  unsetenv("TAVRIN_ONEFILE_TIME_US");
  unsetenv("TAVRIN_ONEFILE_RANDOM");
  setEnvNumber("TAVRIN_ONEFILE_PARENT", static_cast<int64_t>(getpid()));

  if (!expandRuntimeSpec(targetDirectory, extractionSpec, pathCapacity)) {
    fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", extractionSpec);
    abort();
  }

  installTerminationHandler();

  checkAttachedDataHeader(attachedDataStart());
  openPayloadStream(attachedDataStart(), attachedDataLength);

  extractionBegun = 1;
  extractPayload();

  releasePayloadStream();

  setenv("TAVRIN_ONEFILE_DIRECTORY", launcherDirectory(launcherPath(false)), 1);
  // An empty argument vector has no argument zero to report.
  if (argv[0] != nullptr) {
    setenv("TAVRIN_ORIGINAL_ARGV0", argv[0], 1);
  } else {
    unsetenv("TAVRIN_ORIGINAL_ARGV0");
  }

  return launchChild(argv);
}
