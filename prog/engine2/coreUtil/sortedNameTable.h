#pragma once
// Small sorted array of owned name copies with one 64-bit value each.

#include <stdint.h>

#include "engine2/coreUtil/dynTab.h"

struct SortedNameEntry
{
  const char *name; // owned by the table
  uint64_t value;   // meaning is the user's
};

struct SortedNameTable
{
  DynTab<SortedNameEntry> entries;
  bool ignoreCase;

  explicit SortedNameTable(bool ignore_case = false, IMemAlloc *a = nullptr) : entries(a), ignoreCase(ignore_case) {}
  ~SortedNameTable() { clear(); }
  SortedNameTable(const SortedNameTable &) = delete;
  SortedNameTable &operator=(const SortedNameTable &) = delete;

  // NUL-terminated copy through the table's allocator, for a new entry.
  const char *copyName(const char *name) const;
  // Frees the name copies and empties the table (values are the owner's).
  void clear();
  int count() const { return entries.size(); }
};

SortedNameEntry *find_sorted_name(SortedNameTable &t, const char *name);
SortedNameEntry *find_sorted_name_ci(SortedNameTable &t, const char *name);
// Inserts at its place in the order; answers the position.
int insert_sorted_name(SortedNameTable &t, const SortedNameEntry &e);
int insert_sorted_name_ci(SortedNameTable &t, const SortedNameEntry &e);
