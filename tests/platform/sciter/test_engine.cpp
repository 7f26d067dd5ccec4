// The engine stand-in through its call table, as the launcher loads it.
#include "platform/sciter/sciterApi.h"
#include "tests/testUtil/smallStack.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <dlfcn.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{
const ISciterAPI *api()
{
  // The initializer runs once and its outcome is kept, a null from a failed load included. The
  // library is not closed again, so the table and its function pointers stay valid for the later
  // tests, which also share the engine's state.
  static const ISciterAPI *table = [] {
    void *lib = dlopen(SK_BIN_DIR "/" SK_SCITER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
      return (const ISciterAPI *)nullptr;
    auto fn = reinterpret_cast<SciterApiFunc>(dlsym(lib, "SciterAPI"));
    return fn ? fn() : nullptr;
  }();
  return table;
}

std::string u8(const char16_t *s, unsigned n)
{
  std::string out;
  for (unsigned i = 0; i < n; i++)
    out += char(s[i]); // tests use ASCII
  return out;
}
std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// These receivers copy the text at once into the string passed as the last argument and replace
// what it held. The length decides where the text ends, so zero bytes survive.
void take_str(const char *s, unsigned n, void *p) { static_cast<std::string *>(p)->assign(s, n); }
void take_wstr(const char16_t *s, unsigned n, void *p) { *static_cast<std::string *>(p) = u8(s, n); }
void take_bytes(const uint8_t *s, unsigned n, void *p) { static_cast<std::string *>(p)->assign((const char *)s, n); }

// One window with one loaded document, plus a record of what the engine told it. The window keeps
// the address of this object as the argument of both callbacks, so a Page must not be copied or
// moved while its window can still call back.
struct Page
{
  HWINDOW w = nullptr;
  std::vector<std::string> events; // "group:cmd:element-id" as the window handler saw them
  std::vector<std::string> requests;
  std::string reply;

  explicit Page(const std::string &html, int width = 0, int height = 0)
  {
    SkRect frame{0, 0, width, height};
    w = api()->SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
    // Has to come before the load: the page's resource requests are made while the markup is
    // loaded, and a callback set later would miss them.
    api()->SciterSetCallback(w, host, this);
    EXPECT_TRUE(api()->SciterLoadHtml(w, (const uint8_t *)html.data(), unsigned(html.size()), nullptr));
    api()->SciterWindowAttachEventHandler(w, proc, this, HANDLE_MOUSE | HANDLE_BEHAVIOR_EVENT | HANDLE_FOCUS);
  }

  static unsigned host(SCITER_CALLBACK_NOTIFICATION *n, void *param)
  {
    Page *self = static_cast<Page *>(param);
    if (n->code == SC_LOAD_DATA)
    {
      SCN_LOAD_DATA *ld = reinterpret_cast<SCN_LOAD_DATA *>(n);
      unsigned len = 0;
      // The address comes as zero-terminated 16-bit text without a length, so it is counted here
      // before the copy.
      while (ld->uri[len])
        len++;
      self->requests.push_back(u8(ld->uri, len));
      return LOAD_DISCARD;
    }
    return 0;
  }

  // An element without an id is named by its tag in angle brackets, which is how "<head>" and
  // "<option>" get into the expected strings below.
  static std::string id_of(HELEMENT he)
  {
    std::string v;
    if (api()->SciterGetAttributeByNameCB(he, "id", take_wstr, &v) != SCDOM_OK)
    {
      api()->SciterGetElementTypeCB(he, take_str, &v);
      return "<" + v + ">";
    }
    return v;
  }

  static SBOOL proc(void *tag, HELEMENT he, unsigned group, void *prms)
  {
    Page *self = static_cast<Page *>(tag);
    // The parameter block of each subscribed group begins with its command number, so it can be
    // read before the group is known. The cast to the full type follows only once the group has
    // been checked.
    unsigned cmd = *static_cast<unsigned *>(prms);
    std::string ev = (group == HANDLE_MOUSE    ? "mouse:"
                       : group == HANDLE_FOCUS ? "focus:"
                                               : "event:") +
                     std::to_string(cmd) + ":" + id_of(he);
    // Mouse entries end with the button state and behaviour entries with the target. A left press
    // on s gives "mouse:4:s:1", a click of button b gives "event:0:b>b".
    if (group == HANDLE_MOUSE)
      ev += ":" + std::to_string(static_cast<MOUSE_PARAMS *>(prms)->button_state);
    if (group == HANDLE_BEHAVIOR_EVENT)
      ev += ">" + id_of(static_cast<BEHAVIOR_EVENT_PARAMS *>(prms)->heTarget);
    self->events.push_back(ev);
    // False leaves the event unconsumed, so recording does not change what the engine does next.
    return false;
  }

  HELEMENT root()
  {
    HELEMENT r = nullptr;
    api()->SciterGetRootElement(w, &r);
    return r;
  }
  std::vector<HELEMENT> select(const char *css)
  {
    std::vector<HELEMENT> out;
    // The callback answers false to go on to the next match; true would end the search at the
    // first one, which the behaviour test uses to fetch a single element.
    api()->SciterSelectElements(
      root(), css,
      [](HELEMENT he, void *p) -> SBOOL {
        static_cast<std::vector<HELEMENT> *>(p)->push_back(he);
        return false;
      },
      &out);
    return out;
  }
  // Returns the first match in document order, or null when the id is not in the tree. The tests
  // use that null to prove that an element has gone.
  HELEMENT el(const char *id)
  {
    auto v = select((std::string("[id='") + id + "']").c_str());
    return v.empty() ? nullptr : v[0];
  }
  int control(const std::string &line)
  {
    // Emptied first, so that a command that sends no reply cannot leave the previous one to be
    // compared.
    reply.clear();
    return api()->SciterControl(w, line.c_str(), take_str, &reply);
  }
  std::string dump()
  {
    control("dump");
    return reply;
  }
  std::string ids(const char *css)
  {
    std::string s;
    for (HELEMENT he : select(css))
      s += (s.empty() ? "" : ",") + id_of(he);
    return s;
  }
};

unsigned state(HELEMENT he)
{
  unsigned s = 0;
  api()->SciterGetElementState(he, &s);
  return s;
}

std::string style(HELEMENT he, const char *name)
{
  // The preset text remains when the engine does not call the receiver, which tells a property
  // that is not set from one that is set to an empty string.
  std::string v = "(none)";
  api()->SciterGetStyleAttributeCB(he, name, take_wstr, &v);
  return v;
}

// "s:text", "b:1", "i:5", "f:2.5", "null", "undefined"
std::string value(HELEMENT he)
{
  VALUE v;
  api()->ValueInit(&v);
  api()->SciterGetValue(he, &v);
  std::string out;
  const char16_t *chars;
  unsigned n;
  switch (v.t)
  {
    case T_STRING:
      // The characters still belong to the value here, so they are copied into the result before
      // ValueClear releases them.
      api()->ValueStringData(&v, &chars, &n);
      out = "s:" + u8(chars, n);
      break;
    case T_BOOL: out = "b:" + std::to_string(v.i); break;
    case T_INT: out = "i:" + std::to_string(v.i); break;
    // std::to_string writes six decimals: 2.5 becomes "2.500000", and the first three characters
    // give "2.5". This form only suits values with one digit before the point.
    case T_FLOAT: out = "f:" + std::to_string(v.f).substr(0, 3); break;
    case T_NULL: out = "null"; break;
    default: out = "undefined";
  }
  api()->ValueClear(&v);
  return out;
}

// The reverse of value(): the letter before the colon picks the type and the payload starts at the
// third character. "s:true" is therefore a string and "b:1" a boolean; a first letter other than
// s, b or i is read as a float.
void set_value(HELEMENT he, const std::string &typed)
{
  VALUE v;
  api()->ValueInit(&v);
  std::string payload = typed.substr(2);
  if (typed[0] == 's')
  {
    std::u16string s = u16(payload);
    api()->ValueStringDataSet(&v, s.data(), unsigned(s.size()));
  }
  else if (typed[0] == 'b')
    api()->ValueIntDataSet(&v, std::stoi(payload), T_BOOL);
  else if (typed[0] == 'i')
    api()->ValueIntDataSet(&v, std::stoi(payload), T_INT);
  else
    api()->ValueFloatDataSet(&v, std::stod(payload));
  api()->SciterSetValue(he, &v);
  api()->ValueClear(&v);
}

unsigned ctl(HELEMENT he)
{
  // Starts at 99 so that a call that writes nothing shows up in the comparison instead of passing
  // as a random kind.
  unsigned t = 99;
  api()->SciterControlGetType(he, &t);
  return t;
}
} // namespace

