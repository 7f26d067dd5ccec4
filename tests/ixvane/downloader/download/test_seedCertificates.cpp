// ixd with an https web seed whose certificate is refused: the run ends with exit 1 and its "error"
// line names the TLS library's reason and the host; with --ca-file of the seed's CA the files arrive
// byte for byte.
#include "tests/ixvane/downloader/download/downloadFixture.h"

#include <atomic>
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
    EXPECT_NE(errors[0].find("the TLS certificate of 127.0.0.1 was refused: " + r.reason), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("check the computer's clock and network"), std::string::npos) << errors[0];
  }
}
