#pragma once
// System and process natives of the scripts.

// Starts the program the scripts asked to run when the launcher exits; nothing when none was asked.
void runExeOnExit();
