/*
 * Checks the wording, the seriousness and the destination of DataBlock error reports. A report
 * goes to the current thread's pipe if there is one; otherwise a serious one ends the process and
 * a lenient one becomes a log line. Static switches decide the seriousness for each kind of error,
 * and a robust flag on the store softens some reports and silences those without a pipe. Tests
 * that change the switches must put them back, since they are shared by the whole process.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/engine2/ioSys/dataBlock/blkTestUtil.h"

TEST(BlkErrors, PipeTexts)
{
  DataBlock root;
  DataBlock *b = root.addNewBlock("b");
  b->addInt("v", 1);
  RecordingPipe pipe;
  EXPECT_EQ(b->getStr("p"), nullptr);
  // Setting by index fails on a type mismatch and leaves the int alone, while the same call by
  // name below returns the param's index.
  EXPECT_FALSE(b->setReal(0u, 1.f));
  EXPECT_EQ(b->getInt("v"), 1);
  ASSERT_EQ(pipe.msgs.size(), 2u);
  EXPECT_EQ(pipe.msgs[0].text, "BLK param missing: block='b', param='p' in file <unknown> (req type: string)");
  EXPECT_TRUE(pipe.msgs[0].serious);
  EXPECT_EQ(pipe.msgs[1].text, "BLK param 'v' (type real) already exists with type int in file <unknown>, block 'b'");
  EXPECT_TRUE(pipe.msgs[1].serious);

  // by name: index returned, int unchanged
  EXPECT_EQ(b->setReal("v", 2.f), 0);
  EXPECT_EQ(b->getInt("v"), 1);
  // the defaulted getter never reports
  EXPECT_STREQ(b->getStr("p", "d"), "d");
  // The third message comes from setReal by name; the getter with a default added none.
  EXPECT_EQ(pipe.msgs.size(), 3u);
}

TEST(BlkErrors, ReportTexts)
{
  DataBlock b;
  // Reports that take no file argument get the name from the store.
  b.store->setSourceFileName("f.blk");
  b.addInt("i", 1);
  int iid = b.getNameId("i");
  RecordingPipe pipe;
  b.reportFileError("f.blk", "BLK not found");
  b.reportReadError("f.blk", nullptr);
  b.reportReadError("f.blk", "obsolete text BLK in stream");
  // The expected version is passed first and the found one second, the reverse of their order in
  // the text.
  b.reportWrongFormat("f.blk", 3, 2);
  b.reportParseError(nullptr, 4, "syntax error", "");
  b.reportInvalidValue("x", "1 y", DataBlock::TYPE_INT, "t.blk", 1);
  b.reportTypeChange(iid, DataBlock::TYPE_INT64, DataBlock::TYPE_INT);
  b.reportTypeChange(iid, DataBlock::TYPE_REAL, DataBlock::TYPE_INT);
  // Type 20 is outside the known range, so the text falls back to an unknown type name.
  b.reportWrongType(-1, iid, DataBlock::TYPE_REAL, 20);
  // Too wide for an int, so the report about reading it with getInt shows the full value in hex.
  b.addInt64("l", int64_t(0x123456789LL));
  b.reportWrongType(-1, b.getNameId("l"), DataBlock::TYPE_INT, DataBlock::TYPE_INT64);
  std::vector<RecordingPipe::Msg> expect = {
    {"BLK not found: 'f.blk'", true},
    {"BLK read error, 'f.blk'", true},
    {"obsolete text BLK in stream, 'f.blk'", true},
    {"BLK wrong format: 2, expected 3, 'f.blk'", true},
    {"BLK error '<unknown>',4: syntax error:\n\nunknown\n", true},
    {"BLK invalid x (type int) value in line 1 of 't.blk': '1 y'", true},
    {"BLK deprecated type change for param 'i' from int to int64 (even if allowVarTypeChange=true) in block '(null)'\n in file "
     "'f.blk'",
      false},
    {"BLK param 'i' (type real) already exists with type int in file <f.blk>, block '(null)'", true},
    {"BLK param wrong type: block='(null)', param='i'\nQueried <real(r)> but type is <unknown(err)>\nin file 'f.blk'", false},
    {"BLK getInt() for int64=0x123456789: block='(null)', param='l'\nin file 'f.blk'", false},
  };
  ASSERT_EQ(pipe.msgs.size(), expect.size());
  for (size_t i = 0; i < expect.size(); i++)
  {
    EXPECT_EQ(pipe.msgs[i].text, expect[i].text) << i;
    EXPECT_EQ(pipe.msgs[i].serious, expect[i].serious) << i;
  }
}

TEST(BlkErrors, RobustModeAndSwitches)
{
  DataBlock b;
  DataBlock::setLoadFlags(b, 1);
  EXPECT_EQ(DataBlock::getLoadFlags(b), 1u);
  DataBlock::setLoadFlags(b, 3);
  EXPECT_EQ(DataBlock::getLoadFlags(b), 3u);
  DataBlock::clearLoadFlags(b, 1);
  // Clearing flag 1 drops the second bit as well: 3 becomes 0, not 2.
  EXPECT_EQ(b.store->flags & 3u, 0u);
  DataBlock::setLoadFlags(b, 1);

  {
    // silent without a pipe: no log line, no fatal path
    LogCapture log;
    // The switches are at their serious defaults here, so without the robust flag this call would
    // end the process.
    EXPECT_EQ(b.getInt("missing"), 0);
    b.reportParseError("f", 1, "m", "x");
    EXPECT_TRUE(log.lines.empty());
  }
  {
    // with a pipe the robust store still reports; detail read errors are never serious there
    RecordingPipe pipe;
    b.getInt("missing");
    b.reportReadError("f", "detail");
    b.reportWrongFormat("f", 3, 1);
    ASSERT_EQ(pipe.msgs.size(), 3u);
    EXPECT_TRUE(pipe.msgs[0].serious);
    EXPECT_FALSE(pipe.msgs[1].serious);
    EXPECT_FALSE(pipe.msgs[2].serious);
  }
  {
    LenientSwitches lenient;
    RecordingPipe pipe;
    DataBlock c;
    c.getInt("missing");
    ASSERT_EQ(pipe.msgs.size(), 1u);
    EXPECT_FALSE(pipe.msgs[0].serious);
  }
}

TEST(BlkErrors, ScopesNestPerThread)
{
  RecordingPipe outer;
  {
    // A null reporter does not hide the outer one; the scope leaves it in place.
    DataBlock::ErrorReporterScope inner(nullptr);
    EXPECT_EQ(DataBlock::currentErrorReporter(), &outer);
  }
  EXPECT_EQ(DataBlock::currentErrorReporter(), &outer);
  // Starts as a dummy non-null value that is not dereferenced, so a null afterwards proves the
  // thread wrote it.
  DataBlock::IErrorReporterPipe *other = (DataBlock::IErrorReporterPipe *)1;
  std::thread([&] { other = DataBlock::currentErrorReporter(); }).join();
  EXPECT_EQ(other, nullptr);
  {
    // The new thread has no pipe, so a serious report would end the process; lenient switches turn
    // it into one log line.
    LenientSwitches lenient;
    LogCapture log;
    std::thread([] {
      DataBlock b;
      b.getInt("nope");
    }).join();
    EXPECT_TRUE(outer.msgs.empty());
    EXPECT_EQ(log.lines.size(), 1u);
  }
}

TEST(BlkErrors, MissingParamWithoutPipe)
{
  DataBlock root;
  root.addNewBlock("b");
  // defaults: serious, no pipe -> the fatal path ends the process with code 1
  EXPECT_EXIT({ root.getBlock(0u)->getInt("p"); }, ::testing::ExitedWithCode(1), "");

  bool saved = DataBlock::seriousMissingParams;
  DataBlock::seriousMissingParams = false;
  LogCapture log;
  EXPECT_EQ(root.getBlock(0u)->getInt("p"), 0);
  DataBlock::seriousMissingParams = saved;
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].level, 1);
  EXPECT_EQ(log.lines[0].text, "BLK param missing: block='b', param='p' in file <unknown> (req type: int)");
}

TEST(BlkErrors, EachSwitchDecidesItsReports)
{
  // Pairs a switch with an action that causes exactly one report of the kind it governs.
  struct Case
  {
    bool *sw;
    void (*report)(DataBlock &b);
  } cases[] = {
    {&DataBlock::seriousReadErrors, [](DataBlock &b) { b.reportFileError("f", "BLK not found"); }},
    {&DataBlock::seriousParseErrors, [](DataBlock &b) { b.loadText("a:i=x", 5, "t.blk"); }},
    {&DataBlock::seriousTypeConflicts,
      [](DataBlock &b) {
        // The second add uses the same name with another type, which is the conflict to be
        // reported.
        b.addInt("a", 1);
        b.addReal("a", 1);
      }},
    {&DataBlock::seriousMissingParams, [](DataBlock &b) { b.getInt("nope"); }},
  };
  for (const Case &c : cases)
    for (bool on : {true, false})
    {
      // The old value goes back right after the report, before the ASSERT that could leave the
      // test early.
      bool saved = *c.sw;
      *c.sw = on;
      RecordingPipe pipe;
      DataBlock b;
      c.report(b);
      *c.sw = saved;
      ASSERT_EQ(pipe.msgs.size(), 1u);
      EXPECT_EQ(pipe.msgs[0].serious, on) << pipe.msgs[0].text;
    }
  // without a pipe a serious parse error ends the process, a lenient one is a log line
  EXPECT_EXIT(
    {
      DataBlock b;
      b.loadText("a:i=x", 5, "t.blk");
    },
    ::testing::ExitedWithCode(1), "");
  // From here the same bad text is parsed in this process, since the lenient path returns false
  // instead of exiting.
  LenientSwitches lenient;
  LogCapture log;
  DataBlock b;
  EXPECT_FALSE(b.loadText("a:i=x", 5, "t.blk"));
  EXPECT_TRUE(log.has(1, "BLK invalid a (type int) value in line 1 of 't.blk': 'x'"));
}
