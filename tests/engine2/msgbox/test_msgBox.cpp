/*
 * Drives the message boxes through a replaceable presenter, so no window opens: the fake one
 * records what it was asked to show and returns a chosen answer. The tests follow a request from
 * flags to buttons, from the presented answer to the result, and from a worker thread to the main
 * thread. They also cover the mode without a presenter, where boxes are logged and answered from a
 * queue. The recording variables are shared, so a guard object clears the recorded text and puts
 * the old presenter back.
 */
#include "engine2/msgbox/msgBox.h"

#include "engine2/base/platformInfo.h"
#include "engine2/coreUtil/delayedAction.h"
#include "tests/engine2/engineLogLines.h"

#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>

namespace
{
std::string shown;
int answer = 1;
int style = -1;
bool sheet = false;
std::atomic<bool> shownOnMain{false};
std::string hookCalls;

// Records message, informative text and buttons in one string. mac_message_box passes its caption
// as the message and its text as the informative part, so ("t", "c", 0) is recorded as "c|t|OK".
int record(const MsgBoxRequest &r)
{
  shown = std::string(r.message) + "|" + r.informative + "|";
  for (int i = 0; i < r.count; i++)
    shown += (i ? "," : "") + std::string(r.buttons[i]);
  style = r.style;
  sheet = r.sheet;
  shownOnMain = is_on_main_thread();
  hookCalls += "show ";
  return answer;
}

struct Presenter
{
  msgbox_presenter_t old;
  explicit Presenter(msgbox_presenter_t p = record)
  {
    // The constructing thread becomes the main thread, the one on which boxes are presented
    // directly.
    remember_main_thread();
    old = set_msgbox_presenter(p);
    shown.clear();
    hookCalls.clear();
    // style, sheet and shownOnMain are not reset and keep their values from the last box shown.
    answer = 1;
  }
  ~Presenter() { set_msgbox_presenter(old); }
};
} // namespace

TEST(MsgBox, ButtonsByFlags)
{
  // The low four bits choose the buttons: 0x12 counts as 2 and 256 | 4 as 4. Unassigned values
  // fall back to OK; 11 shows that four bits are used, since three would turn it into 3, Retry and
  // Cancel.
  struct Case
  {
    int flags;
    const char *buttons;
  } cases[] = {{0, "OK"}, {1, "OK,Cancel"}, {2, "Yes,No"}, {3, "Retry,Cancel"}, {4, "Abort,Retry,Ignore"}, {5, "Yes,No,Cancel"},
    {6, "Cancel,Try,Continue"}, {7, "OK"}, {8, "OK"}, {11, "OK"}, {15, "OK"}, {0x12, "Yes,No"}, {256 | 4, "Abort,Retry,Ignore"}};
  Presenter p;
  for (const Case &c : cases)
  {
    EXPECT_EQ(mac_message_box("t", "c", c.flags), 1);
    EXPECT_EQ(shown, std::string("c|t|") + c.buttons) << c.flags;
    EXPECT_EQ(style, MSGBOX_STYLE_CRITICAL);
    EXPECT_TRUE(sheet);
  }
}

TEST(MsgBox, KeysByPosition)
{
  EXPECT_STREQ(msgbox_button_key(0), "\r");
  EXPECT_STREQ(msgbox_button_key(1), "d");
  EXPECT_STREQ(msgbox_button_key(2), "\x1b");
  EXPECT_EQ(msgbox_button_key(3), nullptr);
  // a two-button set never gets Escape
  const char *b[3];
  EXPECT_EQ(msgbox_buttons_for_flags(GUI_MB_YES_NO, b), 2);
}

TEST(MsgBox, AnswersAndMissingTexts)
{
  Presenter p;
  // Answers 1 and 2 pass through and anything else becomes 3, even 0 or -1 on a two-button box.
  struct Case
  {
    int flags, presented, result;
  } cases[] = {{4, 1, 1}, {4, 2, 2}, {4, 3, 3}, {6, 1, 1}, {6, 3, 3}, {6, 7, 3}, {2, 0, 3}, {2, -1, 3}};
  for (const Case &c : cases)
  {
    answer = c.presented;
    EXPECT_EQ(mac_message_box("t", "c", c.flags), c.result) << c.flags << " " << c.presented;
  }
  engine_test::LogCapture log(true);
  shown.clear();
  // A null text or caption returns -1 before the presenter is reached, while an empty caption is
  // accepted.
  EXPECT_EQ(mac_message_box("t", nullptr, 1), -1);
  EXPECT_EQ(mac_message_box(nullptr, "c", 1), -1);
  EXPECT_EQ(shown, ""); // nothing was shown
  EXPECT_TRUE(log.has("mac_message_box_internal(t, (null), 1)"));
  EXPECT_TRUE(log.has("mac_message_box_internal no text or caption"));
  // only missing texts are refused
  answer = 2;
  EXPECT_EQ(mac_message_box("text", "", 1), 2);
  EXPECT_EQ(shown, "|text|OK,Cancel");
}

