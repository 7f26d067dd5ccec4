// Public interface of the Lorrow script runtime: value handles, scalar types and the sq_ functions.
#pragma once

#include <stddef.h>
#include <stdint.h>

// 64 bits wide on every platform; it serves as script integer, stack index, size and status alike.
typedef int64_t SQInteger;
typedef uint64_t SQUnsignedInteger;
typedef int32_t SQInt32;
typedef uint32_t SQUnsignedInteger32;
typedef uint64_t SQHash;
// Single precision against 64-bit integers: from 16777216 upwards not every integer has an exact
// float, and 16777217 becomes 16777216.
typedef float SQFloat;
// An integer type and not the C++ bool: a value of 2 tests as true but does not equal SQTrue.
typedef uint64_t SQBool;
typedef char SQChar;
typedef void *SQUserPointer;
// The same type as a native function's return value, so a native can pass on a failure directly,
// as in return sq_throwerror(v, text).
typedef SQInteger SQRESULT;
typedef uint64_t SQRawObjectVal;
typedef uint8_t SQObjectFlags;

#define SQTrue (1)
#define SQFalse (0)

#define SQ_OK (0)
#define SQ_ERROR (-1)
// Negative like SQ_ERROR, so SQ_FAILED holds for it and for SQ_TAILCALL too. Code that must tell
// them from an error has to compare with the constants first.
#define SQ_SUSPENDED (-666)
#define SQ_TAILCALL (-777)
#define SQ_PARAMSCHECK_FROM_MASK (-99999)

#define SQ_FAILED(res) ((res) < 0)
#define SQ_SUCCEEDED(res) ((res) >= 0)

// These property flags lie above the 24 type bits, so one bit test on the tag answers for a whole
// group of types, as in sq_isnumeric.
#define SQOBJECT_REF_COUNTED 0x08000000u
#define SQOBJECT_NUMERIC 0x04000000u
#define SQOBJECT_DELEGABLE 0x02000000u
// Carried by null, integer, float and bool. Strings and containers lack it, even when they are
// empty.
#define SQOBJECT_CANBEFALSE 0x01000000u

// Lives in the flags byte of the handle and not in the type tag, so the type comparisons below are
// unaffected by it.
#define SQOBJ_FLAG_IMMUTABLE 0x01u

// Low 24 bits: one bit per type (also the type-mask bits).
#define _RT_NULL 0x00000001u
// Separate bits let one mask accept several types: integer or float is 0x02 | 0x04 = 0x06.
#define _RT_INTEGER 0x00000002u
#define _RT_FLOAT 0x00000004u
#define _RT_BOOL 0x00000008u
#define _RT_STRING 0x00000010u
#define _RT_TABLE 0x00000020u
#define _RT_ARRAY 0x00000040u
#define _RT_USERDATA 0x00000080u
#define _RT_CLOSURE 0x00000100u
#define _RT_NATIVECLOSURE 0x00000200u
#define _RT_GENERATOR 0x00000400u
#define _RT_USERPOINTER 0x00000800u
#define _RT_THREAD 0x00001000u
#define _RT_FUNCPROTO 0x00002000u
#define _RT_CLASS 0x00004000u
#define _RT_INSTANCE 0x00008000u
#define _RT_WEAKREF 0x00010000u
#define _RT_OUTER 0x00020000u
// Strips the property flags from a tag: OT_INTEGER is 0x05000002, and masking leaves 0x00000002.
#define _RT_MASK 0x00FFFFFFu

