// Package builder. Files are laid out by the BitTorrent library's creator (canonical order, pad
// files after every file); piece and file digests are computed here in one pass over the files.
#include "tools/ixpbuild/ixpBuild.h"
#include "ixvane/downloader/ixdIxp.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/file_storage.hpp>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The usage text and the --piece-size error message spell this number out, so a change here has to
// be made there as well.
constexpr int MIN_PIECE_SIZE = 16384;
// Upper bound of one read. It need not match the piece size, because PieceHasher cuts the stream
// into pieces itself.
constexpr size_t READ_CHUNK = 1 << 20;

// One file to package. collect fills the first four fields by position in a braced initializer, so
// their order matters; ixpbuild sets sha1 later.
struct SourceFile
{
  std::string rel;  // relative path with "/"
  std::string full; // path on disk
  // Size at the time of the walk. The torrent layout is built from it, and the hashing pass reads
  // exactly this many bytes.
  int64_t size = 0;
  int64_t mtime = 0;
  std::string sha1; // 20 bytes, filled while hashing
};

// Accepts a decimal number only if it uses up the whole string: "12x" fails because end stops at
// the x. errno is cleared first because strtoll sets it on overflow but never resets it.
bool parseInt(const char *s, long long &v)
{
  if (!s || !*s)
    return false;
  char *end = nullptr;
  errno = 0;
  v = strtoll(s, &end, 10);
  return errno == 0 && *end == 0;
}

// A power of two shares no bit with its predecessor: 16384 & 16383 is 0, while 24576 & 24575 is
// 16384. The v > 0 test keeps out 0, which would pass the bit test.
bool isPowerOfTwo(long long v) { return v > 0 && (v & (v - 1)) == 0; }

// Collects every entry below folder; anything that is not a plain non-empty file is refused.
bool collect(const std::string &folder, const std::string &rel, const struct stat &outStat, bool outExists,
  const std::string &outPart, std::vector<SourceFile> &files, std::string &error)
{
  std::string dirPath = rel.empty() ? folder : folder + "/" + rel;
  DIR *d = opendir(dirPath.c_str());
  if (!d)
  {
    error = "cannot read folder " + dirPath + ": " + strerror(errno);
    return false;
  }
  // All names are read and the directory is closed before any recursion, so a deep tree does not
  // hold one open handle per level.
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
      names.push_back(e->d_name);
  closedir(d);
  // readdir gives no fixed order; sorting makes the walk, and the first error it reports,
  // repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string &name : names)
  {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string full = folder + "/" + r;
    if (name.size() > IXD_MAX_NAME_BYTES)
    {
      error = full + ": its name is " + std::to_string(name.size()) + " bytes, longer than the download engine keeps (at most " +
              std::to_string(IXD_MAX_NAME_BYTES) + ")";
      return false;
    }
    struct stat st;
    // lstat describes a link itself. With stat the link would be followed and the S_ISLNK test
    // below could never match.
    if (lstat(full.c_str(), &st) != 0)
    {
      error = full + ": " + strerror(errno);
      return false;
    }
    // An earlier package lying inside the folder must not be packed into the new one. Device and
    // inode identify it however its path is spelled; outStat holds data only when outExists is
    // true.
    if (outExists && st.st_dev == outStat.st_dev && st.st_ino == outStat.st_ino)
      continue;
    // Skips a leftover temporary output. outPart is empty when the output lies outside the folder,
    // and then it matches nothing.
    if (full == outPart)
      continue;
    if (S_ISLNK(st.st_mode))
    {
      error = full + ": symbolic links cannot be packaged";
      return false;
    }
    if (S_ISDIR(st.st_mode))
    {
      // folder stays the root and only r grows, so rel is always relative to the root. A directory
      // adds no entry of its own, so an empty one leaves no trace in the package.
      if (!collect(folder, r, outStat, outExists, outPart, files, error))
        return false;
      continue;
    }
    if (!S_ISREG(st.st_mode))
    {
      error = full + ": not a regular file";
      return false;
    }
    if (st.st_size == 0)
    {
      error = full + ": empty files cannot be packaged";
      return false;
    }
    files.push_back({r, full, int64_t(st.st_size), int64_t(st.st_mtime), {}});
  }
  return true;
}

