#pragma once
// A project's own file names and the small file operations its actions share.
// Rule: nothing here deletes through a symbolic link or writes outside the paths it is given.
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixvane2Values.h"
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

class IxEvent;

// The downloader's string-list result; the receiver ends it with release.
class IxdStrings final : public IIxvane2Strings
{
public:
  IxdStrings() = default;
  explicit IxdStrings(std::vector<std::string> v) : items(std::move(v)) {}
  ~IxdStrings() = default;

  void release() override { delete this; }
  uint32_t getCount() override { return uint32_t(items.size()); }
  const char *getItem(uint32_t index) override { return index < items.size() ? items[index].c_str() : nullptr; }

  std::vector<std::string> items;
};

// Names beside the package file.
IxPath resumePath(const IxPath &ixpPath);
IxPath updateListPath(const IxPath &ixpPath);
IxPath previousIxpPath(const IxPath &ixpPath);
std::string packTag(const std::string &pack);

// The update list: a bencoded list of the relative paths an update still has to fetch. An empty
// list is the mark a new package leaves: the update to it has begun and written nothing yet.
bool writeUpdateList(const IxPath &ixpPath, const IxdStrings &list);
IxdStrings *readUpdateList(const IxPath &ixpPath);
bool removeUpdateList(const IxPath &ixpPath);
bool writeUpdateMark(const IxPath &ixpPath);
// True when a list names files a cut run may have written, or cannot be read; false for none or
// for the mark alone.
bool updateListNamesFiles(const IxPath &ixpPath);

// Moves a file into "<folder>/.obsolete" under a fresh random suffix.
bool moveFileAsideAsObsolete(const IxPath &file, const IxPath &folder, IxPath &newPath);
bool moveFileAsideAsObsolete(const IxPath &file, const IxPath &folder);
// Deletes every file below "<folder>/.obsolete"; links are unlinked, never followed.
bool removeObsoleteFiles(const IxPath &folder, IxEvent *stop);

// Calls onEntry with the full path of every entry below folder, as lstat sees it: a link is an
// entry (isFolder false), never a folder to enter. Entries that vanish while listed are skipped.
void walkNoFollow(const std::string &folder, const std::function<void(const std::string &path, bool isFolder)> &onEntry);
// The path itself is a symbolic link (not followed).
bool isLink(const IxPath &path);

// File times are whole seconds since 1970; no volume of this platform rounds them.
bool volumeRoundsFileTimes(const IxPath &path);
bool fileTimesEqual(int64_t a, int64_t b, bool volumeRounds);
bool setFileTimeLogged(const IxPath &path, int64_t t);

// True when some pattern matches the whole relative path or its last component ("*" crosses "/").
bool matchesAnyPattern(const std::string &path, const IxStringSet &patterns);
bool matchesAnyPattern(const std::string &path, const IxStringSetNoCase &patterns);

std::string bytesToHex(const void *data, size_t size);
inline std::string bytesToHex(const IxBytes &b) { return bytesToHex(b.data(), b.size()); }
inline std::string bytesToHex(const std::string &b) { return bytesToHex(b.data(), b.size()); }
std::string sha1Hex(const void *data, size_t size);
IxBytes sha1OfBuffer(const void *data, size_t size);
// SHA-1 of the bytes followed by zeros up to totalLength; safe on several threads at once.
IxBytes sha1OfPaddedBuffer(const void *data, size_t size, size_t totalLength);
void releaseZeroBuffer();

// The deepest existing ancestor of path, links resolved, lies inside the resolved folder.
// A dangling link on the way, or a ".." below the existing part, answers false.
bool pathStaysInside(const IxPath &folder, const IxPath &path);

// What stands at PATH, a file path below FOLDER: no link (a file, a folder or nothing, all inside),
// a link of its own that may be replaced (it is dangling, or it and its target lie inside), or a
// way out of FOLDER (PATH is a link whose target, or a folder on its way, lies outside).
enum IxdLinkKind
{
  IXD_NO_LINK,
  IXD_LINK_INSIDE,
  IXD_LINK_OUTSIDE,
};
IxdLinkKind linkKind(const IxPath &folder, const IxPath &path);

// The reason a file operation failed with the system error E, as the player reads it: "the game's
// program is running", "no permission", "read-only volume", "the volume is full", else the
// system's text.
std::string fileErrorReason(int e);
// The reason named when a write, a time or a removal would go through a link out of the folder.
extern const char *const LINK_OUT_REASON;

// A regular file with other hard links gets a file of its own in its place: a copy written beside
// it and renamed over it, so that writing it changes no other installation's file. True when PATH
// has no other link (or is no regular file); else false with ERROR set to the system's error.
bool breakHardLink(const IxPath &path, int &error);

class IxdFileWriter
{
public:
  IxdFileWriter() = default;
  ~IxdFileWriter() { close(); }
  IxdFileWriter(const IxdFileWriter &) = delete;
  IxdFileWriter &operator=(const IxdFileWriter &) = delete;

  bool open(const IxPath &path, bool forUpdate, int64_t startOffset);
  bool seek(int64_t offset);
  bool truncate(int64_t length);
  bool write(const void *data, size_t size);
  void close();
  bool isOpen() const { return file != nullptr; }

private:
  FILE *file = nullptr;
};

bool truncateToSize(const IxPath &path, int64_t size);
bool deleteFileQuiet(const IxPath &path, bool log);

// Puts a newly fetched package file in place of the current one. DATA that is no usable package
// changes nothing; DATA equal to the current file leaves both files as they are. Otherwise: DATA
// goes to "<name>.ixp.tmp"; an earlier "<name>_old.ixp" is deleted; the current file becomes
// "<name>_old.ixp" (a second name of the current file where the volume has them); with no update
// list there, the mark is written; the temporary is renamed into place, else the previous file is
// put back. While an update list or the mark is there beside "<name>_old.ixp", that package stays
// the previous one: the current file's paths join the list and the temporary replaces the current
// file.
enum IxpInstallResult
{
  IXP_INSTALLED = 0,
  IXP_NOT_A_PACKAGE,  // DATA is no usable package file; nothing changed
  IXP_SAVE_FAILED,    // the temporary could not be written; nothing changed
  IXP_BACKUP_FAILED,  // the old backup could not be deleted or the current file not moved; nothing changed
  IXP_REPLACE_FAILED, // the temporary could not be renamed into place; the previous file was put back
};
// CLEAN_INSTALL, when given, tells whether there was no current file; WHY gets the problem
// phrase of DATA that is no package (isUsablePackage), or the reason the files could not be
// written or renamed (fileErrorReason).
IxpInstallResult installNewIxpFile(const IxPath &ixpPath, const IxBytes &data, bool *cleanInstall = nullptr,
  std::string *why = nullptr);
inline bool installNewIxp(const IxPath &ixpPath, const IxBytes &data)
{
  return installNewIxpFile(ixpPath, data) == IXP_INSTALLED;
}
