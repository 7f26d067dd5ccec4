#pragma once
// Shared inner operations of the engine's files.
#include "platform/sciter/engine/engineWindow.h"

namespace skengine
{
bool window_alive(const Window *w);
HWINDOW handle_of(Window *w);
uint64_t now_ms();
void set_log_sink(SciterLogSink *sink, void *param);

unsigned control_type(const SkDomNode *n);
void get_value(const SkDomNode *n, NodeValue &v);
void set_value(SkDomNode *n, const NodeValue &v);
void set_focus(Window *w, SkDomNode *n);
void check_radio(SkDomNode *radio);
SkDomNode *find_option(SkDomNode *select, const std::string &value);
void select_option(SkDomNode *select, SkDomNode *option);
// Sets and clears state bits, moving the window's focus with STATE_FOCUS; notifies a change.
void set_state_bits(SkDomNode *n, unsigned set, unsigned clear);
// ASCII lower case.
std::string lower(std::string s);
// The attribute's value; empty when it is missing.
std::string attr_or_empty(const SkDomNode *n, const char *name);

// One control command (see engineControlLine.cpp): 0 done, 1 unknown command, 2 bad arguments (with a reply).
int control_line(Window *w, const char *line, LPCSTR_RECEIVER *rcv, void *param);

void attach_behavior(SkDomNode *n, ElementEventProc *proc, void *tag);
void detach_behavior(SkDomNode *n, ElementEventProc *proc, void *tag);
void attach_page_behaviors(Window *w, SkDomNode *root);
void request_page_resources(Window *w, SkDomNode *root);
void data_ready(Window *w, const std::string &uri, std::string bytes);

void set_timer(SkDomNode *n, unsigned ms, uintptr_t id);
void drop_timers(SkDomNode *n);
bool run_due_timers();
// Milliseconds until the next element timer is due, at most CAP.
unsigned ms_to_next_timer(unsigned cap);
// Waits on the display's events and FD for up to MS; false when no display is open (nothing waited).
bool wait_on_display(int fd, unsigned ms);

// Size of the display's screen (renderer builds with a display only).
SBOOL screen_size(int *width, int *height);
} // namespace skengine
