// The package-master fetch: the master names a mirror and the file's MD5, the file is downloaded and
// checked, failed mirrors retried. Every start ends in an outcome, so no waiter hangs on a refusal.
#include "ixvane/http/ixpmaster.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixUrl.h"

#include <curl/curl.h>
#include <random>

// Drives a fetch as a chain of asynchronous requests whose callbacks come back to the same object.
// The downloading flag tells those callbacks whether they serve the master's reply or the file
// itself, so it is set before each request starts. Retries are started from inside the callbacks:
// the base class asks the master again and lists the failed addresses, while the Ex variant works
// through the mirrors of a single reply. inflight counts the requests plus the starting thread,
// and whoever brings it to zero after an outcome calls onFinish and deletes the object.
std::atomic<int32_t> IxpMaster::downloadTimeout{0};

IxpmasterGetFile::IxpmasterGetFile(int32_t limit, const std::string &fb) : failbackHost(fb), retryLimit(limit) {}

bool IxpmasterGetFile::get(const std::string &url, const IxStringMap &f, IHttpCallback *cb) { return begin(false, url, f, cb); }
bool IxpmasterGetFile::post(const std::string &url, const IxStringMap &f, IHttpCallback *cb) { return begin(true, url, f, cb); }

// Takes its own copy of the timeout, so a later change of the shared value does not touch a
// running fetch. A set callback marks the object as in use. When this returns false, it has
// neither called onFinish nor deleted the object; after true the object may already be gone.
bool IxpmasterGetFile::begin(bool post, const std::string &url, const IxStringMap &f, IHttpCallback *cb)
{
  downloadTimeout = IxpMaster::downloadTimeout;
  if (!cb)
  {
    IxLog::printf("There is no reason to download a file without callback");
    return false;
  }
  if (callback)
  {
    IxLog::printf("Already performing a request");
    return false;
  }
  usePost = post;
  callback = cb;
  masterUrl = url;
  fields = f;
  // The first request may run to the end of the fetch before sendNext returns here, so
  // this thread counts as a participant until it no longer touches the fetcher.
  startedOne();
  bool started = sendNext();
  bool last;
  {
    // The result goes into a local under the lock, because once the count is released another
    // thread may delete the object. Only locals are read after that unless this thread was the
    // last.
    std::lock_guard<std::mutex> l(finishLock);
    last = --inflight == 0 && outcome;
  }
  if (started && last)
  {
    callback->onFinish(masterUrl);
    delete this;
  }
  return started;
}

// The flag is set before the handle is read, while the senders store the handle before they read
// the flag. Whichever side runs first, one of them sees the other's write and cancels the request.
bool IxpmasterGetFile::stop()
{
  stopRequested = true;
  return IxHttp::cancel(current.load());
}

// Codes 78 and 94 always get their own text. Any other code keeps the text already recorded, and
// derives one from the code only when that is empty.
void IxpmasterGetFile::report(const std::string &url, int32_t code)
{
  if (code == 78)
    lastErrorText = "the package master " + url + " has no such item (NOITEM)";
  else if (code == 94)
    lastErrorText = "the package master " + url + " gave an unusable reply (no MD5 digest and file address)";
  else if (lastErrorText.empty())
    lastErrorText = IxHttp::transferErrorText(url, code, std::string());
  callback->onErrorText(url, code, lastErrorText);
  downloading = true;
  finished = true;
  doneEvent.set();
  outcome = true;
}

// Ends the fetch with code 95 and appends the last recorded failure, which would otherwise be lost
// to the caller.
void IxpmasterGetFile::reportExhausted()
{
  std::string text = IxStr::format("every one of %d attempts to fetch a file through %s failed", retryLimit, masterUrl.c_str());
  if (!lastErrorText.empty())
    text += "; the last: " + lastErrorText;
  callback->onErrorText(masterUrl, 95, text);
  downloading = true;
  finished = true;
  doneEvent.set();
  current = nullptr;
  outcome = true;
}

