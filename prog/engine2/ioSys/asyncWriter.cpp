// AsyncWriterCB over POSIX aio, with a synchronous fallback once a write fails or stalls.
#include "engine2/ioSys/asyncWriter.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/timeUtil.h"

#include <atomic>
#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Streams bytes to a file through two buffers: inFlight belongs to the running request while
// collecting gathers new data. write() swaps them once the request is done, and submit() starts
// the next one; completion is noticed by polling in later calls, with no callback. fileOffset
// advances when bytes are known to be written, not when they are queued. Any failure moves the
// writer to STATE_FAILED, where data goes straight to writeSync() until the file is reopened.
static constexpr int MAX_OTHER_SUBMIT_ERRORS = 17;
static constexpr int MAX_EAGAIN_RETRIES = 200;
// a request that has not started after this long is cancelled and written synchronously
static constexpr int64_t STUCK_REQUEST_NSEC = 2000000000;

// The system's asynchronous I/O keeps helper threads that a forked child does
// not inherit: requests submitted there would never run.
static std::atomic<bool> aio_used{false};
static std::atomic<bool> aio_lost_by_fork{false};
static void on_fork_child()
{
  // A child whose parent never used asynchronous I/O has lost nothing and can go on using it.
  if (aio_used.load())
    aio_lost_by_fork = true;
}
static pthread_once_t atfork_once = PTHREAD_ONCE_INIT;
static void register_atfork() { pthread_atfork(nullptr, nullptr, on_fork_child); }

AsyncWriterCB::AsyncWriterCB(int buffer_size) : threshold(buffer_size), inFlight(default_allocator), collecting(default_allocator)
{
  pthread_once(&atfork_once, register_atfork);
  memset(&request, 0, sizeof(request));
}

void AsyncWriterCB::checkFork()
{
  if (!aio_lost_by_fork.load() || state == STATE_FAILED)
    return;
  // a request inherited from the parent is the parent's to finish
  if (state == STATE_IN_FLIGHT)
  {
    // Counts the parent's request as written, so the collected bytes land behind it.
    fileOffset += int(inFlight.count);
    inFlight.clear();
  }
  state = STATE_FAILED;
  reported = true; // not a failure: nothing to report
  writeSync(collecting.data, collecting.count);
  collecting.clear();
}

AsyncWriterCB::~AsyncWriterCB()
{
  // During destruction virtual calls reach this class's submitRequest(), so a derived class that
  // needs its own must close() in its own destructor.
  close();
  inFlight.release();
  collecting.release();
}

void AsyncWriterCB::resetState()
{
  state = STATE_IDLE;
  fileOffset = 0;
  reportPending = reported = false;
  failureErrno = 0;
  inFlight.clear();
  collecting.clear();
  memset(&request, 0, sizeof(request));
}

bool AsyncWriterCB::open(const char *path, bool append)
{
  // close() must come before resetState(), which would discard bytes still waiting for the
  // previous file.
  close();
  resetState();
  if (!path)
    return false;
  fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  return fd >= 0;
}

bool AsyncWriterCB::openTemp(char *templ)
{
  close();
  resetState();
  if (!templ)
    return false;
  // mkstemp() rewrites the template in place, so it must be a writable string ending in six X
  // characters.
  fd = mkstemp(templ);
  return fd >= 0;
}

void AsyncWriterCB::close()
{
  if (fd < 0)
    return;
  // Must precede ::close(), since a running request still uses the descriptor and the buffer.
  flush();
  ::close(fd);
  fd = -1;
  inFlight.clear();
  collecting.clear();
}

int AsyncWriterCB::submitRequest(struct aiocb *cb) { return aio_write(cb); }

void AsyncWriterCB::reportFailure()
{
  if (!reportPending)
    return;
  // cleared first: the log may write through this very writer
  reportPending = false;
  logerr("async file writer: write failed (errno %d: %s), continuing with synchronous writes", failureErrno,
    strerror(failureErrno));
}

// Writes at fileOffset and advances it with each partial write. EAGAIN is retried after sleeps of
// 1, 2, 4 up to 64 ms, 127 ms in total; any other error, or a result of 0, ends the call and is
// noted for reportFailure().
void AsyncWriterCB::writeSync(const char *data, int64_t size)
{
  int backoff = 1;
  while (size > 0)
  {
    ssize_t r = pwrite(fd, data, size_t(size), off_t(fileOffset));
    if (r > 0)
    {
      data += r;
      size -= r;
      fileOffset += int(r);
      continue;
    }
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0 && errno == EAGAIN && backoff <= 64)
    {
      sleep_ms(backoff);
      backoff *= 2;
      continue;
    }
    if (!reported)
    {
      reported = reportPending = true;
      failureErrno = r < 0 ? errno : EIO;
    }
    return;
  }
}

void AsyncWriterCB::fail(int err)
{
  state = STATE_FAILED;
  if (!reported)
  {
    reported = reportPending = true;
    failureErrno = err;
  }
  // what the failed request carried is written again, in order, before anything newer
  writeSync(inFlight.data, inFlight.count);
  inFlight.clear();
  writeSync(collecting.data, collecting.count);
  collecting.clear();
}