TEST(MsgBox, WorkerWaitsForTheMainThreadAndGetsItsAnswer)
{
  Presenter p;
  answer = 2;
  engine_test::LogCapture log(true);
  // Longer than the handover to the main thread can carry: 4095 characters arrive, which is 4096
  // bytes with the terminator.
  std::string longText(5000, 'x');
  std::atomic<int> result{0};
  std::thread worker([&] { result = mac_message_box(longText.c_str(), "caption", 2); });
  // The worker blocks until this thread performs the queued action, so joining it first would
  // deadlock. A result of 0 can stand for "not yet answered" because the answer here is 2.
  while (!result)
    perform_delayed_actions();
  worker.join();
  EXPECT_EQ(result, 2);
  EXPECT_EQ(shown, "caption|" + std::string(4095, 'x') + "|Yes,No");
  EXPECT_TRUE(shownOnMain);
  EXPECT_TRUE(log.has("trying to show messahe box on main thread"));
}

TEST(MsgBox, HeadlessPresenterLogsAndAnswersQueuedThenDefault)
{
  Presenter p(nullptr);
  engine_test::LogCapture log(true);
  // Queued answers are used in the order they were added. Once the queue is empty, the third box
  // gets the default of 1.
  msgbox_queue_answer(3);
  msgbox_queue_answer(2);
  EXPECT_EQ(mac_message_box("t", "c", GUI_MB_ABORT_RETRY_IGNORE), 3);
  EXPECT_EQ(mac_message_box("t", "c", GUI_MB_YES_NO), 2);
  EXPECT_EQ(mac_message_box("t", "c", GUI_MB_YES_NO), 1);
  msgbox_set_default_answer(2);
  EXPECT_FALSE(showYesNoAlert("sure?"));
  // The default outlives this test, so it is put back to 1.
  msgbox_set_default_answer(1);
  EXPECT_TRUE(log.has("[alert] c | t | Abort,Retry,Ignore -> 3"));
  EXPECT_TRUE(log.has("[alert] c | t | Yes,No -> 2"));
  EXPECT_TRUE(log.has("[alert] c | t | Yes,No -> 1"));
  EXPECT_TRUE(log.has("[alert] sure? |  | Yes,No -> 2"));
}

TEST(MsgBox, PlainAlertsStylesButtonsAndModalHook)
{
  Presenter p;
  // Static so that the lambda can use it without a capture.
  static std::string calls;
  calls.clear();
  set_msgbox_modal_hook([](bool on) { calls += on ? "on " : "off "; });
  showInfoAlert("info");
  EXPECT_EQ(shown, "info||OK");
  EXPECT_EQ(style, MSGBOX_STYLE_INFORMATIONAL);
  EXPECT_FALSE(sheet);
  showErrorAlert("bad");
  EXPECT_EQ(shown, "bad||OK");
  EXPECT_EQ(style, MSGBOX_STYLE_CRITICAL);
  answer = 1;
  EXPECT_TRUE(showYesNoAlert("q"));
  EXPECT_EQ(style, MSGBOX_STYLE_WARNING);
  answer = 2;
  EXPECT_FALSE(showYesNoAlert("q"));
  EXPECT_EQ(shown, "q||Yes,No");
  mac_message_box("t", "c", 0);
  set_msgbox_modal_hook(nullptr);
  // Five boxes were shown, each with one on before it and one off after it.
  EXPECT_EQ(calls, "on off on off on off on off on off ");
}

TEST(MsgBox, SheetSize)
{
  // The expected widths follow three times the area divided by the height: 3 * 240000 / 980 gives
  // 734, while dividing first would truncate to 244 and give 732. In the fractional case the area
  // 5050.125 becomes 5050, and 3 * 5050 / 50 = 303.
  struct Case
  {
    float w, h, sw, sh;
    int outW, outH;
  } cases[] = {
    {300, 100, 1920, 1080, 900, 100},     // three times as wide
    {420, 150, 1920, 1080, 960, 150},     // capped at half the screen
    {200, 1200, 1920, 1080, 734, 980},    // height capped at the screen less 100, width grows
    {100.5f, 50.25f, 1000, 700, 303, 50}, // area and height truncated before the division
    {300, 100, 0, 0, 0, -100},            // no screen
  };
  for (const Case &c : cases)
  {
    int w = 0, h = 0;
    msgbox_sheet_size(c.w, c.h, c.sw, c.sh, w, h);
    EXPECT_EQ(w, c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.outH) << c.w << "x" << c.h;
  }
}
