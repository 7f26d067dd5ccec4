// Loading a DataBlock from files, text and streams; root-relative include names.
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/ioSys/dataBlock/blk_internal.h"

#include <string.h>

#include "engine2/coreUtil/dynString.h"
#include "engine2/ioSys/fileIo.h"
#include "engine2/ioSys/memIo.h"
#include "engine2/ioSys/zlibIo.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/dfile.h"

// A throwing load runs the destructor: the target constructor has completed.
DataBlock::DataBlock(const char *filename) : DataBlock() { load(filename); }

// Checks the length before each longer signature, so it may be called with a single byte, as the
// stream loader does first. What matches no signature is text.
BlkForm blk_sniff_form(const uint8_t *p, int64_t len)
{
  if (!p || len <= 0)
    return BlkForm::Text;
  if (p[0] >= 1 && p[0] <= 5)
    return BlkForm::Binary;
  if (len >= 4 && p[0] == 0 && p[1] == 'B' && p[2] == 'B' && (p[3] == 'F' || p[3] == 'z'))
    return p[3] == 'F' ? BlkForm::Bbf3 : BlkForm::Zipped;
  // The octal escape \000 ends before the 1, so the literal is "blk ", a NUL and "1.1": 8 bytes.
  // memcmp is needed because a string compare would stop at the NUL.
  if (len >= 8 && memcmp(p, "blk \0001.1", 8) == 0)
    return BlkForm::ObsoleteBlk11;
  // Bytes 4 to 7 are not examined, as they are no part of the signature.
  if (len >= 12 && p[0] == 0 && p[1] == 0 && p[2] == 'S' && p[3] == 'B' && p[8] == 0 && p[9] == 'b' && p[10] == 'l' &&
      p[11] == 'k')
    return BlkForm::ObsoleteStream;
  return BlkForm::Text;
}

int blk_strip_bom(DynTab<char> &text, int64_t at)
{
  // Fewer than 3 bytes after AT cannot hold the mark, and this also keeps the reads below in
  // range.
  if (at < 0 || text.count - at < 3)
    return 0;
  const uint8_t *u = (const uint8_t *)text.data + at;
  if (u[0] != 0xEF || u[1] != 0xBB || u[2] != 0xBF)
    return 0;
  text.erase(at, 3);
  return 3;
}

static inline void set_valid(DataBlock &b, bool v)
{
  if (!b.store)
    return;
  if (v)
    b.store->flags |= DataBlockShared::FLG_VALID;
  else
    b.store->flags &= ~uint32_t(DataBlockShared::FLG_VALID);
}

static inline bool has_flag(const DataBlock &b, uint32_t f) { return b.store && (b.store->flags & f); }

bool DataBlock::load(const char *filename)
{
  // The old content goes first, so a failed load does not leave it behind.
  reset();
  if (!filename || !*filename)
  {
    // The flag is cleared before the report because a serious report may take the fatal path.
    set_valid(*this, false);
    reportFileError(filename, "invalid BLK filename");
    return false;
  }
  FullFileLoadCB crd(filename, DF_READ | DF_QUIET);
  DynString used(filename), second;
  if (!crd.fileHandle)
  {
    const char *slash = strrchr(filename, '/');
    // Only the part after the last slash is searched for a dot: "a.b/units" is retried as
    // "a.b/units.blk", while "a/units.txt" is not retried.
    if (!strchr(slash ? slash + 1 : filename, '.'))
    {
      second = filename;
      second += ".blk";
      if (crd.open(second.str(), DF_READ | DF_QUIET))
        used = second;
    }
  }
  bool robust = has_flag(*this, DataBlockShared::FLG_ROBUST);
  if (!crd.fileHandle)
  {
    if (!robust)
      logwarn("BLK: failed to open file \"%s\" (%s)", filename, second.str());
    set_valid(*this, false);
    if (!robust && seriousReadErrors && file_missing_hook)
      file_missing_hook(filename);
    reportFileError(filename, "BLK not found");
    return false;
  }
  // A child block shares its parent's store, and loading into it here must not rename the source
  // of the whole tree.
  if (ownsStore())
    store->setSourceFileName(used.str());
  // The stream may not know its size; the file handle is then asked, and a size still negative is
  // a read error.
  int64_t len = crd.getDataSize();
  if (len < 0)
    len = dfile_length(crd.fileHandle);
  if (len < 0)
  {
    set_valid(*this, false);
    reportReadError(used.str(), nullptr);
    return false;
  }
  // Called once the file is open and its size known, before parsing, so an empty file or one that
  // then fails to parse is announced too.
  if (IFileNotify *n = getFileNotify())
    n->onFileLoaded(used.str());
  if (len == 0)
    return true;
  return loadFromStream(crd, used.str(), unsigned(len));
}

