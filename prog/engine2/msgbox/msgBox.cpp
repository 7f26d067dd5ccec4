// Message boxes over the host's presenter; a box is only ever shown on the main thread.
#include "engine2/msgbox/msgBox.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "engine2/coreUtil/delayedAction.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string.h>
#include <string>

namespace
{
// Copies a worker's request keeps while the main thread shows it.
constexpr size_t TEXT_BYTES = 4096, CAPTION_BYTES = 512;
// How often a waiting worker looks whether its box was answered.
constexpr int WORKER_POLL_MS = 10;

// Guards queuedAnswers and defaultAnswer, which may be set from one thread while a box is answered
// on another.
std::mutex answerLock;
// Scripted answers, used oldest first, one for each box the headless presenter handles.
std::deque<int> queuedAnswers;
// Button positions in answers count from 1, so this picks the first button.
int defaultAnswer = 1;

// Takes a queued answer, or the default when the queue is empty, and does not check it against
// r.count. The lock is dropped before the text is built and logged.
int headless_presenter(const MsgBoxRequest &r)
{
  int answer;
  {
    std::lock_guard<std::mutex> l(answerLock);
    if (!queuedAnswers.empty())
    {
      answer = queuedAnswers.front();
      queuedAnswers.pop_front();
    }
    else
      answer = defaultAnswer;
  }
  std::string list;
  for (int i = 0; i < r.count; i++)
    list += (i ? "," : "") + std::string(r.buttons[i]);
  debug("[alert] %s | %s | %s -> %d", r.message, r.informative, list.c_str(), answer);
  return answer;
}

// Null stands for headless_presenter, which present() then falls back to.
std::atomic<msgbox_presenter_t> presenter{nullptr};
std::atomic<msgbox_modal_hook_t> modalHook{nullptr};

int present(const MsgBoxRequest &r)
{
  // Read once, so the same hook gets both the true and the false call even if another is installed
  // while the box is up.
  msgbox_modal_hook_t hook = modalHook.load();
  if (hook)
    hook(true);
  msgbox_presenter_t p = presenter.load();
  int answer = (p ? p : headless_presenter)(r);
  if (hook)
    hook(false);
  return answer;
}

int show_now(const char *text, const char *caption, int flags)
{
  const char *buttons[3];
  int count = msgbox_buttons_for_flags(flags, buttons);
  int answer = present(MsgBoxRequest{caption, text, buttons, count, MSGBOX_STYLE_CRITICAL, true});
  // Turns the 1-based position into a button code: for a yes/no box, answer 2 is "No" and gives
  // GUI_MB_BUTTON_2. Anything other than 1 or 2 gives GUI_MB_BUTTON_3.
  return answer == 1 ? GUI_MB_BUTTON_1 : answer == 2 ? GUI_MB_BUTTON_2 : GUI_MB_BUTTON_3;
}

// Carries a worker's request to the main thread. The texts are copied, but the answer is written
// through a pointer, so its target must still exist when perform() runs.
class MessageBoxAction final : public DelayedAction
{
public:
  MessageBoxAction(const char *t, const char *c, int f, int *a) : flags(f), answer(a)
  {
    // The arrays start zeroed and the last byte is never written, so longer text is cut to 4095
    // characters, or 511 for the caption, and stays terminated.
    strncpy(text, t, sizeof(text) - 1);
    strncpy(caption, c, sizeof(caption) - 1);
  }
  void perform() override { *answer = show_now(text, caption, flags); }

private:
  char text[TEXT_BYTES] = {};
  char caption[CAPTION_BYTES] = {};
  int flags;
  int *answer;
};

// Returns the raw 1-based position, not a GUI_MB code. The box is presented on the calling thread,
// so call it from the main thread.
int plain_alert(const char *text, int style, const char *const *buttons, int count)
{
  return present(MsgBoxRequest{text ? text : "", "", buttons, count, style, false});
}
} // namespace

// Returns the previous presenter so that the caller can put it back; null selects the headless
// one.
msgbox_presenter_t set_msgbox_presenter(msgbox_presenter_t p) { return presenter.exchange(p); }
msgbox_presenter_t headless_msgbox_presenter() { return headless_presenter; }

