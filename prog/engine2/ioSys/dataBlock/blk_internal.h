#pragma once
// Inside the DataBlock library only: form sniffing, the byte-order-mark rule
// and the hooks through which the loader, the parser and the binary readers
// fill a block. Callers outside the library use dataBlock.h.

#include <stdint.h>

#include "engine2/ioSys/dataBlock/dataBlock.h"

class IGenLoad;
template <class T>
class DynTab;

// What the first bytes of BLK data say it is.
enum class BlkForm
{
  Text,
  Binary,         // first byte 1-5: plain, packed or shared-name forms
  Bbf3,           // "\0BBF", the old version 3 form (12-byte header)
  Zipped,         // "\0BBz", zlib around another form (12-byte header)
  ObsoleteBlk11,  // "blk \0" "1.1"
  ObsoleteStream, // "\0\0SB" ... "\0blk"
};
// Bytes that decide every form; a first byte of 1-5 decides at once.
constexpr int BLK_SNIFF_BYTES = 12;
constexpr int BLK_HEADER_BYTES = 12; // the "\0BBF" and "\0BBz" headers
BlkForm blk_sniff_form(const uint8_t *p, int64_t len);

// Removes a UTF-8 byte-order mark at AT of TEXT; answers the bytes removed (0 or 3).
int blk_strip_bom(DynTab<char> &text, int64_t at);

// The length of the LEN bytes of TEXT without the NULs that end it. A NUL with other bytes after it is
// damage: "NUL byte in text" is reported at its line and column and the answer is -1.
int64_t blk_text_length(const DataBlock &b, const char *text, int64_t len, const char *file_name);

// Derived only to name DataBlock's statics unqualified; never made.
struct DataBlockInternal : DataBlock
{
  // Parses TEXT (consumed as a scratch buffer) into B on top of what it holds.
  static bool parseText(DataBlock &b, DynTab<char> &text, const char *filename, bool robust);
  // One param from its text form at index AT (-1: at the end); the index or -1 after a report.
  static int addParamFromText(DataBlock &b, const char *name, int type, const char *val, const char *val_end, int line,
    const char *file_name, int at = -1);
  // Binary forms, called by the stream loader: forms 1-5 after their first byte, and the
  // body of the old form after its 12-byte header. 1 loaded, 0 failed, -1 failed and reported.
  static int readBinaryForm(DataBlock &b, IGenLoad &crd, int form);
  static int readBbf3(DataBlock &b, IGenLoad &crd);

  // The storage helpers, for the library's free functions and its own tests.
  static const Param *param(const DataBlock &b, uint32_t i) { return b.getParam(i); }
  static const void *paramData(const DataBlock &b, const Param &p) { return b.getParamData(p); }
  static Param *paramsBegin(DataBlock &b) { return b.paramsBegin(); }
  static const Param *paramsBegin(const DataBlock &b) { return b.paramsBegin(); }
  static bool paramsInImage(const DataBlock &b) { return b.paramsInImage(); }
  static bool blocksInImage(const DataBlock &b) { return b.blocksInImage(); }
  static bool isImageHandle(const DataBlock &b, const DataBlock *c) { return b.isImageHandle(c); }
  static void initImageHandle(DataBlock &b, DataBlockShared *s, int name_id, uint16_t param_count, uint16_t block_count,
    int32_t first_image_block, int32_t image_params_offset)
  {
    b.initImageHandle(s, name_id, param_count, block_count, first_image_block, image_params_offset);
  }
  static void releaseStorage(DataBlock &b) { b.releaseStorage(); }
};
