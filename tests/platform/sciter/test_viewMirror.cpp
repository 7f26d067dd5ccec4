// The changes a drawn view is sent: one that gives an element what the view already holds is dropped,
// and nothing is dropped that an earlier change to the element, its parent or the page made stale.
#include "platform/sciter/engine/viewMirror.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using skengine::Mutation;
using skengine::ViewMirror;

namespace
{
// One call to needs() and the answer expected of it. Order matters within a case, since each
// answer depends on the changes given before it.
struct Change
{
  // Child positions from the page down, joined by slashes: "1/2/0" lies under "1/2", while "1/20"
  // does not, though the strings share a start. The empty path is the page itself.
  const char *path;
  Mutation kind;
  // Set for Attr and Style, empty for the other kinds. It is part of what is compared: "problem"
  // as class does not make "problem" as title a repeat.
  const char *name;
  const char *op;
  // True where needs() must let the change through, false where it must drop it as already held.
  bool sent;
};

struct Case
{
  const char *what;
  std::vector<Change> changes;
};
} // namespace

TEST(ViewMirror, SendsOnlyWhatTheViewDoesNotHold)
{
  // Markup given to an element makes stale what was held for its children, but not its own
  // attributes: after the page's new body, class "a" on "1" is sent again while class "b" on the
  // page is dropped. Insert and Detach at "1/1" shift later siblings, so "1/2" may then name
  // another element and its text has to go out again.
  const Case cases[] = {
    {"the same text twice", {{"1/2", Mutation::Text, "", "Play", true}, {"1/2", Mutation::Text, "", "Play", false}}},
    {"a text back to an earlier one", {{"1/2", Mutation::Text, "", "Play", true}, {"1/2", Mutation::Text, "", "Update", true},
                                        {"1/2", Mutation::Text, "", "Play", true}}},
    {"one text at two elements", {{"1/2", Mutation::Text, "", "Play", true}, {"1/3", Mutation::Text, "", "Play", true}}},
    {"the same attribute and style twice",
      {{"1/2", Mutation::Attr, "class", "problem", true}, {"1/2", Mutation::Attr, "class", "problem", false},
        {"1/2", Mutation::Style, "display", "none", true}, {"1/2", Mutation::Style, "display", "none", false},
        {"1/2", Mutation::Attr, "title", "problem", true}}},
    {"a child's attribute after its parent's markup",
      {{"1/2/0", Mutation::Attr, "class", "problem", true}, {"1/2", Mutation::Text, "", "<b>x</b>", true},
        {"1/2/0", Mutation::Attr, "class", "problem", true}}},
    {"a sibling's attribute after an element's markup",
      {{"1/20", Mutation::Attr, "class", "a", true}, {"1/2", Mutation::Text, "", "<b>x</b>", true},
        {"1/20", Mutation::Attr, "class", "a", false}}},
    {"anything after the page's own markup",
      {{"1", Mutation::Attr, "class", "a", true}, {"", Mutation::Attr, "class", "b", true},
        {"", Mutation::Text, "", "<body></body>", true}, {"1", Mutation::Attr, "class", "a", true},
        {"", Mutation::Attr, "class", "b", false}}},
    {"a text after a value shown as the element's text",
      {{"1/2", Mutation::Text, "", "Play", true}, {"1/2", Mutation::Value, "", "typed", true},
        {"1/2", Mutation::Text, "", "Play", true}}},
    {"values and states always", {{"1/2", Mutation::Value, "", "a", true}, {"1/2", Mutation::Value, "", "a", true},
                                   {"1/2", Mutation::State, "", "64", true}, {"1/2", Mutation::State, "", "64", true}}},
    {"anything after an element moved",
      {{"1/2", Mutation::Text, "", "Play", true}, {"1/1", Mutation::Insert, "", "<i></i>", true},
        {"1/2", Mutation::Text, "", "Play", true}, {"1/1", Mutation::Detach, "", "", true},
        {"1/2", Mutation::Text, "", "Play", true}}},
    {"a style value after the style attribute, and back",
      {{"1/2", Mutation::Style, "display", "none", true}, {"1/2", Mutation::Attr, "style", "color:red", true},
        {"1/2", Mutation::Style, "display", "none", true}, {"1/2", Mutation::Attr, "style", "color:red", true}}},
  };
  for (const Case &c : cases)
  {
    // A fresh mirror for each case, as the cases reuse the same paths and would otherwise see each
    // other's values.
    ViewMirror mirror;
    for (size_t i = 0; i < c.changes.size(); i++)
    {
      const Change &ch = c.changes[i];
      // Called exactly once per change, because needs() also records what it lets through; a
      // second call for the message would alter the later answers.
      EXPECT_EQ(mirror.needs(ch.path, ch.kind, ch.name, ch.op), ch.sent) << c.what << ", change " << i;
    }
  }
}

TEST(ViewMirror, AClearedMirrorSendsEverythingAgain)
{
  ViewMirror mirror;
  EXPECT_TRUE(mirror.needs("1/2", Mutation::Text, "", "Play"));
  mirror.clear(); // a page loaded anew holds none of it
  EXPECT_TRUE(mirror.needs("1/2", Mutation::Text, "", "Play"));
}
