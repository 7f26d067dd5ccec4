// The compiler's per-function state: slots, targets, literals, outers, line info and instructions.
// Operands are 8 bits: a function may not name a slot above 255.
#include "lorrow/sqfuncstate.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"

// Collects what the compiler emits for one script function and packs it into a prototype.
// Registers are positions in _vlocals, a stack shared by named locals and unnamed temporaries,
// while the target stack remembers which registers receive pending results. emit() folds
// instructions into the previous one where it can, so callers must not count on one instruction
// per call. Names missing here are searched in the enclosing states by findOuter().
// buildPrototype() copies the finished lists and belongs at the end.
SQFuncState::SQFuncState(SQSharedState *ss, SQFuncState *parent, SQFuncStateErrorFunc efunc, void *ed) :
  _parent(parent), _sharedstate(ss), _errfunc(efunc), _errtarget(ed)
{
  _literals = SQObjectRef(SQTable::create(ss, 0));
  _strings = SQObjectRef(SQTable::create(ss, 0));
  // A nested function starts with the settings its parent has at this moment, a top-level one with
  // the shared defaults.
  lang_features = parent ? parent->lang_features : ss->_defaultLangFeatures;
}

SQFuncState::~SQFuncState()
{
  // Children first, as they may hold strings only this state's tables keep alive.
  while (!_childstates.empty())
    _childstates.pop_back();
}

void SQFuncState::error(const SQChar *msg) { _errfunc(_errtarget, msg); }

SQFuncState *SQFuncState::openChild(SQSharedState *ss)
{
  // The vector owns the child; the returned pointer is good until closeChild(). The error target
  // is passed down, so errors in nested functions reach the same place.
  _childstates.push_back(std::make_unique<SQFuncState>(ss, this, _errfunc, _errtarget));
  return _childstates.back().get();
}

void SQFuncState::closeChild()
{
  if (!_childstates.empty())
    _childstates.pop_back();
}

// Takes the next register as an unnamed temporary. _stacksize is a high-water mark: with 3 slots
// in use and _stacksize 5, the new slot is 3 and _stacksize stays 5.
SQInteger SQFuncState::allocSlot()
{
  _vlocals.push_back(SlotRecord());
  SQInteger n = SQInteger(_vlocals.size());
  if (n > _stacksize)
  {
    if (_stacksize >= SQ_MAX_FUNC_STACKSIZE)
      error("internal compiler error: too many locals");
    _stacksize = n;
  }
  return n - 1;
}

SQInteger SQFuncState::pushTarget(SQInteger n)
{
  // Any value but -1 reuses an existing register, so no slot is allocated for it.
  if (n != -1)
  {
    _targetstack.push_back(n);
    return n;
  }
  n = allocSlot();
  _targetstack.push_back(n);
  return n;
}

SQInteger SQFuncState::popTarget()
{
  SQInteger n = _targetstack.back();
  _targetstack.pop_back();
  // An unnamed slot is given back; a named local stays until trimStack(). It is the last slot that
  // goes, so temporaries must be popped in the reverse order of their allocation.
  if (n >= 0 && size_t(n) < _vlocals.size() && _vlocals[size_t(n)]._name._type == OT_NULL)
    _vlocals.pop_back();
  return n;
}

// Pops a target whose value is not needed. If the last instruction wrote its result there, the
// result register becomes 0xFF, the same mark emit() uses for an unwanted result.
void SQFuncState::discardTarget()
{
  SQInteger discarded = popTarget();
  if (_optimization && !_instructions.empty())
  {
    SQInstruction &pi = _instructions.back();
    switch (Opcode(pi.op))
    {
      case Opcode::Call:
      case Opcode::NullSafeCall:
      case Opcode::NewSlot:
      case Opcode::SetSlot:
      case Opcode::SetOuter:
        if (pi.P == discarded)
          pi.P = 0xFF;
        break;
      default: break;
    }
  }
}

bool SQFuncState::isNamedLocal(SQInteger pos) const
{
  return pos >= 0 && size_t(pos) < _vlocals.size() && _vlocals[size_t(pos)]._name._type != OT_NULL;
}

SQInteger SQFuncState::declareLocal(const tagSQObject &name, bool assignable)
{
  SQInteger pos = SQInteger(_vlocals.size());
  // Slots above 255 cannot be named by the 8-bit operands.
  if (pos >= SQ_MAX_FUNC_STACKSIZE)
    error("internal compiler error: too many locals");
  SlotRecord lvi;
  lvi._name = name;
  lvi._start_op = SQUnsignedInteger(_instructions.size());
  lvi._pos = SQUnsignedInteger(pos);
  lvi._assignable = assignable;
  _vlocals.push_back(lvi);
  if (SQInteger(_vlocals.size()) > _stacksize)
    _stacksize = SQInteger(_vlocals.size());
  return pos;
}

