#pragma once
// A small HTTP and WebSocket server for watching the launcher from a browser on this machine: two status
// pages from the mounted files, a text dump of the window's document, and the download state of every
// game project as JSON over a WebSocket. Nothing in the launcher starts it.
#include <functional>
#include <string>
#include <vector>

class FileManager;
class IIxvane2DownloaderProject;

struct StatProject
{
  std::string name;
  IIxvane2DownloaderProject *project = nullptr; // the downloader's object; null when the project has none
};

namespace StatWebServer
{
// Longest wait of a request for the main thread, which owns the files, the document and the projects.
static constexpr int MAIN_THREAD_WAIT_MS = 2000;

// Listens on 127.0.0.1:PORT whatever LOCAL_ONLY says; a second start does nothing.
void start(FileManager *files, unsigned port, bool localOnly);
void stop();
bool isStarted();

// One request as the server library hands it over, for the handlers below.
struct Request
{
  std::string uri; // the path, without the query
  bool hasQuery = false;
  std::function<const char *(const char *name)> header; // a header's value, null when it is absent
};
// Runs a function on the main thread and waits for it; false when it did not run in time.
using MainThread = std::function<bool(const std::function<void()> &)>;
// What the handlers serve and the port that names this machine, set by start(); tests and fuzz targets
// that call the handlers themselves set them here, with no server started.
void serveFrom(FileManager *files, unsigned port);
// The whole reply to REQUEST in OUT; false when the server library is to go on with it (a WebSocket
// upgrade, a path none of ours). The server's port (its start) decides which Host names this machine.
bool answer(const Request &request, std::string &out, const MainThread &onMain);
// The reply to a WebSocket message, the download state; false when nothing is to be sent.
bool answerMessage(std::string &out, const MainThread &onMain);

const char *stateName(int state);
// Main thread: the reply to one WebSocket frame, the projects in ascending name order written into the
// document kept between calls (null until a snapshot held a project). False when a project has no
// downloader object: nothing is to be sent.
bool writeDownloadState(std::vector<StatProject> projects, std::string &out);
// Tests: the kept document back to null.
void resetDocument();

// The launcher's project map, by name (main thread).
std::vector<StatProject> launcherProjects();
// Where the WebSocket handler takes the projects, on the main thread: launcherProjects unless replaced
// (tests); unset: none.
extern std::function<std::vector<StatProject>()> projectSource;
} // namespace StatWebServer
