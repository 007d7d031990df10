// Starting the extracted program and turning its end into an exit status.
#pragma once

// Runs childProgramPath with argv (element zero replaced by the launcher's
// executable path), waits, runs the shutdown sequence and returns the status.
int launchChild(char** argv);