// A tag is a type bit plus its property flags, for example OT_STRING = 0x08000010. Compare tags
// with OT_ values; a bare _RT_ bit equals none of them except that of the user pointer, which has
// no flags.
enum SQObjectType : uint32_t
{
  OT_NULL = (_RT_NULL | SQOBJECT_CANBEFALSE),
  OT_INTEGER = (_RT_INTEGER | SQOBJECT_NUMERIC | SQOBJECT_CANBEFALSE),
  OT_FLOAT = (_RT_FLOAT | SQOBJECT_NUMERIC | SQOBJECT_CANBEFALSE),
  // Has no numeric flag, so sq_isnumeric answers false for a bool.
  OT_BOOL = (_RT_BOOL | SQOBJECT_CANBEFALSE),
  OT_STRING = (_RT_STRING | SQOBJECT_REF_COUNTED),
  OT_TABLE = (_RT_TABLE | SQOBJECT_REF_COUNTED | SQOBJECT_DELEGABLE),
  OT_ARRAY = (_RT_ARRAY | SQOBJECT_REF_COUNTED),
  OT_USERDATA = (_RT_USERDATA | SQOBJECT_REF_COUNTED | SQOBJECT_DELEGABLE),
  OT_CLOSURE = (_RT_CLOSURE | SQOBJECT_REF_COUNTED),
  OT_NATIVECLOSURE = (_RT_NATIVECLOSURE | SQOBJECT_REF_COUNTED),
  OT_GENERATOR = (_RT_GENERATOR | SQOBJECT_REF_COUNTED),
  // Without the reference-counted flag: the value is a bare address, and its lifetime stays with
  // the host.
  OT_USERPOINTER = _RT_USERPOINTER,
  OT_THREAD = (_RT_THREAD | SQOBJECT_REF_COUNTED),
  OT_FUNCPROTO = (_RT_FUNCPROTO | SQOBJECT_REF_COUNTED),
  OT_CLASS = (_RT_CLASS | SQOBJECT_REF_COUNTED),
  OT_INSTANCE = (_RT_INSTANCE | SQOBJECT_REF_COUNTED | SQOBJECT_DELEGABLE),
  // The weak reference is itself a counted object; what it does not keep alive is its target.
  OT_WEAKREF = (_RT_WEAKREF | SQOBJECT_REF_COUNTED),
  OT_OUTER = (_RT_OUTER | SQOBJECT_REF_COUNTED),
};

// Language-feature bits (compiler options kept in the shared state and in every prototype).
enum SQLangFeature : SQUnsignedInteger
{
  // Independent bits, joined with |: strict bool with explicit this is 0x01 | 0x20 = 0x21.
  LF_STRICT_BOOL = 0x01,
  LF_NO_ROOT_FALLBACK = 0x02,
  LF_NO_FUNC_DECL_SUGAR = 0x04,
  LF_NO_CLASS_DECL_SUGAR = 0x08,
  LF_NO_PLUS_CONCAT = 0x10,
  LF_EXPLICIT_THIS = 0x20,
  LF_TOLERATE_UNKNOWN_NAMES = 0x40,
};

// Declared without their layout, so code that includes only this header can hold pointers to them
// but cannot look inside or create them.
struct SQVM;
struct SQRefCounted;
struct SQCollectable;
struct SQDelegable;
struct SQString;
struct SQTable;
struct SQArray;
struct SQClosure;
struct SQNativeClosure;
struct SQGenerator;
struct SQFunctionProto;
struct SQClass;
struct SQInstance;
struct SQWeakRef;
struct SQUserData;
struct SQOuter;
struct SQSharedState;
struct SQAllocContext;

// Holds no hint of which member is in use; the type tag beside it in the handle decides that.
// Reading an object through pRefCounted, pCollectable or pDelegable relies on the base sitting at
// the object's own address.
union SQObjectValue
{
  SQTable *pTable;
  SQArray *pArray;
  SQClosure *pClosure;
  SQOuter *pOuter;
  SQGenerator *pGenerator;
  SQNativeClosure *pNativeClosure;
  SQString *pString;
  SQUserData *pUserData;
  SQInteger nInteger;
  SQFloat fFloat;
  SQUserPointer pUserPointer;
  SQFunctionProto *pFunctionProto;
  SQRefCounted *pRefCounted;
  SQCollectable *pCollectable;
  SQDelegable *pDelegable;
  SQVM *pThread;
  SQClass *pClass;
  SQInstance *pInstance;
  SQWeakRef *pWeakRef;
  // The whole payload as one number, for use without regard to the type. This is why the upper
  // half of a float must be zero: 1.0 has to read as 0x3F800000, with nothing left over from an
  // earlier pointer.
  SQRawObjectVal raw;
};