TEST(Engine, TableLoads)
{
  ASSERT_NE(api(), nullptr);
  EXPECT_EQ(api()->version, unsigned(SCITER_API_VERSION));
}

TEST(Engine, DocumentKeepsAttributeOrderTextAndComments)
{
  // The source leaves out the head and puts data-k in single quotes. The dump at the end shows the
  // normal form: an empty head is added and the attribute values stand in double quotes.
  Page p("<html><body><div id=\"a\" class=\"x y\" data-k='v'>hi <!-- note --><b>there</b></div></body></html>");
  HELEMENT a = p.el("a");
  ASSERT_NE(a, nullptr);
  unsigned count = 0;
  api()->SciterGetAttributeCount(a, &count);
  ASSERT_EQ(count, 3u);
  std::string names, vals, n, v;
  for (unsigned i = 0; i < count; i++)
  {
    api()->SciterGetNthAttributeNameCB(a, i, take_str, &n);
    api()->SciterGetNthAttributeValueCB(a, i, take_wstr, &v);
    names += n + " ", vals += v + " ";
  }
  EXPECT_EQ(names, "id class data-k ");
  EXPECT_EQ(vals, "a x y v ");
  HNODE node;
  api()->SciterNodeCastFromElement(a, &node);
  api()->SciterNodeChildrenCount(node, &count);
  ASSERT_EQ(count, 3u);
  std::string kinds;
  for (unsigned i = 0; i < count; i++)
  {
    HNODE c;
    unsigned t;
    api()->SciterNodeNthChild(node, i, &c);
    api()->SciterNodeType(c, &t);
    std::string text;
    api()->SciterNodeGetText(c, take_wstr, &text);
    kinds += std::to_string(t) + "[" + text + "]";
  }
  // Node type 1 is text, 2 a comment and 0 an element. Three nodes but one element child: the node
  // calls count text and comments, the element calls skip them.
  EXPECT_EQ(kinds, "1[hi ]2[ note ]0[there]");
  unsigned elements = 0;
  api()->SciterGetChildrenCount(a, &elements);
  EXPECT_EQ(elements, 1u);
  EXPECT_EQ(p.dump(),
    "<html><head></head><body><div id=\"a\" class=\"x y\" data-k=\"v\">hi <!-- note --><b>there</b></div></body></html>");
}