void SQFuncState::declareParameter(const tagSQObject &name)
{
  declareLocal(name, true);
  _parameters.push_back(SQObjectRef(name));
}

SQInteger SQFuncState::findLocal(const tagSQObject &name, bool *assignable) const
{
  // Searching from the newest slot down lets an inner declaration hide an outer one of the same
  // name.
  for (size_t i = _vlocals.size(); i > 0; i--)
  {
    const SlotRecord &r = _vlocals[i - 1];
    // Names compare by type and raw value, not by characters, so both sides must hold the same
    // string object.
    if (r._name._type == name._type && r._name._unVal.raw == name._unVal.raw)
    {
      if (assignable)
        *assignable = r._assignable;
      return SQInteger(i - 1);
    }
  }
  return -1;
}

// Finds or creates the _outervalues entry for a name of an enclosing function. The recursion
// leaves an entry at each level it passes: a local of the grandparent becomes otLOCAL in the
// parent and otOUTER here. If no level knows the name, the result is -1 and nothing is added.
SQInteger SQFuncState::findOuter(const tagSQObject &name, bool *assignable)
{
  for (size_t i = 0; i < _outervalues.size(); i++)
  {
    const SQOuterVar &ov = _outervalues[i];
    if (ov._name._type == name._type && ov._name._unVal.raw == name._unVal.raw)
    {
      if (assignable)
        *assignable = ov._assignable;
      return SQInteger(i);
    }
  }
  if (!_parent)
    return -1;
  bool a = true;
  SQInteger pos = _parent->findLocal(name, &a);
  if (pos >= 0)
  {
    _parent->markCaptured(pos);
    _outervalues.emplace_back(SQObjectRef(name), SQObjectRef(pos), otLOCAL, a);
  }
  else
  {
    pos = _parent->findOuter(name, &a);
    if (pos < 0)
      return -1;
    _outervalues.emplace_back(SQObjectRef(name), SQObjectRef(pos), otOUTER, a);
  }
  if (assignable)
    *assignable = a;
  return SQInteger(_outervalues.size()) - 1;
}

void SQFuncState::markCaptured(SQInteger pos)
{
  _vlocals[size_t(pos)]._end_op = SQ_CAPTURED_END;
  _outers++;
}

SQInteger SQFuncState::countCaptured(SQInteger stacksize) const
{
  SQInteger n = 0;
  for (size_t i = size_t(stacksize < 0 ? 0 : stacksize); i < _vlocals.size(); i++)
    if (_vlocals[i]._name._type != OT_NULL && _vlocals[i]._end_op == SQ_CAPTURED_END)
      n++;
  return n;
}

// Ends the scope of slots n and above. Named ones leave a debug record, newest slot first;
// temporaries vanish without one.
void SQFuncState::trimStack(SQInteger n)
{
  while (SQInteger(_vlocals.size()) > n)
  {
    SlotRecord &r = _vlocals.back();
    if (r._name._type != OT_NULL)
    {
      if (r._end_op == SQ_CAPTURED_END)
        _outers--;
      SQLocalVarInfo lvi;
      lvi._name = r._name;
      lvi._start_op = r._start_op;
      // The real end index replaces the captured mark, which was needed only while the slot was
      // open.
      lvi._end_op = SQUnsignedInteger(_instructions.size()) - 1;
      lvi._pos = r._pos;
      lvi._assignable = r._assignable;
      _localvarinfos.push_back(lvi);
    }
    _vlocals.pop_back();
  }
}

// Equal constants share one index. The first constant gets 0, the next different one 1, and a
// repeat of the first gets 0 again.
SQInteger SQFuncState::literalIndex(const tagSQObject &cons)
{
  if (cons._type == OT_NULL)
  {
    error("internal compiler error: null literal");
    return 0;
  }
  SQObjectRef val;
  if (sqTable(_literals)->get(cons, val))
    return sqInteger(val);
  if (_nliterals >= SQ_MAX_LITERALS)
    error("internal compiler error: too many literals");
  SQInteger idx = _nliterals++;
  sqTable(_literals)->newSlot(cons, sqMakeInteger(idx));
  return idx;
}

SQObjectRef SQFuncState::internString(const SQChar *s, SQInteger len)
{
  SQObjectRef ns(SQString::create(_sharedstate, s, len));
  // The table entry keeps the string alive after the returned reference is gone.
  sqTable(_strings)->newSlot(ns, sqMakeInteger(1));
  return ns;
}

