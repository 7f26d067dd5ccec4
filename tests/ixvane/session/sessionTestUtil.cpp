/*
 * Sets up what a session test runs against: a shared certificate set, a local HTTPS server,
 * session settings aimed at it and a scratch folder. SetUp gets the certificates before it starts
 * the server, saves the current settings, then replaces them. makeSession comes after that and has
 * the session accept the test CA. TearDown lets the session go while the server still runs, then
 * restores the settings and deletes the folder.
 */
#include "ixvane/base/ixFs.h"
#include <gtest/gtest.h>
#include "tests/ixvane/session/sessionTestUtil.h"

#include <arpa/inet.h>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Every test runs in a process of its own: the certificates are made once per build
// folder (under a lock) and remade when a day old, as they are valid for two.
const webstub::Pki &testPki()
{
  static webstub::Pki pki;
  static bool made = [] {
    std::string d = std::string(SK_BIN_DIR) + "/../test-pki-session";
    std::string lockPath = d + ".lock";
    int fd = open(lockPath.c_str(), O_CREAT | O_RDWR, 0600);
    // The exclusive lock waits for another test process that is making the set, so the age check
    // below never looks at a folder still being filled.
    if (fd < 0 || flock(fd, LOCK_EX) != 0)
      return false;
    struct stat st;
    // The marker is written after the certificates, so a run that stopped halfway leaves none and
    // the next one starts over.
    std::string done = d + "/complete";
    bool fresh = stat(done.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 24 * 3600;
    bool ok;
    if (fresh)
    {
      pki.dir = d;
      pki.caCert = d + "/testca.crt";
      pki.serverCert = d + "/server.crt";
      pki.serverKey = d + "/server.key";
      ok = true;
    }
    else
    {
      IxFs::removeTree(IxPath(d), false);
      ok = webstub::makeTestPki(d, pki) && writeFile(done, "");
    }
    flock(fd, LOCK_UN);
    close(fd);
    return ok;
  }();
  EXPECT_TRUE(made);
  return pki;
}

int closedPort()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // The zero-filled address asks for port 0, so the kernel picks a free port and getsockname reads
  // it back.
  bind(fd, (sockaddr *)&a, sizeof(a));
  getsockname(fd, (sockaddr *)&a, &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool writeFile(const std::string &path, const std::string &data)
{
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first in the condition, so the file is closed even after a short write, and a
  // failed final flush counts as failure.
  return fclose(f) == 0 && ok;
}

std::string makeTempFolder()
{
  IxPath d = IxFs::newTempPath();
  IxFs::createFolders(d);
  return d.str();
}

void SessionTest::SetUp()
{
  const auto &pki = testPki();
  server.reset(new webstub::Server(pki.serverCert, pki.serverKey));
  ASSERT_NE(0, server->start());
  saved = IxSessionSettings::current();
  IxSessionSettings s = saved;
  std::string here = "127.0.0.1:" + std::to_string(server->port());
  s.masterHost = s.authHost = s.apiHost = s.ssoHost = s.purchaseHost = s.webHost = here;
  // Fail-backs go nowhere off the machine: a closed local port unless a test says otherwise.
  s.failbackIp = s.masterFailbackIp = "127.0.0.1:" + std::to_string(closedPort());
  IxSessionSettings::set(s);
  dir = makeTempFolder();
}

IxSession *SessionTest::makeSession(const char *client)
{
  session = static_cast<IxSession *>(IxSession::create(client));
  const char *ca[] = {"*", testPki().caCert.c_str()};
  EXPECT_EQ(0u, session->setOptionList(14, ca, 2));
  return session;
}

void SessionTest::TearDown()
{
  if (session)
    session->release();
  session = nullptr;
  server->stop();
  IxSessionSettings::set(saved);
  IxFs::removeTree(IxPath(dir), false);
}
