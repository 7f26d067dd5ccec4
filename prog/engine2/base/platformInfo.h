/*
 * Declares queries about the running thread, process and platform, a mapping between platform ids
 * and names, and storage for two opaque host pointers. The pointers travel as void *, so callers
 * cast them back themselves, and exit_process is noreturn, so statements after it never run.
 */
#pragma once
// Threads, process, platform names and the handles the host stores.

#include <stdint.h>

void remember_main_thread();
intptr_t main_thread_id();
intptr_t current_thread_id();
bool is_on_main_thread();
int get_pid();
[[noreturn]] void exit_process(int code);

enum
{
  PLATFORM_WIN32 = 1,
  PLATFORM_WIN64 = 2,
  PLATFORM_IOS = 3,
  PLATFORM_ANDROID = 4,
  PLATFORM_MACOSX = 5,
  PLATFORM_PS3 = 6,
  PLATFORM_PS4 = 7,
  PLATFORM_XBOX360 = 8,
  PLATFORM_LINUX64 = 9,
  PLATFORM_LINUX32 = 10,
  PLATFORM_XBOXONE = 11,
  PLATFORM_XBOX_SCARLETT = 12,
  PLATFORM_TVOS = 13,
  PLATFORM_NSWITCH = 14,
  PLATFORM_PS5 = 15,
};

const char *platform_name();
int platform_id();
const char *platform_name_by_id(int id);
int platform_id_by_name(const char *name);
int get_console_model();
const char *console_model_name(int model);

void set_app_handle(void *h);
void *get_app_handle();
void set_main_window(void *w);
void *get_main_window();