// The value handle: type tag, flags byte, 64-bit payload (a float sits in the low half, upper half zero).
struct tagSQObject
{
  // The handle has no constructor or destructor, so copying it counts no reference and dropping it
  // releases none. That is left to sq_addref and sq_release.
  SQObjectType _type;
  // Sits in the space before the 8-byte payload that alignment would leave empty on usual 64-bit
  // platforms, so the handle takes 16 bytes there.
  SQObjectFlags _flags;
  SQObjectValue _unVal;
};

// The result of one lookup by name through sq_getmemberhandle, kept so that sq_getbyhandle and
// sq_setbyhandle can reach the member without searching again. The index has a meaning only
// together with the static flag.
struct SQMemberHandle
{
  SQBool _static;
  SQInteger _index;
};

// Filled by sq_stackinfos for one call level. The strings are borrowed pointers, which the
// receiver must not free.
struct SQStackInfos
{
  const SQChar *funcname;
  const SQChar *source;
  SQInteger line;
};

struct SQFunctionInfo
{
  SQUserPointer funcid;
  const SQChar *name;
  const SQChar *source;
  SQInteger line;
};

// The result says what the native left behind: 1 for a return value on top of the stack, 0 for
// none, a negative value for an error or one of the special codes above.
typedef SQInteger (*SQNativeFunction)(SQVM *);
typedef SQInteger (*SQReleaseHook)(SQUserPointer, SQInteger size);
typedef void (
  *SQCompileErrorFunc)(SQVM *, const SQChar * /*desc*/, const SQChar * /*source*/, SQInteger /*line*/, SQInteger /*column*/);
typedef void (*SQPrintFunc)(SQVM *, const SQChar *, ...);
typedef void (
  *SQDebugHook)(SQVM *, SQInteger /*type*/, const SQChar * /*sourcename*/, SQInteger /*line*/, const SQChar * /*funcname*/);
// The first argument is the host's own pointer, given as up to sq_writeclosure; buffer and byte
// count follow.
typedef SQInteger (*SQWriteFunc)(SQUserPointer, SQUserPointer, SQInteger);
typedef SQInteger (*SQReadFunc)(SQUserPointer, SQUserPointer, SQInteger);
// Gets the p given to sq_compile and answers one character per call. A byte lies between 0 and
// 255, so the NUL code below cannot be mistaken for one.
typedef SQInteger (*SQLexReadFunc)(SQUserPointer);
// What a source reader returns for a NUL byte inside the source: 0 is the end of it.
constexpr SQInteger SQ_LEXREAD_NUL = 0x100000;
typedef void (*SQCompileHook)(SQVM *, const SQChar * /*sourcename*/);
typedef void (*SQBigAllocCallback)(SQUnsignedInteger32 /*size*/, SQVM *);

struct SQRegFunction
{
  const SQChar *name;
  SQNativeFunction f;
  // Counts the hidden this as a parameter: 2 means this and one argument, -2 means at least that
  // many, and 0 leaves the count unchecked.
  SQInteger nparamscheck;
  // One entry per parameter, starting with this: ".s" takes any this and then a string.
  const SQChar *typemask;
};

