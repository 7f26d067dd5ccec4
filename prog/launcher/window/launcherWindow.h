#pragma once
// The platform window around the engine's view: measuring, placing, titling,
// showing and hiding it. Drawn windows go to the engine's display; a headless
// window is a model with the fake screen's title bar. Without a window every
// measurement is 0 and every change does nothing. Main thread only.
#include "platform/sciter/sciterApi.h"

#include <string>

// Called by the window once the engine made its view (null: no window).
void attachLauncherWindow(HWINDOW view, int contentWidth, int contentHeight);

void getWindowContentSize(int &width, int &height);
int getWindowTitleBarHeight();
// Screen coordinates, origin at the bottom left of the main screen.
void setWindowFrame(int x, int y, int width, int height);
void getWindowFrame(int &x, int &y, int &width, int &height);
void setWindowTitle(const char *utf8);
std::string getWindowTitle();

// Menu "Show" (make key, order front), "Minimize", and closing (hides only).
void showAppWindow();
void minimizeAppWindow();
void hideAppWindow();
bool isAppWindowVisible();
bool isAppWindowMinimized();