void IxpmasterGetFile::startedOne()
{
  std::lock_guard<std::mutex> l(finishLock);
  inflight++;
}

// A stop that came while no request ran ends the fetch instead of starting the next one.
bool IxpmasterGetFile::stoppedBeforeStart()
{
  if (!stopRequested)
    return false;
  IxLog::printf("This ixpmaster request was terminated, we'll not retry it anymore");
  // Without this, report would pass on the text of an earlier mirror's failure instead of saying
  // that the request was stopped.
  lastErrorText.clear();
  report(masterUrl, 42);
  current = nullptr;
  return true;
}

bool IxpmasterGetFile::sendNext()
{
  // With a limit of 3, the values 0, 1 and 2 send a request and the next call reports exhaustion.
  int32_t n = attempts++;
  if (n >= retryLimit)
  {
    reportExhausted();
    return false;
  }
  // The address that just failed joins the set sent as ignore[0], ignore[1] and so on, so the
  // master can name a different mirror.
  if (!fileUrl.empty())
    ignoredUrls.insert(fileUrl);
  IxStringMap query = fields;
  unsigned i = 0;
  for (auto &u : ignoredUrls)
    query[IxStr::format("ignore[%u]", i++)] = u;
  downloading = false;
  finished = false;
  if (stoppedBeforeStart())
    return false;
  std::string url = masterUrl;
  if (failbackMode && !keepHostOnFailback)
    IxUrl::setHost(url, failbackHost);
  // Counted before the start, since the request may finish on another thread before the starting
  // call returns.
  startedOne();
  if (failbackMode && keepHostOnFailback)
  {
    // Only the connection goes to the fail-back address: TLS checks, SNI and Host stay the URL's.
    IxHttp::Handle h = usePost ? IxHttp::makePostForm(url, query, this) : IxHttp::makeGetForm(url, query, this);
    if (h)
    {
      IxHttp::setConnectTo(h, failbackHost);
      IxHttp::start(h);
    }
    current = h;
  }
  else
    current = usePost ? IxHttp::postFormAsync(url, query, this) : IxHttp::getFormAsync(url, query, this);
  if (stopRequested)
    IxHttp::cancel(current.load());
  return true;
}

// Uses no attempt of its own; sendNext has counted it. The refusal text is cleared because a
// leftover one would make an unrelated error on this mirror look like a refused body.
bool IxpmasterGetFile::downloadFile()
{
  downloading = true;
  finished = false;
  fileBody.clear();
  fileRefusal.clear();
  if (stoppedBeforeStart())
    return false;
  startedOne();
  current = IxHttp::getTimeoutAsync(fileUrl, downloadTimeout, this);
  if (stopRequested)
    IxHttp::cancel(current.load());
  return true;
}

bool IxpmasterGetFile::onStart(const std::string &url)
{
  if (callback->onStart(url))
    return true;
  // A refusal is an outcome, so neither this fetch nor a caller waiting on it hangs.
  refused = true;
  return false;
}

// The file's headers are held back until the digest matches, so the caller gets none from a mirror
// that failed. The master's headers are dropped.
bool IxpmasterGetFile::onHeaders(const std::string &, const IxStringMap &headers)
{
  if (downloading)
    keptHeaders = headers;
  return true;
}

void IxpmasterGetFile::onProgress(const std::string &url, int32_t percent)
{
  if (downloading)
    callback->onProgress(url, percent);
}

// The longest reply taken as a file that cannot be a package (a status word).
static constexpr size_t SHORT_REPLY_BYTES = 4096;

static std::string tooLarge(const std::string &url, const char *what, uint64_t maxBytes)
{
  return IxStr::format("%s is not a package file (it %s more than %llu bytes, more than such a file can be)", url.c_str(), what,
    (unsigned long long)maxBytes);
}

