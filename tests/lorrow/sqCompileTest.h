// A VM for compiler tests: compile text to a prototype, read the error, walk instructions.
#pragma once

#include "lorrow/sqcompiler.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Compiles script text straight to a function prototype, without running it, and offers helpers to
// search the resulting instructions. compile leaves its result in proto or its message in
// lastError, and mainProto, nested and the opcode helpers then read from that prototype. eval is a
// separate path that compiles through the public interface, calls the closure and turns the result
// into text. Both paths share the one VM that SetUp opens.
struct SQCompileTest : public ::testing::Test
{
  SQVM *v = nullptr;
  SQObjectRef proto;
  std::string lastError;

  struct ErrorReport
  {
    std::string msg, source;
    SQInteger line = -1, column = -1;
    int calls = 0;
  };
  // A static, because errorHandler is a plain function with no argument for user data. All tests
  // share it, so SetUp resets it.
  static ErrorReport &report()
  {
    static ErrorReport r;
    return r;
  }
  static void errorHandler(SQVM *, const SQChar *desc, const SQChar *source, SQInteger line, SQInteger column)
  {
    ErrorReport &r = report();
    r.msg = desc;
    r.source = source;
    r.line = line;
    r.column = column;
    r.calls++;
  }

  void SetUp() override
  {
    v = sq_open(1024);
    ASSERT_NE(v, nullptr);
    report() = ErrorReport();
  }
  void TearDown() override
  {
    // The reference must be dropped while the VM still exists; the member itself is destroyed only
    // after TearDown.
    proto.Null();
    sq_close(v);
  }

  struct Text
  {
    const std::string *s;
    size_t pos;
    // Hands the compiler one byte per call, sign-extended, so byte 0xC3 arrives as -61. A zero
    // marks the end, so a NUL inside the text ends it early.
    static SQInteger read(SQUserPointer up)
    {
      Text *t = static_cast<Text *>(up);
      if (t->pos >= t->s->size())
        return 0;
      return (SQInteger)(signed char)(*t->s)[t->pos++];
    }
  };

  // True when the text compiles; else lastError holds the VM's last error.
  bool compile(const std::string &src, const char *name = "test.nut", bool raiseerror = false,
    const tagSQObject *bindings = nullptr)
  {
    Text t{&src, 0};
    // Clearing the old result first gives the check for OT_NULL after a failure its meaning: a
    // failed compile must leave no prototype behind.
    proto.Null();
    lastError.clear();
    bool ok = compileSourceToProto(v, Text::read, &t, bindings, name, proto, raiseerror, false);
    if (!ok)
    {
      if (v->_lasterror._type == OT_STRING)
        lastError = sqString(v->_lasterror)->_val;
      else
        lastError = "<no error string>";
      EXPECT_EQ(proto._type, OT_NULL);
    }
    else
      EXPECT_EQ(proto._type, OT_FUNCPROTO);
    return ok;
  }
  // An empty string means the text compiled.
  std::string errorOf(const std::string &src)
  {
    if (compile(src))
      return "";
    return lastError;
  }

  SQFunctionProto *mainProto() const { return sqFuncProto(proto); }
  static SQFunctionProto *nested(SQFunctionProto *f, SQInteger i) { return sqFuncProto(f->_functions[i]); }
  static std::vector<SQInstruction> code(SQFunctionProto *f)
  {
    return std::vector<SQInstruction>(f->_instructions, f->_instructions + f->_ninstructions);
  }
  static size_t countOp(SQFunctionProto *f, Opcode op)
  {
    size_t n = 0;
    for (const SQInstruction &i : code(f))
      if (i.op == uint8_t(op))
        n++;
    return n;
  }
  // nth counts from zero and drops only on a matching opcode, because && skips the decrement
  // otherwise. With nth = 1 the first match lowers it to 0 and the second is returned. The pointer
  // goes into the prototype's own array, so it is valid only while the prototype lives.
  static const SQInstruction *findOp(SQFunctionProto *f, Opcode op, size_t nth = 0)
  {
    for (SQInteger k = 0; k < f->_ninstructions; k++)
      if (f->_instructions[k].op == uint8_t(op) && nth-- == 0)
        return &f->_instructions[k];
    return nullptr;
  }
  // Runs the text as a main function with the root table as this: its result as text, or "error: <msg>".
  std::string eval(const std::string &src)
  {
    SQInteger top = sq_gettop(v);
    std::string out;
    if (SQ_FAILED(sq_compilebuffer(v, src.c_str(), SQInteger(src.size()), "run.nut", SQFalse)))
      out = "error: " + lastErrorText();
    else
    {
      sq_pushroottable(v);
      if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse)))
        out = "error: " + lastErrorText();
      else
      {
        SQObjectRef r = v->getFromTop(-1);
        SQObjectRef s;
        // Built with the stored length, so a NUL inside the result is kept.
        out = v->toString(r, s) && s._type == OT_STRING ? std::string(sqString(s)->_val, size_t(sqString(s)->_len))
                                                        : "error: tostring";
      }
    }
    // Drops the closure and the result on success and failure alike, so calls can follow one
    // another.
    sq_settop(v, top);
    return out;
  }
  // An error that is not a string is put in angle brackets: throwing 42 gives "<42>".
  std::string lastErrorText()
  {
    if (v->_lasterror._type == OT_STRING)
      return sqString(v->_lasterror)->_val;
    SQObjectRef s;
    if (v->toString(v->_lasterror, s) && s._type == OT_STRING)
      return std::string("<") + sqString(s)->_val + ">";
    return "<?>";
  }

  static std::string opList(SQFunctionProto *f)
  {
    std::string s;
    for (const SQInstruction &i : code(f))
      s += std::to_string(int(i.op)) + " ";
    return s;
  }
};
