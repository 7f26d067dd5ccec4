// The record of what a view holds of each element, and the test of whether a change gives it anything new.
#include "platform/sciter/engine/viewMirror.h"

namespace skengine
{
void ViewMirror::forgetBelow(const std::string &path)
{
  if (path.empty())
  {
    auto own = shown.find(path);
    std::map<std::string, std::string> keep;
    if (own != shown.end())
      keep.swap(own->second);
    shown.clear();
    if (!keep.empty())
      shown[path].swap(keep);
    return;
  }
  std::string prefix = path + "/";
  auto it = shown.lower_bound(prefix);
  while (it != shown.end() && it->first.compare(0, prefix.size(), prefix) == 0)
    it = shown.erase(it);
}

bool ViewMirror::needs(const std::string &path, Mutation kind, const std::string &name, const std::string &op)
{
  std::string key;
  switch (kind)
  {
    case Mutation::Insert:
    case Mutation::Detach: shown.clear(); return true;
    case Mutation::Value:
      // a plain element shows its value as its text
      forgetBelow(path);
      if (auto own = shown.find(path); own != shown.end())
        own->second.erase("text");
      return true;
    case Mutation::State: return true;
    case Mutation::Text:
      forgetBelow(path);
      key = "text";
      break;
    case Mutation::Attr:
      key = "attr " + name;
      if (name == "style") // the attribute sets every style value anew
        for (auto &[k, v] : shown[path])
          if (k.compare(0, 6, "style ") == 0)
            v.clear();
      break;
    case Mutation::Style:
      key = "style " + name;
      shown[path].erase("attr style");
      break;
  }
  std::string &last = shown[path][key];
  if (last == op)
    return false;
  last = op;
  return true;
}
} // namespace skengine
