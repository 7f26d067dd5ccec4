// Small greedy regular-expression engine over 8-bit text (no backtracking: one-step look-ahead only).
#include "lorrow/stdlib/sqstdlib.h"
#include <ctype.h>
#include <setjmp.h>
#include <string.h>

namespace
{
// Opcodes start at 256, above the 8-bit character codes, so a literal needs no opcode of its own:
// the pattern letter a becomes a node of type 97, which the matcher handles in its default case.
enum : int
{
  OP_GREEDY = 256,
  OP_OR,
  OP_EXPR,
  OP_NOCAPEXPR,
  OP_DOT,
  OP_CLASS,
  OP_CCLASS,
  OP_NCLASS,
  OP_RANGE,
  OP_CHAR_UNUSED,
  OP_EOL,
  OP_BOL,
  OP_WB,
  OP_MB
};

const int REX_SYMBOL_ANY_CHAR = '.';
const int REX_SYMBOL_GREEDY_ONE_OR_MORE = '+';
const int REX_SYMBOL_GREEDY_ZERO_OR_MORE = '*';
const int REX_SYMBOL_GREEDY_ZERO_OR_ONE = '?';
const int REX_SYMBOL_BRANCH = '|';
const int REX_SYMBOL_END_OF_STRING = '$';
const int REX_SYMBOL_BEGINNING_OF_STRING = '^';
const int REX_SYMBOL_ESCAPE_CHAR = '\\';

// Links are indexes into the regex's _nodes array, with -1 for none. next joins the items of a
// sequence. left and right depend on the type: body and packed bounds of a repeat, the two
// branches of an alternation, the ends of a range, or body and number of a capturing group.
struct RexNode
{
  int32_t type;
  SQInteger left;
  SQInteger right;
  SQInteger next;
};
} // namespace

// Holds the compiled nodes and also the working state of a running match, so two matches must not
// use one regex at the same time. While compiling, _eol is the end of the pattern; matching
// overwrites it and _bol with the limits of the text.
struct SQRegex
{
  SQAllocContext *_ctx;
  const SQChar *_eol;
  const SQChar *_bol;
  const SQChar *_p;
  SQInteger _first;
  RexNode *_nodes;
  SQInteger _nallocated;
  SQInteger _nsize;
  SQInteger _nsubexpr;
  SQRexMatch *_matches;
  SQInteger _currsubexp;
  // Set by sqstd_regex_compile and stale once that call returns, so the matching code must not
  // call rex_error or rex_newnode.
  jmp_buf _jmpbuf;
  const SQChar **_error;
  SQInteger _depth; // compile recursion: one level per element and per group
};

