#pragma once
// Generations of a game tree as patches shape them: from a seed, a first tree and the trees after
// it, each made from the one before by the changes real patches make (files shrunk, grown, changed
// in place, re-timed, removed, added, moved, a file turned into a folder and back, case-only renames
// and twins, emptied folders, deep paths), with sizes on and off piece and page boundaries. Each
// change is written down as one line, so a failing generation can be told from its seed.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace uptest
{
// A file of a generation.
struct File
{
  std::string bytes;
  long long mtime = 0;
};
// Package path -> file.
using Tree = std::map<std::string, File>;

// The kinds of change between two generations.
enum class Shape
{
  shrunk,
  grown,
  inPlace,
  timeOnly,
  removed,
  added,
  moved,
  fileToFolder,
  folderToFile,
  caseRename,
  caseTwin,
  emptiedFolder,
  deepPath,
  count
};

inline const char *shapeName(Shape s)
{
  switch (s)
  {
    case Shape::shrunk: return "shrunk";
    case Shape::grown: return "grown";
    case Shape::inPlace: return "changed in place";
    case Shape::timeOnly: return "time only";
    case Shape::removed: return "removed";
    case Shape::added: return "added";
    case Shape::moved: return "moved";
    case Shape::fileToFolder: return "file to folder";
    case Shape::folderToFile: return "folder to file";
    case Shape::caseRename: return "case-only rename";
    case Shape::caseTwin: return "case twin";
    case Shape::emptiedFolder: return "emptied folder";
    case Shape::deepPath: return "deep path";
    case Shape::count: break;
  }
  return "?";
}

// Bytes that differ per file and per position.
inline std::string randomBytes(size_t size, uint32_t seed)
{
  std::string s(size, '\0');
  std::mt19937 g(seed);
  for (size_t i = 0; i + 4 <= size; i += 4)
  {
    const uint32_t v = g();
    s[i] = char(v);
    s[i + 1] = char(v >> 8);
    s[i + 2] = char(v >> 16);
    s[i + 3] = char(v >> 24);
  }
  for (size_t i = size & ~size_t(3); i < size; i++)
    s[i] = char(g());
  return s;
}

// The folder part of PATH ("" at the top).
inline std::string folderOf(const std::string &path)
{
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
inline std::string nameOf(const std::string &path)
{
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
inline std::string joined(const std::string &folder, const std::string &name)
{
  return folder.empty() ? name : folder + "/" + name;
}

// Whether a file may stand at PATH in T: no file of T is a folder above it, and none lies below it.
inline bool fits(const Tree &t, const std::string &path)
{
  if (t.count(path))
    return false;
  for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
    if (t.count(path.substr(0, at)))
      return false;
  auto below = t.lower_bound(path + "/");
  return below == t.end() || below->first.compare(0, path.size() + 1, path + "/") != 0;
}

// The folders of T (every folder above a file).
inline std::set<std::string> foldersOf(const Tree &t)
{
  std::set<std::string> folders;
  for (auto &f : t)
    for (size_t at = f.first.find('/'); at != std::string::npos; at = f.first.find('/', at + 1))
      folders.insert(f.first.substr(0, at));
  return folders;
}

class Generator
{
public:
  Generator(uint32_t seed, int pieceSize, bool small) : g(seed), seed(seed), pieceSize(pieceSize), small(small) {}

  // A first generation: files of every size kind in nested folders, two pairs of files with the same
  // bytes (a player may link one to the other), and with TWINS a pair of case twins.
  Tree first(std::vector<std::string> &log, bool twins)
  {
    Tree t;
    const size_t count = small ? 24 + g() % 16 : 30 + g() % 60;
    for (size_t i = 0; i < count; i++)
      addFile(t, randomFolder(), newName(), log, nullptr);
    for (int k = 0; k < 2; k++)
    {
      std::string target = pick(t);
      std::string alias = free(t, joined(folderOf(target), "same" + std::to_string(k) + ".bin"));
      if (!alias.empty())
      {
        t[alias] = t[target];
        sameBytes.push_back({alias, target});
        log.push_back("same bytes: " + alias + " and " + target);
      }
    }
    const std::string twin = pick(t);
    const std::string other = joined(folderOf(twin), flipCase(nameOf(twin)));
    if (twins && fits(t, other))
    {
      t[other] = {randomBytes(size(), next()), stamp()};
      log.push_back("case twins: " + twin + " and " + other);
    }
    return t;
  }

  // The generation after FROM: at least one change of each shape allowed by ALLOWED (when the tree
  // offers it), each written to LOG.
  Tree after(const Tree &from, const std::set<Shape> &allowed, std::vector<std::string> &log)
  {
    version++;
    Tree t = from;
    std::set<std::string> touched; // paths changed in this generation, left alone by later changes
    auto untouched = [&](const Tree &in) {
      std::vector<std::string> v;
      for (auto &f : in)
        if (!touched.count(f.first))
          v.push_back(f.first);
      return v;
    };
    auto pickUntouched = [&]() -> std::string {
      std::vector<std::string> v = untouched(t);
      return v.empty() ? "" : v[g() % v.size()];
    };
    std::vector<Shape> order;
    for (int s = 0; s < int(Shape::count); s++)
      if (allowed.count(Shape(s)))
        for (unsigned n = 1 + g() % 3; n > 0; n--)
          order.push_back(Shape(s));
    std::shuffle(order.begin(), order.end(), g);
    for (Shape s : order)
    {
      if (t.size() < 6)
        break;
      const std::string p = pickUntouched();
      if (p.empty())
        break;
      File &f = t[p];
      switch (s)
      {
        case Shape::shrunk:
        {
          if (f.bytes.size() < 2)
            break;
          const size_t was = f.bytes.size();
          const unsigned kind = g() % 3;
          if (kind == 0) // to one byte
            f.bytes = randomBytes(1, next());
          else if (kind == 1) // cut: the first bytes kept
            f.bytes.resize(1 + g() % (was - 1));
          else
            f.bytes = randomBytes(1 + g() % (was - 1), next());
          f.mtime = stamp();
          touched.insert(p);
          log.push_back(std::string("shrunk") + (kind == 1 ? " (cut)" : "") + ": " + p + " " + std::to_string(was) + " -> " +
                        std::to_string(f.bytes.size()));
          break;
        }
        case Shape::grown:
        {
          const size_t was = f.bytes.size();
          if (g() % 2)
            f.bytes += randomBytes(1 + size() % 40000, next()); // old bytes kept, more after them
          else
            f.bytes = randomBytes(was + 1 + size(), next());
          f.mtime = stamp();
          touched.insert(p);
          log.push_back("grown: " + p + " " + std::to_string(was) + " -> " + std::to_string(f.bytes.size()));
          break;
        }
        case Shape::inPlace:
        {
          for (unsigned n = 1 + g() % 4; n > 0; n--)
            f.bytes[g() % f.bytes.size()] ^= char(1 + g() % 255);
          f.mtime = stamp();
          touched.insert(p);
          log.push_back("changed in place: " + p + " " + std::to_string(f.bytes.size()));
          break;
        }
        case Shape::timeOnly:
        {
          f.mtime = stamp();
          touched.insert(p);
          log.push_back("time only: " + p);
          break;
        }
        case Shape::removed:
        {
          t.erase(p);
          touched.insert(p);
          log.push_back("removed: " + p);
          break;
        }
        case Shape::added:
        {
          const std::string q = addFile(t, randomFolder(), newName(), log, "added");
          touched.insert(q);
          break;
        }
        case Shape::moved:
        {
          const std::string q = free(t, joined(randomFolder(), newName()));
          if (q.empty())
            break;
          File moved = f;
          t.erase(p);
          if (!fits(t, q))
          {
            t[p] = moved;
            break;
          }
          t[q] = moved;
          touched.insert(p);
          touched.insert(q);
          log.push_back("moved: " + p + " -> " + q);
          break;
        }
        case Shape::fileToFolder:
        {
          t.erase(p);
          const std::string q = p + "/inner.bin";
          t[q] = {randomBytes(size(), next()), stamp()};
          touched.insert(p);
          touched.insert(q);
          log.push_back("file to folder: " + p + " -> " + q);
          if (g() % 2)
          {
            const std::string r = p + "/deeper/more.bin";
            t[r] = {randomBytes(size(), next()), stamp()};
            touched.insert(r);
          }
          break;
        }
        case Shape::folderToFile:
        case Shape::emptiedFolder:
        {
          // A folder of untouched files only, taken away whole.
          std::vector<std::string> candidates;
          for (const std::string &d : foldersOf(t))
          {
            bool clean = true;
            for (auto it = t.lower_bound(d + "/"); it != t.end() && it->first.compare(0, d.size() + 1, d + "/") == 0; ++it)
              clean = clean && !touched.count(it->first);
            if (clean)
              candidates.push_back(d);
          }
          if (candidates.empty())
            break;
          const std::string d = candidates[g() % candidates.size()];
          size_t gone = 0;
          for (auto it = t.lower_bound(d + "/"); it != t.end() && it->first.compare(0, d.size() + 1, d + "/") == 0;)
          {
            touched.insert(it->first);
            it = t.erase(it);
            gone++;
          }
          if (s == Shape::folderToFile)
          {
            t[d] = {randomBytes(size(), next()), stamp()};
            touched.insert(d);
            log.push_back("folder to file: " + d + "/ (" + std::to_string(gone) + " files) -> " + d);
          }
          else
          {
            // The folder may still be above other folders' files; then only its own files went.
            log.push_back("emptied folder: " + d + "/ (" + std::to_string(gone) + " files removed)");
          }
          break;
        }
        case Shape::caseRename:
        {
          const std::string q = joined(folderOf(p), flipCase(nameOf(p)));
          File renamed = f;
          t.erase(p);
          if (q == p || !fits(t, q))
          {
            t[p] = renamed;
            break;
          }
          if (g() % 2)
          {
            renamed.bytes = randomBytes(renamed.bytes.size(), next());
            renamed.mtime = stamp();
          }
          t[q] = renamed;
          touched.insert(p);
          touched.insert(q);
          log.push_back("case-only rename: " + p + " -> " + q);
          break;
        }
        case Shape::caseTwin:
        {
          const std::string q = joined(folderOf(p), flipCase(nameOf(p)));
          if (q == p)
            break;
          if (t.count(q)) // twins already: one of them goes
          {
            t.erase(q);
            touched.insert(q);
            touched.insert(p);
            log.push_back("case twin removed: " + q + ", " + p + " kept");
          }
          else if (fits(t, q))
          {
            t[q] = {randomBytes(size(), next()), stamp()};
            touched.insert(q);
            touched.insert(p);
            log.push_back("case twin added: " + q + " beside " + p);
          }
          break;
        }
        case Shape::deepPath:
        {
          std::string folder;
          for (unsigned depth = 9 + g() % 6; depth > 0; depth--)
            folder = joined(folder, "deep" + std::to_string(g() % 3));
          const std::string q = addFile(t, folder, newName(), log, "deep path");
          touched.insert(q);
          break;
        }
        case Shape::count: break;
      }
    }
    return t;
  }

  std::mt19937 g;
  // Pairs of paths of the first generation with the same bytes: (alias, target).
  std::vector<std::pair<std::string, std::string>> sameBytes;

private:
  // A file size of one of the kinds that break storages: tiny, a block or so, just off a page or a
  // piece, and now and then large.
  size_t size()
  {
    auto in = [&](size_t lo, size_t hi) { return lo + g() % (hi - lo + 1); };
    const unsigned kind = g() % 100;
    if (kind < 35)
      return in(1, 4096);
    if (kind < 60)
      return in(4097, 40000);
    if (kind < 88)
    {
      const size_t aligns[] = {4096, 16384, size_t(pieceSize)};
      const size_t at = aligns[g() % 3] * in(1, 3);
      return at - 1 + g() % 3; // one short, on, one past
    }
    return in(40001, small ? 140000 : 400000);
  }
  uint32_t next() { return seed * 7919u + uint32_t(serial++); }
  long long stamp() { return 1600000000LL + version * 100000 + serial++; }
  std::string newName()
  {
    static const char *const exts[] = {".bin", ".txt", ".dat", ""};
    return (g() % 5 == 0 ? "Item" : "f") + std::to_string(serial++) + exts[g() % 4];
  }
  std::string randomFolder()
  {
    static const char *const names[] = {"d0", "d1", "Data", "lib", "sub", "x"};
    std::string folder;
    for (unsigned depth = g() % 5; depth > 0; depth--)
      folder = joined(folder, names[g() % 6]);
    return folder;
  }
  // PATH, when a file may stand there; else "".
  static std::string free(const Tree &t, const std::string &path) { return fits(t, path) ? path : ""; }
  std::string addFile(Tree &t, const std::string &folder, const std::string &name, std::vector<std::string> &log,
    const char *what)
  {
    std::string path = joined(folder, name);
    if (!fits(t, path))
      path = name + ".top";
    t[path] = {randomBytes(size(), next()), stamp()};
    if (what)
      log.push_back(std::string(what) + ": " + path + " " + std::to_string(t[path].bytes.size()));
    return path;
  }
  std::string pick(const Tree &t)
  {
    auto it = t.begin();
    std::advance(it, g() % t.size());
    return it->first;
  }
  // NAME with the case of its first letter turned.
  static std::string flipCase(std::string name)
  {
    for (char &c : name)
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      {
        c = char(c ^ 0x20);
        break;
      }
    return name;
  }

  uint32_t seed;
  int pieceSize;
  bool small;
  int version = 1;
  int serial = 0;
};
} // namespace uptest
