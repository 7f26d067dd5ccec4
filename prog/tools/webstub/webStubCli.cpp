// Helpers of the webstub command line: the PKI, the request log, body files and body placeholders.
// The log hook runs under the server's lock, so its lines never interleave.
#include "tools/webstub/webStubCli.h"
#include "ixvane/base/ixParser.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace webstub
{
// Checks run from "does not exist" to "wrong kind" to "too large", so the first reason found is
// the one reported. stat follows symbolic links, so a link to a regular file passes.
std::string cliFileProblem(const std::string &path, long long limit)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return strerror(errno);
  if (S_ISDIR(st.st_mode))
    return "it is a folder";
  if (!S_ISREG(st.st_mode))
    return "it is no regular file";
  // A negative limit turns the size check off. A file of exactly the limit passes. The shift turns
  // bytes into MiB: 64 << 20 bytes is reported as "64 MiB".
  if (limit >= 0 && st.st_size > limit)
    return "it is larger than " + std::to_string(limit >> 20) + " MiB";
  return "";
}

bool cliMakePki(const std::string &dir, std::string &cert, std::string &key)
{
  Pki pki;
  if (!makeTestPki(dir, pki))
  {
    fprintf(stderr, "webstub: cannot make the test PKI in %s\n", dir.c_str());
    return false;
  }
  cert = pki.serverCert;
  key = pki.serverKey;
  return true;
}

bool cliLogRequests(Server &srv, const std::string &path)
{
  struct stat st;
  // A path that does not exist passes here, since the append mode below creates the file.
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
  {
    // a FIFO would hold the open until a reader comes
    fprintf(stderr, "webstub: cannot open log %s: %s\n", path.c_str(),
      S_ISDIR(st.st_mode) ? "it is a folder" : "it is no regular file");
    return false;
  }
  // The hook is a std::function, which has to be copyable, so its copies share the file and the
  // last one to go closes it. shared_ptr runs a custom deleter for a null pointer too, hence the
  // test before fclose.
  std::shared_ptr<FILE> f(fopen(path.c_str(), "ab"), [](FILE *fp) {
    if (fp)
      fclose(fp);
  });
  if (!f)
  {
    fprintf(stderr, "webstub: cannot open log %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  // The hook runs under the server's lock, so lines never interleave.
  srv.onRequest([f](const Recorded &r) {
    std::string line = "{\"method\":";
    IxJsoner::writeString(line, r.method);
    line += ",\"target\":";
    IxJsoner::writeString(line, r.target);
    line += ",\"body\":";
    IxJsoner::writeString(line, r.body);
    line += "}\n";
    fwrite(line.data(), 1, line.size(), f.get());
    // Flushed per request, so a test can read the line while the server is still running.
    fflush(f.get());
  });
  return true;
}

bool cliReadBodyFile(const std::string &path, Reply &rep)
{
  std::string problem = cliFileProblem(path);
  if (!problem.empty())
  {
    fprintf(stderr, "webstub: cannot read body file %s: %s\n", path.c_str(), problem.c_str());
    return false;
  }
  FILE *f = fopen(path.c_str(), "rb");
  std::string body;
  char buf[65536];
  size_t n = 0;
  while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0)
    body.append(buf, n);
  bool ok = f && !ferror(f);
  // Saved before fclose, which may change errno.
  int err = errno;
  if (f)
    fclose(f);
  if (!ok)
  {
    fprintf(stderr, "webstub: cannot read body file %s: %s\n", path.c_str(), strerror(err));
    return false;
  }
  // Set only after the whole file was read, so a failed read leaves the reply as it was.
  rep.body = body;
  return true;
}

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty: it would match at every step and the loop
// would not end.
static void replaceAll(std::string &s, const std::string &what, const std::string &with)
{
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

Handler cliExpandBody(const Server &srv, const Reply &rep)
{
  // The handler keeps a pointer, so the server must outlive it. Port and URL are asked for at each
  // request because the port is not known until the server has started, and routes may be set
  // before that.
  const Server *server = &srv;
  return [server, rep](const Recorded &) {
    Reply r = rep;
    std::string base = server->url("");
    replaceAll(r.body, "{port}", std::to_string(server->port()));
    replaceAll(r.body, "{base}", base);
    for (auto &h : r.headers)
    {
      replaceAll(h.second, "{port}", std::to_string(server->port()));
      replaceAll(h.second, "{base}", base);
    }
    return r;
  };
}
Handler cliEchoRequest(const Reply &rep)
{
  return [rep](const Recorded &r) {
    Reply out = rep;
    std::string j = "{\"method\":";
    IxJsoner::writeString(j, r.method);
    j += ",\"target\":";
    IxJsoner::writeString(j, r.target);
    j += ",\"headers\":[";
    // Headers go out as pairs in an array, not as an object, so repeated names and their order
    // survive.
    for (size_t i = 0; i < r.headers.size(); i++)
    {
      j += i ? ",[" : "[";
      IxJsoner::writeString(j, r.headers[i].first);
      j += ",";
      IxJsoner::writeString(j, r.headers[i].second);
      j += "]";
    }
    j += "],\"body\":";
    IxJsoner::writeString(j, r.body);
    j += "}";
    out.body = j;
    out.contentType = "application/json";
    return out;
  };
}
} // namespace webstub
