/*
 * Exercises the asynchronous file writer against real files under /tmp: bytes are written, then
 * flushed or the writer is destroyed, and the file is read back and compared. FlakyWriter
 * overrides the submission step so that refused requests can be produced on demand, which
 * separates a temporary refusal, where the writer retries, from a lasting one, where it goes
 * synchronous. Temporary names carry the process id and a tag, so parallel runs do not collide.
 * The content is checked only after a flush, close or delete, because until then bytes may still
 * be on their way.
 */
#include "engine2/ioSys/asyncWriter.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/timeUtil.h"
#include "tests/testUtil/logLines.h"
#include "tests/testUtil/readFile.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <optional>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
std::string temp_name(const char *tag)
{
  char buf[256];
  snprintf(buf, sizeof(buf), "/tmp/f2_async_%d_%s", int(getpid()), tag);
  return buf;
}

std::string file_text(const std::string &p)
{
  std::string s;
  return testutil::readFile(p, s) ? s : "<missing>";
}

// Returns -1 when the file cannot be examined, so a missing file differs from an empty one, which
// gives 0.
off_t file_size(const std::string &p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Fails submissions on demand to drive the back-off and fallback paths.
struct FlakyWriter : AsyncWriterCB
{
  // Counts down by one for each refused submission; at zero, requests go through to the real
  // implementation again.
  int failures = 0;
  int failErrno = EIO;
  // Counts refused attempts as well as successful ones, so tests can work out how many retries
  // took place.
  int submissions = 0;
  explicit FlakyWriter(int n) : AsyncWriterCB(n) {}
  int submitRequest(struct aiocb *cb) override
  {
    submissions++;
    if (failures > 0)
    {
      failures--;
      // Failure is signalled the way aio_write does it: -1 with the reason in errno. The errno
      // value decides whether the writer retries or gives up.
      errno = failErrno;
      return -1;
    }
    return AsyncWriterCB::submitRequest(cb);
  }
};
} // namespace

TEST(AsyncWriter, FlushPutsEveryAcceptedByteOnDisk)
{
  std::string p = temp_name("all.txt");
  mode_t old_mask = umask(0); // the file mode must be safe even then
  AsyncWriterCB *w = create_async_writer(p.c_str(), 64, false);
  umask(old_mask);
  ASSERT_NE(w, nullptr);
  std::string expected;
  for (int i = 0; i < 2000; i++)
  {
    // Lengths vary from 2 to 101 bytes, so some pieces fit the size of 64 given above and others
    // exceed it. For example, i = 62 gives 2 + 62 + 1 = 65 bytes.
    std::string piece = std::to_string(i) + std::string(size_t(i % 97), char('a' + i % 26)) + "\n";
    w->write(piece.data(), int(piece.size()));
    expected += piece;
    // The position counts accepted bytes at once, whether or not they have reached the file.
    ASSERT_EQ(w->tell(), int(expected.size()));
  }
  w->flush();
  EXPECT_EQ(file_text(p), expected);
  w->flush(); // idle and empty: returns at once
  EXPECT_FALSE(w->isSynchronous());
  delete w;
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u); // never group- or world-writable
  unlink(p.c_str());
}

TEST(AsyncWriter, AppendKeepsContentAndTruncateDoesNot)
{
  std::string p = temp_name("append.txt");
  FILE *fp = fopen(p.c_str(), "wb");
  fputs("earlier\n", fp);
  fclose(fp);
  AsyncWriterCB *w = create_async_writer(p.c_str(), 1024, true);
  ASSERT_NE(w, nullptr);
  w->write("later\n", 6);
  w->close();
  EXPECT_EQ(file_text(p), "earlier\nlater\n");
  // The same object can be opened again after close; with append off, the two earlier lines are
  // dropped.
  ASSERT_TRUE(w->open(p.c_str(), false));
  w->write("fresh", 5);
  delete w; // the destructor flushes
  EXPECT_EQ(file_text(p), "fresh");
  unlink(p.c_str());
}

TEST(AsyncWriter, FirstWriteIsSubmittedAtOnce)
{
  std::string p = temp_name("first.txt");
  AsyncWriterCB *w = create_async_writer(p.c_str(), 1024, false);
  ASSERT_NE(w, nullptr);
  w->write("x", 1);
  // no flush: polling alone must see the byte arrive
  for (int i = 0; i < 5000 && file_size(p) != 1; i++)
  {
    w->poll();
    sleep_ms(1);
  }
  EXPECT_EQ(file_size(p), 1);
  delete w;
  unlink(p.c_str());
}

