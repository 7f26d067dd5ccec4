#pragma once
// The launcher's one window: the engine's view of the skin page, its resources
// from the mounted files or over HTTPS, the page event handler, sizing on the
// page's content, reloads, and element look-ups for the DOM natives. Main
// thread only, except the HTTP callbacks.
#include "ixvane/http/ixHttp.h"
#include "platform/sciter/sciterApi.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class FileManager;

class AppWindow : public IHttpCallback
{
public:
  explicit AppWindow(FileManager &files);
  ~AppWindow();
  AppWindow(const AppWindow &) = delete;
  AppWindow &operator=(const AppWindow &) = delete;

  static AppWindow *instance();

  bool createWindow(int width, int height, const char *skin);
  HWINDOW windowHandle() const;
  bool loadSkin(const char *name);
  static unsigned hostCallback(SCITER_CALLBACK_NOTIFICATION *pns, void *param);
  unsigned loadResourceData(SCN_LOAD_DATA *pnmld);
  bool fitSize();
  bool reload(bool sizeOnly);
  HELEMENT findElement(const char *id);
  void findElements(const char *text, std::vector<HELEMENT> &list);
  void getDomText(std::vector<uint8_t> &out);
  static void dumpDom(HELEMENT element, std::string &text, int depth);

  bool onStart(const std::string &url) override;
  void onData(const std::string &url, const IxBytes &body) override;
  void onError(const std::string &, int32_t) override {}
  void onFinish(const std::string &url) override;
  void onProgress(const std::string &, int32_t) override {}
  bool onHeaders(const std::string &, const IxStringMap &) override { return true; }

  const std::string &skinName() const { return skin; }
  // Tests: forget the engine window, so that the next createWindow makes one.
  static void resetForTests();
  // Fetches whose last callback has not run yet.
  size_t runningFetches();

private:
  FileManager &files;
  std::string skin;
  // URLs fetched for the page now shown; a reply for another page is dropped
  std::set<std::string> pendingUrls;
  // Fetches still running, which the destructor stops and waits for: their callbacks
  // come on HTTP threads.
  std::mutex fetchLock;
  std::multimap<std::string, IxHttp::Handle> fetches;
};

// The one window over the launcher's file manager.
AppWindow &launcherAppWindow();

// The launcher's page behaviours; each factory is offered the behaviour names
// of the page in order (first match by name wins).
std::vector<sciter::behavior_factory *> &behaviorFactories();

// Natives.
void setCaption(const char *text);