// ---- VM lifecycle, handlers, hooks, errors, compilation ----
SQVM *sq_open(SQInteger initialstacksize);
// The new thread is pushed on the stack of friendvm and shares its global state. That stack slot
// holds a reference, so keep another one before popping it if the thread is to live on.
SQVM *sq_newthread(SQVM *friendvm, SQInteger initialstacksize);
// Takes the handler from the top of the stack, which is why it has no parameter for it.
void sq_seterrorhandler(SQVM *v);
tagSQObject sq_geterrorhandler(SQVM *v);
void sq_close(SQVM *v);
void sq_setforeignptr(SQVM *v, SQUserPointer p);
SQUserPointer sq_getforeignptr(SQVM *v);
// Stored in the state that a VM shares with its threads, while sq_setforeignptr stores a pointer
// for one VM alone.
void sq_setsharedforeignptr(SQVM *v, SQUserPointer p);
SQUserPointer sq_getsharedforeignptr(SQVM *v);
void sq_setvmreleasehook(SQVM *v, SQReleaseHook hook);
SQReleaseHook sq_getvmreleasehook(SQVM *v);
void sq_setsharedreleasehook(SQVM *v, SQReleaseHook hook);
SQReleaseHook sq_getsharedreleasehook(SQVM *v);
void sq_setprintfunc(SQVM *v, SQPrintFunc printfunc, SQPrintFunc errfunc);
SQPrintFunc sq_getprintfunc(SQVM *v);
SQPrintFunc sq_geterrorfunc(SQVM *v);
// For use as the return expression of a native, so that the suspend code reaches the interpreter.
SQRESULT sq_suspendvm(SQVM *v);
SQRESULT sq_wakeupvm(SQVM *v, SQBool resumedret, SQBool retval, SQBool raiseerror, SQBool throwerror);
SQInteger sq_getvmstate(SQVM *v);
SQInteger sq_setvmword(SQVM *v, SQInteger word);
SQInteger sq_nullfunction(SQVM *v);
SQRESULT sq_registerbase(SQVM *v);

// Leaves the compiled closure on the stack without running it. To run it, push the environment
// object and use sq_call with a count that includes that object.
SQRESULT sq_compile(SQVM *v, SQLexReadFunc read, SQUserPointer p, const SQChar *sourcename, SQBool raiseerror,
  const tagSQObject *bindings = nullptr);
SQRESULT sq_compilebuffer(SQVM *v, const SQChar *s, SQInteger size, const SQChar *sourcename, SQBool raiseerror,
  const tagSQObject *bindings = nullptr);
void sq_enabledebuginfo(SQVM *v, SQBool enable);
void sq_reportcaughterrors(SQVM *v, SQBool enable);
void sq_notifyallexceptions(SQVM *v, SQBool enable);
void sq_setexpressionlines(SQVM *v, SQBool enable);
void sq_setsharedcompileflag(SQVM *v, SQBool enable);
SQUnsignedInteger sq_settolerateunknownnames(SQVM *v, SQBool enable);
void sq_setcompilererrorhandler(SQVM *v, SQCompileErrorFunc f);
SQCompileErrorFunc sq_getcompilererrorhandler(SQVM *v);

// ---- stack ----
void sq_push(SQVM *v, SQInteger idx);
// Stack indexes in this interface count from 1 at the base of the current call frame, and from -1
// downwards at the top. Pops and pushes therefore shift what a negative index means.
void sq_pop(SQVM *v, SQInteger nelemstopop);
void sq_poptop(SQVM *v);
void sq_remove(SQVM *v, SQInteger idx);
SQInteger sq_gettop(SQVM *v);
void sq_settop(SQVM *v, SQInteger newtop);
SQRESULT sq_reservestack(SQVM *v, SQInteger nsize);
SQInteger sq_cmp(SQVM *v);
void sq_move(SQVM *dest, SQVM *src, SQInteger idx);