bool DataBlock::loadText(const char *text, int len, const char *filename)
{
  if (has_flag(*this, DataBlockShared::FLG_BINARY_ONLY))
  {
    set_valid(*this, false);
    return false;
  }
  // Must precede the mark check, which would otherwise read through a null pointer.
  if (!text || len < 0)
    len = 0;
  // a byte-order mark alone is an empty text
  if (len == 3 && (uint8_t)text[0] == 0xEF && (uint8_t)text[1] == 0xBB && (uint8_t)text[2] == 0xBF)
    len = 0;
  // The name ".patch" means that non-empty text is parsed on top of the present content, so the
  // reset below is skipped.
  bool patch = filename && strcmp(filename, ".patch") == 0;
  if (len == 0)
  {
    reset();
    set_valid(*this, true);
    return true;
  }
  DynTab<char> buf;
  buf.reserve(int64_t(len) + 3);
  // The parser consumes its buffer, so it gets a copy. Copying before reset() also keeps text that
  // lies in this block's own storage.
  buf.append(len, text);
  if (!patch)
  {
    reset();
    if (filename && store)
      store->setSourceFileName(filename);
  }
  bool ok = DataBlockInternal::parseText(*this, buf, filename, has_flag(*this, DataBlockShared::FLG_ROBUST));
  set_valid(*this, ok);
  return ok;
}

namespace
{
// Releases a heap buffer on every path out of the loader.
struct HeapBuf
{
  void *p = nullptr;
  ~HeapBuf()
  {
    if (p)
      memfree(p);
  }
};
} // namespace

