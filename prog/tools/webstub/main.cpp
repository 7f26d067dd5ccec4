// webstub: serves the routes of a JSON file on 127.0.0.1 until killed (format in README.md).
#include "ixvane/base/ixParser.h"
#include "tools/webstub/webStub.h"
#include "tools/webstub/webStubCli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Runs a local HTTP or HTTPS server whose replies come from a JSON route list, a served folder or
// both. main checks the options and files first, builds the server, registers the routes, installs
// the signal handlers and only then starts listening and prints the port. After that it loops once
// a second or on a signal, rereading routes and printing byte totals. The handlers do nothing but
// set the two flags here, and the loop does the work, because printing or allocating inside a
// signal handler is not allowed.
static volatile sig_atomic_t quit = 0;
// Signals that arrive before the loop looks at the flag merge into one reread.
static volatile sig_atomic_t reload = 0;

static const char usageText[] = "usage: webstub ROUTES.json [--port N] [--cert FILE --key FILE | --pki DIR] [--log FILE]\n"
                                "       webstub --serve DIR [--rate BPS] [ROUTES.json] [--port N] [...]\n"
                                "Serves the routes of ROUTES.json on 127.0.0.1 until SIGINT or SIGTERM and prints\n"
                                "\"PORT n\" once it listens. --port 0 (the default) takes a free port; --cert and\n"
                                "--key (PEM files) make it serve HTTPS; --pki DIR makes test certificates in DIR and\n"
                                "serves HTTPS with them (CA: DIR/testca.crt); --log FILE appends one JSON line per\n"
                                "request. --serve DIR serves DIR's files at their relative paths (Range requests,\n"
                                "404 when missing), at most BPS bytes per second in all with --rate; it prints\n"
                                "\"served PATH OFFSET BYTES\" after each file reply (\" cut\" when it broke off) and\n"
                                "\"total BYTES\" each second the count grew. SIGHUP reads ROUTES.json again (its\n"
                                "routes replace those of the same method and path; \"RELOADED\" once done).\n"
                                "See prog/tools/webstub/README.md.\n"
                                "Exit status: 0 stopped by a signal, 1 failed, 2 bad usage.\n";

// FMT must hold exactly one %s. Messages without an argument pass "%s" as the format and the text
// as ARG.
static int usageError(const char *fmt, const char *arg)
{
  fprintf(stderr, "webstub: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\n%s", usageText);
  return 2;
}

// A port is a whole decimal number 0-65535; anything else is refused, not truncated.
static bool parsePort(const char *s, int &port)
{
  // Five characters keep strtol far from overflow. Leading zeros count: "00080" is port 80,
  // "000080" is refused.
  if (!*s || strlen(s) > 5)
    return false;
  for (const char *p = s; *p; p++)
    if (*p < '0' || *p > '9')
      return false;
  long v = strtol(s, nullptr, 10);
  // Five digits can still be too large, as 70000 is.
  if (v > 65535)
    return false;
  port = int(v);
  return true;
}

// Holds a parsed route until the whole list has proved good, so that a fault in a later route
// leaves the server unchanged.
struct RouteEntry
{
  std::string method, path;
  webstub::Handler handler;
};

// The routes of CFG (read from ROUTES_FILE); false after a message naming the faulty route.
static bool readRoutes(const webstub::Server &srv, const IxJson &cfg, const std::string &routesFile, std::vector<RouteEntry> &out)
{
  // Counted from 1 for the messages. After a failure OUT still holds the routes before the faulty
  // one, and both callers drop it.
  size_t n = 0;
  for (auto &r : cfg.root.arrayItems())
  {
    n++;
    if (!r.isObject() || !r.get("path").isString())
    {
      fprintf(stderr, "webstub: %s: route %zu is not an object with a \"path\" text\n", routesFile.c_str(), n);
      return false;
    }
    webstub::Reply rep;
    rep.status = r.hasKey("status") ? int(r.get("status").asInt()) : 200;
    rep.body = r.get("body").asString();
    if (r.hasKey("contentType"))
      rep.contentType = r.get("contentType").asString();
    rep.delayMs = int(r.get("delayMs").asInt());
    rep.generatedSize = uint64_t(r.get("size").asInt());
    rep.generatedPrefix = r.get("prefix").asString();
    // Only a JSON true switches this on; a number or a text such as "true" counts as off. The echo
    // field is read the same way.
    rep.chunked = r.get("chunked").isBool() && r.get("chunked").asBool();
    if (r.hasKey("location"))
      rep.headers.push_back({"Location", r.get("location").asString()});
    if (r.hasKey("headers"))
    {
      // One flag gathers both faults, a value that is no list and a malformed pair, so they share
      // one message. An empty list is accepted.
      bool ok = r.get("headers").isArray();
      if (ok)
        for (auto &h : r.get("headers").arrayItems())
        {
          if (!h.isArray() || h.arrayItems().size() != 2 || !h.arrayItems()[0].isString() || !h.arrayItems()[1].isString())
          {
            ok = false;
            break;
          }
          rep.headers.push_back({h.arrayItems()[0].asString(), h.arrayItems()[1].asString()});
        }
      if (!ok)
      {
        fprintf(stderr, "webstub: %s: route %zu: \"headers\" is not a list of [name, value] texts\n", routesFile.c_str(), n);
        return false;
      }
    }
    // Called while the routes are loaded, and a failure rejects the whole list, not just this
    // route.
    if (r.hasKey("bodyFile") && !webstub::cliReadBodyFile(r.get("bodyFile").asString(), rep))
      return false;
    bool echo = r.get("echo").isBool() && r.get("echo").asBool();
    // A route without a method is stored under "*". The echo field decides which of the two
    // handlers is built from the same reply.
    out.push_back({r.hasKey("method") ? r.get("method").asString() : "*", r.get("path").asString(),
      echo ? webstub::cliEchoRequest(rep) : webstub::cliExpandBody(srv, rep)});
  }
  return true;
}