// Incremental SHA-1 over an OpenSSL context that the object owns from constructor to destructor.
class Sha1
{
public:
  Sha1() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr); }
  ~Sha1() { EVP_MD_CTX_free(ctx); }
  void update(const void *p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  // Returns the digest as 20 raw bytes, not hex, then restarts the context so that the next update
  // begins a new message.
  std::string final()
  {
    unsigned char md[20];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char *>(md), 20);
  }

private:
  EVP_MD_CTX *ctx;
};

std::string hex(const std::string &b)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would shift to a negative index into digits. The
  // byte 0x4f becomes "4f", so a 20-byte digest gives 40 characters.
  for (unsigned char c : b)
  {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Feeds the torrent's byte stream (files and pad zeros) into piece digests.
class PieceHasher
{
public:
  // The piece length comes from the torrent, not from the options, so it is the one the layout
  // really uses. The torrent is held by reference and must outlive this object.
  PieceHasher(lt::create_torrent &t) : torrent(t), pieceSize(size_t(t.piece_length())) { buffer.reserve(pieceSize); }
  // Callers may pass blocks of any size. With 16384-byte pieces, feeding 20000 bytes completes one
  // piece and leaves 3616 bytes in the buffer for the next call.
  void feed(const char *p, size_t n)
  {
    while (n)
    {
      size_t take = std::min(n, pieceSize - buffer.size());
      buffer.insert(buffer.end(), p, p + take);
      p += take;
      n -= take;
      if (buffer.size() == pieceSize)
        flush();
    }
  }
  // Runs from feed for each full piece, and once from ixpbuild for a shorter last one. The empty
  // check matters when the stream ends exactly on a piece boundary: no hash is set for a piece
  // that does not exist.
  void flush()
  {
    if (buffer.empty())
      return;
    Sha1 h;
    h.update(buffer.data(), buffer.size());
    // Pieces are numbered in order of arrival, so the stream has to be fed in layout order without
    // gaps.
    torrent.set_hash(lt::piece_index_t(piece++), lt::sha1_hash(h.final().data()));
    buffer.clear();
  }

private:
  lt::create_torrent &torrent;
  size_t pieceSize;
  std::vector<char> buffer;
  int piece = 0;
};
} // namespace

const char *ixpbuildUsage()
{
  return "usage: ixpbuild FOLDER OUT.ixp --project NAME --version V [options]\n"
         "  --piece-size N        piece size, a power of two of at least 16384 (default: automatic)\n"
         "  --layout 1|2          file list in \"ixp\" (1) or in the torrent with tags (2, default)\n"
         "  --tag PATTERN=TAG,... tag the files matching PATTERN; TAG:KEY files it under platform KEY\n"
         "  --web-seed URL        add a web seed (repeatable)\n"
         "  --section NAME=ZIP    add the bytes of ZIP as the zip section NAME (repeatable)\n"
         "  --respatch [FOLDER,...=]IMAGE\n"
         "                        resource patch image: alone the single one of the package, with\n"
         "                        folders one entry for them (repeatable; forms do not mix)\n"
         "  --help                show this text\n"
         "Every file of FOLDER must hold at least one byte: a package cannot hold empty files.\n";
}

