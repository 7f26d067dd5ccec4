#pragma once
// DataBlock: named block of typed params and child blocks, the engine's one
// configuration object. A root owns the DataBlockShared store (names, strings,
// pools and an optional read-only image) that all of its descendants use.

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "engine2/coreUtil/oaHashNameMap.h"
#include "engine2/math/e3dcolor.h"
#include "engine2/math/ipoint.h"
#include "engine2/math/point2.h"
#include "engine2/math/point3.h"
#include "engine2/math/point4.h"
#include "engine2/math/tmatrix.h"
#include "engine2/memory/fixedBlockPool.h"

class IGenLoad;
class IGenSave;
template <class T>
class DynTab;
class DynString;
struct DataBlockShared;
struct VromfsImage;
struct RoDataBlock;
struct ZSTD_CDict_s;
struct ZSTD_DDict_s;

// Read-only name map shared by several trees; its ids come before a store's own.
struct SharedNameMap : OAHashNameMap
{
  std::atomic<uint32_t> refCount{0};

  static SharedNameMap *create();
  static void destroy(SharedNameMap *m);
  using OAHashNameMap::nameCount;
  static uint32_t nameCount(const SharedNameMap *m) { return m ? m->nameCount() : 0; }
};

// Writable storage of one block: param records, value area, child pointers.
struct ParamStorage
{
  uint8_t *bytes;
  uint32_t length;
  uint32_t capacity;

  // Opens a gap of n bytes at pos; answers its address.
  uint8_t *insert(uint32_t pos, uint32_t n);
  // Changes length; a negative delta only shortens.
  void resize(int32_t delta);
  void freeBytes();
};

class DataBlock
{
public:
  enum ParamType : uint8_t
  {
    TYPE_NONE = 0,
    TYPE_STRING = 1,
    TYPE_INT = 2,
    TYPE_REAL = 3,
    TYPE_POINT2 = 4,
    TYPE_POINT3 = 5,
    TYPE_POINT4 = 6,
    TYPE_IPOINT2 = 7,
    TYPE_IPOINT3 = 8,
    TYPE_BOOL = 9,
    TYPE_E3DCOLOR = 10,
    TYPE_MATRIX = 11,
    TYPE_INT64 = 12,
    TYPE_UNKNOWN = 13,
  };

  struct Param
  {
    uint32_t nameId : 24;
    uint32_t type : 8;
    uint32_t value;
  };
  static_assert(sizeof(uint32_t) * 2 == 8);

  static const char *typeName(int type);
  static const char *typeLetter(int type);
  static uint32_t typeSize(int type);
  static bool isInlineType(int type) { return ((0x260du >> (type < 13 ? type : 13)) & 1) != 0; }

  static constexpr uint32_t MAX_COUNT = 0xFFFF;
  // How deep blocks may nest in what the readers accept: reading, writing and destroying
  // a tree recurse once per level on the native stack.
  static constexpr uint32_t MAX_DEPTH = 4096;
  static constexpr uint32_t NAME_OWNER_BIT = 0x80000000u;
  static constexpr uint32_t NAME_RESERVED_BIT = 0x40000000u;
  static constexpr uint32_t NAME_ID_MASK = 0x3FFFFFFFu;
  static constexpr uint32_t STR_NAME_ID_BIT = 0x80000000u;

  // ---- error pipe (per thread)
  struct IErrorReporterPipe
  {
    virtual void reportError(const char *text, bool serious) = 0;
  };
  struct ErrorReporterScope
  {
    IErrorReporterPipe *prev = nullptr;
    explicit ErrorReporterScope(IErrorReporterPipe *pipe) { installErrorReporter(*this, pipe); }
    ~ErrorReporterScope() { restoreErrorReporter(*this); }
    ErrorReporterScope(const ErrorReporterScope &) = delete;
    ErrorReporterScope &operator=(const ErrorReporterScope &) = delete;
  };
  static void installErrorReporter(ErrorReporterScope &scope, IErrorReporterPipe *pipe);
  static void restoreErrorReporter(ErrorReporterScope &scope);
  static IErrorReporterPipe *currentErrorReporter();

  // Seriousness switches; the launcher clears the first four at start-up.
  static bool seriousReadErrors;
  static bool seriousParseErrors;
  static bool seriousTypeConflicts;
  static bool seriousMissingParams;
  static bool seriousWrongType;
  static bool allowVarTypeChange;

  // Nameless global root, only ever read.
  static DataBlock emptyBlock;

  // ---- include resolution and file observer hooks
  struct IIncludeFileResolver
  {
    // true: NAME as rewritten is the path to open; false: default rule.
    virtual bool resolveIncludeFile(DynString &name) = 0;
  };
  struct IFileNotify
  {
    virtual void onFileLoaded(const char *file_name) = 0;
  };
  static void setIncludeResolver(IIncludeFileResolver *r);
  static void setFileNotify(IFileNotify *n);
  static IIncludeFileResolver *getIncludeResolver();
  static IFileNotify *getFileNotify();

