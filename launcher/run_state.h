// State that the main sequence sets up for the whole run and that several
// parts read: where the application is unpacked and whether unpacking began.
#pragma once

#include <csignal>

#include "launcher/support.h"

// The expanded extraction directory; complete before the termination handler
// is installed and never written again.
extern char targetDirectory[pathCapacity];

// Set once, just before the first record is read; read by the signal handler.
extern volatile sig_atomic_t extractionBegun;
