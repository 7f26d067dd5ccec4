// Image bytes from outside: every loader must refuse or load without reading out of bounds, and a
// name of a loaded image that is found leads to the data of an entry of that name in that image.
#include "engine2/ioSys/vromfs.h"
#include "engine2/memory/memAlloc.h"
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

static void fail(const char *what, const char *name)
{
  fprintf(stderr, "VROMFS CHECK FAILED: %s: '%s'\n", what, name);
  abort();
}

// The look-up answered P, SZ for N: some entry of IMG of that name holds exactly that data.
static bool entryOf(const VromfsImage *img, const char *n, const char *p, int64_t sz)
{
  for (uint64_t j = 0; j < img->nameCount && img->data; j++)
    if (img->names[j] && strcasecmp(img->names[j], n) == 0 && img->data[j].ptr == p && img->data[j].size == sz)
      return true;
  return false;
}

// A name the look-up does not rewrite before it searches (no "." or ".." parts, no doubled or
// outer slashes, no named mount): the entry it finds carries that very name.
static bool plainName(const char *n)
{
  if (!*n || *n == '/' || n[strlen(n) - 1] == '/' || strstr(n, "//") || strstr(n, "./") || strstr(n, "/.") ||
      strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
    return false;
  for (const char *c = n; *c; c++)
    if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_' || *c == '-' ||
          *c == '.' || *c == '/'))
      return false;
  return strlen(n) < 200;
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
        if (p && src != img)
          fail("a name is found in another image", n);
        if (p && plainName(n) && !entryOf(img, n, p, sz))
          fail("a look-up answers data that is no entry of that name", n);
        // The bytes' XOR is stored to a volatile, so no read of them (each checked by the sanitizer) is optimised away.
        char sum = 0;
        for (int64_t k = 0; p && k < sz; k++)
          sum ^= p[k];
        volatile char sink = sum;
        (void)sink;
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