// ---- object creation / access ----
SQUserPointer sq_newuserdata(SQVM *v, SQUnsignedInteger size);
void sq_newtable(SQVM *v);
void sq_newtableex(SQVM *v, SQInteger initialcapacity);
void sq_newarray(SQVM *v, SQInteger size);
// The values for the free variables are pushed beforehand, and the call takes nfreevars of them
// off the stack.
void sq_newclosure(SQVM *v, SQNativeFunction func, SQUnsignedInteger nfreevars);
SQRESULT sq_setparamscheck(SQVM *v, SQInteger nparamscheck, const SQChar *typemask);
SQRESULT sq_bindenv(SQVM *v, SQInteger idx);
SQRESULT sq_setclosureroot(SQVM *v, SQInteger idx);
SQRESULT sq_getclosureroot(SQVM *v, SQInteger idx);
// A negative len makes the runtime measure the text up to its NUL; text with NULs inside needs its
// real length.
void sq_pushstring(SQVM *v, const SQChar *s, SQInteger len);
void sq_pushfloat(SQVM *v, SQFloat f);
void sq_pushinteger(SQVM *v, SQInteger n);
void sq_pushbool(SQVM *v, SQBool b);
void sq_pushuserpointer(SQVM *v, SQUserPointer p);
void sq_pushnull(SQVM *v);
void sq_pushthread(SQVM *v, SQVM *thread);
SQObjectType sq_gettype(SQVM *v, SQInteger idx);
const SQChar *sq_gettypename(SQObjectType type);
SQRESULT sq_typeof(SQVM *v, SQInteger idx);
SQInteger sq_getsize(SQVM *v, SQInteger idx);
SQHash sq_gethash(SQVM *v, SQInteger idx);
SQRESULT sq_getbase(SQVM *v, SQInteger idx);
SQBool sq_instanceof(SQVM *v);
SQRESULT sq_tostring(SQVM *v, SQInteger idx);
void sq_tobool(SQVM *v, SQInteger idx, SQBool *b);
// The text belongs to the string object, so it must be copied if it is to outlive that object. The
// size matters for strings that contain NULs.
SQRESULT sq_getstringandsize(SQVM *v, SQInteger idx, const SQChar **c, SQInteger *size);
SQRESULT sq_getstring(SQVM *v, SQInteger idx, const SQChar **c);
SQRESULT sq_getinteger(SQVM *v, SQInteger idx, SQInteger *i);
SQRESULT sq_getfloat(SQVM *v, SQInteger idx, SQFloat *f);
SQRESULT sq_getbool(SQVM *v, SQInteger idx, SQBool *b);
SQRESULT sq_getthread(SQVM *v, SQInteger idx, SQVM **thread);
SQRESULT sq_getuserpointer(SQVM *v, SQInteger idx, SQUserPointer *p);
SQRESULT sq_getuserdata(SQVM *v, SQInteger idx, SQUserPointer *p, SQUserPointer *typetag);
SQRESULT sq_settypetag(SQVM *v, SQInteger idx, SQUserPointer typetag);
SQRESULT sq_gettypetag(SQVM *v, SQInteger idx, SQUserPointer *typetag);
void sq_setreleasehook(SQVM *v, SQInteger idx, SQReleaseHook hook);
SQReleaseHook sq_getreleasehook(SQVM *v, SQInteger idx);
// One buffer that later calls reuse, so its content has to be consumed before the next request.
SQChar *sq_getscratchpad(SQVM *v, SQInteger minsize);
SQRESULT sq_getfunctioninfo(SQVM *v, SQInteger level, SQFunctionInfo *fi);
SQRESULT sq_getclosureinfo(SQVM *v, SQInteger idx, SQInteger *nparams, SQInteger *nfreevars);
SQRESULT sq_getclosurename(SQVM *v, SQInteger idx);
SQRESULT sq_setnativeclosurename(SQVM *v, SQInteger idx, const SQChar *name);
SQRESULT sq_setinstanceup(SQVM *v, SQInteger idx, SQUserPointer p);
SQRESULT sq_getinstanceup(SQVM *v, SQInteger idx, SQUserPointer *p, SQUserPointer typetag);
SQRESULT sq_setclassudsize(SQVM *v, SQInteger idx, SQInteger udsize);
// With hasbase set, the base class is expected on top of the stack and is taken from it.
SQRESULT sq_newclass(SQVM *v, SQBool hasbase);
SQRESULT sq_createinstance(SQVM *v, SQInteger idx);
SQRESULT sq_getclass(SQVM *v, SQInteger idx);
void sq_weakref(SQVM *v, SQInteger idx);
SQRESULT sq_getdefaultdelegate(SQVM *v, SQObjectType t);
SQRESULT sq_getmemberhandle(SQVM *v, SQInteger idx, SQMemberHandle *handle);
SQRESULT sq_getbyhandle(SQVM *v, SQInteger idx, const SQMemberHandle *handle);
SQRESULT sq_setbyhandle(SQVM *v, SQInteger idx, const SQMemberHandle *handle);
SQRESULT sq_getmemberbyhandleptr(SQVM *v, tagSQObject *obj, const SQMemberHandle *handle, tagSQObject **slot);

