#pragma once
// Runs a body on a thread with a small stack: a walk that recurses once per level of its input runs out
// of it on inputs small enough for a quick test, where a main thread's 8 MiB would hide the fault.
#include <functional>
#include <pthread.h>
#include <stddef.h>

namespace testutil
{
// False when the thread could not be started. Sanitizer builds make frames several times larger: the
// stack grows with them.
inline bool runOnSmallStack(size_t stackBytes, const std::function<void()> &body)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  stackBytes *= 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  stackBytes *= 8;
#endif
#endif
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return false;
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t t;
  auto entry = [](void *p) -> void * {
    (*static_cast<const std::function<void()> *>(p))();
    return nullptr;
  };
  bool started = pthread_create(&t, &attr, entry, const_cast<std::function<void()> *>(&body)) == 0;
  pthread_attr_destroy(&attr);
  if (started)
    pthread_join(t, nullptr);
  return started;
}
} // namespace testutil
