// zipsign: signs, checks and packs launcher packages (zip files with the signature in their comment).
#include "tools/zipsign/zipSigner.h"
#include "launcher/base/zipSign.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/typedFormat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

// The stream decides the exit status: help that was asked for goes to stdout and gives 0, help
// after an error goes to stderr and gives 2.
static int usage(FILE *out)
{
  fprintf(out, "usage: zipsign sign PACKAGE KEY.pem\n"
               "       zipsign verify PACKAGE [--pubkey PUB.pem]\n"
               "       zipsign pack FOLDER OUT KEY.pem\n"
               "\n"
               "  sign     write the RSA/SHA-256 signature of PACKAGE into its zip comment\n"
               "  verify   check the signature, against the launcher's built-in key or PUB.pem\n"
               "  pack     zip every file under FOLDER (relative paths, sorted) into OUT and sign it\n"
               "  --help   show this text\n"
               "\n"
               "Exit status: 0 done, 1 failed, 2 bad usage.\n");
  return out == stdout ? 0 : 2;
}

// A null arg leaves out the ": " as well, so the line ends after the message.
static int bad_usage(const char *what, const char *arg)
{
  fprintf(stderr, "zipsign: %s%s%s\n", what, arg ? ": " : "", arg ? arg : "");
  return usage(stderr);
}

// The signature code reports through the engine log: its lines are the tool's messages.
static int log_to_stderr(int, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  char buf[4096];
  format_typed(buf, sizeof(buf), fmt, args, count);
  size_t n = strlen(buf);
  // Some log messages end in a newline and others do not. Stripping them here leaves each with the
  // one added below.
  while (n && buf[n - 1] == '\n')
    buf[--n] = 0;
  fprintf(stderr, "zipsign: %s\n", buf);
  // A nonzero answer does not hold the line back from the log itself.
  return 1;
}

static int cmd_sign(const char *package, const char *key)
{
  // The length counts the signature prefix too, so 0 can only mean failure. The reason has by then
  // come out through the log hook.
  size_t len = signZipFile(package, key);
  if (!len)
  {
    fprintf(stderr, "zipsign: couldn't sign %s\n", package);
    return 1;
  }
  printf("%s signed (%zu bytes of comment)\n", package, len);
  return 0;
}

static int cmd_verify(const char *package, const char *pubkey_path)
{
  bool ok;
  if (pubkey_path)
  {
    std::ifstream in(pubkey_path, std::ios::binary);
    if (!in)
    {
      fprintf(stderr, "zipsign: couldn't read %s\n", pubkey_path);
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The key is handed over as PEM text, not as a path. The result shows in the exit status, and
    // this function prints nothing about it.
    ok = verifyZipFileWithKey(package, text.str());
  }
  else
    ok = verifyZipFile(package);
  return ok ? 0 : 1;
}

// False, after a line naming it, when PATH (an existing one only, with MUST_EXIST false) is no regular
// file: a folder cannot be read as one, a FIFO would hold the reader or writer until its other end comes.
static bool regular_file(const char *path, bool must_exist = true)
{
  struct stat st;
  if (stat(path, &st) != 0)
  {
    // pack creates OUT, so a missing file is fine there. Other errors, such as a folder that may
    // not be searched, still refuse the path.
    if (!must_exist && errno == ENOENT)
      return true;
    fprintf(stderr, "zipsign: couldn't read %s: %s\n", path, strerror(errno));
    return false;
  }
  if (S_ISREG(st.st_mode))
    return true;
  fprintf(stderr, "zipsign: couldn't use %s: %s\n", path, S_ISDIR(st.st_mode) ? "it is a folder" : "it is no regular file");
  return false;
}

int main(int argc, char **argv)
{
  // Set before any command runs, or the reasons for a failure would not reach stderr.
  set_log_hook(log_to_stderr);
  std::vector<const char *> args;
  const char *pubkey = nullptr;
  // Options may stand before or after the command. They act in the order given, so --help ends the
  // run before later arguments are looked at. A lone "-" counts as a plain argument, and the last
  // --pubkey wins.
  for (int i = 1; i < argc; i++)
  {
    const char *a = argv[i];
    if (!strcmp(a, "--help") || !strcmp(a, "-h"))
      return usage(stdout);
    if (!strcmp(a, "--pubkey"))
    {
      if (i + 1 >= argc)
        return bad_usage("missing value of", a);
      pubkey = argv[++i];
    }
    else if (a[0] == '-' && a[1])
      return bad_usage("unknown option", a);
    else
      args.push_back(a);
  }
  if (args.empty())
    return bad_usage("missing command", nullptr);
  std::string cmd = args[0];
  if (pubkey && cmd != "verify")
    return bad_usage("--pubkey is an option of verify only", nullptr);
  if (cmd == "sign")
  {
    // The count includes the command itself: "sign" and its two paths make 3.
    if (args.size() != 3)
      return bad_usage("sign takes PACKAGE KEY.pem", nullptr);
    return regular_file(args[1]) && regular_file(args[2]) ? cmd_sign(args[1], args[2]) : 1;
  }
  if (cmd == "verify")
  {
    if (args.size() != 2)
      return bad_usage("verify takes PACKAGE", nullptr);
    return regular_file(args[1]) && (!pubkey || regular_file(pubkey)) ? cmd_verify(args[1], pubkey) : 1;
  }
  if (cmd == "pack")
  {
    if (args.size() != 4)
      return bad_usage("pack takes FOLDER OUT KEY.pem", nullptr);
    // The key is checked before packing, so a wrong key path is refused while an existing OUT is
    // still untouched.
    if (!regular_file(args[2], false) || !regular_file(args[3]))
      return 1;
    std::string error;
    if (!packZipFolder(args[1], args[2], error))
    {
      fprintf(stderr, "zipsign: %s\n", error.c_str());
      return 1;
    }
    // Signing changes the finished zip in place, so it has to wait until packZipFolder has closed
    // OUT.
    return cmd_sign(args[2], args[3]);
  }
  return bad_usage("unknown command", args[0]);
}
