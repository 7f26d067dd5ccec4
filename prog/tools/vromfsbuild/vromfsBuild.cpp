// The vromfs image builder. Entry names stay below the image root and are sorted by plain bytes,
// as the loader's binary search expects.
#include "tools/vromfsbuild/vromfsBuild.h"
#include "engine2/ioSys/digest.h"
#include "engine2/ioSys/vromfs.h"
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string.h>
#include <zlib.h>
#include <zstd.h>

// Turns a folder into an image file in memory: collecting yields name and data pairs, the body
// builder normalises, sorts and lays them out, and the image builder packs that body and puts a
// header before it and the MD5 and signature after it. Stored offsets count from the start of the
// unpacked body. Each step reports failure through its bool result and an optional error text. The
// name here starts with byte 0xFF, which std::string compares as unsigned, so it sorts behind
// ordinary names.
const char *const VROMFS_NAMEMAP_FILE_NAME = "\xff?nm";

namespace
{
// Returning false lets callers report and leave in one statement. ERR may be null, and it is not
// touched on success.
bool fail(std::string *err, const std::string &msg)
{
  if (err)
    *err = msg;
  return false;
}

// Overwrites bytes that must already exist, in the byte order of the host. The string has to be
// sized before the call.
void put32(std::string &s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); }
void put16(std::string &s, size_t at, uint16_t v) { memcpy(&s[at], &v, 2); }
// Rounds up to a multiple of 16: 33 gives 48, and 48 stays 48.
size_t align16(size_t v) { return (v + 15) & ~size_t(15); }

// Backslashes are turned first, so that the later steps see one kind of separator: ".\Data//A.TXT"
// becomes "./Data//A.TXT", then "Data//A.TXT", then "data/a.txt". Only ASCII letters change case;
// UTF-8 bytes pass through as they are.
std::string normal_name(const std::string &n)
{
  std::string s = n;
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.rfind("./", 0) == 0)
    s.erase(0, 2);
  std::string out;
  for (char c : s)
  {
    if (c == '/' && !out.empty() && out.back() == '/')
      continue;
    out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return out;
}
// An entry name must stay below the image root: no leading '/', no ".." part.
bool inside_image(const std::string &name)
{
  if (name[0] == '/')
    return false;
  // Compares whole parts, so "a/../b" is refused while "a..b" passes. The last part ends at the
  // size of the name, which puts the next start one past it and ends the loop.
  for (size_t at = 0; at <= name.size();)
  {
    size_t end = name.find('/', at);
    if (end == std::string::npos)
      end = name.size();
    if (name.compare(at, end - at, "..") == 0)
      return false;
    at = end + 1;
  }
  return true;
}
} // namespace

