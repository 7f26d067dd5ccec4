// The download action over the engine: torrent set-up, resume data, the transfer loop with its
// alerts, pause, resume and stop. Every wait is bounded: 5000 ms once the action stops, else 60 s.
#include "ixvane/downloader/transfer/ixdLtDownload.h"

#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/downloader/actions/ixdHashCheck.h"
#include "ixvane/downloader/ixdLoader.h"
#include "ixvane/downloader/engine/ixdPeerBalancer.h"
#include "ixvane/downloader/actions/ixdResume.h"
#include "ixvane/downloader/engine/ixdStatsPlugin.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The steady clock is used so that a change of the system time cannot stretch or cut a wait. Its
// start point is arbitrary: only differences between two calls mean anything.
uint64_t nowMs()
{
  return uint64_t(
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void logWaited(const char *what, uint64_t ms)
{
  // The remainder is padded to three digits so that it reads as a decimal fraction: 5007 ms is
  // logged as 5.007 seconds, not 5.7.
  IxLog::printf("Waited %u.%03u seconds for %s", unsigned(ms / 1000), unsigned(ms % 1000), what);
}

// Loopback and private-network addresses: such peers are reached over TCP, never uTP.
bool isNearby(const lt::address &a)
{
  if (a.is_loopback())
    return true;
  if (a.is_v4())
  {
    uint32_t v = a.to_v4().to_uint();
    return (v >> 24) == 10 || (v >> 20) == 0xac1 || (v >> 16) == 0xc0a8 || (v >> 16) == 0xa9fe;
  }
  auto b = a.to_v6().to_bytes();
  // The first mask drops the lowest bit, so fc and fd both count as unique local addresses
  // (fc00::/7). The second test keeps the two top bits of the next byte, which covers fe80 to
  // febf, the link-local fe80::/10.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// A web seed that names the same folder as one of the torrent's own: a second connection to it
// would only fetch the same blocks twice.
bool isTorrentSeed(const lt::torrent_info &info, const std::string &url)
{
  // Both sides lose their trailing slashes before the comparison, since one folder may be written
  // with or without them. The torrent's own URL goes through ixdFolderSeedUrl() first, so that
  // folder is compared with folder.
  auto folder = [](std::string u) {
    while (!u.empty() && u.back() == '/')
      u.pop_back();
    return u;
  };
  for (const lt::web_seed_entry &w : info.web_seeds())
    if (w.type == lt::web_seed_entry::url_seed && folder(ixdFolderSeedUrl(info, w.url)) == folder(url))
      return true;
  return false;
}

using TS = lt::torrent_status;
// engineState() below is a bare cast, so an engine that numbers its states otherwise has to fail
// the build here instead of having its states mistaken for others at run time.
static_assert(int(IxdEngineState::CHECKING_FILES) == TS::checking_files);
static_assert(int(IxdEngineState::DOWNLOADING_METADATA) == TS::downloading_metadata);
static_assert(int(IxdEngineState::DOWNLOADING) == TS::downloading);
static_assert(int(IxdEngineState::FINISHED) == TS::finished);
static_assert(int(IxdEngineState::SEEDING) == TS::seeding);
static_assert(int(IxdEngineState::CHECKING_RESUME_DATA) == TS::checking_resume_data);

IxdEngineState engineState(TS::state_t s) { return IxdEngineState(int(s)); }

const char *trackerKindName(IxdProject::Download::TrackerKind kind)
{
  switch (kind)
  {
    case IxdProject::Download::GLOBAL_TRACKERS: return "global";
    case IxdProject::Download::LOCAL_TRACKERS: return "local";
    case IxdProject::Download::SEED_TRACKERS: return "seeder";
  }
  // The switch has no default branch, so a compiler can warn when a kind is added without a name.
  // This line serves a value outside the enumeration.
  return "unknown";
}

lt::file_index_t fi(int i) { return lt::file_index_t(i); }
} // namespace

IxdProject::Action *newDownloadAction(IxdProject *project)
{
  // Nothing here keeps the new object, so the caller has to take it over.
  return new IxdProject::Download(project, project->loader->storage());
}

// The Torrent object exists from the start, so t can be used without a null test. What is not
// there before addToSession() and after removeTorrent() is a valid handle, which is why the
// methods ask t->handle.is_valid() instead.
IxdProject::Download::Download(IxdProject *project, IxdStorage &storage, const std::string &name) :
  DownloadKind(project, name), t(std::make_unique<Torrent>()), seedLedger(std::make_shared<IxdSeedLedger>()),
  sharedStorage(storage)
{}

const lt::file_storage &ixdLtLayout(const IxdProject::Download &d) { return d.t->layout; }

IxdProject::Download::~Download()
{
  // removeTorrent() has normally withdrawn the queue and cleared the router. It is still set when
  // add_torrent() threw in addToSession(): the handle is invalid then, removeTorrent() does not
  // run, and the enrolment would outlast the queue's owner.
  if (t->router)
    t->router->withdraw(t->hash, t->alerts);
}

std::string IxdProject::Download::infoHash() const { return t->hash; }

// ---------------------------------------------------------------- init

bool IxdProject::Download::init()
{
  if (!Action::init())
    return false;
  // The entry paths are copied under the project lock, so that the package file can be read and
  // parsed below without holding it.
  std::vector<std::string> paths;
  {
    IxdProjectLockHold l(project->ixpLock);
    if (project->ixp.project.empty() || project->ixp.version.empty())
    {
      IxLog::printf("Couldn't get project or version from %s", project->ixpPath.c_str());
      project->setLastErrorText(project->ixpPath.str() + " is not a package file (no project or version)");
      return false;
    }
    for (const IxdIxpEntry &e : project->ixp.entries)
      paths.push_back(e.path);
  }
  IxBytes bytes;
  std::string why;
  bool unreadable = false;
  if (!IxBencode::readDictFile(project->ixpPath.str(), IxBencode::PACKAGE_MAX_BYTES, bytes, why, unreadable))
  {
    IxLog::printf("Couldn't read file %s: %s", project->ixpPath.c_str(), why.c_str());
    project->setLastErrorText(
      project->ixpPath.str() + (unreadable ? " cannot be read (" : " is not a package file (") + why + ")");
    return false;
  }
  lt::error_code ec;
  auto info = std::make_shared<lt::torrent_info>(
    lt::span<const char>(reinterpret_cast<const char *>(bytes.data()), std::ptrdiff_t(bytes.size())), ec, lt::from_span);
  if (ec)
  {
    IxLog::printf("LT error: %s", ec.message().c_str());
    project->setLastErrorText(project->ixpPath.str() + " is not a package file (" + ec.message() + ")");
    t->info.reset();
    return false;
  }
  // The torrent's real files must be the package's entries, one to one and in order.
  const lt::file_storage &orig = info->orig_files();
  // k counts real files only: padding files fill up pieces and have no package entry. The
  // torrent's top folder is cut off before comparing, so "Top/data/a.bin" has to meet the entry
  // "data/a.bin", in any case of letters.
  size_t k = 0;
  bool match = true;
  for (lt::file_index_t i : orig.file_range())
  {
    if (orig.pad_file_at(i))
      continue;
    std::string rel = IxPath::withoutFirstComponent(IxPath(orig.file_path(i)).str()).str();
    // The bound is tested before paths[k] is read, because a torrent may list more files than the
    // package. The opposite case, a package with entries left over, shows only in the count after
    // the loop.
    if (k >= paths.size() || !IxStr::equalsNoCase(rel, paths[k]))
      match = false;
    k++;
  }
  if (!match || k != paths.size())
  {
    IxLog::printf("Couldn't match torrent files with %s", project->ixpPath.c_str());
    project->setLastErrorText(project->ixpPath.str() + " is not a package file (its torrent lists other files)");
    return false;
  }
  // Set only once the lists have matched, so a refused package leaves neither torrent info nor
  // hash behind.
  t->info = info;
  t->hash = info->info_hashes().v1.to_string();
  // The files are stored at the remapped paths (the install folder may be named unlike the torrent's
  // top folder); web seeds are still asked for the torrent's own paths.
  remapLayout();
  // The new layout keeps the order, sizes and flags of the original, so a file index means the
  // same file in the torrent and in t->layout. Much of the code below relies on that.
  t->info->remap_files(t->layout);
  // A folder seed of the torrent's own ("/" at its end) would be asked for the folder by a torrent
  // of one file, as our registry's seeds would (ixdEngineSeedUrl).
  if (t->info->num_files() == 1)
  {
    // The engine hands out its seed list as read-only, so a copy is changed and then put in place
    // of the whole list.
    std::vector<lt::web_seed_entry> seeds = t->info->web_seeds();
    for (lt::web_seed_entry &w : seeds)
      if (w.type == lt::web_seed_entry::url_seed && !w.url.empty() && w.url.back() == '/')
        w.url = ixdEngineSeedUrl(*t->info, w.url);
    t->info->set_web_seeds(std::move(seeds));
  }
  return true;
}

void IxdProject::Download::remapLayout()
{
  const lt::file_storage &orig = t->info->orig_files();
  // The install folder's own name replaces the torrent's top folder: with a project folder ending
  // in "MyGame", "Top/data/a.bin" becomes "MyGame/data/a.bin". Joined to the save folder, the
  // parent of the project folder, this gives the path on disk.
  std::string top = IxPath::fileName(project->folder.str()).str();
  lt::file_storage fs;
  fs.set_piece_length(orig.piece_length());
  for (lt::file_index_t i : orig.file_range())
  {
    std::string rel = IxPath::withoutFirstComponent(IxPath(orig.file_path(i)).str()).str();
    // Flags are carried over with sizes and times, so that pad_file_at() answers for the new
    // layout as it does for the original. Leaving a padding file out would shift the files after
    // it against the piece hashes.
    fs.add_file(IxPath::join(top, rel).str(), orig.file_size(i), orig.file_flags(i), orig.mtime(i));
  }
  fs.set_num_pieces(orig.num_pieces());
  fs.set_name(top);
  t->layout = std::move(fs);
  // The index translates between layout and package positions and is built from this layout, so it
  // has to be made again whenever the layout is replaced.
  t->index = IxdLayoutIndex(t->layout);
}

std::vector<uint8_t> IxdProject::Download::makeFilePriorities()
{
  // One value for each file of the layout, padding included, because the engine reads the list by
  // file index. A selected file, its padding and an unselected file give 1, 0, 0.
  std::vector<uint8_t> out;
  for (lt::file_index_t i : t->layout.file_range())
  {
    bool pad = t->layout.pad_file_at(i);
    out.push_back(!pad && isSelected(t->index.packageIndex(static_cast<int>(i))) ? 1 : 0);
  }
  return out;
}

// Failures yield 0, which is also the right answer for the first entry; only the log tells the two
// apart.
int IxdProject::Download::torrentFileIndex(size_t packageIndex)
{
  size_t count;
  {
    IxdProjectLockHold l(project->ixpLock);
    count = project->ixp.entries.size();
  }
  if (packageIndex > count)
  {
    IxLog::printf("Wrong torrent file index %zu", packageIndex);
    return 0;
  }
  if (packageIndex == 0)
    return 0;
  int k = t->index.layoutIndex(packageIndex);
  if (k >= 0)
    return k;
  IxLog::printf("End of storage files list reached");
  return 0;
}

bool IxdProject::Download::checkFiles(std::vector<bool> &complete, std::vector<bool> &verified, std::vector<bool> &partly)
{
  return checkSelectedFiles(*this, *t->info, complete, verified, partly);
}

// ---------------------------------------------------------------- resume data

bool IxdProject::Download::takeResumeInfo(std::vector<char> &out)
{
  // A missing resume file is the ordinary first start and returns false without a log line. Other
  // refusals are logged, and after each of them takeOrBuildResumeInfo() goes on to check the files
  // on disk.
  IxPath path = resumePath(project->ixpPath);
  if (!IxFs::exists(path))
    return false;
  IxBytes bytes;
  if (!IxFs::readFile(path, bytes))
  {
    IxLog::printf("Couldn't load resume info from %s", path.c_str());
    return false;
  }
  // The engine's entry accessors throw when a value is not of the type asked for, so a damaged
  // resume file can end in the handler below and counts as one that does not fit.
  try
  {
    lt::error_code ec;
    lt::bdecode_node node = lt::bdecode(
      lt::span<const char>(reinterpret_cast<const char *>(bytes.data()), std::ptrdiff_t(bytes.size())), ec);
    // A file that cannot be decoded leaves this dictionary empty. It then holds no "file sizes",
    // so the comparison further down refuses it as soon as one file is selected.
    lt::entry value = lt::entry::dictionary_type();
    if (!ec && node.type() == lt::bdecode_node::dict_t)
      value = node;
    lt::entry::dictionary_type &dict = value.dict();
    IxPath saveFolder = IxPath::folder(project->folder.str());
    // The project folder may have moved since the data was saved, so the stored path gives way to
    // the present one.
    if (dict.count("save_path"))
      dict["save_path"] = saveFolder.str();
    // The stored priorities are compared with the selection only when both lists are there. They
    // belong together by position: the n-th priority is that of the n-th path.
    auto pr = dict.find("file_priority"), mf = dict.find("mapped_files");
    if (pr != dict.end() && mf != dict.end() && pr->second.type() == lt::entry::list_t && mf->second.type() == lt::entry::list_t)
    {
      const lt::entry::list_type &prios = pr->second.list(), &mapped = mf->second.list();
      if (prios.size() != mapped.size())
      {
        IxLog::printf("Wrong resume: file priority and path arrays size mismatch");
        return false;
      }
      IxdProjectLockHold l(project->ixpLock);
      const std::vector<IxdIxpEntry> &entries = project->ixp.entries;
      for (size_t k = 0; k < prios.size(); k++)
      {
        if (mapped[k].type() != lt::entry::string_t || prios[k].type() != lt::entry::int_t)
          continue;
        std::string rel = IxPath::withoutFirstComponent(IxPath(mapped[k].string()).str()).str();
        for (size_t e = 0; e < entries.size(); e++)
          if (IxStr::equalsNoCase(entries[e].path, rel))
          {
            // Only wanted or not wanted counts, not the level. A file selected now but stored with
            // priority 0 makes the whole resume data unfit, since it was made for another
            // selection.
            bool sel = isSelected(e), inResume = prios[k].integer() != 0;
            if (sel != inResume)
            {
              IxLog::printf("File %s resume info priority mismatch (%s vs %s in resume)", entries[e].path.c_str(),
                sel ? "download" : "skip", inResume ? "download" : "skip");
              return false;
            }
            break;
          }
      }
    }
    // The engine no longer compares sizes and times with the disk: the "file sizes" we wrote do.
    auto fsz = dict.find("file sizes");
    // Null when the list is missing or of another type; no selected file can match then, and the
    // data is refused.
    const lt::entry::list_type *sizes = fsz != dict.end() && fsz->second.type() == lt::entry::list_t ? &fsz->second.list()
                                                                                                     : nullptr;
    for (lt::file_index_t i : t->layout.file_range())
    {
      if (t->layout.pad_file_at(i) || !isSelected(t->index.packageIndex(static_cast<int>(i))))
        continue;
      IxPath onDisk = IxPath::join(saveFolder, t->layout.file_path(i));
      // A missing file counts as size 0 and time 0, just as writeResumeFile() records it. A file
      // that was not there when the data was saved and is not there now therefore still matches.
      int64_t size = IxFs::exists(onDisk) ? IxFs::fileSize(onDisk) : 0;
      int64_t mtime = IxFs::exists(onDisk) ? int64_t(IxFs::fileTime(onDisk)) : 0;
      // The saved list has one pair for each file of the layout, padding included, so the layout
      // index finds the pair directly.
      size_t k = size_t(static_cast<int>(i));
      bool same = sizes && k < sizes->size() && (*sizes)[k].type() == lt::entry::list_t && (*sizes)[k].list().size() >= 2 &&
                  (*sizes)[k].list()[0].type() == lt::entry::int_t && (*sizes)[k].list()[1].type() == lt::entry::int_t &&
                  (*sizes)[k].list()[0].integer() == size && (*sizes)[k].list()[1].integer() == mtime;
      if (!same)
      {
        IxLog::printf("File %s resume info size or time mismatch", onDisk.c_str());
        return false;
      }
    }
    // The dictionary is encoded again instead of passing on the bytes read, because its save path
    // may have been changed above.
    out.clear();
    lt::bencode(std::back_inserter(out), value);
    return true;
  }
  catch (const std::exception &e)
  {
    IxLog::printf("LT error: %s", e.what());
    return false;
  }
}

bool IxdProject::Download::makeResumeInfo(std::vector<char> &out, const Torrent &tor, const std::vector<bool> &verified)
{
  lt::entry value;
  // The stop event goes along so that a stop can end the work inside. VERIFIED has one flag for
  // each piece; an empty list says that no piece is known to be good.
  if (!buildResumeEntry(value, project->folder, *tor.info, tor.layout, selection, selectionCount, verified, &stopEvent))
    return false;
  value["upload_rate_limit"] = project->loader->uploadLimit();
  value["download_rate_limit"] = project->loader->downloadLimit();
  int connections = 0;
  project->loader->getSession().intSetting("connections_limit", connections);
  value["max_connections"] = connections;
  out.clear();
  lt::bencode(std::back_inserter(out), value);
  // A stop that came during the work makes the result count as not made, even though OUT is
  // filled.
  return !stopEvent.isSet();
}

// Writes the engine's resume data with the sizes and times of the files on disk: to a temporary
// beside the resume file, renamed over it; a failed write leaves neither.
static bool writeResumeFile(const IxPath &path, const IxPath &saveFolder, const lt::file_storage &layout,
  const lt::add_torrent_params &params)
{
  lt::entry value = lt::write_resume_data(params);
  lt::entry::list_type sizes, mapped;
  for (lt::file_index_t i : layout.file_range())
  {
    // Padding files are not looked up on disk, so they keep the layout's size and time. Their
    // pairs are still written, since takeResumeInfo() finds a file's pair by its layout index.
    int64_t size = layout.file_size(i), mtime = int64_t(layout.mtime(i));
    if (!layout.pad_file_at(i))
    {
      IxPath onDisk = IxPath::join(saveFolder, layout.file_path(i));
      bool there = IxFs::exists(onDisk);
      size = there ? IxFs::fileSize(onDisk) : 0;
      mtime = there ? int64_t(IxFs::fileTime(onDisk)) : 0;
    }
    lt::entry::list_type pair;
    pair.emplace_back(size);
    pair.emplace_back(mtime);
    sizes.emplace_back(pair);
    mapped.emplace_back(layout.file_path(i));
  }
  value["file sizes"] = sizes;
  value["mapped_files"] = mapped;
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), value);
  // The temporary lies in the same folder, so the rename stays within one file system and replaces
  // the old file in one step. When saving or renaming fails the old resume file goes too, because
  // it describes an earlier state of the files.
  IxPath temp = path.str() + ".tmp";
  if (IxFs::saveFile(temp, IxBytes(buf.begin(), buf.end())) && ::rename(temp.c_str(), path.c_str()) == 0)
    return true;
  ::unlink(temp.c_str());
  ::unlink(path.c_str());
  return false;
}