// Reads ROUTES_FILE again: its routes replace those of the same method and path. A file that fails to
// read leaves every route as it was.
static void reloadRoutes(webstub::Server &srv, const std::string &routesFile)
{
  IxJson cfg;
  std::vector<RouteEntry> routes;
  // The tests run from the file itself to its JSON to the single routes, and the server is touched
  // only in the last branch.
  std::string problem = webstub::cliFileProblem(routesFile, webstub::ROUTES_FILE_LIMIT);
  if (!problem.empty())
    fprintf(stderr, "webstub: cannot read routes from %s: %s; routes kept\n", routesFile.c_str(), problem.c_str());
  else if (!cfg.loadFile(routesFile) || !cfg.root.isArray())
    fprintf(stderr, "webstub: cannot read routes from %s (a JSON array of route objects); routes kept\n", routesFile.c_str());
  else if (!readRoutes(srv, cfg, routesFile, routes))
    fprintf(stderr, "webstub: routes kept\n");
  else
  {
    // Routes are only set, never taken out: one that was deleted from the file goes on being
    // served.
    for (RouteEntry &e : routes)
      srv.route(e.method, e.path, std::move(e.handler));
    printf("RELOADED\n");
    // stdout is block buffered when it goes to a pipe, so without the flush a waiting reader would
    // not see the line.
    fflush(stdout);
  }
}

