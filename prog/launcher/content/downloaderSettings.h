#pragma once
// Natives that tune the one downloader of the process; each forwards its value unchanged (main thread).
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

void setForeignCdnTimeout(int seconds);
void setDownloadLimit(int bytesPerSecond);
void setUploadLimit(int bytesPerSecond);
void setDHT(bool on);
void setPeerExchange(bool on);
void setUTP(bool on);
void setIncomingEncryption(bool forced);
// Script name "setOutcomingEncryption".
void setOutcomingEncryption(bool forced);
void setEncryptionLevel(int level);
void setPreferRc4(bool on);
// A text: that seed; an array: each element in order (a non-text as no text, which the downloader ignores).
void forceHttpSeed(const LorrowObject &seeds);
// False for an empty host or port 0; else true whatever the look-up of the host gives.
bool forceAddPeer(const char *host, int port);