// ---------------------------------------------------------------- set-up

namespace
{
// Over what resume data gave (or nothing): the torrent as this set-up adds it, paused.
void fillAddParams(lt::add_torrent_params &p, const IxdProject::Download::Torrent &t, const IxPath &saveFolder, bool sparse,
  const std::vector<uint8_t> &prios, bool seedMode)
{
  // The session's limits are the player's. Limits stored with the torrent (ours carry the ones of the
  // moment the resume data was made) would keep an old cap after the limit is raised or lifted.
  p.download_limit = -1;
  p.upload_limit = -1;
  p.ti = t.info;
  p.save_path = saveFolder.str();
  p.storage_mode = sparse ? lt::storage_mode_sparse : lt::storage_mode_allocate;
  // This replaces any priorities that came with the resume data: the present selection decides.
  p.file_priorities.assign(prios.size(), lt::dont_download);
  for (size_t k = 0; k < prios.size(); k++)
    p.file_priorities[k] = lt::download_priority_t(prios[k]);
  // Assigned, not added: the engine's default flags include automatic management, with which the
  // session could start the torrent by itself. It has to stay paused until setUpTorrent() has
  // attached everything and resumes it.
  p.flags = lt::torrent_flags::paused;
  if (seedMode)
    p.flags |= lt::torrent_flags::seed_mode;
}
} // namespace