// ---- object manipulation ----
void sq_pushroottable(SQVM *v);
void sq_pushregistrytable(SQVM *v);
void sq_pushconsttable(SQVM *v);
SQRESULT sq_setroottable(SQVM *v);
SQRESULT sq_setconsttable(SQVM *v);
// Push the key, then the value; both are popped. The index is resolved while they are still there,
// so a table just below them is -3.
SQRESULT sq_newslot(SQVM *v, SQInteger idx, SQBool bstatic);
SQRESULT sq_deleteslot(SQVM *v, SQInteger idx, SQBool pushval);
SQRESULT sq_set(SQVM *v, SQInteger idx);
// Replaces the key on top of the stack with the value found. On failure the key is gone as well
// and nothing is pushed.
SQRESULT sq_get(SQVM *v, SQInteger idx);
SQRESULT sq_getnoerror(SQVM *v, SQInteger idx);
// The raw variants look at the object itself and skip delegates and metamethods.
SQRESULT sq_rawget(SQVM *v, SQInteger idx);
SQRESULT sq_rawgetnoerror(SQVM *v, SQInteger idx);
SQRESULT sq_rawset(SQVM *v, SQInteger idx);
SQRESULT sq_rawdeleteslot(SQVM *v, SQInteger idx, SQBool pushval);
SQRESULT sq_newmember(SQVM *v, SQInteger idx, SQBool bstatic);
SQRESULT sq_rawnewmember(SQVM *v, SQInteger idx, SQBool bstatic);
SQRESULT sq_arrayappend(SQVM *v, SQInteger idx);
SQRESULT sq_arraypop(SQVM *v, SQInteger idx, SQBool pushval);
SQRESULT sq_arrayresize(SQVM *v, SQInteger idx, SQInteger newsize);
SQRESULT sq_arrayreverse(SQVM *v, SQInteger idx);
SQRESULT sq_arrayremove(SQVM *v, SQInteger idx, SQInteger itemidx);
SQRESULT sq_arrayinsert(SQVM *v, SQInteger idx, SQInteger destpos);
SQRESULT sq_setdelegate(SQVM *v, SQInteger idx);
SQRESULT sq_getdelegate(SQVM *v, SQInteger idx);
SQRESULT sq_clone(SQVM *v, SQInteger idx);
SQRESULT sq_freeze(SQVM *v, SQInteger idx);
SQRESULT sq_setfreevariable(SQVM *v, SQInteger idx, SQUnsignedInteger nval);
// Start with a null pushed as the iterator. A successful step pushes key and value, and the caller
// pops these two before the next step; the iterator itself is popped after the loop.
SQRESULT sq_next(SQVM *v, SQInteger idx);
SQRESULT sq_getweakrefval(SQVM *v, SQInteger idx);
SQRESULT sq_clear(SQVM *v, SQInteger idx);

