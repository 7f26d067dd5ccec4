#pragma once
// A small run loop of repeating timers for one thread. runOnce sleeps on a condition
// variable until the next timer is due or wakeUp is called, so an idle loop uses no CPU.
#include <cstdint>

namespace platrl
{
struct RunLoop;
struct Timer;
typedef void (*TimerCallback)(Timer *timer, void *context);

RunLoop *createRunLoop();
void destroyRunLoop(RunLoop *loop);

// Repeating timer; first firing after `firstSeconds`, then every `periodSeconds`
// (a period of 0 or less fires once).
Timer *createTimer(double firstSeconds, double periodSeconds, TimerCallback cb, void *context);
void addTimer(RunLoop *loop, Timer *timer);
// Safe from any thread: once it returns the callback is not running and never runs again.
void invalidateAndRelease(Timer *timer);
void setNextFire(Timer *timer, double fromNowSeconds);

// Fires due timers; returns true when one was handled. With wait, sleeps first until a
// timer is due or wakeUp is called.
bool runOnce(RunLoop *loop, bool wait);
void wakeUp(RunLoop *loop);
} // namespace platrl