void msgbox_queue_answer(int button)
{
  std::lock_guard<std::mutex> l(answerLock);
  queuedAnswers.push_back(button);
}

void msgbox_set_default_answer(int button)
{
  std::lock_guard<std::mutex> l(answerLock);
  defaultAnswer = button;
}

void set_msgbox_modal_hook(msgbox_modal_hook_t hook) { modalHook = hook; }

// The low four bits of flags pick the button set, and an unknown value gives a lone "OK". Only as
// many entries of out as the returned count are written.
int msgbox_buttons_for_flags(int flags, const char *out[3])
{
  switch (flags & 0xF)
  {
    case GUI_MB_OK_CANCEL: out[0] = "OK", out[1] = "Cancel"; return 2;
    case GUI_MB_YES_NO: out[0] = "Yes", out[1] = "No"; return 2;
    case GUI_MB_RETRY_CANCEL: out[0] = "Retry", out[1] = "Cancel"; return 2;
    case GUI_MB_ABORT_RETRY_IGNORE: out[0] = "Abort", out[1] = "Retry", out[2] = "Ignore"; return 3;
    case GUI_MB_YES_NO_CANCEL: out[0] = "Yes", out[1] = "No", out[2] = "Cancel"; return 3;
    case GUI_MB_CANCEL_TRY_CONTINUE: out[0] = "Cancel", out[1] = "Try", out[2] = "Continue"; return 3;
    default: out[0] = "OK"; return 1;
  }
}

// position counts from 0 here, unlike the answers: Return for the first button, "d" for the
// second, Escape for the third, null outside that range.
const char *msgbox_button_key(int position)
{
  static const char *const keys[] = {"\r", "d", "\x1b"};
  return position >= 0 && position < 3 ? keys[position] : nullptr;
}

// Keeps three times the text's area while capping the height at screen_h - 100 and the width at
// half the screen. A 200 x 100 text on a 1000 x 800 screen has area 60000, so width 600 is cut to
// 500 and the height stays 100.
void msgbox_sheet_size(float w, float h, float screen_w, float screen_h, int &out_w, int &out_h)
{
  int max_w = int(screen_w * 0.5f);
  float max_h = screen_h - 100;
  float new_h = std::min(max_h, h);
  int area = int(3 * w * h);
  // The lower bound of 1 prevents a division by zero when the height truncates to 0.
  int width = int(float(area) / float(std::max(1, int(new_h))));
  out_w = std::min(width, max_w);
  out_h = int(new_h);
}

int mac_message_box(const char *text, const char *caption, int flags) { return mac_message_box_internal(text, caption, flags); }

int mac_message_box_internal(const char *text, const char *caption, int flags)
{
  debug("%s(%s, %s, %d)", "mac_message_box_internal", text ? text : "(null)", caption ? caption : "(null)", flags);
  if (!text || !caption)
  {
    debug("%s no text or caption", "mac_message_box_internal");
    return GUI_MB_FAIL;
  }
  if (is_on_main_thread())
    return show_now(text, caption, flags);
  debug("trying to show messahe box on main thread");
  // the action shows copies of the texts, cut to the buffers' sizes
  int answer = GUI_MB_BUTTON_3;
  // answer lives in this stack frame, and its starting value GUI_MB_BUTTON_3 is what the caller
  // gets if the action never writes to it.
  execute_delayed_action_on_main_thread(new MessageBoxAction(text, caption, flags, &answer), false, WORKER_POLL_MS);
  return answer;
}

void showInfoAlert(const char *text)
{
  const char *ok[] = {"OK"};
  plain_alert(text, MSGBOX_STYLE_INFORMATIONAL, ok, 1);
}

void showErrorAlert(const char *text)
{
  const char *ok[] = {"OK"};
  plain_alert(text, MSGBOX_STYLE_CRITICAL, ok, 1);
}

bool showYesNoAlert(const char *text)
{
  const char *yesNo[] = {"Yes", "No"};
  // Position 1 is "Yes"; every other answer counts as no.
  return plain_alert(text, MSGBOX_STYLE_WARNING, yesNo, 2) == 1;
}
