// The behaviours link their one instance each into the factory list during static initialisation.
#include "launcher/window/pageBehaviours.h"

#include "launcher/services/appBundle.h"
#include "launcher/window/appWindow.h"
#include "launcher/window/sciterHost.h"
#include "platform/sciter/sciterText.h"

namespace
{
// Runs inside the behaviours' constructors. Inserting at the front puts a later factory before
// those already linked.
void linkFactory(sciter::behavior_factory *f)
{
  auto &list = behaviorFactories();
  list.insert(list.begin(), f);
}

// A failed call leaves s at 0, so it reads as an element with no state bits.
unsigned stateOf(HELEMENT he)
{
  unsigned s = 0;
  SAPI()->SciterGetElementState(he, &s);
  return s;
}

HELEMENT childAt(HELEMENT he, unsigned i)
{
  HELEMENT c = nullptr;
  if (SAPI()->SciterGetNthChild(he, i, &c) != SCDOM_OK)
    return nullptr;
  return c;
}

// A failed call counts as no children, which the carousel code treats as an empty element.
unsigned childCount(HELEMENT he)
{
  unsigned n = 0;
  SAPI()->SciterGetChildrenCount(he, &n);
  return n;
}

// Initialising these references calls instance(), whose static object links itself into the
// factory list when it is constructed. Without them a behaviour would be linked no sooner than the
// first other call of its instance().
ExtHref &extHrefInstance = ExtHref::instance();
Carousel &carouselInstance = Carousel::instance();
} // namespace

ExtHref::ExtHref() : sciter::behavior_factory("ext_href") { linkFactory(this); }

ExtHref &ExtHref::instance()
{
  static ExtHref one;
  return one;
}

bool ExtHref::subscription(HELEMENT, unsigned &event_groups)
{
  event_groups = HANDLE_MOUSE;
  return true;
}

// A click takes two events: the press leaves STATE_CURRENT on the element, and a release opens the
// link only if that bit is found.
bool ExtHref::handle_mouse(HELEMENT he, MOUSE_PARAMS &params)
{
  if (params.cmd == MOUSE_DOWN && params.button_state == MAIN_MOUSE_BUTTON)
  {
    SAPI()->SciterSetElementState(he, STATE_CURRENT, 0, true);
    return true;
  }
  if (params.cmd == MOUSE_UP && (stateOf(he) & STATE_CURRENT))
  {
    // Cleared before the link is opened, so a second release without a new press opens nothing.
    SAPI()->SciterSetElementState(he, 0, STATE_CURRENT, true);
    std::string href;
    // The lambda captures nothing because the engine takes a plain function pointer; the target
    // string travels through the void pointer.
    SAPI()->SciterGetAttributeByNameCB(
      he, "href", [](const char16_t *s, unsigned n, void *p) { utf16ToUtf8(s, n, *static_cast<std::string *>(p)); }, &href);
    if (!href.empty())
      openUrlExternally(href.c_str());
  }
  return false;
}

Carousel::Carousel() : sciter::behavior_factory("carousel") { linkFactory(this); }

Carousel &Carousel::instance()
{
  static Carousel one;
  return one;
}

bool Carousel::subscription(HELEMENT, unsigned &event_groups)
{
  event_groups = HANDLE_TIMER;
  return true;
}

// One object serves the behaviour, so a later attach takes over from the element before it, and
// handle_timer then ignores ticks of the earlier one.
void Carousel::attached(HELEMENT he)
{
  element = he;
  index = 0;
  SAPI()->SciterSetTimer(he, PERIOD_MS, TIMER_ID);
  if (HELEMENT first = childCount(he) ? childAt(he, 0) : nullptr)
    SAPI()->SciterSetElementState(first, STATE_CURRENT, 0, true);
}

// A tick first drops the child left over from a content change, then picks the outgoing and
// incoming child, and last moves STATE_CURRENT between them. Returning true keeps the timer
// running.
bool Carousel::handle_timer(HELEMENT he, TIMER_PARAMS &params)
{
  if (he != element || params.timerId != TIMER_ID)
    return true;
  if (removalPending)
  {
    if (HELEMENT first = childCount(he) ? childAt(he, 0) : nullptr)
    {
      SAPI()->SciterDetachElement(first);
      // The old child was at index 0, before the new ones.
      if (index > 0)
        index--;
    }
    removalPending = false;
  }
  unsigned n = childCount(he);
  HELEMENT cur = nullptr, next = nullptr;
  if (!pending.empty())
  {
    if (n > 0)
    {
      cur = childAt(he, index < n ? index : n - 1);
      // Counting down keeps the lower indexes valid while children are detached.
      for (unsigned i = n; i-- > 0;)
        if (HELEMENT c = childAt(he, i); c && c != cur)
          SAPI()->SciterDetachElement(c);
      // Appending leaves the child on show at index 0, so the first new one is at 1. The old child
      // goes on the next tick.
      SAPI()->SciterSetElementHtml(he, reinterpret_cast<const uint8_t *>(pending.data()), unsigned(pending.size()),
        SIH_APPEND_AFTER_LAST);
      next = childAt(he, 1);
      index = 1;
      removalPending = true;
    }
    else
    {
      SAPI()->SciterSetElementHtml(he, reinterpret_cast<const uint8_t *>(pending.data()), unsigned(pending.size()),
        SIH_REPLACE_CONTENT);
      index = 0;
      next = childAt(he, 0);
    }
    pending.clear();
  }
  else
  {
    if (n == 0)
      return true;
    // Wraps at the end: with three children, index 1 leads to 2, and index 2 leads to 0.
    unsigned j = index + 1 < n ? index + 1 : 0;
    cur = childAt(he, index < n ? index : 0);
    next = childAt(he, j);
    // A single child is its own successor and keeps its state.
    if (cur == next)
      return true;
    index = j;
  }
  if (cur)
    SAPI()->SciterSetElementState(cur, 0, STATE_CURRENT, true);
  if (next)
    SAPI()->SciterSetElementState(next, STATE_CURRENT, 0, true);
  return true;
}

// Only stores the text. Of several updates between two ticks the last one wins.
void Carousel::update(const char *html)
{
  if (html)
    pending = html;
}

// Empty text stops here because an empty pending string means "no new content" to handle_timer.
void updateCarousel(const char *html)
{
  if (html && *html)
    Carousel::instance().update(html);
}