namespace
{
SQInteger rex_list(SQRegex *exp);

// Appends a node and returns its index. Capacity doubles (1, 2, 4, 8), so a call can move the
// whole array; callers must keep indexes, not RexNode pointers, across it.
SQInteger rex_newnode(SQRegex *exp, int type)
{
  RexNode n;
  n.type = type;
  n.next = n.right = n.left = -1;
  // Groups take their numbers as their nodes are created, that is, in the order of their opening
  // parentheses. The root node comes first and gets 0.
  if (type == OP_EXPR)
    n.right = exp->_nsubexpr++;
  if (exp->_nallocated < exp->_nsize + 1)
  {
    SQInteger oldsize = exp->_nallocated;
    exp->_nallocated = exp->_nallocated ? exp->_nallocated * 2 : 1;
    RexNode *nn = (RexNode *)sq_realloc(exp->_ctx, exp->_nodes, (SQUnsignedInteger)(oldsize * sizeof(RexNode)),
      (SQUnsignedInteger)(exp->_nallocated * sizeof(RexNode)));
    if (!nn)
    {
      // Puts the real capacity back before the jump, because sqstd_regex_free reports the block's
      // size from _nallocated.
      exp->_nallocated = oldsize;
      if (exp->_error)
        *exp->_error = "out of memory";
      longjmp(exp->_jmpbuf, -1);
    }
    exp->_nodes = nn;
  }
  exp->_nodes[exp->_nsize++] = n;
  return exp->_nsize - 1;
}

[[noreturn]] void rex_error(SQRegex *exp, const SQChar *error)
{
  if (exp->_error)
    *exp->_error = error;
  longjmp(exp->_jmpbuf, -1);
}

void rex_expect(SQRegex *exp, int n)
{
  if (*exp->_p != n)
    rex_error(exp, "expected paren");
  exp->_p++;
}

// Reads the upper end of a class range, decoding an escape such as \t, and moves _p past it.
SQChar rex_escapechar(SQRegex *exp)
{
  if (*exp->_p == REX_SYMBOL_ESCAPE_CHAR)
  {
    exp->_p++;
    switch (*exp->_p)
    {
      case 'v': exp->_p++; return '\v';
      case 'n': exp->_p++; return '\n';
      case 't': exp->_p++; return '\t';
      case 'r': exp->_p++; return '\r';
      case 'f': exp->_p++; return '\f';
      default: return (*exp->_p++);
    }
  }
  else if (!isprint((unsigned char)*exp->_p))
    rex_error(exp, "letter expected");
  return (*exp->_p++);
}

// The class letter itself is stored in left; rex_matchcclass switches on it at match time.
SQInteger rex_charclass(SQRegex *exp, int classid)
{
  SQInteger n = rex_newnode(exp, OP_CCLASS);
  exp->_nodes[n].left = classid;
  return n;
}

// Parses one literal or escape sequence. A raw byte that isprint rejects, including the
// terminator, ends the compilation with an error.
SQInteger rex_charnode(SQRegex *exp, bool isclass)
{
  SQChar t;
  if (*exp->_p == REX_SYMBOL_ESCAPE_CHAR)
  {
    exp->_p++;
    switch (*exp->_p)
    {
      case 'n': exp->_p++; return rex_newnode(exp, '\n');
      case 't': exp->_p++; return rex_newnode(exp, '\t');
      case 'r': exp->_p++; return rex_newnode(exp, '\r');
      case 'f': exp->_p++; return rex_newnode(exp, '\f');
      case 'v': exp->_p++; return rex_newnode(exp, '\v');
      case 'a':
      case 'A':
      case 'w':
      case 'W':
      case 's':
      case 'S':
      case 'd':
      case 'D':
      case 'x':
      case 'X':
      case 'c':
      case 'C':
      case 'p':
      case 'P':
      case 'l':
      case 'u':
        t = *exp->_p;
        exp->_p++;
        return rex_charclass(exp, t);
      case 'm':
      {
        // The two characters after \m are the opener and the closer, so \m() matches a balanced
        // pair of parentheses. They must differ because the matcher counts nesting by telling them
        // apart.
        SQChar cb, ce;
        exp->_p++;
        cb = *exp->_p++;
        if (!cb)
          rex_error(exp, "balanced chars expected");
        ce = *exp->_p++;
        if (!ce)
          rex_error(exp, "balanced chars expected");
        if (cb == ce)
          rex_error(exp, "open/close char can't be the same");
        SQInteger node = rex_newnode(exp, OP_MB);
        exp->_nodes[node].left = cb;
        exp->_nodes[node].right = ce;
        return node;
      }
      case 0: rex_error(exp, "letter expected for argument of escape sequence");
      case 'b':
      case 'B':
        // Inside brackets \b falls through and means the plain letter b, since a class tests a
        // character and not a position.
        if (!isclass)
        {
          SQInteger node = rex_newnode(exp, OP_WB);
          exp->_nodes[node].left = *exp->_p;
          exp->_p++;
          return node;
        }
        [[fallthrough]];
      default:
        t = *exp->_p;
        exp->_p++;
        return rex_newnode(exp, t);
    }
  }
  else if (!isprint((unsigned char)*exp->_p))
    rex_error(exp, "letter expected");
  t = *exp->_p;
  exp->_p++;
  return rex_newnode(exp, t);
}

// Builds the item list of a bracket class. first holds back the latest item until it is known
// whether a dash follows. For [a-cx], the a is held, the dash turns it into a range from 97 to 99,
// then x is held and linked after the loop. A leading dash finds nothing held and is a literal.
SQInteger rex_class(SQRegex *exp)
{
  SQInteger ret = -1;
  SQInteger first = -1, chain;
  if (*exp->_p == REX_SYMBOL_BEGINNING_OF_STRING)
  {
    ret = rex_newnode(exp, OP_NCLASS);
    exp->_p++;
  }
  else
    ret = rex_newnode(exp, OP_CLASS);

  // Tested after the optional ^, so both [] and [^] are rejected.
  if (*exp->_p == ']')
    rex_error(exp, "empty class");
  chain = ret;
  // An unclosed class stops at the pattern's end, and the caller's check for the closing bracket
  // then raises the error.
  while (*exp->_p != ']' && exp->_p != exp->_eol)
  {
    if (*exp->_p == '-' && first != -1)
    {
      SQInteger r;
      exp->_p++;
      if (*exp->_p == ']')
        rex_error(exp, "unfinished range");
      r = rex_newnode(exp, OP_RANGE);
      if (exp->_nodes[first].type == OP_CCLASS)
        rex_error(exp, "cannot use character classes in ranges");
      if (exp->_nodes[first].type > *exp->_p)
        rex_error(exp, "invalid range");
      exp->_nodes[r].left = exp->_nodes[first].type;
      SQInteger t = rex_escapechar(exp);
      exp->_nodes[r].right = t;
      exp->_nodes[chain].next = r;
      chain = r;
      first = -1;
    }
    else
    {
      if (first != -1)
      {
        SQInteger c = first;
        exp->_nodes[chain].next = c;
        chain = c;
        first = rex_charnode(exp, true);
      }
      else
        first = rex_charnode(exp, true);
    }
  }
  if (first != -1)
  {
    SQInteger c = first;
    exp->_nodes[chain].next = c;
  }
  // the first item hangs off the class node's left
  exp->_nodes[ret].left = exp->_nodes[ret].next;
  // Frees next for its normal use, so that rex_element can link the class to the element after it.
  exp->_nodes[ret].next = -1;
  return ret;
}

// The caller has already checked that the first character is a digit. Nine digits are accepted; at
// the tenth, positions has reached 1000000000 and the error is raised before ret could overflow.
SQInteger rex_parsenumber(SQRegex *exp)
{
  SQInteger ret = *exp->_p - '0';
  SQInteger positions = 10;
  exp->_p++;
  while (isdigit((unsigned char)*exp->_p))
  {
    ret = ret * 10 + (*exp->_p++ - '0');
    if (positions == 1000000000)
      rex_error(exp, "overflow in numeric constant");
    positions *= 10;
  }
  return ret;
}

// The compiler recurses once per element; bound it so a huge pattern fails instead of exhausting the stack.
const SQInteger REX_MAX_DEPTH = 10000;

// Parses one element with its optional repeat, then calls itself for the rest of the sequence and
// links that through next.
SQInteger rex_element(SQRegex *exp)
{
  SQInteger ret = -1;
  // The level is given back only after the rest of the sequence is parsed, so a plain run of 10000
  // letters compiles and one of 10001 fails.
  if (++exp->_depth > REX_MAX_DEPTH)
    rex_error(exp, "expression too long");
  switch (*exp->_p)
  {
    case '(':
    {
      SQInteger expr;
      exp->_p++;
      if (*exp->_p == '?')
      {
        exp->_p++;
        rex_expect(exp, ':');
        expr = rex_newnode(exp, OP_NOCAPEXPR);
      }
      else
        expr = rex_newnode(exp, OP_EXPR);
      // Kept in a local because rex_list can move _nodes; the array must be indexed only after it
      // returns.
      SQInteger newn = rex_list(exp);
      exp->_nodes[expr].left = newn;
      ret = expr;
      rex_expect(exp, ')');
      break;
    }
    case '[':
      exp->_p++;
      ret = rex_class(exp);
      rex_expect(exp, ']');
      break;
    case REX_SYMBOL_END_OF_STRING:
      exp->_p++;
      ret = rex_newnode(exp, OP_EOL);
      break;
    case REX_SYMBOL_ANY_CHAR:
      exp->_p++;
      ret = rex_newnode(exp, OP_DOT);
      break;
    default: ret = rex_charnode(exp, false); break;
  }

  bool isgreedy = false;
  // Minimum and maximum number of repeats. A maximum of 0xFFFF stands for no upper bound, as in a*
  // or a{2,}.
  unsigned short p0 = 0, p1 = 0;
  switch (*exp->_p)
  {
    case REX_SYMBOL_GREEDY_ZERO_OR_MORE:
      p0 = 0;
      p1 = 0xFFFF;
      exp->_p++;
      isgreedy = true;
      break;
    case REX_SYMBOL_GREEDY_ONE_OR_MORE:
      p0 = 1;
      p1 = 0xFFFF;
      exp->_p++;
      isgreedy = true;
      break;
    case REX_SYMBOL_GREEDY_ZERO_OR_ONE:
      p0 = 0;
      p1 = 1;
      exp->_p++;
      isgreedy = true;
      break;
    case '{':
      exp->_p++;
      if (!isdigit((unsigned char)*exp->_p))
        rex_error(exp, "number expected");
      p0 = (unsigned short)rex_parsenumber(exp);
      switch (*exp->_p)
      {
        case '}':
          p1 = p0;
          exp->_p++;
          break;
        case ',':
          exp->_p++;
          p1 = 0xFFFF;
          if (isdigit((unsigned char)*exp->_p))
            p1 = (unsigned short)rex_parsenumber(exp);
          rex_expect(exp, '}');
          break;
        default: rex_error(exp, ", or } expected");
      }
      isgreedy = true;
      break;
  }
  if (isgreedy)
  {
    SQInteger nnode = rex_newnode(exp, OP_GREEDY);
    exp->_nodes[nnode].left = ret;
    // Packs both bounds into one field, minimum in the upper 16 bits: {2,3} is stored as 2 * 65536
    // + 3 = 131075.
    exp->_nodes[nnode].right = ((SQInteger)p0 << 16) | p1;
    ret = nnode;
  }

  // A second * or + is not taken as an element, so a** returns to the caller with text left over
  // and is rejected there.
  if (*exp->_p != REX_SYMBOL_BRANCH && *exp->_p != ')' && *exp->_p != REX_SYMBOL_GREEDY_ZERO_OR_MORE &&
      *exp->_p != REX_SYMBOL_GREEDY_ONE_OR_MORE && *exp->_p != '\0')
  {
    SQInteger nnode = rex_element(exp);
    exp->_nodes[ret].next = nnode;
  }
  exp->_depth--;
  return ret;
}

// Parses a whole sequence plus its alternatives, so | splits everything around it: ab|cd means ab
// or cd. The right side is parsed by recursion, which makes a|b|c an alternation of a with (b or
// c). A ^ is an anchor only at the start of such a list; elsewhere it is a literal.
SQInteger rex_list(SQRegex *exp)
{
  SQInteger ret = -1, e;
  if (*exp->_p == REX_SYMBOL_BEGINNING_OF_STRING)
  {
    exp->_p++;
    ret = rex_newnode(exp, OP_BOL);
  }
  e = rex_element(exp);
  if (ret != -1)
    exp->_nodes[ret].next = e;
  else
    ret = e;

  if (*exp->_p == REX_SYMBOL_BRANCH)
  {
    SQInteger temp, tright;
    exp->_p++;
    temp = rex_newnode(exp, OP_OR);
    exp->_nodes[temp].left = ret;
    if (++exp->_depth > REX_MAX_DEPTH)
      rex_error(exp, "expression too long");
    tright = rex_list(exp);
    exp->_depth--;
    exp->_nodes[temp].right = tright;
    ret = temp;
  }
  return ret;
}

bool rex_matchcclass(SQInteger cclass, SQChar ch)
{
  unsigned char c = (unsigned char)ch;
  // Bytes from 128 up belong to no positive class and to all the negated ones, whatever the C
  // locale says about them.
  if (c >= 128)
  {
    switch (cclass)
    {
      case 'A':
      case 'W':
      case 'S':
      case 'D':
      case 'X':
      case 'C':
      case 'P': return true;
      default: return false;
    }
  }
  switch (cclass)
  {
    case 'a': return isalpha(c) != 0;
    case 'A': return !isalpha(c);
    case 'w': return isalnum(c) || c == '_';
    case 'W': return !isalnum(c) && c != '_';
    case 's': return isspace(c) != 0;
    case 'S': return !isspace(c);
    case 'd': return isdigit(c) != 0;
    case 'D': return !isdigit(c);
    case 'x': return isxdigit(c) != 0;
    case 'X': return !isxdigit(c);
    case 'c': return iscntrl(c) != 0;
    case 'C': return !iscntrl(c);
    case 'p': return ispunct(c) != 0;
    case 'P': return !ispunct(c);
    case 'l': return islower(c) != 0;
    case 'u': return isupper(c) != 0;
  }
  return false;
}

// Walks the item list and stops at the first hit. The caller inverts the result for a negated
// class.
bool rex_matchclass(SQRegex *exp, RexNode *node, SQChar c)
{
  do
  {
    switch (node->type)
    {
      case OP_RANGE:
        if ((signed char)c >= (signed char)node->left && (signed char)c <= (signed char)node->right)
          return true;
        break;
      case OP_CCLASS:
        if (rex_matchcclass(node->left, c))
          return true;
        break;
      case OP_MB: break; // a balanced pair inside a class never matches
      default:
        if ((signed char)c == (signed char)node->type)
          return true;
    }
  } while ((node->next != -1) && (node = &exp->_nodes[node->next]));
  return false;
}

// The middle test is needed for open-ended repeats: the loop in OP_GREEDY can reach 65536 passes,
// which the last test would refuse against 65535.
bool boundsOk(SQInteger n, SQInteger p0, SQInteger p1)
{
  return (n == p0 && n == p1) || (n >= p0 && p1 == 0xFFFF) || (n >= p0 && n <= p1);
}

// Matches this one node at str and returns the position after the consumed text, or null on
// failure. Following the node's own next link is left to the caller. The next argument is what
// comes after the enclosing sequence; repeats use it for look-ahead.
const SQChar *rex_matchnode(SQRegex *exp, RexNode *node, const SQChar *str, RexNode *next)
{
  int type = node->type;
  switch (type)
  {
    case OP_GREEDY:
    {
      RexNode *greedystop = nullptr;
      SQInteger p0 = (node->right >> 16) & 0x0000FFFF, p1 = node->right & 0x0000FFFF, nmaches = 0;
      // s turns null when a pass fails, so good keeps the end of the last successful one.
      const SQChar *s = str, *good = str;
      // The stop node is what follows the repeat in its own sequence or, at the end of a group,
      // what follows the group.
      if (node->next != -1)
        greedystop = &exp->_nodes[node->next];
      else
        greedystop = next;
      // Takes one pass, then stops as soon as the stop node matches and the count is within
      // bounds. On abab the pattern .*b therefore takes a, sees b and ends after ab. An open-ended
      // repeat ends after 65536 passes at the latest, even if its body consumes nothing.
      while ((nmaches == 0xFFFF || nmaches < p1))
      {
        const SQChar *stop;
        if (!(s = rex_matchnode(exp, &exp->_nodes[node->left], s, greedystop)))
          break;
        nmaches++;
        good = s;
        if (greedystop)
        {
          // a zero-minimum greedy stop node always matches; don't test it
          if (greedystop->type != OP_GREEDY || (greedystop->type == OP_GREEDY && ((greedystop->right >> 16) & 0x0000FFFF) != 0))
          {
            RexNode *gnext = nullptr;
            if (greedystop->next != -1)
              gnext = &exp->_nodes[greedystop->next];
            else if (next && next->next != -1)
              gnext = &exp->_nodes[next->next];
            stop = rex_matchnode(exp, greedystop, s, gnext);
            if (stop && boundsOk(nmaches, p0, p1))
              break;
          }
        }
        if (s >= exp->_eol)
          break;
      }
      if (boundsOk(nmaches, p0, p1))
        return good;
      return nullptr;
    }
    case OP_OR:
    {
      // Tries the left sequence completely before the right one and keeps the first that succeeds,
      // so a|ab finds just a in the text ab. The branches get no outer look-ahead.
      const SQChar *asd = str;
      RexNode *temp = &exp->_nodes[node->left];
      while ((asd = rex_matchnode(exp, temp, asd, nullptr)))
      {
        if (temp->next != -1)
          temp = &exp->_nodes[temp->next];
        else
          return asd;
      }
      asd = str;
      temp = &exp->_nodes[node->right];
      while ((asd = rex_matchnode(exp, temp, asd, nullptr)))
      {
        if (temp->next != -1)
          temp = &exp->_nodes[temp->next];
        else
          return asd;
      }
      return nullptr;
    }
    case OP_EXPR:
    case OP_NOCAPEXPR:
    {
      RexNode *n = &exp->_nodes[node->left];
      const SQChar *cur = str;
      SQInteger capture = -1;
      // A span is recorded only when this group's number is the next one due; otherwise the group
      // is matched without touching _matches.
      if (node->type != OP_NOCAPEXPR && node->right == exp->_currsubexp)
      {
        capture = exp->_currsubexp;
        exp->_matches[capture].begin = cur;
        exp->_currsubexp++;
      }
      SQInteger tempcap = exp->_currsubexp;
      do
      {
        RexNode *subnext = nullptr;
        if (n->next != -1)
          subnext = &exp->_nodes[n->next];
        else
          subnext = next;
        if (!(cur = rex_matchnode(exp, n, cur, subnext)))
        {
          // Clears the span begun above, so a failed group does not leave a start without a valid
          // length.
          if (capture != -1)
          {
            exp->_matches[capture].begin = nullptr;
            exp->_matches[capture].len = 0;
          }
          return nullptr;
        }
      } while ((n->next != -1) && (n = &exp->_nodes[n->next]));
      exp->_currsubexp = tempcap;
      if (capture != -1)
        exp->_matches[capture].len = cur - exp->_matches[capture].begin;
      return cur;
    }
    case OP_WB:
    {
      // bytes outside the text count as not white space
      auto ws = [exp](const SQChar *p) { return p >= exp->_bol && p < exp->_eol && isspace((unsigned char)*p); };
      bool boundary = (str == exp->_bol && !ws(str)) || (str == exp->_eol && !ws(str - 1)) || (ws(str) != ws(str + 1));
      if ((node->left == 'b' && boundary) || (node->left == 'B' && !boundary))
        return str;
      return nullptr;
    }
    case OP_BOL:
      // Compares with the start of the given range, not of a line; a newline inside the text does
      // not count.
      if (str == exp->_bol)
        return str;
      return nullptr;
    case OP_EOL:
      if (str == exp->_eol)
        return str;
      return nullptr;
    case OP_DOT:
      if (str == exp->_eol)
        return nullptr;
      // Accepts any byte, newline included.
      str++;
      return str;
    case OP_NCLASS:
    case OP_CLASS:
      if (str == exp->_eol)
        return nullptr;
      if (rex_matchclass(exp, &exp->_nodes[node->left], *str) ? (type == OP_CLASS) : (type == OP_NCLASS))
      {
        str++;
        return str;
      }
      return nullptr;
    case OP_CCLASS:
      if (str == exp->_eol)
        return nullptr;
      if (rex_matchcclass(node->left, *str))
      {
        str++;
        return str;
      }
      return nullptr;
    case OP_MB:
    {
      // Counts nesting from the opener: on (a(b)c)d with \m() the count goes 1, 2, 1, 0 and the
      // result points at d. Reaching the end with a count above 0 is a failure.
      SQInteger cb = node->left;
      if (str == exp->_eol || *str != cb)
        return nullptr;
      if (str + 1 == exp->_eol)
        return nullptr;
      SQInteger ce = node->right;
      SQInteger cont = 1;
      const SQChar *streol = exp->_eol;
      while (++str < streol)
      {
        if (*str == ce)
        {
          if (!--cont)
            return ++str;
        }
        else if (*str == cb)
          cont++;
      }
      return nullptr;
    }
    default:
      if (str == exp->_eol)
        return nullptr;
      // Both sides are cast to the same signed type so that bytes from 128 up compare equal to
      // their stored value.
      if ((signed char)*str != (signed char)node->type)
        return nullptr;
      str++;
      return str;
  }
  return nullptr;
}
} // namespace

