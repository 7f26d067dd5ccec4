// Randomised trees checked against a plain reference model.
#include <gtest/gtest.h>

#include <random>
#include <string.h>

#include "tests/engine2/ioSys/dataBlock/blkTestUtil.h"
#include "engine2/ioSys/dataBlock/blk_internal.h"

namespace
{
// Strings keep their value in str and the other types in raw, whose 48 bytes fit the largest type,
// a matrix of twelve floats.
struct RefParam
{
  std::string name;
  int type;
  std::string str;
  uint8_t raw[48] = {};
};
// The named flag separates a block without a name, where getBlockName returns null, from one whose
// name is empty.
struct RefBlock
{
  std::string name;
  bool named = false;
  std::vector<RefParam> params;
  std::vector<RefBlock> kids;
};

// The whole run follows from the seed, so a failing seed can be repeated. Adding or reordering
// draws changes every tree that comes after.
struct Gen
{
  std::mt19937 rng;
  explicit Gen(uint32_t seed) : rng(seed) {}
  // Gives 0 to n - 1. The argument must be above zero, so callers check for empty lists first.
  int below(int n) { return int(rng() % uint32_t(n)); }
  // The pool is small on purpose of collisions: equal names with different types, and removals by
  // name that hit several entries, come up often.
  std::string name()
  {
    static const char *pool[] = {"a", "b", "c", "speed", "name", "x", "y", "long_param_name_over_28_bytes_for_sure", "Z", "a.b"};
    return pool[below(10)];
  }
  // Picks among a pool name, an empty text, a text of up to 9 characters and one of up to 299. The
  // characters run from '!' to 'z', so there are no spaces or control characters.
  std::string text()
  {
    int k = below(4);
    if (k == 0)
      return name(); // equals a name: stored by id
    if (k == 1)
      return "";
    std::string s;
    int len = below(k == 2 ? 10 : 300);
    for (int i = 0; i < len; i++)
      s += char('!' + below(90));
    return s;
  }
};

// Adds one random param to the tree and to the reference, keeping both lists in the same order so
// that indexes match.
void add_param(Gen &g, DataBlock &b, RefBlock &r)
{
  RefParam p;
  p.name = g.name();
  p.type = 1 + g.below(12);
  for (int i = 0; i < 48; i += 4)
  {
    // small finite floats or ints, never NaN (compared bytewise)
    float f = float(g.below(2000) - 1000) / 8.f;
    // Both numbers are drawn whichever one is used. The float is a multiple of 1/8 between -125
    // and 124.875, which is exact in binary.
    int v = g.below(2000000) - 1000000;
    if (p.type == DataBlock::TYPE_INT || p.type == DataBlock::TYPE_IPOINT2 || p.type == DataBlock::TYPE_IPOINT3 ||
        p.type == DataBlock::TYPE_E3DCOLOR || p.type == DataBlock::TYPE_INT64)
      memcpy(p.raw + i, &v, 4);
    else
      memcpy(p.raw + i, &f, 4);
  }
  const char *n = p.name.c_str();
  int r1 = -1;
  switch (p.type)
  {
    case DataBlock::TYPE_STRING:
      p.str = g.text();
      r1 = b.addStr(n, p.str.c_str());
      break;
    case DataBlock::TYPE_INT: r1 = b.addInt(n, *(int *)p.raw); break;
    case DataBlock::TYPE_REAL: r1 = b.addReal(n, *(float *)p.raw); break;
    case DataBlock::TYPE_POINT2: r1 = b.addPoint2(n, *(Point2 *)p.raw); break;
    case DataBlock::TYPE_POINT3: r1 = b.addPoint3(n, *(Point3 *)p.raw); break;
    case DataBlock::TYPE_POINT4: r1 = b.addPoint4(n, *(Point4 *)p.raw); break;
    case DataBlock::TYPE_IPOINT2: r1 = b.addIPoint2(n, *(IPoint2 *)p.raw); break;
    case DataBlock::TYPE_IPOINT3: r1 = b.addIPoint3(n, *(IPoint3 *)p.raw); break;
    case DataBlock::TYPE_BOOL:
      // Clears the random words first, so that the bytes after the flag are zero in the
      // comparison.
      memset(p.raw, 0, 48);
      p.raw[0] = uint8_t(g.below(2));
      r1 = b.addBool(n, p.raw[0] != 0);
      break;
    case DataBlock::TYPE_E3DCOLOR: r1 = b.addE3dcolor(n, E3DCOLOR(*(uint32_t *)p.raw)); break;
    case DataBlock::TYPE_MATRIX: r1 = b.addTm(n, *(TMatrix *)p.raw); break;
    case DataBlock::TYPE_INT64: r1 = b.addInt64(n, *(int64_t *)p.raw); break;
  }
  // The add call returns the index of the new param, which must equal the reference count before
  // the push.
  ASSERT_EQ(r1, int(r.params.size()));
  r.params.push_back(p);
}

// Fills the block, then recurses. Blocks at depth 4 get params but no children, which bounds the
// tree.
void build(Gen &g, DataBlock &b, RefBlock &r, int depth)
{
  int np = g.below(8);
  for (int i = 0; i < np; i++)
    add_param(g, b, r);
  if (depth >= 4)
    return;
  int nb = g.below(depth == 0 ? 5 : 3);
  for (int i = 0; i < nb; i++)
  {
    RefBlock k;
    // About one child in five has no name.
    k.named = g.below(5) != 0;
    if (k.named)
      k.name = g.name();
    DataBlock *c = b.addNewBlock(k.named ? k.name.c_str() : nullptr);
    build(g, *c, k, depth + 1);
    // Pushed after the recursion because the list takes a copy; pushing earlier would lose the
    // grandchildren.
    r.kids.push_back(k);
  }
}

// Compares counts before contents, so the loops cannot index past either side. The path grows by
// the child index at each level and tells where a mismatch sits.
void expect_same(const DataBlock &b, const RefBlock &r, const std::string &path)
{
  ASSERT_EQ(b.getParamCount(), r.params.size()) << path;
  ASSERT_EQ(b.getBlockCount(), r.kids.size()) << path;
  for (uint32_t i = 0; i < r.params.size(); i++)
  {
    const RefParam &p = r.params[i];
    ASSERT_EQ(b.getParamType(i), p.type) << path << " #" << i;
    ASSERT_STREQ(b.getName(b.getParamNameId(i)), p.name.c_str()) << path;
    if (p.type == DataBlock::TYPE_STRING)
      ASSERT_STREQ(b.getStr(i), p.str.c_str()) << path;
    else
      ASSERT_EQ(memcmp(DataBlockInternal::paramData(b, *DataBlockInternal::param(b, i)), p.raw, DataBlock::typeSize(p.type)), 0)
        << path << " #" << i;
  }
  // Block names are compared here, by the parent, so the name of the root itself is not checked.
  for (uint32_t i = 0; i < r.kids.size(); i++)
  {
    const DataBlock *c = b.getBlock(i);
    if (r.kids[i].named)
      ASSERT_STREQ(c->getBlockName(), r.kids[i].name.c_str());
    else
      ASSERT_EQ(c->getBlockName(), nullptr);
    expect_same(*c, r.kids[i], path + "/" + std::to_string(i));
  }
}

// Picks a random block of the tree (and its reference twin).
std::pair<DataBlock *, RefBlock *> pick(Gen &g, DataBlock &b, RefBlock &r)
{
  DataBlock *cb = &b;
  RefBlock *cr = &r;
  // At each level there are two chances in three of going deeper, until a block without children
  // is reached. The twin pointer points into the kids lists and is good only until one of them
  // changes.
  while (!cr->kids.empty() && g.below(3) != 0)
  {
    int k = g.below(int(cr->kids.size()));
    cb = cb->getBlock(uint32_t(k));
    cr = &cr->kids[size_t(k)];
  }
  return {cb, cr};
}

// Applies one of eight edits to both sides. Some do nothing, for example when the chosen block has
// no params.
void mutate(Gen &g, DataBlock &root, RefBlock &ref)
{
  auto [b, r] = pick(g, root, ref);
  switch (g.below(8))
  {
    case 0: add_param(g, *b, *r); break;
    case 1:
      if (!r->params.empty())
      {
        uint32_t i = uint32_t(g.below(int(r->params.size())));
        std::string n = g.name();
        b->changeParamName(i, n.c_str());
        r->params[i].name = n;
      }
      break;
    case 2:
      if (!r->params.empty())
      {
        uint32_t i = uint32_t(g.below(int(r->params.size())));
        ASSERT_TRUE(b->removeParamById(i));
        r->params.erase(r->params.begin() + i);
      }
      break;
    case 3:
    {
      std::string n = g.name();
      bool any = false;
      // Goes backwards so that an erase does not shift entries still to be visited.
      for (size_t i = r->params.size(); i-- > 0;)
        if (r->params[i].name == n)
          r->params.erase(r->params.begin() + long(i)), any = true;
      ASSERT_EQ(b->removeParam(n.c_str()), any);
      break;
    }
    case 4:
    {
      std::string n = g.name();
      bool any = false;
      // Blocks without a name do not match any name, so they stay.
      for (size_t i = r->kids.size(); i-- > 0;)
        if (r->kids[i].named && r->kids[i].name == n)
          r->kids.erase(r->kids.begin() + long(i)), any = true;
      ASSERT_EQ(b->removeBlock(n.c_str()), any);
      break;
    }
    case 5:
      // The root is not renamed; the reference treats it as nameless.
      if (b != &root)
      {
        std::string n = g.name();
        b->changeBlockName(n.c_str());
        r->name = n;
        r->named = true;
      }
      break;
    case 6:
    {
      // deep copy of a random subtree appended here
      auto [sb, sr] = pick(g, root, ref);
      // Copied before the push, since growing r->kids may move the source. It also fixes the
      // expected result when the target lies inside the source: the new block holds the source as
      // it was before the append.
      RefBlock copy = *sr;
      DataBlock *nb = b->addNewBlock(sb, nullptr);
      ASSERT_NE(nb, nullptr);
      // The root has no name to pass on, so its copy is a nameless child.
      if (sb == &root)
        copy.named = false, copy.name.clear();
      r->kids.push_back(copy);
      break;
    }
    case 7:
      if (!r->params.empty())
      {
        // rewrite a string or an int in place
        uint32_t i = uint32_t(g.below(int(r->params.size())));
        RefParam &p = r->params[i];
        if (p.type == DataBlock::TYPE_STRING)
        {
          p.str = g.text();
          ASSERT_TRUE(b->setStr(i, p.str.c_str()));
        }
        else if (p.type == DataBlock::TYPE_INT)
        {
          int v = g.below(100);
          memcpy(p.raw, &v, 4);
          ASSERT_TRUE(b->setInt(i, v));
        }
      }
      break;
  }
}
} // namespace

