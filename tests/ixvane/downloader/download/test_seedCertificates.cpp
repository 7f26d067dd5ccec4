// ixd with an https web seed whose certificate is refused: the run ends with exit 1 and its "error"
// line names the TLS library's reason and the host; with --ca-file of the seed's CA the files arrive
// byte for byte. The probe that asks a seed why tells a refusal, a certificate that verifies and a
// handshake that did not end in time apart.
#include "tests/ixvane/downloader/download/downloadFixture.h"

#include "ixvane/downloader/ixdTlsProbe.h"
#include "tests/testUtil/loopbackSocket.h"

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace dltest;

namespace
{
// The package's files as routes of an https server: the engine asks ranges of each.
void serveOverTls(webstub::Server &srv, const Package &pkg)
{
  for (auto &[path, bytes] : pkg.files)
    srv.route("GET", "/" + pkg.project + "/" + pkg.version + "/" + pkg.torrentName + "/" + path,
      webstub::Reply::text(bytes, 200, "application/octet-stream"));
}
} // namespace

TEST(SeedCertificates, RefusedCertificateIsNamedAndTheRightCaFileDownloads)
{
  testutil::TempFolder pkiDir{"sk_pki"};
  webstub::Pki pki;
  ASSERT_TRUE(webstub::makeTestPki(pkiDir.path, pki));
  struct Run
  {
    const char *what;
    std::string cert, key;
    bool caFile;
    std::string reason; // in the error line; empty: the download finishes
    Package pkg;
    std::unique_ptr<webstub::Server> seed;
    std::unique_ptr<Child> down;
    std::vector<std::string> lines;
    int rc = -2;
    std::string folder;
  };
  Run runs[] = {
    {"no CA file", pki.serverCert, pki.serverKey, false, "it is not signed by a trusted CA"},
    {"wrong CA", pki.strangerCert, pki.strangerKey, true, "it is not signed by a trusted CA"},
    {"expired", pki.expiredCert, pki.expiredKey, true, "it has expired (certificate has expired)"},
    {"wrong host", pki.wrongNameCert, pki.wrongNameKey, true, "it is made out for another host"},
    {"right CA file", pki.serverCert, pki.serverKey, true, ""},
  };
  std::mt19937 rng{uint32_t(getpid())};
  const int base = 30000 + int(rng() % 20000);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < std::size(runs); i++)
  {
    Run &r = runs[i];
    r.pkg.files["a.bin"] = content(300000, 7 + uint32_t(i));
    r.pkg.files["sub/b.bin"] = content(70000, 17 + uint32_t(i));
    ASSERT_TRUE(r.pkg.build());
    r.seed = std::make_unique<webstub::Server>(r.cert, r.key);
    serveOverTls(*r.seed, r.pkg);
    ASSERT_GT(r.seed->start(), 0);
    r.folder = r.pkg.install("inst/game");
    // The good seed's run may meet no timer: on a loaded machine its first bytes can take longer than
    // the refused runs' two seconds.
    const bool good = r.reason.empty();
    std::vector<std::string> rest = {"--seed-url", r.seed->url(""), "--no-source-after", good ? "60" : "2", "--give-up",
      good ? "120" : "4"};
    if (r.caFile)
      rest.insert(rest.end(), {"--ca-file", pki.caCert});
    rest.insert(rest.end(), {"download", "game", r.folder});
    const int ports = base + 10 * int(i);
    r.down = std::make_unique<Child>(ixdArgs(r.pkg.dir / "reg", std::to_string(ports) + "-" + std::to_string(ports + 9), rest));
    readers.emplace_back([&r] {
      std::string l;
      while (r.down->line(l))
        r.lines.push_back(l);
      r.rc = r.down->wait();
    });
  }
  for (std::thread &t : readers)
    t.join();
  for (Run &r : runs)
  {
    SCOPED_TRACE(r.what);
    std::vector<std::string> errors = withPrefix(r.lines, "error ");
    if (r.reason.empty())
    {
      EXPECT_EQ(r.rc, 0);
      EXPECT_TRUE(errors.empty()) << errors.front();
      EXPECT_TRUE(r.pkg.identical(r.folder));
      continue;
    }
    EXPECT_EQ(r.rc, 1);
    // The no-source notice names the certificate; the give-up line ends the run.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].rfind("error 8 no usable source answered for 4 seconds", 0), 0u) << errors[1];
    EXPECT_EQ(errors[0].rfind("error 8 no usable source for ", 0), 0u) << errors[0];
    // A seed that has not answered a handshake by the notice (the test's own server, slow under a
    // sanitizer on a loaded machine) has not failed: the notice says so and names no reason.
    const std::string seed = "127.0.0.1:" + std::to_string(r.seed->port());
    if (errors[0].find(seed + " has not answered yet") != std::string::npos)
    {
      EXPECT_EQ(errors[0].find("every web seed failed"), std::string::npos) << errors[0];
      EXPECT_NE(r.down->errors().find("Couldn't ask " + seed +
                                      " why its certificate is refused: it did not finish the TLS "
                                      "handshake in time"),
        std::string::npos)
        << errors[0];
      continue;
    }
    EXPECT_NE(errors[0].find("the TLS certificate of 127.0.0.1 was refused: " + r.reason), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("check the computer's clock and network"), std::string::npos) << errors[0];
  }
}