// Options and the two positional arguments may come in any order. opt is filled while parsing, so
// after IXPBUILD_USAGE it may be partly set and error holds the reason.
int ixpbuildParseArgs(int argc, const char *const *argv, IxpBuildOptions &opt, std::string &error)
{
  std::vector<std::string> positional;
  for (int i = 1; i < argc; i++)
  {
    std::string a = argv[i];
    // Steps i onto the next argument and takes it as the value, even if it starts with a dash.
    auto value = [&](const char *&v) {
      v = i + 1 < argc ? argv[++i] : nullptr;
      if (!v)
        error = "option " + a + " needs a value";
      return v != nullptr;
    };
    const char *v = nullptr;
    long long n = 0;
    if (a == "--project" || a == "--version" || a == "--web-seed")
    {
      if (!value(v))
        return IXPBUILD_USAGE;
      if (a == "--project")
        opt.project = v;
      else if (a == "--version")
        opt.version = v;
      else
        opt.webSeeds.push_back(v);
    }
    else if (a == "--piece-size")
    {
      if (!value(v))
        return IXPBUILD_USAGE;
      // parseInt comes first because the other tests need n. The upper limit of 1 << 30 makes the
      // cast to int below lossless.
      if (!parseInt(v, n) || !isPowerOfTwo(n) || n < MIN_PIECE_SIZE || n > (1 << 30))
      {
        error = std::string("--piece-size ") + v + ": not a power of two of at least 16384";
        return IXPBUILD_USAGE;
      }
      opt.pieceSize = int(n);
    }
    else if (a == "--layout")
    {
      if (!value(v))
        return IXPBUILD_USAGE;
      if (!parseInt(v, n) || (n != 1 && n != 2))
      {
        error = std::string("--layout ") + v + ": must be 1 or 2";
        return IXPBUILD_USAGE;
      }
      opt.layout = int(n);
    }
    else if (a == "--tag")
    {
      if (!value(v))
        return IXPBUILD_USAGE;
      std::string s = v;
      // Splitting at the last '=' lets a pattern contain one: "a=b.dat=hd" tags the pattern
      // "a=b.dat" with hd.
      size_t eq = s.rfind('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == s.size())
      {
        error = "--tag " + s + ": expected PATTERN=TAG[,TAG...]";
        return IXPBUILD_USAGE;
      }
      std::vector<std::string> tags;
      std::string list = s.substr(eq + 1);
      // Cuts the list at commas: "a,b:k" yields "a", then from start 2 "b:k". An empty piece, as
      // in "a,,b", or one with nothing before its colon is refused.
      for (size_t start = 0;;)
      {
        size_t comma = list.find(',', start);
        std::string tag = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (tag.empty() || tag[0] == ':')
        {
          error = "--tag " + s + ": empty tag";
          return IXPBUILD_USAGE;
        }
        tags.push_back(tag);
        if (comma == std::string::npos)
          break;
        start = comma + 1;
      }
      opt.tags.emplace_back(s.substr(0, eq), tags);
    }
    else if (a == "--section")
    {
      if (!value(v))
        return IXPBUILD_USAGE;
      std::string s = v;
      // Here the first '=' splits, so the file path may contain one but the section name may not.
      size_t eq = s.find('=');
      std::string name = s.substr(0, eq);
      // ixpbuild stores a section as a top-level key of the package, so a section with one of
      // these names would collide with a key such as "info" or "ixp".
      static const char *const reserved[] = {"ixp", "info", "created by", "creation date", "announce", "announce-list", "comment",
        "url-list", "httpseeds"};
      if (eq == std::string::npos || eq == 0 || eq + 1 == s.size())
      {
        error = "--section " + s + ": expected NAME=ZIP";
        return IXPBUILD_USAGE;
      }
      for (const char *r : reserved)
        if (name == r)
        {
          error = "--section " + s + ": " + name + " is a key of the package itself";
          return IXPBUILD_USAGE;
        }
      // Both would be stored under the same dictionary key, and the later one would replace the
      // earlier.
      for (const auto &sec : opt.sections)
        if (sec.first == name)
        {
          error = "--section " + s + ": section " + name + " given twice";
          return IXPBUILD_USAGE;
        }
      opt.sections.emplace_back(name, s.substr(eq + 1));
    }
    else if (a == "--respatch")
    {
      if (!value(v))
        return IXPBUILD_USAGE;
      std::string s = v;
      size_t eq = s.rfind('=');
      IxpBuildOptions::ResPatch rp;
      // Without '=' the whole value is the image path; otherwise the image is what follows the
      // last '='.
      rp.image = eq == std::string::npos ? s : s.substr(eq + 1);
      if (eq != std::string::npos)
      {
        std::string list = s.substr(0, eq);
        for (size_t start = 0;;)
        {
          size_t comma = list.find(',', start);
          std::string f = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          // Empty names are skipped here, unlike empty tags: "a,,b=x.img" gives the folders a and
          // b. If no name is left, as in ",=x.img", the check below refuses the option.
          if (!f.empty())
            rp.folders.push_back(f);
          if (comma == std::string::npos)
            break;
          start = comma + 1;
        }
      }
      bool single = rp.folders.empty();
      if (rp.image.empty() || (eq != std::string::npos && single))
      {
        error = "--respatch " + s + ": expected [FOLDER,...=]IMAGE";
        return IXPBUILD_USAGE;
      }
      // An image without folders has to be the only one, so it fails against any earlier image,
      // and any later image fails against it. Images with folders can be added without limit.
      for (const auto &other : opt.resPatches)
        if (single || other.folders.empty())
        {
          error = "--respatch " + s + ": a single image and other images do not mix";
          return IXPBUILD_USAGE;
        }
      opt.resPatches.push_back(rp);
    }
    else if (a.size() > 1 && a[0] == '-')
    {
      error = "unknown option " + a;
      return IXPBUILD_USAGE;
    }
    else
      positional.push_back(a);
  }
  if (positional.size() != 2)
  {
    error = "expected FOLDER and OUT.ixp";
    return IXPBUILD_USAGE;
  }
  opt.folder = positional[0];
  opt.out = positional[1];
  // Can only be checked after the loop, since these options may come last.
  if (opt.project.empty() || opt.version.empty())
  {
    error = "--project and --version are required";
    return IXPBUILD_USAGE;
  }
  return IXPBUILD_OK;
}

// Returns false with the reason in error. Nothing is written until the whole package has been
// encoded in memory, so a failure before that leaves an existing package as it was.
bool ixpbuild(const IxpBuildOptions &opt, std::string &error, bool progress)
{
  std::string folder = opt.folder;
  // Makes "dir/" into "dir" so that joined paths get a single slash; the root "/" is kept.
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  struct stat fst;
  if (stat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode))
  {
    error = folder + ": not a folder";
    return false;
  }
  // The project name becomes the first component of every path in the torrent, so it has to be a
  // single real folder name.
  if (opt.project.empty() || opt.project.find('/') != std::string::npos || opt.project == "." || opt.project == "..")
  {
    error = "project name " + opt.project + " cannot name a torrent folder";
    return false;
  }
  if (opt.project.size() > IXD_MAX_NAME_BYTES)
  {
    error = "project name " + opt.project + " is " + std::to_string(opt.project.size()) +
            " bytes, longer than the download engine keeps (at most " + std::to_string(IXD_MAX_NAME_BYTES) + ")";
    return false;
  }
  // The temporary file sits beside the final one, so the closing rename stays within one
  // directory.
  std::string outPart = opt.out + ".part";
  struct stat ost;
  bool outExists = stat(opt.out.c_str(), &ost) == 0;
  // The package replaces a file: a FIFO or a folder there is refused before anything is read.
  if (outExists && !S_ISREG(ost.st_mode))
  {
    error = opt.out + ": not a regular file";
    return false;
  }
  // The temporary output is recognised by its path as the walk spells it.
  char resolvedOut[PATH_MAX], resolvedFolder[PATH_MAX];
  std::string partInWalk;
  std::string outDir = opt.out.find('/') == std::string::npos ? "." : opt.out.substr(0, opt.out.rfind('/'));
  // Only the directory of the output is resolved, because the .part file may not exist yet. It is
  // "/" for an output such as "/a.ixp". If either path cannot be resolved, partInWalk stays empty.
  if (realpath(outDir.empty() ? "/" : outDir.c_str(), resolvedOut) && realpath(folder.c_str(), resolvedFolder))
  {
    std::string ro = std::string(resolvedOut) + "/" + outPart.substr(outPart.rfind('/') + 1);
    std::string rf = resolvedFolder;
    // With folder "pkg" resolving to /w/pkg and output /w/pkg/a.ixp, ro is /w/pkg/a.ixp.part and
    // partInWalk becomes "pkg/a.ixp.part", as collect builds it. The added slash keeps /w/pkg2
    // from matching /w/pkg.
    if (ro.compare(0, rf.size() + 1, rf + "/") == 0)
      partInWalk = folder + "/" + ro.substr(rf.size() + 1);
  }

  std::vector<SourceFile> files;
  if (!collect(folder, "", ost, outExists, partInWalk, files, error))
    return false;
  if (files.empty())
  {
    error = folder + ": no files to package";
    return false;
  }

  lt::file_storage fs;
  // The canonical layout may reorder the files, so each one is found again by its torrent path,
  // not by its index.
  std::map<std::string, size_t> byTorrentPath;
  for (size_t i = 0; i < files.size(); i++)
  {
    std::string tp = opt.project + "/" + files[i].rel;
    fs.add_file(tp, files[i].size, {}, std::time_t(files[i].mtime));
    byTorrentPath[tp] = i;
  }
  std::unique_ptr<lt::create_torrent> t;
  try
  {
    t = std::make_unique<lt::create_torrent>(fs, opt.pieceSize,
      lt::create_torrent::v1_only | lt::create_torrent::canonical_files | lt::create_torrent::modification_time);
  }
  catch (const std::exception &e)
  {
    error = std::string("cannot lay out the torrent: ") + e.what();
    return false;
  }
  // The torrent's own storage has to be used from here on, since it holds the final order and the
  // pad files that fs lacks.
  const lt::file_storage &layout = t->files();

  // One pass in layout order: piece digests over files and pad zeros, a digest per file.
  PieceHasher pieces(*t);
  std::vector<char> chunk(READ_CHUNK);
  // Filled once per layout file, pads included, so its positions also match the file list in the
  // generated info dictionary.
  std::vector<size_t> order; // source index per layout file, SIZE_MAX for pad files
  int64_t total = layout.total_size(), done = 0;
  for (lt::file_index_t i : layout.file_range())
  {
    if (layout.pad_file_at(i))
    {
      order.push_back(SIZE_MAX);
      // A pad file has no source on disk, but its zeros belong to the pieces; leaving them out
      // would shift all bytes after it.
      std::vector<char> zeros(size_t(layout.file_size(i)), 0);
      pieces.feed(zeros.data(), zeros.size());
      done += layout.file_size(i);
      continue;
    }
    auto it = byTorrentPath.find(layout.file_path(i));
    if (it == byTorrentPath.end())
    {
      error = "the torrent layout lost " + layout.file_path(i);
      return false;
    }
    SourceFile &src = files[it->second];
    order.push_back(it->second);
    FILE *f = fopen(src.full.c_str(), "rb");
    if (!f)
    {
      error = src.full + ": " + strerror(errno);
      return false;
    }
    Sha1 fileHash;
    int64_t left = src.size;
    while (left > 0)
    {
      size_t want = size_t(std::min<int64_t>(left, int64_t(chunk.size())));
      size_t got = fread(chunk.data(), 1, want, f);
      // The read never asks for more than the recorded size, so a short count means the file
      // shrank or could not be read.
      if (got != want)
      {
        fclose(f);
        error = src.full + ": changed or unreadable while packaging";
        return false;
      }
      fileHash.update(chunk.data(), got);
      pieces.feed(chunk.data(), got);
      left -= int64_t(got);
      done += int64_t(got);
      if (progress)
        fprintf(stderr, "\rhashing %3d%%", total ? int(done * 100 / total) : 100);
    }
    fclose(f);
    src.sha1 = fileHash.final();
  }
  // Hashes the last, possibly shorter piece. It has to come before generate(), which needs the
  // hash of every piece.
  pieces.flush();
  if (progress)
    fprintf(stderr, "\rhashing 100%%\n");

  for (const std::string &url : opt.webSeeds)
    t->add_url_seed(url);
  lt::entry e;
  try
  {
    e = t->generate();
  }
  catch (const std::exception &ex)
  {
    error = std::string("cannot generate the torrent: ") + ex.what();
    return false;
  }

  lt::entry::list_type &list = e["info"]["files"].list();
  // order is used as an index into this list below, so both must have the same length.
  if (list.size() != order.size())
  {
    error = "the torrent's file list does not match its layout";
    return false;
  }
  for (size_t k = 0; k < list.size(); k++)
  {
    if (order[k] == SIZE_MAX)
      continue;
    // Stored as 20 raw bytes. These keys go into the info dictionary, so they are part of what the
    // torrent's info hash covers.
    list[k]["sha1"] = files[order[k]].sha1;
    list[k]["mtime"] = files[order[k]].mtime;
  }

  // This dictionary lies beside "info", not in it, so its contents do not affect the info hash.
  lt::entry &ixp = e["ixp"];
  ixp["project"] = opt.project;
  ixp["version"] = opt.version;
  if (opt.layout == 2)
  {
    ixp["ixp_version"] = 2;
    lt::entry &tags = ixp["tags"];
    // Makes "tags" an empty dictionary even when no tag was given.
    tags = lt::entry::dictionary_type();
    for (const auto &[pattern, tagList] : opt.tags)
      for (const std::string &tag : tagList)
      {
        // The first colon splits: "hd:win" gives name "hd" and key "win", while plain "hd" is
        // filed under the empty key.
        size_t colon = tag.find(':');
        std::string name = tag.substr(0, colon);
        std::string key = colon == std::string::npos ? "" : tag.substr(colon + 1);
        lt::entry &patterns = tags[name][key];
        // A key seen for the first time has no list yet. Later patterns with the same tag and key
        // are appended to the existing one.
        if (patterns.type() != lt::entry::list_t)
          patterns = lt::entry::list_type();
        patterns.list().push_back(pattern);
      }
  }
  else
  {
    // The list follows layout order without pads. Paths lack the project name, and the hash is hex
    // text, unlike the raw "sha1" in the info dictionary.
    lt::entry::list_type out;
    for (size_t k = 0; k < order.size(); k++)
    {
      if (order[k] == SIZE_MAX)
        continue;
      const SourceFile &src = files[order[k]];
      lt::entry f;
      f["path"] = src.rel;
      f["hash"] = hex(src.sha1);
      f["size"] = src.size;
      out.push_back(f);
    }
    ixp["files"] = out;
  }

  // Reads a whole file into out and sets error on failure. If stat fails, fopen is still tried and
  // supplies the error message.
  auto readAll = [&](const std::string &path, std::string &out) {
    // A FIFO would be read as whatever a writer sends, a folder as nothing.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    {
      error = path + ": not a regular file";
      return false;
    }
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
    {
      error = path + ": " + strerror(errno);
      return false;
    }
    out.clear();
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), f)) > 0)
      out.append(buf, got);
    // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
    // before fclose.
    bool bad = ferror(f);
    fclose(f);
    if (bad)
      error = path + ": read error";
    return !bad;
  };
  // A single image is stored as a plain string, images with folders as a list of dictionaries, so
  // the type of "respatch" shows which form was used.
  if (opt.resPatches.size() == 1 && opt.resPatches[0].folders.empty())
  {
    std::string image;
    if (!readAll(opt.resPatches[0].image, image))
      return false;
    ixp["respatch"] = image;
  }
  else if (!opt.resPatches.empty())
  {
    lt::entry::list_type items;
    for (const auto &rp : opt.resPatches)
    {
      lt::entry item;
      std::string image;
      if (!readAll(rp.image, image))
        return false;
      item["patch"] = image;
      lt::entry::list_type folders;
      for (const std::string &f : rp.folders)
        folders.push_back(f);
      item["folders"] = folders;
      items.push_back(item);
    }
    ixp["respatch"] = items;
  }
  for (const auto &[name, file] : opt.sections)
  {
    std::string bytes;
    if (!readAll(file, bytes))
      return false;
    e[name] = bytes;
  }

  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), e);
  FILE *out = fopen(outPart.c_str(), "wb");
  if (!out)
  {
    error = outPart + ": " + strerror(errno);
    return false;
  }
  bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // Buffered data may reach the disk only at fclose, so its result counts too. It stands first in
  // the expression so that the file is closed even after a failed write.
  ok = fclose(out) == 0 && ok;
  // The rename is tried only after a complete write and puts the new package in place of the old
  // one in a single step. On failure the temporary file is removed.
  if (!ok || rename(outPart.c_str(), opt.out.c_str()) != 0)
  {
    error = opt.out + ": " + strerror(errno);
    unlink(outPart.c_str());
    return false;
  }
  return true;
}
