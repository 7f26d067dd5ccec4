// The test PKI: two CAs, server leaves for 127.0.0.1 and localhost (one of them expired), one with a wrong
// name and a client certificate, made with the openssl command. Tests only: keys are unprotected.
#include "tools/webstub/webStub.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace webstub
{
// Builds a throwaway certificate tree in one folder by running openssl through the shell.
// makeTestPki first creates two self-signed authorities, then has each leaf signed by one of them,
// and last fills the caller's Pki with the paths. The steps share nothing but files in that
// folder, found by name: a leaf called server becomes server.key, server.csr and server.crt. A
// step that fails, by exit status or by a failed write, ends the chain and makes the whole call
// return false.
static bool run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

static bool writeText(const std::string &path, const std::string &text)
{
  std::ofstream f(path);
  f << text;
  return bool(f);
}

// Signs a leaf with the authority named by ca, whose .crt and .key must already be in the folder.
// An empty sans leaves the subjectAltName line out altogether, which is how the client certificate
// is made.
static bool leaf(const std::string &dir, const std::string &name, const std::string &ca, const std::string &sans,
  const char *usage)
{
  std::string ext = dir + "/" + name + ".ext";
  if (!writeText(ext, "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=" +
                        std::string(usage) + "\n" + (sans.empty() ? "" : "subjectAltName=" + sans + "\n")))
    return false;
  std::string k = dir + "/" + name + ".key", csr = dir + "/" + name + ".csr", c = dir + "/" + name + ".crt";
  // The request has to succeed first, since the signing step reads its .csr. The first signing by
  // an authority creates its serial file and later ones count it up, so leaves of one authority
  // get different serials.
  return run("openssl req -new -newkey rsa:2048 -nodes -keyout " + k + " -out " + csr + " -subj /CN=" + name) &&
         run("openssl x509 -req -in " + csr + " -CA " + dir + "/" + ca + ".crt -CAkey " + dir + "/" + ca +
             ".key -CAcreateserial -days 2 -out " + c + " -extfile " + ext);
}

static bool authority(const std::string &dir, const std::string &name)
{
  return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name +
             ".crt -subj /CN=" + name +
             " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

// A leaf of the test CA for 127.0.0.1 and localhost whose validity ended in 2020: "openssl ca"
// takes fixed dates, which "x509 -req" cannot.
static bool expiredLeaf(const std::string &dir)
{
  std::string db = dir + "/expired.db", cnf = dir + "/expired.cnf";
  mkdir(db.c_str(), 0700);
  // "openssl ca" keeps its records in files: the index, empty at first, and a starting serial must
  // exist before it runs.
  if (!writeText(db + "/index.txt", "") || !writeText(db + "/serial", "01\n") ||
      !writeText(cnf, "[ca]\ndefault_ca = test\n[test]\ndatabase = " + db + "/index.txt\nnew_certs_dir = " + db +
                        "\nserial = " + db +
                        "/serial\ndefault_md = sha256\npolicy = any\nx509_extensions = leaf\n"
                        "[any]\ncommonName = supplied\n[leaf]\nbasicConstraints = CA:FALSE\n"
                        "subjectAltName = IP:127.0.0.1,DNS:localhost\nextendedKeyUsage = serverAuth\n"))
    return false;
  std::string k = dir + "/expired.key", csr = dir + "/expired.csr";
  return run("openssl req -new -newkey rsa:2048 -nodes -keyout " + k + " -out " + csr + " -subj /CN=expired") &&
         run("openssl ca -batch -config " + cnf + " -cert " + dir + "/testca.crt -keyfile " + dir + "/testca.key -in " + csr +
             " -out " + dir + "/expired.crt -startdate 20200101000000Z -enddate 20200201000000Z");
}

bool makeTestPki(const std::string &dir, Pki &out)
{
  mkdir(dir.c_str(), 0700);
  out.dir = dir;
  if (!authority(dir, "testca") || !authority(dir, "strangerca"))
    return false;
  if (!leaf(dir, "server", "testca", "IP:127.0.0.1,DNS:localhost", "serverAuth") ||
      !leaf(dir, "stranger", "strangerca", "IP:127.0.0.1,DNS:localhost", "serverAuth") ||
      !leaf(dir, "wrongname", "testca", "DNS:wrong.invalid", "serverAuth") || !leaf(dir, "client", "testca", "", "clientAuth") ||
      !expiredLeaf(dir))
    return false;
  // The paths are set only once all the files have been made; after a failure just out.dir is
  // filled in.
  out.caCert = dir + "/testca.crt";
  out.serverCert = dir + "/server.crt";
  out.serverKey = dir + "/server.key";
  out.strangerCert = dir + "/stranger.crt";
  out.strangerKey = dir + "/stranger.key";
  out.wrongNameCert = dir + "/wrongname.crt";
  out.wrongNameKey = dir + "/wrongname.key";
  out.expiredCert = dir + "/expired.crt";
  out.expiredKey = dir + "/expired.key";
  out.clientCert = dir + "/client.crt";
  out.clientKey = dir + "/client.key";
  return true;
}
} // namespace webstub
