// The resource pack patcher. A pack is rebuilt in "<pack>.1" and renamed over the pack only when complete,
// so a crash or a cancel leaves every pack either old or new; bytes not proven reusable stay zero.
#include "ixvane/gameResPatch/gameResPatch.h"
#include "ixvane/gameResPatch/gameResPatchProgressBar.h"

#include "engine2/ioSys/vromfs.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
// Rebuilds every changed pack of a resource folder in two phases, resource packs and then texture
// packs, from what the installed packs already hold. Old and new pack lists come from two header
// images mounted in turn. For each new pack, run_phase writes a zero-filled temp with the new
// header, lets patch_grp or patch_dxp copy matching pieces by name out of the old packs, and
// renames the temp into place. The old pack list and the OldFiles handles share indices and must
// shrink together. The new header image is written last, after both phases have run to their end.
constexpr int COPY_BUF_SIZE = 32768;
constexpr int PROGRESS_FULL = 1000;
const char TEMP_SUFFIX[] = ".1";

// Byte counts of one phase. The first three make up the result: a pack found identical adds its
// whole size to identical, a rebuilt one adds its header and matched pieces to reused. The last
// two only drive the progress bar.
struct Counters
{
  int64_t total = 0, reused = 0, identical = 0, processed = 0, phaseTotal = 0;
};

// Rounds down, so 2 of 3 bytes give 66 and 100 means that nothing is left to fetch. An empty total
// counts as complete, which also avoids a division by zero.
int share_percent(int64_t part, int64_t total) { return total > 0 ? int(part * 100 / total) : 100; }

class Progress
{
public:
  explicit Progress(IGameResPatchProgressBar *b) : bar(b) {}
  void stage(int s)
  {
    // The lower bound of report belongs to one stage; without this reset the next stage would
    // start at the previous one's final value.
    last = 0;
    if (bar)
      bar->setStage(s);
  }
  // A phase of only empty packs has nothing to divide by: it is complete after each pack.
  void report(const Counters &c)
  {
    if (!bar)
      return;
    // With 3 of 8 bytes processed this gives 375.
    int64_t v = c.phaseTotal > 0 ? c.processed * PROGRESS_FULL / c.phaseTotal : PROGRESS_FULL;
    // Keeps the bar from moving back or past the end. The bounds stay ordered because last is
    // itself a clamped value.
    v = std::clamp<int64_t>(v, last, PROGRESS_FULL);
    last = int(v);
    bar->setProgress(last);
  }
  bool cancelled() { return bar && bar->isCancelled(); }

private:
  IGameResPatchProgressBar *bar;
  int last = 0;
};

// Open handles of the old packs of one phase, each opened at most once.
class OldFiles
{
public:
  template <class List>
  DFileHandle get(List &list, int i)
  {
    if (size_t(i) >= slots.size())
      slots.resize(size_t(i) + 1);
    Slot &s = slots[i];
    // The flag is separate from the handle so that a pack that failed to open is not tried again
    // for each of its resources.
    if (!s.tried)
    {
      s.tried = true;
      s.h = dfile_open(list[i]->path.c_str(), DF_READ | DF_QUIET);
    }
    return s.h;
  }
  // Must go with the removal of the same index from the pack list, since later slots move down by
  // one just as later packs do. An index past the end has no slot yet, so there is nothing to
  // shift.
  void drop(int i)
  {
    if (size_t(i) >= slots.size())
      return;
    if (slots[i].h)
      dfile_close(slots[i].h);
    slots.erase(slots.begin() + i);
  }
  void closeAll()
  {
    for (Slot &s : slots)
      if (s.h)
        dfile_close(s.h);
    slots.clear();
  }
  ~OldFiles() { closeAll(); }

private:
  struct Slot
  {
    DFileHandle h = nullptr;
    bool tried = false;
  };
  std::vector<Slot> slots;
};

// The file layer takes int offsets, so a position beyond 2 GiB is refused here rather than wrapped
// by the cast.
bool seek(DFileHandle h, int64_t ofs) { return ofs >= 0 && ofs <= INT32_MAX && dfile_seek_to(h, int(ofs)) != -1; }

