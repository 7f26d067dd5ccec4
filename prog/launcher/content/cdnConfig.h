#pragma once
// The content-distribution configuration of a project: one package master request, an optional review by
// a script callback, then trackers, web seeds and balancer speeds handed to the downloader.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

// FIRST must not be empty and takes no further part. True when the request was sent.
bool setupCDN(const char *first, const char *project, const char *tag, const LorrowObject &callback);