  // Called as each block (child blocks included) is destroyed, on the destroying
  // thread: bindings that lend blocks out forget them there. Answers the previous hook.
  typedef void (*DestroyHook)(DataBlock *b);
  static DestroyHook setDestroyHook(DestroyHook hook);

  // ---- construction
  DataBlock();
  explicit DataBlock(const char *filename);
  DataBlock(const DataBlock &other);
  DataBlock(DataBlockShared *shared_store, const char *name); // child form
  DataBlock(DataBlock &&other) noexcept;
  ~DataBlock();
  DataBlock &operator=(DataBlock &&other) noexcept;
  // Deep copy of params and children (the shallow default would double free).
  DataBlock &operator=(const DataBlock &other);


  // ---- whole block
  void setFrom(const DataBlock *other, const char *file_name = nullptr);
  void reset();
  void clearData();
  void changeBlockName(const char *name);
  void resetAndReleaseSharedNames();
  void shareStoreOf(const DataBlock *other);

  // ---- names (combined ids: shared map first, then own)
  int addNameId(const char *name);
  int addNameId(const char *name, size_t len);
  int getNameId(const char *name) const;
  int getNameId(const char *name, size_t len) const;
  const char *getName(int name_id) const;
  bool ownsStore() const { return store && (nameWord & NAME_OWNER_BIT); }
  int getBlockNameId() const { return int(nameWord & NAME_ID_MASK) - 1; }
  const char *getBlockName() const { return getName(getBlockNameId()); }
  uint32_t getParamCount() const { return paramCount; }
  uint32_t getBlockCount() const { return blockCount; }
  uint32_t totalNameCount() const;

  // ---- storage
  // Moves params and children out of a read-only image into own storage, packed.
  void compact();

  // ---- typed access: twelve families of nine forms
#define DATABLOCK_FAMILY(NAME, T, ARG) \
  T get##NAME(uint32_t param_idx) const; \
  T get##NAME(const char *name, ARG def) const; \
  T get##NAME(const char *name) const; \
  T get##NAME(int name_id, ARG def) const; \
  bool set##NAME(uint32_t param_idx, ARG value); \
  int set##NAME(int name_id, ARG value); \
  int set##NAME(const char *name, ARG value); \
  int add##NAME(const char *name, ARG value); \
  int add##NAME(int name_id, ARG value);
  DATABLOCK_FAMILY(Str, const char *, const char *)
  DATABLOCK_FAMILY(Int, int, int)
  DATABLOCK_FAMILY(E3dcolor, E3DCOLOR, E3DCOLOR)
  DATABLOCK_FAMILY(Int64, int64_t, int64_t)
  DATABLOCK_FAMILY(Real, float, float)
  DATABLOCK_FAMILY(Bool, bool, bool)
  DATABLOCK_FAMILY(Point2, Point2, const Point2 &)
  DATABLOCK_FAMILY(Point3, Point3, const Point3 &)
  DATABLOCK_FAMILY(Point4, Point4, const Point4 &)
  DATABLOCK_FAMILY(IPoint2, IPoint2, const IPoint2 &)
  DATABLOCK_FAMILY(IPoint3, IPoint3, const IPoint3 &)
  DATABLOCK_FAMILY(Tm, TMatrix, const TMatrix &)
#undef DATABLOCK_FAMILY

  int getParamType(uint32_t param_idx) const;
  int getParamNameId(uint32_t param_idx) const;

  // ---- children
  DataBlock *getBlock(uint32_t idx);
  const DataBlock *getBlock(uint32_t idx) const;
  DataBlock *getBlockByNameId(int name_id, int after = -1);
  const DataBlock *getBlockByNameId(int name_id, int after = -1) const;
  int findBlock(int name_id, int after = -1) const;
  int findBlockRev(int name_id, int before) const;
  int blockCountById(int name_id) const;
  DataBlock *addBlock(const char *name);
  DataBlock *addNewBlock(const char *name);
  DataBlock *addNewBlock(const DataBlock *src, const char *name);
  bool removeBlockById(uint32_t idx);
  bool removeBlock(const char *name);

  // ---- params as a list
  int findParam(int name_id) const;
  int findParam(int name_id, int after) const;
  int findParamRev(int name_id, int before) const;
  int paramCountById(int name_id) const;
  void changeParamName(uint32_t idx, const char *name);
  bool removeParamById(uint32_t idx);
  bool removeParam(const char *name);
  void clearParams();
  void copyParamsTo(DataBlock &dest) const;
  void appendParamsFrom(const DataBlock &src) { src.copyParamsTo(*this); }