SQRegex *sqstd_regex_compile(SQAllocContext *ctx, const SQChar *pattern, const SQChar **error)
{
  // volatile keeps the pointer dependable after longjmp has returned control to setjmp below,
  // where it is needed for the cleanup.
  SQRegex *volatile exp = (SQRegex *)sq_malloc(ctx, sizeof(SQRegex));
  if (!exp)
  {
    if (error)
      *error = "out of memory";
    return nullptr;
  }
  memset((void *)exp, 0, sizeof(SQRegex));
  exp->_ctx = ctx;
  exp->_eol = exp->_bol = nullptr;
  exp->_p = pattern;
  SQInteger plen = (SQInteger)strlen(pattern);
  exp->_nallocated = 0;
  exp->_nodes = nullptr;
  exp->_nsize = 0;
  exp->_matches = nullptr;
  exp->_nsubexpr = 0;
  exp->_first = -1;
  exp->_error = error;
  // Errors in the parser jump back here with a non-zero value. longjmp runs no destructors, so the
  // parsing functions must not hold objects that need one.
  if (setjmp(exp->_jmpbuf) == 0)
  {
    // Must be the first node created: sqstd_regex_match starts at index 0, and the root's capture
    // number 0 records the whole match.
    exp->_first = rex_newnode(exp, OP_EXPR);
    exp->_eol = pattern + plen;
    SQInteger res = rex_list(exp);
    exp->_nodes[exp->_first].left = res;
    // Parsing stops early at a character no rule accepts, for instance the closing parenthesis in
    // a).
    if (*exp->_p != '\0')
      rex_error(exp, "unexpected character");
    // Allocated after parsing, when the number of groups is final.
    exp->_matches = (SQRexMatch *)sq_malloc(ctx, (SQUnsignedInteger)(exp->_nsubexpr * sizeof(SQRexMatch)));
    if (!exp->_matches)
      rex_error(exp, "out of memory");
    memset(exp->_matches, 0, (size_t)exp->_nsubexpr * sizeof(SQRexMatch));
  }
  else
  {
    sqstd_regex_free(exp);
    return nullptr;
  }
  return exp;
}