bool vromfs_build_body(std::vector<VromfsBuildFile> files, std::string &body, std::string *err)
{
  for (auto &f : files)
  {
    if (f.name != VROMFS_NAMEMAP_FILE_NAME)
      f.name = normal_name(f.name);
    // Tested after normalising, because that can produce a bad name: ".//x" turns into "/x", which
    // is refused for its leading slash.
    if (f.name.empty() || f.name.back() == '/' || !inside_image(f.name))
      return fail(err, "bad file name '" + f.name + "'");
  }
  // plain byte order, which the loader's binary search expects
  std::sort(files.begin(), files.end(), [](const VromfsBuildFile &a, const VromfsBuildFile &b) { return a.name < b.name; });
  // Sorting has put equal names side by side. Names that differed only in case or separators, such
  // as "A.txt" and "a.txt", collide here.
  for (size_t i = 1; i < files.size(); i++)
    if (files[i].name == files[i - 1].name)
      return fail(err, "duplicate file name '" + files[i].name + "'");

  const size_t n = files.size();
  const size_t names_ofs = VROMFS_BODY_DESC_SIZE;
  // The directory holds the descriptors, 8 bytes per name slot, 16 bytes per data record, then the
  // strings. Three files take 24 bytes of slots, padded to the next multiple of 16, and 48 bytes
  // of records.
  const size_t data_ofs = align16(names_ofs + 8 * n);
  size_t strings_ofs = data_ofs + 16 * n;
  size_t pos = strings_ofs;
  for (auto &f : files)
    pos += f.name.size() + 1;
  const size_t dir_size = align16(pos);
  size_t total = dir_size;
  // Each file is padded to 16 bytes, so each one starts aligned: 5 bytes of data take 16. An empty
  // file takes no room and shares its offset with whatever follows.
  for (auto &f : files)
    total = align16(total + f.data.size());
  // Offsets and sizes are stored in 32 bits, so this has to come before the casts below.
  if (total > 0xFFFFFFFFu)
    return fail(err, "image too large");

  // The zero fill supplies the padding and the fields that are not written below, such as the
  // upper half of each name slot.
  body.assign(total, '\0');
  // An image without files stores 0 for both table offsets along with the zero counts.
  put32(body, 0, n ? (uint32_t)names_ofs : 0);
  put32(body, 4, (uint32_t)n);
  put32(body, 16, n ? (uint32_t)data_ofs : 0);
  put32(body, 20, (uint32_t)n);
  put32(body, 32, (uint32_t)dir_size);
  // These two cursors repeat the sums of the sizing loops above. A change of padding or string
  // length must be made in both places, or the copies run past the body.
  size_t s = strings_ofs, d = dir_size;
  for (size_t i = 0; i < n; i++)
  {
    put32(body, names_ofs + 8 * i, (uint32_t)s);
    memcpy(&body[s], files[i].name.c_str(), files[i].name.size() + 1);
    s += files[i].name.size() + 1;
    put32(body, data_ofs + 16 * i, (uint32_t)d);
    put32(body, data_ofs + 16 * i + 4, (uint32_t)files[i].data.size());
    if (!files[i].data.empty())
      memcpy(&body[d], files[i].data.data(), files[i].data.size());
    d = align16(d + files[i].data.size());
  }
  return true;
}