  bool isEqual(const DataBlock &other) const;
  size_t memUsed() const;
  size_t memUsedStorage() const;

  // ---- load flags: what one load tolerates (load, loadText, loadFromStream,
  // setLoadFlags). Callers pass them as numbers too: never renumber.
  enum LoadFlag : unsigned
  {
    LOADF_ROBUST = 1,        // errors are tolerated (the store's robust and robustOps)
    LOADF_BINARY_ONLY = 2,   // the stream loader takes binary forms only
    LOADF_RESTORE_FLAGS = 4, // the store's robust and binary-only flags are put back afterwards
    LOADF_UNTYPED = 8,       // "name = value" loads as a string param during the load
  };

  // ---- error reporting
  static void setLoadFlags(DataBlock &b, unsigned flags);
  static void clearLoadFlags(DataBlock &b, unsigned flags);
  static unsigned getLoadFlags(const DataBlock &b);
  static bool isValid(const DataBlock &b);
  const char *resolveFilename() const;

  void reportParamMissing(const char *param_name, int req_type) const;
  void reportFileError(const char *file_name, const char *detail) const;
  void reportReadError(const char *file_name, const char *detail) const;
  void reportWrongFormat(const char *file_name, int expected, int found) const;
  void reportParseError(const char *file_name, int line, const char *msg, const char *excerpt) const;
  void reportParamTypeConflict(const char *param_name, int new_type, int existing_type, const char *file_name) const;
  void reportParamTypeConflict(int param_name_id, int new_type, int existing_type) const;
  void reportInvalidValue(const char *param_name, const char *value, int type, const char *file_name, int line) const;
  void reportTypeChange(int param_name_id, int new_type, int existing_type) const;
  void reportWrongType(int block_name_id, int param_name_id, int queried_type, int actual_type) const;
  void reportLongString(const char *param_name, const char *value, const char *file_name, int line) const;
  // The 65535 limits of the 16-bit counts.
  void reportCountLimit(bool blocks) const;

  // ---- loading (text, and the binary forms through the same dispatch)
  bool load(const char *filename);
  bool load(const char *filename, unsigned load_flags);
  bool loadText(const char *text, int len, const char *filename = nullptr);
  bool loadText(const char *text, int len, unsigned load_flags, const char *filename);
  bool loadFromStream(IGenLoad &crd, const char *filename = nullptr, unsigned hint_size = 128);
  bool loadFromStream(IGenLoad &crd, unsigned load_flags, const char *filename, unsigned hint_size);

  // ---- binary forms (plain 1, packed 2, shared names 3-5)
  static bool writeBinary(const DataBlock &b, IGenSave &cwr, const SharedNameMap *shared);
  static void saveToStream(const DataBlock &b, IGenSave &cwr);
  static bool saveToBinaryFile(const DataBlock &b, const char *filename);
  // False when the packed image does not fit the 24-bit size field.
  static bool savePackedToStream(const DataBlock &b, IGenSave &cwr, int first_page_size = 16384);
  static bool savePackedToFile(const DataBlock &b, const char *filename, int first_page_size = 16384);
  static bool saveWithSharedNames(const DataBlock &b, IGenSave &cwr, const SharedNameMap *shared, bool compress,
    const ZSTD_CDict_s *dict);
  static bool readBinary(DataBlock &b, IGenLoad &crd, SharedNameMap *shared);
  static bool loadWithSharedNames(DataBlock &b, IGenLoad &crd, SharedNameMap *shared, const ZSTD_DDict_s *dict);
  static bool checkSharedNames(const VromfsImage *img, const char **out_text);
  static SharedNameMap *acquireSharedNames(const VromfsImage *img);
  static int releaseSharedNames(SharedNameMap *m);
  static int purgeSharedNames();
  static ZSTD_DDict_s *acquireDictionary(VromfsImage *img);
  static int releaseDictionary(ZSTD_DDict_s *d);
  static int purgeDictionaries();
  static ZSTD_CDict_s *createCompressionDictionary(const VromfsImage *img, int level);
  static void setFromReadOnlyImage(DataBlock &b, const RoDataBlock &node);

  // ---- text writer
  static bool writeText(const DataBlock &b, IGenSave &cwr, int level);
  static bool writeTextLimited(const DataBlock &b, IGenSave &cwr, int level, int &lines_left, int depth_left);
  static bool printToTextStream(const DataBlock &b, IGenSave &cwr);
  static bool printToTextStreamCompact(const DataBlock &b, IGenSave &cwr);
  static bool printToTextStreamLimited(const DataBlock &b, IGenSave &cwr, int max_lines, int max_depth, int init_level);
  static bool saveToTextFile(const DataBlock &b, const char *filename);
  static bool saveToTextFileCompact(const DataBlock &b, const char *filename);

