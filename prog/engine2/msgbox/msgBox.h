#pragma once
// Modal message boxes. A presenter set by the host shows a box and answers
// which button was chosen; the default presenter is headless: it logs the box
// and answers a queued or a default button. Boxes are shown on the main thread
// only: a request from another thread waits for the main thread's delayed-action
// queue.

// Button sets by the low four bits of the flags.
enum
{
  GUI_MB_OK = 0,
  GUI_MB_OK_CANCEL = 1,
  GUI_MB_YES_NO = 2,
  GUI_MB_RETRY_CANCEL = 3,
  GUI_MB_ABORT_RETRY_IGNORE = 4,
  GUI_MB_YES_NO_CANCEL = 5,
  GUI_MB_CANCEL_TRY_CONTINUE = 6,
};

// Answers of mac_message_box.
enum
{
  GUI_MB_FAIL = -1,
  GUI_MB_BUTTON_1 = 1,
  GUI_MB_BUTTON_2 = 2,
  GUI_MB_BUTTON_3 = 3,
};

// Alert styles.
enum
{
  MSGBOX_STYLE_WARNING = 0,
  MSGBOX_STYLE_INFORMATIONAL = 1,
  MSGBOX_STYLE_CRITICAL = 2,
};

struct MsgBoxRequest
{
  const char *message;     // the bold line (the caption of mac_message_box)
  const char *informative; // the text below it ("" for the plain alerts)
  const char *const *buttons;
  int count;
  int style;
  bool sheet; // sized as a sheet (mac_message_box) rather than a plain alert
};

// Answers the 1-based button chosen (anything else counts as the third).
typedef int (*msgbox_presenter_t)(const MsgBoxRequest &request);

// Installs the presenter (null: the headless one). Answers the previous one.
msgbox_presenter_t set_msgbox_presenter(msgbox_presenter_t presenter);
msgbox_presenter_t headless_msgbox_presenter();

// Headless presenter: logs "[alert] CAPTION | TEXT | BUTTONS -> N" and answers
// the oldest queued answer, else the default (1).
void msgbox_queue_answer(int button);
void msgbox_set_default_answer(int button);

// Called with true before a box shows and false after it closed (the host
// suspends its hang watchdog there); null: none.
typedef void (*msgbox_modal_hook_t)(bool shown);
void set_msgbox_modal_hook(msgbox_modal_hook_t hook);

// Button labels for FLAGS: fills up to three labels and answers their count.
int msgbox_buttons_for_flags(int flags, const char *out[3]);
// Key of the button at POSITION (0-based): Return, "d", Escape; null beyond.
const char *msgbox_button_key(int position);
// The sheet's size from its laid-out size W x H and the screen's (0 x 0 when
// it has none): three times as wide as laid out over the height kept, never
// wider than half the screen, never taller than the screen less 100.
void msgbox_sheet_size(float w, float h, float screen_w, float screen_h, int &out_w, int &out_h);

// 1 for the first button, 2 for the second, 3 otherwise; -1 without showing
// anything when TEXT or CAPTION is missing.
int mac_message_box(const char *text, const char *caption, int flags);
int mac_message_box_internal(const char *text, const char *caption, int flags);

// Plain alerts (main thread): one "OK", or "Yes" and "No" (true for "Yes").
void showInfoAlert(const char *text);
void showErrorAlert(const char *text);
bool showYesNoAlert(const char *text);
