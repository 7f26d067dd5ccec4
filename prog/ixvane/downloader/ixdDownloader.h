#pragma once
// The downloader's start: what the host calls once, before it opens the first project.

// Fills the projects' action table from the floors that define the actions: the checks and the transfers.
void ixdInstallActions();
