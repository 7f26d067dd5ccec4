// The natives of the launcher's own update: version query, update download and the launcher's id and
// version. A reply that names no version is no update.
#include "launcher/scriptApi/launcherUpdate.h"

#include "engine2/base/debugLog.h"
#include "engine2/coreUtil/delayedAction.h"
#include "engine2/startup/localization.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/http/ixpmaster.h"
#include "launcher/scriptApi/httpCallCb.h"
#include "launcher/scriptApi/ixpmasterRequest.h"
#include "launcher/base/launcherContext.h"
#include "launcher/base/nativeTextBuffer.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/base/versionCompare.h"
#include "engine2/msgbox/msgBox.h"
#include "launcher/scriptApi/scriptCallbackKinds.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <cstring>
#include <sys/stat.h>

namespace
{
// Turns one version reply into a completed IScriptCall. Every reply counts as valid here, so only
// a request error can lead to the fail-back; an empty reply completes as a failure with no second
// try.
class VersionCb : public IxpmasterFailbackCb
{
public:
  VersionCb(const std::string &url, const IxStringMap &fields, IScriptCall *call) : IxpmasterFailbackCb(url, fields), call(call)
  {}
  void onFailure(const std::string &, int) override { call->complete(false, 0); }
  bool isValidReply(const IxBytes &) override { return true; }
  void onReply(const IxBytes &body) override
  {
    // the reply ends at its first NUL; an empty body has no data pointer at all
    const char *text = (const char *)body.data();
    // The body need not end in a NUL, so strnlen() is bounded by its size: "2.1" followed by a NUL
    // and more bytes reads as "2.1".
    std::string reply = body.empty() ? std::string() : std::string(text, strnlen(text, body.size()));
    // An empty reply names no version: the query failed, it is no update.
    if (reply.empty())
    {
      call->complete(false, 0);
      return;
    }
    call->complete(true, compareStrVersion(launcher().values.settings.launcherVersion.c_str(), reply.c_str()) != 0 ? 1 : 0);
  }

private:
  IScriptCall *call;
};

// Carries the answer from the request thread to the script. A failed query and a current version
// both arrive as false; once shutdown has begun nothing is posted and the holder is just released.
class ScriptCallbackCall final : public IScriptCall
{
public:
  explicit ScriptCallbackCall(const LorrowObject &cb) : closure(cb) {}
  void complete(bool ok, int value) override
  {
    if (!launcher().script.shutdownEvent.isSet())
      postScriptCb(std::make_unique<ScriptCbOwnerBool>(closure, ok && value == 1));
    closure.reset();
    delete this;
  }

private:
  ScriptClosure closure;
};

// A key with no text serves as its own text.
const char *locText(const char *key) { return does_loc_text_exist(key) ? loc_text_of(get_loc_text_handle_silent(key)) : key; }

// Receives the update package. DONE sits in the base's closure, but onData() is overridden, so it
// is called without the body. ERROR is optional; without it a failure is not reported to the
// script.
class UpdateCb : public HttpCallCb
{
public:
  UpdateCb(const LorrowObject &progress, const LorrowObject &done, const LorrowObject &error, const IxPath &folder,
    const IxPath &updateFolder) :
    HttpCallCb(done),
    folder(folder), updateFolder(updateFolder)
  {
    progressCb = ScriptClosure(progress);
    if (!error.IsNull())
      errorCb = ScriptClosure(error);
  }

  void onProgress(const std::string &, int32_t percent) override
  {
    // The same percent may be reported repeatedly, and only a change is posted. As lastPercent
    // starts at 0, the reports 0, 0, 1, 1, 2 post 1 and 2.
    if (launcher().script.shutdownEvent.isSet() || percent == lastPercent)
      return;
    postScriptCb(std::make_unique<ScriptCbCalleeInt>(progressCb.get(), percent, true));
    lastPercent = percent;
  }

  void onData(const std::string &, const IxBytes &body) override
  {
    if (launcher().script.shutdownEvent.isSet())
      return;
    if (body.empty())
    {
      postDone();
      return;
    }
    // With id app and version 1.2.3 the name looks like app_1.2.3_updKQBTAMXC.exe.
    std::string name = launcher().values.id + "_" + launcher().values.settings.launcherVersion + "_upd" + randomUpdateLetters() +
                       ".exe";
    IxPath file = updateFolder / name;
    if (IxFs::saveFile(file, body))
    {
      // Only kept for the self-updater's hand-over: never run from here.
      chmod(file.c_str(), 0600);
      std::string cmd = "/DIR=\"" + folder.str() + "\" /SILENT";
      debug("Full updater command line: %s %s", file.c_str(), cmd.c_str());
      set_debug_file_autoflush(false);
      postDone();
      return;
    }
    std::string text = formatOne(locText("ixvane/err_save_file"), file.str());
    std::string caption = locText("ixvane/launcher_upd_caption");
    // The box is queued rather than shown here; the lambda holds copies of both texts because this
    // object may be gone when it runs.
    queue_delayed_action(
      make_delayed_action([text, caption]() { mac_message_box(text.c_str(), caption.c_str(), MB_ICON_ERROR); }));
    postError();
  }

