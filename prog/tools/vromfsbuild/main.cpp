// vromfsbuild: packs a folder into a vromfs image.
#include "tools/vromfsbuild/vromfsBuild.h"
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Parses the command line into a VromfsBuildOptions and two paths, then runs collect, build and
// write as one chain that stops at the first failure. Option values are checked while the
// arguments are walked, but limits that depend on the packing wait until the walk is over, since
// options may come in either order. The name-map and signature files are read whole during the
// walk. Help exits with 0, a failed read, build or write with 1, and a bad command line with 2.
static int usage(FILE *out = stderr)
{
  fprintf(out, "usage: vromfsbuild [options] <folder> <image>\n"
               "Packs every file below <folder> into a vromfs image; entries are named by\n"
               "their path below the folder. Links to files inside the folder are stored\n"
               "under their own names; a link leading outside it is an error; links to\n"
               "folders are not followed.\n"
               "  --pack stored|zlib|zstd   body packing (default stored)\n"
               "  --level N                 compression level (zlib 0 to 9, zstd 1 to 22)\n"
               "  --vrfx                    write the extended header (\"VRFx\")\n"
               "  --version N               version in the extended header (implies --vrfx)\n"
               "  --flags N                 flags in the extended header (implies --vrfx)\n"
               "  --target PC|and|iOS       target bytes (default PC)\n"
               "  --no-md5                  leave out the MD5 tail\n"
               "  --namemap FILE            add FILE as the shared name-map file\n"
               "  --signature FILE          append FILE as the signature\n"
               "  --help                    show this text\n");
  return out == stdout ? 0 : 2;
}

// A bad option or value is named before the usage text.
static int bad_usage(const char *what, const char *arg)
{
  // The null case serves messages that concern no single argument. The result is the 2 of usage(),
  // so main can return this call directly.
  if (arg)
    fprintf(stderr, "vromfsbuild: %s: %s\n", what, arg);
  else
    fprintf(stderr, "vromfsbuild: %s\n", what);
  return usage();
}

// The whole of a regular file: a folder, FIFO or device is refused before it is read (a FIFO would hold
// the open), and no stream error throws.
static bool read_all(const char *path, std::string &out, std::string &why)
{
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below
  // gets its chance to refuse it.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
  {
    why = strerror(errno);
    return false;
  }
  struct stat st;
  // The type is asked of the open descriptor, not of the path, so the file that is judged is the
  // one that is read.
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode))
  {
    why = S_ISDIR(st.st_mode) ? "it is a folder" : "it is no regular file";
    ok = false;
  }
  out.clear();
  char buf[65536];
  while (ok)
  {
    // A read broken off by a signal is repeated, and 0 bytes mean the end of the file. On an error
    // OUT may hold the part read so far, so callers use it only after a true result.
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      why = strerror(errno), ok = false;
    else if (n == 0)
      break;
    else
      out.append(buf, size_t(n));
  }
  close(fd);
  return ok;
}