// ---- calls ----
SQRESULT sq_call(SQVM *v, SQInteger params, SQBool retval, SQBool raiseerror);
SQRESULT sq_tailcall(SQVM *v, SQInteger nparams);
SQRESULT sq_resume(SQVM *v, SQBool retval, SQBool raiseerror);
const SQChar *sq_getlocal(SQVM *v, SQUnsignedInteger level, SQUnsignedInteger idx);
SQRESULT sq_getcallee(SQVM *v);
const SQChar *sq_getfreevariable(SQVM *v, SQInteger idx, SQUnsignedInteger nval);
// Records the error and returns SQ_ERROR, so a native can end with it as its return expression.
SQRESULT sq_throwerror(SQVM *v, const SQChar *err);
SQRESULT sq_throwtypeerror(SQVM *v, SQObjectType type);
SQRESULT sq_throwobject(SQVM *v);
void sq_reseterror(SQVM *v);
void sq_getlasterror(SQVM *v);
SQRESULT sq_getvartrace(SQVM *v, const tagSQObject *container, const tagSQObject *key, SQChar *buf, SQInteger bufsize);

// ---- raw object handling ----
SQRESULT sq_getstackobj(SQVM *v, SQInteger idx, tagSQObject *po);
void sq_pushobject(SQVM *v, tagSQObject obj);
// Needed for a handle kept outside the stack, since the object may be freed once the last counted
// reference is gone. Balance it with one sq_release.
void sq_addref(SQVM *v, tagSQObject *po);
SQBool sq_release(SQVM *v, tagSQObject *po);
SQUnsignedInteger sq_getrefcount(SQVM *v, tagSQObject *po);
// Makes the handle null without releasing what it held, so it suits a fresh handle or one already
// released.
void sq_resetobject(tagSQObject *po);
const SQChar *sq_objtostring(const tagSQObject *o);
SQBool sq_objtobool(const tagSQObject *o);
// Has no status to report a wrong type, so a caller that must tell a real 0 from a failed
// conversion tests with sq_isnumeric first.
SQInteger sq_objtointeger(const tagSQObject *o);
SQFloat sq_objtofloat(const tagSQObject *o);
SQUserPointer sq_objtouserpointer(const tagSQObject *o);
SQRESULT sq_getobjtypetag(const tagSQObject *o, SQUserPointer *typetag);
SQUnsignedInteger sq_objrefcount(SQVM *v, const tagSQObject *o);
// True with the slot address when the value has exactly that type; else sets the type error.
bool sq_gettypedstackobj(SQVM *v, SQInteger idx, SQObjectType type, tagSQObject **o);

// ---- handle-level extensions ----
SQRESULT sq_getobjfuncinfo(SQVM *v, const tagSQObject *o, SQFunctionInfo *fi);
// Unlike the stack reads, the out handle owns one reference (release with sq_release or keep it).
SQRESULT sq_directget(SQVM *v, const tagSQObject *obj, const tagSQObject *key, tagSQObject *out, SQBool raw);
SQBool sq_objistrue(const tagSQObject *o);
SQBool sq_objcmp(SQVM *v, const tagSQObject *a, const tagSQObject *b, SQInteger *res);
SQRESULT sq_objgetuserdata(const tagSQObject *o, SQUserPointer *p, SQUserPointer *typetag);
SQUserPointer sq_fastgetinstanceup(SQVM *v, SQInteger idx);
// out is a bare pointer, so the caller must provide room for count floats.
SQRESULT sq_objarraygetfloats(const tagSQObject *o, SQInteger start, SQInteger count, SQFloat *out);
// Answers 32 bits although script integers have 64, so values above 2147483647 do not fit the
// result.
SQInt32 sq_objarraygetint(const tagSQObject *o, SQInteger idx, SQInt32 def);
SQFloat sq_objarraygetfloat(const tagSQObject *o, SQInteger idx, SQFloat def);

// ---- GC ----
SQInteger sq_collectgarbage(SQVM *v);
SQRESULT sq_resurrectunreachable(SQVM *v);

// ---- serialization ----
SQRESULT sq_writeclosure(SQVM *vm, SQWriteFunc writef, SQUserPointer up);
SQRESULT sq_readclosure(SQVM *vm, SQReadFunc readf, SQUserPointer up);

