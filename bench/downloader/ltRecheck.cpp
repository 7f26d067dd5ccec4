// bench_lt_recheck TORRENT SAVE_PATH [--mapped|--posix]: adds the torrent over files that are in
// place, lets the engine check them, then times force_recheck; prints "recheck SECONDS CPU".
#include <chrono>
#include <cstdio>
#include <cstring>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <string>
#include <sys/resource.h>

// Measures how long libtorrent takes to check files already on disk, in wall-clock and CPU
// seconds. main opens a session with the chosen disk backend, adds the torrent, waits for the
// initial check, then forces a second check and times that one. waitChecked serves both waits by
// draining the session's alerts. The first check's alert has to be consumed before the second
// check starts, or the second wait would end at once on the old alert.
static double cpuSeconds()
{
  rusage u{};
  // RUSAGE_SELF sums all threads of the process, so work on libtorrent's own threads counts and
  // the CPU time can exceed the wall time.
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static bool waitChecked(lt::session &s, lt::torrent_handle &h)
{
  for (;;)
  {
    // The 120 seconds apply to each wait, not to the whole check: any alert starts a new wait.
    // Only a wait that yields no alerts gives up.
    s.wait_for_alert(std::chrono::seconds(120));
    // The session owns these alerts, and they stay valid only until the next pop_alerts call, so
    // they are used up within this pass.
    std::vector<lt::alert *> alerts;
    s.pop_alerts(&alerts);
    if (alerts.empty())
      return false;
    for (lt::alert *a : alerts)
    {
      if (lt::alert_cast<lt::torrent_checked_alert>(a))
        return true;
      if (auto *e = lt::alert_cast<lt::torrent_error_alert>(a))
      {
        fprintf(stderr, "bench_lt_recheck: %s\n", e->message().c_str());
        return false;
      }
    }
    (void)h;
  }
}

int main(int argc, char **argv)
{
  if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "--mapped") && strcmp(argv[3], "--posix")))
  {
    fputs("usage: bench_lt_recheck TORRENT SAVE_PATH [--mapped|--posix]\n", stderr);
    return 2;
  }
  lt::error_code ec;
  auto info = std::make_shared<lt::torrent_info>(std::string(argv[1]), ec);
  if (ec)
  {
    fprintf(stderr, "bench_lt_recheck: %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  lt::settings_pack p;
  // Peer discovery and port mapping are off and the socket listens on loopback, which keeps that
  // work out of the CPU figure.
  p.set_bool(lt::settings_pack::enable_dht, false);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  // waitChecked depends on these categories: without them the checked and error alerts would not
  // be posted.
  p.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::error);
  lt::session_params params(std::move(p));
  bool posix = argc == 4 && !strcmp(argv[3], "--posix");
  params.disk_io_constructor = posix ? lt::posix_disk_io_constructor : lt::mmap_disk_io_constructor;
  lt::session s(std::move(params));

  lt::add_torrent_params atp;
  atp.ti = info;
  atp.save_path = argv[2];
  // Both flags are set by default. Clearing them starts the torrent at once instead of leaving its
  // start to the session's queue.
  atp.flags &= ~lt::torrent_flags::auto_managed;
  atp.flags &= ~lt::torrent_flags::paused;
  lt::torrent_handle h = s.add_torrent(std::move(atp), ec);
  if (ec)
  {
    fprintf(stderr, "bench_lt_recheck: %s\n", ec.message().c_str());
    return 1;
  }
  if (!waitChecked(s, h))
    return 1;
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  h.force_recheck();
  if (!waitChecked(s, h))
    return 1;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  lt::torrent_status st = h.status();
  // A finished check does not mean that the data matched, so a time is printed only if every piece
  // is present.
  if (!st.is_seeding)
  {
    fprintf(stderr, "bench_lt_recheck: the files are not complete (%d of %d pieces)\n", st.num_pieces, info->num_pieces());
    return 1;
  }
  printf("recheck %.3f %.3f\n", secs, cpu);
  return 0;
}
