// Package file reader. Every path of the file is checked before it becomes an entry: package
// paths are relative, plain and confined to the project folder.
#include "ixvane/downloader/ixdIxp.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/downloader/ixdFiles.h"
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

// Turns the bytes of a package into an IxdIxpData record, and such a record into the heap objects
// of an IxdIxpStatus. loadIxpFile reads a file and hands its bytes to parseIxp, which clears the
// record, checks size and bencoding, and passes the tree to one of two layout readers. A refusal
// returns false with its reason in problem, and the record may then be partly filled.
// isUsablePackage runs the same parse on bytes in memory and drops the record. The extra platform
// keys are shared between threads under a mutex and must be added before the parse that should use
// them.
const char *const IXD_PLATFORM_KEY = "mac";
// Problem texts start with a verb because installNewIxpFile logs them after the word "it".
const char *const IXD_NO_INFO_PROBLEM = "is not a package file (no \"info\" dictionary)";

static std::mutex extraKeysLock;
static IxStringSet extraKeys;

// Hands out a copy, so a caller can loop over the keys without the lock while another thread adds
// or clears some.
IxStringSet extraPlatformKeys()
{
  std::lock_guard<std::mutex> l(extraKeysLock);
  return extraKeys;
}

void addExtraPlatformKey(const std::string &key)
{
  std::lock_guard<std::mutex> l(extraKeysLock);
  extraKeys.insert(key);
}

void clearExtraPlatformKeys()
{
  std::lock_guard<std::mutex> l(extraKeysLock);
  extraKeys.clear();
}

bool IxdIxpEntry::hasAnyTag(const IxStringSetNoCase &names) const
{
  for (const std::string &n : names)
    if (tags.count(n))
      return true;
  return false;
}

void IxdIxpData::clear()
{
  project.clear();
  version.clear();
  packs.clear();
  pieceLength = 0;
  entries.clear();
  tagFiles.clear();
  pieces.clear();
  hasInfo = false;
  problem.clear();
}

