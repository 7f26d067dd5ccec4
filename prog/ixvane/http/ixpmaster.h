#pragma once
// Two-step file fetch: the package master service names a mirror and the file's MD5,
// the file is downloaded and checked; failed mirrors are retried through the master.
#include "ixvane/http/ixHttp.h"
#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace IxpMaster
{
// Whole-transfer time-out of file downloads, in seconds (0 = none).
extern std::atomic<int32_t> downloadTimeout;
} // namespace IxpMaster

class IxpmasterGetFile : public IHttpCallback
{
public:
  explicit IxpmasterGetFile(int32_t retryLimit, const std::string &failbackHost = std::string());
  virtual ~IxpmasterGetFile() = default;

  bool get(const std::string &masterUrl, const IxStringMap &fields, IHttpCallback *cb);
  bool post(const std::string &masterUrl, const IxStringMap &fields, IHttpCallback *cb);
  bool stop();

  // The fail-back request keeps the URL and only connects to the fail-back host.
  bool keepHostOnFailback = false;
  // Judges each downloaded file as it arrives, not once it is whole: a file longer than MAX_BYTES, or one
  // past a few KiB whose first bytes cannot begin a bencoded dictionary, is turned down with no more of it
  // read, and the file is asked for again as one that fails its digest.
  void takeOnlyPackages(uint64_t maxBytes) { packageMaxBytes = maxBytes; }

  bool onStart(const std::string &url) override;
  void onData(const std::string &url, const IxBytes &body) override;
  void onDataMove(const std::string &url, IxBytes &&body) override;
  void onError(const std::string &url, int32_t code) override;
  // The caller's outcome carries the text of the failure that decided it.
  void onErrorText(const std::string &url, int32_t code, const std::string &text) override;
  void onFinish(const std::string &url) override;
  void onProgress(const std::string &url, int32_t percent) override;
  bool onHeaders(const std::string &url, const IxStringMap &headers) override;
  bool streamsBody() override { return downloading && packageMaxBytes > 0; }
  bool onBodyPart(const std::string &url, const uint8_t *data, size_t size) override;
  bool onBodyLength(const std::string &url, uint64_t declared) override;
  // The master's own reply is a digest and a few addresses: far past that it is no such reply.
  static constexpr uint64_t MASTER_REPLY_MAX_BYTES = 1024 * 1024;
  uint64_t bodyLimit(const std::string &) override { return downloading ? 0 : MASTER_REPLY_MAX_BYTES; }

  virtual bool sendNext();
  virtual void parseMasterReply(const std::string &url, const IxBytes &body);

protected:
  bool begin(bool post, const std::string &masterUrl, const IxStringMap &fields, IHttpCallback *cb);
  void failback(const std::string &url);
  bool downloadFile();
  void report(const std::string &url, int32_t code);
  void reportExhausted();
  bool stoppedBeforeStart();
  // The body is only read unless owned, when it may be handed on by move.
  void takeData(const std::string &url, IxBytes &body, bool owned);

  IHttpCallback *callback = nullptr;
  std::atomic<IxHttp::Handle> current{nullptr};
  bool usePost = true;
  int32_t downloadTimeout = 0;
  std::string failbackHost;
  std::string masterUrl;
  IxStringMap fields;
  IxStringMap keptHeaders;
  int32_t retryLimit;
  int32_t attempts = 0;
  bool downloading = false;
  bool finished = false;
  bool failbackMode = false;
  std::string fileUrl;
  std::string expectedMd5;
  IxStringSet ignoredUrls;
  std::string lastErrorText; // of the step that failed last
  uint64_t packageMaxBytes = 0;
  IxBytes fileBody;        // the downloaded file, streamed in when judged
  std::string fileRefusal; // why the file being downloaded was turned down
  IxEvent doneEvent;
  std::atomic<bool> stopRequested{false}; // sticky: also stops the request about to start
  std::atomic<bool> refused{false};
  // The next request starts inside a callback of the one ending, and may even end first;
  // the fetch finishes when its outcome is set and the last of them has finished.
  std::mutex finishLock;
  int inflight = 0;
  std::atomic<bool> outcome{false};
  void startedOne();
};

class IxpmasterGetFileEx : public IxpmasterGetFile
{
public:
  using IxpmasterGetFile::IxpmasterGetFile;
  bool sendNext() override;
  void parseMasterReply(const std::string &url, const IxBytes &body) override;

protected:
  IxStringSet mirrors;
};
