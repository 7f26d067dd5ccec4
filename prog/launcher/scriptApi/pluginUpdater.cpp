// Plug-in packages: mounting the signed zips of "launcher_plug" and keeping them current from the package
// master. A downloaded package replaces nothing before its signature is checked.
#include "launcher/scriptApi/pluginUpdater.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixUrl.h"
#include "ixvane/downloader/ixdFiles.h"
#include "ixvane/http/ixpmaster.h"
#include "launcher/base/bundlePaths.h"
#include "launcher/base/fileManager.h"
#include "launcher/scriptApi/ixpmasterRequest.h"
#include "launcher/base/launcherBuildSettings.h"
#include "launcher/scriptApi/lorrowFunction.h"
#include "launcher/base/launcherContext.h"
#include "launcher/scriptApi/scriptWorker.h"
#include "launcher/base/zipSign.h"
#include "launcher/scriptApi/scriptCallbackKinds.h"

#include <curl/curl.h>
#include <zip.h>

#include <condition_variable>
#include <mutex>

// A plug-in id names a file in the plug-in folder: a separator or ".." would reach beyond it.
static bool isPluginName(const std::string &id)
{
  // The test for ".." matches it anywhere, so "a..b" is refused as well as "..", and a lone "." is
  // refused because it names the folder itself.
  return !id.empty() && id != "." && id.find_first_of("/\\") == std::string::npos && id.find("..") == std::string::npos;
}

std::string pluginPackagePath(const char *id)
{
  if (!id || !isPluginName(id))
    return std::string();
  IxPath folder(getBundleResourcePath("launcher_plug"));
  // The folder is made on demand, so merely asking for a path can create it. An empty result
  // therefore means either a refused id or a folder that could not be made.
  if (!IxFs::isFolder(folder) && !IxFs::createFolders(folder))
  {
    debug("Couldn't create folder %s", folder.c_str());
    return std::string();
  }
  IxPath p = folder / id;
  IxPath::setExtension(p, ".zip");
  return p.str();
}

namespace
{
// The version query and the download of an application package; the subclass supplies the outcome hooks.
class AppUpdater : public IHttpCallback
{
public:
  virtual ~AppUpdater() = default;

  bool onStart(const std::string &) override { return true; }
  void onData(const std::string &, const IxBytes &body) override
  {
    // The same object receives the answers of both requests, and checkingVersion tells which one
    // is being answered. It must be set before a request starts.
    if (checkingVersion)
    {
      std::string local = getLocalVersion();
      // This is a byte comparison, not an ordering: "1.9" against a local "2.0" counts as an
      // update, and so does "2.0" followed by a line break. Sizes are compared first, so memcmp
      // never reads past the shorter text. An empty local version differs from every non-empty
      // answer.
      onVersionChecked(body.size() != local.size() || memcmp(body.data(), local.data(), local.size()) != 0);
    }
    else
      onUpdateReceived(body, contentType);
  }
  void onError(const std::string &url, int32_t code) override
  {
    if (!checkingVersion)
    {
      onUpdateFailed(code);
      return;
    }
    // The version query gets one second try, through the failback address. Code 42 and a failure
    // of the second try end the check at once.
    if (code == 42 || usedFailback)
    {
      onVersionCheckFailed(code);
      return;
    }
    debug("Couldn't work with %s, doing failback call", url.c_str());
    // Set before checkVersion, which reads it to decide where to connect.
    usedFailback = true;
    checkVersion();
  }
  void onFinish(const std::string &) override
  {
    std::lock_guard<std::mutex> l(lock);
    inflight--;
    if (!checkingVersion)
      fetch = nullptr; // the fetcher deletes itself after this call
    // Notifying under the lock keeps the waiter inside waitRequests until this callback has let go
    // of it, so the object is not destroyed in the middle of the notification.
    idle.notify_all();
  }
  void onProgress(const std::string &, int32_t) override {}
  bool onHeaders(const std::string &, const IxStringMap &headers) override
  {
    for (auto &h : headers)
      if (IxStr::equalsNoCase(h.first, "Content-Type"))
      {
        // Kept for onUpdateReceived, which gets the body and its type together. The header name is
        // matched without regard to case, while the value is stored as it came.
        contentType = h.second;
        break;
      }
    return true;
  }