bool IxdProject::Download::setUpTorrent()
{
  // The game's files may always be changed on this platform: no game-running test refuses.
  IxPath saveFolder = IxPath::folder(project->folder.str());
  // The paths are cleared before copyFiles() writes to them and before the files are checked, so
  // both find the file places as the download will use them.
  if (!makeWayForSelectedFiles() || !clearLinksInTheWay())
    return false;
  copyFiles();
  if (stopEvent.isSet())
    return false;
  std::vector<char> resume;
  if (!takeOrBuildResumeInfo(resume))
    return false;
  if (!addToSession(resume, saveFolder))
    return false;
  // From here on the torrent is in the session but paused. Priorities, plugins, seeds and trackers
  // all need its handle, and they are in place before the resume at the end lets it transfer.
  applyPriorities();
  std::string proj, ver;
  {
    IxdProjectLockHold l(project->ixpLock);
    proj = project->ixp.project;
    ver = project->ixp.version;
  }
  attachPlugins(proj, ver);
  addHttpSeeds(proj, ver);
  addFirstTrackers();
  connectForcedPeers();
  // Set before the resume, so that run() knows to look up the torrent's first state itself once
  // the engine reports it as resumed.
  justAdded = true;
  t->handle.resume();
  return true;
}

// What the player reads for a failed removal or move: what to do about it, not only the code.
static std::string blockedReason(int e) { return fileErrorReason(e); }

bool IxdProject::Download::makeWayForSelectedFiles()
{
  // Only the paths are gathered under the project lock; the disk work that follows runs without
  // it.
  std::vector<std::string> paths;
  {
    IxdProjectLockHold l(project->ixpLock);
    for (size_t i = 0; i < project->ixp.entries.size(); i++)
      if (isSelected(i))
        paths.push_back(project->ixp.entries[i].path);
  }
  IxdBlockedPath blocked;
  if (makeWayForFiles(project->folder, paths, blocked))
    return true;
  tellNotRemoved(blocked, 0);
  return false;
}

void IxdProject::Download::tellNotRemoved(const IxdBlockedPath &blocked, size_t more)
{
  std::string text = blocked.path.str() + (blocked.moveAside ? " could not be moved aside: " : " could not be removed: ") +
                     blockedReason(blocked.error);
  // Only the first obstacle is named in full. With three left over, leftNothingBehind() passes 2
  // and the text ends in "(and 2 more)".
  if (more)
    text += IxStr::format(" (and %zu more)", more);
  IxLog::printf("Couldn't finish: %s", text.c_str());
  // The text is set before the code goes out, so it is already in place when the error is
  // reported. Missing rights and a read-only volume are told as a matter of access, other errors
  // as a disk error.
  project->setLastErrorText(text);
  const int e = blocked.error;
  sendError(e == EPERM || e == EACCES || e == EROFS ? IXV2_ERROR_ACCESS_RIGHTS : IXV2_ERROR_DISK);
}

bool IxdProject::Download::leftNothingBehind()
{
  // One the player has taken away meanwhile is no longer in the way.
  std::vector<IxdBlockedPath> left;
  for (const IxdBlockedPath &b : notRemoved)
  {
    struct stat st;
    // lstat() looks at the link itself, so a link whose target is gone still counts as standing in
    // the way.
    if (lstat(b.path.c_str(), &st) == 0)
      left.push_back(b);
  }
  // The list is emptied on either outcome, so a later call judges only what failed after this one.
  notRemoved.clear();
  if (left.empty())
    return true;
  for (const IxdBlockedPath &b : left)
    IxLog::printf("Still there: %s, error %d", b.path.c_str(), b.error);
  tellNotRemoved(left.front(), left.size() - 1);
  return false;
}

bool IxdProject::Download::takeOrBuildResumeInfo(std::vector<char> &resume)
{
  // When links were removed, the saved data is not even looked at: it was made with the links'
  // targets in place of the files.
  if (!linksRemoved && takeResumeInfo(resume))
  {
    IxLog::printf("Resume data used");
    return true;
  }
  resume.clear();
  // Two kinds of index meet here: complete and partly have a flag for each selected file, verified
  // has one for each piece of the torrent.
  std::vector<bool> complete(size_t(selectionCount), false), partly(size_t(selectionCount), false);
  std::vector<bool> verified(size_t(t->info->num_pieces()), false);
  project->setState(IXV2_STATE_CHECKING, false);
  if (!checkFiles(complete, verified, partly))
  {
    IxLog::printf("Couldn't check files");
    return false;
  }
  // Failing to build the data does not end the set-up. The buffer is emptied, addToSession() adds
  // the torrent without resume data, and the engine checks the files itself.
  if (makeResumeInfo(resume, *t, verified))
    IxLog::printf("Resume info with manually checked files used");
  else
    resume.clear();
  return true;
}

