// Value operators: arithmetic, concatenation, bit operations, comparison, truth, string and type conversion.
#include "lorrow/sqclass.h"
#include "lorrow/sqclosure.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

// Metamethod of a table, userdata or instance, when its delegate has one.
static bool sqGetMetaMethod(SQVM *v, const tagSQObject &o, SQMetaMethod mm, SQObjectRef &closure)
{
  // The type is tested first because the value can be read as a delegable object only for types
  // with this flag.
  if (!(o._type & SQOBJECT_DELEGABLE))
    return false;
  SQDelegable *d = o._unVal.pDelegable;
  if (!d->_delegate)
    return false;
  return d->getMetaMethod(v, mm, closure);
}

// Makes the static lookup above callable from other source files.
bool sqVmGetMetaMethod(SQVM *v, const tagSQObject &o, SQMetaMethod mm, SQObjectRef &closure)
{
  return sqGetMetaMethod(v, o, mm, closure);
}

// Tries the cases in a fixed order: two integers, two numbers, string concatenation with '+', and
// last a metamethod. Integer operands give an integer, so 7 / 2 is 3, while one float operand
// makes the result a float.
bool SQVM::arithOp(SQInteger op, SQObjectRef &trg, const tagSQObject &o1, const tagSQObject &o2)
{
  SQUnsignedInteger32 tmask = SQUnsignedInteger32(o1._type | o2._type);
  if (o1._type == OT_INTEGER && o2._type == OT_INTEGER)
  {
    SQInteger a = sqInteger(o1), b = sqInteger(o2), r;
    switch (op)
    {
      // Signed overflow is undefined in C++, so the sum, difference and product are computed
      // unsigned and wrap around: the largest integer plus 1 gives the smallest.
      case '+': r = SQInteger(SQUnsignedInteger(a) + SQUnsignedInteger(b)); break;
      case '-': r = SQInteger(SQUnsignedInteger(a) - SQUnsignedInteger(b)); break;
      case '*': r = SQInteger(SQUnsignedInteger(a) * SQUnsignedInteger(b)); break;
      case '/':
        if (b == 0)
        {
          raiseError("integer division by zero");
          return false;
        }
        // This quotient would be 2 to the 63rd, one more than the largest integer, and the
        // division itself is undefined.
        if (a == INT64_MIN && b == -1)
        {
          raiseError("integer overflow");
          return false;
        }
        r = a / b;
        break;
      case '%':
        if (b == 0)
        {
          raiseError("integer modulo by zero");
          return false;
        }
        // Dividing by -1 leaves no remainder, and answering 0 directly avoids the undefined
        // INT64_MIN % -1. Otherwise the sign follows the left operand: -7 % 3 is -1.
        r = (b == -1) ? 0 : a % b;
        break;
      default: return false;
    }
    trg = r;
    return true;
  }
  if ((tmask & SQOBJECT_NUMERIC) && (o1._type & SQOBJECT_NUMERIC) && (o2._type & SQOBJECT_NUMERIC))
  {
    SQFloat a = o1._type == OT_INTEGER ? SQFloat(sqInteger(o1)) : sqFloat(o1);
    SQFloat b = o2._type == OT_INTEGER ? SQFloat(sqInteger(o2)) : sqFloat(o2);
    SQFloat r;
    switch (op)
    {
      case '+': r = a + b; break;
      case '-': r = a - b; break;
      case '*': r = a * b; break;
      case '/':
        if (b == 0)
        {
          raiseError("float division by zero");
          return false;
        }
        r = a / b;
        break;
      case '%':
        if (b == 0)
        {
          raiseError("float modulo by zero");
          return false;
        }
        // As with integers, the result takes the sign of the left operand: -7.5 % 2.0 is -1.5.
        r = fmodf(a, b);
        break;
      default: return false;
    }
    trg = r;
    return true;
  }
  // One string is enough, so "a" + 1 gives "a1". This comes before the metamethods, so a table
  // added to a string is concatenated and its MT_ADD is not asked.
  if (op == '+' && (o1._type == OT_STRING || o2._type == OT_STRING))
    return concat(o1, o2, trg);
  return arithMetaMethod(op, o1, o2, trg);
}

