#pragma once
// The engine lock: a recursive mutex with the owner's recursion depth.

#include <pthread.h>
#include <stdint.h>

struct CritSec
{
  pthread_mutex_t mutex;
  volatile int32_t heldCount;
};

void create_critsec(CritSec *cs, const char *name = nullptr);
void destroy_critsec(CritSec *cs);
void enter_critsec(CritSec *cs);
void leave_critsec(CritSec *cs);
bool try_enter_critsec(CritSec *cs);
bool try_enter_critsec_timed(CritSec *cs, int ms);
int release_critsec_fully(CritSec *cs);
void reacquire_critsec(CritSec *cs, int n);

// Enters on construction, leaves at scope exit.
struct CritSecLock
{
  CritSec *cs;
  explicit CritSecLock(CritSec &c) : cs(&c) { enter_critsec(cs); }
  ~CritSecLock() { leave_critsec(cs); }
  CritSecLock(const CritSecLock &) = delete;
  CritSecLock &operator=(const CritSecLock &) = delete;
};

// CritSec that creates itself; for locks owned by objects.
class WinCritSec
{
public:
  WinCritSec(const char *name = nullptr) { create_critsec(&cs, name); }
  ~WinCritSec() { destroy_critsec(&cs); }
  WinCritSec(const WinCritSec &) = delete;
  WinCritSec &operator=(const WinCritSec &) = delete;
  void lock() { enter_critsec(&cs); }
  void unlock() { leave_critsec(&cs); }
  bool tryLock() { return try_enter_critsec(&cs); }
  CritSec *get() { return &cs; }

private:
  CritSec cs;
};