// Copies N bytes; false on any short read or write, which leaves the rest to the download.
bool copy_range(DFileHandle from, int64_t from_ofs, DFileHandle to, int64_t to_ofs, int64_t n, char *buf)
{
  // A zero length succeeds without touching either file, so zero offsets of a corrupted resource
  // do no harm; a negative length fails.
  if (n <= 0)
    return n == 0;
  // One seek per file is enough, as the reads and writes below advance both positions together.
  // The two handles must therefore be different.
  if (!seek(from, from_ofs) || !seek(to, to_ofs))
    return false;
  while (n > 0)
  {
    int piece = int(std::min<int64_t>(n, COPY_BUF_SIZE));
    // A failure can come after earlier pieces were written, so callers overwrite the target range
    // with zeros again.
    if (dfile_read(from, buf, piece) != piece || dfile_write(to, buf, piece) != piece)
      return false;
    n -= piece;
  }
  return true;
}

bool write_zeros_at(DFileHandle h, int64_t ofs, int64_t n)
{
  static const char zeros[COPY_BUF_SIZE] = {};
  // Nothing to write counts as success; patch_dxp relies on this when a texture has neither
  // padding nor a missing tail.
  if (n <= 0)
    return true;
  if (!seek(h, ofs))
    return false;
  while (n > 0)
  {
    int piece = int(std::min<int64_t>(n, COPY_BUF_SIZE));
    if (dfile_write(h, zeros, piece) != piece)
      return false;
    n -= piece;
  }
  return true;
}

// True when the installed file begins with RAW; DAMAGED when it opens but is shorter.
bool installed_is_identical(const std::string &path, const std::vector<uint8_t> &raw, bool &damaged)
{
  damaged = false;
  DFileHandle h = dfile_open(path.c_str(), DF_READ | DF_QUIET);
  if (!h)
    return false;
  // Only the leading bytes are read, as many as the new header holds; the data behind them is not
  // looked at.
  std::vector<uint8_t> cur(raw.size());
  int got = dfile_read(h, cur.data(), int(cur.size()));
  dfile_close(h);
  if (got != int(raw.size()))
  {
    damaged = true;
    return false;
  }
  return cur == raw;
}

// Creates the temp at its full size with the header in place and returns it open for the copying,
// or null with the temp removed.
DFileHandle create_temp(const std::string &tmp, int64_t file_size, const std::vector<uint8_t> &raw)
{
  DFileHandle h = dfile_open(tmp.c_str(), DF_WRITE | DF_CREATE | DF_QUIET);
  if (!h)
    return nullptr;
  bool ok = true;
  // Writing the last four bytes first stretches the file to its final length, and the gap reads as
  // zeros. The header must come second: in a pack that is little more than its header, it may
  // overlap these four bytes.
  if (file_size >= 4)
    ok = write_zeros_at(h, file_size - 4, 4);
  ok = ok && seek(h, 0) && dfile_write(h, raw.data(), int(raw.size())) == int(raw.size());
  if (!ok)
  {
    dfile_close(h);
    dfile_erase(tmp.c_str());
    return nullptr;
  }
  return h;
}

// Renames TMP over PATH; on failure the old file stays and TMP goes.
bool replace_file(const std::string &tmp, const std::string &path)
{
  if (dfile_rename(tmp.c_str(), path.c_str()))
    return true;
  logerr("failed to replace %s", path.c_str());
  dfile_erase(tmp.c_str());
  return false;
}

int64_t pack_size(const GrpPackInfo &g) { return g.fileSize; }
int64_t pack_size(const DxpPackInfo &d) { return d.packSize; }

// Index of the old pack at the same path, ignoring ASCII case, or -1. It holds only until the next
// removal from the list, so run_phase looks it up anew for each pack.
template <class List>
int same_named(const List &old, const std::string &path)
{
  for (int i = 0; i < int(old.size()); i++)
    if (ascii_stricmp(old[i]->path.c_str(), path.c_str()) == 0)
      return i;
  return -1;
}

struct PhaseCtx
{
  Progress &progress;
  Counters &c;
  bool dryRun;
  char *buf;
};