TEST(DataBlockRandom, TreesCopiesAndEdits)
{
  LenientSwitches lenient;
  RecordingPipe pipe; // type conflicts of random names are expected; keep them off the log
  for (uint32_t seed = 1; seed <= 40; seed++)
  {
    Gen g(seed);
    DataBlock root;
    RefBlock ref;
    build(g, root, ref, 0);
    expect_same(root, ref, "built");

    DataBlock copy(root);
    EXPECT_TRUE(copy.isEqual(root));
    for (int step = 0; step < 60; step++)
    {
      mutate(g, root, ref);
      // A failed ASSERT inside mutate leaves only that function, so the loop has to stop the test
      // itself.
      if (::testing::Test::HasFatalFailure())
        return;
    }
    expect_same(root, ref, "mutated seed " + std::to_string(seed));
    // Compacting may rearrange storage but must leave contents and order as they were.
    root.compact();
    expect_same(root, ref, "compacted");

    DataBlock again;
    // Must be gone after setFrom, which replaces the contents instead of adding to them.
    again.addInt("junk", 1);
    again.setFrom(&root, "x.blk");
    EXPECT_TRUE(again.isEqual(root));
    EXPECT_STREQ(again.resolveFilename(), "x.blk");
    DataBlock moved(std::move(again));
    EXPECT_TRUE(moved.isEqual(root));
    copy = std::move(moved);
    EXPECT_TRUE(copy.isEqual(root));
    copy.reset();
    EXPECT_EQ(copy.getParamCount() + copy.getBlockCount(), 0u);
  }
}

