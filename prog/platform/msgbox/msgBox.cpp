// Message boxes over the host's presenter; the box is always shown on the main thread.
#include "platform/msgbox/msgBox.h"

#include "engine2/coreUtil/delayedAction.h"
#include "engine2/base/platformInfo.h"

#include <atomic>
#include <stdio.h>

namespace
{
// Shows a message box through a replaceable presenter function and maps its answer to a button
// constant. mac_message_box calls show_now directly on the main thread; elsewhere it queues a
// MessageBoxAction that runs show_now there and writes the answer back through a pointer. The
// presenter is the one piece of shared state, held in an atomic.
int default_presenter(const char *text, const char *caption, const char *const *buttons, int count)
{
  fprintf(stderr, "%s\n%s\n", caption, text);
  return 1;
}

std::atomic<msgbox_presenter_t> presenter{nullptr};

int show_now(const char *text, const char *caption, int flags)
{
  // Entries from count onwards stay unset, so a presenter must not read past count.
  const char *buttons[3];
  int count = msgbox_buttons_for_flags(flags, buttons);
  msgbox_presenter_t p = presenter.load();
  int answer = (p ? p : default_presenter)(text, caption, buttons, count);
  // An answer other than 1 or 2 becomes the third button, even when the box has fewer.
  return answer == 1 ? GUI_MB_BUTTON_1 : answer == 2 ? GUI_MB_BUTTON_2 : GUI_MB_BUTTON_3;
}

class MessageBoxAction final : public DelayedAction
{
public:
  // Keeps the bare pointers without copying, so the texts and the answer must outlive perform.
  MessageBoxAction(const char *t, const char *c, int f, int *a) : text(t), caption(c), flags(f), answer(a) {}
  void perform() override { *answer = show_now(text, caption, flags); }

private:
  const char *text, *caption;
  int flags;
  int *answer;
};
} // namespace

// The swap is atomic, and the returned presenter can be passed in again later to restore it.
msgbox_presenter_t set_msgbox_presenter(msgbox_presenter_t p) { return presenter.exchange(p); }

int msgbox_buttons_for_flags(int flags, const char *out[3])
{
  // Higher bits are ignored: 0x14 selects set 4, Abort, Retry and Ignore. Values without a case
  // get a single OK.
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

int mac_message_box(const char *text, const char *caption, int flags)
{
  if (!text || !caption)
    return GUI_MB_FAIL;
  if (is_on_main_thread())
    return show_now(text, caption, flags);
  // the waiting caller keeps the texts and the answer alive until the action ran
  int answer = GUI_MB_BUTTON_3;
  execute_delayed_action_on_main_thread(new MessageBoxAction(text, caption, flags, &answer), false, 1);
  return answer;
}