// One phase over the new packs of a kind; UNITS copies the resources or textures of one pack and answers
// false when cancelled. Answers false when cancelled.
template <class List, class Units>
bool run_phase(List &fresh, List &old, PhaseCtx &ctx, Units &&units)
{
  Counters &c = ctx.c;
  // The total has to be known before the first report, because progress is measured against the
  // whole phase.
  c.phaseTotal = 0;
  for (auto &p : fresh)
    c.phaseTotal += pack_size(*p);

  OldFiles files;
  for (auto &np : fresh)
  {
    if (ctx.progress.cancelled())
      return false;
    const int64_t size = pack_size(*np);
    const std::string tmp = np->path + TEMP_SUFFIX;

    bool damaged = false;
    if (installed_is_identical(np->path, np->raw, damaged))
    {
      debug("skipping identical %s", np->path.c_str());
      // Removes a temp that an interrupted run may have left behind. The old pack stays in the
      // list here, since its file is unchanged and can still supply later packs.
      dfile_erase(tmp.c_str());
      c.identical += size;
      c.processed += size;
      ctx.progress.report(c);
      c.total += size;
      continue;
    }
    if (damaged)
      debug("damaged %s", np->path.c_str());

    int same = same_named(old, np->path);
    DFileHandle th = nullptr;
    if (!ctx.dryRun)
    {
      th = create_temp(tmp, size, np->raw);
      if (!th)
      {
        // The run goes on without this pack: its size enters the total but not the reused bytes,
        // so it shows up as download. The installed file and its list entry stay usable as a
        // source.
        logerr("failed to create temp: %s", tmp.c_str());
        c.total += size;
        continue;
      }
    }
    // The header came with the new image and needs no download, so it counts as reused, in a dry
    // run too.
    c.reused += int64_t(np->raw.size());
    c.processed += int64_t(np->raw.size());

    if (!units(*np, same, th, files))
    {
      if (th)
      {
        // Only the pack in progress is lost on a cancel; packs already renamed stay new.
        dfile_close(th);
        dfile_erase(tmp.c_str());
      }
      return false;
    }

    // the same-named pack is about to be replaced and serves no later pack
    if (same >= 0)
    {
      // The handle is closed before the rename below, which on Windows could otherwise fail on an
      // open target. A dry run drops the pack as well, so that its figures match those of a real
      // run.
      files.drop(same);
      old.erase(old.begin() + same);
    }
    if (th)
    {
      // Buffered write errors can surface as late as this, so the old pack is replaced only after
      // a successful flush.
      bool flushed = dfile_flush(th) == 0;
      dfile_close(th);
      if (flushed)
        replace_file(tmp, np->path);
      else
      {
        logerr("failed to replace %s", np->path.c_str());
        dfile_erase(tmp.c_str());
      }
    }
    c.total += size;
    ctx.progress.report(c);
  }
  return true;
}

// Fills the resources of one new pack. Those without a match keep the zeros of the temp but still
// count as processed, so progress moves on. TH is null in a dry run, hence the test of dryRun
// before any write.
bool patch_grp(GrpPackInfo &np, GrpPackList &old, int same, DFileHandle th, OldFiles &files, PhaseCtx &ctx)
{
  Counters &c = ctx.c;
  for (int j = 0; j < int(np.res.size()); j++)
  {
    if (ctx.progress.cancelled())
      return false;
    const GrpPackInfo::Res &r = np.res[j];
    const char *name = np.resName(j);
    bool source_ok = true;
    int p = -1, k = -1;
    // a resource without a name has nothing to match by
    if (name && findReusableRes(old, same, name, r.size, p, k))
    {
      // Opened in a dry run too, so that a source that cannot be opened is not counted as reuse.
      DFileHandle oh = files.get(old, p);
      if (!oh)
        source_ok = false;
      else if (ctx.dryRun)
        c.reused += r.size;
      else if (copy_range(oh, old[p]->res[k].ofs, th, r.ofs, r.size, ctx.buf))
        c.reused += r.size;
      else
        write_zeros_at(th, r.ofs, r.size);
    }
    if (source_ok)
    {
      c.processed += r.size;
      ctx.progress.report(c);
    }
  }
  return true;
}

