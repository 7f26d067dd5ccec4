#pragma once
// The package file (".ixp"): a torrent with the maker's "ixp" dictionary, read into IxdIxpData.
// Rule: a package with any unsafe or malformed entry is refused whole.
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/downloader/ixvane2Downloader.h"
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Per-file check state kept in IxdIxpEntry::status.
enum : int32_t
{
  IXD_FILE_UNKNOWN = 0,
  IXD_FILE_COMPLETE = 1,
  IXD_FILE_NOT_SELECTED = 2,
  IXD_FILE_TO_FETCH = 3,
};

// Archive kinds (tags "bin", "exe", "sign", "app").
enum : int32_t
{
  IXD_ARCHIVE_NONE = 0,
  IXD_ARCHIVE_BIN = 1,
  IXD_ARCHIVE_EXE = 2,
  IXD_ARCHIVE_SIGN = 3,
  IXD_ARCHIVE_APP = 4,
};

// Flags of loadIxpFile and parseIxp.
enum : uint32_t
{
  IXD_IXP_KEEP_PIECES = 1,
  IXD_IXP_KEEP_SECTIONS = 2,
};

// The longest name (one component of a path) the download engine keeps, in bytes: it shortens a longer one,
// and the torrent's file would no longer be the package's.
constexpr size_t IXD_MAX_NAME_BYTES = 240;
// The first component of RELATIVE_PATH longer than IXD_MAX_NAME_BYTES, or empty.
std::string ixdTooLongName(const std::string &relativePath);

// The platform key of this build in the "tags" dictionary.
extern const char *const IXD_PLATFORM_KEY;
// The problem phrase of a package file without an "info" dictionary.
extern const char *const IXD_NO_INFO_PROBLEM;

struct IxdIxpEntry
{
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string hash;
  IxStringSetNoCase tags;
  bool isArchive = false;
  bool inPack = false;
  bool ignorable = false;
  int32_t archiveKind = IXD_ARCHIVE_NONE;
  int32_t status = IXD_FILE_UNKNOWN;

  bool hasAnyTag(const IxStringSetNoCase &names) const;
};

struct IxdIxpData
{
  std::string project;
  std::string version;
  IxStringSetNoCase packs;
  int32_t pieceLength = 0;
  std::vector<IxdIxpEntry> entries;
  std::map<std::string, std::vector<uint32_t>, IxStr::LessNoCase> tagFiles;
  std::string pieces;
  std::map<std::string, std::string> sections;
  bool hasInfo = false; // the root holds an "info" dictionary (the torrent the engine reads)
  // Why the last load or parse failed, a phrase that follows the file's path ("cannot be read
  // (...)", "is not a package file (...)"); empty after a success.
  std::string problem;

  // Empties every field but sections.
  void clear();
  // The first entry whose path matches without ASCII case, or null.
  const IxdIxpEntry *findEntry(const std::string &path) const;
};

bool loadIxpFile(const IxPath &path, IxdIxpData &ixp, uint32_t flags);
bool parseIxp(const IxBytes &bytes, IxdIxpData &ixp, uint32_t flags);
// Whether BYTES are a package file the downloader can use: they parse and hold an "info"
// dictionary. WHY, when given, gets the problem phrase when they are not.
bool isUsablePackage(const IxBytes &bytes, std::string *why = nullptr);

// The process-wide extra platform keys whose "exe" and "bin" lists also apply.
IxStringSet extraPlatformKeys();
void addExtraPlatformKey(const std::string &key);
void clearExtraPlatformKeys();

// Read-only copy of a package record for the host.
class IxdIxpStatus final : public IIxvane2Ixp
{
public:
  class File final : public IIxvane2IxpFile
  {
  public:
    const char *getPath() override { return path.c_str(); }
    const char *getHash() override { return hash.c_str(); }
    int64_t getSize() override { return size; }
    uint32_t getTagCount() override { return uint32_t(tagTexts.size()); }
    const char *getTag(uint32_t index) override { return index < tagTexts.size() ? tagTexts[index] : nullptr; }
    bool isArchive() override { return archive; }
    int32_t getArchiveKind() override { return archiveKind; }
    bool isInPack(const char *pack) override;
    int32_t getStatus() override { return status; }

    std::string path;
    std::string hash;
    int64_t size = 0;
    IxStringSetNoCase tags;
    std::vector<const char *> tagTexts; // into tags, in the set's order
    bool archive = false;
    int32_t archiveKind = 0;
    int32_t status = 0;
  };

  IxdIxpStatus() = default;
  ~IxdIxpStatus();
  IxdIxpStatus(const IxdIxpStatus &) = delete;
  IxdIxpStatus &operator=(const IxdIxpStatus &) = delete;

  void assign(const IxdIxpData &ixp);

  const char *getProject() override { return project.c_str(); }
  const char *getVersion() override { return version.c_str(); }
  int32_t getPieceLength() override { return pieceLength; }
  uint32_t getFileCount() override { return uint32_t(files.size()); }
  IIxvane2IxpFile *getFile(uint32_t index) override { return index < files.size() ? files[index] : nullptr; }
  void release() override { delete this; }

  std::string project;
  std::string version;
  int32_t pieceLength = 0;
  std::vector<File *> files;
};
