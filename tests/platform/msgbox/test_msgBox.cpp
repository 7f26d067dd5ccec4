/*
 * Checks the message box call with a recording presenter in place of a real window. A test first
 * builds a Presenter, which installs the recorder and resets the shared text and preset answer,
 * then calls the box and compares its result and the recorded string. The last test calls from a
 * worker thread while the main thread runs delayed actions.
 */
#include "platform/msgbox/msgBox.h"

#include "engine2/coreUtil/delayedAction.h"
#include "engine2/base/platformInfo.h"

#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>

namespace
{
std::string shown;
int answer = 1;
std::atomic<bool> shownOnMain{false};

int record(const char *text, const char *caption, const char *const *buttons, int count)
{
  shown = std::string(caption) + "|" + text + "|";
  for (int i = 0; i < count; i++)
    shown += (i ? "," : "") + std::string(buttons[i]);
  shownOnMain = is_on_main_thread();
  return answer;
}

struct Presenter
{
  msgbox_presenter_t old;
  Presenter()
  {
    remember_main_thread();
    old = set_msgbox_presenter(record);
    shown.clear();
    answer = 1;
  }
  ~Presenter() { set_msgbox_presenter(old); }
};
} // namespace

TEST(MsgBox, ButtonsByFlags)
{
  // The expected labels for 0x12 equal those for 2, so the higher bit changes nothing; 7 and 15
  // fall back to OK.
  struct Case
  {
    int flags;
    const char *buttons;
  } cases[] = {{0, "OK"}, {1, "OK,Cancel"}, {2, "Yes,No"}, {3, "Retry,Cancel"}, {4, "Abort,Retry,Ignore"}, {5, "Yes,No,Cancel"},
    {6, "Cancel,Try,Continue"}, {7, "OK"}, {15, "OK"}, {0x12, "Yes,No"}};
  Presenter p;
  for (const Case &c : cases)
  {
    EXPECT_EQ(mac_message_box("t", "c", c.flags), 1);
    EXPECT_EQ(shown, std::string("c|t|") + c.buttons) << c.flags;
  }
}

TEST(MsgBox, AnswersAndMissingTexts)
{
  Presenter p;
  struct Case
  {
    int presented, result;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {7, 3}, {0, 3}, {-1, 3}};
  for (const Case &c : cases)
  {
    answer = c.presented;
    EXPECT_EQ(mac_message_box("t", "c", 4), c.result) << c.presented;
  }
  shown.clear();
  EXPECT_EQ(mac_message_box(nullptr, "c", 1), -1);
  EXPECT_EQ(mac_message_box("t", nullptr, 1), -1);
  EXPECT_EQ(shown, ""); // nothing was shown
}

TEST(MsgBox, OffMainThreadWaitsForTheMainThread)
{
  Presenter p;
  answer = 2;
  std::atomic<int> result{0};
  std::thread worker([&] { result = mac_message_box("text", "caption", 2); });
  // Joining before this loop would deadlock: the worker waits for an answer that only the main
  // thread can present.
  while (!result)
    perform_delayed_actions();
  worker.join();
  EXPECT_EQ(result, 2);
  EXPECT_EQ(shown, "caption|text|Yes,No");
  EXPECT_TRUE(shownOnMain);
}