// Call only when aio_error() no longer says EINPROGRESS; that value would be taken for a failure
// here.
void AsyncWriterCB::complete()
{
  int err = aio_error(&request);
  if (err != 0)
  {
    fail(err);
    return;
  }
  ssize_t written = aio_return(&request);
  if (written < 0)
  {
    fail(EIO);
    return;
  }
  // If 600 of 1000 bytes were written, the offset moves by 600 and writeSync() adds the other 400.
  fileOffset += int(written);
  if (written < inFlight.count)
  {
    // a short write: the rest goes synchronously so nothing is lost
    int64_t rest = inFlight.count - written;
    const char *from = inFlight.data + written;
    state = STATE_IDLE;
    writeSync(from, rest);
  }
  inFlight.clear();
  state = STATE_IDLE;
}

void AsyncWriterCB::waitInFlight()
{
  int64_t t0 = get_time_nsec();
  while (state == STATE_IN_FLIGHT)
  {
    if (aio_error(&request) != EINPROGRESS)
    {
      complete();
      break;
    }
    if (get_time_nsec() - t0 > STUCK_REQUEST_NSEC)
    {
      // Restarts the timer, so a request that is already running and cannot be cancelled is tried
      // again after another full interval.
      t0 = get_time_nsec();
      if (aio_cancel(fd, &request) == AIO_CANCELED)
      {
        fail(ECANCELED);
        break;
      }
    }
    const struct aiocb *list[1] = {&request};
    // Sleeps at most 1 ms at a time so the stuck check above keeps running.
    struct timespec ts = {0, 1000000};
    aio_suspend(list, 1, &ts);
  }
}

void AsyncWriterCB::submit()
{
  memset(&request, 0, sizeof(request));
  request.aio_fildes = fd;
  request.aio_offset = off_t(fileOffset);
  // The request reads from this buffer directly, so inFlight must not change until it has finished
  // or been cancelled.
  request.aio_buf = inFlight.data;
  request.aio_nbytes = size_t(inFlight.count);
  request.aio_reqprio = 0;
  request.aio_sigevent.sigev_notify = SIGEV_NONE;
  state = STATE_IN_FLIGHT;
  aio_used = true;
  int other_errors = 0, eagain = 0, backoff = 1;
  for (;;)
  {
    if (submitRequest(&request) == 0)
      return;
    int err = errno;
    if (err == EAGAIN && eagain < MAX_EAGAIN_RETRIES)
    {
      // the system is short of request slots: give it time instead of spinning
      eagain++;
      sleep_ms(backoff);
      if (backoff < 32)
        backoff *= 2;
      continue;
    }
    // The 17th error of this kind gives up. EAGAIN has its own limit: 200 sleeps growing from 1 to
    // 32 ms, about 6.3 seconds.
    if (err != EAGAIN && ++other_errors < MAX_OTHER_SUBMIT_ERRORS)
      continue;
    fail(err);
    return;
  }
}

void AsyncWriterCB::write(const void *data, int size)
{
  if (fd < 0)
    return;
  checkFork();
  if (size < 0 || (!data && size))
    size = 0;
  if (state == STATE_IN_FLIGHT && aio_error(&request) != EINPROGRESS)
    complete();

  if (state == STATE_FAILED)
  {
    writeSync((const char *)data, size);
    reportFailure();
    return;
  }
  if (state == STATE_IN_FLIGHT)
  {
    // With a threshold of 4096 and 4000 bytes collected, a write of 200 does not fit: it waits,
    // then all 4200 bytes go out as one request.
    if (collecting.count + size <= threshold)
    {
      if (size)
        collecting.append(size, (const char *)data);
      return;
    }
    waitInFlight();
    if (state == STATE_FAILED)
    {
      writeSync((const char *)data, size);
      reportFailure();
      return;
    }
  }

  // No request is running here, so inFlight is empty and the swap hands the collected bytes over
  // without copying them. The new data follow them, which keeps the order.
  DynTab<char> t = static_cast<DynTab<char> &&>(inFlight);
  inFlight = static_cast<DynTab<char> &&>(collecting);
  collecting = static_cast<DynTab<char> &&>(t);
  collecting.clear();
  if (size)
    inFlight.append(size, (const char *)data);
  if (inFlight.count)
    submit();
  reportFailure();
}

int AsyncWriterCB::tell()
{
  // Bytes in flight are added separately because fileOffset does not include them until
  // complete().
  int64_t pending = state == STATE_IN_FLIGHT ? inFlight.count : 0;
  return int(pending + fileOffset + collecting.count);
}

void AsyncWriterCB::poll()
{
  if (fd >= 0)
    checkFork();
  if (state == STATE_IN_FLIGHT && aio_error(&request) != EINPROGRESS)
    complete();
  reportFailure();
}

void AsyncWriterCB::flush()
{
  if (fd < 0)
    return;
  checkFork();
  // Waiting first matters: with a request still running, the empty write() below would merely
  // return and leave the collected bytes where they are.
  waitInFlight();
  if (collecting.count)
  {
    write(nullptr, 0);
    waitInFlight();
  }
  reportFailure();
}

// The caller owns the returned writer and deletes it; null means the file could not be opened.
AsyncWriterCB *create_async_writer(const char *path, int buffer_size, bool append)
{
  AsyncWriterCB *w = new AsyncWriterCB(buffer_size);
  if (!w->open(path, append))
  {
    delete w;
    return nullptr;
  }
  return w;
}

AsyncWriterCB *create_async_writer_temp(char *templ, int buffer_size)
{
  AsyncWriterCB *w = new AsyncWriterCB(buffer_size);
  if (!w->openTemp(templ))
  {
    delete w;
    return nullptr;
  }
  return w;
}