  virtual std::string getAppId() = 0;
  virtual std::string getLocalVersion() = 0;
  virtual bool isStopping() = 0;
  virtual void onVersionChecked(bool has_update) = 0;
  virtual void onVersionCheckFailed(int code) = 0;
  virtual void onUpdateReceived(const IxBytes &body, const std::string &content_type) = 0;
  virtual void onUpdateFailed(int code) = 0;

  void checkVersion()
  {
    checkingVersion = true;
    IxStringMap fields;
    fields["app_id"] = getAppId();
    // Always the built-in master: a script's override does not apply to plug-ins.
    std::string url = launcherBuildSettings().ixpmasterUrl + "/launcher/version.php";
    IxHttp::Handle h = IxHttp::makeGetForm(url, fields, this);
    if (!h)
      return;
    if (usedFailback)
      IxHttp::setConnectTo(h, ixpmasterFailbackAddress()); // the URL keeps its host and TLS checks
    {
      // The request is counted before it starts. Counted afterwards, a quick onFinish could lower
      // the number first, and waitRequests could see zero while a request is still running.
      std::lock_guard<std::mutex> l(lock);
      inflight++;
      versionRequest = h;
    }
    // Started outside the lock, because onFinish takes the same non-recursive mutex and would
    // deadlock if it were called from within start.
    IxHttp::start(h);
  }

  void downloadUpdate()
  {
    checkingVersion = false;
    IxStringMap fields;
    fields["app_id"] = getAppId();
    fields.emplace("consist", "1");
    std::string local = getLocalVersion();
    // A package without a readable version is announced as "-", so the field is never sent empty.
    fields["ver"] = local.empty() ? "-" : local;
    auto *f = new IxpmasterGetFile(retries, ixpmasterFailbackAddress());
    f->keepHostOnFailback = true;
    {
      std::lock_guard<std::mutex> l(lock);
      inflight++;
      fetch = f;
    }
    // When get refuses, the count is taken back here. Otherwise waitRequests would wait for a
    // finish that nobody reports.
    if (!f->get(launcherBuildSettings().ixpmasterUrl + "/launcher/update.php", fields, this))
    {
      std::lock_guard<std::mutex> l(lock);
      inflight--;
      fetch = nullptr;
      idle.notify_all();
    }
  }

  // Cancels what still runs and waits until no request reports here any more.
  void waitRequests()
  {
    std::unique_lock<std::mutex> l(lock);
    if (inflight > 0)
    {
      if (fetch)
        fetch->stop();
      else if (versionRequest)
        IxHttp::cancel(versionRequest);
    }
    // The requests hold a plain pointer to this object, so it must outlive their last onFinish.
    // With nothing running the condition already holds and the wait returns at once.
    idle.wait(l, [this] { return inflight == 0; });
  }

protected:
  int32_t retries = 3;
  bool checkingVersion = true;
  bool usedFailback = false;
  std::string contentType;

private:
  std::mutex lock;
  std::condition_variable idle;
  // Requests started and not yet finished. It is a number and not a flag because a callback of one
  // request can start the next: the retry from onError, the download from onData.
  int inflight = 0;
  IxHttp::Handle versionRequest = nullptr;
  IxpmasterGetFile *fetch = nullptr;
};

class PluginUpdater : public AppUpdater, public ScriptWorker
{
public:
  PluginUpdater(const std::string &mountName, const std::string &pluginId, const LorrowObject &cb, int mountedAtStart) :
    ScriptWorker("Launcher plugin updater", cb), mountName(mountName), pluginId(pluginId), mountedAtStart(mountedAtStart)
  {}
  // The thread is joined here and not left to a base destructor, because run and the callbacks use
  // members and overrides of this class, which are gone by the time the bases are destroyed.
  ~PluginUpdater() override { stopAndJoin(); }