bool IxdProject::Download::addToSession(const std::vector<char> &resume, const IxPath &saveFolder)
{
  lt::add_torrent_params p;
  if (!resume.empty())
  {
    lt::error_code ec;
    lt::add_torrent_params rp = lt::read_resume_data(lt::span<const char>(resume.data(), std::ptrdiff_t(resume.size())), ec);
    if (ec)
    {
      IxLog::printf("Resume info rejected due to: %s", ec.message().c_str());
      // Seed mode takes the files as complete without checking them, which nothing supports once
      // the resume data is refused. The file is deleted so that the next start does not meet it
      // again, and p stays as for a torrent without resume data.
      seedMode = false;
      removeResumeFile(false);
    }
    else
    {
      p = std::move(rp);
      // The names saved under "mapped_files" come back as renames and would override the layout,
      // which already holds the right paths for the present folder.
      p.renamed_files.clear();
      p.url_seeds.clear(); // seeds are taken from the registry afresh
    }
  }
  fillAddParams(p, *t, saveFolder, project->sparseFiles, makeFilePriorities(), seedMode);
  std::vector<bool> have;
  if (!p.have_pieces.empty())
  {
    have.resize(size_t(t->info->num_pieces()), false);
    // Both ends are tested, since the stored bit field need not have as many bits as the torrent
    // has pieces. Pieces beyond it count as missing.
    for (size_t k = 0; k < have.size() && int(k) < p.have_pieces.size(); k++)
      have[k] = p.have_pieces[lt::piece_index_t(int(k))];
  }
  // This has to come before add_torrent(): afterwards the engine may write to the files, and p has
  // been moved from.
  if (!prepareFilesToWrite(have))
    return false;
  try
  {
    IxdSession &session = project->loader->getSession();
    IxdAlertRouter &router = ixdAlertRouter(session);
    // The queue is enrolled before the torrent is added, so that its first alerts already have a
    // place to go. Enrolling fails for a hash that is already there, which is logged as a
    // duplicate torrent.
    if (!router.enroll(t->hash, t->alerts))
    {
      IxLog::printf("LT error: %s", lt::error_code(lt::errors::duplicate_torrent).message().c_str());
      return false;
    }
    t->router = &router;
    lt::error_code ec;
    t->handle = ixdLtSession(session).add_torrent(std::move(p), ec);
    if (ec)
    {
      IxLog::printf("LT error: %s", ec.message().c_str());
      // The handle is invalid after a failed add, so removeTorrent() will not run and the
      // enrolment is taken back here.
      router.withdraw(t->hash, t->alerts);
      t->router = nullptr;
      return false;
    }
  }
  catch (const std::exception &e)
  {
    IxLog::printf("Couldn't init libtorrent session: %s", e.what());
    return false;
  }
  return true;
}

void IxdProject::Download::applyPriorities()
{
  dropUnwantedFiles();
  std::vector<std::pair<std::string, int32_t>> packs;
  {
    IxdProjectLockHold l(project->ixpLock);
    // The wishes are copied under the lock and applied without it, so the project lock is not held
    // across setPackPriority() and its calls into the engine.
    packs.assign(project->packPriorities.begin(), project->packPriorities.end());
  }
  for (auto &[pack, prio] : packs)
    setPackPriority(pack, prio);
  t->handle.set_flags(lt::torrent_flags::sequential_download);
}

void IxdProject::Download::attachPlugins(const std::string &proj, const std::string &ver)
{
  IxdLoader &loader = *project->loader;
  statsPlugin = std::make_shared<IxdStatsPlugin>(loader.seedTrackers(), loader.statsdPrefix());
  std::shared_ptr<IxdTorrentTicker> stats = statsPlugin;
  // Each factory captures a shared pointer by value, so the engine can keep the plugin's object
  // alive for as long as it needs it.
  t->handle.add_extension([stats](const lt::torrent_handle &h, lt::client_data_t) { return ixdLtTickerPlugin(h, stats); });
  // The balancer notes the seeds it takes in the ledger. seedsHeld() reads them from there, and
  // removeTorrent() gives them back to the registry.
  balancer = std::make_shared<IxdPeerBalancer>(loader.httpSeeds(), proj, ver, loader.balancerSettings(), seedLedger.get());
  std::shared_ptr<IxdTorrentTicker> bal = balancer;
  t->handle.add_extension([bal](const lt::torrent_handle &h, lt::client_data_t) { return ixdLtTickerPlugin(h, bal); });

  std::shared_ptr<const lt::torrent_info> info = t->info;
  std::shared_ptr<IxdWebSeedFaults> faults = t->webFaults;
  t->handle.add_extension(
    [info, faults](const lt::torrent_handle &, lt::client_data_t) { return ixdWebReplyGuard(info, faults); });
  std::shared_ptr<IxdForcedPeers> forced = t->forcedPeers;
  t->handle.add_extension([forced](const lt::torrent_handle &h, lt::client_data_t) { return ixdForcedPeerRetry(h, forced); });
}

void IxdProject::Download::addHttpSeeds(const std::string &proj, const std::string &ver)
{
  IxdHttpSeeds &seeds = project->loader->httpSeeds();
  for (int round = 0; round < SET_UP_SEEDS; round++)
  {
    std::string url = seeds.takeCasual(proj, ver);
    if (url.empty())
    {
      // A highband seed is taken only when the registry had not a single casual one. With two
      // casual seeds, rounds 0 and 1 add them, round 2 gets an empty URL and the loop ends without
      // asking for a highband one.
      if (round == 0)
      {
        url = seeds.takeHighband(proj, ver);
        if (!url.empty())
        {
          seedsTaken.insert(url);
          t->handle.add_url_seed(ixdEngineSeedUrl(*t->info, url));
          IxLog::printf("Highband HTTP seed %s added due to lack of casual seeds", url.c_str());
        }
      }
      break;
    }
    // Noted even when the seed turns out to be one of the torrent's own and is not added: the
    // registry has handed it out, so it must be released at the end. Such a seed also uses up one
    // of the rounds.
    seedsTaken.insert(url);
    if (isTorrentSeed(*t->info, url))
    {
      IxLog::printf("HTTP seed %s is one of the torrent's own", url.c_str());
      continue;
    }
    t->handle.add_url_seed(ixdEngineSeedUrl(*t->info, url));
    IxLog::printf("HTTP seed %s added", url.c_str());
  }
}

// The launcher hands over the content servers' seeds when their configuration comes, which on a slow
// machine can be after an action it started at once (one that goes on from the last run) has set up its
// torrent: without this the download would wait for the balancer's minute, or for ever without its speeds.
void IxdProject::Download::takeLateSeeds()
{
  // run() calls this with each progress tick. Once a single seed is held, by the set-up or by the
  // balancer, nothing more is taken here.
  if (!seedsHeld().empty())
    return;
  std::string proj, ver;
  {
    IxdProjectLockHold l(project->ixpLock);
    proj = project->ixp.project;
    ver = project->ixp.version;
  }
  addHttpSeeds(proj, ver);
}

// The local trackers alone while there are any; the global ones follow from the loop.
void IxdProject::Download::addFirstTrackers()
{
  if (!project->loader->localTrackers().empty())
  {
    addTrackers(LOCAL_TRACKERS);
    // The flag stays false so that the first tracker reply, handled in handleAlert(), brings in
    // the global trackers.
    globalTrackersAdded = false;
  }
  else
  {
    addTrackers(GLOBAL_TRACKERS);
    globalTrackersAdded = true;
  }
}

void IxdProject::Download::dropUnwantedFiles()
{
  const lt::file_storage &fs = t->layout;
  std::vector<lt::download_priority_t> prios = t->handle.get_file_priorities();
  for (int i = 0; i < fs.num_files() && !stopEvent.isSet(); i++)
  {
    // Left alone are files the engine already skips, padding files, which go with the file before
    // them, and selected files. The size test guards against a priority list shorter than the
    // layout.
    if (size_t(i) >= prios.size() || prios[size_t(i)] == lt::dont_download || fs.pad_file_at(fi(i)) ||
        isSelected(t->index.packageIndex(i)))
      continue;
    t->handle.file_priority(fi(i), lt::dont_download);
    int64_t size = fs.file_size(fi(i));
    // An empty file has no last byte to look up, and the last file of the layout has no padding
    // after it.
    if (size <= 0 || i + 1 >= fs.num_files())
      continue;
    lt::peer_request last = fs.map_file(fi(i), size - 1, 1);
    // Exactly two slices, the second being padding, mean that the last piece holds only the end of
    // this file and its filler, so the filler is not needed either. With pieces of 16384 bytes, a
    // file of 20000 at offset 0 has 3616 bytes in piece 1, and 12768 of padding fill it. A piece
    // shared with an earlier small file has three slices and its padding is kept.
    if (fs.map_block(last.piece, 0, fs.piece_size(last.piece)).size() == 2 && fs.pad_file_at(fi(i + 1)))
    {
      t->handle.file_priority(fi(i + 1), lt::dont_download);
      i++;
    }
  }
}

