#pragma once
// What the engine needs of the host's main window. The host stores a pointer
// to an object of this kind with set_main_window.

struct PlatformWindow
{
  virtual void setTitle(const char *utf8_title) = 0;
};
