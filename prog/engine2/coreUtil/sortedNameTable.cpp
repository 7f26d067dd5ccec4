// SortedNameTable: binary search over owned name copies.
#include "engine2/coreUtil/sortedNameTable.h"

#include <string.h>

#include "engine2/base/asciiCase.h"

// Keeps entries sorted by name so that lookups can bisect, with each entry's name held as a
// separate allocation that clear() gives back. An entry to insert should therefore carry a name
// from copyName(). The plain and _ci functions share one search and one insertion and differ just
// in the comparison. They do not consult ignoreCase, so the caller must use the same variant
// throughout: strcmp puts "B" before "a", the other order puts it after.
const char *SortedNameTable::copyName(const char *name) const
{
  size_t l = strlen(name);
  char *c = (char *)entries.getAllocator()->allocate(l + 1);
  memcpy(c, name, l + 1);
  return c;
}

void SortedNameTable::clear()
{
  for (SortedNameEntry &e : entries)
    entries.getAllocator()->deallocate((void *)e.name);
  entries.clear();
}

namespace
{
typedef int (*cmp_t)(const char *, const char *);

SortedNameEntry *find_impl(SortedNameTable &t, const char *name, cmp_t cmp)
{
  int n = t.entries.size();
  SortedNameEntry *e = t.entries.data;
  // Up to four entries are scanned in order, which also covers the empty table, so e[0] and e[n -
  // 1] exist below.
  if (n <= 4)
  {
    for (int i = 0; i < n; i++)
      if (cmp(name, e[i].name) == 0)
        return &e[i];
    return nullptr;
  }
  int c = cmp(name, e[0].name);
  if (c == 0)
    return &e[0];
  if (c < 0)
    return nullptr;
  c = cmp(name, e[n - 1].name);
  if (c == 0)
    return &e[n - 1];
  if (c > 0)
    return nullptr;
  // The name now lies strictly between the entries at lo and hi, and each step keeps that true.
  // mid equals lo once they are neighbours.
  int lo = 0, hi = n - 1;
  for (;;)
  {
    int mid = (lo + hi) / 2;
    if (mid == lo)
      return cmp(name, e[lo].name) == 0 ? &e[lo] : nullptr;
    c = cmp(name, e[mid].name);
    if (c == 0)
      return &e[mid];
    if (c < 0)
      hi = mid;
    else
      lo = mid;
  }
}

// Duplicates are kept, not replaced. A name equal to the first entry goes before it, one equal to
// the last goes after it, and one met at mid goes before mid.
int insert_impl(SortedNameTable &t, const SortedNameEntry &en, cmp_t cmp)
{
  int n = t.entries.size();
  if (n == 0)
    return t.entries.push_back(en);
  SortedNameEntry *e = t.entries.data;
  if (cmp(en.name, e[0].name) <= 0)
    return t.entries.insert(0, 1, &en);
  if (cmp(en.name, e[n - 1].name) >= 0)
    return t.entries.push_back(en);
  int lo = 0, hi = n - 1;
  for (;;)
  {
    int mid = (lo + hi) / 2;
    if (mid == lo)
      return t.entries.insert(lo + 1, 1, &en);
    int c = cmp(en.name, e[mid].name);
    if (c == 0)
      return t.entries.insert(mid, 1, &en);
    if (c < 0)
      hi = mid;
    else
      lo = mid;
  }
}
} // namespace

SortedNameEntry *find_sorted_name(SortedNameTable &t, const char *name) { return find_impl(t, name, strcmp); }
SortedNameEntry *find_sorted_name_ci(SortedNameTable &t, const char *name) { return find_impl(t, name, ascii_stricmp); }
int insert_sorted_name(SortedNameTable &t, const SortedNameEntry &e) { return insert_impl(t, e, strcmp); }
int insert_sorted_name_ci(SortedNameTable &t, const SortedNameEntry &e) { return insert_impl(t, e, ascii_stricmp); }
