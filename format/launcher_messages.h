// The launcher's user-visible lines, each spelled once: the stub prints them
// and the tests of both sides compare against them. A line with a % is a
// printf format, with its arguments named beside it. A line changed here is
// changed for the stub and for every test that expects it.
#pragma once

#include <inttypes.h>

namespace launchermessages {

// Standard output, status 2 (failPlain).
inline constexpr char decodeFailure[] = "Error, couldn't decode attached data.";
inline constexpr char memoryFailure[] = "Error, couldn't allocate memory.";
inline constexpr char headerMissing[] = "Error, couldn't find attached data header.";
inline constexpr char dataOutsideImage[] = "Error, program file is damaged: its attached data lies outside its image.";
inline constexpr char manifestOutsideImage[] = "Error, program file is damaged: its manifest lies outside its image.";
inline constexpr char roomsOutsideImage[] =
    "Error, program file is damaged: its table of rooms lies outside its image.";
inline constexpr char manifestDiffers[] =
    "Error, program file is damaged: its manifest differs from the one packed.";
// File size, bytes needed.
inline constexpr char programFileIncomplete[] =
    "Error, program file is incomplete: it holds %llu bytes of the %llu its attached data needs.";

// Standard error: "<text>: <strerror>" (reportErrno).
inline constexpr char unpackFailure[] = "Error, couldn't unpack file to target path.";
inline constexpr char openFailureCause[] = "Error, opening it failed";
inline constexpr char forkFailure[] = "Error, couldn't launch child (fork)";
inline constexpr char execFailure[] = "Error, couldn't launch child (exec)";

// Standard error, whole lines.
// Path.
inline constexpr char openForWritingFailure[] = "Error, failed to open '%s' for writing.\n";
// The longest name or target.
inline constexpr char textTooLong[] = "Error, attached data holds a name or link target longer than %zu bytes.\n";
// Entry path.
inline constexpr char interpreterRoomTooSmall[] =
    "Error, the extraction directory's path is too long for the program interpreter of %s.\n";
// Entry path.
inline constexpr char roomPathNamesAnother[] =
    "Error, the extraction directory's path, written into %s, would name another file to the kernel.\n";
// Entry path, bytes of a #! line the kernel reads.
inline constexpr char scriptLineRoomTooSmall[] =
    "Error, the extraction directory's path is too long for the #! line of %s (the kernel reads %zu bytes of it).\n";
// The spec.
inline constexpr char specNotExpanded[] = "Error, couldn't runtime expand spec '%s'.\n";
// Tree path, reason.
inline constexpr char keptTreeUnusable[] = "Error, couldn't use the kept tree '%s': %s.\n";
inline constexpr char noMainProgram[] = "Error, the packed application holds no main program.\n";

// Target, reason.
inline constexpr char refusingTarget[] = "Error, refusing to extract to '%s': %s.\n";
// Target, offender, reason, advice.
inline constexpr char refusingTargetBecauseOf[] = "Error, refusing to extract to '%s': '%s' %s; %s.\n";
// The start of the line that refuses a path cut by #! lines; the path follows, escaped.
inline constexpr char refusingTargetStart[] = "Error, refusing to extract to '";
// Path, cause, advice.
inline constexpr char directoryNotCreated[] = "Error, couldn't create directory '%s': %s; %s.\n";
inline constexpr char directoryNotOpened[] = "Error, couldn't open directory '%s': %s; %s.\n";
// Parent, mark, cause, advice.
inline constexpr char markNotCreated[] = "Error, couldn't create the mark '%s/%s' of the run's directory: %s; %s.\n";
// Parent, name, cause.
inline constexpr char madeDirectoryNotOpened[] = "Error, couldn't open directory '%s/%s': %s\n";
// Parent, advice.
inline constexpr char placeNoexec[] = "Error, '%s' is on a file system mounted noexec, where programs cannot run; %s.\n";
// Parent, bytes needed, bytes free, advice.
inline constexpr char placeTooSmall[] =
    "Error, not enough space in '%s' to unpack: %" PRIu64 " bytes needed, %" PRIu64 " bytes free; %s.\n";
// Path, cause.
inline constexpr char removalFailure[] = "Error, couldn't remove '%s': %s\n";
// Path of the mount.
inline constexpr char mountInTree[] = "Error, couldn't remove '%s': a file system is mounted there\n";
// Program, role, interpreter, place, what is wrong.
inline constexpr char interpreterWrong[] = "Error, '%s' %s '%s'%s, which %s.\n";
// Program.
inline constexpr char foreignMachine[] = "Error, '%s' is a program for another kind of machine.\n";
inline constexpr char noProgramNoScript[] = "Error, '%s' has no '#!' line and is no program for this machine.\n";
// Program, cause.
inline constexpr char notStarted[] = "Error, '%s' could not be started: %s.\n";
// Program, refusal.
inline constexpr char programRefused[] = "Error, '%s' %s.\n";

}  // namespace launchermessages