bool DataBlock::loadFromStream(IGenLoad &crd, const char *filename, unsigned hint_size)
{
  reset();
  if (filename && store)
    store->setSourceFileName(filename);
  try
  {
    uint8_t probe[12];
    // No first byte means an empty stream, which gives an empty block and success unless binary
    // data is required.
    if (crd.readPartial(probe, 1) != 1)
    {
      if (has_flag(*this, DataBlockShared::FLG_BINARY_ONLY))
      {
        set_valid(*this, false);
        return false;
      }
      return true;
    }
    int binary = -2; // -2: not a binary form
    // One byte settles forms 1 to 5, and their readers expect the stream right after it, so no
    // more is read before this test.
    if (blk_sniff_form(probe, 1) == BlkForm::Binary)
      binary = DataBlockInternal::readBinaryForm(*this, crd, probe[0]);
    else
    {
      int got = 1;
      // readPartial may give less than asked, so it is repeated until 12 bytes are held or the
      // stream ends.
      while (got < BLK_SNIFF_BYTES)
      {
        int r = crd.readPartial(probe + got, BLK_SNIFF_BYTES - got);
        if (r <= 0)
          break;
        got += r;
      }
      BlkForm form = blk_sniff_form(probe, got);
      if ((form == BlkForm::Bbf3 || form == BlkForm::Zipped) && got < BLK_HEADER_BYTES)
      {
        // a cut header is a broken binary file, not an empty text
        set_valid(*this, false);
        reportReadError(crd.getStreamName(), "truncated binary BLK header");
        return false;
      }
      if (got < BLK_SNIFF_BYTES)
      {
        if (has_flag(*this, DataBlockShared::FLG_BINARY_ONLY))
        {
          set_valid(*this, false);
          return false;
        }
        // The stream is used up and its bytes are in the probe, so short text is parsed from
        // there.
        return loadText((const char *)probe, got, filename);
      }
      // Header numbers are assembled low byte first whatever the machine's byte order: 10 00 01 00
      // in hex gives 0x00010010.
      auto u16 = [&](int at) { return unsigned(probe[at]) | unsigned(probe[at + 1]) << 8; };
      auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
      if (form == BlkForm::Bbf3)
      {
        unsigned ver = u16(4);
        if (ver != 3)
        {
          set_valid(*this, false);
          reportWrongFormat(filename, 3, int(ver));
          return false;
        }
        // The 12 header bytes are already read, so the body size counts from here: at position 12
        // with size 100 the reader must stop at 112. Stopping elsewhere turns success into a read
        // error.
        int64_t expectedEnd = int64_t(crd.tell()) + u32(8);
        binary = DataBlockInternal::readBbf3(*this, crd);
        if (binary > 0 && crd.tell() != expectedEnd)
          binary = 0;
      }
      else if (form == BlkForm::Zipped)
      {
        unsigned unpacked = u32(4), packed = u32(8);
        // the header is outside input: a huge size fails the load instead of ending the process
        if (unpacked > (1u << 30))
          throw IGenLoad::LoadException("BBz content too large", crd.tell());
        HeapBuf buf;
        buf.p = default_allocator->tryAllocate(unpacked < 64 ? 64 : unpacked);
        if (!buf.p)
          throw IGenLoad::LoadException("no memory for BBz content", crd.tell());
        {
          ZlibLoadCB z(crd, int(packed));
          z.read(buf.p, int(unpacked));
          z.close();
        }
        InPlaceMemLoadCB inner(buf.p, int(unpacked));
        // The content is sniffed afresh, so it may be text or a binary form. The inner stream
        // reads the buffer in place, and the buffer lives until this call has returned.
        return loadFromStream(inner, filename, 128);
      }
      else if (form == BlkForm::ObsoleteBlk11)
      {
        set_valid(*this, false);
        reportReadError(crd.getStreamName(), "obsolete binary BLK: format 1.1");
        return false;
      }
      else if (form == BlkForm::ObsoleteStream)
      {
        set_valid(*this, false);
        reportReadError(crd.getStreamName(), "obsolete text BLK in stream");
        return false;
      }
      else
      {
        if (has_flag(*this, DataBlockShared::FLG_BINARY_ONLY))
        {
          set_valid(*this, false);
          return false;
        }
        DynTab<char> buf;
        buf.reserve(int64_t(hint_size) + 12);
        // read whole: a NUL inside is the parser's to report, not the end of the text
        buf.append(BLK_SNIFF_BYTES, (const char *)probe);
        char chunk[16384];
        for (;;)
        {
          int r = crd.readPartial(chunk, int(sizeof(chunk)));
          if (r <= 0)
            break;
          buf.append(r, chunk);
          if (r < int(sizeof(chunk)))
            break;
        }
        bool ok = DataBlockInternal::parseText(*this, buf, filename, has_flag(*this, DataBlockShared::FLG_ROBUST));
        set_valid(*this, ok);
        return ok;
      }
    }
    if (binary > 0)
    {
      if (filename && store)
        store->setSourceFileName(filename); // the reader may have replaced the store
      set_valid(*this, true);
      compact();
      return true;
    }
    set_valid(*this, false);
    // 0 means failed without a report, so it is made here; -1 means the reader has already
    // reported.
    if (binary == 0)
      reportReadError(crd.getStreamName(), nullptr);
    return false;
  }
  catch (const TarselException &)
  {
    // An exception may leave the block half filled, so the partial content is dropped before the
    // failure is reported.
    reset();
    set_valid(*this, false);
    reportReadError(crd.getStreamName(), nullptr);
    return false;
  }
}

