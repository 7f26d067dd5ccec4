#include "launcher/scriptApi/systemNatives.h"

// Scripts cannot ask for a program at exit in this build yet.
void runExeOnExit() {}