TEST(SeedCertificates, ProbeTellsARefusalAVerifiedCertificateAndNoAnswerApart)
{
  testutil::TempFolder pkiDir{"sk_pki"};
  webstub::Pki pki;
  ASSERT_TRUE(webstub::makeTestPki(pkiDir.path, pki));
  // The probe trusts what the engine does: the file SSL_CERT_FILE names (ixd's --ca-file sets it).
  const char *before = getenv("SSL_CERT_FILE");
  const std::string kept = before ? before : "";
  setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
  // Accepts connections into its backlog and never answers a handshake.
  uint16_t silentPort = 0;
  const int silent = testutil::bindLoopback(SOCK_STREAM, silentPort, 8);
  ASSERT_GE(silent, 0);
  const uint16_t closedPort = testutil::freeLoopbackPort();
  struct Row
  {
    const char *what;
    std::string cert, key; // empty: no server of ours
    std::string url;       // when no server of ours
    int boundMs;
    IxdCertificateAnswer::Kind kind;
    std::string text;
  } rows[] = {
    {"stranger", pki.strangerCert, pki.strangerKey, "", 120000, IxdCertificateAnswer::REFUSED,
      "the TLS certificate of 127.0.0.1 was refused: it is not signed by a trusted CA"},
    {"expired", pki.expiredCert, pki.expiredKey, "", 120000, IxdCertificateAnswer::REFUSED,
      "the TLS certificate of 127.0.0.1 was refused: it has expired"},
    {"wrong name", pki.wrongNameCert, pki.wrongNameKey, "", 120000, IxdCertificateAnswer::REFUSED,
      "the TLS certificate of 127.0.0.1 was refused: it is made out for another host"},
    {"verifies", pki.serverCert, pki.serverKey, "", 120000, IxdCertificateAnswer::VERIFIED, ""},
    {"never answers", "", "", "https://127.0.0.1:" + std::to_string(silentPort) + "/game", 300, IxdCertificateAnswer::UNANSWERED,
      ""},
    {"closed port", "", "", "https://127.0.0.1:" + std::to_string(closedPort) + "/game", 120000, IxdCertificateAnswer::NONE, ""},
    {"plain http", "", "", "http://127.0.0.1:" + std::to_string(silentPort) + "/game", 300, IxdCertificateAnswer::NONE, ""},
  };
  for (Row &r : rows)
  {
    SCOPED_TRACE(r.what);
    std::unique_ptr<webstub::Server> srv;
    if (!r.cert.empty())
    {
      srv = std::make_unique<webstub::Server>(r.cert, r.key);
      ASSERT_GT(srv->start(), 0);
      r.url = srv->url("/game");
    }
    const IxdCertificateAnswer a = ixdCertificateAnswer(r.url, ixdSteadyMs() + uint64_t(r.boundMs));
    EXPECT_EQ(a.kind, r.kind) << a.text;
    EXPECT_EQ(a.text.rfind(r.text, 0), 0u) << a.text;
    if (r.text.empty())
    {
      EXPECT_EQ(a.text, "");
    }
  }
  // Asked together, the findings name the refusal and the host that did not answer.
  webstub::Server stranger(pki.strangerCert, pki.strangerKey);
  ASSERT_GT(stranger.start(), 0);
  const std::string silentUrl = "https://127.0.0.1:" + std::to_string(silentPort) + "/game";
  const IxdCertificateFindings found = ixdCertificateRefusals({silentUrl, stranger.url("/game")}, 10000);
  EXPECT_EQ(found.refused.rfind("the TLS certificate of 127.0.0.1 was refused: it is not signed by a trusted CA", 0), 0u)
    << found.refused;
  EXPECT_EQ(found.unanswered, "127.0.0.1:" + std::to_string(silentPort));
  close(silent);
  if (before)
    setenv("SSL_CERT_FILE", kept.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

// A seed that takes the connection and never answers the handshake has not failed by the no-source
// notice: the notice names it as not answered, and the give-up still ends the run.
TEST(SeedCertificates, SeedThatNeverAnswersItsHandshakeIsNotCalledFailed)
{
  uint16_t silentPort = 0;
  const int silent = testutil::bindLoopback(SOCK_STREAM, silentPort, 8);
  ASSERT_GE(silent, 0);
  Package pkg;
  pkg.files["a.bin"] = content(100000, 3);
  ASSERT_TRUE(pkg.build());
  const std::string folder = pkg.install("inst/game");
  std::mt19937 rng{uint32_t(getpid())};
  const int ports = 30000 + int(rng() % 20000);
  Child down(ixdArgs(pkg.dir / "reg", std::to_string(ports) + "-" + std::to_string(ports + 9),
    {"--seed-url", "https://127.0.0.1:" + std::to_string(silentPort) + "/", "--no-source-after", "2", "--give-up", "4",
      "download", "game", folder}));
  std::vector<std::string> lines;
  for (std::string l; down.line(l);)
    lines.push_back(l);
  EXPECT_EQ(down.wait(), 1);
  close(silent);
  const std::vector<std::string> errors = withPrefix(lines, "error ");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("error 8 no usable source for ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("127.0.0.1:" + std::to_string(silentPort) + " has not answered yet"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[0].find("every web seed failed"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1].rfind("error 8 no usable source answered for 4 seconds", 0), 0u) << errors[1];
}
