#pragma once
// What a view was last given of each element, so that a change that gives it the same again is not sent:
// a page that sets its texts anew on every tick would otherwise have the view lay out and draw each time.
#include "platform/sciter/engine/engineWindow.h"

#include <map>
#include <string>

namespace skengine
{
class ViewMirror
{
public:
  // Whether the view needs OP, the change KIND (of NAME) of the element at PATH; remembers it when it does.
  // Content and values are always sent (the user can change them in the view): they only make what was
  // remembered under the element void, as do moves of elements, whose paths then change.
  bool needs(const std::string &path, Mutation kind, const std::string &name, const std::string &op);
  void clear() { shown.clear(); }

private:
  void forgetBelow(const std::string &path);
  std::map<std::string, std::map<std::string, std::string>> shown; // path -> change key -> op
};
} // namespace skengine