bool IxpmasterGetFile::onBodyLength(const std::string &url, uint64_t declared)
{
  if (declared <= packageMaxBytes)
    return true;
  fileRefusal = tooLarge(url, "declares", packageMaxBytes);
  return false;
}

bool IxpmasterGetFile::onBodyPart(const std::string &url, const uint8_t *data, size_t size)
{
  // Comparing with the room left avoids overflow in a sum, and the min keeps the subtraction from
  // wrapping. With a bound of 100 and 90 bytes held, a part of 10 passes and one of 11 is refused.
  if (size > packageMaxBytes - std::min<uint64_t>(fileBody.size(), packageMaxBytes))
  {
    fileRefusal = tooLarge(url, "is", packageMaxBytes);
    return false;
  }
  // grown by doubling, but never past the bound
  if (fileBody.size() + size > fileBody.capacity())
    fileBody.reserve(size_t(std::min<uint64_t>(std::max(fileBody.capacity() * 2, fileBody.size() + size), packageMaxBytes)));
  fileBody.insert(fileBody.end(), data, data + size);
  // A short reply is handed on whatever it holds: the master's status words come as the file.
  if (fileBody.size() > SHORT_REPLY_BYTES && !IxBencode::beginsAsDict(fileBody.data(), fileBody.size()))
  {
    fileRefusal = url + " is not a package file (it does not begin as bencoded data of a dictionary)";
    return false;
  }
  return true;
}

void IxpmasterGetFile::onData(const std::string &url, const IxBytes &body) { takeData(url, const_cast<IxBytes &>(body), false); }

void IxpmasterGetFile::onDataMove(const std::string &url, IxBytes &&body) { takeData(url, body, true); }

// owned says whether the body may be moved on to the caller; otherwise it is passed by reference
// through onData. A body collected in parts is swapped out of fileBody and so can be moved.
void IxpmasterGetFile::takeData(const std::string &url, IxBytes &body, bool owned)
{
  if (!downloading)
  {
    parseMasterReply(url, body);
    return;
  }
  if (streamsBody())
  {
    // the body came in parts, judged as they came
    body.swap(fileBody);
    fileBody = IxBytes();
    owned = true;
  }
  std::string got = IxHttp::md5Hex(body.data(), body.size());
  if (got == expectedMd5)
  {
    // A caller that turns the headers down gets no data, yet the fetch still counts as done and is
    // not retried.
    if (callback->onHeaders(url, keptHeaders))
    {
      if (owned)
        callback->onDataMove(url, std::move(body));
      else
        callback->onData(url, body);
    }
    finished = true;
    doneEvent.set();
    outcome = true;
    return;
  }
  IxLog::printf("%s hash %s not match hash %s", url.c_str(), got.c_str(), expectedMd5.c_str());
  lastErrorText = url + " does not match the MD5 digest the package master gave";
  sendNext();
}

void IxpmasterGetFile::onError(const std::string &url, int32_t code) { onErrorText(url, code, std::string()); }

void IxpmasterGetFile::onErrorText(const std::string &url, int32_t code, const std::string &text)
{
  lastErrorText = text;
  // Refusing a body makes the transfer fail with a write error, code 23, which counts as a stop
  // below. This test must come first, or a refused file would end the fetch instead of moving to
  // another mirror.
  if (downloading && !fileRefusal.empty() && !stopRequested)
  {
    // turned down by its first bytes or its size: another mirror may have the file
    lastErrorText = fileRefusal;
    IxLog::printf("%s", lastErrorText.c_str());
    fileBody = IxBytes();
    sendNext();
    return;
  }
  bool stopCode = code == 23 || code == 42;
  if (downloading)
  {
    if (!stopCode && !stopRequested)
    {
      IxLog::printf("An error %d occured (%s), retrying", code, curl_easy_strerror(CURLcode(code)));
      sendNext();
      return;
    }
    IxLog::printf("This ixpmaster request was terminated, we'll not retry it anymore");
  }
  // A file download gets this far only when it was stopped, so the fail-back serves failed master
  // requests alone, and only once.
  if (!stopCode && !stopRequested && !failbackMode && !failbackHost.empty())
  {
    failback(url);
    return;
  }
  report(url, code);
}

