// The script compiler: a recursive-descent parser that emits instructions through the function state.
// Nesting is bounded: deep input must not overflow the native stack. Errors unwind to the compile entry.
#include "lorrow/sqcompiler.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "lorrow/sqfuncstate.h"
#include "lorrow/sqlexer.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

namespace
{

// Thrown by the error function; caught only at the compile entry.
struct CompileAbort
{};

enum ExprKind : SQInteger
{
  EK_VALUE = 1,
  EK_OBJECT = 2,
  EK_BASE = 3,
  EK_LOCAL = 4,
  EK_OUTER = 5,
};

enum ExprContext : SQInteger
{
  EC_STATEMENT = 0,
  EC_IF = 1,
  EC_SWITCH = 2,
  EC_LOOP = 3,
  EC_FUNCARG = 4,
  EC_EXPR = 5,
};

struct ExprState
{
  SQInteger etype = EK_VALUE;
  SQInteger epos = -1;
  bool donot_get = false;
  bool is_assignable = false;
};

struct ScopeRecord
{
  SQInteger outers = 0;
  SQInteger stacksize = 0;
};

constexpr SQInteger PENDING_JUMP = -1234;
// The parser recurses per nesting level; deep enough input would overflow the native stack.
constexpr SQInteger MAX_NESTING = 400;

class SQCompiler
{
public:
  SQCompiler(SQVM *v, SQLexReadFunc rg, SQUserPointer up, const tagSQObject *bindings, const SQChar *sourcename, bool raiseerror,
    bool lineinfo);

  bool compile(SQObjectRef &o);

  [[noreturn]] void raiseCompileError(const SQChar *fmt, ...);
  static void errorThunk(void *target, const SQChar *msg) { static_cast<SQCompiler *>(target)->raiseCompileError("%s", msg); }

private:
  typedef void (SQCompiler::*ParserFn)();

  // ---- tokens ----
  void lex();
  void applyDirective();
  SQObjectRef expectToken(SQInteger tok);
  bool isEndOfStatement() const { return _lex._prevtoken == '\n' || _token == 0 || _token == '}' || _token == ';'; }
  void optionalSemicolon();
  SQObjectRef makeString(const SQChar *s, SQInteger len = -1) { return _fs->internString(s, len); }
  SQObjectRef stringValue() { return makeString(_lex._svalue, _lex._longstr.size() - 1); }

  // ---- scopes and constants ----
  ScopeRecord beginScope();
  void endScope(const ScopeRecord &saved, bool closeOuters);
  bool findScopedConstant(const tagSQObject &name, SQObjectRef &out);
  bool findGlobalConstant(const tagSQObject &name, SQObjectRef &out);
  void checkNameConflict(const tagSQObject &name, const SQChar *kind, bool global);
  SQObjectRef expectScalar();
  void storeConstant(const tagSQObject &name, const tagSQObject &val, bool global);
  void compileConst(bool global);
  void compileEnum(bool global);

  // ---- statements ----
  void compileStatement(bool closeOuters = true);
  void compileStatementList();
  void compileBranchBody();
  void compileIf();
  void compileWhile();
  void compileDoWhile();
  void compileFor();
  void compileForeach();
  void compileSwitch();
  void compileTryCatch();
  void compileReturn(bool isYield);
  void compileBreakContinue(bool isBreak);
  void compileLocalDeclaration(bool assignable);
  void compileFunctionDeclaration();
  void compileClassDeclaration();
  void compileCommaList(SQInteger ctx);
  void beginBreakable(bool isLoop);
  void endBreakable(bool isLoop, size_t nbreaks, size_t ncontinues, SQInteger continueTarget);
  void resolveJumps(std::vector<SQInteger> &list, size_t from, SQInteger target);
  void closeOutersForJump(SQInteger stacksize);

  // ---- expressions ----
  void compileExpression(SQInteger ctx);
  void compileNullCoalesce();
  void compileLogicalOr();
  void compileLogicalAnd();
  void compileBitXor();
  void compileBitAnd();
  void compileEquality();
  void compileComparison();
  void compileShift();
  void compileAdditive();
  void compileMultiplicative();
  void compilePostfix();
  void compilePrimary();
  void compileName();
  void compileInExprLocal();
  void compileUnary(Opcode op);
  void compilePrefixIncrement(SQInteger tok);
  void compileDelete();
  void compileCallArguments(bool rawcall, bool nullsafe);
  void emitBinaryOperator(Opcode op, ParserFn parser, SQInteger subcode = 0);
  void emitShortCircuit(Opcode op, ParserFn parser);
  void emitCompoundAssignment(SQInteger tok, SQInteger etype, SQInteger pos);
  void invokeFresh(ParserFn parser);
  void requireOperandValue();
  bool needsLoad();
  void emitMember(SQInteger flags);
  void emitMove(SQInteger dst, SQInteger src);
  void moveIfNamedLocal();
  void loadConstant(const tagSQObject &v);
  void loadInteger(SQInteger v);
  bool isDelegateMemberName(const tagSQObject &name);

  // ---- literals ----
  void compileArrayLiteral();
  void compileTableLiteral();
  void compileMemberList(SQInteger separator, SQInteger terminator);
  void checkDuplicateKey(std::vector<SQObjectRef> &keys, const tagSQObject &key);
  bool literalOf(SQInteger index, SQObjectRef &out);
  void compileClassBody();
  void compileFunctionLiteral(bool lambda);
  void compileFunction(const tagSQObject &name, bool lambda);

  SQVM *_vm;
  SQSharedState *_ss;
  SQLexReadFunc _readf;
  SQUserPointer _readup;
  SQLexer _lex;
  SQInteger _token = 0;
  SQFuncState *_fs = nullptr;
  SQObjectRef _sourcename;
  const SQChar *_sourcename_ptr;
  bool _lineinfo;
  bool _raiseerror;
  ExprState _es;
  SQInteger _expr_context = EC_STATEMENT;
  ScopeRecord _scope;
  std::vector<SQObjectRef> _scopedconsts;
  // stack sizes of the enclosing loops only (a switch does not count for continue)
  std::vector<SQInteger> _loopstacksizes;
  SQInteger _depth = 0;
  SQChar _compilererror[256];