// Logs a fault of a package file and keeps it as the record's problem; answers false.
static bool fault(IxdIxpData &ixp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static bool fault(IxdIxpData &ixp, const char *fmt, ...)
{
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  // The text may carry a path from the package, so it goes through "%s": a percent sign in it must
  // not be read as a format.
  IxLog::printf("%s", buf);
  ixp.problem = std::string("is not a package file (") + buf + ")";
  return false;
}

// Gives the first component longer than IXD_MAX_NAME_BYTES, or an empty string when all fit. The
// limit is in bytes, not characters, and applies to each component: "a/bcd" is measured as 1 and
// then 3.
std::string ixdTooLongName(const std::string &relativePath)
{
  size_t start = 0;
  while (start <= relativePath.size())
  {
    size_t slash = relativePath.find('/', start);
    size_t end = slash == std::string::npos ? relativePath.size() : slash;
    if (end - start > IXD_MAX_NAME_BYTES)
      return relativePath.substr(start, end - start);
    if (slash == std::string::npos)
      break;
    start = slash + 1;
  }
  return std::string();
}

// A sound package the engine would still read as other files: told as what it is, not as junk.
static bool tooLongName(IxdIxpData &ixp, const std::string &path, size_t m)
{
  size_t n = ixdTooLongName(path).size();
  IxLog::printf("Name too long in file #%zu %s: %zu bytes, the download engine keeps at most %zu", m, path.c_str(), n,
    IXD_MAX_NAME_BYTES);
  ixp.problem = IxStr::format(
    "holds a file whose name is too long for the download engine: %s (a name of %zu bytes, at most %zu)", path.c_str(), n,
    IXD_MAX_NAME_BYTES);
  return false;
}

bool loadIxpFile(const IxPath &path, IxdIxpData &ixp, uint32_t flags)
{
  IxBytes bytes;
  std::string why;
  bool unreadable = false;
  // Judged as it is read: junk in place of the package costs neither time nor memory.
  if (!IxBencode::readDictFile(path.str(), IxBencode::PACKAGE_MAX_BYTES, bytes, why, unreadable))
  {
    // parseIxp is not reached on this path, so the record is cleared here, before problem is set,
    // because clear() empties problem too.
    ixp.clear();
    IxLog::printf("Couldn't load file %s", path.c_str());
    ixp.problem = (unreadable ? "cannot be read (" : "is not a package file (") + why + ")";
    return false;
  }
  IxLog::printf("Parsing %s...", path.c_str());
  return parseIxp(bytes, ixp, flags);
}

// A package path must name a place inside the project folder: relative, no "~", no NUL,
// and no empty, "." or ".." component, before and after normalisation.
static bool isSafeRelativePath(const std::string &raw)
{
  // A NUL would end the path early wherever it is passed on through c_str(), so the name checked
  // and the name used would differ.
  if (raw.empty() || raw.find('\0') != std::string::npos)
    return false;
  // Backslashes count as separators here, so "a\..\b" is split into "a", ".." and "b" and refused.
  std::string text = IxStr::replaceChar(raw, '\\', '/');
  if (text[0] == '/' || text[0] == '~')
    return false;
  size_t start = 0;
  for (;;)
  {
    size_t slash = text.find('/', start);
    std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty part comes from a doubled or trailing slash: "a//b" and "a/" are both refused.
    if (part.empty() || part == "." || part == "..")
      return false;
    if (slash == std::string::npos)
      break;
    start = slash + 1;
  }
  IxPath norm(text);
  return !norm.empty() && norm.str()[0] != '/' && norm.str()[0] != '~';
}

static bool startsWithNoCase(const std::string &s, const char *prefix)
{
  size_t n = strlen(prefix);
  return s.size() >= n && IxStr::equalsNoCase(s.substr(0, n), prefix);
}

using PatternTags = std::map<std::string, IxStringSetNoCase, IxStr::LessNoCase>;

static void addPatterns(PatternTags &patterns, IxdIxpData &ixp, const std::string &tag, const IxParserVal &list,
  bool definesPacks)
{
  for (const IxParserVal &item : list.arrayItems())
  {
    // The pattern goes through IxPath as the entry paths do, so both sides are compared in the
    // same form. A pattern listed under several tags collects them all in one set.
    patterns[IxPath(item.asString()).str()].insert(tag);
    // The 5 is the length of "pack_": tag "pack_en" adds the pack "en". The prefix matches in
    // either case, and the rest is kept as written.
    if (definesPacks && startsWithNoCase(tag, "pack_"))
      ixp.packs.insert(tag.substr(5));
  }
}

static bool parseLayout2(const IxParserVal &root, IxdIxpData &ixp)
{
  PatternTags patterns;
  IxStringSet extra = extraPlatformKeys();
  std::string chosen;
  for (const auto &[tag, byPlatform] : root.get("ixp").get("tags").dict())
  {
    // A tag's list for this platform wins over its list under the empty key; the two are not
    // merged.
    if (byPlatform.hasKey(IXD_PLATFORM_KEY))
      chosen = IXD_PLATFORM_KEY;
    else if (byPlatform.hasKey(""))
      chosen = "";
    addPatterns(patterns, ixp, tag, byPlatform.get(chosen), true);
    // The extra keys add to the chosen list instead of replacing it, and only for these two tags.
    if (tag == "exe" || tag == "bin")
      for (const std::string &key : extra)
        addPatterns(patterns, ixp, tag, byPlatform.get(key), false);
  }

  const IxParserVal::Array &files = root.get("info").get("files").arrayItems();
  ixp.entries.reserve(files.size() / 2);
  for (size_t m = 0; m < files.size(); m++)
  {
    const IxParserVal &f = files[m];
    // In a torrent's file list the attribute "p" marks padding, which is no file of the project.
    // Skipped items still count in m, so messages give the position in the package's list, not in
    // entries.
    if (f.get("attr").asString().find('p') != std::string::npos)
      continue;
    IxdIxpEntry e;
    std::string raw;
    const IxParserVal::Array &parts = f.get("path").arrayItems();
    for (size_t i = 0; i < parts.size(); i++)
      raw += (i ? "/" : "") + parts[i].asString();
    if (raw.empty())
      return fault(ixp, "No file name found for file #%zu", m);
    // The raw text is checked before IxPath normalises it, so a ".." is refused even where
    // normalising would fold it away.
    if (!isSafeRelativePath(raw))
      return fault(ixp, "Unsafe path %s for file #%zu", raw.c_str(), m);
    e.path = IxPath(raw).str();
    if (!ixdTooLongName(e.path).empty())
      return tooLongName(ixp, e.path, m);

    // The position this entry gets when it is pushed at the end of the loop. Nothing may be added
    // to entries in between, or the indexes in tagFiles would point at other files.
    uint32_t index = uint32_t(ixp.entries.size());
    for (const auto &[pattern, tags] : patterns)
    {
      if (!IxStr::wildcardMatchRaw(e.path, pattern) && !IxPath::match(e.path, pattern))
        continue;
      for (const std::string &t : tags)
      {
        e.tags.insert(t);
        ixp.tagFiles[t].push_back(index);
      }
    }
    for (const std::string &t : e.tags)
    {
      int32_t kind = IxStr::equalsNoCase(t, "bin")    ? IXD_ARCHIVE_BIN
                     : IxStr::equalsNoCase(t, "exe")  ? IXD_ARCHIVE_EXE
                     : IxStr::equalsNoCase(t, "app")  ? IXD_ARCHIVE_APP
                     : IxStr::equalsNoCase(t, "sign") ? IXD_ARCHIVE_SIGN
                                                      : IXD_ARCHIVE_NONE;
      // An entry has one archive kind: with several archive tags, the last in the set's order
      // stays.
      if (kind != IXD_ARCHIVE_NONE)
      {
        e.isArchive = true;
        e.archiveKind = kind;
      }
      else if (startsWithNoCase(t, "pack_"))
        e.inPack = true;
      else if (IxStr::equalsNoCase(t, "ignorable"))
        e.ignorable = true;
    }

    const IxParserVal::Bytes &sha1 = f.get("sha1").bytes();
    // A raw SHA-1 digest is 20 bytes; bytesToHex makes 40 lowercase hex digits of it.
    if (sha1.size() != 20)
      return fault(ixp, "Wrong hash entry size %zu for file #%zu %s", sha1.size(), m, e.path.c_str());
    e.hash = bytesToHex(sha1);
    e.size = f.get("length").asInt();
    // A zero length fails the whole parse, not just this file.
    if (e.size <= 0)
      return fault(ixp, "No file size found for file #%zu %s", m, e.path.c_str());
    e.mtime = f.get("mtime").asInt();
    ixp.entries.push_back(std::move(e));
  }
  return true;
}

// Reads the list kept inside the "ixp" dictionary. It sets only path, hash and size, so tags,
// packs and mtime keep their defaults, and the hash is taken as text without a length check.
static bool parseLayout1(const IxParserVal &root, IxdIxpData &ixp)
{
  const IxParserVal::Array &files = root.get("ixp").get("files").arrayItems();
  if (files.empty())
    return fault(ixp, "No files node found");
  for (size_t m = 0; m < files.size(); m++)
  {
    const IxParserVal &f = files[m];
    IxdIxpEntry e;
    std::string raw = f.get("path").asString();
    if (raw.empty())
      return fault(ixp, "No file name found for file #%zu", m);
    if (!isSafeRelativePath(raw))
      return fault(ixp, "Unsafe path %s for file #%zu", raw.c_str(), m);
    e.path = IxPath(raw).str();
    if (!ixdTooLongName(e.path).empty())
      return tooLongName(ixp, e.path, m);
    e.hash = f.get("hash").asString();
    if (e.hash.empty())
      return fault(ixp, "No hash found for file #%zu %s", m, e.path.c_str());
    e.size = f.get("size").asInt();
    if (e.size < 1)
      return fault(ixp, "No file size found for file #%zu %s", m, e.path.c_str());
    ixp.entries.push_back(std::move(e));
  }
  return true;
}

bool parseIxp(const IxBytes &bytes, IxdIxpData &ixp, uint32_t flags)
{
  auto start = std::chrono::steady_clock::now();
  ixp.clear();
  // Repeated here because callers such as isUsablePackage pass bytes that did not come through
  // readDictFile.
  if (bytes.size() > IxBencode::PACKAGE_MAX_BYTES)
  {
    ixp.problem = IxStr::format("is not a package file (it is %zu bytes, more than a package can be)", bytes.size());
    return false;
  }
  IxBencode parser;
  if (!IxBencode::beginsAsDict(bytes.data(), bytes.size()) || !parser.parse(bytes))
  {
    // When beginsAsDict fails, parse is not run and fault is still empty, so the general text is
    // used and nothing is logged.
    ixp.problem = "is not a package file (" + (parser.fault.empty() ? std::string("not bencoded data") : parser.fault) + ")";
    if (!parser.fault.empty())
      IxLog::printf("Couldn't parse the package file: %s", parser.fault.c_str());
    return false;
  }
  const IxParserVal &root = parser.root;
  const IxParserVal &info = root.get("info");
  ixp.hasInfo = info.isDict();
  ixp.pieceLength = int32_t(info.get("piece length").asInt());
  // Copied only on request: BitTorrent stores 20 bytes a piece here, so 50,000 pieces take
  // 1,000,000 bytes.
  if (flags & IXD_IXP_KEEP_PIECES)
  {
    const IxParserVal::Bytes &p = info.get("pieces").bytes();
    ixp.pieces.assign(p.begin(), p.end());
  }
  if (flags & IXD_IXP_KEEP_SECTIONS)
    for (const auto &[key, value] : root.dict())
      if (key != "ixp" && key != "info" && key != "created by" && key != "creation date")
      {
        const IxParserVal::Bytes &b = value.bytes();
        ixp.sections[key].assign(b.begin(), b.end());
      }
  const IxParserVal &desc = root.get("ixp");
  // A torrent of another tool has a file list of its own; what it lacks is the package's description.
  if (ixp.hasInfo && !desc.isDict())
    return fault(ixp, "the file is a torrent but not a package: no ixp description");
  ixp.project = desc.get("project").asString();
  ixp.version = desc.get("version").asString();
  // An ixp_version of 2 or more selects the layout whose files are in "info"; 1 or no version at
  // all selects the one with files in "ixp".
  bool ok = desc.hasKey("ixp_version") && desc.get("ixp_version").asInt() > 1 ? parseLayout2(root, ixp) : parseLayout1(root, ixp);
  if (!ok)
    return false;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  IxLog::printf(".ixp parsed for %u.%03u seconds", unsigned(ms / 1000), unsigned(ms % 1000));
  return true;
}

bool IxdIxpStatus::File::isInPack(const char *pack)
{
  // A null pointer cannot become a std::string, and an empty name would look up the bare tag
  // "pack_".
  if (!pack || !*pack)
    return false;
  return tags.count(packTag(pack)) != 0;
}

IxdIxpStatus::~IxdIxpStatus()
{
  for (File *f : files)
    delete f;
}

// Replaces the whole file list. The old File objects are deleted, so pointers to them or to their
// tag texts must not be kept across this call.
void IxdIxpStatus::assign(const IxdIxpData &ixp)
{
  project = ixp.project;
  version = ixp.version;
  pieceLength = ixp.pieceLength;
  for (File *f : files)
    delete f;
  files.clear();
  files.reserve(ixp.entries.size());
  for (const IxdIxpEntry &e : ixp.entries)
  {
    File *f = new File;
    f->path = e.path;
    f->hash = e.hash;
    f->size = e.size;
    f->tags = e.tags;
    // The texts point into f->tags, the object's own copy, not into the entry's tags. They stay
    // valid only while that set is left unchanged.
    for (const std::string &t : f->tags)
      f->tagTexts.push_back(t.c_str());
    f->archive = e.isArchive;
    f->archiveKind = e.archiveKind;
    f->status = e.status;
    files.push_back(f);
  }
}

// Linear search ignoring case; the first match wins. The pointer leads into entries, so a change
// to that list can invalidate it.
const IxdIxpEntry *IxdIxpData::findEntry(const std::string &path) const
{
  for (const IxdIxpEntry &e : entries)
    if (IxStr::equalsNoCase(e.path, path))
      return &e;
  return nullptr;
}

bool isUsablePackage(const IxBytes &bytes, std::string *why)
{
  IxdIxpData ixp;
  if (!parseIxp(bytes, ixp, 0))
  {
    if (why)
      *why = ixp.problem;
    return false;
  }
  // The first layout can parse without an "info" dictionary, so a successful parse alone is not
  // enough here.
  if (!ixp.hasInfo)
  {
    if (why)
      *why = IXD_NO_INFO_PROBLEM;
    return false;
  }
  return true;
}