// Like patch_grp, but each texture also accounts for the padding that follows it, and an old
// texture of another packed size is still copied in part.
bool patch_dxp(DxpPackInfo &np, DxpPackList &old, int same, DFileHandle th, OldFiles &files, PhaseCtx &ctx)
{
  Counters &c = ctx.c;
  const int count = int(np.tex.size());
  for (int t = 0; t < count; t++)
  {
    if (ctx.progress.cancelled())
      return false;
    const DxpPackInfo::Tex &x = np.tex[t];
    const std::string plain = dxp_plain_tex_name(x.name);
    const int64_t end = x.ofs + x.packedSize;
    // Bytes up to the next multiple of 8; the last texture has none. With ofs 100 and packedSize
    // 30 the end is 130, so pad is 6 and n is 36. The outer remainder turns 8 into 0 for an end
    // already aligned.
    const int64_t pad = t + 1 < count ? (8 - end % 8) % 8 : 0;
    const int64_t n = pad + x.packedSize;
    bool source_ok = true;
    int p = -1, k = -1;
    if (findReusableTex(old, same, plain.c_str(), x.header, x.packedSize, p, k))
    {
      DFileHandle oh = files.get(old, p);
      if (!oh)
        source_ok = false;
      else
      {
        const DxpPackInfo::Tex &ox = old[p]->tex[k];
        // another packed size is copied as far as it goes but is no proven reuse
        const bool same_size = ox.packedSize == x.packedSize;
        if (ctx.dryRun)
        {
          if (same_size)
            c.reused += n;
        }
        else
        {
          // For an old size of 20 and a new one of 30, 20 bytes are copied and the remaining 10
          // are zeroed together with the padding. Taking the smaller size keeps the copy inside
          // both textures.
          const int64_t m = std::min(ox.packedSize, x.packedSize);
          if (copy_range(oh, ox.ofs, th, x.ofs, m, ctx.buf))
          {
            if (write_zeros_at(th, x.ofs + m, pad + (x.packedSize - m)) && same_size)
              c.reused += n;
          }
          else
            write_zeros_at(th, x.ofs, m);
        }
      }
    }
    if (source_ok)
    {
      c.processed += n;
      ctx.progress.report(c);
    }
  }
  return true;
}

// Mounts IMG at MOUNT_POINT for one list load; the image wins over disk files of the same name.
bool load_list_from_image(VromfsImage *img, const std::string &mount_point, const std::string &list_path,
  const std::string &res_folder, GrpPackList &grp, DxpPackList &dxp, bool header_only, IGameResPatchProgressBar *bar)
{
  char mp[DFILE_PATH_BUF];
  snprintf(mp, sizeof(mp), "%s", mount_point.c_str());
  uint8_t prio = img->priority;
  // Raised only while the image is mounted and restored afterwards. The old and new images use the
  // same mount point, so each must be removed before the other is loaded.
  img->priority = 1;
  add_vromfs(img, true, mp);
  bool ok = loadResPackList(list_path.c_str(), res_folder.c_str(), grp, dxp, header_only, bar);
  remove_vromfs(img);
  img->priority = prio;
  return ok;
}

void free_image(VromfsImage *&img)
{
  if (img)
    default_allocator->deallocate(img);
  img = nullptr;
}

// Uses the same temp and rename steps as the packs, so a failed write leaves the installed header
// image as it was.
bool write_header_image(const std::string &path, const void *data, int size)
{
  const std::string tmp = path + TEMP_SUFFIX;
  DFileHandle h = dfile_open(tmp.c_str(), DF_WRITE | DF_CREATE | DF_QUIET);
  if (!h)
  {
    logerr("failed to replace %s", path.c_str());
    return false;
  }
  bool ok = dfile_write(h, data, size) == size && dfile_flush(h) == 0;
  dfile_close(h);
  if (!ok)
  {
    logerr("failed to replace %s", path.c_str());
    dfile_erase(tmp.c_str());
    return false;
  }
  return replace_file(tmp, path);
}
} // namespace

// The first pack holding the name decides: if its size differs the answer is false, even if a
// later pack has a fitting one. The out values still name the find in that case; they are -1 only
// when the name is unknown.
bool findReusableRes(GrpPackList &old, int preferred, const char *name, int64_t new_size, int &out_pack, int &out_res)
{
  out_pack = -1;
  out_res = -1;
  if (preferred >= 0 && preferred < int(old.size()))
  {
    int k = old[preferred]->findRes(name);
    if (k >= 0)
    {
      out_pack = preferred;
      out_res = k;
    }
  }
  if (out_res < 0)
  {
    for (int i = 0; i < int(old.size()); i++)
    {
      // Already searched above. With preferred at -1 this skips nothing.
      if (i == preferred)
        continue;
      int k = old[i]->findRes(name);
      if (k >= 0)
      {
        out_pack = i;
        out_res = k;
        debug("moved res: %s  sz=%d", name, new_size);
        break;
      }
    }
  }
  if (out_res < 0)
  {
    debug("new res: %s  sz=%d", name, new_size);
    return false;
  }
  return old[out_pack]->res[out_res].size == new_size;
}