  void run() override
  {
    if (stopEvent.isSet())
      return;
    // The order matters: the path is needed to read the local version, and the local version must
    // be known before the master's answer is compared with it.
    packagePath = pluginPackagePath(pluginId.c_str());
    readLocalVersion();
    checkVersion();
    // The callbacks do the rest of the work. This thread sleeps until report, the "no updates"
    // branch or a stop from outside sets stopEvent.
    stopEvent.wait(-1);
    // The event may have been set from inside a callback whose onFinish is still to come, so the
    // thread must not end before the count is zero.
    waitRequests();
  }

  std::string getAppId() override { return pluginId; }
  std::string getLocalVersion() override { return localVersion; }
  bool isStopping() override { return stopEvent.isSet(); }

  void onVersionChecked(bool has_update) override
  {
    if (isStopping())
      return;
    if (has_update)
    {
      debug("Updating plugin %s...", pluginId.c_str());
      downloadUpdate();
    }
    else if (mountedAtStart)
    {
      debug("Plugin %s already mounted and have no updates", pluginId.c_str());
      // The script already had MOUNT_LOCAL for this very package, so the worker ends without a
      // second callback.
      stopEvent.set();
    }
    else
      report(mountFile());
  }
  void onVersionCheckFailed(int code) override
  {
    debug("Couldn't check plugin %s version, error %d (%s)", pluginId.c_str(), code, curl_easy_strerror(CURLcode(code)));
    // A failed check falls back on the package on disk. Unlike the "no updates" case this does not
    // look at mountedAtStart, so an already mounted plug-in is mounted and reported again.
    report(mountFile());
  }
  void onUpdateFailed(int code) override
  {
    debug("Couldn't get plugin %s update, error %d (%s)", pluginId.c_str(), code, curl_easy_strerror(CURLcode(code)));
    report(mountFile());
  }
  void onUpdateReceived(const IxBytes &body, const std::string &type) override
  {
    // The whole header value must match: "application/zip; x=y" is refused, and the local package
    // is mounted in its place.
    if (type != "application/zip")
    {
      debug("Received plugin update of unexpected type %s", type.c_str());
      report(mountFile());
      return;
    }
    // Downloaded code replaces nothing before its signature is checked.
    if (!verifyZipBuffer(body))
    {
      debug("Couldn't verify plugin %s update", pluginId.c_str());
      report(mountFile());
      return;
    }
    if (IxFs::exists(packagePath))
    {
      IxPath obsolete = IxPath::folder(IxFs::modulePath().str()) / ".obsolete";
      // Moving aside is tried first, deleting only when that fails. If neither works the old
      // package is still in place, and it is the one mounted.
      if (!moveFileAsideAsObsolete(packagePath, obsolete) && !IxFs::deleteFile(packagePath))
      {
        debug("Couldn't delete obsolete %s", packagePath.c_str());
        report(mountFile());
        return;
      }
    }
    bool ok;
    if (IxFs::saveFile(packagePath, body))
      ok = mountFile();
    else
    {
      debug("Couldn't save plugin %s", packagePath.c_str());
      // The old package has already left this path, so the checked bytes are mounted from memory.
      // The plug-in works in this run, though nothing was saved for the next.
      ok = launcher().process.fileManager && launcher().process.fileManager->mountZipDataFromWorker(mountName.c_str(), body);
    }
    report(ok);
  }

private:
  bool mountFile()
  {
    FileManager *files = launcher().process.fileManager;
    return files && files->mountZipFileFromWorker(mountName.c_str(), packagePath);
  }

