// Standard script libraries: aux (call stack, error handlers), math, string + regexp, stream/blob, io, system, time.
#pragma once
#include "lorrow/lorrow.h"
#include <stdio.h>

// ---- aux ----
void sqstd_printcallstack(SQVM *v);
SQRESULT sqstd_formatcallstack(SQVM *v);
void sqstd_compileerrorprinter(SQVM *v, const SQChar *desc, const SQChar *source, SQInteger line, SQInteger column);
SQInteger sqstd_printerror(SQVM *v);
void sqstd_seterrorhandlers(SQVM *v);
// The format attribute lets GCC and Clang check the arguments: the format string is parameter 2
// and the values start at parameter 3.
SQRESULT sqstd_throwerrorf(SQVM *v, const SQChar *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- math ----
SQRESULT sqstd_registermathlib(SQVM *v);

// ---- regular expressions ----
struct SQRegex;
// One captured span. begin points into the searched text and is not zero-terminated at len, so the
// text must outlive any use of the match.
struct SQRexMatch
{
  const SQChar *begin;
  SQInteger len;
};
// Returns null on failure. If error is not null, it then receives a string literal that must not
// be freed; on success it is left untouched. The pattern is needed only during this call. Release
// the result with sqstd_regex_free.
SQRegex *sqstd_regex_compile(SQAllocContext *ctx, const SQChar *pattern, const SQChar **error);
void sqstd_regex_free(SQRegex *exp);
// True only if the match covers the text up to its terminator: pattern ab fails on abc, while a
// search finds it.
SQBool sqstd_regex_match(SQRegex *exp, const SQChar *text);
SQBool sqstd_regex_searchrange(SQRegex *exp, const SQChar *text_begin, const SQChar *text_end, const SQChar **out_begin,
  const SQChar **out_end);
SQBool sqstd_regex_search(SQRegex *exp, const SQChar *text, const SQChar **out_begin, const SQChar **out_end);
// Counts the whole match as number 0, so a pattern with one capturing group gives 2.
SQInteger sqstd_regex_getsubexpcount(SQRegex *exp);
// Copies the span recorded by the latest match on this regex; returns false when n is outside 0 to
// count - 1.
SQBool sqstd_regex_getsubexp(SQRegex *exp, SQInteger n, SQRexMatch *subexp);

// ---- string ----
SQRESULT sqstd_registerstringlib(SQVM *v);
SQRESULT sqstd_format(SQVM *v, SQInteger nformatstringidx, SQInteger *outlen, SQChar **output);
void sqstd_pushstringf(SQVM *v, const SQChar *fmt, ...) __attribute__((format(printf, 2, 3)));
SQInteger sqstd_strip(SQVM *v, SQInteger idx);
SQInteger sqstd_lstrip(SQVM *v, SQInteger idx);
SQInteger sqstd_rstrip(SQVM *v, SQInteger idx);
SQInteger sqstd_split_by_chars(SQVM *v, SQInteger idx);
SQInteger sqstd_escape(SQVM *v, SQInteger idx);
SQInteger sqstd_startswith(SQVM *v, SQInteger idx);
SQInteger sqstd_endswith(SQVM *v, SQInteger idx);

// ---- streams ----
#define SQSTD_STREAM_TYPE_TAG ((SQUserPointer)(uintptr_t)0x80000000u)
#define SQSTD_FILE_TYPE_TAG ((SQUserPointer)(uintptr_t)0x80000001u)
#define SQSTD_BLOB_TYPE_TAG ((SQUserPointer)(uintptr_t)0x80000002u)

// Native side of a script stream. The script methods call isValid before other members and treat a
// result of read or write that differs from the requested size as an error, except in readblob,
// which accepts a short read.
struct SQStream
{
  virtual ~SQStream() {}
  virtual SQInteger read(void *buffer, SQInteger size) = 0;
  virtual SQInteger write(const void *buffer, SQInteger size) = 0;
  // Zero means success; the script method turns it into 1 and other values into null.
  virtual SQInteger flush() = 0;
  virtual SQInteger tell() = 0;
  virtual SQInteger len() = 0;
  virtual SQInteger seek(SQInteger offset, SQInteger origin) = 0;
  virtual bool isValid() = 0;
  virtual bool eos() = 0;
};

// These values differ from the usual C ones, where SEEK_SET is 0, so an origin must be translated
// before it reaches fseek.
enum
{
  SQ_SEEK_CUR = 0,
  SQ_SEEK_END = 1,
  SQ_SEEK_SET = 2
};

// Expects the target table on top of the stack and leaves the stack as it was.
SQRESULT sqstd_initstreamclass(SQVM *v);
SQRESULT sqstd_declarestreamclass(SQVM *v, const SQChar *name, SQUserPointer typetag, const SQChar *reg_name,
  const SQRegFunction *methods, const SQRegFunction *globals);

SQRESULT sqstd_registerbloblib(SQVM *v);
// Returns the memory to fill and leaves the new blob on the stack; null signals failure.
SQUserPointer sqstd_createblob(SQVM *v, SQInteger size);
SQRESULT sqstd_getblob(SQVM *v, SQInteger idx, SQUserPointer *ptr);
SQInteger sqstd_getblobsize(SQVM *v, SQInteger idx);

// ---- io ----
typedef void *SQFILE;
SQRESULT sqstd_registeriolib(SQVM *v);
SQRESULT sqstd_createfile(SQVM *v, SQFILE file, SQBool own);
SQRESULT sqstd_getfile(SQVM *v, SQInteger idx, SQFILE *file);
SQRESULT sqstd_loadfile(SQVM *v, const SQChar *filename, SQBool printerror);
SQRESULT sqstd_dofile(SQVM *v, const SQChar *filename, SQBool retval, SQBool printerror);
SQRESULT sqstd_writeclosuretofile(SQVM *v, const SQChar *filename);
SQFILE sqstd_fopen(const SQChar *name, const SQChar *mode);
SQInteger sqstd_fread(SQUserPointer buf, SQInteger size, SQInteger count, SQFILE file);
SQInteger sqstd_fwrite(const SQUserPointer buf, SQInteger size, SQInteger count, SQFILE file);
SQInteger sqstd_fseek(SQFILE file, SQInteger offset, SQInteger origin);
SQInteger sqstd_ftell(SQFILE file);
SQInteger sqstd_fflush(SQFILE file);
SQInteger sqstd_fclose(SQFILE file);
SQInteger sqstd_feof(SQFILE file);

// ---- system, time ----
SQRESULT sqstd_registersystemlib(SQVM *v);
SQRESULT sqstd_registertimelib(SQVM *v);
SQRESULT sqstd_setargv(SQVM *v, SQInteger argc, char **argv);

// Registers a list of natives (name, native, count, mask; closure named) into the table at the stack top.
void sqstd_registerfuncs(SQVM *v, const SQRegFunction *funcs, bool named = true);