// Searches in the same order as findReusableRes, but the packed size is only logged. A true result
// can thus come with another packed size, which patch_dxp has to compare itself.
bool findReusableTex(DxpPackList &old, int preferred, const char *plain_name, const uint8_t *new_tex_header,
  int64_t new_packed_size, int &out_pack, int &out_tex)
{
  out_pack = -1;
  out_tex = -1;
  if (preferred >= 0 && preferred < int(old.size()))
  {
    int t = old[preferred]->findTexByPlainName(plain_name);
    if (t >= 0)
    {
      out_pack = preferred;
      out_tex = t;
    }
  }
  if (out_tex < 0)
  {
    for (int i = 0; i < int(old.size()); i++)
    {
      if (i == preferred)
        continue;
      int t = old[i]->findTexByPlainName(plain_name);
      if (t >= 0)
      {
        out_pack = i;
        out_tex = t;
        debug("moved tex: %s  sz=%d", plain_name, new_packed_size);
        break;
      }
    }
  }
  if (out_tex < 0)
  {
    debug("new tex: %s  sz=%d", plain_name, new_packed_size);
    return false;
  }
  const uint8_t *oh = old[out_pack]->tex[out_tex].header;
  return dxp_tex_width(oh) == dxp_tex_width(new_tex_header) && dxp_tex_height(oh) == dxp_tex_height(new_tex_header) &&
         dxp_tex_format(oh) == dxp_tex_format(new_tex_header);
}

