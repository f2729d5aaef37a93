"""Slow-connection attacks on the engine, as a stranger on the network would
make them, and what the owner sees meanwhile.

The attacker is slowhttptest, its connections coming from ATTACKER (another
loopback address, through bindsource.so); the owner is 127.0.0.1, where the
desktop app polls /api/v1/status. For each mode (slowloris, slow body, slow
read) the script samples the engine's resident memory and threads once a
second and times a status read from the owner on a fresh connection each
second, runs wrk on /api/v1/status from the owner half-way through, and
after the attack measures how long until the attacker's address is served
again. wrk is also run before any attack, for reference.

Standard library only; every process is stopped by its own PID.
"""

import argparse
import os
import re
import socket
import statistics
import subprocess
import threading
import time

import benchlib as B

ATTACKER = "127.0.0.2"


def status_read(port, source=None, timeout=5.0):
    """Seconds for one status read on a fresh connection; None if it failed."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0) if source else None) as s:
            s.sendall(b"GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    return time.monotonic() - t0 if data.startswith(b"HTTP/1.1 200") else None


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise KeyError("Threads")


def wrk(port, seconds):
    """wrk from the owner: 2 threads, 8 connections; (req/s, p50 ms, p99 ms, errors)."""
    out = subprocess.run(["wrk", "-t2", "-c8", f"-d{seconds}s", "--latency", "--timeout", "5s",
                          f"http://127.0.0.1:{port}/api/v1/status"],
                         capture_output=True, text=True, timeout=seconds + 30).stdout

    def ms(label):
        m = re.search(rf"^\s*{label}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        if not m:
            return float("nan")
        return float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]

    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(g) for g in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    return (float(rps.group(1)) if rps else 0.0), ms("50"), ms("99"), errors


def attack_args(mode, port, connections, seconds):
    common = ["-c", str(connections), "-r", "200", "-l", str(seconds), "-p", "3"]
    if mode == "slowloris":
        return ["-H", "-i", "10", "-x", "24", "-u", f"http://127.0.0.1:{port}/api/v1/status"] + common
    if mode == "slow body":
        return ["-B", "-i", "10", "-x", "10", "-s", "100000",
                "-u", f"http://127.0.0.1:{port}/api/v1/pair"] + common
    if mode == "slow read":
        return ["-X", "-k", "3", "-n", "1", "-w", "1", "-y", "32", "-z", "8",
                "-u", f"http://127.0.0.1:{port}/admin"] + common
    raise ValueError(mode)


def run_mode(engine, mode, args, bindsource, work):
    pid = engine.pid
    B.reset_peak_rss(pid)
    env = dict(os.environ, LD_PRELOAD=bindsource, BIND_SOURCE=ATTACKER)
    log_path = os.path.join(work, f"slowhttptest-{mode.replace(' ', '-')}.log")
    rss, thr, probes = [], [], []
    with open(log_path, "wb") as log:
        attack = subprocess.Popen(["slowhttptest"] + attack_args(mode, engine.port, args.connections, args.seconds),
                                  stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    wrk_result = [None]

    def load():
        time.sleep(args.seconds / 2 - 5)
        wrk_result[0] = wrk(engine.port, 10)

    loader = threading.Thread(target=load)
    loader.start()
    t_end = time.monotonic() + args.seconds + 60
    while attack.poll() is None and time.monotonic() < t_end:
        t0 = time.monotonic()
        rss.append(B.proc_status(pid, "VmRSS") / B.MB)
        thr.append(threads(pid))
        probes.append(status_read(engine.port))
        time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))
    if attack.poll() is None:
        B.log(f"slowhttptest {attack.pid} still running; stopping it")
        attack.terminate()
    attack.wait()
    loader.join()
    peak = B.proc_status(pid, "VmHWM") / B.MB

    # Recovery: the attacker's own address is served again once its
    # connections are gone.
    t0 = time.monotonic()
    recovered = None
    while time.monotonic() - t0 < 120:
        if status_read(engine.port, source=ATTACKER) is not None:
            recovered = time.monotonic() - t0
            break
        time.sleep(0.2)
    time.sleep(5)
    return {
        "rss": rss, "peak": peak, "threads": thr, "probes": probes, "wrk": wrk_result[0],
        "recovered": recovered, "rss_after": B.proc_status(pid, "VmRSS") / B.MB, "threads_after": threads(pid),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True)
    ap.add_argument("--bindsource", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--connections", type=int, default=600)
    ap.add_argument("--seconds", type=int, default=45)
    ap.add_argument("--modes", default="slowloris,slow body,slow read")
    args = ap.parse_args()
    if args.seconds < 20:
        ap.error("--seconds must be at least 20 (wrk runs 10 s in the middle)")

    print(f"load average: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    engine = B.Engine(args.engine, args.work).start()
    try:
        time.sleep(1)
        print(f"engine idle: RSS {B.proc_status(engine.pid, 'VmRSS') / B.MB:.1f} MB, "
              f"{threads(engine.pid)} threads")
        rps, p50, p99, errors = wrk(engine.port, 10)
        print(f"wrk /api/v1/status from 127.0.0.1, no attack: {rps:.0f} req/s, p50 {p50:.2f} ms, "
              f"p99 {p99:.2f} ms, {errors} errors")
        for mode in args.modes.split(","):
            r = run_mode(engine, mode, args, args.bindsource, args.work)
            ok = [p for p in r["probes"] if p is not None]
            print(f"\n{mode}: {args.connections} connections from {ATTACKER} for {args.seconds} s")
            print(f"  engine RSS during: {B.summary(r['rss'], 'MB')}; peak (VmHWM) {r['peak']:.1f} MB")
            print(f"  engine threads during: max {max(r['threads'])}, median {statistics.median(r['threads']):.0f}")
            lat = (f"p50 {statistics.median(ok) * 1e3:.1f} ms, max {max(ok) * 1e3:.1f} ms" if ok else "none answered")
            print(f"  owner status reads (fresh connection each second): {len(ok)}/{len(r['probes'])} answered, {lat}")
            if r["wrk"]:
                rps, p50, p99, errors = r["wrk"]
                print(f"  wrk from 127.0.0.1 during the attack: {rps:.0f} req/s, p50 {p50:.2f} ms, "
                      f"p99 {p99:.2f} ms, {errors} errors")
            rec = f"{r['recovered']:.1f} s" if r["recovered"] is not None else "not within 120 s"
            print(f"  after: {ATTACKER} served again after {rec}; 5 s later RSS {r['rss_after']:.1f} MB, "
                  f"{r['threads_after']} threads")
    finally:
        code = engine.stop()
        print(f"\nengine stopped with exit code {code}")
    print(f"load average: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")


if __name__ == "__main__":
    main()