SQObjectRef SQFuncState::newConstTable()
{
  SQObjectRef t(SQTable::create(_sharedstate, 0));
  sqTable(_strings)->newSlot(t, sqMakeInteger(1));
  return t;
}

// A repeated line is skipped unless forced, and even then it gets at most a LineMark, not a second
// line record.
void SQFuncState::addLineInfo(SQInteger line, bool lineop, bool force)
{
  if (_lastline == line && !force)
    return;
  SQInteger op = SQInteger(_instructions.size());
  if (lineop)
    emit(Opcode::LineMark, 0, line);
  if (_lastline != line)
    _lineinfos.push_back(SQLineInfo{line, op});
  _lastline = line;
}

// Appends an instruction or merges it into the last one, in which case the instruction count does
// not grow. Folding a literal into its user requires isTemp(): the literal's register is then no
// longer written, and a named local would miss its value.
void SQFuncState::emit(SQInstruction i)
{
  if (!_instructions.empty() && _optimization && i.op <= uint8_t(Opcode::AppendArray))
  {
    SQInstruction &pi = _instructions.back();
    Opcode pop = Opcode(pi.op);
    switch (Opcode(i.op))
    {
      case Opcode::LineMark:
        if (pop == Opcode::LineMark)
        {
          _instructions.pop_back();
          if (!_lineinfos.empty())
            _lineinfos.pop_back();
        }
        break;
      case Opcode::LoadLiteral:
        // R has 8 bits, hence the limit. Literal 3 into register 5, then literal 4 into 6, becomes
        // P=5, W=3, Q=6, R=4.
        if (pop == Opcode::LoadLiteral && i.W <= 255)
        {
          pi.op = uint8_t(Opcode::LoadTwoLiterals);
          pi.Q = i.P;
          pi.R = uint8_t(i.W);
          return;
        }
        break;
      case Opcode::PrepareCall:
        // W keeps the literal index from the load; the other operands come from the call
        // preparation.
        if (pop == Opcode::LoadLiteral && i.W == pi.P && isTemp(pi.P))
        {
          pi.op = uint8_t(Opcode::PrepareCallLiteral);
          pi.P = i.P;
          pi.Q = i.Q;
          pi.R = i.R;
          return;
        }
        break;
      case Opcode::Move:
        switch (pop)
        {
          case Opcode::LoadLiteral:
          case Opcode::LoadInt:
          case Opcode::LoadFloat:
          case Opcode::GetSlot:
          case Opcode::Add:
          case Opcode::Subtract:
          case Opcode::Multiply:
          case Opcode::Divide:
          case Opcode::Modulo:
          case Opcode::Bitwise:
          case Opcode::LoadBool:
            // The producer writes straight into the Move's destination: Add into 5, then Move from
            // 5 to 2, becomes Add into 2. Turning _optimization off keeps the next instruction
            // from being merged into this one.
            if (i.W == pi.P)
            {
              pi.P = i.P;
              _optimization = false;
              return;
            }
            break;
          default: break;
        }
        if (pop == Opcode::Move)
        {
          pi.op = uint8_t(Opcode::MoveTwo);
          pi.Q = i.P;
          pi.R = uint8_t(i.W);
          return;
        }
        break;
      case Opcode::NewSlot:
      case Opcode::SetSlot:
        // The result would land in the register that already holds the value, so it is marked as
        // unwanted.
        if (i.P == i.R)
          i.P = 0xFF;
        break;
      case Opcode::SetOuter:
        if (i.P == i.Q)
          i.P = 0xFF;
        break;
      case Opcode::GetSlot:
        // W still holds the key's literal index, so the register GetSlot named in W has to move to
        // Q.
        if (pop == Opcode::LoadLiteral && pi.P == i.Q && isTemp(pi.P))
        {
          pi.op = uint8_t(Opcode::GetLiteralKey);
          pi.Q = uint8_t(i.W);
          pi.P = i.P;
          pi.R = i.R;
          return;
        }
        break;
      case Opcode::Equal:
      case Opcode::NotEqual:
        if (pop == Opcode::LoadLiteral && i.W == pi.P && isTemp(pi.P))
        {
          pi.op = i.op;
          pi.P = i.P;
          pi.Q = i.Q;
          // 0xFF in R marks that W is a literal index here and not a register.
          pi.R = 0xFF;
          return;
        }
        break;
      case Opcode::Return:
        // The Call must lie after the index in _returnexp: with _returnexp 7, a Call at 8
        // qualifies and one at 7 does not. The Return is still appended behind the TailCall.
        if (_parent && i.P != 0xFF && pop == Opcode::Call && _returnexp < SQInteger(_instructions.size()) - 1)
          pi.op = uint8_t(Opcode::TailCall);
        else if (pop == Opcode::CloseOuters)
        {
          pi = i;
          return;
        }
        break;
      case Opcode::LoadNulls:
        // Count 2 starting at register 3 covers 3 and 4, so a LoadNulls at 5 makes the count 3.
        // The fold adds one, so the new instruction must stand for a single register.
        if (pop == Opcode::LoadNulls && SQInteger(pi.P) + pi.W == SQInteger(i.P))
        {
          pi.W += 1;
          return;
        }
        break;
      case Opcode::JumpIfFalse:
        // The jump needs the wide W, so the register held there moves to P and the comparison's
        // own result register is lost.
        if (pop == Opcode::Compare && pi.W <= 254)
        {
          pi.op = uint8_t(Opcode::CompareJump);
          pi.P = uint8_t(pi.W);
          pi.W = i.W;
          return;
        }
        break;
      case Opcode::AppendArray:
      {
        uint8_t kind = 0xFF;
        switch (pop)
        {
          case Opcode::LoadLiteral: kind = AAT_LITERAL; break;
          case Opcode::LoadInt: kind = AAT_INT; break;
          case Opcode::LoadFloat: kind = AAT_FLOAT; break;
          case Opcode::LoadBool: kind = AAT_BOOL; break;
          default: break;
        }
        // W stays as the load left it, and Q tells which kind of load it came from.
        if (kind != 0xFF && i.W == pi.P && isTemp(pi.P))
        {
          pi.op = uint8_t(Opcode::AppendArray);
          pi.P = i.P;
          pi.Q = kind;
          pi.R = 0xFF;
          return;
        }
        break;
      }
      default: break;
    }
  }
  _optimization = true;
  _instructions.push_back(i);
}