// A follow-up request is counted inside the data or error callback, before the finished one is
// released here, so the count cannot touch zero between them. For one master request and one
// download it runs 1 (begin), 2, 1 (begin done), 2 (download), 1, 0. The object must come from
// new, and nobody may use it after the caller's onFinish.
void IxpmasterGetFile::onFinish(const std::string &url)
{
  // An outcome already reported is not reported twice.
  if (refused.exchange(false) && !outcome)
  {
    lastErrorText.clear();
    report(url, 42);
  }
  bool last;
  {
    std::lock_guard<std::mutex> l(finishLock);
    last = --inflight == 0 && outcome;
  }
  if (last)
  {
    callback->onFinish(url);
    delete this;
  }
}

void IxpmasterGetFile::failback(const std::string &url)
{
  IxLog::printf("Couldn't work with %s, doing failback call", url.c_str());
  failbackMode = true;
  // Gives back the attempt the failed master request used, so switching hosts is free. It also
  // returns the count to 0 after a first request, which makes the Ex variant ask the master again
  // rather than look for mirrors.
  attempts--;
  sendNext();
}

// NOITEM is a final answer and is not tried on the fail-back host. Otherwise the first line is the
// digest, 32 characters long, and the second the file's address; an unusable reply goes to the
// fail-back host once before it ends in code 94.
void IxpmasterGetFile::parseMasterReply(const std::string &url, const IxBytes &body)
{
  if (IxStr::startsWith(body.data(), body.size(), "NOITEM"))
  {
    report(url, 78);
    return;
  }
  IxStrings lines = IxStr::split(IxTextView((const char *)body.data(), body.size()), '\n');
  if (lines.size() >= 2)
  {
    expectedMd5 = lines[0];
    fileUrl = lines[1];
  }
  if (expectedMd5.size() == 32 && fileUrl.size() > 4 && fileUrl.compare(0, 4, "http") == 0)
  {
    downloadFile();
    return;
  }
  if (!failbackMode && !failbackHost.empty())
    failback(url);
  else
    report(url, 94);
}

// n must not be zero, as it is a divisor; both callers check that first. Each thread has its own
// generator, so no lock is needed.
static uint32_t randomIndex(size_t n)
{
  static thread_local std::mt19937 gen(std::random_device{}());
  return uint32_t(gen() % n);
}

// Only the first attempt asks the master. Later ones draw a random mirror and erase it from the
// set, so the fetch ends when the limit is reached or the mirrors run out.
bool IxpmasterGetFileEx::sendNext()
{
  if (attempts == 0)
    return IxpmasterGetFile::sendNext();
  int32_t n = attempts++;
  if (n >= retryLimit || mirrors.empty())
  {
    reportExhausted();
    return false;
  }
  auto it = mirrors.begin();
  std::advance(it, randomIndex(mirrors.size()));
  fileUrl = *it;
  mirrors.erase(it);
  return downloadFile();
}

void IxpmasterGetFileEx::parseMasterReply(const std::string &url, const IxBytes &body)
{
  IxStrings lines = IxStr::split(IxTextView((const char *)body.data(), body.size()), '\n');
  if (lines.size() >= 2)
    expectedMd5 = lines[0];
  if (expectedMd5.size() != 32 || lines.size() < 2)
  {
    report(url, 94);
    return;
  }
  size_t pick = 1 + randomIndex(lines.size() - 1);
  fileUrl = lines[pick];
  mirrors.clear();
  for (size_t i = 1; i < lines.size(); i++)
    if (i != pick)
      mirrors.insert(lines[i]);
  downloadFile();
}