void IxdProject::Download::addTrackers(TrackerKind kind)
{
  IxdLoader &loader = *project->loader;
  std::set<std::string> list = kind == GLOBAL_TRACKERS  ? loader.trackers()
                               : kind == LOCAL_TRACKERS ? loader.localTrackers()
                                                        : loader.seedTrackers();
  for (const std::string &url : list)
  {
    IxLog::printf("Using %s tracker %s", trackerKindName(kind), url.c_str());
    t->handle.add_tracker(lt::announce_entry(url));
  }
}

void IxdProject::Download::connectForcedPeers()
{
  if (!t->handle.is_valid())
    return;
  std::vector<lt::tcp::endpoint> endpoints;
  for (const IxdPeerEndpoint &e : project->loader->forcedPeers())
    endpoints.emplace_back(lt::address_v4(e.address), e.port);
  // The retry plugin gets the whole list first, so it knows the peers before the first connection
  // is tried.
  t->forcedPeers->set(endpoints);
  for (const IxdPeerEndpoint &e : project->loader->forcedPeers())
  {
    lt::address addr = lt::address_v4(e.address);
    IxLog::printf("Forced peer %s:%d", addr.to_string().c_str(), int(e.port));
    if (isNearby(addr))
      ixdConnectNearbyPeer(project->loader->getSession(), t->handle, lt::tcp::endpoint(addr, e.port));
    else
      t->handle.connect_peer(lt::tcp::endpoint(addr, e.port), {}, lt::pex_encryption | lt::pex_utp | lt::pex_holepunch);
  }
}

// The argument is not used: connectForcedPeers() reads the loader's list, which must hold the new
// peers before this is called. In other states than downloading nothing is done here.
void IxdProject::Download::addForcedPeers(const IxdPeerEndpointSet &)
{
  if (t->handle.is_valid() && t->handle.status({}).state == lt::torrent_status::downloading)
    connectForcedPeers();
}

// ---------------------------------------------------------------- run

void IxdProject::Download::run()
{
  if (stopEvent.isSet())
  {
    // Even before any set-up the action ends through stop(); removeTorrent() returns at once
    // there, as the handle is not valid yet.
    stop();
    return;
  }
  project->setState(IXV2_STATE_PREPARING, false);
  if (!setUpTorrent())
  {
    if (t->handle.is_valid())
      removeTorrent();
    project->notifyTerminated();
    return;
  }
  loopTimer.start(LOOP_STEP_MS);
  bool timerRunning = true;
  IxTimer progressTimer;
  progressTimer.start(PROGRESS_PERIOD_MS);
  finishedTicks = 0;
  // This does more than ask: it carries out the stop. Whoever gets true has to leave the loop
  // without calling it again, or stop() would run twice.
  auto stopped = [this] {
    if (!stopEvent.isSet())
      return false;
    stop();
    return true;
  };
  for (;;)
  {
    if (stopped())
      break;
    if (pauseRequestEvent.isSet())
    {
      // pause() only sets the event. The pause itself is done here because waiting for it pumps
      // alerts, which belongs to the action's thread.
      pauseRequestEvent.reset();
      pauseTorrent(true);
    }
    pumpAlerts();
    if (stopped())
      break;
    if (justAdded && resumedEvent.isSet() && t->handle.is_valid())
    {
      // Cleared in either case. While the engine still checks the resume data there is no state to
      // handle yet, and the first one arrives as a state alert instead.
      justAdded = false;
      lt::torrent_status st = t->handle.status({});
      // The engine may already have reported the state it reached: that is not handled twice.
      if (st.state != lt::torrent_status::checking_resume_data)
      {
        resumedEvent.reset();
        if (engineState(st.state) != lastEngineState)
          handleStateChange(engineState(st.state), initialTorrentState());
      }
    }
    if (stopped())
      break;
    if (progressTimer.checkFired() && t->handle.is_valid())
    {
      takeLateSeeds();
      watchSources();
      lt::torrent_status st = t->handle.status(lt::torrent_handle::query_accurate_download_counters);
      IxdEngineState s = engineState(st.state);
      bool transferring = s == IxdEngineState::DOWNLOADING || s == IxdEngineState::FINISHED || s == IxdEngineState::SEEDING;
      bool left = false;
      if (s == IxdEngineState::CHECKING_FILES)
      {
        if (stopped())
          break;
        project->notifyProgress(st.progress * 100);
      }
      if (transferring)
      {
        updateNetStatus();
        if (s == IxdEngineState::DOWNLOADING)
        {
          IxMutexLock l(netStatusLock);
          project->notifyProgress(netStatus.progress * 100);
        }
        if (stopped())
        {
          // The stop has already been carried out inside the condition. The flag leads out of the
          // outer loop without asking stopped() a second time.
          left = true;
        }
        else
        {
          // The figures are copied so that the lock is free while the host is told: getNetStatus()
          // takes the same lock.
          IxdNetStatus copy;
          {
            IxMutexLock l(netStatusLock);
            copy = netStatus;
          }
          project->notifyNetStatus(&copy);
        }
      }
      if (left)
        break;
      // This catches a finish whose state change was never taken up. With a report each second and
      // a limit of 6, the finish is forced after about six seconds of such reports.
      if (project->getState() == IXV2_STATE_DOWNLOADING && (s == IxdEngineState::FINISHED || s == IxdEngineState::SEEDING))
        finishedTicks++;
      if (finishedTicks >= STUCK_FINISH_REPORTS)
      {
        if (statsPlugin)
          statsPlugin->sendCounter("error.finish");
        IxLog::printf("Stats \"error.finish\" sent");
        IxLog::printf("Torrent is finished but we still treat it as downloading");
        // With this flag cleared, handleStateChange() runs the final steps at once instead of
        // flushing the cache and waiting for an alert.
        downloadingSeen = false;
        handleStateChange(IxdEngineState::FINISHED, IxdEngineState::DOWNLOADING);
        // The final steps can fail and set the stop event; the seeding state must not follow then.
        if (!stopEvent.isSet())
          handleStateChange(IxdEngineState::SEEDING, IxdEngineState::FINISHED);
        finishedTicks = 0;
      }
    }
    if (stopped())
      break;
    followFolderUse();
    if (project->getState() == IXV2_STATE_SEEDING)
    {
      // Seeding waits longer between looks, but a stop or a pause is taken at once.
      if (timerRunning)
      {
        loopTimer.stop();
        timerRunning = false;
      }
      IxEvent *wakers[] = {&stopEvent, &pauseRequestEvent};
      IxEvent::waitAnyMs(wakers, 2, SEEDING_LOOP_STEP_MS);
      continue;
    }
    if (!timerRunning)
    {
      loopTimer.start(LOOP_STEP_MS);
      timerRunning = true;
    }
    // This wait has no time limit of its own and ends when the timer fires, which is why the timer
    // is started again above after a spell of seeding.
    loopTimer.waitFired(-1);
  }
}

void IxdProject::Download::stop()
{
  // The torrent goes first: saving its resume data and waiting for its removal still need the
  // running action.
  removeTorrent();
  Action::stop();
}

void IxdProject::Download::pause() { pauseRequestEvent.set(); }

void IxdProject::Download::resume()
{
  // A pause asked for but not yet served is dropped; otherwise the loop would pause the torrent
  // again right after this resume.
  pauseRequestEvent.reset();
  if (t->handle.is_valid())
    t->handle.resume();
}

bool IxdProject::Download::isPaused()
{
  if (!t->handle.is_valid())
    return false;
  // This is the engine's own flag, so it turns true once the loop has carried out the pause, not
  // as soon as pause() is called.
  return bool(t->handle.status({}).flags & lt::torrent_flags::paused);
}

// ---------------------------------------------------------------- alerts

void IxdProject::Download::pumpAlerts()
{
  if (!t->router)
    return;
  t->router->pump();
  std::deque<IxdAlert> mine;
  {
    std::lock_guard<std::mutex> l(t->alerts->lock);
    // The queue is emptied under its lock and handled without it. A handler may come back here
    // through waitEvent(), as a pause after a failed folder test does; alerts that arrived
    // meanwhile are then handled before the rest of this batch.
    mine.swap(t->alerts->items);
  }
  // Every alert a pack request causes comes after the request was queued.
  takePackRequests();
  for (const IxdAlert &a : mine)
    handleAlert(a);
}

