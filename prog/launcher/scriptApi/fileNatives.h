#pragma once
// Natives over the disk: path arithmetic, queries, listing, text files, deletion, and three jobs on
// worker threads (emptying a folder, zipping a folder, decoding a bencoded file).
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixSync.h"

#include <cstdint>
#include <memory>

class IxBencode;

const char *makeFullPath(const char *base, const char *path);
bool isFullPath(const char *path);
const char *getFolder(const char *path);
int64_t getFreeDisk(const char *path);
LorrowObject findAllFiles(const char *mask);
// Folders only.
LorrowObject findAllDirs(const char *mask);
bool fileExists(const char *path);
// Each line whole, without its line end; null when the file cannot be opened.
LorrowObject loadTextFile(const char *path);
bool saveFile(const char *path, const LorrowObject &value);
bool removeFile(const char *path);
void removeTree(const char *folder, const LorrowObject &callback);
void zipFolder(const char *folder, const char *zip_path, const LorrowObject &callback);
void bdecodeFile(const char *path, const LorrowObject &callback);

// The jobs' work, on the calling thread.
// Every file below FOLDER into a new ZIP (replaced); false when there was nothing to zip, the archive
// could not be written or a file was not added (the archive keeps the others). Stops early once STOP is set.
bool zipFolderFiles(const IxPath &folder, const IxPath &zip, IxEvent *stop);
// The decoded file; null (with its log line) when it is missing or does not decode.
std::unique_ptr<IxBencode> bdecodeWholeFile(const IxPath &path);