// ---- load flags

namespace
{
// Applies load flags for the length of one load and undoes them on the way out, also when an
// exception passes. Untyped mode lies outside the store and is put back whenever it was requested;
// store flags stay set afterwards unless LOADF_RESTORE_FLAGS is given.
struct LoadFlagsScope
{
  DataBlock &b;
  unsigned flags;
  bool wasRobust, wasBinaryOnly, wasUntyped;
  LoadFlagsScope(DataBlock &blk, unsigned f) :
    b(blk), flags(f), wasRobust(has_flag(blk, DataBlockShared::FLG_ROBUST)),
    wasBinaryOnly(has_flag(blk, DataBlockShared::FLG_BINARY_ONLY)), wasUntyped(allowUntypedParams)
  {
    if (b.store)
      DataBlock::setLoadFlags(b, f);
    if (f & DataBlock::LOADF_UNTYPED)
      allowUntypedParams = true;
  }
  ~LoadFlagsScope()
  {
    if (flags & DataBlock::LOADF_UNTYPED)
      allowUntypedParams = wasUntyped;
    if ((flags & DataBlock::LOADF_RESTORE_FLAGS) && b.store)
    {
      // The store is looked up again through the block, since a load may have replaced it. The
      // three bits are cleared and then rebuilt from the saved state, so flags set earlier
      // survive.
      uint32_t &fl = b.store->flags;
      fl &= ~uint32_t(DataBlockShared::FLG_ROBUST | DataBlockShared::FLG_ROBUST_OPS | DataBlockShared::FLG_BINARY_ONLY);
      if (wasRobust)
        fl |= DataBlockShared::FLG_ROBUST | DataBlockShared::FLG_ROBUST_OPS;
      if (wasBinaryOnly)
        fl |= DataBlockShared::FLG_BINARY_ONLY;
    }
  }
};
} // namespace

bool DataBlock::load(const char *filename, unsigned load_flags)
{
  // Named so that it lives until the load returns; a temporary would drop the flags before the
  // load began.
  LoadFlagsScope scope(*this, load_flags);
  return load(filename);
}

bool DataBlock::loadText(const char *text, int len, unsigned load_flags, const char *filename)
{
  LoadFlagsScope scope(*this, load_flags);
  return loadText(text, len, filename);
}

bool DataBlock::loadFromStream(IGenLoad &crd, unsigned load_flags, const char *filename, unsigned hint_size)
{
  LoadFlagsScope scope(*this, load_flags);
  return loadFromStream(crd, filename, hint_size);
}

// ---- root-relative include names

namespace
{
// Maps "#" names to the root and accepts "%" names unchanged. A name with another first character,
// or an empty one, is refused and left as it was.
class GenericRootIncludeFileResolver : public DataBlock::IIncludeFileResolver
{
public:
  DynString root{default_allocator};

  bool resolveIncludeFile(DynString &name) override
  {
    if (name.empty())
      return false;
    if (name.str()[0] == '%')
      return true;
    if (name.str()[0] != '#')
      return false;
    DynString full(default_allocator);
    // The first character is replaced by the root and a slash: with root "data", "#ui/menu.blk"
    // becomes "data/ui/menu.blk". The result is built apart because the old name is still being
    // read.
    full.sprintf("%s/%s", root.str(), name.str() + 1);
    name = full;
    return true;
  }
};
GenericRootIncludeFileResolver root_include_resolver;
} // namespace

// There is one resolver for the program, so a second call changes the root for users of the first.
// The returned pointer refers to that static object and must not be deleted.
DataBlock::IIncludeFileResolver *datablock_set_root(const char *root)
{
  // A null or empty root becomes the current directory; otherwise "#x.blk" would turn into the
  // absolute path "/x.blk".
  root_include_resolver.root = (root && *root) ? root : ".";
  DataBlock::setIncludeResolver(&root_include_resolver);
  return &root_include_resolver;
}