namespace
{
// Decimal text of an integer into buf (at least 21 bytes), not terminated; returns its length.
SQInteger integerText(SQChar *buf, SQInteger v)
{
  SQChar tmp[24];
  SQChar *e = tmp + sizeof(tmp), *p = e;
  // Negating as unsigned also works for the smallest integer, whose magnitude does not fit the
  // signed type.
  SQUnsignedInteger u = v < 0 ? 0 - SQUnsignedInteger(v) : SQUnsignedInteger(v);
  // Digits come out lowest first, so the text is built backwards from the end of tmp. For -42 that
  // writes '2', '4', then '-', and the length is 3. The body runs at least once, so 0 gives "0".
  do
  {
    *--p = SQChar('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0)
    *--p = '-';
  SQInteger n = SQInteger(e - p);
  memcpy(buf, p, size_t(n));
  return n;
}

// Bytes of a string or integer operand of a concatenation without making a string of it first.
struct ConcatPart
{
  // Points either into the operand's string or at digits in this same object, so the string must
  // stay alive and the part must not be copied while text is in use.
  const SQChar *text = nullptr;
  SQInteger len = 0;
  SQChar digits[24];

  // False means the operand is neither a string nor an integer, and the caller has to convert it
  // first.
  bool take(const tagSQObject &o)
  {
    if (o._type == OT_STRING)
    {
      text = sqString(o)->_val;
      len = sqString(o)->_len;
      return true;
    }
    if (o._type == OT_INTEGER)
    {
      len = integerText(digits, sqInteger(o));
      text = digits;
      return true;
    }
    return false;
  }
};
} // namespace

bool SQVM::concat(const tagSQObject &str, const tagSQObject &obj, SQObjectRef &dest)
{
  // The result is built once: strings and integers give their bytes directly, anything else through its
  // string form.
  ConcatPart pa, pb;
  // These hold the strings made by toString, so the bytes the parts point at stay alive until the
  // result is built.
  SQObjectRef a, b;
  if (!pa.take(str))
  {
    if (!toString(str, a))
      return false;
    // toString has just produced a string, so this second attempt succeeds.
    pa.take(a);
  }
  if (!pb.take(obj))
  {
    if (!toString(obj, b))
      return false;
    pb.take(b);
  }
  SQInteger l = pa.len, ol = pb.len;
  SQChar local[256];
  // Up to 256 bytes fit the local buffer. The scratch pad is requested only after both toString
  // calls, because they write to the same pad.
  SQChar *s = l + ol <= SQInteger(sizeof(local)) ? local : _ss->getScratchPad(l + ol + 1);
  memcpy(s, pa.text, size_t(l));
  memcpy(s + l, pb.text, size_t(ol));
  // dest is written last, after the bytes of both operands have been copied, so it may be the same
  // handle as one of them.
  dest = SQObjectRef(OT_STRING, SQString::create(_ss, s, l + ol));
  return true;
}

bool SQVM::arithMetaMethod(SQInteger op, const tagSQObject &o1, const tagSQObject &o2, SQObjectRef &dest)
{
  SQMetaMethod mm;
  switch (op)
  {
    case '+': mm = MT_ADD; break;
    case '-': mm = MT_SUB; break;
    case '/': mm = MT_DIV; break;
    case '*': mm = MT_MUL; break;
    case '%': mm = MT_MODULO; break;
    default: mm = MT_ADD; break;
  }
  SQObjectRef closure;
  // Only the left operand is asked for a metamethod; one on the right operand alone leads to the
  // error below.
  if (sqGetMetaMethod(this, o1, mm, closure))
  {
    // push does not check for room, so the two slots are reserved first.
    if (!reserveStack(2))
      return false;
    push(o1);
    push(o2);
    return callMetaMethod(closure, mm, 2, dest);
  }
  raiseError("arith op %c on between '%s' and '%s'", int(op), getTypeNameOf(o1), getTypeNameOf(o2));
  return false;
}

bool SQVM::bitwiseOp(SQInteger op, SQObjectRef &trg, const tagSQObject &o1, const tagSQObject &o2)
{
  // Unlike arithmetic, bit operations take integers only: floats are refused and no metamethod is
  // looked up.
  if (o1._type != OT_INTEGER || o2._type != OT_INTEGER)
  {
    raiseError("bitwise op between '%s' and '%s'", getTypeNameOf(o1), getTypeNameOf(o2));
    return false;
  }
  SQInteger i1 = sqInteger(o1), i2 = sqInteger(o2), res;
  // Shifting by 64 or more, or by a negative count, is undefined in C++, so only the low six bits
  // count: a shift by 65 acts as 1, a shift by -1 as 63.
  unsigned sh = unsigned(i2 & 63);
  switch (op)
  {
    case BW_AND: res = i1 & i2; break;
    case BW_OR: res = i1 | i2; break;
    case BW_XOR: res = i1 ^ i2; break;
    case BW_SHIFTL: res = SQInteger(SQUnsignedInteger(i1) << sh); break;
    // The signed shift copies the sign bit, so -8 shifted by 1 gives -4. The unsigned one below
    // fills with zeros, so -1 shifted by 60 gives 15.
    case BW_SHIFTR: res = i1 >> sh; break;
    case BW_USHIFTR: res = SQInteger(SQUnsignedInteger(i1) >> sh); break;
    default: raiseError("internal vm error bitwise op failed"); return false;
  }
  trg = res;
  return true;
}

bool SQVM::negOp(SQObjectRef &trg, const tagSQObject &o)
{
  switch (o._type)
  {
    // Computed unsigned so that negating the smallest integer is defined; it yields the same value
    // again.
    case OT_INTEGER: trg = SQInteger(0 - SQUnsignedInteger(sqInteger(o))); return true;
    case OT_FLOAT: trg = -sqFloat(o); return true;
    default: break;
  }
  SQObjectRef closure;
  if (sqGetMetaMethod(this, o, MT_UNM, closure))
  {
    if (!reserveStack(1))
      return false;
    push(o);
    // The result goes through a local handle, so trg keeps its value when the call fails.
    SQObjectRef r;
    if (!callMetaMethod(closure, MT_UNM, 1, r))
      return false;
    trg = r;
    return true;
  }
  raiseError("attempt to negate a %s", getTypeNameOf(o));
  return false;
}

// The answer is in res; the return value is true in all cases. No metamethod is involved, so
// tables and instances are equal only to themselves.
bool SQVM::isEqual(const tagSQObject &o1, const tagSQObject &o2, bool &res)
{
  // Floats are compared by value because 0.0 and -0.0 are equal but differ in their bits. Strings
  // are compared by pointer, not by content.
  if (o1._type == o2._type)
    res = o1._type == OT_FLOAT ? sqFloat(o1) == sqFloat(o2) : o1._unVal.raw == o2._unVal.raw;
  else if ((o1._type & SQOBJECT_NUMERIC) && (o2._type & SQOBJECT_NUMERIC))
  {
    // An integer and a float meet as floats, so 1 equals 1.0 here, although the two are separate
    // table keys.
    SQFloat a = o1._type == OT_INTEGER ? SQFloat(sqInteger(o1)) : sqFloat(o1);
    SQFloat b = o2._type == OT_INTEGER ? SQFloat(sqInteger(o2)) : sqFloat(o2);
    res = a == b;
  }
  else
    res = false;
  return true;
}

// The sign of res gives the order: negative when o1 comes first, 0 when equal, positive otherwise.
// On a false return an error was raised and res must not be used.
bool SQVM::objCmp(const tagSQObject &o1, const tagSQObject &o2, SQInteger &res)
{
  if (o1._type == o2._type)
  {
    // Identical bits settle the matter at once, so an object compared with itself does not run its
    // metamethod.
    if (o1._unVal.raw == o2._unVal.raw)
    {
      res = 0;
      return true;
    }
    switch (o1._type)
    {
      // Equal integers have already returned above, so >= can only mean greater here.
      case OT_INTEGER: res = sqInteger(o1) >= sqInteger(o2) ? 1 : -1; return true;
      case OT_FLOAT: res = sqFloat(o1) >= sqFloat(o2) ? 1 : -1; return true;
      case OT_STRING:
      {
        const SQString *a = sqString(o1), *b = sqString(o2);
        // The common length is compared first and the shorter string wins a tie: "ab" against
        // "abc" compares 2 bytes, finds no difference and gives -1. For a difference, memcmp
        // defines only the sign, not the size, of the number.
        SQInteger n = a->_len < b->_len ? a->_len : b->_len;
        int c = memcmp(a->_val, b->_val, size_t(n));
        res = c != 0 ? c : (a->_len < b->_len ? -1 : (a->_len > b->_len ? 1 : 0));
        return true;
      }
      case OT_TABLE:
      case OT_USERDATA:
      case OT_INSTANCE:
      {
        SQObjectRef closure;
        if (sqGetMetaMethod(this, o1, MT_CMP, closure))
        {
          if (!reserveStack(2))
            return false;
          push(o1);
          push(o2);
          SQObjectRef r;
          if (!callMetaMethod(closure, MT_CMP, 2, r))
            return false;
          if (r._type != OT_INTEGER)
          {
            raiseError("_cmp must return an integer");
            return false;
          }
          res = sqInteger(r);
          return true;
        }
        break;
      }
      default: break;
    }
    // Reached by types with no order of their own, and by objects without a comparison metamethod.
    // Objects are ordered by address, which holds while they live but says nothing about their
    // content.
    res = o1._unVal.raw >= o2._unVal.raw ? 1 : -1;
    return true;
  }
  if ((o1._type & SQOBJECT_NUMERIC) && (o2._type & SQOBJECT_NUMERIC))
  {
    SQFloat a = o1._type == OT_INTEGER ? SQFloat(sqInteger(o1)) : sqFloat(o1);
    SQFloat b = o2._type == OT_INTEGER ? SQFloat(sqInteger(o2)) : sqFloat(o2);
    res = a == b ? 0 : (a < b ? -1 : 1);
    return true;
  }
  // Null sorts before a value of any other type, so a mixed list with nulls can still be compared.
  // Other mixed pairs that are not both numbers raise an error.
  if (o1._type == OT_NULL)
  {
    res = -1;
    return true;
  }
  if (o2._type == OT_NULL)
  {
    res = 1;
    return true;
  }
  raiseCompareError(o1, o2);
  return false;
}

bool SQVM::cmpOp(SQInteger op, const tagSQObject &o1, const tagSQObject &o2, SQObjectRef &res)
{
  SQInteger r;
  if (!objCmp(o1, o2, r))
    return false;
  // The tests look only at the sign: 2 against 3 gives r = -1, so CMP_L and CMP_LE are true.
  // CMP_3W hands out the number itself.
  switch (op)
  {
    case CMP_G: res = bool(r > 0); return true;
    case CMP_GE: res = bool(r >= 0); return true;
    case CMP_L: res = bool(r < 0); return true;
    case CMP_LE: res = bool(r <= 0); return true;
    case CMP_3W: res = r; return true;
    default: raiseError("internal vm error compare op failed"); return false;
  }
}

bool SQVM::isFalse(const tagSQObject &o)
{
  // Floats are tested by value, since -0.0 is false but has its sign bit set.
  if (o._type == OT_FLOAT)
    return sqFloat(o) == 0.0f;
  // Covers null, false and integer 0 in one test, which relies on a null handle having a zero
  // value word. An empty string is an object with an address and counts as true.
  return o._unVal.raw == 0;
}

// Bit 1 of the result tells whether the value is true, bit 0 whether it is something other than a
// bool: false gives 0, null gives 1, true gives 2 and the integer 5 gives 3.
SQInteger SQVM::truthKind(const tagSQObject &o)
{
  if (o._type == OT_BOOL)
    return o._unVal.raw ? 2 : 0;
  return isFalse(o) ? 1 : 3;
}

bool SQVM::toString(const tagSQObject &o, SQObjectRef &res)
{
  switch (o._type)
  {
    case OT_STRING: res = o; return true;
    case OT_NULL: res = SQObjectRef(OT_STRING, SQString::create(_ss, "null", 4)); return true;
    case OT_BOOL:
      res = SQObjectRef(OT_STRING, sqBool(o) ? SQString::create(_ss, "true", 4) : SQString::create(_ss, "false", 5));
      return true;
    case OT_INTEGER:
    {
      SQChar buf[24];
      // integerText does not terminate its output, so the length is passed along with the buffer.
      res = SQObjectRef(OT_STRING, SQString::create(_ss, buf, integerText(buf, sqInteger(o))));
      return true;
    }
    case OT_FLOAT:
    {
      SQChar *buf = _ss->getScratchPad(50);
      // %g keeps six significant digits and drops trailing zeros: 2.0 becomes "2" and 1234567.0
      // becomes "1.23457e+06".
      snprintf(buf, 50, "%g", double(sqFloat(o)));
      res = SQObjectRef(OT_STRING, SQString::create(_ss, buf, -1));
      return true;
    }
    case OT_TABLE:
    case OT_USERDATA:
    case OT_INSTANCE:
    {
      SQObjectRef closure;
      if (sqGetMetaMethod(this, o, MT_TOSTRING, closure))
      {
        if (!reserveStack(1))
          return false;
        push(o);
        SQObjectRef r;
        if (!callMetaMethod(closure, MT_TOSTRING, 1, r))
          return false;
        // A metamethod result that is not a string is ignored, and the object gets the general
        // form with its type name and address.
        if (r._type == OT_STRING)
        {
          res = r;
          return true;
        }
      }
      break;
    }
    default: break;
  }
  // The pad is requested after the metamethod has run, because that call may have used it too.
  SQChar *buf = _ss->getScratchPad(66);
  snprintf(buf, 66, "(%s : 0x%p)", getTypeNameOf(o), o._unVal.pUserPointer);
  res = SQObjectRef(OT_STRING, SQString::create(_ss, buf, -1));
  return true;
}

bool SQVM::typeOf(const tagSQObject &obj1, SQObjectRef &dest)
{
  SQObjectRef closure;
  if ((obj1._type == OT_TABLE || obj1._type == OT_USERDATA || obj1._type == OT_INSTANCE) &&
      sqGetMetaMethod(this, obj1, MT_TYPEOF, closure))
  {
    if (!reserveStack(1))
      return false;
    push(obj1);
    // The metamethod's result is passed on unchecked, so dest may hold something other than a
    // string.
    return callMetaMethod(closure, MT_TYPEOF, 1, dest);
  }
  const SQChar *n = getTypeNameOf(obj1);
  dest = SQObjectRef(OT_STRING, SQString::create(_ss, n ? n : "<unknown>", -1));
  return true;
}