  // ---- members (the binary reader and the script bindings use them in place)
  DataBlockShared *store = nullptr;
  uint32_t nameWord = 0;
  uint16_t paramCount = 0;
  uint16_t blockCount = 0;
  int32_t firstImageBlock = 0;
  int32_t imageParamsOffset = 0;
  ParamStorage *ownStorage = nullptr;

private:
  friend struct DataBlockInternal;

  void initImageHandle(DataBlockShared *s, int name_id, uint16_t param_count, uint16_t block_count, int32_t first_image_block,
    int32_t image_params_offset);
  void releaseStorage();

  // ---- storage helpers (the library reaches them through DataBlockInternal)
  void makeParamsWritable();
  void makeBlocksWritable();
  const void *getParamData(const Param &p) const;
  void *getParamData(const Param &p) { return const_cast<void *>(static_cast<const DataBlock *>(this)->getParamData(p)); }
  uint32_t storeStringValue(const char *text, size_t len);
  uint32_t storeRawString(const char *text, size_t len);
  int insertStrParam(uint32_t index, int name_id, const char *text);
  uint8_t *insertValueBytes(uint32_t offset, uint32_t n, const void *src = nullptr);
  uint32_t valueAreaSize() const;
  uint32_t valueAreaEnd() const;
  const Param *paramsBegin() const;
  Param *paramsBegin() { return const_cast<Param *>(static_cast<const DataBlock *>(this)->paramsBegin()); }
  // Own child pointers may be unaligned: read them with getOwnChildPtr.
  uint8_t *ownBlocksBegin() const;
  DataBlock *imageBlocksBegin() const;
  uint8_t *storageAt(uint32_t offset) const;
  const uint8_t *imageAt(uint32_t offset) const;
  const Param *getParam(uint32_t i) const { return i < paramCount ? paramsBegin() + i : nullptr; }
  bool paramsInImage() const { return imageParamsOffset >= 0; }
  bool blocksInImage() const { return firstImageBlock >= 0; }
  bool isImageHandle(const DataBlock *b) const;

  bool subtreeContains(const DataBlock *b) const;
  void destroyTree();
  void destroyChild(DataBlock *c);
  void ensureStorage();
  DataBlock *childAt(uint32_t i) const;
  int appendParamRecord(int name_id, int type, uint32_t value, const void *stored, uint32_t stored_size);
  template <class T>
  bool readAs(const Param &p, int family, T &out) const;
  template <class T>
  bool writeAs(uint32_t idx, int family, const T &v);
  template <class T>
  int addTyped(int name_id, int family, const T &v);
  template <class T>
  int setTyped(int name_id, int family, const T &v);
  bool setStrAt(uint32_t idx, const char *v);
  int addStrImpl(int name_id, const char *v);
};

// The store of one tree; the read-only image (if any) follows in the same allocation.
struct DataBlockShared
{
  // Store flags (other bits than the load flags that set them).
  enum
  {
    FLG_ROBUST = 1,
    FLG_ROBUST_OPS = 2,
    FLG_BINARY_ONLY = 4,
    FLG_VALID = 8,
  };

  OAHashNameMap names;
  SharedNameMap *sharedNames = nullptr;
  uint32_t imageBlockCount = 0;
  uint32_t imageBlocksOffset = 0;
  char *sourceFileName = nullptr;
  uint32_t flags = FLG_VALID;
  FixedBlockPool blockPool{sizeof(DataBlock), 1};
  FixedBlockPool storagePool{sizeof(ParamStorage), 1};
  uint32_t imageSize = 0;

  // Header plus IMAGE_SIZE bytes of image (16-byte aligned), one allocation.
  static DataBlockShared *create(uint32_t image_size = 0);
  static void destroy(DataBlockShared *s);
  static size_t headerSize() { return (sizeof(DataBlockShared) + 15) & ~size_t(15); }
  uint8_t *image() { return imageSize ? (uint8_t *)this + headerSize() : nullptr; }
  const uint8_t *image() const { return imageSize ? (const uint8_t *)this + headerSize() : nullptr; }
  uint32_t sharedCount() const { return sharedNames ? sharedNames->nameCount() : 0; }
  void setSourceFileName(const char *fn);
};

extern bool datablock_parseIncludesAsParams;
extern bool datablock_parseOverridesNotApply;
extern bool datablock_parseOverridesIgnored;
extern bool datablock_parseCommentsAsParams;
extern bool allowUntypedParams;

// Root for "#name" includes; installs the root include resolver.
DataBlock::IIncludeFileResolver *datablock_set_root(const char *root);

void write_quoted_string(IGenSave &cwr, const char *s);
void write_bare_string(IGenSave &cwr, const char *s);
