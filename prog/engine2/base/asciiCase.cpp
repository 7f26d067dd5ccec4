// ASCII case tables and case-blind comparisons; bytes 128-255 map to themselves.
#include "engine2/base/asciiCase.h"

unsigned char ascii_upper_table[256];
unsigned char ascii_lower_table[256];

void init_case_tables()
{
  for (int i = 0; i < 256; i++)
  {
    // The range tests leave digits, punctuation and high bytes on their own index: 'q' (113)
    // becomes 81, 'Q', while '_' (95) stays 95.
    ascii_upper_table[i] = (unsigned char)((i >= 'a' && i <= 'z') ? i - 32 : i);
    ascii_lower_table[i] = (unsigned char)((i >= 'A' && i <= 'Z') ? i + 32 : i);
  }
}

namespace
{
// Fills the tables during static initialization. A constructor in another source file may run
// earlier and would read zeros, so it must call init_case_tables itself; a second fill stores the
// same values.
struct CaseTablesInit
{
  CaseTablesInit() { init_case_tables(); }
} case_tables_init;
} // namespace

char *ascii_strupr(char *s)
{
  // Unsigned bytes keep characters above 127 from becoming negative table indexes.
  if (s)
    for (unsigned char *p = (unsigned char *)s; *p; p++)
      *p = ascii_upper_table[*p];
  return s;
}

char *ascii_strlwr(char *s)
{
  if (s)
    for (unsigned char *p = (unsigned char *)s; *p; p++)
      *p = ascii_lower_table[*p];
  return s;
}

int ascii_stricmp(const char *a, const char *b)
{
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  for (;; x++, y++)
  {
    int cx = ascii_upper_table[*x], cy = ascii_upper_table[*y];
    // The result is the distance between the uppercase forms: "abc" against "ABD" gives 67 - 68 =
    // -1.
    if (cx != cy)
      return cx - cy;
    // Both folded bytes are equal here and only byte 0 folds to 0, so testing one string covers
    // both.
    if (!*x)
      return 0;
  }
}

int ascii_strnicmp(const char *a, const char *b, int n)
{
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  for (; n > 0; n--, x++, y++)
  {
    int cx = ascii_upper_table[*x], cy = ascii_upper_table[*y];
    if (cx != cy)
      return cx - cy;
    if (!*x)
      return 0;
  }
  return 0;
}

int ascii_memicmp(const void *a, const void *b, int n)
{
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  // Zero bytes do not end this comparison.
  for (int i = 0; i < n; i++)
  {
    int cx = ascii_upper_table[x[i]], cy = ascii_upper_table[y[i]];
    if (cx != cy)
      return cx - cy;
  }
  return 0;
}