TEST(AsyncWriter, TempFileAndMissingFolder)
{
  char templ[128];
  snprintf(templ, sizeof(templ), "/tmp/f2_async_tmp_XXXXXX");
  // The template is filled in place, so templ holds the real file name from here on and can be
  // used for reading and unlinking.
  AsyncWriterCB *w = create_async_writer_temp(templ, 16);
  ASSERT_NE(w, nullptr);
  w->write("temp", 4);
  delete w;
  EXPECT_EQ(file_text(templ), "temp");
  unlink(templ);
  EXPECT_EQ(create_async_writer("/nonexistent_f2_dir/x.txt", 16, false), nullptr);
}

TEST(AsyncWriter, EagainBacksOffAndLosesNothing)
{
  std::string p = temp_name("eagain.txt");
  FlakyWriter w(8);
  ASSERT_TRUE(w.open(p.c_str(), false));
  w.failures = 3;
  w.failErrno = EAGAIN;
  w.write("0123456789", 10);
  w.flush();
  // Three refusals plus the one accepted request make 4, so all ten bytes went out in a single
  // successful submission.
  EXPECT_EQ(w.submissions, 4);
  EXPECT_FALSE(w.isSynchronous());
  EXPECT_EQ(file_text(p), "0123456789");
  w.close();
  unlink(p.c_str());
}

TEST(AsyncWriter, FailureReportsOnceAndFallsBackToSynchronousWrites)
{
  std::string p = temp_name("fail.txt");
  FlakyWriter w(8);
  ASSERT_TRUE(w.open(p.c_str(), false));
  w.write("before ", 7);
  w.flush();
  std::optional<testutil::LogLines> log(std::in_place);
  // Far more failures than the writer has retries, so it must give up rather than outlast them.
  // The errno stays at the default EIO.
  w.failures = 1000;
  w.write("lost? ", 6);
  // Already true before any flush: the retries run out within the write call itself.
  EXPECT_TRUE(w.isSynchronous());
  w.write("no. ", 4);
  w.write("after", 5);
  w.flush();
  const std::vector<std::string> lines = log->lines();
  log.reset();
  // One submission for the first text, then 17 refused attempts for the second. The later writes
  // add none, since synchronous mode bypasses submitRequest.
  EXPECT_EQ(w.submissions, 1 + 17);
  EXPECT_EQ(file_text(p), "before lost? no. after");
  // 7 + 6 + 4 + 5 bytes: the refused piece is counted once, not once per attempt.
  EXPECT_EQ(w.tell(), 22);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("async file writer: write failed (errno 5", 0), 0u) << lines[0];
  w.close();
  unlink(p.c_str());
}

TEST(AsyncWriter, DeviceFullIsReportedOnce)
{
  // On Linux this device accepts an open but fails writes with "no space left", so the error comes
  // from the write itself and not from the submission.
  AsyncWriterCB *w = create_async_writer("/dev/full", 8, false);
  if (!w)
    GTEST_SKIP() << "no /dev/full";
  std::optional<testutil::LogLines> log(std::in_place);
  for (int i = 0; i < 10; i++)
    w->write("data", 4);
  w->flush();
  const std::vector<std::string> lines = log->lines();
  log.reset();
  EXPECT_TRUE(w->isSynchronous());
  EXPECT_EQ(lines.size(), 1u);
  delete w;
}

TEST(AsyncWriter, WorksInForkedChild)
{
  std::string p = temp_name("fork.txt");
  {
    // the parent uses asynchronous writes first
    AsyncWriterCB *w = create_async_writer(temp_name("fork_parent.txt").c_str(), 16, false);
    ASSERT_NE(w, nullptr);
    w->write("parent", 6);
    delete w;
    unlink(temp_name("fork_parent.txt").c_str());
  }
  // fork copies only the calling thread, so any helper threads started for the parent's writes do
  // not exist in the child. The child's writer must still work.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    alarm(20); // a hang ends the child instead of the suite
    AsyncWriterCB *w = create_async_writer(p.c_str(), 16, false);
    if (!w)
      _exit(2);
    for (int i = 0; i < 100; i++)
      w->write("0123456789", 10);
    w->flush();
    delete w;
    // Exit code 3 means a wrong file size and 2 a writer that could not be created. _exit leaves
    // without running the exit handlers and test teardown inherited from the parent.
    _exit(file_size(p) == 1000 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(file_size(p), 1000);
  unlink(p.c_str());
}
