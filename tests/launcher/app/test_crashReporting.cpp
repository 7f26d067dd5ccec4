// Crash reporting of the launcher in forked children: each way to crash leaves one dump in the log folder, a
// report of the reporter's command line beside it, the crash counter on a UDP listener and exit status 1.
#include "engine2/base/debugLog.h"
#include "engine2/base/fatalError.h"
#include "engine2/startup/commandLine.h"
#include "launcher/base/launcherBuildSettings.h"
#include "launcher/app/crashReport.h"
#include "launcher/app/crashReporting.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/launcherStats.h"
#include "ixvane/base/ixLog.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using testutil::readFile;

std::vector<std::string> filesEnding(const std::string &folder, const std::string &suffix)
{
  std::vector<std::string> out;
  if (DIR *d = opendir(folder.c_str()))
  {
    while (dirent *e = readdir(d))
    {
      std::string n = e->d_name;
      if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

bool copyExecutable(const std::string &from, const std::string &to, mode_t mode)
{
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  return chmod(to.c_str(), mode) == 0;
}

// A UDP socket on 127.0.0.1 and an ephemeral port.
struct UdpListener
{
  int fd = -1;
  int port = 0;
  UdpListener()
  {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpListener() { close(fd); }
  // Every datagram that arrives within MS of the last.
  std::vector<std::string> drain(int ms = 300)
  {
    std::vector<std::string> out;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) > 0)
    {
      char buf[2048];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0)
        break;
      out.emplace_back(buf, size_t(n));
    }
    return out;
  }
};

void storeArgs(const std::vector<std::string> &args)
{
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  store_command_line_args(int(args.size()), argv.data());
}

struct CrashRun
{
  int status = -1;
  std::vector<std::string> dumps;
  Json::Value report;
  std::vector<std::string> datagrams;
  std::string stderrText;
};

// In a child: the log in LOGS, the reporter REPORTER, statistics to the listener, the launcher's command
// line ARGS, crash reporting set up, then CRASH (which may use the child's pid through the pipe).
CrashRun crashChild(const testutil::TempFolder &tmp, const std::string &reporter, const std::vector<std::string> &args,
  const std::function<void()> &crash, bool kill_from_outside = false, bool expect_report = true)
{
  UdpListener udp;
  std::string logs = tmp.folder("logs");
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0)
  {
    close(ready[0]);
    int err = open((tmp / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    start_debug_log((logs + "/run.clog").c_str());
    storeArgs(args);
    launcher().seams.crashReporter = reporter;
    launcherBuildSettings().statsdHost = "127.0.0.1:" + std::to_string(udp.port);
    launcher().values.id = "";
    setupCrashReporting();
    if (write(ready[1], "r", 1) != 1)
      _exit(3);
    crash();
    for (;;)
      pause();
  }
  close(ready[1]);
  char c;
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  if (kill_from_outside)
    kill(pid, SIGSEGV);
  CrashRun r;
  waitpid(pid, &r.status, 0);
  r.dumps = filesEnding(logs, ".dmp");
  r.datagrams = udp.drain();
  r.stderrText = readFile(tmp / "stderr.txt");
  // The reporter is not waited for by the launcher: give it time (a busy machine may take seconds).
  for (int i = 0; expect_report && i < 2000 && filesEnding(logs, ".report.json").empty(); i++)
    usleep(10000);
  std::vector<std::string> reports = filesEnding(logs, ".report.json");
  if (reports.size() == 1)
  {
    usleep(20000);
    Json::Reader().parse(readFile(logs + "/" + reports[0]), r.report);
  }
  return r;
}

std::string reporterIn(const testutil::TempFolder &tmp, mode_t mode = 0755)
{
  std::string to = tmp.folder("bundle/Contents/MacOS") + "/raravoro";
  copyExecutable(std::string(SK_BIN_DIR) + "/crashreporter", to, mode);
  return to;
}

#if !defined(__SANITIZE_ADDRESS__)
std::vector<std::string> argvOf(const Json::Value &report)
{
  std::vector<std::string> out;
  for (const Json::Value &v : report["argv"])
    out.push_back(v.asString());
  return out;
}
#endif
} // namespace

TEST(CrashReporting, BuildIdAndQuotedArguments)
{
  EXPECT_STREQ(crashreport::makeBuildId("May 23 2022", "18:07:38").str(), "2022May23180738");
  EXPECT_STREQ(crashreport::makeBuildId("Jun  5 2023", "01:02:03").str(), "2023Jun5010203");
  EXPECT_STREQ(crashreport::quotedArgument("/a b/c").str(), "\\\"/a b/c\\\"");
  EXPECT_STREQ(crashreport::quotedArgument("-x").str(), "-x");
}

TEST(CrashReporting, UnsafeOrMissingReporterIsRefused)
{
  testutil::TempFolder tmp("sk_crashrep");
  struct Case
  {
    const char *name;
    mode_t mode; // 0: not made
    bool folder;
    bool accepted;
  } cases[] = {
    {"ok", 0755, false, true},
    {"missing", 0, false, false},
    {"group-writable", 0775, false, false},
    {"world-writable", 0757, false, false},
    {"not executable", 0644, false, false},
    {"a folder", 0755, true, false},
  };
  for (const Case &c : cases)
  {
    std::string p = tmp / c.name;
    if (c.folder)
      mkdir(p.c_str(), c.mode);
    else if (c.mode)
    {
      tmp.file(c.name, "#!/bin/sh\n");
      chmod(p.c_str(), c.mode);
    }
    EXPECT_EQ(checkedCrashReporter(p), c.accepted ? p : "") << c.name;
  }
}

TEST(CrashReporting, ReporterCommandLineFollowsTheTableAndNeverOverflows)
{
  storeArgs({"/b/L.app/Contents/MacOS/L", "-add_file_to_report", "/f/one", "-add_file_to_report=", "-folder", "/my games/x",
    "-auth_token", "s3cret"});
  crashreport::ProductInfo info = crashreport::ProductInfo::filled();
  info.productName = "Launcher";
  info.version = "0.9.4.253";
  crashreport::Config config;
  config.reporterPath = "raravoro";
  config.userAgent = "KH";
  config.logFile = "/l/run.clog";
  config.crashType = "Exception";
  config.lang = "en-US";
  config.systemId = "mac_X";
  config.dumpFolder = "/tmp/";
  crashreport::install(std::move(info), std::move(config));
  ASSERT_TRUE(crashreport::is_installed());
  crashreport::set_uid(18446744073709551615ull);
  crashreport::set_env("stage");
  crashreport::add_file("/f/two");
  crashreport::add_file("");
  crashreport::add_file("/f/gone");
  crashreport::remove_file("/f/gone");
  crashreport::ProductInfo update;
  update.productName = "KH";
  crashreport::update_product_info(update);

  const char *argv[crashreport::MAX_REPORTER_ARGS];
  int n = crashreport::buildReporterArgs("/tmp/", "ID", argv, crashreport::MAX_REPORTER_ARGS);
  std::vector<std::string> got(argv, argv + n);
  const crashreport::ProductInfo *p = crashreport::installedProduct();
  std::vector<std::string> want = {"raravoro", "--Version", "0.9.4.253", "--ProductName", "KH", "--BuildID", p->buildId.str(),
    "--StartupTime", p->startupTime.str(), "--ReleaseChannel", "rel", "--Hang", "0", "--lang", "en-US", "--log", "/l/run.clog",
    "--silent", "0", "--dump_id", "ID", "--dump_dir", "/tmp/", "--useragent", "KH", "--crashtype", "Exception", "--systemid",
    "mac_X", "--env", "stage", "--uid", "18446744073709551615", "--file", "/f/one", "--file", "/f/two", "--",
    "/b/L.app/Contents/MacOS/L", "-add_file_to_report", "/f/one", "-add_file_to_report=", "-folder", "\\\"/my games/x\\\"",
    "-auth_token", "<redacted>"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(argv[n], nullptr);

  // Far more files than the table holds: whole pairs only, "--" dropped, the null entry kept.
  for (int i = 0; i < 300; i++)
    crashreport::add_file(("/f/" + std::to_string(i)).c_str());
  n = crashreport::buildReporterArgs("/tmp/", "ID", argv, crashreport::MAX_REPORTER_ARGS);
  EXPECT_LE(n, crashreport::MAX_REPORTER_ARGS - 1);
  EXPECT_GE(n, crashreport::MAX_REPORTER_ARGS - 2);
  EXPECT_EQ(argv[n], nullptr);
  int fileAt = 0;
  while (std::string(argv[fileAt]) != "--file")
    fileAt++;
  for (int i = fileAt; i < n; i += 2)
  {
    EXPECT_STREQ(argv[i], "--file");
    ASSERT_LT(i + 1, n);
  }
  crashreport::uninstall();
  EXPECT_FALSE(crashreport::is_installed());
  crashreport::add_file("/x"); // nothing while not installed
  EXPECT_EQ(crashreport::installedConfig(), nullptr);
}

// The address sanitizer handles fatal signals and keeps shadow memory of its own: the deliberate faults
// and dumps of the next two tests would meet its handlers, not only the crash kit's. They are built in
// the other builds only, so the sanitized run has no test that skips.
#if !defined(__SANITIZE_ADDRESS__)
TEST(CrashReporting, EachCrashWritesOneDumpReportsAndCountsIt)
{
  struct Case
  {
    const char *name;
    std::function<void()> crash;
    bool fromOutside;
  } cases[] = {
    {"SIGSEGV from outside", [] {}, true},
    {"engine fatal error", [] { SK_FATAL("broken %s", "thing"); }, false},
    // The watchdog's road: a trap on a thread other than the main one (a timer-driven watchdog cannot run in
    // a child forked after the timers' thread started).
    {"trap on another thread", [] { std::thread([] { __builtin_trap(); }).join(); }, false},
    {"null write", [] { *static_cast<volatile int *>(nullptr) = 1; }, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    testutil::TempFolder tmp("sk_crashrep");
    std::string reporter = reporterIn(tmp);
    std::string added = tmp.file("extra.txt", "x");
    CrashRun r = crashChild(tmp, reporter, {"/b/L", "-add_file_to_report", added, "-folder", "/a b"}, c.crash, c.fromOutside);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    ASSERT_EQ(r.dumps.size(), 1u);
    std::vector<std::string> argv = argvOf(r.report);
    ASSERT_GE(argv.size(), 33u) << r.stderrText;
    EXPECT_EQ(argv[0], reporter);
    EXPECT_EQ(argv[3], "--ProductName");
    EXPECT_EQ(argv[4], "Launcher");
    EXPECT_EQ(argv[20], r.dumps[0].substr(0, 36));
    EXPECT_EQ(argv[22], tmp / "logs/");
    std::vector<std::string> tail(argv.end() - 8, argv.end());
    EXPECT_EQ(tail,
      (std::vector<std::string>{"--file", added, "--", "/b/L", "-add_file_to_report", added, "-folder", "\\\"/a b\\\""}));
    EXPECT_EQ(r.report["dump_size"].asUInt64(), uint64_t(readFile(tmp / ("logs/" + r.dumps[0])).size()));
    ASSERT_EQ(r.datagrams.size(), 1u);
    EXPECT_EQ(r.datagrams[0], "production.launcher.win.on_crash.occurences:1|c");
  }
}

namespace
{
// The system call a thread of this process is in ("257" for openat), "" when it is not in one.
std::string syscallOf(pid_t tid)
{
  std::string text = readFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return text.substr(0, text.find(' '));
}

pid_t heldLockTid = 0;
} // namespace

// A thread crashes inside a log write, holding the log's lock for good: the crash is still dumped, reported
// and counted, the run log still names the dump after what the log had buffered, and the launcher ends.
TEST(CrashReporting, CrashInsideALogWriteStillNamesTheDumpAndEnds)
{
  testutil::TempFolder tmp("sk_crashrep");
  std::string reporter = reporterIn(tmp);
  std::string fatalFile = tmp / "logs/run.clog.fatal";
  CrashRun r = crashChild(tmp, reporter, {"/b/L"}, [&] {
    alarm(120); // a handler that waits for the lock for good must not hang the suite
    debug("Before the crash");
    // The fatal file is opened for each fatal line with the log's lock held; as a FIFO without a reader
    // that open waits, and the thread crashes there.
    if (mkfifo(fatalFile.c_str(), 0600) != 0)
      _exit(4);
    std::thread([] {
      heldLockTid = pid_t(syscall(SYS_gettid));
      logmessage(LOGLEVEL_FATAL, "Held the lock");
    }).detach();
    for (int i = 0; i < 60000 && (!heldLockTid || syscallOf(heldLockTid) != "257"); i++)
      usleep(1000);
    if (!heldLockTid || syscallOf(heldLockTid) != "257")
      _exit(5);
    syscall(SYS_tgkill, getpid(), heldLockTid, SIGSEGV);
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status << " (SIGALRM: the handler waited for the lock)";
  EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.stderrText;
  ASSERT_EQ(r.dumps.size(), 1u);
  EXPECT_NE(readFile(tmp / ("logs/" + r.dumps[0])).find("\nsignal 11\n"), std::string::npos);
  std::string log = readFile(tmp / "logs/run.clog");
  size_t before = log.find("Before the crash\n");
  size_t held = log.find("Held the lock\n");
  size_t line = log.find("Crash dump " + tmp / ("logs/" + r.dumps[0]) + " written\n");
  EXPECT_NE(before, std::string::npos) << log;
  EXPECT_NE(held, std::string::npos) << log;
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_LT(held, line) << log;
  EXPECT_EQ(log.find("Crash dump ", line + 1), std::string::npos) << log;
  EXPECT_FALSE(argvOf(r.report).empty()) << r.stderrText;
  ASSERT_EQ(r.datagrams.size(), 1u);
  EXPECT_EQ(r.datagrams[0], "production.launcher.win.on_crash.occurences:1|c");
}
#endif

TEST(CrashReporting, GroupWritableReporterIsNotStarted)
{
  testutil::TempFolder tmp("sk_crashrep");
  std::string reporter = reporterIn(tmp, 0775);
  CrashRun r = crashChild(
    tmp, reporter, {"/b/L"}, [] { raise(SIGABRT); }, false, false);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.dumps.size(), 1u);
  EXPECT_TRUE(r.report.isNull());
  EXPECT_NE(readFile(tmp / "logs/run.clog").find("Crash reporter " + reporter + " is missing or unsafe, crash reports disabled"),
    std::string::npos);
}

TEST(CrashReporting, ReporterThatCannotRunIsNamedAndTheCrashStillCounts)
{
  testutil::TempFolder tmp("sk_crashrep");
  // Passes the check, but the exec fails: a script whose interpreter does not exist.
  std::string reporter = tmp.file("raravoro", "#!/nonexistent/interpreter\n");
  chmod(reporter.c_str(), 0755);
  CrashRun r = crashChild(
    tmp, reporter, {"/b/L"}, [] { raise(SIGBUS); }, false, false);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  for (int i = 0; i < 2000 && readFile(tmp / "stderr.txt").find("Could not") == std::string::npos; i++)
    usleep(10000);
  EXPECT_NE(readFile(tmp / "stderr.txt").find("Launcher: Could not execute " + reporter + ": (2) "), std::string::npos);
  EXPECT_EQ(r.datagrams.size(), 1u);
}

TEST(CrashReporting, StartupRecordsWaitForTheFinalId)
{
  UdpListener udp;
  launcherBuildSettings().statsdHost = "127.0.0.1:" + std::to_string(udp.port);
  LauncherStatsRecord rec;
  launcher().values.id = "";
  holdStats(rec);
  sendStats(rec, {StatRecord{"on_launcher_start", 1, StatRecord::COUNTER}});
  sendStats(rec, {StatRecord{"on_launcher_start_in_foreground", 1, StatRecord::COUNTER}});
  EXPECT_TRUE(udp.drain(100).empty());
  launcher().values.id = "KHDev";
  initStats(rec);
  ASSERT_TRUE(rec.connected);
  statsdCount("probe"); // the process-wide record is not connected: nothing
  sendStats(rec, {StatRecord{"probe", 1, StatRecord::COUNTER}});
  shutdownStats(rec);
  sendStats(rec, {StatRecord{"after", 1, StatRecord::COUNTER}});
  EXPECT_EQ(udp.drain(), (std::vector<std::string>{"dev.launcher.win.on_launcher_start:1|c",
                           "dev.launcher.win.on_launcher_start_in_foreground:1|c", "dev.launcher.win.probe:1|c"}));
  launcher().values.id = "Dev";
  static std::vector<std::string> lines;
  lines.clear();
  IxLogSink prev = IxLog::setSecondarySink([](const char *t) { lines.push_back(t); });
  initStats(LauncherStats);
  statsdCount("probe");
  shutdownStats(LauncherStats);
  statsdCount("late");
  IxLog::setSecondarySink(prev);
  EXPECT_EQ(udp.drain(), (std::vector<std::string>{"production.launcher.win.probe:1|c"}));
  std::vector<std::string> sent;
  for (const std::string &l : lines)
    if (l.find("Sending stat.") != std::string::npos)
      sent.push_back(l.substr(0, l.find_last_not_of("\r\n") + 1));
  EXPECT_EQ(sent, std::vector<std::string>{"Sending stat. Bucket: probe; Value: 1"});
  launcher().values.id = "";
  launcherBuildSettings() = LauncherBuildSettings::built();
}

TEST(CrashReporting, StatsdHostSetting)
{
  struct Case
  {
    const char *setting, *host;
    int port;
  } cases[] = {
    {"stats.example", "stats.example", 20010},
    {"127.0.0.1:4000", "127.0.0.1", 4000},
    {"h:", "h:", 20010},
    {"h:x1", "h:x1", 20010},
    {"h:70000", "h:70000", 20010},
    {"::1", "::1", 20010},
  };
  for (const Case &c : cases)
  {
    std::string host;
    int port = 0;
    splitStatsdHost(c.setting, host, port);
    EXPECT_EQ(host, c.host) << c.setting;
    EXPECT_EQ(port, c.port) << c.setting;
  }
}
