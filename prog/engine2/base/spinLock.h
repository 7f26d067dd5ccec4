#pragma once
// Spin lock for very short sections; yields the processor after 8191 spins.

#include <stdint.h>

struct SpinLock
{
  volatile int32_t word;
};

void spin_lock_init(SpinLock *l);
void spin_lock_destroy(SpinLock *l);
void spin_lock(SpinLock *l, const char *name = nullptr);
bool spin_try_lock(SpinLock *l);
void spin_unlock(SpinLock *l);