// Texts made of the grammar's pieces in random order: every parse ends (true or
// false) without touching memory it does not own, under every parser switch.
TEST(DataBlockRandom, ParserSurvivesScrambledText)
{
  static const char *pieces[] = {"a", "b", ":", "i", "t", "r", "p3", "m", "c", "=", "{", "}", "[", "]", "[]", ";", " ", "\t",
    "\n", "\r", "\r\n", "//", "/*", "*/", "\"", "'", "'''", "\"\"\"", "~", "~n", "1", "-", "0x", ",", "\"@override:a\"",
    "\"@delete:a[2]\"", "\"@clone-last:b\"", "\"@override-last\"", "\"@delete-last\"", "\"@delete-all:a\"", "include", "@",
    "\xEF\xBB\xBF", "" /* a NUL byte */, "1.5e3", "yes", "[[1,2,3] [4,5,6] [7,8,9] [1,2,3]]"};
  const int n = int(sizeof(pieces) / sizeof(pieces[0]));
  LenientSwitches lenient;
  RecordingPipe pipe;
  LogCapture log;
  // A fixed seed gives the same texts on every run.
  std::mt19937 rng(7);
  bool *switches[] = {&datablock_parseCommentsAsParams, &datablock_parseOverridesNotApply, &datablock_parseOverridesIgnored,
    &datablock_parseIncludesAsParams, &allowUntypedParams};
  for (int iter = 0; iter < 3000; iter++)
  {
    std::string text;
    int len = int(rng() % 40);
    for (int i = 0; i < len; i++)
    {
      const char *p = pieces[rng() % n];
      // An empty piece stands for one NUL byte; appending it as a C string would add nothing.
      text += *p ? std::string(p) : std::string(1, '\0');
    }
    // Five bits, one for each switch. A mask of 5 turns on the first and third and turns off the
    // rest.
    int mask = int(rng() % 32);
    for (int s = 0; s < 5; s++)
      *switches[s] = (mask >> s) & 1;
    DataBlock b;
    // The length is passed along, so NUL bytes inside the text reach the parser. The result is
    // ignored because both outcomes are allowed.
    b.loadText(text.data(), int(text.size()), "r.blk");
    DataBlock copy(b);
    // Whatever a failed parse leaves behind must still be a tree that can be copied and compared.
    EXPECT_TRUE(copy.isEqual(b));
    pipe.msgs.clear();
    log.lines.clear();
  }
  // The switches are globals, so they are turned off again for the tests that follow.
  for (bool *s : switches)
    *s = false;
}