  void report(bool mounted)
  {
    // MOUNT_UPDATE means that the worker's mount succeeded, even when the file is the old local
    // one after a failed check or download. The result is posted before stopEvent lets run end.
    postResult<ScriptCbOwnerInt>(mounted ? MOUNT_UPDATE : MOUNT_FAIL);
    stopEvent.set();
  }

  void readLocalVersion()
  {
    // Every failure in this method leaves localVersion empty, which makes any non-empty answer of
    // the master count as an update.
    if (!IxFs::exists(packagePath))
    {
      debug("Plugin %s doesn't loaded yet", pluginId.c_str());
      return;
    }
    int err = 0;
    // ZIP_CHECKCONS makes libzip apply stricter consistency checks, so a damaged package may fail
    // to open here and is then treated as having no version.
    zip_t *z = zip_open(packagePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z)
    {
      debug("Couldn't open %s to check its version, error %d", packagePath.c_str(), err);
      return;
    }
    zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; i++)
    {
      zip_stat_t st;
      // The first match wins, and the full entry name is compared: "data/version.txt" does not
      // count. The size must be valid because the buffer is allocated from it.
      if (zip_stat_index(z, i, 0, &st) != 0 || !st.name || !IxStr::equalsNoCase(st.name, "version.txt") ||
          !(st.valid & ZIP_STAT_SIZE))
        continue;
      zip_file_t *f = zip_fopen_index(z, i, 0);
      if (!f)
      {
        debug("Couldn't open version in %s", packagePath.c_str());
        break;
      }
      std::string v(size_t(st.size), '\0');
      zip_int64_t got = st.size ? zip_fread(f, v.data(), st.size) : 0;
      zip_fclose(f);
      // A short read is discarded whole: 3 bytes of 5 would be a wrong version, not a partial one.
      // The -1 of a failed read is caught here too.
      if (got < zip_int64_t(st.size))
        debug("Couldn't read version from %s", packagePath.c_str());
      else
        localVersion = v;
      break;
    }
    zip_close(z);
    debug("Plugin %s version %s", pluginId.c_str(), localVersion.c_str());
  }

  std::string mountName, pluginId, localVersion, packagePath;
  // Holds a MOUNT_ value. It is 0 both when no immediate mount was made and when that mount
  // failed, so in either case the worker mounts the package itself.
  int mountedAtStart;
};
} // namespace

void mountPlugin(const char *mount_name, const char *plugin_id, bool mount_now, const LorrowObject &callback)
{
  // These arguments are dropped without a callback, since there may be no closure to tell.
  if (!mount_name || !*mount_name || !plugin_id || callback.GetType() != OT_CLOSURE)
    return;
  if (!isPluginName(plugin_id))
  {
    debug("Couldn't mount plugin \"%s\": a plug-in id is a name, not a path", plugin_id);
    if (!launcher().script.shutdownEvent.isSet())
      LorrowFunction(LorrowVM::GetRootTable(), callback).callScriptClosureWithInt(MOUNT_FAIL);
    return;
  }
  int mounted = 0;
  if (mount_now)
  {
    std::string path = pluginPackagePath(plugin_id);
    if (!path.empty() && IxFs::exists(path))
    {
      debug("Immediately mounted plugin %s", plugin_id);
      FileManager *files = launcher().process.fileManager;
      mounted = files && files->mountZipFile(mount_name, path) ? MOUNT_LOCAL : MOUNT_FAIL;
      // Shutdown is tested after the mount, so no script function is called and no worker started
      // once it has begun.
      if (launcher().script.shutdownEvent.isSet())
        return;
      LorrowFunction(LorrowVM::GetRootTable(), callback).callScriptClosureWithInt(mounted);
    }
  }
  // The worker starts only after the immediate callback has returned, so the script sees
  // MOUNT_LOCAL before any MOUNT_UPDATE. It runs even if that mount failed.
  startScriptWorker(new PluginUpdater(mount_name, plugin_id, callback, mounted));
}