// ---- memory ----
SQAllocContext *sq_getallocctx(SQVM *v);
void *sq_malloc(SQAllocContext *ctx, SQUnsignedInteger size);
void *sq_realloc(SQAllocContext *ctx, void *p, SQUnsignedInteger oldsize, SQUnsignedInteger newsize);
// Takes the block's size again, as sq_realloc takes the old one, so the owner has to remember it
// along with the pointer and the context.
void sq_free(SQAllocContext *ctx, void *p, SQUnsignedInteger size);

// ---- debug ----
SQRESULT sq_stackinfos(SQVM *v, SQInteger level, SQStackInfos *si);
void sq_setdebughook(SQVM *v);
void sq_setnativedebughook(SQVM *v, SQDebugHook hook);

// ---- VM allocator (one context per environment) ----
void sq_vm_createallocctx(SQAllocContext **ctx);
// Joins a VM to a context that was created without one; sq_vm_createallocctx takes no VM.
void sq_vm_setallocctxvm(SQAllocContext *ctx, SQVM *vm);
void sq_vm_destroyallocctx(SQAllocContext **ctx);
void *sq_vm_malloc(SQAllocContext *ctx, SQUnsignedInteger size);
void *sq_vm_realloc(SQAllocContext *ctx, void *p, SQUnsignedInteger oldsize, SQUnsignedInteger size);
void sq_vm_free(SQAllocContext *ctx, void *p, SQUnsignedInteger size);
SQInt32 sq_vm_setbigallocthreshold(SQInt32 threshold);
void sq_vm_setbigalloccallback(SQBigAllocCallback cb, SQUnsignedInteger32 threshold);

// ---- handle helpers ----
inline bool sq_isnumeric(const tagSQObject &o) { return (o._type & SQOBJECT_NUMERIC) != 0; }
// The tests from here on compare the full tag and so accept exactly one type, while sq_isnumeric
// tests a flag and accepts integer and float. They read the handle alone and touch neither stack
// nor reference counts.
inline bool sq_istable(const tagSQObject &o) { return o._type == OT_TABLE; }
inline bool sq_isarray(const tagSQObject &o) { return o._type == OT_ARRAY; }
// True for a function prototype, not for a callable value. Script functions are closures and
// native ones native closures, so a test for "can be called" needs the two other helpers.
inline bool sq_isfunction(const tagSQObject &o) { return o._type == OT_FUNCPROTO; }
inline bool sq_isclosure(const tagSQObject &o) { return o._type == OT_CLOSURE; }
inline bool sq_isgenerator(const tagSQObject &o) { return o._type == OT_GENERATOR; }
inline bool sq_isnativeclosure(const tagSQObject &o) { return o._type == OT_NATIVECLOSURE; }
inline bool sq_isstring(const tagSQObject &o) { return o._type == OT_STRING; }
inline bool sq_isinteger(const tagSQObject &o) { return o._type == OT_INTEGER; }
inline bool sq_isfloat(const tagSQObject &o) { return o._type == OT_FLOAT; }
inline bool sq_isuserpointer(const tagSQObject &o) { return o._type == OT_USERPOINTER; }
inline bool sq_isuserdata(const tagSQObject &o) { return o._type == OT_USERDATA; }
inline bool sq_isthread(const tagSQObject &o) { return o._type == OT_THREAD; }
inline bool sq_isnull(const tagSQObject &o) { return o._type == OT_NULL; }
inline bool sq_isclass(const tagSQObject &o) { return o._type == OT_CLASS; }
inline bool sq_isinstance(const tagSQObject &o) { return o._type == OT_INSTANCE; }
inline bool sq_isbool(const tagSQObject &o) { return o._type == OT_BOOL; }
inline bool sq_isweakref(const tagSQObject &o) { return o._type == OT_WEAKREF; }
inline SQObjectType sq_type(const tagSQObject &o) { return o._type; }
