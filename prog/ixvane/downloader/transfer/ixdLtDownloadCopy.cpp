// Before a download adds its torrent: installed files become writable for their owner, and
// selected files that another installation holds are copied from there, then verified.
#include "ixvane/downloader/transfer/ixdLtDownload.h"

#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/actions/ixdHashCheck.h"
#include "ixvane/downloader/actions/ixdResume.h"
#include "ixvane/downloader/package/ixdStorage.h"

#include <cctype>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

// Brings the files of a project folder to a state in which a download can use them, with as many
// as possible already in place. copyFiles drives it: makeFilesWritable goes over the torrent's
// layout, then each selected package entry passes through copyFromSharedStorage, which finds a
// source, clears the target, copies, and lets copyMatches judge the result. The entries are
// shared, so ixpLock is held for short reads and writes of them and not during file work. A file
// that can't be copied is logged and doesn't end the loop.
void makeWritable(const IxPath &path)
{
  // a link's target is no file of ours: its mode stays
  if (!IxFs::exists(path) || isLink(path) || access(path.c_str(), W_OK) == 0)
    return;
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
  {
    IxLog::printf("Couldn't get file attributes of %s", path.c_str());
    return;
  }
  // Only the owner's write bit: a shared group or other write bit would open the game's files
  // to every local user.
  if (chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0)
    IxLog::printf("Couldn't add Writable attribute to %s", path.c_str());
  // Asked again whatever chmod returned: the owner's bit helps only when this process runs as the
  // owner.
  if (access(path.c_str(), W_OK) != 0)
    IxLog::printf("File %s still isn't writable", path.c_str());
}

void IxdProject::Download::makeFilesWritable()
{
  // Layout paths begin with the project folder's own name, so they are joined to its parent:
  // x/data/a under /games/x becomes /games/x/data/a.
  IxPath saveFolder = IxPath::folder(project->folder.str());
  for (lt::file_index_t i : t->layout.file_range())
    if (!t->layout.pad_file_at(i))
      makeWritable(IxPath::join(saveFolder, t->layout.file_path(i)));
}

namespace
{
bool isSha1Text(const std::string &h)
{
  if (h.size() != 40)
    return false;
  for (char c : h)
    if (!isxdigit((unsigned char)c))
      return false;
  return true;
}

std::string fileSha1(const IxPath &path)
{
  // A failed open or read gives an empty string, which can't equal a 40-digit hash, so copyMatches
  // counts it as a mismatch.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::string();
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  std::vector<uint8_t> buf(1 << 20);
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0)
    EVP_DigestUpdate(ctx, buf.data(), size_t(n));
  close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return n < 0 ? std::string() : bytesToHex(md, len);
}
} // namespace

// A copied file counts only when it is the package's file: by its SHA-1 where the package gives
// one, else by every piece of it.
static bool copyMatches(IxdProject::Download &d, size_t packageIndex, const IxPath &target, const std::string &hash)
{
  if (isSha1Text(hash))
    return IxStr::equalsNoCase(fileSha1(target), hash);
  int k = d.torrentFileIndex(packageIndex);
  const lt::file_storage &fs = d.t->layout;
  int64_t size = fs.file_size(lt::file_index_t(k));
  // Without a last byte there is no piece range to check, so such a copy doesn't count.
  if (size <= 0)
    return false;
  IxdPieceChecker checker(*d.t->info, d.project->folder);
  // With 4 MiB pieces, a 5 MiB file at offset 6 MiB runs from piece 1 to piece 2; both ends can
  // also hold neighbouring files' bytes.
  int first = int(static_cast<int>(fs.map_file(lt::file_index_t(k), 0, 0).piece));
  int last = int(static_cast<int>(fs.map_file(lt::file_index_t(k), size - 1, 1).piece));
  for (int p = first; p <= last; p++)
    if (!checker.checkPiece(p))
      return false;
  return true;
}

bool IxdProject::Download::copyFromSharedStorage(size_t i, const IxPath &target, bool &copied)
{
  std::string hash;
  int64_t size, mtime;
  {
    IxdProjectLockHold l(project->ixpLock);
    const IxdIxpEntry &e = project->ixp.entries[i];
    hash = e.hash;
    size = e.size;
    mtime = e.mtime;
  }
  std::string source = sharedStorage.findCopy(hash, project->folder.str(), size);
  if (source.empty())
    return false;
  if (IxFs::exists(target))
  {
    // Size and time alone decide that the file is already here; its content isn't read.
    if (IxFs::fileSize(target) == size && fileTimesEqual(int64_t(IxFs::fileTime(target)), mtime, project->fileTimeRounding))
      return false;
    if (!IxFs::deleteFile(target))
    {
      IxLog::printf("Couldn't remove file %s", target.c_str());
      return false;
    }
  }
  if (!copied)
  {
    copied = true;
    project->setState(IXV2_STATE_COPYING, false);
  }
  if (!IxFs::copyFile(source, target, true))
  {
    IxLog::printf("Couldn't copy %s to %s", source.c_str(), target.c_str());
    return false;
  }
  if (!copyMatches(*this, i, target, hash))
  {
    IxLog::printf("Copied file %s doesn't match the package, removed", target.c_str());
    IxFs::deleteFile(target);
    return false;
  }
  IxLog::printf("Copied %s to %s", source.c_str(), target.c_str());
  // Set only after the match, so a later run finds size and time equal and skips the copy.
  IxFs::setFileTime(target, time_t(mtime));
  return true;
}

void IxdProject::Download::copyFiles()
{
  makeFilesWritable();
  size_t n;
  {
    IxdProjectLockHold l(project->ixpLock);
    n = project->ixp.entries.size();
  }
  bool copied = false;
  for (size_t i = 0; i < n; i++)
  {
    if (isSelected(i))
    {
      std::string rel;
      {
        IxdProjectLockHold l(project->ixpLock);
        rel = project->ixp.entries[i].path;
      }
      copyFromSharedStorage(i, IxPath::join(project->folder, rel), copied);
    }
    else
    {
      IxdProjectLockHold l(project->ixpLock);
      project->ixp.entries[i].status = IXD_FILE_NOT_SELECTED;
    }
    if (stopEvent.isSet())
      return;
    // Progress counts entries, not bytes: index 2 of 8 gives 25. The last index stays below 100,
    // which is sent after the loop.
    if (copied)
      project->notifyProgress(float(double(i) * 100 / double(n)));
  }
  if (copied)
    project->notifyProgress(100);
}
