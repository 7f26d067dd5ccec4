/*
 * Folds ASCII case through two shared lookup tables, which the inline character functions and the
 * string routines read, so init_case_tables must have filled them before first use.
 */
#pragma once
// ASCII-only case tables (bytes 128-255 map to themselves).
extern unsigned char ascii_upper_table[256];
extern unsigned char ascii_lower_table[256];
void init_case_tables();
inline char ascii_toupper(char c) { return char(ascii_upper_table[(unsigned char)c]); }
inline char ascii_tolower(char c) { return char(ascii_lower_table[(unsigned char)c]); }
char *ascii_strupr(char *s);
char *ascii_strlwr(char *s);
int ascii_stricmp(const char *a, const char *b);
int ascii_strnicmp(const char *a, const char *b, int n);
int ascii_memicmp(const void *a, const void *b, int n);