int patch_update_game_resources(const char *root, const void *new_vromfs, int new_vromfs_sz, const char *mount,
  IGameResPatchProgressBar *bar, bool dry_run, const char *cache_fn, const char *res_list_fn)
{
  Progress progress(bar);
  progress.stage(0);
  // Null strings become empty ones, as std::string and strcmp below must not get null.
  root = root ? root : "";
  mount = mount ? mount : "";
  cache_fn = cache_fn ? cache_fn : "";
  res_list_fn = res_list_fn ? res_list_fn : "";
  debug(
    "patch_update_game_resources%s\n    root=<%s>\n    new_vfomfs_sz=%d\n    mount=<%s>\n    cache_fn=<%s> res_list_fn=<%s>\n",
    dry_run ? " [DRY RUN]" : "", root, new_vromfs_sz, mount, cache_fn, res_list_fn);

  VromfsImage *new_img = new_vromfs && new_vromfs_sz > 0 ? load_vromfs_from_memory(new_vromfs, new_vromfs_sz, default_allocator)
                                                         : nullptr;
  if (!new_img)
  {
    logerr("failed to load new VROMFS ptr=%p sz=%d", new_vromfs, new_vromfs_sz);
    return -1;
  }
  const std::string res_folder = std::string(root) + "/" + mount;
  const std::string old_hdr = res_folder + "/" + cache_fn;
  const std::string list_path = res_folder + "/" + res_list_fn;
  // With root "game", the mount "res" gives "game/", while "extra" gives "game/extra/".
  const std::string mount_point = strcmp(mount, "res") == 0 ? std::string(root) + "/" : res_folder + "/";

  VromfsImage *old_img = load_vromfs_dump(old_hdr.c_str(), default_allocator, nullptr, nullptr, DF_QUIET);
  if (!old_img)
  {
    // Not an error: without the old image there is no base to patch from, so nothing is changed
    // and 0 percent is reported.
    logwarn("failed to load old VROMFS %s", old_hdr.c_str());
    free_image(new_img);
    return 0;
  }

  GrpPackList old_grp, new_grp;
  DxpPackList old_dxp, new_dxp;
  // The old packs are read from their own files, the new ones below from the headers in the new
  // image, as their data is not on disk yet.
  if (!load_list_from_image(old_img, mount_point, list_path, res_folder, old_grp, old_dxp, false, bar))
  {
    logerr("can't load old packs");
    free_image(old_img);
    free_image(new_img);
    return -1;
  }
  if (!load_list_from_image(new_img, mount_point, list_path, res_folder, new_grp, new_dxp, true, bar))
  {
    logerr("can't load new pack headers");
    free_image(old_img);
    free_image(new_img);
    return -1;
  }
  // The lists outlive the images because each pack keeps its own raw bytes and its table pointers
  // lead into those.
  free_image(old_img);
  free_image(new_img);

  std::vector<char> buf(COPY_BUF_SIZE);
  // Separate counters for each phase, since processed and phaseTotal belong to one stage of the
  // bar. The copy buffer is shared, as the phases run one after the other.
  Counters grp, dxp;
  progress.stage(1);
  PhaseCtx grp_ctx{progress, grp, dry_run, buf.data()};
  if (!run_phase(new_grp, old_grp, grp_ctx, [&](GrpPackInfo &np, int same, DFileHandle th, OldFiles &files) {
        return patch_grp(np, old_grp, same, th, files, grp_ctx);
      }))
    return -1;
  progress.stage(2);
  PhaseCtx dxp_ctx{progress, dxp, dry_run, buf.data()};
  if (!run_phase(new_dxp, old_dxp, dxp_ctx, [&](DxpPackInfo &np, int same, DFileHandle th, OldFiles &files) {
        return patch_dxp(np, old_dxp, same, th, files, dxp_ctx);
      }))
    return -1;
  progress.stage(3);

  // Comes after both phases, so a cancelled run keeps the old image and can be repeated; packs it
  // had already replaced are then found identical.
  if (!dry_run && !write_header_image(old_hdr, new_vromfs, new_vromfs_sz))
    return -1;

  // What is neither reused nor identical has to be fetched: a total of 1000 with 600 reused and
  // 150 identical leaves 250 to download and gives 75 percent.
  const int64_t grp_dl = grp.total - grp.reused - grp.identical;
  const int64_t dxp_dl = dxp.total - dxp.reused - dxp.identical;
  const int64_t total = grp.total + dxp.total;
  const int64_t good = grp.reused + grp.identical + dxp.reused + dxp.identical;
  const int percent = share_percent(good, total);
  debug("patch_update_game_resources results:\n"
        "    GRP (total/reused/ident)  %11lld / %11lld / %11lld\n"
        "    DxP (total/reused/ident)  %11lld / %11lld / %11lld\n"
        "    Reuse    (GRP/DxP/total)  %3lld%% / %3lld%% / %3lld%%\n"
        "    Download (GRP+DxP=total)  %11lld + %11lld = %11lld\n"
        "    %s\n",
    grp.total, grp.reused, grp.identical, dxp.total, dxp.reused, dxp.identical,
    int64_t(share_percent(grp.reused + grp.identical, grp.total)), int64_t(share_percent(dxp.reused + dxp.identical, dxp.total)),
    int64_t(percent), grp_dl, dxp_dl, grp_dl + dxp_dl, dry_run ? "NO DATA CHANGED" : "FILES UPDATED");
  return percent;
}

int patch_update_game_resources_from_file(const char *root, const char *new_vromfs_fn, const char *mount,
  IGameResPatchProgressBar *bar, bool dry_run, const char *cache_fn, const char *res_list_fn)
{
  DFileHandle h = new_vromfs_fn ? dfile_open(new_vromfs_fn, DF_READ | DF_QUIET) : nullptr;
  int64_t len = h ? int64_t(dfile_length(h)) : -1;
  debug("new_vromfs_fn=%s handle=%d  sz=%d\n", new_vromfs_fn ? new_vromfs_fn : "", h ? int(intptr_t(h)) : -1, len);
  if (!h)
    return -1;
  // Checked before the buffer is allocated. The limit also fits an int, so the casts of len below
  // lose nothing.
  if (len < 0 || len > GAMERES_MAX_IMAGE_FILE_SIZE)
  {
    dfile_close(h);
    return -1;
  }
  std::vector<char> data((size_t)len);
  bool ok = dfile_read(h, data.data(), int(len)) == int(len);
  dfile_close(h);
  if (!ok)
    return -1;
  // An empty file gets this far and is then refused for its zero size, which gives -1 as well.
  return patch_update_game_resources(root, data.data(), int(len), mount, bar, dry_run, cache_fn, res_list_fn);
}