void IxdProject::Download::handleAlert(const IxdAlert &a)
{
  // These three kinds are handled even after a stop, because removeTorrent() waits for them. The
  // other kinds are dropped below once the action stops.
  switch (a.kind)
  {
    case IxdAlert::TORRENT_REMOVED: removedEvent.set(); return;
    case IxdAlert::SAVE_RESUME_DATA:
      // During a stop, a set event means that nobody waits for this data any more: the wait ran
      // out or a file error ended it. Late data is not written then.
      if (stopEvent.isSet() && resumeSavedEvent.isSet())
        return;
      try
      {
        IxPath path = resumePath(project->ixpPath);
        if (writeResumeFile(path, IxPath::folder(project->folder.str()), t->layout, *a.params))
          IxLog::printf("Resume info has been saved into %s", path.c_str());
        else
          IxLog::printf("Couldn't save file %s", path.c_str());
      }
      catch (const std::exception &e)
      {
        IxLog::printf("LT error: %s", e.what());
      }
      // Set whether or not the file could be written, even after an exception, so that
      // saveResumeInfo() does not wait out its full time.
      resumeSavedEvent.set();
      return;
    case IxdAlert::TORRENT_PAUSED:
      IxLog::printf("Torrent paused");
      pausedEvent.set();
      project->notifyTorrentPause(true);
      return;
    default: break;
  }
  if (stopEvent.isSet())
  {
    IxLog::printf("LT message skipped due to action stop");
    return;
  }
  switch (a.kind)
  {
    case IxdAlert::STATE_CHANGED:
      // Noted before it is handled, so that run() does not handle the same state again when it
      // looks up the first one.
      lastEngineState = engineState(a.newState);
      handleStateChange(engineState(a.newState), engineState(a.prevState));
      break;
    case IxdAlert::CACHE_FLUSHED:
      IxLog::printf("Cache flushed due to %s", finalStepsPending ? "torrent complete" : "pack complete");
      // One flush can serve a pack or the whole torrent. Only the log line tells them apart here;
      // completePacks() works out what is due.
      completePacks();
      break;
    case IxdAlert::SAVE_RESUME_DATA_FAILED:
    {
      IxLog::printf("Couldn't get resume info");
      // The file from an earlier save no longer describes the torrent, so it goes. The event is
      // set because a failure also answers the wait in saveResumeInfo().
      removeResumeFile(true);
      resumeSavedEvent.set();
      break;
    }
    case IxdAlert::FASTRESUME_REJECTED:
      IxLog::printf("Resume info rejected due to: %s", a.text.c_str());
      seedMode = false;
      removeResumeFile(false);
      break;
    case IxdAlert::TORRENT_RESUMED:
      IxLog::printf("Torrent resumed");
      resumedEvent.set();
      // A resume ends a wait for a pause as well: with the torrent running again, the pause alert
      // may never come.
      pausedEvent.set();
      project->notifyTorrentPause(false);
      break;
    case IxdAlert::FILE_COMPLETED:
      if (!seedMode)
        onFileCompleted(a.fileIndex, !downloadingSeen);
      break;
    case IxdAlert::TRACKER_REPLY:
      if (!globalTrackersAdded)
      {
        globalTrackersAdded = true;
        addTrackers(GLOBAL_TRACKERS);
      }
      break;
    case IxdAlert::FILE_ERROR: handleFileError(a.error, a.text); break;
    case IxdAlert::HASH_FAILED: onPieceFailed(a.pieceIndex); break;
    default: break;
  }
}

void IxdProject::Download::handleStateChange(IxdEngineState s, IxdEngineState p)
{
  using E = IxdEngineState;
  // Finished but for pieces that failed the hash, set aside: not done, they are wanted again.
  if ((s == E::FINISHED || s == E::SEEDING) && holdFinishForFailedPieces())
    return;
  // Recorded only after the refusal above, so a finish that is held back never shows as the
  // engine's present state.
  engineNow = s;
  if (s == E::DOWNLOADING || s == E::DOWNLOADING_METADATA || s == E::CHECKING_FILES)
  {
    fetchAsked = false;
    if (!folderToWriting("fetch into the folder again"))
    {
      // The order matters: with the stop event not yet set, the pause gets the long wait and its
      // alerts are still handled. The stop event comes last and makes the loop leave.
      pauseTorrent(true);
      sendError(IXV2_ERROR_FILE_LOCKED);
      stopEvent.set();
      return;
    }
  }
  if (seedMode && s != E::FINISHED && s != E::SEEDING)
    return;
  if (s == E::DOWNLOADING)
  {
    downloadingSeen = true;
    // Back from a finish refused for failed pieces: the same download goes on, its list and progress stand.
    if (!finishHeld)
    {
      notifyFilesToDownload();
      if (t->handle.is_valid())
      {
        lt::torrent_status st = t->handle.status({});
        IxMutexLock l(netStatusLock); // getNetStatus reads it on the caller's thread
        // The base of the progress figure: what was missing when the download began. With 1000
        // bytes wanted and 400 present it is 600; once 450 are left, updateNetStatus() shows 150
        // of 600, or 25 percent.
        wantedAtStart = st.total_wanted - st.total_wanted_done;
      }
    }
    finishHeld = false;
    if (!checkWritableFolders())
    {
      pauseTorrent(true);
      sendError(IXV2_ERROR_ACCESS_RIGHTS);
      stopEvent.set();
    }
  }
  else if (s == E::SEEDING && p == E::DOWNLOADING && !finishedSeen)
  {
    IxLog::printf("Torrent become seeding before finished");
    downloadingSeen = false;
    // The engine skipped the finished state, so it is handled here as if it had been reported, and
    // the final steps run. The flag cleared above makes them run at once, without a cache flush.
    handleStateChange(E::FINISHED, p);
    return;
  }
  else if (s == E::FINISHED)
  {
    if (finishedSeen)
    {
      // Packs asked for after the torrent's final steps are fetched: the project seeds again (their own
      // final steps follow their cache flush).
      if (!seedMode && !finalStepsPending)
        project->setState(IXV2_STATE_SEEDING, false);
      return;
    }
    finishedSeen = true;
    if (p == E::DOWNLOADING)
      project->notifyProgress(100);
    if (seedMode)
      downloadingSeen = false;
    else
    {
      IxLog::printf("Download complete, doing final steps");
      // Set before either branch, since completePacks() may run right away. Until it is cleared, a
      // seeding state from the engine does not make the project show as seeding.
      finalStepsPending = true;
      // Downloaded data may still sit in the engine's cache, so the steps wait for the flush
      // alert. When nothing was downloaded the files are already on disk and there is nothing to
      // wait for.
      if (downloadingSeen)
        flushCache();
      else
        completePacks();
      downloadingSeen = false;
    }
  }
  // A failed final step stops the action: no finished or seeding state follows it.
  if (stopEvent.isSet())
    return;
  switch (s)
  {
    case E::SEEDING:
      if (!finalStepsPending || seedMode)
        project->setState(IXV2_STATE_SEEDING, false);
      break;
    case E::DOWNLOADING_METADATA:
    case E::DOWNLOADING: project->setState(IXV2_STATE_DOWNLOADING, false); break;
    case E::CHECKING_FILES: project->setState(IXV2_STATE_CHECKING, false); break;
    case E::FINISHED: project->setState(IXV2_STATE_DONE, false); break;
    default: project->setState(IXV2_STATE_PREPARING, false); break;
  }
  // In seed mode there are no final steps to wait for, so seeding follows the done state directly.
  if (seedMode && s == E::FINISHED)
    project->setState(IXV2_STATE_SEEDING, false);
}

void IxdProject::Download::flushCache()
{
  IxLog::printf("Flushing cache...");
  if (!torrentValid())
  {
    IxLog::printf("Torrent handle invalid, nothing to flush");
    return;
  }
  // The answer is a cache-flushed alert, on which completePacks() runs. With the invalid handle
  // above, no such alert would follow.
  torrentFlushCache();
}

void IxdProject::Download::removeResumeFile(bool logSuccess)
{
  IxPath path = resumePath(project->ixpPath);
  if (!IxFs::exists(path))
    return;
  if (!IxFs::deleteFile(path))
    IxLog::printf("Couldn't remove file %s", path.c_str());
  else if (logSuccess)
    IxLog::printf("Obsolete resume info has been removed");
}

