#pragma once
// One launcher per bundle: the process entry claims its bundle before anything else starts.

// Claims this bundle for the process, or hands "activate" and the command line (from the second argument
// on) to the launcher that already runs for it. Answers -1 when this launcher goes on, else the exit code
// to end with (0 once the running one took the request). Logs what it did.
int claimLauncherInstance(int argc, char **argv);