  void onError(const std::string &, int32_t code) override
  {
    if (launcher().script.shutdownEvent.isSet())
      return;
    debug("Update error %d (%s)", code, curl_easy_strerror(CURLcode(code)));
    postError();
  }

protected:
  ~UpdateCb() override
  {
    // Queued progress calls borrow their holder: its release is queued behind them.
    progressCb.reset();
    errorCb.reset();
  }

private:
  static constexpr int MB_ICON_ERROR = 256;

  static std::string formatOne(const char *fmt, const std::string &arg)
  {
    // The localised text is a format with one %s; anything else is shown as it is.
    const char *p = strstr(fmt, "%s");
    // Accepts the format only when its first % begins %s and no other % follows. "Can't save %s!"
    // with /a/b gives "Can't save /a/b!", while "100% of %s" comes back unchanged.
    if (!p || strchr(p + 2, '%') || (strchr(fmt, '%') != p))
      return fmt;
    return std::string(fmt, p) + arg + (p + 2);
  }
  void postDone()
  {
    if (closure)
      postScriptCb(std::make_unique<ScriptCbOwnerVoid>(closure));
  }
  void postError()
  {
    if (errorCb)
      postScriptCb(std::make_unique<ScriptCbOwnerVoid>(errorCb));
  }

  ScriptClosure progressCb;
  ScriptClosure errorCb;
  IxPath folder, updateFolder;
  int lastPercent = 0;
};
} // namespace

std::string randomUpdateLetters()
{
  std::string out;
  for (int i = 0; i < 8; i++)
  {
    uint32_t r = 0;
    RAND_bytes((unsigned char *)&r, sizeof(r));
    // Scales 32 random bits to a letter offset: r = 2147483648 gives 12.5, cut to 12, the letter
    // M.
    out += char('A' + int(float(r) * 25.0f / 4294967296.0f));
  }
  return out;
}

void check_launcher_update(IScriptCall *call)
{
  IxStringMap fields;
  fields["app_id"] = launcher().values.id;
  fields["ver"] = launcher().values.settings.launcherVersion;
  IxpmasterFailbackCb::start(new VersionCb(launcher().values.ixpmasterUrl + "/launcher/version.php", fields, call));
}

void checkLauncherUpdates(const LorrowObject &callback)
{
  if (callback.IsNull())
    return;
  check_launcher_update(new ScriptCallbackCall(callback));
}

void updateLauncher(const char *folder, const LorrowObject &progress, const LorrowObject &done, const LorrowObject &error)
{
  // ERROR may be null; the folder and the other two callbacks are required, and without them the
  // call ends silently.
  if (!folder || !*folder || progress.IsNull() || done.IsNull())
    return;
  IxStringMap fields;
  fields["app_id"] = launcher().values.id;
  fields["consist"] = "1";
  IxPath base(folder);
  IxPath updateFolder = base / "launcher_upd";
  if (IxFs::isFolder(updateFolder))
  {
    IxStringSetNoCase files;
    IxFs::listFiles(files, updateFolder, "*", true);
    // Files of earlier downloads go first. One that cannot be deleted is logged and does not stop
    // the update, since the new file gets a random name.
    for (const std::string &f : files)
      if (!IxFs::deleteFile(f))
        debug("Couldn't remove file %s", f.c_str());
  }
  else if (!IxFs::createFolder(updateFolder))
  {
    debug("Couldn't create folder %s, using temp folder %s", updateFolder.c_str(), IxFs::tempFolder().c_str());
    // Only the download moves to the temporary folder; BASE stays the /DIR value in the logged
    // command line.
    updateFolder = IxFs::tempFolder();
  }
  auto *cb = new UpdateCb(progress, done, error, base, updateFolder);
  auto *fetch = new IxpmasterGetFile(3, ixpmasterFailbackAddress());
  fetch->keepHostOnFailback = true;
  // When no request could be made, no finish will be reported, so it is called by hand to let CB
  // delete itself.
  if (!fetch->get(launcher().values.ixpmasterUrl + "/launcher/update.php", fields, cb))
    cb->onFinish(launcher().values.ixpmasterUrl);
}

bool selfUpdateFallback() { return launcher().values.noStartapp; }

const char *getLauncherVersion()
{
  const std::string &v = launcher().values.settings.launcherVersion;
  return setNativeText(v.data(), v.size());
}

void setLauncherId(const char *id)
{
  if (!id || !*id)
    return;
  // Later version and update queries send this id, and a download still running takes it into its
  // file name.
  launcher().values.id = id;
  debug("Launcher ID changed to %s", id);
  if (!launcher().values.noStartapp)
    debug("Warning: it does not affect already running startapp, so Launcher will be updated with old ID");
}