// Keeps the operation and replaces the operands; pos must be an instruction already emitted.
void SQFuncState::patchInstruction(SQInteger pos, SQInteger p, SQInteger w, SQInteger q, SQInteger r)
{
  SQInstruction &i = _instructions[size_t(pos)];
  i.P = uint8_t(p);
  i.W = int32_t(w);
  i.Q = uint8_t(q);
  i.R = uint8_t(r);
}

void SQFuncState::patchOperand(SQInteger pos, SQInteger opnd, SQInteger val)
{
  SQInstruction &i = _instructions[size_t(pos)];
  switch (opnd)
  {
    case 0: i.P = uint8_t(val); break;
    // Operand numbers 1 and 4 both address W; an unknown number changes nothing.
    case 1:
    case 4: i.W = int32_t(val); break;
    case 2: i.Q = uint8_t(val); break;
    case 3: i.R = uint8_t(val); break;
    default: break;
  }
}

SQFunctionProto *SQFuncState::buildPrototype()
{
  SQFunctionProto *f = SQFunctionProto::create(_sharedstate, lang_features, SQInteger(_instructions.size()), _nliterals,
    SQInteger(_parameters.size()), SQInteger(_functions.size()), SQInteger(_outervalues.size()), SQInteger(_lineinfos.size()),
    SQInteger(_localvarinfos.size()), SQInteger(_defaultparams.size()));

  f->_stacksize = _stacksize;
  f->_sourcename = _sourcename;
  f->_sourcename_ptr = _sourcename_ptr;
  f->_bgenerator = _bgenerator;
  f->_name = _name;
  f->_docstring = _docstring;

  SQObjectRef refidx, key, val;
  SQInteger idx;
  // The table maps value to index, so the walk inverts it: an entry "x" -> 3 puts "x" into
  // _literals[3]. literalIndex() hands out indexes without gaps, so the array is filled
  // completely.
  while ((idx = sqTable(_literals)->next(false, refidx, key, val)) != -1)
  {
    f->_literals[sqInteger(val)] = key;
    refidx = idx;
  }
  for (size_t i = 0; i < _functions.size(); i++)
    f->_functions[i] = _functions[i];
  for (size_t i = 0; i < _parameters.size(); i++)
    f->_parameters[i] = _parameters[i];
  for (size_t i = 0; i < _outervalues.size(); i++)
    f->_outervalues[i] = _outervalues[i];
  for (size_t i = 0; i < _localvarinfos.size(); i++)
    f->_localvarinfos[i] = _localvarinfos[i];
  for (size_t i = 0; i < _lineinfos.size(); i++)
    f->_lineinfos[i] = _lineinfos[i];
  for (size_t i = 0; i < _defaultparams.size(); i++)
    f->_defaultparams[i] = _defaultparams[i];
  for (size_t i = 0; i < _instructions.size(); i++)
    f->_instructions[i] = _instructions[i];
  f->_varparams = _varparams ? 1 : 0;
  return f;
}