  struct NestingGuard
  {
    SQCompiler &c;
    explicit NestingGuard(SQCompiler &cc) : c(cc)
    {
      if (++c._depth > MAX_NESTING)
        c.raiseCompileError("script is nested too deeply");
    }
    ~NestingGuard() { c._depth--; }
  };
};

SQCompiler::SQCompiler(SQVM *v, SQLexReadFunc rg, SQUserPointer up, const tagSQObject *bindings, const SQChar *sourcename,
  bool raiseerror, bool lineinfo) :
  _vm(v),
  _ss(v->_ss), _lineinfo(lineinfo), _raiseerror(raiseerror)
{
  _compilererror[0] = 0;
  _readf = rg;
  _readup = up;
  _sourcename = SQObjectRef(SQString::create(_ss, sourcename ? sourcename : ""));
  _sourcename_ptr = internSourceName(v->_hostbuffers, sourcename);
  if (bindings && bindings->_type == OT_TABLE)
    _scopedconsts.push_back(SQObjectRef(*bindings));
}

void SQCompiler::raiseCompileError(const SQChar *fmt, ...)
{
  va_list vl;
  va_start(vl, fmt);
  vsnprintf(_compilererror, sizeof(_compilererror), fmt, vl);
  va_end(vl);
  throw CompileAbort();
}

// ---------------------------------------------------------------------------------------------------------
// tokens

void SQCompiler::lex()
{
  _token = _lex.lex();
  while (_token == TK_DIRECTIVE)
  {
    bool newline = _lex._prevtoken == '\n';
    applyDirective();
    _token = _lex.lex();
    if (newline)
      _lex._prevtoken = '\n';
  }
}

void SQCompiler::applyDirective()
{
  const SQChar *sval = _lex._svalue;
  if (strncmp(sval, "pos:", 4) == 0)
  {
    sval += 4;
    if (!(*sval >= '0' && *sval <= '9'))
      raiseCompileError("expected line number after #pos:");
    char *next = nullptr;
    SQInteger line = strtoll(sval, &next, 10);
    if (*next != ':')
      raiseCompileError("expected ':'");
    next++;
    if (!(*next >= '0' && *next <= '9'))
      raiseCompileError("expected column number after #pos:<line>:");
    SQInteger column = strtoll(next, nullptr, 10);
    // the lexer keeps counting from here: leave it room so the counters cannot overflow
    const SQInteger maxpos = SQInteger(1) << 48;
    _lex._currentline = line < maxpos ? line : maxpos;
    _lex._currentcolumn = column < maxpos ? column : maxpos;
    return;
  }

  bool toDefault = false;
  if (strncmp(sval, "default:", 8) == 0)
  {
    toDefault = true;
    sval += 8;
  }
  struct Switch
  {
    const SQChar *on, *off;
    SQUnsignedInteger bits;
  };
  static const Switch switches[] = {{"strict-bool", "relaxed-bool", LF_STRICT_BOOL},
    {"no-root-fallback", "implicit-root-fallback", LF_NO_ROOT_FALLBACK},
    {"no-func-decl-sugar", "allow-func-decl-sugar", LF_NO_FUNC_DECL_SUGAR},
    {"no-class-decl-sugar", "allow-class-decl-sugar", LF_NO_CLASS_DECL_SUGAR},
    {"no-plus-concat", "allow-plus-concat", LF_NO_PLUS_CONCAT}, {"explicit-this", "implicit-this", LF_EXPLICIT_THIS},
    {"strict", "relaxed", ~SQUnsignedInteger(0)}};
  SQUnsignedInteger setBits = 0, clearBits = 0;
  bool found = false;
  for (const Switch &s : switches)
  {
    if (strcmp(sval, s.on) == 0)
    {
      setBits = s.bits;
      found = true;
      break;
    }
    if (strcmp(sval, s.off) == 0)
    {
      clearBits = s.bits;
      found = true;
      break;
    }
  }
  if (!found)
    raiseCompileError("unsupported directive");
  _fs->lang_features = (_fs->lang_features | setBits) & ~clearBits;
  if (toDefault)
    _ss->_defaultLangFeatures = (_ss->_defaultLangFeatures | setBits) & ~clearBits;
}

SQObjectRef SQCompiler::expectToken(SQInteger tok)
{
  if (_token != tok && !(tok == TK_IDENTIFIER && _token == TK_CONSTRUCTOR))
  {
    if (tok > 255)
    {
      const SQChar *name;
      switch (tok)
      {
        case TK_IDENTIFIER: name = "IDENTIFIER"; break;
        case TK_STRING_LITERAL: name = "STRING_LITERAL"; break;
        case TK_INTEGER: name = "INTEGER"; break;
        case TK_FLOAT: name = "FLOAT"; break;
        default: name = _lex.tokenToString(tok); break;
      }
      raiseCompileError("expected '%s'", name ? name : "");
    }
    raiseCompileError("expected '%c'", (int)tok);
  }
  SQObjectRef ret;
  switch (tok)
  {
    case TK_IDENTIFIER: ret = makeString(_token == TK_CONSTRUCTOR ? "constructor" : _lex._svalue); break;
    case TK_STRING_LITERAL: ret = stringValue(); break;
    case TK_INTEGER: ret = SQObjectRef(_lex._nvalue); break;
    case TK_FLOAT: ret = SQObjectRef(_lex._fvalue); break;
    default: break;
  }
  lex();
  return ret;
}

void SQCompiler::optionalSemicolon()
{
  if (_lex._prevtoken == ';' || _lex._prevtoken == '}')
    return;
  if (_token == ';')
  {
    lex();
    return;
  }
  if (!isEndOfStatement())
    raiseCompileError("end of statement expected (; or lf)");
}

// ---------------------------------------------------------------------------------------------------------
// entry

// script := { statement [';'] } EOF
bool SQCompiler::compile(SQObjectRef &o)
{
  std::unique_ptr<SQFuncState> mainfs;
  try
  {
    _lex.init(_ss, _readf, _readup, errorThunk, this);
    _scopedconsts.push_back(SQObjectRef());
    mainfs = std::make_unique<SQFuncState>(_ss, nullptr, errorThunk, this);
    _fs = mainfs.get();
    _fs->_name = makeString("__main__");
    _fs->declareParameter(makeString("this"));
    _fs->declareParameter(makeString("vargv"));
    _fs->_varparams = true;
    _fs->_sourcename = _sourcename;
    _fs->_sourcename_ptr = _sourcename_ptr;
    SQInteger stacksize = _fs->stackSize();

    lex();
    while (_token > 0)
    {
      compileStatement();
      if (_lex._prevtoken != '}' && _lex._prevtoken != ';')
        optionalSemicolon();
    }
    _fs->trimStack(stacksize);
    _fs->addLineInfo(_lex._currentline, _lineinfo, true);
    _fs->emit(Opcode::Return, 0xFF);
    _fs->trimStack(0);
    o = SQObjectRef(_fs->buildPrototype());
  }
  catch (const CompileAbort &)
  {
    if (_raiseerror && _ss->_compilererrorhandler)
    {
      const SQChar *src = _sourcename._type == OT_STRING ? sqString(_sourcename)->_val : "unknown";
      _ss->_compilererrorhandler(_vm, _compilererror, src, _lex._currentline, _lex._currentcolumn);
    }
    _vm->_lasterror = SQObjectRef(SQString::create(_ss, _compilererror));
    _fs = nullptr;
    return false;
  }
  _fs = nullptr;
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// scopes and constants

ScopeRecord SQCompiler::beginScope()
{
  ScopeRecord saved = _scope;
  _scope.outers = _fs->_outers;
  _scope.stacksize = _fs->stackSize();
  _scopedconsts.push_back(SQObjectRef());
  return saved;
}

void SQCompiler::endScope(const ScopeRecord &saved, bool closeOuters)
{
  SQInteger oldouters = _fs->_outers;
  if (_fs->stackSize() != _scope.stacksize)
  {
    _fs->trimStack(_scope.stacksize);
    if (closeOuters && oldouters != _fs->_outers)
      _fs->emit(Opcode::CloseOuters, 0, _scope.stacksize);
  }
  _scope = saved;
  _scopedconsts.pop_back();
}

bool SQCompiler::findScopedConstant(const tagSQObject &name, SQObjectRef &out)
{
  for (size_t i = _scopedconsts.size(); i > 0; i--)
  {
    const SQObjectRef &t = _scopedconsts[i - 1];
    if (t._type != OT_TABLE)
      continue;
    if (sqTable(t)->get(name, out))
    {
      if (sqIsImmutable(t))
        out._flags |= SQOBJ_FLAG_IMMUTABLE;
      return true;
    }
  }
  return false;
}

bool SQCompiler::findGlobalConstant(const tagSQObject &name, SQObjectRef &out)
{
  return _ss->_consts._type == OT_TABLE && sqTable(_ss->_consts)->get(name, out);
}

void SQCompiler::checkNameConflict(const tagSQObject &name, const SQChar *kind, bool global)
{
  const SQChar *text = name._type == OT_STRING ? sqString(name)->_val : "";
  if (_fs->findLocal(name) >= 0)
    raiseCompileError("%s name '%s' conflicts with existing local variable", kind, text);
  if (_fs->_name._type == name._type && _fs->_name._unVal.raw == name._unVal.raw)
    raiseCompileError("%s name '%s' conflicts with function name", kind, text);
  SQObjectRef c;
  if (findScopedConstant(name, c) || (!global && findGlobalConstant(name, c)))
    raiseCompileError("%s name '%s' conflicts with existing constant/enum/import", kind, text);
}

SQObjectRef SQCompiler::expectScalar()
{
  SQObjectRef val;
  switch (_token)
  {
    case TK_INTEGER: val = SQObjectRef(_lex._nvalue); break;
    case TK_FLOAT: val = SQObjectRef(_lex._fvalue); break;
    case TK_STRING_LITERAL: val = stringValue(); break;
    case TK_TRUE:
    case TK_FALSE: val = SQObjectRef(_token == TK_TRUE); break;
    case '-':
      lex();
      switch (_token)
      {
        case TK_INTEGER: val = SQObjectRef(SQInteger(0 - SQUnsignedInteger(_lex._nvalue))); break;
        case TK_FLOAT: val = SQObjectRef(-_lex._fvalue); break;
        default: raiseCompileError("scalar expected : integer, float");
      }
      break;
    default: raiseCompileError("scalar expected : integer, float, or string");
  }
  lex();
  return val;
}

void SQCompiler::storeConstant(const tagSQObject &name, const tagSQObject &val, bool global)
{
  if (global)
  {
    sqTable(_ss->_consts)->newSlot(name, val);
    return;
  }
  SQObjectRef &top = _scopedconsts.back();
  if (top._type != OT_TABLE)
    top = _fs->newConstTable();
  sqTable(top)->newSlot(name, val);
}

// const_decl := 'const' IDENT '=' scalar [';']
void SQCompiler::compileConst(bool global)
{
  lex();
  SQObjectRef id = expectToken(TK_IDENTIFIER);
  checkNameConflict(id, "Constant", global);
  expectToken('=');
  SQObjectRef val = expectScalar();
  optionalSemicolon();
  storeConstant(id, val, global);
}

// enum_decl := 'enum' IDENT '{' { IDENT ['=' scalar] [','] } '}'
void SQCompiler::compileEnum(bool global)
{
  lex();
  SQObjectRef id = expectToken(TK_IDENTIFIER);
  checkNameConflict(id, "Enum", global);
  expectToken('{');
  SQObjectRef table = _fs->newConstTable();
  SQInteger nval = 0;
  while (_token != '}')
  {
    SQObjectRef key = expectToken(TK_IDENTIFIER);
    SQObjectRef val;
    if (_token == '=')
    {
      lex();
      val = expectScalar();
    }
    else
      val = SQObjectRef(nval++);
    sqTable(table)->newSlot(key, val);
    if (_token == ',')
      lex();
  }
  lex();
  SQObjectRef frozen(table);
  frozen._flags |= SQOBJ_FLAG_IMMUTABLE;
  storeConstant(id, frozen, global);
}

// ---------------------------------------------------------------------------------------------------------
// statements

// statement := ';' | if | while | do_while | for | foreach | switch | local_decl | return | break_continue
//   | function_decl | class_decl | enum_decl | const_decl | 'global' (const_decl | enum_decl)
//   | '{' statement_list '}' | try_catch | 'throw' expression | DOCSTRING | expression
void SQCompiler::compileStatement(bool closeOuters)
{
  NestingGuard guard(*this);
  _fs->addLineInfo(_lex._currentline, _lineinfo, false);
  switch (_token)
  {
    case ';': lex(); break;
    case TK_IF: compileIf(); break;
    case TK_WHILE: compileWhile(); break;
    case TK_DO: compileDoWhile(); break;
    case TK_FOR: compileFor(); break;
    case TK_FOREACH: compileForeach(); break;
    case TK_SWITCH: compileSwitch(); break;
    case TK_LOCAL:
    case TK_LET: compileLocalDeclaration(_token == TK_LOCAL); break;
    case TK_RETURN:
    case TK_YIELD: compileReturn(_token == TK_YIELD); break;
    case TK_BREAK:
    case TK_CONTINUE: compileBreakContinue(_token == TK_BREAK); break;
    case TK_FUNCTION:
      if (_fs->lang_features & LF_NO_FUNC_DECL_SUGAR)
        raiseCompileError("Syntactic sugar for declaring functions as fields is disabled");
      compileFunctionDeclaration();
      break;
    case TK_CLASS:
      if (_fs->lang_features & LF_NO_CLASS_DECL_SUGAR)
        raiseCompileError("Syntactic sugar for declaring classes as fields is disabled");
      compileClassDeclaration();
      break;
    case TK_ENUM: compileEnum(false); break;
    case TK_CONST: compileConst(false); break;
    case TK_GLOBAL:
      lex();
      if (_token == TK_CONST)
        compileConst(true);
      else if (_token == TK_ENUM)
        compileEnum(true);
      else
        raiseCompileError("global can be applied to const and enum only");
      break;
    case '{':
    {
      ScopeRecord saved = beginScope();
      lex();
      compileStatementList();
      expectToken('}');
      endScope(saved, closeOuters);
      break;
    }
    case TK_TRY: compileTryCatch(); break;
    case TK_THROW:
      lex();
      compileExpression(EC_EXPR);
      _fs->emit(Opcode::Throw, _fs->popTarget());
      break;
    case TK_DOCSTRING:
      if (_fs->_docstring._type != OT_NULL)
        raiseCompileError("function already has a docstring");
      _fs->_docstring = stringValue();
      lex();
      break;
    default:
      compileExpression(EC_STATEMENT);
      _fs->discardTarget();
      break;
  }
  _fs->_optimization = false;
}

// statement_list := { statement [';'] }   (ends before '}', 'case' or 'default')
void SQCompiler::compileStatementList()
{
  while (_token != '}' && _token != TK_DEFAULT && _token != TK_CASE)
  {
    compileStatement();
    if (_lex._prevtoken != '}' && _lex._prevtoken != ';')
      optionalSemicolon();
  }
}

// branch_body := '{' statement_list '}' | statement [';']   (a scope of its own)
void SQCompiler::compileBranchBody()
{
  if (_token == '{')
  {
    ScopeRecord saved = beginScope();
    lex();
    compileStatementList();
    expectToken('}');
    endScope(saved, true);
  }
  else
  {
    ScopeRecord saved = beginScope();
    compileStatement();
    if (_lex._prevtoken != '}' && _lex._prevtoken != ';')
      optionalSemicolon();
    endScope(saved, true);
  }
}

// if := 'if' '(' expression ')' branch_body ['else' branch_body]
void SQCompiler::compileIf()
{
  ScopeRecord saved = beginScope();
  lex();
  expectToken('(');
  compileExpression(EC_IF);
  expectToken(')');
  _fs->emit(Opcode::JumpIfFalse, _fs->popTarget());
  SQInteger jnepos = _fs->instructionCount() - 1;
  compileBranchBody();
  SQInteger target = _fs->instructionCount();
  if (_token == TK_ELSE)
  {
    _fs->emit(Opcode::Jump);
    SQInteger jmppos = _fs->instructionCount() - 1;
    target = jmppos + 1;
    lex();
    compileBranchBody();
    _fs->patchOperand(jmppos, 1, _fs->instructionCount() - jmppos - 1);
  }
  _fs->patchOperand(jnepos, 1, target - jnepos - 1);
  endScope(saved, true);
}

void SQCompiler::beginBreakable(bool isLoop)
{
  _fs->_breaktargets.push_back(0);
  if (isLoop)
  {
    _fs->_continuetargets.push_back(0);
    _loopstacksizes.push_back(_scope.stacksize);
  }
  _fs->_blockstacksizes.push_back(_scope.stacksize);
}

void SQCompiler::resolveJumps(std::vector<SQInteger> &list, size_t from, SQInteger target)
{
  while (list.size() > from)
  {
    SQInteger pos = list.back();
    list.pop_back();
    _fs->patchInstruction(pos, 0, target - pos - 1, 0, 0);
  }
}

void SQCompiler::endBreakable(bool isLoop, size_t nbreaks, size_t ncontinues, SQInteger continueTarget)
{
  if (isLoop)
  {
    resolveJumps(_fs->_unresolvedcontinues, ncontinues, continueTarget);
    _fs->_continuetargets.pop_back();
    _loopstacksizes.pop_back();
  }
  resolveJumps(_fs->_unresolvedbreaks, nbreaks, _fs->instructionCount());
  _fs->_breaktargets.pop_back();
  _fs->_blockstacksizes.pop_back();
  // the loop's end is a jump target
  _fs->_optimization = false;
}

// while := 'while' '(' expression ')' statement
void SQCompiler::compileWhile()
{
  ScopeRecord saved = beginScope();
  lex();
  _fs->_optimization = false;
  SQInteger jmppos = _fs->instructionCount();
  expectToken('(');
  compileExpression(EC_LOOP);
  expectToken(')');
  size_t nb = _fs->_unresolvedbreaks.size(), nc = _fs->_unresolvedcontinues.size();
  beginBreakable(true);
  _fs->emit(Opcode::JumpIfFalse, _fs->popTarget());
  SQInteger jzpos = _fs->instructionCount() - 1;
  {
    ScopeRecord body = beginScope();
    compileStatement();
    endScope(body, true);
  }
  _fs->emit(Opcode::Jump, 0, jmppos - _fs->instructionCount() - 1);
  _fs->patchOperand(jzpos, 1, _fs->instructionCount() - jzpos - 1);
  endBreakable(true, nb, nc, jmppos);
  endScope(saved, true);
}

// do_while := 'do' statement 'while' '(' expression ')'
void SQCompiler::compileDoWhile()
{
  ScopeRecord saved = beginScope();
  lex();
  _fs->_optimization = false;
  SQInteger jmptrg = _fs->instructionCount();
  size_t nb = _fs->_unresolvedbreaks.size(), nc = _fs->_unresolvedcontinues.size();
  beginBreakable(true);
  {
    ScopeRecord body = beginScope();
    compileStatement();
    endScope(body, true);
  }
  expectToken(TK_WHILE);
  _fs->_optimization = false;
  SQInteger continuetrg = _fs->instructionCount();
  expectToken('(');
  compileExpression(EC_LOOP);
  expectToken(')');
  _fs->emit(Opcode::JumpIfFalse, _fs->popTarget(), 1);
  _fs->emit(Opcode::Jump, 0, jmptrg - _fs->instructionCount() - 1);
  endBreakable(true, nb, nc, continuetrg);
  endScope(saved, true);
}

// for := 'for' '(' [local_decl | comma_list] ';' [expression] ';' [comma_list] ')' statement
void SQCompiler::compileFor()
{
  lex();
  ScopeRecord saved = beginScope();
  expectToken('(');
  if (_token == TK_LOCAL)
    compileLocalDeclaration(true);
  else if (_token != ';')
  {
    compileCommaList(EC_STATEMENT);
    _fs->popTarget();
  }
  expectToken(';');
  _fs->_optimization = false;
  SQInteger jmppos = _fs->instructionCount();
  SQInteger jzpos = -1;
  if (_token != ';')
  {
    compileExpression(EC_LOOP);
    _fs->emit(Opcode::JumpIfFalse, _fs->popTarget());
    jzpos = _fs->instructionCount() - 1;
  }
  expectToken(';');
  _fs->_optimization = false;
  SQInteger expstart = _fs->instructionCount();
  if (_token != ')')
  {
    compileCommaList(EC_STATEMENT);
    _fs->popTarget();
  }
  expectToken(')');
  _fs->_optimization = false;
  std::vector<SQInstruction> increment(_fs->_instructions.begin() + expstart, _fs->_instructions.end());
  _fs->_instructions.resize(size_t(expstart));

  size_t nb = _fs->_unresolvedbreaks.size(), nc = _fs->_unresolvedcontinues.size();
  beginBreakable(true);
  compileStatement();
  SQInteger continuetrg = _fs->instructionCount();
  // Re-added as they were: merging them again could fold across jump targets inside the increment.
  for (const SQInstruction &i : increment)
  {
    _fs->_optimization = false;
    _fs->emit(i);
  }
  _fs->emit(Opcode::Jump, 0, jmppos - _fs->instructionCount() - 1);
  if (jzpos >= 0)
    _fs->patchOperand(jzpos, 1, _fs->instructionCount() - jzpos - 1);
  endBreakable(true, nb, nc, continuetrg);
  endScope(saved, true);
}

// foreach := 'foreach' '(' [IDENT ','] IDENT 'in' expression ')' statement
void SQCompiler::compileForeach()
{
  lex();
  expectToken('(');
  SQObjectRef idxname, valname = expectToken(TK_IDENTIFIER);
  checkNameConflict(valname, "Iterator", false);
  if (_token == ',')
  {
    idxname = valname;
    lex();
    valname = expectToken(TK_IDENTIFIER);
    checkNameConflict(valname, "Iterator", false);
  }
  else
    idxname = makeString("@INDEX@");
  expectToken(TK_IN);

  ScopeRecord saved = beginScope();
  compileExpression(EC_EXPR);
  expectToken(')');
  SQInteger container = _fs->topTarget();
  SQInteger indexpos = _fs->declareLocal(idxname, false);
  _fs->emit(Opcode::LoadNulls, indexpos, 1);
  SQInteger valuepos = _fs->declareLocal(valname, false);
  _fs->emit(Opcode::LoadNulls, valuepos, 1);
  SQInteger itrpos = _fs->declareLocal(makeString("@ITERATOR@"), false);
  _fs->emit(Opcode::LoadNulls, itrpos, 1);
  _fs->_optimization = false;
  SQInteger jmppos = _fs->instructionCount();
  _fs->emit(Opcode::ForEach, container, 0, indexpos);
  SQInteger foreachpos = _fs->instructionCount() - 1;
  _fs->emit(Opcode::PostForEach, container, 0, indexpos);
  size_t nb = _fs->_unresolvedbreaks.size(), nc = _fs->_unresolvedcontinues.size();
  beginBreakable(true);
  compileStatement();
  _fs->emit(Opcode::Jump, 0, jmppos - _fs->instructionCount() - 1);
  SQInteger exitoffs = _fs->instructionCount() - foreachpos - 1;
  _fs->patchOperand(foreachpos, 1, exitoffs);
  _fs->patchOperand(foreachpos + 1, 1, exitoffs);
  endBreakable(true, nb, nc, jmppos);
  _fs->popTarget();
  endScope(saved, true);
}

// switch := 'switch' '(' expression ')' '{' { 'case' expression ':' statement_list } ['default' ':' statement_list] '}'
void SQCompiler::compileSwitch()
{
  ScopeRecord saved = beginScope();
  lex();
  expectToken('(');
  compileExpression(EC_SWITCH);
  expectToken(')');
  expectToken('{');
  SQInteger expr = _fs->topTarget();
  bool first = true;
  SQInteger tonextcondjmp = -1;
  SQInteger skipcondjmp = -1;
  size_t nb = _fs->_unresolvedbreaks.size();
  beginBreakable(false);
  while (_token == TK_CASE)
  {
    if (!first)
    {
      _fs->emit(Opcode::Jump);
      skipcondjmp = _fs->instructionCount() - 1;
      _fs->patchOperand(tonextcondjmp, 1, _fs->instructionCount() - tonextcondjmp - 1);
    }
    _fs->_optimization = false;
    lex();
    compileExpression(EC_EXPR);
    expectToken(':');
    SQInteger trg = _fs->popTarget();
    SQInteger eqtarget = trg;
    bool local = _fs->isNamedLocal(trg);
    if (local)
      eqtarget = _fs->pushTarget();
    _fs->emit(Opcode::Equal, eqtarget, trg, expr);
    _fs->emit(Opcode::JumpIfFalse, eqtarget);
    if (local)
      _fs->popTarget();
    if (skipcondjmp != -1)
      _fs->patchOperand(skipcondjmp, 1, _fs->instructionCount() - skipcondjmp - 1);
    tonextcondjmp = _fs->instructionCount() - 1;
    _fs->_optimization = false;
    ScopeRecord casescope = beginScope();
    compileStatementList();
    endScope(casescope, true);
    first = false;
  }
  if (tonextcondjmp != -1)
    _fs->patchOperand(tonextcondjmp, 1, _fs->instructionCount() - tonextcondjmp - 1);
  _fs->_optimization = false;
  if (_token == TK_DEFAULT)
  {
    lex();
    expectToken(':');
    ScopeRecord defscope = beginScope();
    compileStatementList();
    endScope(defscope, true);
  }
  expectToken('}');
  _fs->popTarget();
  endBreakable(false, nb, 0, 0);
  endScope(saved, true);
}

void SQCompiler::closeOutersForJump(SQInteger stacksize)
{
  if (_fs->stackSize() != stacksize && _fs->countCaptured(stacksize) > 0)
    _fs->emit(Opcode::CloseOuters, 0, stacksize);
}

// break_continue := 'break' | 'continue'
void SQCompiler::compileBreakContinue(bool isBreak)
{
  if (isBreak)
  {
    if (_fs->_breaktargets.empty())
      raiseCompileError("'break' has to be in a loop block");
    if (_fs->_breaktargets.back() > 0)
      _fs->emit(Opcode::LeaveTry, _fs->_breaktargets.back());
    closeOutersForJump(_fs->_blockstacksizes.back());
    _fs->emit(Opcode::Jump, 0, PENDING_JUMP);
    _fs->_unresolvedbreaks.push_back(_fs->instructionCount() - 1);
  }
  else
  {
    if (_fs->_continuetargets.empty())
      raiseCompileError("'continue' has to be in a loop block");
    if (_fs->_continuetargets.back() > 0)
      _fs->emit(Opcode::LeaveTry, _fs->_continuetargets.back());
    closeOutersForJump(_loopstacksizes.back());
    _fs->emit(Opcode::Jump, 0, PENDING_JUMP);
    _fs->_unresolvedcontinues.push_back(_fs->instructionCount() - 1);
  }
  lex();
}

// try_catch := 'try' statement 'catch' '(' IDENT ')' statement
void SQCompiler::compileTryCatch()
{
  lex();
  _fs->emit(Opcode::EnterTry, 0, 0);
  _fs->_traps++;
  if (!_fs->_breaktargets.empty())
    _fs->_breaktargets.back()++;
  if (!_fs->_continuetargets.empty())
    _fs->_continuetargets.back()++;
  SQInteger trappos = _fs->instructionCount() - 1;
  {
    ScopeRecord body = beginScope();
    compileStatement();
    endScope(body, true);
  }
  _fs->_traps--;
  if (!_fs->_breaktargets.empty())
    _fs->_breaktargets.back()--;
  if (!_fs->_continuetargets.empty())
    _fs->_continuetargets.back()--;
  _fs->emit(Opcode::LeaveTry, 1);
  _fs->emit(Opcode::Jump);
  SQInteger jmppos = _fs->instructionCount() - 1;
  _fs->patchOperand(trappos, 1, _fs->instructionCount() - trappos - 1);
  _fs->_optimization = false;
  expectToken(TK_CATCH);
  expectToken('(');
  SQObjectRef exid = expectToken(TK_IDENTIFIER);
  expectToken(')');
  {
    ScopeRecord handler = beginScope();
    SQInteger ex_target = _fs->declareLocal(exid, false);
    _fs->patchOperand(trappos, 0, ex_target);
    compileStatement();
    _fs->patchOperand(jmppos, 1, _fs->instructionCount() - jmppos - 1);
    endScope(handler, true);
  }
}

// return := ('return' | 'yield') [expression]
void SQCompiler::compileReturn(bool isYield)
{
  Opcode op = isYield ? Opcode::Yield : Opcode::Return;
  if (isYield)
    _fs->_bgenerator = true;
  lex();
  if (!isEndOfStatement())
  {
    SQInteger retexp = _fs->instructionCount();
    compileExpression(EC_EXPR);
    if (!isYield && _fs->_traps > 0)
      _fs->emit(Opcode::LeaveTry, _fs->_traps);
    _fs->_returnexp = retexp;
    SQInteger stacksize = _fs->stackSize();
    _fs->emit(op, 1, _fs->popTarget(), stacksize);
  }
  else
  {
    if (!isYield && _fs->_traps > 0)
      _fs->emit(Opcode::LeaveTry, _fs->_traps);
    _fs->_returnexp = -1;
    _fs->emit(op, 0xFF, 0, _fs->stackSize());
  }
}

// local_decl := ('local' | 'let') ( 'function' IDENT '(' function | 'class' IDENT class_body | binding {',' binding}
//   | ('{' | '[') binding {[','] binding} ('}' | ']') '=' expression );  binding := IDENT ['=' expression]
void SQCompiler::compileLocalDeclaration(bool assignable)
{
  lex();
  if (_token == TK_FUNCTION)
  {
    lex();
    SQObjectRef varname = expectToken(TK_IDENTIFIER);
    checkNameConflict(varname, "Function", false);
    expectToken('(');
    compileFunction(varname, false);
    _fs->emit(Opcode::MakeClosure, _fs->pushTarget(), SQInteger(_fs->_functions.size()) - 1, 0);
    _fs->popTarget();
    _fs->declareLocal(varname, assignable);
    return;
  }
  if (_token == TK_CLASS)
  {
    lex();
    SQObjectRef varname = expectToken(TK_IDENTIFIER);
    checkNameConflict(varname, "Class", false);
    compileClassBody();
    _fs->popTarget();
    _fs->declareLocal(varname, assignable);
    return;
  }

  SQInteger destructurer = 0;
  if (_token == '{' || _token == '[')
  {
    destructurer = _token;
    lex();
  }
  struct Target
  {
    SQObjectRef name;
    SQInteger slot;
    SQInteger flags;
  };
  std::vector<Target> targets;
  for (;;)
  {
    SQObjectRef varname = expectToken(TK_IDENTIFIER);
    checkNameConflict(varname, assignable ? "Local variable" : "Named binding", false);
    SQInteger flags = 0;
    if (_token == '=')
    {
      lex();
      compileExpression(EC_STATEMENT);
      SQInteger src = _fs->popTarget();
      SQInteger dest = _fs->pushTarget();
      if (dest != src)
        emitMove(dest, src);
      flags = OP_GET_FLAG_NO_ERROR | OP_GET_FLAG_KEEP_VAL;
    }
    else
    {
      if (!assignable && !destructurer)
        raiseCompileError("Binding '%s' must be initialized", sqString(varname)->_val);
      _fs->emit(Opcode::LoadNulls, _fs->pushTarget(), 1);
    }
    _fs->popTarget();
    SQInteger slot = _fs->declareLocal(varname, assignable);
    if (destructurer)
      targets.push_back(Target{varname, slot, flags});
    if (_token == ',')
      lex();
    else if (!destructurer || _token != TK_IDENTIFIER)
      break;
  }

  if (destructurer)
  {
    expectToken(destructurer == '[' ? ']' : '}');
    expectToken('=');
    compileExpression(EC_EXPR);
    SQInteger src = _fs->topTarget();
    SQInteger key = _fs->pushTarget();
    SQInteger index = 0;
    for (const Target &t : targets)
    {
      if (destructurer == '[')
      {
        // key temporary is reused: load into it directly
        if (index >= -2147483647 && index <= 2147483647)
          _fs->emit(Opcode::LoadInt, key, index);
        else
          _fs->emit(Opcode::LoadLiteral, key, _fs->literalIndex(index));
      }
      else
        _fs->emit(Opcode::LoadLiteral, key, _fs->literalIndex(t.name));
      _fs->emit(Opcode::GetSlot, t.slot, src, key, t.flags);
      index++;
    }
    _fs->popTarget();
    _fs->popTarget();
  }
}

// function_decl := 'function' IDENT '(' function   (a new slot of 'this')
void SQCompiler::compileFunctionDeclaration()
{
  lex();
  SQObjectRef id = expectToken(TK_IDENTIFIER);
  _fs->pushTarget(0);
  _fs->emit(Opcode::LoadLiteral, _fs->pushTarget(), _fs->literalIndex(id));
  expectToken('(');
  compileFunction(id, false);
  _fs->emit(Opcode::MakeClosure, _fs->pushTarget(), SQInteger(_fs->_functions.size()) - 1, 0);
  SQInteger val = _fs->popTarget();
  SQInteger key = _fs->popTarget();
  SQInteger obj = _fs->popTarget();
  _fs->emit(Opcode::NewSlot, _fs->pushTarget(), obj, key, val);
  _fs->discardTarget();
}

// class_decl := 'class' postfix class_body   (the postfix names a member, not a local)
void SQCompiler::compileClassDeclaration()
{
  lex();
  ExprState es = _es;
  _es.donot_get = true;
  compilePostfix();
  if (_es.etype == EK_VALUE || _es.etype == EK_BASE)
    raiseCompileError("invalid class name");
  if (_es.etype != EK_OBJECT)
    raiseCompileError("cannot create a class in a local with the syntax(class <local>)");
  compileClassBody();
  SQInteger val = _fs->popTarget();
  SQInteger key = _fs->popTarget();
  SQInteger obj = _fs->popTarget();
  _fs->emit(Opcode::NewSlot, _fs->pushTarget(), obj, key, val);
  _fs->popTarget();
  _es = es;
}

// comma_list := expression {',' expression}
void SQCompiler::compileCommaList(SQInteger ctx)
{
  compileExpression(ctx);
  while (_token == ',')
  {
    _fs->popTarget();
    lex();
    compileExpression(ctx);
  }
}

// ---------------------------------------------------------------------------------------------------------
// expressions

// expression := null_coalesce [ ('=' | '<-' | '+=' | '-=' | '*=' | '/=' | '%=' | ':=') expression | '?' expression ':' expression ]
void SQCompiler::compileExpression(SQInteger ctx)
{
  NestingGuard guard(*this);
  SQInteger savedctx = _expr_context;
  _expr_context = ctx;
  if (_ss->_compilerflag)
    _fs->addLineInfo(_lex._prevtoken == '\n' ? _lex._lasttokenline : _lex._currentline, _lineinfo, false);
  ExprState es = _es;
  _es = ExprState();
  compileNullCoalesce();

  if (_token == TK_INEXPR_ASSIGNMENT && (ctx == EC_STATEMENT || ctx == EC_FUNCARG))
    raiseCompileError(": intra-expression assignment can be used only in 'if', 'for', 'while' or 'switch'");

  switch (_token)
  {
    case '=':
    case TK_NEWSLOT:
    case TK_MINUSEQ:
    case TK_PLUSEQ:
    case TK_MULEQ:
    case TK_DIVEQ:
    case TK_MODEQ:
    case TK_INEXPR_ASSIGNMENT:
    {
      SQInteger op = _token;
      SQInteger ds = _es.etype;
      SQInteger pos = _es.epos;
      bool assignable = _es.is_assignable;
      if (ds == EK_BASE)
        raiseCompileError("'base' cannot be modified");
      if (ds == EK_VALUE)
        raiseCompileError("can't assign to expression");
      if ((ds == EK_LOCAL || ds == EK_OUTER) && !assignable && op != TK_INEXPR_ASSIGNMENT)
        raiseCompileError("can't assign to binding");
      // the member was loaded already, so object and key are gone from the target stack
      if (op == TK_INEXPR_ASSIGNMENT && ds == EK_OBJECT)
        raiseCompileError("':=' can only assign to a local variable");
      lex();
      compileExpression(EC_EXPR);

      switch (op)
      {
        case TK_NEWSLOT:
        {
          if (ds != EK_OBJECT)
            raiseCompileError("can't 'create' a local slot");
          SQInteger val = _fs->popTarget();
          SQInteger key = _fs->popTarget();
          SQInteger obj = _fs->popTarget();
          _fs->emit(Opcode::NewSlot, _fs->pushTarget(), obj, key, val);
          break;
        }
        case '=':
          switch (ctx)
          {
            case EC_STATEMENT: break;
            case EC_IF: raiseCompileError("'=' inside 'if' is forbidden");
            case EC_SWITCH: raiseCompileError("'=' inside switch is forbidden");
            case EC_LOOP: raiseCompileError("'=' inside loop condition is forbidden");
            case EC_FUNCARG: raiseCompileError("'=' inside function argument is forbidden");
            default: raiseCompileError("'=' inside expression is forbidden");
          }
          [[fallthrough]];
        case TK_INEXPR_ASSIGNMENT:
          switch (ds)
          {
            case EK_LOCAL:
            {
              SQInteger src = _fs->popTarget();
              SQInteger dst = _fs->topTarget();
              emitMove(dst, src);
              break;
            }
            case EK_OUTER:
            {
              SQInteger src = _fs->popTarget();
              _fs->emit(Opcode::SetOuter, _fs->pushTarget(), pos, src);
              break;
            }
            case EK_OBJECT:
            {
              SQInteger val = _fs->popTarget();
              SQInteger key = _fs->popTarget();
              SQInteger obj = _fs->popTarget();
              _fs->emit(Opcode::SetSlot, _fs->pushTarget(), obj, key, val);
              break;
            }
          }
          break;
        default: emitCompoundAssignment(op, ds, pos); break;
      }
      break;
    }
    case '?':
    {
      lex();
      _fs->emit(Opcode::JumpIfFalse, _fs->popTarget());
      SQInteger jzpos = _fs->instructionCount() - 1;
      SQInteger trg = _fs->pushTarget();
      compileExpression(EC_EXPR);
      SQInteger first = _fs->popTarget();
      if (trg != first)
        emitMove(trg, first);
      _fs->emit(Opcode::Jump);
      SQInteger jmppos = _fs->instructionCount() - 1;
      _fs->_optimization = false;
      expectToken(':');
      compileExpression(EC_EXPR);
      SQInteger second = _fs->popTarget();
      if (trg != second)
        emitMove(trg, second);
      _fs->patchOperand(jmppos, 1, _fs->instructionCount() - jmppos - 1);
      _fs->patchOperand(jzpos, 1, jmppos - jzpos);
      _fs->_optimization = false;
      break;
    }
    default: break;
  }
  _es = es;
  _expr_context = savedctx;
}

void SQCompiler::invokeFresh(ParserFn parser)
{
  ExprState es = _es;
  _es = ExprState();
  (this->*parser)();
  requireOperandValue();
  _es = es;
}

void SQCompiler::requireOperandValue()
{
  // An operand followed by an assignment was left unloaded (an outer variable has no target at all);
  // the operator's result could not be assigned to anyway.
  bool assignment = false;
  switch (_token)
  {
    case '=':
    case TK_NEWSLOT:
    case TK_PLUSEQ:
    case TK_MINUSEQ:
    case TK_MULEQ:
    case TK_DIVEQ:
    case TK_MODEQ: assignment = true; break;
    default: break;
  }
  if (_es.etype == EK_OUTER || (_es.etype == EK_OBJECT && assignment))
    raiseCompileError("can't assign to expression");
}

void SQCompiler::emitBinaryOperator(Opcode op, ParserFn parser, SQInteger subcode)
{
  lex();
  invokeFresh(parser);
  SQInteger op1 = _fs->popTarget();
  SQInteger op2 = _fs->popTarget();
  _fs->emit(op, _fs->pushTarget(), op1, op2, subcode);
  _es.etype = EK_VALUE;
}

void SQCompiler::emitShortCircuit(Opcode op, ParserFn parser)
{
  SQInteger first = _fs->popTarget();
  SQInteger trg = _fs->pushTarget();
  _fs->emit(op, trg, 0, first, 0);
  SQInteger jpos = _fs->instructionCount();
  if (trg != first)
    emitMove(trg, first);
  lex();
  invokeFresh(parser);
  _fs->_optimization = false;
  SQInteger second = _fs->popTarget();
  if (trg != second)
    emitMove(trg, second);
  _fs->_optimization = false;
  _fs->patchOperand(jpos - 1, 1, _fs->instructionCount() - jpos);
  _es.etype = EK_VALUE;
}

// null_coalesce := logical_or ['??' null_coalesce]
void SQCompiler::compileNullCoalesce()
{
  compileLogicalOr();
  if (_token == TK_NULLCOALESCE)
    emitShortCircuit(Opcode::CoalesceJump, &SQCompiler::compileNullCoalesce);
}

// logical_or := logical_and ['||' logical_or]
void SQCompiler::compileLogicalOr()
{
  compileLogicalAnd();
  if (_token == TK_OR)
    emitShortCircuit(Opcode::Or, &SQCompiler::compileLogicalOr);
}

// logical_and := bit_xor { '&&' logical_and | '|' bit_xor }
void SQCompiler::compileLogicalAnd()
{
  compileBitXor();
  for (;;)
  {
    switch (_token)
    {
      case TK_AND: emitShortCircuit(Opcode::And, &SQCompiler::compileLogicalAnd); break;
      case '|': emitBinaryOperator(Opcode::Bitwise, &SQCompiler::compileBitXor, BW_OR); break;
      default: return;
    }
  }
}

// bit_xor := bit_and { '^' bit_and }
void SQCompiler::compileBitXor()
{
  compileBitAnd();
  while (_token == '^')
    emitBinaryOperator(Opcode::Bitwise, &SQCompiler::compileBitAnd, BW_XOR);
}

// bit_and := equality { '&' equality }
void SQCompiler::compileBitAnd()
{
  compileEquality();
  while (_token == '&')
    emitBinaryOperator(Opcode::Bitwise, &SQCompiler::compileEquality, BW_AND);
}

// equality := comparison { ('==' | '!=' | '<=>') comparison }
void SQCompiler::compileEquality()
{
  compileComparison();
  for (;;)
  {
    switch (_token)
    {
      case TK_EQ: emitBinaryOperator(Opcode::Equal, &SQCompiler::compileComparison); break;
      case TK_NE: emitBinaryOperator(Opcode::NotEqual, &SQCompiler::compileComparison); break;
      case TK_3WAYSCMP: emitBinaryOperator(Opcode::Compare, &SQCompiler::compileComparison, CMP_3W); break;
      default: return;
    }
  }
}

// comparison := shift { ('>' | '<' | '>=' | '<=' | 'in' | 'instanceof') shift } ['not' 'in' shift]
void SQCompiler::compileComparison()
{
  compileShift();
  for (;;)
  {
    switch (_token)
    {
      case '>': emitBinaryOperator(Opcode::Compare, &SQCompiler::compileShift, CMP_G); break;
      case '<': emitBinaryOperator(Opcode::Compare, &SQCompiler::compileShift, CMP_L); break;
      case TK_GE: emitBinaryOperator(Opcode::Compare, &SQCompiler::compileShift, CMP_GE); break;
      case TK_LE: emitBinaryOperator(Opcode::Compare, &SQCompiler::compileShift, CMP_LE); break;
      case TK_IN: emitBinaryOperator(Opcode::Exists, &SQCompiler::compileShift); break;
      case TK_INSTANCEOF: emitBinaryOperator(Opcode::InstanceOf, &SQCompiler::compileShift); break;
      case TK_NOT:
      {
        lex();
        if (_token != TK_IN)
          raiseCompileError("'in' expected ");
        emitBinaryOperator(Opcode::Exists, &SQCompiler::compileShift);
        SQInteger src = _fs->popTarget();
        _fs->emit(Opcode::Not, _fs->pushTarget(), src);
        return;
      }
      default: return;
    }
  }
}

// shift := additive { ('<<' | '>>' | '>>>') additive }
void SQCompiler::compileShift()
{
  compileAdditive();
  for (;;)
  {
    switch (_token)
    {
      case TK_USHIFTR: emitBinaryOperator(Opcode::Bitwise, &SQCompiler::compileAdditive, BW_USHIFTR); break;
      case TK_SHIFTL: emitBinaryOperator(Opcode::Bitwise, &SQCompiler::compileAdditive, BW_SHIFTL); break;
      case TK_SHIFTR: emitBinaryOperator(Opcode::Bitwise, &SQCompiler::compileAdditive, BW_SHIFTR); break;
      default: return;
    }
  }
}

// additive := multiplicative { ('+' | '-') multiplicative }
void SQCompiler::compileAdditive()
{
  compileMultiplicative();
  for (;;)
  {
    switch (_token)
    {
      case '+': emitBinaryOperator(Opcode::Add, &SQCompiler::compileMultiplicative); break;
      case '-': emitBinaryOperator(Opcode::Subtract, &SQCompiler::compileMultiplicative); break;
      default: return;
    }
  }
}

// multiplicative := postfix { ('*' | '/' | '%') postfix }
void SQCompiler::compileMultiplicative()
{
  compilePostfix();
  for (;;)
  {
    switch (_token)
    {
      case '*': emitBinaryOperator(Opcode::Multiply, &SQCompiler::compilePostfix); break;
      case '/': emitBinaryOperator(Opcode::Divide, &SQCompiler::compilePostfix); break;
      case '%': emitBinaryOperator(Opcode::Modulo, &SQCompiler::compilePostfix); break;
      default: return;
    }
  }
}

bool SQCompiler::needsLoad()
{
  switch (_token)
  {
    case '=':
    case '(':
    case TK_NEWSLOT:
    case TK_MODEQ:
    case TK_MULEQ:
    case TK_DIVEQ:
    case TK_MINUSEQ:
    case TK_PLUSEQ:
    case TK_NULLCALL: return false;
    case TK_PLUSPLUS:
    case TK_MINUSMINUS:
      if (_lex._prevtoken != '\n')
        return false;
      break;
    default: break;
  }
  // a further member access needs the value even when the caller wants the last member unloaded
  return !_es.donot_get || _token == '.' || _token == '[' || _token == TK_NULLGETSTR || _token == TK_NULLGETOBJ;
}

void SQCompiler::emitMember(SQInteger flags)
{
  if (_es.etype == EK_BASE)
  {
    SQInteger key = _fs->popTarget();
    SQInteger obj = _fs->popTarget();
    _fs->emit(Opcode::GetSlot, _fs->pushTarget(), obj, key, flags);
    _es.etype = EK_VALUE;
    _es.epos = _fs->topTarget();
    return;
  }
  if (needsLoad())
  {
    SQInteger key = _fs->popTarget();
    SQInteger obj = _fs->popTarget();
    _fs->emit(Opcode::GetSlot, _fs->pushTarget(), obj, key, flags);
  }
  _es.etype = EK_OBJECT;
}

void SQCompiler::emitMove(SQInteger dst, SQInteger src)
{
  // a move out of a named local must not be folded into the instruction that wrote that local
  if (_fs->isNamedLocal(src))
    _fs->_optimization = false;
  _fs->emit(Opcode::Move, dst, src);
}

void SQCompiler::moveIfNamedLocal()
{
  SQInteger t = _fs->topTarget();
  if (_fs->isNamedLocal(t))
  {
    t = _fs->popTarget();
    emitMove(_fs->pushTarget(), t);
  }
}

// postfix := primary { ('.' | '?.') IDENT | ('[' | '?[') expression ']' | ('(' | '?(') call_args | '++' | '--' }
//   ('++' and '--' only on the same line, and they end the postfix)
void SQCompiler::compilePostfix()
{
  compilePrimary();
  bool nullsafe = false;
  for (;;)
  {
    switch (_token)
    {
      case '.':
      case TK_NULLGETSTR:
      {
        if (_token == TK_NULLGETSTR)
          nullsafe = true;
        lex();
        SQObjectRef id = expectToken(TK_IDENTIFIER);
        SQInteger flags = isDelegateMemberName(id) ? OP_GET_FLAG_ALLOW_DEF_DELEGATE : 0;
        if (nullsafe)
          flags |= OP_GET_FLAG_NO_ERROR;
        _fs->emit(Opcode::LoadLiteral, _fs->pushTarget(), _fs->literalIndex(id));
        emitMember(flags);
        break;
      }
      case '[':
      case TK_NULLGETOBJ:
      {
        if (_token == TK_NULLGETOBJ)
          nullsafe = true;
        if (_lex._prevtoken == '\n')
          raiseCompileError("cannot brake deref/or comma needed after [exp]=exp slot declaration");
        lex();
        compileExpression(EC_EXPR);
        expectToken(']');
        emitMember(nullsafe ? OP_GET_FLAG_NO_ERROR : 0);
        break;
      }
      case TK_MINUSMINUS:
      case TK_PLUSPLUS:
      {
        if (_lex._prevtoken == '\n')
          return;
        SQInteger diff = (_token == TK_MINUSMINUS) ? -1 : 1;
        lex();
        switch (_es.etype)
        {
          case EK_OBJECT:
          {
            if (_es.donot_get)
              raiseCompileError("can't '++' or '--' an expression");
            SQInteger key = _fs->popTarget();
            SQInteger obj = _fs->popTarget();
            _fs->emit(Opcode::PostIncrementSlot, _fs->pushTarget(), obj, key, diff);
            break;
          }
          case EK_LOCAL:
          {
            if (!_es.is_assignable)
              raiseCompileError("can't '++' or '--' a binding");
            SQInteger src = _fs->popTarget();
            _fs->emit(Opcode::PostIncrementLocal, _fs->pushTarget(), src, 0, diff);
            break;
          }
          case EK_OUTER:
          {
            if (!_es.is_assignable)
              raiseCompileError("can't '++' or '--' a binding");
            SQInteger tmp1 = _fs->pushTarget();
            SQInteger tmp2 = _fs->pushTarget();
            _fs->emit(Opcode::GetOuter, tmp2, _es.epos);
            _fs->emit(Opcode::PostIncrementLocal, tmp1, tmp2, 0, diff);
            _fs->emit(Opcode::SetOuter, tmp2, _es.epos, tmp2);
            _fs->popTarget();
            break;
          }
          default: raiseCompileError("can't '++' or '--' an expression");
        }
        _es.etype = EK_VALUE;
        return;
      }
      case '(':
      case TK_NULLCALL:
      {
        if (_token == TK_NULLCALL)
          nullsafe = true;
        switch (_es.etype)
        {
          case EK_OBJECT:
            if (!nullsafe)
            {
              SQInteger key = _fs->popTarget();
              SQInteger obj = _fs->popTarget();
              SQInteger closure = _fs->pushTarget();
              SQInteger ttarget = _fs->pushTarget();
              _fs->emit(Opcode::PrepareCall, closure, key, obj, ttarget);
            }
            else
            {
              SQInteger self = _fs->targetBelowTop(1);
              SQInteger tmp = _fs->allocSlot();
              _fs->emit(Opcode::Move, tmp, self);
              _fs->trimStack(tmp);
              SQInteger key = _fs->popTarget();
              SQInteger obj = _fs->popTarget();
              _fs->emit(Opcode::GetSlot, _fs->pushTarget(), obj, key, OP_GET_FLAG_ALLOW_DEF_DELEGATE | OP_GET_FLAG_NO_ERROR);
              _fs->emit(Opcode::Move, _fs->pushTarget(), tmp);
            }
            break;
          case EK_OUTER:
            _fs->emit(Opcode::GetOuter, _fs->pushTarget(), _es.epos);
            _fs->emit(Opcode::Move, _fs->pushTarget(), 0);
            break;
          default: _fs->emit(Opcode::Move, _fs->pushTarget(), 0); break;
        }
        _es.etype = EK_VALUE;
        lex();
        compileCallArguments(false, nullsafe);
        break;
      }
      default: return;
    }
  }
}

void SQCompiler::loadInteger(SQInteger v)
{
  SQInteger t = _fs->pushTarget();
  if (v >= -2147483647 && v <= 2147483647)
    _fs->emit(Opcode::LoadInt, t, v);
  else
    _fs->emit(Opcode::LoadLiteral, t, _fs->literalIndex(v));
}

void SQCompiler::loadConstant(const tagSQObject &v)
{
  switch (v._type)
  {
    case OT_BOOL: _fs->emit(Opcode::LoadBool, _fs->pushTarget(), sqBool(v) ? 1 : 0); break;
    case OT_FLOAT:
    {
      SQFloat f = sqFloat(v);
      int32_t bits;
      memcpy(&bits, &f, sizeof(bits));
      _fs->emit(Opcode::LoadFloat, _fs->pushTarget(), bits);
      break;
    }
    case OT_INTEGER: loadInteger(sqInteger(v)); break;
    default:
    {
      SQInteger t = _fs->pushTarget();
      _fs->emit(Opcode::LoadLiteral, t, _fs->literalIndex(v));
      break;
    }
  }
}

bool SQCompiler::isDelegateMemberName(const tagSQObject &name)
{
  const SQObjectRef *delegates[] = {&_ss->_table_default_delegate, &_ss->_array_default_delegate, &_ss->_string_default_delegate,
    &_ss->_number_default_delegate, &_ss->_closure_default_delegate, &_ss->_generator_default_delegate,
    &_ss->_thread_default_delegate, &_ss->_class_default_delegate, &_ss->_instance_default_delegate,
    &_ss->_weakref_default_delegate, &_ss->_userdata_default_delegate};
  SQObjectRef tmp;
  for (const SQObjectRef *d : delegates)
    if (d->_type == OT_TABLE && sqTable(*d)->get(name, tmp))
      return true;
  return false;
}

// name := IDENT | 'this' | 'constructor'   (a local, an outer, a constant or enum member, else a slot of 'this')
void SQCompiler::compileName()
{
  SQObjectRef id;
  switch (_token)
  {
    case TK_IDENTIFIER: id = makeString(_lex._svalue); break;
    case TK_THIS: id = makeString("this"); break;
    default: id = makeString("constructor"); break;
  }
  bool assignable = false;
  if (_fs->_name._type == id._type && _fs->_name._unVal.raw == id._unVal.raw)
  {
    if (_fs->findLocal(id) >= 0)
      raiseCompileError("Variable name %s conflicts with function name", sqString(id)->_val);
    lex();
    _fs->emit(Opcode::LoadCallee, _fs->pushTarget());
    _es.etype = EK_VALUE;
    return;
  }
  lex();

  SQInteger pos = _fs->findLocal(id, &assignable);
  if (pos >= 0)
  {
    _fs->pushTarget(pos);
    _es.etype = EK_LOCAL;
    _es.epos = pos;
    _es.is_assignable = assignable;
    return;
  }
  pos = _fs->findOuter(id, &assignable);
  if (pos >= 0)
  {
    _es.is_assignable = assignable;
    if (needsLoad())
    {
      _es.epos = _fs->pushTarget();
      _fs->emit(Opcode::GetOuter, _es.epos, pos);
      _es.etype = EK_VALUE;
    }
    else
    {
      _es.etype = EK_OUTER;
      _es.epos = pos;
    }
    return;
  }
  SQObjectRef constant;
  if (findScopedConstant(id, constant) || findGlobalConstant(id, constant))
  {
    while (constant._type == OT_TABLE && sqIsImmutable(constant) && _token == '.')
    {
      lex();
      SQObjectRef key = expectToken(TK_IDENTIFIER);
      SQObjectRef member;
      if (!sqTable(constant)->get(key, member))
        raiseCompileError("invalid enum [no '%s' field in '%s']", sqString(key)->_val, sqString(id)->_val);
      constant = member;
    }
    loadConstant(constant);
    _es.etype = EK_VALUE;
    return;
  }
  if ((_fs->lang_features & LF_EXPLICIT_THIS) && !(_fs->lang_features & LF_TOLERATE_UNKNOWN_NAMES))
    raiseCompileError("Unknown variable [%s]", sqString(id)->_val);
  _fs->pushTarget(0);
  _fs->emit(Opcode::LoadLiteral, _fs->pushTarget(), _fs->literalIndex(id));
  if (needsLoad())
  {
    SQInteger key = _fs->popTarget();
    SQInteger obj = _fs->popTarget();
    _fs->emit(Opcode::GetSlot, _fs->pushTarget(), obj, key, 0);
  }
  _es.etype = EK_OBJECT;
}

// in_expr_local := ('local' | 'let') IDENT ':=' expression   (only in if, loop and switch conditions)
void SQCompiler::compileInExprLocal()
{
  if (_expr_context != EC_IF && _expr_context != EC_SWITCH && _expr_context != EC_LOOP)
    raiseCompileError("expression expected");
  bool assignable = _token == TK_LOCAL;
  lex();
  if (_token != TK_IDENTIFIER)
    raiseCompileError("Identifier expected");
  SQObjectRef varname = makeString(_lex._svalue);
  checkNameConflict(varname, "In-expr local", false);
  _fs->declareLocal(varname, assignable);
  compileName();
  if (_token != TK_INEXPR_ASSIGNMENT)
    raiseCompileError(":= expected");
}

// unary_operand := postfix   (its value: no assignment may follow)
void SQCompiler::compileUnary(Opcode op)
{
  ExprState es = _es;
  _es.donot_get = false;
  compilePostfix();
  requireOperandValue();
  _es = es;
  SQInteger src = _fs->popTarget();
  _fs->emit(op, _fs->pushTarget(), src);
}

// primary := STRING | INTEGER | FLOAT | 'null' | 'true' | 'false' | 'base' | '::' | name | '(' expression ')'
//   | array_literal | table_literal | function_literal | 'class' class_body | 'rawcall' '(' call_args
//   | ('-' | '!' | '~' | 'typeof' | 'resume' | 'clone') unary_operand | prefix_increment | delete
//   | '__LINE__' | '__FILE__' | in_expr_local
void SQCompiler::compilePrimary()
{
  NestingGuard guard(*this);
  _es.etype = EK_VALUE;
  switch (_token)
  {
    case TK_STRING_LITERAL:
      _fs->emit(Opcode::LoadLiteral, _fs->pushTarget(), _fs->literalIndex(stringValue()));
      lex();
      break;
    case TK_BASE:
      lex();
      _fs->emit(Opcode::GetBase, _fs->pushTarget());
      _es.etype = EK_BASE;
      _es.epos = _fs->topTarget();
      return;
    case TK_IDENTIFIER:
    case TK_CONSTRUCTOR:
    case TK_THIS: compileName(); return;
    case TK_DOUBLE_COLON:
      _fs->emit(Opcode::LoadRoot, _fs->pushTarget());
      _es.etype = EK_OBJECT;
      _es.epos = -1;
      _token = '.';
      return;
    case TK_NULL:
      _fs->emit(Opcode::LoadNulls, _fs->pushTarget(), 1);
      lex();
      break;
    case TK_INTEGER:
      loadInteger(_lex._nvalue);
      lex();
      break;
    case TK_FLOAT:
      loadConstant(sqMakeFloat(_lex._fvalue));
      lex();
      break;
    case TK_TRUE:
    case TK_FALSE:
      _fs->emit(Opcode::LoadBool, _fs->pushTarget(), _token == TK_TRUE ? 1 : 0);
      lex();
      break;
    case '[': compileArrayLiteral(); break;
    case '{': compileTableLiteral(); break;
    case TK_FUNCTION: compileFunctionLiteral(false); break;
    case '@': compileFunctionLiteral(true); break;
    case TK_CLASS:
      lex();
      compileClassBody();
      break;
    case '-':
      lex();
      switch (_token)
      {
        case TK_INTEGER:
          loadInteger(SQInteger(0 - SQUnsignedInteger(_lex._nvalue)));
          lex();
          break;
        case TK_FLOAT:
        {
          SQFloat f = _lex._fvalue;
          int32_t bits;
          memcpy(&bits, &f, sizeof(bits));
          bits = int32_t(uint32_t(bits) ^ 0x80000000u);
          _fs->emit(Opcode::LoadFloat, _fs->pushTarget(), bits);
          lex();
          break;
        }
        default: compileUnary(Opcode::Negate); break;
      }
      break;
    case '!':
      lex();
      compileUnary(Opcode::Not);
      break;
    case '~':
      lex();
      if (_token == TK_INTEGER)
      {
        loadInteger(~_lex._nvalue);
        lex();
      }
      else
        compileUnary(Opcode::BitNot);
      break;
    case TK_TYPEOF:
      lex();
      compileUnary(Opcode::TypeOf);
      break;
    case TK_RESUME:
      lex();
      compileUnary(Opcode::Resume);
      break;
    case TK_CLONE:
      lex();
      compileUnary(Opcode::Clone);
      break;
    case TK_RAWCALL:
      lex();
      expectToken('(');
      compileCallArguments(true, false);
      break;
    case TK_MINUSMINUS:
    case TK_PLUSPLUS: compilePrefixIncrement(_token); break;
    case TK_DELETE: compileDelete(); break;
    case '(':
      lex();
      compileExpression(_expr_context);
      expectToken(')');
      break;
    case TK___LINE__:
      loadInteger(_lex._currentline);
      lex();
      break;
    case TK___FILE__:
      _fs->emit(Opcode::LoadLiteral, _fs->pushTarget(), _fs->literalIndex(_sourcename));
      lex();
      break;
    case TK_LOCAL:
    case TK_LET: compileInExprLocal(); return;
    default: raiseCompileError("expression expected");
  }
  _es.etype = EK_VALUE;
}

// prefix_increment := ('++' | '--') postfix
void SQCompiler::compilePrefixIncrement(SQInteger tok)
{
  SQInteger diff = (tok == TK_MINUSMINUS) ? -1 : 1;
  lex();
  ExprState es = _es;
  _es.donot_get = true;
  compilePostfix();
  switch (_es.etype)
  {
    case EK_OBJECT:
    {
      SQInteger key = _fs->popTarget();
      SQInteger obj = _fs->popTarget();
      _fs->emit(Opcode::IncrementSlot, _fs->pushTarget(), obj, key, diff);
      break;
    }
    case EK_LOCAL:
    {
      if (!_es.is_assignable)
        raiseCompileError("can't '++' or '--' a binding");
      SQInteger src = _fs->topTarget();
      _fs->emit(Opcode::IncrementLocal, src, src, 0, diff);
      break;
    }
    case EK_OUTER:
    {
      if (!_es.is_assignable)
        raiseCompileError("can't '++' or '--' a binding");
      SQInteger tmp = _fs->pushTarget();
      _fs->emit(Opcode::GetOuter, tmp, _es.epos);
      _fs->emit(Opcode::IncrementLocal, tmp, tmp, 0, diff);
      _fs->emit(Opcode::SetOuter, tmp, _es.epos, tmp);
      break;
    }
    default: raiseCompileError("can't '++' or '--' an expression");
  }
  _es = es;
  _es.etype = EK_VALUE;
}

// delete := 'delete' postfix   (a member, never a local)
void SQCompiler::compileDelete()
{
  lex();
  ExprState es = _es;
  _es.donot_get = true;
  compilePostfix();
  if (_es.etype == EK_VALUE || _es.etype == EK_BASE)
    raiseCompileError("can't delete an expression");
  if (_es.etype != EK_OBJECT)
    raiseCompileError("cannot delete an (outer) local");
  SQInteger key = _fs->popTarget();
  SQInteger obj = _fs->popTarget();
  _fs->emit(Opcode::DeleteSlot, _fs->pushTarget(), obj, key);
  _es = es;
  _es.etype = EK_VALUE;
}

// call_args := [expression {',' expression}] ')'   (after the opening '(')
void SQCompiler::compileCallArguments(bool rawcall, bool nullsafe)
{
  SQInteger nargs = 1;
  while (_token != ')')
  {
    compileExpression(EC_FUNCARG);
    moveIfNamedLocal();
    nargs++;
    if (_token == ',')
    {
      lex();
      if (_token == ')')
        raiseCompileError("expression expected, found ')'");
    }
  }
  lex();
  if (rawcall)
  {
    if (nargs <= 2)
      raiseCompileError("rawcall requires at least 2 parameters (callee and this)");
    nargs -= 2;
  }
  for (SQInteger i = 0; i < nargs - 1; i++)
    _fs->popTarget();
  SQInteger stackbase = _fs->popTarget();
  SQInteger closure = _fs->popTarget();
  _fs->emit(nullsafe ? Opcode::NullSafeCall : Opcode::Call, _fs->pushTarget(), closure, stackbase, nargs);
}

void SQCompiler::emitCompoundAssignment(SQInteger tok, SQInteger etype, SQInteger pos)
{
  Opcode op;
  SQInteger opchar;
  switch (tok)
  {
    case TK_MINUSEQ:
      op = Opcode::Subtract;
      opchar = '-';
      break;
    case TK_MULEQ:
      op = Opcode::Multiply;
      opchar = '*';
      break;
    case TK_DIVEQ:
      op = Opcode::Divide;
      opchar = '/';
      break;
    case TK_MODEQ:
      op = Opcode::Modulo;
      opchar = '%';
      break;
    default:
      op = Opcode::Add;
      opchar = '+';
      break;
  }
  switch (etype)
  {
    case EK_LOCAL:
    {
      SQInteger val = _fs->popTarget();
      SQInteger dst = _fs->popTarget();
      _fs->pushTarget(dst);
      _fs->emit(op, dst, val, dst, 0);
      _fs->_optimization = false;
      break;
    }
    case EK_OBJECT:
    {
      SQInteger val = _fs->popTarget();
      SQInteger key = _fs->popTarget();
      SQInteger obj = _fs->popTarget();
      _fs->emit(Opcode::CompoundArith, _fs->pushTarget(), val + obj * 65536, key, opchar);
      break;
    }
    case EK_OUTER:
    {
      SQInteger val = _fs->topTarget();
      SQInteger tmp = _fs->pushTarget();
      _fs->emit(Opcode::GetOuter, tmp, pos);
      _fs->emit(op, tmp, val, tmp, 0);
      _fs->popTarget();
      _fs->popTarget();
      _fs->emit(Opcode::SetOuter, _fs->pushTarget(), pos, tmp);
      break;
    }
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------------------
// literals

// array_literal := '[' { expression [','] } ']'
void SQCompiler::compileArrayLiteral()
{
  _fs->emit(Opcode::NewObject, _fs->pushTarget(), 0, 0, NOT_ARRAY);
  SQInteger apos = _fs->instructionCount() - 1;
  SQInteger count = 0;
  lex();
  while (_token != ']')
  {
    if (count < 100)
      _fs->addLineInfo(_lex._currentline, false, false);
    compileExpression(EC_EXPR);
    if (_token == ',')
      lex();
    SQInteger val = _fs->popTarget();
    SQInteger array = _fs->topTarget();
    _fs->emit(Opcode::AppendArray, array, val, AAT_STACK, 0);
    count++;
  }
  _fs->patchOperand(apos, 1, count);
  lex();
}

// table_literal := '{' member_list(',') '}'
void SQCompiler::compileTableLiteral()
{
  _fs->emit(Opcode::NewObject, _fs->pushTarget(), 0, 0, NOT_TABLE);
  lex();
  compileMemberList(',', '}');
}

bool SQCompiler::literalOf(SQInteger index, SQObjectRef &out)
{
  SQObjectRef refidx, key, val;
  SQInteger idx;
  while ((idx = sqTable(_fs->_literals)->next(false, refidx, key, val)) != -1)
  {
    if (val._type == OT_INTEGER && sqInteger(val) == index)
    {
      out = key;
      return true;
    }
    refidx = SQObjectRef(idx);
  }
  return false;
}

void SQCompiler::checkDuplicateKey(std::vector<SQObjectRef> &keys, const tagSQObject &key)
{
  for (const SQObjectRef &k : keys)
  {
    if (k._type == key._type && k._unVal.raw == key._unVal.raw)
    {
      if (key._type == OT_STRING)
        raiseCompileError("duplicate key '%s'", sqString(key)->_val);
      raiseCompileError("duplicate key");
    }
  }
  keys.push_back(SQObjectRef(key));
}

// member_list(sep) := { ['static'] member [sep] };  member := 'function' IDENT '(' function | 'constructor' '(' function
//   | '[' expression ']' '=' expression | STRING ':' expression | IDENT '=' expression | IDENT   (the last two in tables only)
void SQCompiler::compileMemberList(SQInteger separator, SQInteger terminator)
{
  const bool isClass = separator == ';';
  SQInteger tpos = _fs->instructionCount() - 1;
  SQInteger nkeys = 0;
  std::vector<SQObjectRef> keys;
  while (_token != terminator)
  {
    bool isstatic = false;
    if (nkeys < 100)
      _fs->addLineInfo(_lex._currentline, false, false);
    if (isClass && _token == TK_STATIC)
    {
      isstatic = true;
      lex();
    }
    switch (_token)
    {
      case TK_FUNCTION:
      case TK_CONSTRUCTOR:
      {
        SQInteger tk = _token;
        lex();
        SQObjectRef id = tk == TK_FUNCTION ? expectToken(TK_IDENTIFIER) : makeString("constructor");
        checkDuplicateKey(keys, id);
        expectToken('(');
        _fs->emit(Opcode::LoadLiteral, _fs->pushTarget(), _fs->literalIndex(id));
        compileFunction(id, false);
        _fs->emit(Opcode::MakeClosure, _fs->pushTarget(), SQInteger(_fs->_functions.size()) - 1, 0);
        break;
      }
      case '[':
      {
        lex();
        SQInteger before = _fs->instructionCount();
        compileExpression(EC_EXPR);
        if (_fs->instructionCount() == before + 1)
        {
          const SQInstruction &li = _fs->lastInstruction();
          SQObjectRef k;
          if (li.op == uint8_t(Opcode::LoadInt))
            checkDuplicateKey(keys, sqMakeInteger(li.W));
          else if (li.op == uint8_t(Opcode::LoadLiteral) && literalOf(li.W, k) && (k._type == OT_INTEGER || k._type == OT_STRING))
            checkDuplicateKey(keys, k);
        }
        expectToken(']');
        expectToken('=');
        compileExpression(EC_EXPR);
        break;
      }
      case TK_STRING_LITERAL:
        if (!isClass)
        {
          SQObjectRef id = expectToken(TK_STRING_LITERAL);
          checkDuplicateKey(keys, id);
          _fs->emit(Opcode::LoadLiteral, _fs->pushTarget(), _fs->literalIndex(id));
          expectToken(':');
          compileExpression(EC_EXPR);
          break;
        }
        [[fallthrough]];
      default:
      {
        SQObjectRef id = expectToken(TK_IDENTIFIER);
        checkDuplicateKey(keys, id);
        _fs->emit(Opcode::LoadLiteral, _fs->pushTarget(), _fs->literalIndex(id));
        if (_token == '=')
        {
          lex();
          compileExpression(EC_EXPR);
        }
        else if (!isClass && (_token == separator || _token == TK_IDENTIFIER || _token == terminator || _token == '[' ||
                               _token == TK_FUNCTION))
        {
          bool assignable;
          SQInteger pos;
          SQObjectRef constant;
          if ((pos = _fs->findLocal(id, &assignable)) >= 0)
            _fs->pushTarget(pos);
          else if ((pos = _fs->findOuter(id, &assignable)) >= 0)
            _fs->emit(Opcode::GetOuter, _fs->pushTarget(), pos);
          else if (findScopedConstant(id, constant) || findGlobalConstant(id, constant))
            _fs->emit(Opcode::LoadLiteral, _fs->pushTarget(), _fs->literalIndex(constant));
          else
            raiseCompileError("Invalid slot initializer '%s' - no such variable/constant or incorrect expression",
              sqString(id)->_val);
        }
        else
          raiseCompileError("expected '='");
        break;
      }
    }
    if (_token == separator)
      lex();
    nkeys++;
    SQInteger val = _fs->popTarget();
    SQInteger key = _fs->popTarget();
    SQInteger obj = _fs->topTarget();
    if (isClass)
      _fs->emit(Opcode::NewMember, isstatic ? NEW_SLOT_STATIC_FLAG : 0, obj, key, val);
    else
      _fs->emit(Opcode::NewSlot, 0xFF, obj, key, val);
  }
  if (!isClass)
    _fs->patchOperand(tpos, 1, nkeys);
  lex();
}

// class_body := ['extends' expression] '{' member_list(';') '}'
void SQCompiler::compileClassBody()
{
  SQInteger base = -1;
  if (_token == TK_EXTENDS)
  {
    lex();
    compileExpression(EC_EXPR);
    base = _fs->topTarget();
  }
  expectToken('{');
  if (base != -1)
    _fs->popTarget();
  _fs->emit(Opcode::NewObject, _fs->pushTarget(), base, 0, NOT_CLASS);
  compileMemberList(';', '}');
}

// function_literal := ('function' | '@') [IDENT] '(' function
void SQCompiler::compileFunctionLiteral(bool lambda)
{
  lex();
  SQObjectRef name;
  if (_token == TK_IDENTIFIER)
    name = expectToken(TK_IDENTIFIER);
  else
  {
    const SQChar *src = _sourcename._type == OT_STRING ? sqString(_sourcename)->_val : "unknown";
    const SQChar *slash = strrchr(src, '/');
    const SQChar *bslash = strrchr(src, '\\');
    const SQChar *last = slash > bslash ? slash : bslash;
    if (last)
      src = last + 1;
    SQChar buf[128];
    snprintf(buf, sizeof(buf), "(%s:%lld)", src, (long long)_lex._currentline);
    name = makeString(buf);
  }
  expectToken('(');
  compileFunction(name, lambda);
  _fs->emit(Opcode::MakeClosure, _fs->pushTarget(), SQInteger(_fs->_functions.size()) - 1, lambda ? 1 : 0);
}

// function := [param {',' param}] [[','] '...'] ')' ('{' statement_list '}' | expression for '@');  param := IDENT ['=' expression]
void SQCompiler::compileFunction(const tagSQObject &name, bool lambda)
{
  SQFuncState *funcstate = _fs->openChild(_ss);
  funcstate->_name = name;
  funcstate->declareParameter(makeString("this"));
  funcstate->_sourcename = _sourcename;
  funcstate->_sourcename_ptr = _sourcename_ptr;
  SQInteger defparams = 0;
  while (_token != ')')
  {
    if (_token == TK_VARPARAMS)
    {
      if (defparams > 0)
        raiseCompileError("function with default parameters cannot have variable number of parameters");
      funcstate->declareParameter(makeString("vargv"));
      funcstate->_varparams = true;
      lex();
      if (_token != ')')
        raiseCompileError("expected ')'");
      break;
    }
    SQObjectRef paramname = expectToken(TK_IDENTIFIER);
    funcstate->declareParameter(paramname);
    if (_token == '=')
    {
      lex();
      compileExpression(EC_EXPR);
      funcstate->_defaultparams.push_back(_fs->topTarget());
      defparams++;
    }
    else if (defparams > 0)
      raiseCompileError("expected '='");
    if (_token == ',')
      lex();
    else if (_token != ')')
      raiseCompileError("expected ')' or ','");
  }
  expectToken(')');
  for (SQInteger n = 0; n < defparams; n++)
    _fs->popTarget();

  SQFuncState *currchunk = _fs;
  _fs = funcstate;
  if (lambda)
  {
    _fs->addLineInfo(_lex._prevtoken == '\n' ? _lex._lasttokenline : _lex._currentline, _lineinfo, true);
    compileExpression(EC_STATEMENT);
    SQInteger stacksize = _fs->stackSize();
    _fs->emit(Opcode::Return, 1, _fs->popTarget(), stacksize);
  }
  else
  {
    if (_token != '{')
      raiseCompileError("'{' expected");
    // the body block; the token after its '}' is read for the enclosing function, so that a directive
    // there applies to it and not to this one
    _fs->addLineInfo(_lex._currentline, _lineinfo, false);
    ScopeRecord saved = beginScope();
    lex();
    compileStatementList();
    if (_token != '}')
      expectToken('}');
    endScope(saved, false);
    _fs->_optimization = false;
  }
  _fs->addLineInfo(_lex._prevtoken == '\n' ? _lex._lasttokenline : _lex._currentline, _lineinfo, true);
  _fs->emit(Opcode::Return, 0xFF);
  _fs->trimStack(0);
  SQObjectRef proto(funcstate->buildPrototype());
  _fs = currchunk;
  _fs->_functions.push_back(proto);
  _fs->closeChild();
  if (!lambda)
    lex();
}

} // namespace

bool compileSourceToProto(SQVM *vm, SQLexReadFunc rg, SQUserPointer up, const tagSQObject *bindings, const SQChar *sourcename,
  SQObjectRef &out, bool raiseerror, bool lineinfo)
{
  std::unique_ptr<SQCompiler> c = std::make_unique<SQCompiler>(vm, rg, up, bindings, sourcename, raiseerror, lineinfo);
  if (vm->_compilehook)
    vm->_compilehook(vm, internSourceName(vm->_hostbuffers, sourcename));
  return c->compile(out);
}