// The process's open descriptors, for a too-many-open-files error.
static void logOpenDescriptors()
{
  std::vector<int> fds;
  if (DIR *d = opendir("/proc/self/fd"))
  {
    int self = dirfd(d);
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.' && atoi(e->d_name) != self)
        fds.push_back(atoi(e->d_name));
    closedir(d);
  }
  IxLog::printf("Too many open files (%d files)", int(fds.size()));
  for (int fd : fds)
  {
    struct stat st;
    if (fstat(fd, &st) != 0)
      continue;
    if (S_ISSOCK(st.st_mode))
    {
      sockaddr_storage local{}, remote{};
      socklen_t ll = sizeof(local), rl = sizeof(remote);
      int type = 0;
      socklen_t tl = sizeof(type);
      // Only TCP sockets over IPv4 or IPv6 have ports worth logging; others, such as UDP or local
      // ones, appear simply as "Socket".
      bool inet = getsockname(fd, (sockaddr *)&local, &ll) == 0 && (local.ss_family == AF_INET || local.ss_family == AF_INET6) &&
                  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM;
      if (!inet)
      {
        IxLog::printf("Socket");
        continue;
      }
      auto port = [](const sockaddr_storage &a) {
        return a.ss_family == AF_INET ? ntohs(((const sockaddr_in &)a).sin_port) : ntohs(((const sockaddr_in6 &)a).sin6_port);
      };
      // getpeername() fails on a socket without a peer, so port 0 stands for not connected, and
      // the socket is logged as listening.
      int rport = getpeername(fd, (sockaddr *)&remote, &rl) == 0 ? port(remote) : 0;
      if (rport)
        IxLog::printf("Connected socket from port %d to port %d", port(local), rport);
      else
        IxLog::printf("Listening socket on port %d", port(local));
    }
    else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
    {
      char link[64], target[4096];
      snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
      // readlink() does not end the text with a zero. One byte is kept free for it, and a failed
      // call gives an empty name.
      ssize_t n = readlink(link, target, sizeof(target) - 1);
      target[n > 0 ? n : 0] = 0;
      IxLog::printf("File %s", target);
    }
    else
      IxLog::printf("Other type %d", int(st.st_mode & S_IFMT));
  }
}

void IxdProject::Download::handleFileError(int e, const std::string &file)
{
  // Both events are set first, so that a pause or save in progress stops waiting for an alert the
  // failed torrent may not send.
  resumeSavedEvent.set();
  pausedEvent.set();
  IxLog::printf("File system error %d", e);
  project->setLastErrorText(IxPath(file).str() + ": " + fileErrorReason(e));
  if (e == EMFILE)
    logOpenDescriptors();
  sendError(e == ENOSPC ? IXV2_ERROR_SPACE : IXV2_ERROR_DISK);
  stopEvent.set();
}

// ---------------------------------------------------------------- pause, save, remove

bool IxdProject::Download::waitEvent(IxEvent &event, int32_t timeoutMs)
{
  uint64_t start = nowMs();
  for (;;)
  {
    // The value -1 means no limit. The callers in this part of the action pass STOP_WAIT_MS once
    // it stops and LONG_WAIT_MS otherwise.
    if (timeoutMs != -1 && nowMs() - start > uint64_t(timeoutMs))
      return false;
    // The awaited events are set by handleAlert() on this same thread, so the wait has to pump
    // alerts itself; merely sleeping would run into the time limit. Any other alert may be handled
    // on the way too.
    pumpAlerts();
    if (event.isSet())
      return true;
    loopTimer.waitFired(50);
  }
}

void IxdProject::Download::pauseTorrent(bool wait)
{
  IxLog::printf("Pausing torrent...");
  if (!t->handle.is_valid())
  {
    IxLog::printf("Torrent handle invalid, nothing to pause");
    // Every way out that does not pause sets the event, so nobody is left waiting for a pause that
    // will not be reported.
    pausedEvent.set();
    return;
  }
  lt::torrent_status st = t->handle.status({});
  if (st.flags & lt::torrent_flags::paused)
  {
    IxLog::printf("Torrent is already paused");
    pausedEvent.set();
    return;
  }
  if (st.state != lt::torrent_status::downloading)
  {
    IxLog::printf("Torrent isn't downloading, nothing to pause");
    pausedEvent.set();
    return;
  }
  // Reset before the request: a value left from an earlier pause would end the wait at once, while
  // one reset after it could wipe out the answer.
  pausedEvent.reset();
  t->handle.pause();
  if (!wait)
    return;
  uint64_t start = nowMs();
  if (!waitEvent(pausedEvent, stopEvent.isSet() ? STOP_WAIT_MS : LONG_WAIT_MS))
  {
    IxLog::printf("Torrent haven't become paused for reasonable time");
    pausedEvent.set();
  }
  logWaited("pause", nowMs() - start);
}

void IxdProject::Download::saveResumeInfo(bool wait)
{
  IxLog::printf("Saving resume data...");
  if (!t->handle.is_valid())
  {
    IxLog::printf("Torrent handle invalid, nothing to resume");
    resumeSavedEvent.set();
    return;
  }
  // With nothing new to save, the resume file on disk is left as it is.
  if (!t->handle.need_save_resume_data())
  {
    IxLog::printf("Torrent have no reason to save resume data");
    resumeSavedEvent.set();
    return;
  }
  resumeSavedEvent.reset();
  // The engine answers with either the data or a failure alert. handleAlert() writes the file in
  // the first case and deletes it in the second, and both set the event.
  t->handle.save_resume_data({});
  if (!wait)
    return;
  uint64_t start = nowMs();
  if (!waitEvent(resumeSavedEvent, stopEvent.isSet() ? STOP_WAIT_MS : LONG_WAIT_MS))
  {
    IxLog::printf("Torrent haven't generated resume info for reasonable time");
    resumeSavedEvent.set();
  }
  logWaited("resume", nowMs() - start);
}

std::set<std::string> IxdProject::Download::seedsHeld() const
{
  // A set, so a seed known both from the set-up and from the ledger is released only once.
  std::set<std::string> seeds = seedsTaken;
  for (const std::string &url : seedLedger->held())
    seeds.insert(url);
  return seeds;
}

void IxdProject::Download::removeTorrent()
{
  if (!t->handle.is_valid())
    return;
  pauseTorrent(true);
  // Pausing sets a flag and leaves the state alone, so a paused download still reads as
  // downloading here and its resume data is saved. A finished or seeding torrent is removed
  // without saving.
  lt::torrent_status st = t->handle.status({});
  // The resume data keeps piece priorities: a lowered one would outlive the download.
  restoreFailedPieces();
  if (st.state == lt::torrent_status::downloading)
    saveResumeInfo(true);
  IxLog::printf("Removing torrent from session...");
  removedEvent.reset();
  ixdLtSession(project->loader->getSession()).remove_torrent(t->handle);
  IxLog::printf("Waiting for complete torrent stop...");
  uint64_t start = nowMs();
  if (waitEvent(removedEvent, stopEvent.isSet() ? STOP_WAIT_MS : LONG_WAIT_MS))
    IxLog::printf("Torrent removed");
  else
  {
    IxLog::printf("Torrent haven't removed for reasonable time");
    removedEvent.set();
  }
  logWaited("torrent stop", nowMs() - start);
  // Every seed the set-up and the balancer took goes back to the registry.
  for (const std::string &url : seedsHeld())
    project->loader->httpSeeds().release(url);
  seedsTaken.clear();
  // An empty handle makes a second call return at the top, so a repeated stop does nothing. The
  // router is let go only now, because the removal alert waited for above came through it.
  t->handle = lt::torrent_handle();
  if (t->router)
  {
    t->router->withdraw(t->hash, t->alerts);
    t->router = nullptr;
  }
}

// ---------------------------------------------------------------- figures

void IxdProject::Download::updateNetStatus()
{
  std::shared_ptr<const lt::torrent_info> info = t->handle.torrent_file();
  if (!info)
  {
    IxLog::printf("No torrent info found");
    return;
  }
  lt::torrent_status st;
  int64_t aside;
  {
    IxMutexLock l(prioritiesLock);
    st = t->handle.status(lt::torrent_handle::query_accurate_download_counters);
    aside = bytesSetAside();
  }
  std::vector<lt::peer_info> peers;
  t->handle.get_peer_info(peers);
  IxdNetStatus n{};
  // Pieces set aside have priority 0, so the engine leaves them out of its wanted bytes. With 1000
  // wanted, 700 done and 50 aside, 350 are left, and bytesWanted below reads 1050.
  int64_t left = st.total_wanted - st.total_wanted_done + aside;
  // The engine counts a piece's blocks done before its hash: with every block in, a piece that may yet
  // fail keeps the download from reading whole.
  if (left <= 0 && st.state == lt::torrent_status::downloading)
    left = bytesNotVerified();
  int64_t wanted;
  {
    IxMutexLock l(netStatusLock);
    wanted = wantedAtStart;
  }
  // A finish the engine reports with pieces set aside is refused: still the download's own count.
  if (st.state == lt::torrent_status::downloading || aside > 0)
    n.progress = wanted == 0 || left == 0 ? 1.f : float(double(std::max<int64_t>(0, wanted - left)) / double(wanted));
  else
    n.progress = st.progress;
  n.paused = (st.flags & lt::torrent_flags::paused) ? 1 : 0;
  n.totalSize = info->total_size();
  n.bytesLeft = left;
  n.bytesWanted = st.total_wanted + aside;
  n.downloaded = st.total_payload_download;
  n.uploaded = st.total_payload_upload;
  n.peers = st.num_peers;
  for (const lt::peer_info &pi : peers)
  {
    bool http = pi.connection_type == lt::peer_info::web_seed || pi.connection_type == lt::peer_info::http_seed;
    (http ? n.httpSeeds : n.p2pPeers)++;
    (http ? n.httpSpeed : n.p2pSpeed) += pi.payload_down_speed;
    n.uploadSpeed += pi.payload_up_speed;
  }
  int32_t speed = int32_t(n.p2pSpeed + n.httpSpeed);
  // The value -1 stands for unknown while nothing arrives. Otherwise both kinds of source count
  // together: 1000000 bytes left at 30000 and 20000 bytes a second make 20 seconds.
  n.secondsLeft = speed == 0 ? -1 : n.bytesLeft / (n.p2pSpeed + n.httpSpeed);
  n.activeTime = int64_t(st.active_duration.count());
  n.finishedTime = int64_t(st.finished_duration.count());
  n.seedingTime = int64_t(st.seeding_duration.count());
  // The figures are gathered in a local copy and stored in one go, so a reader never sees half of
  // an update.
  IxMutexLock l(netStatusLock);
  netStatus = n;
}

