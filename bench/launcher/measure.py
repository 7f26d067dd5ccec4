#!/usr/bin/env python3
"""Start-up time and idle CPU of one process (and its children), for bench/launcher/run.sh.

  measure.py startup --log-dir DIR --line TEXT [--fifo FIFO] [--log-time --settle S] -- COMMAND...
      seconds from the fork to the first log line holding TEXT (in the newest file of DIR, or on the
      process's standard output/error, --out, when --log-dir is "-"); then "quit" to FIFO, or SIGTERM.
      With --log-time the seconds are the line's own time stamp (the log's first field, seconds since
      the process's log began), read after the process ended.
  measure.py idle --seconds N --log-dir DIR --line TEXT [--fifo FIFO] [--settle S] -- COMMAND...
      waits for TEXT as above and S seconds more (the tail of the start-up: a page shown is drawn and
      filled in after its line), then the CPU seconds the process tree used over the next N seconds.
Prints one line "seconds X" or "cpu X wall Y".
"""
import argparse
import os
import signal
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def tree_cpu(root):
    """CPU seconds (user + system) of ROOT and every live descendant."""
    parents, cpu = {}, {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
        except OSError:
            continue
        fields = s[s.rindex(")") + 2:].split()
        parents[int(d)] = int(fields[1])
        cpu[int(d)] = (int(fields[11]) + int(fields[12])) / TICK
    total, todo = 0.0, [root]
    while todo:
        p = todo.pop()
        total += cpu.get(p, 0.0)
        todo.extend(c for c, pp in parents.items() if pp == p)
    return total


def newest_log(folder):
    try:
        files = [os.path.join(folder, f) for f in os.listdir(folder)]
    except OSError:
        return None
    files = [f for f in files if os.path.isfile(f) and not f.endswith((".dmp", ".json"))]
    return max(files, key=os.path.getmtime) if files else None


def wait_line(proc, log_dir, out_path, text, limit=60.0):
    start = time.monotonic()
    while time.monotonic() - start < limit:
        path = out_path if log_dir == "-" else newest_log(log_dir)
        if path:
            try:
                with open(path, errors="replace") as f:
                    if text in f.read():
                        return True
            except OSError:
                pass
        if proc.poll() is not None:
            return False
        time.sleep(0.002)
    return False


def stop(proc, fifo):
    if proc.poll() is None and fifo:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            os.write(fd, b"quit\n")
            os.close(fd)
            proc.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            pass
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["startup", "idle"])
    ap.add_argument("--log-dir", required=True)
    ap.add_argument("--line", required=True)
    ap.add_argument("--fifo")
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--out", default=os.devnull, help="the process's standard output and error")
    ap.add_argument("--log-time", action="store_true")
    ap.add_argument("--settle", type=float, default=0.0, help="seconds after the line before the idle time")
    argv = sys.argv[1:]
    if "--" not in argv:
        ap.error("no command after --")
    cut = argv.index("--")
    a = ap.parse_args(argv[:cut])
    cmd = argv[cut + 1:]
    if not cmd:
        ap.error("no command after --")
    # A FIFO reader must exist before the process opens it for reading, or it blocks on open.
    keep = os.open(a.fifo, os.O_RDWR) if a.fifo else None
    with open(a.out, "wb") as out:
        t0 = time.monotonic()
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            if not wait_line(proc, a.log_dir, a.out, a.line):
                print(f"measure.py: \"{a.line}\" never came from {cmd[0]} (status {proc.poll()})", file=sys.stderr)
                return 1
            shown = time.monotonic() - t0
            if a.mode == "startup":
                if a.log_time:
                    stop(proc, a.fifo)
                    stamp = log_stamp(a.log_dir, a.line)
                    if stamp is None:
                        print(f"measure.py: no \"{a.line}\" in the log of {cmd[0]}", file=sys.stderr)
                        return 1
                    shown = stamp
                print(f"seconds {shown:.3f}")
                return 0
            time.sleep(a.settle)
            c0, w0 = tree_cpu(proc.pid), time.monotonic()
            time.sleep(a.seconds)
            if proc.poll() is not None:
                print(f"measure.py: {cmd[0]} ended while idle (status {proc.returncode})", file=sys.stderr)
                return 1
            c1, w1 = tree_cpu(proc.pid), time.monotonic()
            stop(proc, a.fifo)
            print(f"cpu {c1 - c0:.3f} wall {w1 - w0:.3f}")
            return 0
        finally:
            stop(proc, a.fifo)
            if keep is not None:
                os.close(keep)


def log_stamp(log_dir, text):
    path = newest_log(log_dir)
    if not path:
        return None
    with open(path, errors="replace") as f:
        for line in f:
            if text in line:
                try:
                    return float(line.split()[0])
                except (ValueError, IndexError):
                    return None
    return None


if __name__ == "__main__":
    sys.exit(main())