bool vromfs_build_image(std::vector<VromfsBuildFile> files, const VromfsBuildOptions &opt, std::string &image, std::string *err)
{
  // Added before the body is built, so the entry is sorted and checked for duplicates with the
  // others.
  if (opt.withNameMap)
    files.push_back({VROMFS_NAMEMAP_FILE_NAME, opt.nameMap});
  std::string body;
  if (!vromfs_build_body(std::move(files), body, err))
    return false;

  std::string packed;
  uint32_t packed_word = 0;
  if (opt.pack == VromfsPack::Zlib)
  {
    // compressBound gives the worst case; compress2 then sets n to the real length, and the buffer
    // is cut to it.
    uLongf n = compressBound((uLong)body.size());
    packed.resize(n);
    if (compress2((Bytef *)&packed[0], &n, (const Bytef *)body.data(), (uLong)body.size(), opt.level < 0 ? 9 : opt.level) != Z_OK)
      return fail(err, "zlib compression failed");
    packed.resize(n);
  }
  else if (opt.pack == VromfsPack::Zstd)
  {
    packed.resize(ZSTD_compressBound(body.size()));
    size_t n = ZSTD_compress(&packed[0], packed.size(), body.data(), body.size(), opt.level < 0 ? 19 : opt.level);
    if (ZSTD_isError(n))
      return fail(err, std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
    packed.resize(n);
    // Done after the cut, so it works on exactly the bytes that are stored.
    vromfs_scramble_packed(&packed[0], (uint32_t)packed.size());
    packed_word |= VROMFS_PACKED_ZSTD;
  }
  if (opt.pack != VromfsPack::Stored)
  {
    // The size shares its word with flag bits, so a larger one would spill into them.
    if (packed.size() > VROMFS_PACKED_SIZE_MASK)
      return fail(err, "packed body too large");
    packed_word |= (uint32_t)packed.size();
  }
  if (opt.signedBody)
    packed_word |= VROMFS_SIGNED_BODY;

  // Four bytes padded with zeros in front, so "PC" is stored as 0, 0, 'P', 'C'. The leading zeros
  // are why memcpy is used and not a string copy.
  char target[4] = {0, 0, 0, 0};
  if (opt.target == "PC")
    memcpy(target, "\0\0PC", 4);
  else if (opt.target == "and")
    memcpy(target, "\0and", 4);
  else if (opt.target == "iOS")
    memcpy(target, "\0iOS", 4);
  else
    return fail(err, "unknown target '" + opt.target + "' (PC, and, iOS)");
  // The size, flags and version fields take 2 + 2 + 4 bytes.
  if (opt.extended && opt.extSize < 8)
    return fail(err, "extended header must be at least 8 bytes");

  image.assign(16, '\0');
  memcpy(&image[0], opt.extended ? "VRFx" : "VRFs", 4);
  memcpy(&image[4], target, 4);
  put32(image, 8, (uint32_t)body.size());
  put32(image, 12, packed_word);
  if (opt.extended)
  {
    size_t at = image.size();
    // Appended before the fields are put, since they overwrite existing bytes. An extSize above 8
    // leaves zeros behind the version.
    image.append(opt.extSize, '\0');
    put16(image, at, opt.extSize);
    put16(image, at + 2, opt.extFlags);
    put32(image, at + 4, opt.extVersion);
  }
  image += opt.pack == VromfsPack::Stored ? body : packed;
  if (opt.md5 || !opt.signature.empty())
  {
    unsigned char d[16];
    // Taken over the unpacked body even when a packed one is stored, so the packing doesn't change
    // the digest.
    md5_digest(body.data(), (int)body.size(), d);
    image.append((const char *)d, 16);
  }
  image += opt.signature;
  return true;
}

bool vromfs_collect_folder(const std::string &folder, std::vector<VromfsBuildFile> &files, std::string *err)
{
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return fail(err, "not a folder: " + folder);
  // Both sides of the link check below must be canonical, or a folder reached through a link would
  // seem not to contain its own files.
  const fs::path root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  // Links to folders are not followed (the iterator's default); a link to a
  // file is stored under its own name when its target lies inside the folder.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
  {
    // A link is judged by its target here, so a link to a file goes on to the check below, while
    // folders and links to folders are skipped.
    if (!it->is_regular_file(ec))
      continue;
    // Entry names are the path below the folder as written, never the link's target.
    std::string name = it->path().lexically_relative(folder).generic_string();
    if (it->is_symlink(ec))
    {
      fs::path target = fs::weakly_canonical(it->path(), ec);
      fs::path inside = target.lexically_relative(root);
      // With root /a/b, a target /a/b/d/x gives "d/x" and passes, while /a/c/x gives "../c/x" and
      // is refused.
      if (ec || inside.empty() || *inside.begin() == "..")
        return fail(err, "link leads outside the folder: " + it->path().string() + " -> " + target.string());
    }
    std::ifstream in(it->path(), std::ios::binary);
    if (!in)
      return fail(err, "cannot read " + it->path().string());
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterator promises no order; the sort in the body builder makes the image independent of
    // it.
    files.push_back({std::move(name), std::move(data)});
  }
  // An error ends the loop just as the last entry does, so the two are told apart here. Otherwise
  // a partial listing would pass as the whole folder.
  if (ec)
    return fail(err, "cannot list " + folder + ": " + ec.message());
  return true;
}

bool vromfs_write_file(const std::string &path, const std::string &bytes, std::string *err)
{
  // The old content is gone once this opens, so a failed write can leave a short file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The flush belongs to the test: the stream buffers, and a full disk may show up only when the
  // bytes are pushed out.
  if (!out.write(bytes.data(), (std::streamsize)bytes.size()) || !out.flush())
    return fail(err, "cannot write " + path);
  return true;
}
