#pragma once
// The news fetch and the JSON posts of the scripts (the script shutdown waits for the waitable posts).
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

// GET of URL; the callback gets the body of a status-200 reply, or null on a failure.
void getGameNews(const char *url, const LorrowObject &callback);
bool httpPostJson(const char *url, const LorrowObject &data, const LorrowObject &callback);
// Answers at once like httpPostJson; the script shutdown waits for the request to end.
bool httpPostJsonSync(const char *url, const LorrowObject &data, const LorrowObject &callback);
bool httpDoPostJson(const char *url, const LorrowObject &data, const LorrowObject &callback, bool async);