int main(int argc, char **argv)
{
  VromfsBuildOptions opt;
  const char *args[2] = {nullptr, nullptr};
  // Counts the paths seen so far. A lone "-" counts as a path too, because the option test below
  // asks for a second character.
  int positional = 0;
  for (int i = 1; i < argc; i++)
  {
    const char *a = argv[i];
    // Takes the next argument and moves i past it, so the loop doesn't see it again. It is taken
    // even when it looks like an option: "--signature --no-md5" reads a file named "--no-md5".
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (!strcmp(a, "--help") || !strcmp(a, "-h"))
      return usage(stdout);
    if (!strcmp(a, "--pack"))
    {
      const char *v = value();
      if (!v)
        return bad_usage("missing value of", a);
      if (!strcmp(v, "stored"))
        opt.pack = VromfsPack::Stored;
      else if (!strcmp(v, "zlib"))
        opt.pack = VromfsPack::Zlib;
      else if (!strcmp(v, "zstd"))
        opt.pack = VromfsPack::Zstd;
      else
        return bad_usage("unknown --pack value (stored, zlib or zstd)", v);
    }
    else if (!strcmp(a, "--level") || !strcmp(a, "--version") || !strcmp(a, "--flags"))
    {
      const char *v = value();
      if (!v)
        return bad_usage("missing value of", a);
      char *end;
      errno = 0;
      // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8. errno is cleared first because
      // strtoll reports overflow only through it.
      long long n = strtoll(v, &end, 0);
      // Refuses an empty value, trailing text ("12k" stops at the k) and overflow.
      if (!*v || *end || errno)
        return bad_usage((std::string("not a number for ") + a).c_str(), v);
      // 22 is the wider of the two level limits. The packing may not be known yet, so the tighter
      // zlib limit is tested after the loop.
      long long most = !strcmp(a, "--flags") ? 0xFFFF : !strcmp(a, "--version") ? 0xFFFFFFFFll : 22;
      // Negative numbers are refused, so the -1 that selects the default level can't be given by
      // hand.
      if (n < 0 || n > most)
        return bad_usage((std::string("out of range (0 to ") + std::to_string(most) + ") for " + a).c_str(), v);
      if (!strcmp(a, "--level"))
        opt.level = (int)n;
      else if (!strcmp(a, "--version"))
        opt.extended = true, opt.extVersion = (uint32_t)n;
      else
        opt.extended = true, opt.extFlags = (uint16_t)n;
    }
    else if (!strcmp(a, "--vrfx"))
      opt.extended = true;
    else if (!strcmp(a, "--target"))
    {
      const char *v = value();
      if (!v)
        return bad_usage("missing value of", a);
      if (strcmp(v, "PC") && strcmp(v, "and") && strcmp(v, "iOS"))
        return bad_usage("unknown --target value (PC, and or iOS)", v);
      opt.target = v;
    }
    else if (!strcmp(a, "--no-md5"))
      opt.md5 = false;
    else if (!strcmp(a, "--namemap") || !strcmp(a, "--signature"))
    {
      const char *v = value();
      if (!v)
        return bad_usage("missing value of", a);
      std::string bytes, why;
      // An unreadable file ends the run with 1 and no usage text, since the command line itself
      // was well formed.
      if (!read_all(v, bytes, why))
      {
        fprintf(stderr, "vromfsbuild: option %s: cannot read %s: %s\n", a, v, why.c_str());
        return 1;
      }
      // The separate flag keeps an empty name-map file meaningful: it still becomes an entry. An
      // empty signature file adds nothing to the image.
      if (!strcmp(a, "--namemap"))
        opt.withNameMap = true, opt.nameMap = bytes;
      else
        opt.signature = bytes;
    }
    else if (a[0] == '-' && a[1])
      return bad_usage("unknown option", a);
    else if (positional < 2)
      args[positional++] = a;
    else
      return bad_usage("extra argument", a);
  }
  if (positional != 2)
    return bad_usage("expected <folder> and <image>", nullptr);
  // An unset level is -1 and passes both this test and the next.
  if (opt.pack == VromfsPack::Zlib && opt.level > 9)
    return bad_usage("--level out of range for zlib (0 to 9)", std::to_string(opt.level).c_str());
  // zstd itself takes level 0 as a request for its own default, so 0 is refused here instead of
  // quietly packing at another level.
  if (opt.pack == VromfsPack::Zstd && opt.level == 0)
    return bad_usage("--level out of range for zstd (1 to 22)", "0");

  std::vector<VromfsBuildFile> files;
  std::string image, err;
  // The order matters: the image is complete in memory before the output file is opened, so a
  // failed collect or build leaves an existing image untouched. ERR holds the message of the one
  // step that failed.
  if (!vromfs_collect_folder(args[0], files, &err) || !vromfs_build_image(std::move(files), opt, image, &err) ||
      !vromfs_write_file(args[1], image, &err))
  {
    fprintf(stderr, "vromfsbuild: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