void IxdProject::Download::getNetStatus(IxdNetStatus &out)
{
  if (t->handle.is_valid())
  {
    TS::state_t s = t->handle.status({}).state;
    // The host's call refreshes the figures on its own thread. In other states it gets those of
    // the last update.
    if (s == TS::downloading || s == TS::finished || s == TS::seeding)
      updateNetStatus();
  }
  IxMutexLock l(netStatusLock);
  out = netStatus;
}

IxdPeersInfo *IxdProject::Download::getPeers()
{
  if (!t->handle.is_valid())
    return nullptr;
  std::vector<lt::peer_info> peers;
  t->handle.get_peer_info(peers);
  // The caller gets a new object and has to give it back; null means that there is no torrent to
  // ask.
  auto *out = new IxdPeersInfo;
  for (const lt::peer_info &pi : peers)
  {
    IxdPeerRecord r;
    // Cleared first, so that a connection type matched by none of the branches below leaves a kind
    // of 0 instead of stray memory.
    memset(&r, 0, sizeof(r));
    snprintf(r.ip, sizeof(r.ip), "%s", pi.ip.address().to_string().c_str());
    r.port = pi.ip.port();
    r.downloadSpeed = pi.payload_down_speed;
    r.uploadSpeed = pi.payload_up_speed;
    r.totalDownload = pi.total_download;
    r.totalUpload = pi.total_upload;
    r.fromTracker = bool(pi.source & lt::peer_info::tracker);
    r.fromDht = bool(pi.source & lt::peer_info::dht);
    r.fromPeerExchange = bool(pi.source & lt::peer_info::pex);
    r.fromLocalDiscovery = bool(pi.source & lt::peer_info::lsd);
    r.fromResumeData = bool(pi.source & lt::peer_info::resume_data);
    r.choked = bool(pi.flags & lt::peer_info::choked);
    r.remoteChoked = bool(pi.flags & lt::peer_info::remote_choked);
    r.localConnection = bool(pi.flags & lt::peer_info::local_connection);
    r.connecting = bool(pi.flags & lt::peer_info::connecting);
    r.handshaking = bool(pi.flags & lt::peer_info::handshake);
    r.onParole = bool(pi.flags & lt::peer_info::on_parole);
    r.snubbed = bool(pi.flags & lt::peer_info::snubbed);
    r.holePunched = bool(pi.flags & lt::peer_info::holepunched);
    r.seed = bool(pi.flags & lt::peer_info::seed);
    r.failCount = pi.failcount;
    snprintf(r.client, sizeof(r.client), "%s", pi.client.c_str());
    if (pi.connection_type == lt::peer_info::standard_bittorrent)
      r.connectionKind = (pi.flags & lt::peer_info::utp_socket) ? IXD_PEER_KIND_UTP : IXD_PEER_KIND_TCP;
    else if (pi.connection_type == lt::peer_info::web_seed)
      r.connectionKind = IXD_PEER_KIND_WEB_SEED;
    else if (pi.connection_type == lt::peer_info::http_seed)
      r.connectionKind = IXD_PEER_KIND_HTTP_SEED;
    r.sendQuota = pi.send_quota;
    r.downloadSpeedPeak = pi.download_rate_peak;
    r.rttMs = pi.rtt;
    out->peers.push_back(r);
  }
  return out;
}

IxdStrings *IxdProject::Download::listFilesToDownload(uint64_t &total, uint64_t &missing)
{
  total = missing = 0;
  lt::torrent_status st = t->handle.status(lt::torrent_handle::query_pieces);
  std::vector<lt::download_priority_t> prios = t->handle.get_file_priorities();
  const lt::file_storage &fs = t->layout;
  auto *list = new IxdStrings;
  for (lt::file_index_t i : fs.file_range())
  {
    if (stopEvent.isSet())
      break;
    int k = int(static_cast<int>(i));
    if (fs.pad_file_at(i) || size_t(k) >= prios.size() || prios[size_t(k)] == lt::dont_download)
      continue;
    // With pieces of 16384 bytes, a file of 30000 bytes at offset 20000 spans pieces 1 to 3. Its
    // own shares are 12768, 16384 and 848 bytes, which add up to 30000; bytes of neighbouring
    // files in those pieces are not counted.
    int64_t size = fs.file_size(i), start = fs.file_offset(i), plen = fs.piece_length();
    bool absent = false;
    // An empty file touches no piece. It is skipped here, counts as present and goes straight to
    // onFileCompleted().
    if (size > 0)
      for (int64_t piece = start / plen; piece <= (start + size - 1) / plen; piece++)
      {
        // the file's own bytes in the piece
        int64_t from = std::max(start, piece * plen), to = std::min(start + size, (piece + 1) * plen);
        total += uint64_t(to - from);
        if (!st.pieces.get_bit(lt::piece_index_t(int(piece))))
        {
          missing += uint64_t(to - from);
          absent = true;
        }
      }
    if (!absent)
      onFileCompleted(k, false);
    else
    {
      std::string rel = IxPath::withoutFirstComponent(fs.file_path(i)).str();
      IxLog::printf("Update file %s", rel.c_str());
      list->items.push_back(rel);
      IxdProjectLockHold l(project->ixpLock);
      uint32_t e = t->index.packageIndex(k);
      if (e < project->ixp.entries.size())
        project->ixp.entries[e].status = IXD_FILE_TO_FETCH;
    }
  }
  if (stopEvent.isSet())
  {
    // The stop cut the list short, so it is released here and null tells the caller that there is
    // nothing to report or release.
    list->release();
    return nullptr;
  }
  if (!list->items.empty())
  {
    IxLog::printf("Total %u files to update", unsigned(list->items.size()));
    IxLog::printf("Will download %s of total %s", IxStr::formatSize(int64_t(missing), "GB", "MB", "KB", "B").c_str(),
      IxStr::formatSize(int64_t(total), "GB", "MB", "KB", "B").c_str());
  }
  return list;
}

void IxdProject::Download::notifyFilesToDownload()
{
  if (!t->handle.is_valid())
    return;
  uint64_t total = 0, missing = 0;
  IxdStrings *list = listFilesToDownload(total, missing);
  if (!list)
    return;
  // The list is stored beside the package first and the host is told afterwards, unless a stop
  // came in between.
  writeUpdateList(project->ixpPath, *list);
  if (stopEvent.isSet())
  {
    list->release();
    return;
  }
  // The list goes to the project with this call and is not released here afterwards.
  project->notifyFilesToDownload(list, missing, total);
}

void IxdProject::Download::sendError(int32_t code)
{
  // The plugin is made in attachPlugins(), so an error during the earlier set-up steps is reported
  // without a counter.
  if (statsPlugin)
  {
    // The error code is the index, so the order has to follow the numbers of the error codes. A
    // new code needs a name at its place and a higher bound in the test below.
    static const char *const names[] = {"error.unknown", "error.access", "error.space", "error.running", "error.ixp",
      "error.disk", "error.unzip", "error.locked", "error.network"};
    if (code >= 0 && code <= 8)
    {
      statsPlugin->sendCounter(names[code]);
      IxLog::printf("Stats \"%s\" sent", names[code]);
    }
    else
    {
      IxLog::printf("Error code %d is out of metrics name range", int(code));
      statsPlugin->sendCounter("error.metric_lost");
    }
  }
  // The project is told in every case, whether or not a counter could be sent.
  project->setError(code);
}
