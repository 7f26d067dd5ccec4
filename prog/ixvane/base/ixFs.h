/*
 * Declares calls that read, write, copy, move, list and remove files and folders by path. Failure
 * shows in the result: false, -1 from fileSize(), 0 from fileTime() and freeSpace(), an empty path
 * from uniqueName(). The listing calls add to the set they are given without clearing it, so one
 * set can gather several listings.
 */
#pragma once
// File and folder helpers over POSIX calls.
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixStr.h"
#include <cstdint>
#include <ctime>

namespace IxFs
{
bool readFile(const IxPath &path, IxBytes &out);
bool saveFile(const IxPath &path, const IxBytes &data);
bool saveTextFile(const IxPath &path, const std::string &text);
IxPath tempFolder();
IxPath tempPath(const std::string &name);
IxPath newTempPath();
IxPath uniqueName(const IxPath &path);
bool exists(const IxPath &path);
bool isFolder(const IxPath &path);
bool isWritable(const IxPath &path);
bool isFolderEmpty(const IxPath &folder);
IxPath currentFolder();
bool changeFolder(const IxPath &path);
IxPath homeFolder();
IxPath modulePath();
int64_t fileSize(const IxPath &path);
time_t fileTime(const IxPath &path);
bool setFileTime(const IxPath &path, time_t t);
uint64_t freeSpace(const IxPath &path);
// When createFolders is false, a missing target folder makes the call fail.
bool copyFile(const IxPath &src, const IxPath &dst, bool createFolders);
bool moveFile(const IxPath &src, const IxPath &dst, bool createFolders);
bool deleteFile(const IxPath &path);
// Takes an empty folder only; removeTree() is the call for one with contents.
bool deleteFolder(const IxPath &path);
bool createFolder(const IxPath &path);
bool createFolders(const IxPath &path);
bool removeTree(const IxPath &folder, bool keepRoot);
void listFiles(IxStringSetNoCase &out, const IxPath &folder, const std::string &pattern, bool recursive);
void listFiles(IxStringSetNoCase &out, const IxPath &folder, const std::string &pattern, bool recursive,
  const IxStringSet &exclude);
void listFolders(IxStringSetNoCase &out, const IxPath &folder, const std::string &pattern, bool recursive);
void listFolders(IxStringSetNoCase &out, const IxPath &folder, const std::string &pattern, bool recursive,
  const IxStringSet &exclude);
} // namespace IxFs
