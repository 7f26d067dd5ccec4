// The status web server on the civetweb kit. The kit calls the handlers on its own threads; everything they
// read (mounted files, the document, the projects, the kept reply document) belongs to the main thread and
// is reached through a delayed action that the handler waits for. Requests must name this machine in their
// Host header (and WebSocket Origin) so that a page of another site cannot read the state through a
// browser.
#include "launcher/app/statWebServer.h"

#include "engine2/coreUtil/delayedAction.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/downloader/ixvane2Downloader.h"
#include "launcher/base/fileManager.h"
#include "launcher/window/appWindow.h"
#include "launcher/content/downloaderProject.h"

#include <civetweb.h>
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace StatWebServer
{
// Runs on the main thread, as answerMessage calls it from inside its queued action. The project
// pointers are borrowed: they are used within that same action and not kept afterwards.
std::vector<StatProject> launcherProjects()
{
  std::vector<StatProject> out;
  for (DownloaderProject *p : DownloaderProject::all()) // map order: by name, then folder
    out.push_back(StatProject{p->name, p->project});
  return out;
}

// Replaceable source of the list; answerMessage calls it on the main thread and takes an empty
// function as "no projects".
std::function<std::vector<StatProject>()> projectSource = launcherProjects;

namespace
{
// Guards started and context. The served files and the port are read by the kit's threads without
// it, which is why start() writes them before mg_start.
std::mutex serverLock;
bool started = false;
mg_context *context = nullptr;
FileManager *servedFiles = nullptr;
unsigned listenPort = 0;
Json::Value replyDocument; // main thread only

// Runs FN on the main thread and waits for it at most MAIN_THREAD_WAIT_MS; false when it did not run in time
// (it may still run later: it owns what it uses).
bool onMainThread(const std::function<void()> &fn)
{
  struct Answer
  {
    IxEvent done;
  };
  // Shared by the waiting handler and the queued action, so whichever ends last frees the event.
  // After a timeout the handler's stack is gone while the action may still be queued; FN is copied
  // into it for the same reason, and must itself capture by value or shared pointer.
  auto answer = std::make_shared<Answer>();
  queue_delayed_action(make_delayed_action([answer, fn]() {
    fn();
    answer->done.set();
  }));
  return answer->done.wait(MAIN_THREAD_WAIT_MS);
}

bool sameMachineHost(const char *value, bool origin)
{
  if (!value)
    return origin; // a WebSocket without Origin comes from no page
  std::string v = value;
  std::string port = std::to_string(listenPort);
  for (const char *host : {"127.0.0.1:", "localhost:"})
    if (v == (origin ? "http://" : "") + std::string(host) + port)
      return true;
  return false;
}

std::string reply(const char *status, const char *type, const std::string &body)
{
  char head[256];
  // Content-Length counts the body's bytes, not characters. STATUS and TYPE must stay short:
  // snprintf cuts the head at 255 characters, which would lose the blank line that ends the
  // headers.
  snprintf(head, sizeof(head), "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n\r\n", status, type, body.size());
  return head + body;
}

// The mounted file NAME, copied on the main thread; false when there is none (or no file manager).
bool mountedFile(const char *name, std::string &out, const MainThread &onMain)
{
  // The action writes here and not into OUT, which belongs to the caller and may be gone if the
  // action runs after the wait has ended. NAME is copied below for the same reason.
  auto result = std::make_shared<std::pair<bool, std::string>>(false, std::string());
  FileManager *fm = servedFiles;
  if (!fm)
    return false;
  std::string n = name;
  if (!onMain([result, fm, n] {
        if (MemGeneralLoadCB *f = fm->getFile(n.c_str()))
          *result = {true, std::string(reinterpret_cast<const char *>(f->getData()), size_t(f->dataSize()))};
      }))
    return false;
  out = result->second;
  return result->first;
}

// A client's key is 16 bytes in base64, 24 characters; the server library fails a longer one without
// a status line.
bool isWebSocketKey(const char *key)
{
  // 16 bytes are five groups of three (20 characters) and one byte left over (2 characters and
  // "=="), hence 22 characters of the alphabet before the padding. The length is tested first so
  // that key + 22 stays inside the string.
  if (!key || strlen(key) != 24 || strcmp(key + 22, "==") != 0)
    return false;
  for (int i = 0; i < 22; i++)
    if (!isalnum(static_cast<unsigned char>(key[i])) && key[i] != '+' && key[i] != '/')
      return false;
  return true;
}

// Runs on a kit thread for each request. Returning 0 leaves the request to the library, which then
// does the WebSocket upgrade or gives its own answer; 1 says that the reply has been written here.
int onRequest(mg_connection *conn)
{
  const mg_request_info *ri = mg_get_request_info(conn);
  Request r;
  r.uri = ri->local_uri ? ri->local_uri : "";
  r.hasQuery = ri->query_string != nullptr;
  r.header = [conn](const char *name) { return mg_get_header(conn, name); };
  std::string out;
  if (!answer(r, out, onMainThread))
    return 0;
  mg_write(conn, out.data(), out.size());
  return 1;
}

// The frame's type and content are not looked at: whatever arrives asks for one state report.
// Returning 1 keeps the connection open, also when no report could be made, so the page can ask
// again.
int onWebSocketData(mg_connection *conn, int, char *, size_t, void *)
{
  std::string text;
  if (!answerMessage(text, onMainThread))
    return 1;
  int n = mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
  if (n == 0)
    IxLog::printf("StatWebServer: mg_websocket_write: Connection was closed");
  else if (n < 0)
    IxLog::printf("StatWebServer: mg_websocket_write error");
  return 1;
}

std::string peerSource(const IxdPeerRecord &p)
{
  std::string s;
  if (p.fromTracker)
    s += "TRACKER ";
  if (p.fromDht)
    s += "DHT ";
  if (p.fromPeerExchange)
    s += "PEX ";
  if (p.fromLocalDiscovery)
    s += "LSD ";
  if (p.fromResumeData)
    s += "RESUMED ";
  return s;
}

// Words are joined in a fixed order, each followed by a space. A seed that connected to us and
// unchoked us gives "UNCHOKED INCOMING SEED " if we still choke it.
std::string peerState(const IxdPeerRecord &p)
{
  std::string s;
  if (!p.choked)
    s += "UNCHOKED ";
  if (!p.remoteChoked)
    s += "R-UNCHOKED ";
  if (!p.localConnection)
    s += "INCOMING ";
  const std::pair<uint8_t, const char *> flags[] = {{p.handshaking, "HANDSHAKE "}, {p.connecting, "CONNECTING "},
    {p.queued, "QUEUED "}, {p.onParole, "ON-PAROLE "}, {p.seed, "SEED "}, {p.snubbed, "SNUBBED "}, {p.holePunched, "NAT "}};
  for (const auto &f : flags)
    if (f.first)
      s += f.second;
  return s;
}

const char *peerProtocol(int32_t kind)
{
  switch (kind)
  {
    case IXD_PEER_KIND_TCP: return "TCP";
    case IXD_PEER_KIND_UTP: return "UTP";
    case IXD_PEER_KIND_WEB_SEED: return "HTTP BEP19";
    case IXD_PEER_KIND_HTTP_SEED: return "HTTP BEP17";
    default: return "";
  }
}

Json::Value peerObject(const IxdPeerRecord &p)
{
  Json::Value o(Json::objectValue);
  o["peer_download_speed"] = Json::Int(p.downloadSpeed);
  o["peer_upload_speed"] = Json::Int(p.uploadSpeed);
  // The record's text fields are fixed arrays that may be filled to the last byte without a
  // terminator, so the length is bounded by the array's size.
  o["peer_ip"] = std::string(p.ip, strnlen(p.ip, sizeof(p.ip))) + ":" + std::to_string(p.port);
  o["peer_downloaded"] = Json::UInt64(p.totalDownload);
  o["peer_uploaded"] = Json::UInt64(p.totalUpload);
  o["peer_source"] = peerSource(p);
  o["peer_state"] = peerState(p);
  o["peer_protocol"] = peerProtocol(p.connectionKind);
  o["peer_failcount"] = Json::Int(p.failCount);
  o["peer_client"] = std::string(p.client, strnlen(p.client, sizeof(p.client)));
  o["peer_send_quota"] = Json::Int(p.sendQuota);
  o["peer_download_rate_peak"] = Json::Int(p.downloadSpeedPeak);
  // The field is a number for an outgoing connection that is established, the text "N/A" for an
  // incoming one without a measured time, and otherwise absent. A reader of the JSON must cope
  // with all three.
  if (p.localConnection && !p.connecting)
    o["peer_round_trip_time"] = Json::Int(p.rttMs);
  else if (!p.localConnection && p.rttMs == 0)
    o["peer_round_trip_time"] = "N/A";
  return o;
}
} // namespace

// True means that OUT holds a complete reply, refusals included; false leaves the request to the
// server library. The Host check comes before any routing, so no page or upgrade gets past it.
bool answer(const Request &r, std::string &out, const MainThread &onMain)
{
  // As the server library decides it (each word anywhere in its header): the checks below must see
  // every request that the library will upgrade.
  const char *upgrade = r.header("Upgrade"), *connection = r.header("Connection");
  bool websocket = upgrade && connection && strcasestr(upgrade, "websocket") && strcasestr(connection, "upgrade");
  if (!sameMachineHost(r.header("Host"), false) || (websocket && !sameMachineHost(r.header("Origin"), true)))
  {
    out = reply("403 Forbidden", "text/plain", "Forbidden\n");
    return true;
  }
  if (websocket)
  {
    // The server library answers these with a bare error text and no status line.
    if (!isWebSocketKey(r.header("Sec-WebSocket-Key")))
    {
      out = reply("400 Bad Request", "text/plain", "Malformed WebSocket request\n");
      return true;
    }
    const char *version = r.header("Sec-WebSocket-Version");
    if (!version || strcmp(version, "13") != 0)
    {
      // The length is written by hand: the body is 25 characters and a newline. Changing the text
      // means changing the 26.
      out = "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Type: text/plain\r\n"
            "Content-Length: 26\r\n\r\nWebSocket version 13 only\n";
      return true;
    }
    return false;
  }
  std::string body;
  // Only the bare "/" is the page; "/?x=1" falls through to the library. The two paths below are
  // matched without regard to a query.
  if (r.uri == "/" && !r.hasQuery)
  {
    if (!mountedFile("webui.html", body, onMain))
      return false;
    out = reply("200 OK", "text/html", body);
    return true;
  }
  if (r.uri == "/launcher-status")
  {
    if (!mountedFile("launcher-status.html", body, onMain))
      return false;
    out = reply("200 OK", "text/html", body);
    return true;
  }
  if (r.uri == "/launcher-ui")
  {
    // Shared with the action, which may still fill it after a 503 has been sent. Without a window
    // it stays empty and the reply is a 200 with no text.
    auto text = std::make_shared<std::vector<uint8_t>>();
    if (!onMain([text] {
          if (AppWindow *w = AppWindow::instance())
            w->getDomText(*text);
        }))
    {
      out = reply("503 Service Unavailable", "text/plain", "The launcher is busy\n");
      return true;
    }
    out = reply("200 OK", "text/plain; charset=UTF-8", std::string(text->begin(), text->end()));
    return true;
  }
  return false;
}

// False when the main thread did not answer in time or a project could not be read; the caller
// then sends nothing.
bool answerMessage(std::string &out, const MainThread &onMain)
{
  auto text = std::make_shared<std::pair<bool, std::string>>(false, std::string());
  if (!onMain([text] {
        std::vector<StatProject> list = projectSource ? projectSource() : std::vector<StatProject>();
        text->first = writeDownloadState(std::move(list), text->second);
      }))
  {
    IxLog::printf("StatWebServer: the main thread did not answer");
    return false;
  }
  out = std::move(text->second);
  return text->first;
}

const char *stateName(int state)
{
  switch (state)
  {
    case IXV2_STATE_UNKNOWN: return "Idle";
    case IXV2_STATE_CHECKING: return "Checking";
    case IXV2_STATE_PREPARING: return "Preparing";
    case IXV2_STATE_COPYING: return "Copying";
    case IXV2_STATE_DOWNLOADING: return "Downloading";
    case IXV2_STATE_DONE: return "Finished";
    case IXV2_STATE_SEEDING: return "Seeding";
    case IXV2_STATE_DOWNLOADING_IXP: return "Other";
    default: return "";
  }
}

bool writeDownloadState(std::vector<StatProject> projects, std::string &out)
{
  // Stable, so projects of the same name keep the source's order, which for launcherProjects is by
  // folder.
  std::stable_sort(projects.begin(), projects.end(), [](const StatProject &a, const StatProject &b) { return a.name < b.name; });
  Json::ArrayIndex i = 0;
  for (const StatProject &sp : projects)
  {
    IIxvane2DownloaderProject *p = sp.project;
    // One missing project fails the whole report instead of leaving a gap in it.
    if (!p)
    {
      IxLog::printf("StatWebServer: Couldn't get project info");
      return false;
    }
    // The peer list is held until its release at the end of this turn; the records it hands out
    // are read before that.
    IIxvane2DownloaderPeers *peers = p->getPeers();
    uint32_t peerCount = peers ? peers->count() : 0;
    IxdNetStatus st{};
    p->getNetStatus(&st);
    int state = p->getState();
    Json::Value o(Json::objectValue);
    o["state"] = stateName(state);
    // During a check only "state" is sent, so a reader must not expect the figures to be there.
    if (state != IXV2_STATE_CHECKING)
    {
      o["progress"] = double(st.progress);
      o["project_size"] = Json::UInt64(st.totalSize);
      o["wanted"] = Json::UInt64(st.bytesWanted);
      o["downloaded"] = Json::UInt64(st.downloaded);
      o["to_download"] = Json::UInt64(st.bytesLeft);
      o["uploaded"] = Json::UInt64(st.uploaded);
      o["upload_speed"] = Json::UInt64(st.uploadSpeed);
      o["p2p_download_speed"] = Json::UInt64(st.p2pSpeed);
      o["http_download_speed"] = Json::UInt64(st.httpSpeed);
      o["p2p_peers_available"] = Json::UInt(st.p2pPeers);
      o["http_peers_available"] = Json::UInt(st.httpSeeds);
      o["total_peers"] = Json::UInt(peerCount);
      o["total_peers_used"] = Json::UInt(st.peers);
      o["active_time"] = Json::UInt64(st.activeTime);
      o["finished_time"] = Json::UInt64(st.finishedTime);
      o["eta"] = Json::UInt64(st.secondsLeft);
      // "peers" comes into being with the first append, so a project without peers has no such
      // field. Null items are skipped, and the array can be shorter than "total_peers".
      for (uint32_t k = 0; k < peerCount; k++)
        if (const IxdPeerRecord *r = peers->item(k))
          o["peers"].append(peerObject(*r));
    }
    replyDocument[i++] = o;
    if (peers)
      peers->release();
  }
  Json::FastWriter writer;
  out = writer.write(replyDocument);
  // Clearing drops the elements but keeps the array type: a later report without projects reads
  // "[]", while a document never filled, or put back by resetDocument, is written as "null".
  replyDocument.clear();
  return true;
}

void resetDocument() { replyDocument = Json::Value(); }

void serveFrom(FileManager *files, unsigned port)
{
  servedFiles = files;
  listenPort = port;
}

void start(FileManager *files, unsigned port, bool localOnly)
{
  std::lock_guard<std::mutex> g(serverLock);
  if (started)
    return;
  if (!files)
    IxLog::printf("StatWebServer warning: FileManager was not provided");
  // Before mg_start, because a request can arrive as soon as the kit listens and its handler reads
  // both values.
  serveFrom(files, port);
  // Always the loopback interface: the state and the document are for this machine only.
  (void)localOnly;
  std::string ports = "127.0.0.1:" + std::to_string(port);
  const char *options[] = {"listening_ports", ports.c_str(), nullptr};
  mg_callbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.begin_request = onRequest;
  mg_init_library(0);
  context = mg_start(&callbacks, nullptr, options);
  // started stays false here, so a later start() can try again, for instance with another port.
  if (!context)
  {
    IxLog::printf("StatWebServer: couldn't listen on %s", ports.c_str());
    return;
  }
  // "**" matches paths of any depth, so an upgrade is taken on every URI. No connect handler is
  // set, as the Host, Origin and key checks have already run in onRequest.
  mg_set_websocket_handler(context, "**", nullptr, nullptr, onWebSocketData, nullptr, nullptr);
  started = true;
}

void stop()
{
  std::lock_guard<std::mutex> g(serverLock);
  if (!started)
    return;
  // Returns once the kit's threads have ended, so no handler is running when the context is
  // forgotten.
  mg_stop(context);
  context = nullptr;
  started = false;
}

bool isStarted()
{
  std::lock_guard<std::mutex> g(serverLock);
  return started;
}
} // namespace StatWebServer