// Also cleans up after a failed compile, where _nodes or _matches may still be null. The sizes
// handed to sq_free equal those allocated.
void sqstd_regex_free(SQRegex *exp)
{
  if (!exp)
    return;
  if (exp->_nodes)
    sq_free(exp->_ctx, exp->_nodes, (SQUnsignedInteger)(exp->_nallocated * sizeof(RexNode)));
  if (exp->_matches)
    sq_free(exp->_ctx, exp->_matches, (SQUnsignedInteger)(exp->_nsubexpr * sizeof(SQRexMatch)));
  sq_free(exp->_ctx, exp, sizeof(SQRegex));
}

SQBool sqstd_regex_match(SQRegex *exp, const SQChar *text)
{
  const SQChar *res = nullptr;
  exp->_bol = text;
  exp->_eol = text + strlen(text);
  exp->_currsubexp = 0;
  res = rex_matchnode(exp, exp->_nodes, text, nullptr);
  // A match that ends early is a failure here. As there is no backtracking, .*b fails on abab
  // because it stops after the first ab.
  if (res == nullptr || res != exp->_eol)
    return SQFalse;
  return SQTrue;
}

// Tries successive start positions and reports the leftmost one that matches. Either output
// pointer may be null.
SQBool sqstd_regex_searchrange(SQRegex *exp, const SQChar *text_begin, const SQChar *text_end, const SQChar **out_begin,
  const SQChar **out_end)
{
  const SQChar *cur = nullptr;
  SQInteger node = exp->_first;
  // An empty range is refused at once, even for a pattern such as a* that could match nothing.
  if (text_begin >= text_end)
    return SQFalse;
  exp->_bol = text_begin;
  exp->_eol = text_end;
  do
  {
    cur = text_begin;
    node = exp->_first;
    while (node != -1)
    {
      // Restarted for each attempt, so that the root claims span 0 and the groups count up from 1.
      exp->_currsubexp = 0;
      cur = rex_matchnode(exp, &exp->_nodes[node], cur, nullptr);
      if (!cur)
        break;
      node = exp->_nodes[node].next;
    }
    text_begin++;
  } while (cur == nullptr && text_begin != text_end);

  if (cur == nullptr)
    return SQFalse;
  // Undoes the increment made after the successful attempt. For ab in xab, the match at offset 1
  // leaves text_begin at 2, and this brings it back to 1.
  --text_begin;
  if (out_begin)
    *out_begin = text_begin;
  if (out_end)
    *out_end = cur;
  return SQTrue;
}

SQBool sqstd_regex_search(SQRegex *exp, const SQChar *text, const SQChar **out_begin, const SQChar **out_end)
{
  return sqstd_regex_searchrange(exp, text, text + strlen(text), out_begin, out_end);
}

SQInteger sqstd_regex_getsubexpcount(SQRegex *exp) { return exp->_nsubexpr; }

SQBool sqstd_regex_getsubexp(SQRegex *exp, SQInteger n, SQRexMatch *subexp)
{
  if (n < 0 || n >= exp->_nsubexpr)
    return SQFalse;
  *subexp = exp->_matches[n];
  return SQTrue;
}
