#include "launcher/shell/downloaderProject.h"

// No project is opened in this build: nothing to poll or shut down.
bool DownloaderProject::pollAll() { return false; }
void DownloaderProject::shutdownAll() {}