int main(int argc, char **argv)
{
  int port = 0;
  std::string routesFile, cert, key, pkiDir, logFile, serveDir;
  uint64_t rate = 0;
  for (int i = 1; i < argc; i++)
  {
    const char *a = argv[i];
    if (!strcmp(a, "--help") || !strcmp(a, "-h"))
    {
      fputs(usageText, stdout);
      return 0;
    }
    // Options listed here are known to have a following argument, which is what makes each
    // argv[++i] below valid. A new option with a value has to be added here as well.
    bool valued = !strcmp(a, "--port") || !strcmp(a, "--cert") || !strcmp(a, "--key") || !strcmp(a, "--pki") ||
                  !strcmp(a, "--log") || !strcmp(a, "--serve") || !strcmp(a, "--rate");
    if (valued && i + 1 >= argc)
      return usageError("option %s needs a value", a);
    if (!strcmp(a, "--port"))
    {
      if (!parsePort(argv[++i], port))
        return usageError("bad port '%s' (a number 0-65535)", argv[i]);
    }
    else if (!strcmp(a, "--cert"))
      cert = argv[++i];
    else if (!strcmp(a, "--key"))
      key = argv[++i];
    else if (!strcmp(a, "--pki"))
      pkiDir = argv[++i];
    else if (!strcmp(a, "--log"))
      logFile = argv[++i];
    else if (!strcmp(a, "--serve"))
      serveDir = argv[++i];
    else if (!strcmp(a, "--rate"))
    {
      const char *v = argv[++i];
      char *end = nullptr;
      errno = 0;
      unsigned long long r = strtoull(v, &end, 10);
      // strtoull accepts a minus sign and wraps, so "-1" would become the largest rate; the last
      // test refuses it. Empty text, trailing characters and overflow are caught by the others.
      if (!*v || *end || errno || *v == '-')
        return usageError("bad byte rate '%s' for --rate", v);
      rate = r;
    }
    else if (a[0] == '-' && a[1])
      return usageError("unknown option '%s'", a);
    else if (routesFile.empty())
      routesFile = a;
    else
      return usageError("unexpected argument '%s'", a);
  }
  if (routesFile.empty() && serveDir.empty())
    return usageError("%s", "no routes file given");
  // A rate of 0 counts as not given and passes without --serve.
  if (rate && serveDir.empty())
    return usageError("%s", "--rate needs --serve");
  if (!serveDir.empty())
  {
    struct stat st;
    // stat follows links, so a link to a folder is accepted.
    if (stat(serveDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
      fprintf(stderr, "webstub: cannot serve %s: not a folder\n", serveDir.c_str());
      return 1;
    }
  }
  // True when exactly one of the two is set.
  if (cert.empty() != key.empty())
    return usageError("%s", "--cert and --key go together");
  if (!pkiDir.empty() && !cert.empty())
    return usageError("%s", "--pki replaces --cert and --key");

  for (const std::string *f : {&routesFile, &cert, &key})
  {
    // a missing certificate or key is told where it is opened
    struct stat st;
    // The routes file is judged even when it is missing; the pointer comparison tells it from the
    // other two. An empty path means the option was not given and is skipped.
    bool judged = !f->empty() && (f == &routesFile || stat(f->c_str(), &st) == 0);
    std::string problem = judged ? webstub::cliFileProblem(*f, f == &routesFile ? webstub::ROUTES_FILE_LIMIT : -1) : "";
    if (!problem.empty())
    {
      fprintf(stderr, "webstub: cannot read %s: %s\n", f->c_str(), problem.c_str());
      return 1;
    }
  }
  IxJson cfg;
  // With --serve alone an empty list stands in, so the loops over the routes below need no special
  // case.
  if (routesFile.empty())
    cfg.parse(std::string("[]"));
  else if (!cfg.loadFile(routesFile) || !cfg.root.isArray())
  {
    fprintf(stderr, "webstub: cannot read routes from %s (a JSON array of route objects)\n", routesFile.c_str());
    return 1;
  }
  // Must come before the test of cert below: that is how --pki leads to HTTPS. The option check
  // above has made sure that both paths are still empty here.
  if (!pkiDir.empty() && !webstub::cliMakePki(pkiDir, cert, key))
    return 1;
  if (!cert.empty())
  {
    // An empty text means that the pair is usable. Asking before the server is built gives a clear
    // message in place of a failed start.
    std::string err = webstub::certificateError(cert, key);
    if (!err.empty())
    {
      fprintf(stderr, "webstub: %s\n", err.c_str());
      return 1;
    }
  }
  // From here on each early return has to delete the server first.
  webstub::Server *srv = cert.empty() ? new webstub::Server : new webstub::Server(cert, key);
  // One echo route is enough to switch this on for the whole server, and it is done before the
  // server starts.
  for (auto &r : cfg.root.arrayItems())
    if (r.isObject() && r.get("echo").isBool() && r.get("echo").asBool())
      srv->keepWireOrder(); // echoed headers in the order they came
  if (!logFile.empty() && !webstub::cliLogRequests(*srv, logFile))
  {
    delete srv;
    return 1;
  }
  std::vector<RouteEntry> routes;
  if (!readRoutes(*srv, cfg, routesFile, routes))
  {
    delete srv;
    return 1;
  }
  // Registered only after the whole list was read, and before start, so the first request already
  // finds its route.
  for (RouteEntry &e : routes)
    srv->route(e.method, e.path, std::move(e.handler));
  if (!serveDir.empty())
  {
    srv->serveFolder(serveDir, rate);
    // The casts match %llu whatever type uint64_t is on the platform. Each line is flushed so that
    // a reader on a pipe can follow along.
    srv->onServed([](const std::string &path, uint64_t offset, uint64_t bytes, bool cut) {
      printf("served %s %llu %llu%s\n", path.c_str(), (unsigned long long)offset, (unsigned long long)bytes, cut ? " cut" : "");
      fflush(stdout);
    });
  }
  // Before the port is announced, so that a signal sent once it is seen is never lost.
  signal(SIGINT, [](int) { quit = 1; });
  signal(SIGTERM, [](int) { quit = 1; });
  // Installed even without a routes file, because the default action of SIGHUP would end the
  // process.
  signal(SIGHUP, [](int) { reload = 1; });
  // Cleared so that a leftover error from earlier calls is not reported as the reason for a failed
  // start.
  errno = 0;
  int p = srv->start(port);
  if (!p)
  {
    // Saved at once, since the fprintf below may change errno.
    int e = errno;
    fprintf(stderr, "webstub: cannot listen on 127.0.0.1:%d%s%s\n", port, e ? ": " : "", e ? strerror(e) : "");
    delete srv;
    return 1;
  }
  // Prints the port that start returned, not the one asked for, which is 0 when a free one was
  // wanted.
  printf("PORT %d\n", p);
  fflush(stdout);
  uint64_t shown = 0;
  while (!quit)
  {
    if (reload)
    {
      // Cleared before the reread, so that a SIGHUP arriving during it causes another one and is
      // not lost.
      reload = 0;
      if (!routesFile.empty())
        reloadRoutes(*srv, routesFile);
    }
    // A signal that lands between the tests above and this call doesn't cut the sleep short, but
    // is still seen within about a second.
    sleep(1); // a signal ends it early
    if (serveDir.empty())
      continue;
    // Compared with the last printed value, so an idle server prints nothing.
    uint64_t now = srv->bytesServed();
    if (now != shown)
    {
      printf("total %llu\n", (unsigned long long)now);
      fflush(stdout);
      shown = now;
    }
  }
  srv->stop();
  delete srv;
  return 0;
}
