#pragma once
// Shared pieces of the session tests: the test PKI, a package master on 127.0.0.1 over
// HTTPS, a session whose services point at it, and a recording completion callback.
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/session/ixSession.h"
#include "ixvane/session/ixSessionSettings.h"
#include "tools/webstub/webStub.h"
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

const webstub::Pki &testPki();
// A port on 127.0.0.1 that nothing listens on.
int closedPort();
// Writes data to path (binary); false on failure.
bool writeFile(const std::string &path, const std::string &data);
std::string makeTempFolder();

struct CbRecord
{
  int32_t eventId;
  IxActionHandle action;
  IxStatus code;
  void *result;
  std::thread::id thread;
};

class RecordingSessionCb : public IIxvane2Cb
{
public:
  void onResult(int32_t eventId, IxActionHandle action, IxStatus code, void *result) override
  {
    {
      std::lock_guard<std::mutex> l(m);
      records.push_back({eventId, action, code, result, std::this_thread::get_id()});
    }
    got.set();
  }
  std::vector<CbRecord> all()
  {
    std::lock_guard<std::mutex> l(m);
    return records;
  }
  std::mutex m;
  std::vector<CbRecord> records;
  IxEvent got;
};

// How long a test waits for an action's result: far past a loaded sanitizer run, as the wait ends on it.
constexpr int RESULT_WAIT_MS = 120000;

// One HTTPS server standing in for the package master and its mirror.
class SessionTest : public ::testing::Test
{
protected:
  void SetUp() override;
  void TearDown() override;
  // Creates the session after the settings point at the server.
  IxSession *makeSession(const char *client = nullptr);
  std::string masterUrl(const std::string &path) { return server->url(path); }
  // A callback that outlives the session: TearDown releases it, and an action still running when a test
  // gives up calls its callback then.
  RecordingSessionCb &callback() { return callbacks.emplace_back(); }

  std::unique_ptr<webstub::Server> server;
  IxSession *session = nullptr;
  IxSessionSettings saved;
  LogCapture log;
  std::string dir;
  std::deque<RecordingSessionCb> callbacks;
};
