// Image bytes from outside: every loader must refuse or load without reading out of bounds,
// and every name of a loaded image must be found again.
#include "engine2/ioSys/vromfs.h"
#include "engine2/memory/memAlloc.h"
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void fail(const char *what, const char *name)
{
  fprintf(stderr, "VROMFS CHECK FAILED: %s: '%s'\n", what, name);
  abort();
}

// A name the look-up takes as it is: lower-case words of [a-z0-9_], each with at most one inner
// '.', joined by single '/' (look-ups normalise other spellings first).
static bool canonical(const char *n)
{
  size_t len = strlen(n);
  if (len == 0 || len > 200)
    return false;
  bool wordStart = true;
  for (const char *c = n; *c; c++)
  {
    bool plain = (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_';
    if (plain)
      wordStart = false;
    else if ((*c == '/' || *c == '.') && !wordStart)
      wordStart = true;
    else
      return false;
  }
  return !wordStart && !strstr(n, "..");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 20))
    return 0;
  if (VromfsImage *img = load_vromfs_from_memory(data, (int)size, default_allocator))
  {
    add_vromfs(img, false, nullptr);
    for (uint64_t i = 0; i < img->nameCount; i++)
      if (const char *n = img->names[i])
      {
        int64_t sz = 0;
        VromfsImage *src = nullptr;
        const char *p = (const char *)vromfs_find_in_images(n, &sz, &src);
        if (!p && canonical(n) && !(img->data && img->data[i].size == 0))
          fail("a name of the loaded image is not found", n);
        if (p && src != img)
          fail("a name is found in another image", n);
        volatile char sink = 0;
        for (int64_t k = 0; p && k < sz; k++)
          sink ^= p[k];
      }
    remove_vromfs(img);
    default_allocator->deallocate(img);
  }
  int dir_end, size_check;
  if (VromfsImage *img = make_vromfs_over_buffer(data, (int)size, default_allocator, &dir_end, &size_check))
  {
    for (uint64_t i = 0; i < img->nameCount && img->data; i++)
      if (img->names[i] && img->data[i].size)
      {
        volatile char sink = img->data[i].ptr[0];
        sink = img->data[i].ptr[img->data[i].size - 1];
        (void)sink;
      }
    default_allocator->deallocate(img);
  }
  return 0;
}
