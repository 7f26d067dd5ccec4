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

void attach_behavior(SkDomNode *n, ElementEventProc *proc, void *tag);
void detach_behavior(SkDomNode *n, ElementEventProc *proc, void *tag);
void attach_page_behaviors(Window *w, SkDomNode *root);
void request_page_resources(Window *w, SkDomNode *root);
void data_ready(Window *w, const std::string &uri, std::string bytes);

void set_timer(SkDomNode *n, unsigned ms, uintptr_t id);
void drop_timers(SkDomNode *n);
bool run_due_timers();

// Size of the display's screen (renderer builds with a display only).
SBOOL screen_size(int *width, int *height);
} // namespace skengine