// Names come from the page's own bytes; broken UTF-8 in them must not reach the callers (who convert
// names and texts as UTF-8).
TEST(Engine, BrokenUtf8InNamesBecomesReplacementCharacters)
{
  // The bad bytes are of three sorts: 0xff, which UTF-8 never uses; e2 82, a three-byte sequence
  // cut short by the z; and c0 af, an overlong form. In the expected names, ef bf bd is the
  // replacement character U+FFFD.
  Page p("<html><body><div id=a titl\xff\xff=x t\xc3\xa9=y><q\xe2\x82z\xc0\xaf>t</q\xe2\x82z\xc0\xaf></div></body></html>");
  HELEMENT a = p.el("a");
  ASSERT_NE(a, nullptr);
  std::string n1, n2, tag;
  api()->SciterGetNthAttributeNameCB(a, 1, take_str, &n1);
  api()->SciterGetNthAttributeNameCB(a, 2, take_str, &n2);
  EXPECT_EQ(n1, "titl\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(n2, "t\xc3\xa9"); // well-formed names stay as written
  HELEMENT child = nullptr;
  api()->SciterGetNthChild(a, 0, &child);
  ASSERT_NE(child, nullptr);
  api()->SciterGetElementTypeCB(child, take_str, &tag);
  EXPECT_EQ(tag, "q\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd"); // one per stray byte

  // A zero byte inside a tag name is one replacement character too, not the end of the name.
  Page z(std::string("<html><body><div id=a><q\0z>t</q\0z></div></body></html>", 54));
  HELEMENT za = z.el("a");
  ASSERT_NE(za, nullptr);
  HELEMENT zq = nullptr;
  api()->SciterGetNthChild(za, 0, &zq);
  ASSERT_NE(zq, nullptr);
  tag.clear();
  api()->SciterGetElementTypeCB(zq, take_str, &tag);
  EXPECT_EQ(tag, "q\xef\xbf\xbdz");
}

TEST(Engine, Selectors)
{
  Page p(
    "<body id=b><div id=menu class='menu top'><button id=b1 class=go>1</button><span id=s><button id=b2>2</button></span></div>"
    "<div id=news><p id=i1 class=item></p><p id=i2 class='item hot' data-x=\"q\"></p></div><input id=in type=text></body>");
  // Matches come in document order, whatever the order in the selector. The star finds the added
  // head but not the root, since the search covers what lies below the root. ".menu > button"
  // drops b2, whose parent is the span. A selector that is empty, malformed or uses an unsupported
  // part such as :hover matches nothing, and does not fall back to the part that could be read.
  struct Case
  {
    const char *sel, *ids;
  } cases[] = {
    {"button", "b1,b2"},
    {"#news", "news"},
    {".item", "i1,i2"},
    {"p.item.hot", "i2"},
    {"[data-x='q']", "i2"},
    {"[data-x=\"q\"]", "i2"},
    {"[data-x]", "i2"},
    {"[id='b2']", "b2"},
    {".menu button", "b1,b2"},
    {".menu > button", "b1"},
    {"#news .item", "i1,i2"},
    {"body > div > span > button", "b2"},
    {"#b1, #in", "b1,in"},
    {"div#menu.top", "menu"},
    {"*", "<head>,b,menu,b1,s,b2,news,i1,i2,in"},
    {"BUTTON", "b1,b2"},
    {"", ""},
    {"button:hover", ""},
    {"#", ""},
    {"[data-x='q'", ""},
    {"a,,b", ""},
    {".menu >", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(p.ids(c.sel), c.ids) << c.sel;
}

TEST(Engine, StatesStylesAndControlKinds)
{
  Page p(
    "<body><input id=c type=checkbox checked><input id=d disabled><button id=b style='visibility: hidden; COLOR:red'>x</button>"
    "<select id=s><option>a</option></select><textarea id=t></textarea><a id=l href=x>l</a><div id=v></div></body>");
  EXPECT_EQ(state(p.el("c")), unsigned(STATE_CHECKED));
  EXPECT_EQ(state(p.el("d")), unsigned(STATE_DISABLED));
  EXPECT_EQ(state(p.el("b")), 0u);
  // The second argument holds the bits to set, the third those to clear. Both bits are set here
  // and the next call clears the checked one, so only the disabled bit may remain.
  api()->SciterSetElementState(p.el("b"), STATE_DISABLED | STATE_CHECKED, 0, true);
  api()->SciterSetElementState(p.el("b"), 0, STATE_CHECKED, true);
  EXPECT_EQ(state(p.el("b")), unsigned(STATE_DISABLED));
  EXPECT_EQ(style(p.el("b"), "visibility"), "hidden");
  // The page spells this property COLOR, so the lookup must ignore the case of property names.
  EXPECT_EQ(style(p.el("b"), "color"), "red");
  EXPECT_EQ(style(p.el("b"), "display"), "(none)");
  std::u16string none = u"none";
  api()->SciterSetStyleAttribute(p.el("b"), "display", none.c_str());
  EXPECT_EQ(style(p.el("b"), "display"), "none");
  EXPECT_EQ(style(p.el("v"), "visibility"), "(none)"); // no cascade
  struct Kind
  {
    // An input without a type counts as a text field, and a plain div is no control.
    const char *id;
    unsigned kind;
  } kinds[] = {{"c", CTL_CHECKBOX}, {"d", CTL_EDIT}, {"b", CTL_BUTTON}, {"s", CTL_SELECT_SINGLE}, {"t", CTL_TEXTAREA},
    {"l", CTL_HYPERLINK}, {"v", CTL_NO}};
  for (const Kind &k : kinds)
    EXPECT_EQ(ctl(p.el(k.id)), k.kind) << k.id;
}

TEST(Engine, ValuesByControlKind)
{
  Page p(
    "<body><input id=e value=start><input id=c type=checkbox><input id=r1 type=radio name=g checked><input id=r2 type=radio name=g>"
    "<select id=s><option value=1>one</option><option selected>two</option></select><textarea id=t>txt</textarea>"
    "<div id=v>text <b>bold</b></div><table id=tb></table></body>");
  // The rows run in order on one page and build on each other. Setting r2 is what makes the next
  // read of r1 give "b:0", and "s:nope", which names no option, leaves the "s:1" of the row
  // before. A null in the set column only reads. The text field turns the integer 5 into the
  // string "5", while the div keeps the type it was given.
  struct Case
  {
    const char *id, *set, *get;
  } cases[] = {
    {"e", nullptr, "s:start"},
    {"e", "s:typed", "s:typed"},
    {"e", "i:5", "s:5"},
    {"t", nullptr, "s:txt"},
    {"c", nullptr, "b:0"},
    {"c", "b:1", "b:1"},
    {"c", "s:true", "s:true"}, // a value of another type is kept as set
    {"c", "b:0", "b:0"},
    {"r1", nullptr, "b:1"},
    {"r2", "b:1", "b:1"},
    {"r1", nullptr, "b:0"}, // one of a group
    {"s", nullptr, "s:two"},
    {"s", "s:1", "s:1"},
    {"s", "s:nope", "s:1"},
    {"v", nullptr, "s:text bold"},
    {"v", "i:7", "i:7"},
    {"v", "f:2.5", "f:2.5"},
    {"tb", nullptr, "s:"},
  };
  for (const Case &c : cases)
  {
    if (c.set)
      set_value(p.el(c.id), c.set);
    EXPECT_EQ(value(p.el(c.id)), c.get) << c.id << " " << (c.set ? c.set : "");
  }
  // The last row for c set it to false. Value and checked state must agree, so the bit is clear
  // here and is set again by the next call.
  EXPECT_EQ(state(p.el("c")), 0u);
  set_value(p.el("c"), "b:1");
  EXPECT_EQ(state(p.el("c")), unsigned(STATE_CHECKED));
}

TEST(Engine, MinSizeFromTheRootOrBodyElseTheWindow)
{
  // Width and height are decided separately: in the third row the root gives 500 for the width
  // and, having no height, leaves the body to give 200. A percentage is no fixed size, so the
  // window's 1024 by 700 is used. A window without a positive size ends at 800 by 600.
  struct Case
  {
    const char *html;
    int w, h;
    unsigned mw, mh;
  } cases[] = {
    {"<html style='width:640px;height:480px'><body></body></html>", 100, 100, 640, 480},
    {"<html><body style='width: 300px; height: 200px'></body></html>", 100, 100, 300, 200},
    {"<html style='width:500px'><body style='width:300px;height:200px'></body></html>", 100, 100, 500, 200},
    {"<html><body style='width:50%'></body></html>", 1024, 700, 1024, 700},
    {"<html><body></body></html>", 0, 0, 800, 600},
    {"<html><body></body></html>", -1, -1, 800, 600},
  };
  for (const Case &c : cases)
  {
    Page p(c.html, c.w, c.h);
    EXPECT_EQ(api()->SciterGetMinWidth(p.w), c.mw) << c.html;
    EXPECT_EQ(api()->SciterGetMinHeight(p.w, c.mw), c.mh) << c.html;
  }
}

TEST(Engine, ClickSendsMouseEventsAndButtonsConsumeIt)
{
  Page p("<body><div id=d><span id=s>x</span></div><button id=b><i id=bi>i</i></button><input id=c type=checkbox>"
         "<button id=off disabled>no</button></body>");
  // Mouse codes are 0 enter, 1 leave, 2 move, 3 up, 4 down and 255 for the click that follows when
  // no control took the press; button 2 gets no such click. Focus carries over between rows: b
  // gains it in the third, so the click on its child bi sends no focus event, and the click on c
  // first takes it from b (focus:3:b). The disabled button sees down and up but sends no event of
  // its own.
  struct Case
  {
    const char *command, *events;
  } cases[] = {
    {"click #s", "mouse:4:s:1 mouse:3:s:1 mouse:255:s:1"},
    {"click #s 2", "mouse:4:s:2 mouse:3:s:2"},
    {"click #b", "mouse:4:b:1 focus:4:b focus:2:b mouse:3:b:1 event:0:b>b"},
    {"click #bi", "mouse:4:bi:1 mouse:3:bi:1 event:0:b>b"},
    {"click #c", "mouse:4:c:1 focus:4:c focus:3:b focus:2:c mouse:3:c:1 event:0:c>c event:2:c>c"},
    {"click #off", "mouse:4:off:1 mouse:3:off:1"},
    {"enter #d", "mouse:0:d:0"},
    {"move #d", "mouse:2:d:0"},
    {"leave #d", "mouse:1:d:0"},
    {"down #d 3", "mouse:4:d:3"},
    {"up #d", "mouse:3:d:1"},
  };
  for (const Case &c : cases)
  {
    // Only the log is cleared between rows; focus and checked state stay, as the rows and the
    // checks after the loop need them.
    p.events.clear();
    EXPECT_EQ(p.control(c.command), 0) << c.command;
    std::string seen;
    for (auto &e : p.events)
      seen += (seen.empty() ? "" : " ") + e;
    EXPECT_EQ(seen, c.events) << c.command;
  }
  EXPECT_EQ(state(p.el("c")) & (STATE_CHECKED | STATE_FOCUS), unsigned(STATE_CHECKED | STATE_FOCUS));
  EXPECT_EQ(state(p.el("b")) & STATE_FOCUS, 0u);
}

TEST(Engine, InputSelectAndControlErrors)
{
  Page p("<body><input id=e><select id=s><option value=a>A</option><option value=b>B</option></select></body>");
  // Everything after the selector is the text to type, inner spaces included.
  EXPECT_EQ(p.control("input #e hello world"), 0);
  EXPECT_EQ(value(p.el("e")), "s:hello world");
  EXPECT_EQ(p.events.back(), "event:4:e>e");
  EXPECT_EQ(p.control("select #s b"), 0);
  EXPECT_EQ(value(p.el("s")), "s:b");
  EXPECT_EQ(p.events.back(), "event:5:<option>>s"); // the chosen option, the select as target
  // The control call answers 0 for success, 1 for an unknown command and 2 when the element,
  // option or argument is no good. No option has the value zz, so this is a 2.
  EXPECT_EQ(p.control("select #s zz"), 2);
  // The quotes keep a selector with a space together; without them "option" would be read as the
  // mouse button.
  EXPECT_EQ(p.control("click \"#s option\""), 0);
  EXPECT_EQ(p.control("click #none"), 2);
  EXPECT_EQ(p.reply, "No element matches #none");
  EXPECT_EQ(p.control("click #e x"), 2);
  EXPECT_EQ(p.control("wave #e"), 1);
  EXPECT_EQ(p.control("rect #e"), 0);
  EXPECT_EQ(p.reply, "rect #e 0 0 0 0");
}

namespace
{
// A handler that logs each call under its name, so that one shared string shows the order in which
// several handlers ran. The log pointer must be set before attaching, because attached() already
// writes through it.
struct Recorder : sciter::event_handler
{
  std::string *log;
  std::string name;
  bool consume = false;
  int ticks = 0, keepTicks = 0;
  bool handle_mouse(HELEMENT, MOUSE_PARAMS &p) override
  {
    *log += name + ":" + std::to_string(p.cmd) + " ";
    return consume;
  }
  bool handle_timer(HELEMENT, TIMER_PARAMS &p) override
  {
    *log += name + ":t" + std::to_string(p.timerId) + " ";
    // True keeps the timer running. With keepTicks at 2 the first tick compares 1 < 2 and goes on,
    // the second compares 2 < 2 and stops it.
    return ++ticks < keepTicks;
  }
  void attached(HELEMENT) override { *log += name + ":attached "; }
  void detached(HELEMENT) override { *log += name + ":detached "; }
};

std::string behaviorLog;
// Kept at namespace scope because attach_host hands its address to the engine, which calls it long
// after that function has returned.
Recorder behaviorA;

unsigned attach_host(SCITER_CALLBACK_NOTIFICATION *n, void *)
{
  if (n->code != SC_ATTACH_BEHAVIOR)
    return 0;
  SCN_ATTACH_BEHAVIOR *ab = reinterpret_cast<SCN_ATTACH_BEHAVIOR *>(n);
  behaviorLog += std::string("ask:") + ab->behaviorName + " ";
  // False declines the behaviour: the element stays without a handler, though the question has
  // been logged.
  if (std::string(ab->behaviorName) != "rec")
    return false;
  ab->elementProc = sciter::event_handler::element_proc;
  ab->elementTag = &behaviorA;
  return true;
}

// The clock is a plain function without a context argument, so the time it returns has to be a
// global.
uint64_t fakeNow = 1000;
} // namespace

TEST(Engine, BehavioursFromTheTargetUpThenTheWindow)
{
  behaviorLog.clear();
  behaviorA.log = &behaviorLog;
  behaviorA.name = "A";
  Recorder inner;
  inner.log = &behaviorLog;
  inner.name = "I";
  SkRect frame{0, 0, 10, 10};
  HWINDOW w = api()->SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
  api()->SciterSetCallback(w, attach_host, nullptr);
  std::string html = "<body><div id=o style='behavior:rec'><p id=x style='behavior: other'>t</p></div></body>";
  ASSERT_TRUE(api()->SciterLoadHtml(w, (const uint8_t *)html.data(), unsigned(html.size()), nullptr));
  // The load asks for behaviours in document order, and the outer one is attached before the inner
  // element is asked about.
  EXPECT_EQ(behaviorLog, "ask:rec A:attached ask:other ");
  HELEMENT root, x = nullptr;
  api()->SciterGetRootElement(w, &root);
  api()->SciterSelectElements(
    root, "#x", [](HELEMENT he, void *p) -> SBOOL { return *(HELEMENT *)p = he, true; }, &x);
  behaviorLog.clear();
  api()->SciterAttachEventHandler(x, sciter::event_handler::element_proc, &inner);
  std::string reply;
  api()->SciterControl(w, "down #x", take_str, &reply);
  // The event starts at the target's handler and, not being consumed, climbs to the behaviour on
  // the parent div.
  EXPECT_EQ(behaviorLog, "I:attached I:4 A:4 ");
  inner.consume = true;
  behaviorLog.clear();
  api()->SciterControl(w, "up #x", take_str, &reply);
  // Consumed by the inner handler, the event does not reach A.
  EXPECT_EQ(behaviorLog, "I:3 ");

  // timers fire with their id while a handler answers true
  api()->SciterSetClock([] { return fakeNow; });
  inner.keepTicks = 2;
  api()->SciterSetTimer(x, 100, 7);
  behaviorLog.clear();
  // The timer was set at 1000 with a period of 100. At 1099 nothing is due, at 1100 the first tick
  // fires, at 1200 the second fires and ends the timer, so at 1300 nothing is left to do.
  fakeNow += 99;
  EXPECT_FALSE(api()->SciterProcessPending());
  fakeNow += 1;
  EXPECT_TRUE(api()->SciterProcessPending());
  fakeNow += 100;
  api()->SciterProcessPending();
  fakeNow += 100;
  EXPECT_FALSE(api()->SciterProcessPending());
  EXPECT_EQ(behaviorLog, "I:t7 I:t7 ");
  // Takes the fake clock out again, because later tests use the same loaded engine.
  api()->SciterSetClock(nullptr);

  // replacing the content detaches the behaviours of what goes, and its handles go stale
  behaviorLog.clear();
  std::string inner_html = "<i>new</i>";
  HELEMENT outer = nullptr;
  api()->SciterGetParentElement(x, &outer);
  api()->SciterSetElementHtml(outer, (const uint8_t *)inner_html.data(), unsigned(inner_html.size()), SIH_REPLACE_CONTENT);
  // Only the content of the outer div is replaced. The div itself stays and keeps A, so just the
  // inner handler is detached.
  EXPECT_EQ(behaviorLog, "I:detached ");
  unsigned st;
  EXPECT_EQ(api()->SciterGetElementState(x, &st), SCDOM_INVALID_HANDLE);
}

TEST(Engine, HeldElementsOutliveTheirTreeAndTheDocument)
{
  Page p("<body><div id=a><p id=b>x</p></div></body>");
  HELEMENT b = p.el("b");
  api()->Sciter_UseElement(b);
  std::u16string t = u"plain";
  // Setting the text of a removes its child b from the tree; the hold taken above is all that
  // keeps the handle valid.
  api()->SciterSetElementText(p.el("a"), t.c_str(), unsigned(t.size()));
  unsigned st;
  EXPECT_EQ(api()->SciterGetElementState(b, &st), SCDOM_OK); // held: still valid, out of the tree
  // Starts as a non-null value, so the null checked below must have been written by the call.
  HELEMENT parent = (HELEMENT)1;
  api()->SciterGetParentElement(b, &parent);
  EXPECT_EQ(parent, nullptr);
  std::string html = "<body></body>";
  api()->SciterLoadHtml(p.w, (const uint8_t *)html.data(), unsigned(html.size()), nullptr);
  EXPECT_EQ(api()->SciterGetElementState(b, &st), SCDOM_OK);
  api()->Sciter_UnuseElement(b);
  // With the hold given back and no tree containing it, the element is gone and its handle is
  // refused.
  EXPECT_EQ(api()->SciterGetElementState(b, &st), SCDOM_INVALID_HANDLE);
}

TEST(Engine, CreateInsertDetachAndHtmlPlacement)
{
  Page p("<body><div id=a><p id=p1>1</p></div></body>");
  HELEMENT input;
  ASSERT_EQ(api()->SciterCreateElement("input", nullptr, &input), SCDOM_OK);
  ASSERT_EQ(api()->SciterInsertElement(input, p.root(), 0), SCDOM_OK);
  HELEMENT first;
  api()->SciterGetNthChild(p.root(), 0, &first);
  EXPECT_EQ(first, input);
  EXPECT_EQ(api()->SciterInsertElement(p.root(), input, 0), SCDOM_INVALID_PARAMETER); // no cycles
  // Each row works on the result of the one before, so the order matters: the last two place
  // siblings around the div that the third row refilled.
  struct Case
  {
    unsigned where;
    const char *html, *dump;
  } cases[] = {
    {SIH_APPEND_AFTER_LAST, "<p id=p2>2</p>", "<div id=\"a\"><p id=\"p1\">1</p><p id=\"p2\">2</p></div>"},
    {SIH_INSERT_AT_START, "<p id=p0>0</p>", "<div id=\"a\"><p id=\"p0\">0</p><p id=\"p1\">1</p><p id=\"p2\">2</p></div>"},
    {SIH_REPLACE_CONTENT, "only <b>this</b>", "<div id=\"a\">only <b>this</b></div>"},
    {SOH_INSERT_BEFORE, "<hr>", "<hr><div id=\"a\">only <b>this</b></div>"},
    {SOH_INSERT_AFTER, "<br>", "<hr><div id=\"a\">only <b>this</b></div><br>"},
  };
  for (const Case &c : cases)
  {
    api()->SciterSetElementHtml(p.el("a"), (const uint8_t *)c.html, unsigned(strlen(c.html)), c.where);
    std::string d = p.dump();
    // The 6 skips "<body>" itself. Cutting out the body also leaves aside the input that was
    // inserted under the root.
    size_t b = d.find("<body>") + 6, e = d.find("</body>");
    EXPECT_EQ(d.substr(b, e - b), c.dump) << c.html;
  }
  // The 12 is the byte length of this markup, which is passed without relying on its terminating
  // zero.
  api()->SciterSetElementHtml(p.el("a"), (const uint8_t *)"<i id=n></i>", 12, SOH_REPLACE);
  EXPECT_EQ(p.el("a"), nullptr);
  EXPECT_NE(p.el("n"), nullptr);
  EXPECT_EQ(api()->SciterDetachElement(p.el("n")), SCDOM_OK);
  EXPECT_EQ(p.el("n"), nullptr);
}

TEST(Engine, PageResourcesAreAskedForAndDataIsKept)
{
  Page p("<html><head><link rel=stylesheet href='css/main.css'></head><body><img src='file:///img/a.png'><img></body></html>");
  // Two requests, not three: the img without a src asks for nothing. The addresses arrive as the
  // page wrote them, the relative one not resolved.
  ASSERT_EQ(p.requests.size(), 2u);
  EXPECT_EQ(p.requests[0], "css/main.css");
  EXPECT_EQ(p.requests[1], "file:///img/a.png");
  std::u16string uri = u"img/x.png";
  std::string got;
  EXPECT_FALSE(api()->SciterGetLoadedData(p.w, uri.c_str(), take_bytes, &got));
  // The data is stored under the address and can be fetched by it from now on. The length of 5
  // includes the zero byte, which must come back intact.
  api()->SciterDataReady(p.w, uri.c_str(), (const uint8_t *)"PNG\0x", 5);
  EXPECT_TRUE(api()->SciterGetLoadedData(p.w, uri.c_str(), take_bytes, &got));
  EXPECT_EQ(got, std::string("PNG\0x", 5));
}

namespace
{
// N nested divs "d0".."dN-1" (ids with PREFIX) around the text "deep".
std::string nested(int n, const char *prefix)
{
  // The divs are left open for the parser to close: nested(2, "d") gives "<div id=d0><div
  // id=d1>deep".
  std::string s;
  for (int i = 0; i < n; i++)
    s += std::string("<div id=") + prefix + std::to_string(i) + ">";
  return s + "deep";
}

// The ids of the elements under ROOT in document order, and the deepest element's depth below it.
std::vector<std::string> walk(HELEMENT root, unsigned &maxDepth)
{
  std::vector<std::string> ids;
  // An explicit stack instead of recursion, so the walk takes little of the small thread stack
  // however deep the tree is.
  std::vector<std::pair<HELEMENT, unsigned>> stack{{root, 0}};
  maxDepth = 0;
  while (!stack.empty())
  {
    auto [e, d] = stack.back();
    stack.pop_back();
    maxDepth = std::max(maxDepth, d);
    std::string id;
    if (api()->SciterGetAttributeByNameCB(e, "id", take_wstr, &id) == SCDOM_OK)
      ids.push_back(id);
    unsigned n = 0;
    api()->SciterGetChildrenCount(e, &n);
    // Pushed last to first, so that the first child is popped next and the ids come out in
    // document order.
    for (unsigned i = n; i-- > 0;)
    {
      HELEMENT c = nullptr;
      api()->SciterGetNthChild(e, i, &c);
      stack.push_back({c, d + 1});
    }
  }
  return ids;
}
} // namespace

// Markup nested past 512 levels (a page, or markup a script puts into its deepest element) keeps every
// element in document order, the deeper ones as children of the element at level 512, so that nothing
// walking the tree runs out of stack.
TEST(Engine, DeepNestingStaysWithinTheParsedDepthInDocumentOrder)
{
  const int n = 10000;
  // 256 KiB shared by 10000 levels is about 26 bytes a level, less than a call frame needs, so
  // code that recursed once per nested div would overflow here.
  ASSERT_TRUE(testutil::runOnSmallStack(256 << 10, [&] {
    Page p("<html><body>" + nested(n, "d") + "</body></html>");
    unsigned depth = 0;
    std::vector<std::string> ids = walk(p.root(), depth);
    ASSERT_EQ(ids.size(), size_t(n));
    EXPECT_EQ(ids.front(), "d0");
    EXPECT_EQ(ids.back(), "d" + std::to_string(n - 1));
    for (int i = 0; i < n; i++)
      if (ids[i] != "d" + std::to_string(i))
        FAIL() << "out of order at " << i << ": " << ids[i];
    EXPECT_EQ(depth, 513u); // html 0, body 1, the limit's children 513
    HELEMENT d510 = p.el("d510"), d600 = p.el("d600"), parent = nullptr;
    api()->SciterGetParentElement(d600, &parent);
    // d0 is at level 2, so d510 is at 512. From d511 on, the divs are no longer nested but follow
    // each other as children of d510 at level 513.
    EXPECT_EQ(parent, d510); // d510 sits at level 512
    std::string fragment = nested(n, "f");
    // The fragment goes into the last div, d9999 at level 513. That puts f0 at 514 and the
    // remaining ones at 515, so the limit holds for markup added later as well.
    api()->SciterSetElementHtml(p.el(("d" + std::to_string(n - 1)).c_str()), (const uint8_t *)fragment.data(),
      unsigned(fragment.size()), SIH_REPLACE_CONTENT);
    ids = walk(p.root(), depth);
    EXPECT_EQ(ids.size(), size_t(2 * n));
    EXPECT_EQ(ids.back(), "f" + std::to_string(n - 1));
    EXPECT_EQ(depth, 515u); // the fragment's top under an element at 513, the rest inside it
    std::string d = p.dump();
    // The dump runs on the small stack too. Finding the innermost text and the closing html tag
    // shows that it was written to the end.
    EXPECT_NE(d.find("deep</div></div>"), std::string::npos);
    EXPECT_EQ(d.substr(d.size() - 7), "</html>");
  }));
}
