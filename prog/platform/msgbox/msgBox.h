#pragma once
// Modal message boxes. Linux has no alert of its own here: a presenter set by
// the host shows the box and answers which button was chosen.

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

// Shows CAPTION as the message and TEXT as the informative text; BUTTONS holds
// COUNT labels, first button first. Answers the 1-based button chosen.
typedef int (*msgbox_presenter_t)(const char *text, const char *caption, const char *const *buttons, int count);

// Installs the presenter (null: the default, which writes the box to standard
// error and answers the first button). Answers the previous one.
msgbox_presenter_t set_msgbox_presenter(msgbox_presenter_t presenter);

// Button labels for FLAGS: fills up to three labels and answers their count.
int msgbox_buttons_for_flags(int flags, const char *out[3]);

// 1 for the first button, 2 for the second, 3 otherwise; -1 without showing
// anything when TEXT or CAPTION is missing. Off the main thread the box is
// handed to the main thread's delayed-action queue and the call waits.
int mac_message_box(const char *text, const char *caption, int flags);
