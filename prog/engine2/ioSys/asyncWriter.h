#pragma once
// Double-buffered output stream over asynchronous file writes.

#include <aio.h>
#include "engine2/coreUtil/dynTab.h"
#include "engine2/ioSys/genIo.h"

// Sequential output stream over POSIX asynchronous writes, double-buffered:
// new data collect while the previous buffer is being written. After a write
// failure it reports once in the log and continues with synchronous writes.
class AsyncWriterCB : public IGenSave
{
public:
  explicit AsyncWriterCB(int buffer_size);
  ~AsyncWriterCB() override;
  AsyncWriterCB(const AsyncWriterCB &) = delete;
  AsyncWriterCB &operator=(const AsyncWriterCB &) = delete;

  bool open(const char *path, bool append);
  // The template receives the unique name.
  bool openTemp(char *templ);
  void close();
  // Finishes a completed request; never waits.
  void poll();

  void write(const void *data, int size) override;
  // bytes accepted so far (written, in flight or collecting) plus the start offset
  int tell() override;
  // sets the file offset of the next write; moves nothing already queued
  void seekTo(int position) override { fileOffset = position; }
  void seekToEnd(int) override {}
  const char *getStreamName() override { return ""; }
  void beginBlock() override {}
  void endBlock(unsigned) override {}
  int blockLevel() override { return 0; }
  void flush() override;

  bool isOpen() const { return fd >= 0; }
  // true once a failure switched the writer to synchronous writes
  bool isSynchronous() const { return state == STATE_FAILED; }

protected:
  enum
  {
    STATE_IDLE = -1,
    STATE_IN_FLIGHT = 0,
    STATE_FAILED = 1,
  };
  int state = STATE_IDLE;
  int unused16 = 16;
  int fd = -1;
  int fileOffset = 0;
  int threshold;
  DynTab<char> inFlight;
  DynTab<char> collecting;
  struct aiocb request;
  bool reportPending = false;
  bool reported = false;
  int failureErrno = 0;

  // Starts one asynchronous write; answers 0 or -1 with errno set.
  virtual int submitRequest(struct aiocb *cb);

  void complete();
  void waitInFlight();
  void submit();
  void fail(int err);
  void writeSync(const char *data, int64_t size);
  void reportFailure();
  void resetState();
  void checkFork();
};

AsyncWriterCB *create_async_writer(const char *path, int buffer_size, bool append);
AsyncWriterCB *create_async_writer_temp(char *templ, int buffer_size);
