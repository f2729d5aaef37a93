"""Slow-connection attacks on the engine, as a stranger on the network would
make them, and what the owner sees meanwhile.

The attacker is slowhttptest, its connections coming from ATTACKER (another
loopback address, through bindsource.so); the owner is 127.0.0.1, where the
desktop app polls /api/v1/status. The modes "many strangers" and "big pair
bodies" are this script's own attacker instead: fourteen addresses
(127.0.0.20-33) with 32 connections each, the most one address may hold,
reconnecting whenever the engine closes one; the first sends a 64 KiB head
of tiny header lines and then a pairing body a byte every 20 s, the second
pairing bodies of 1 MB as fast as they are taken. "trickled pair bodies" is
the first with 90 header lines, under the engine's cap. A phone paired from
PHONE checks a file each second meanwhile. "pairing guesses" is sixty
addresses sending wrong pairing codes as fast as they are answered while the
owner reads the code shown and types it 8 or 30 s later. For each mode (slowloris, slow body, slow
read) the script samples the engine's resident memory and threads once a
second and times a status read from the owner on a fresh connection each
second, runs wrk on /api/v1/status from the owner half-way through, and
after the attack measures how long until the attacker's address is served
again. wrk is also run before any attack, for reference.

Standard library only; every process is stopped by its own PID.
"""

import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import threading
import time

import benchlib as B

ATTACKER = "127.0.0.2"
PHONE = "127.0.0.60"
STRANGERS = [f"127.0.0.{20 + i}" for i in range(14)]
PER_STRANGER = 32
OWN_MODES = ("many strangers", "trickled pair bodies", "big pair bodies")
GUESSERS = [f"127.0.1.{i}" for i in range(60)]
OWNER_PHONE = "127.0.0.61"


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


def pair_request(port, code, source, timeout=10):
    """One pairing of bench-phone-1 from source: (HTTP status, reply body)."""
    body = json.dumps({"protocol_version": 1, "pairing_code": code, "device_id": "bench-phone-1",
                       "device_name": "bench", "client_type": "ios", "client_version": "1"}).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
        s.sendall(b"POST /api/v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, reply = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), reply


def shown_code(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return json.loads(data.partition(b"\r\n\r\n")[2])["pairing_code"]


def run_pairing(engine, seconds, delays=(8, 30)):
    """Sixty guessers as fast as replies come; the owner reads the code shown
    and types it after each delay in turn. Returns the counts."""
    stop = threading.Event()
    counts = {"checked": 0, "refused": 0, "other": 0}
    lock = threading.Lock()

    def guess(source):
        while not stop.is_set():
            try:
                status, _ = pair_request(engine.port, "000000", source, timeout=5)
            except OSError:
                status = 0
            with lock:
                counts["checked" if status == 401 else "refused" if status == 429 else "other"] += 1

    guessers = [threading.Thread(target=guess, args=(g,)) for g in GUESSERS]
    for g in guessers:
        g.start()
    tries, paired, codes = 0, 0, set()
    t_end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < t_end:
        code = shown_code(engine.port)
        codes.add(code)
        time.sleep(delays[i % len(delays)])
        i += 1
        status, _ = pair_request(engine.port, code, OWNER_PHONE)
        tries += 1
        paired += status == 200
        codes.add(shown_code(engine.port))
    stop.set()
    for g in guessers:
        g.join()
    return {"tries": tries, "paired": paired, "codes": len(codes), **counts}


def pair_phone(port, code):
    """Pairs a phone from PHONE; its credential headers."""
    status, reply = pair_request(port, code, PHONE)
    if status != 200:
        raise RuntimeError(f"pairing the bench phone: {status} {reply[:200]!r}")
    token = json.loads(reply)["device_token"]
    return f"X-Device-ID: bench-phone-1\r\nX-Device-Token: {token}\r\n"


def phone_check(port, auth, timeout=5.0):
    """Seconds for one exists check by the paired phone; None if it failed."""
    body = json.dumps({"sha256": "b" * 64, "file_size": 5, "original_filename": "a.jpg",
                       "media_type": "image/jpeg"}).encode()
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(PHONE, 0)) as s:
            s.sendall(b"POST /api/v1/exists HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth.encode() +
                      b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return None
    return time.monotonic() - t0 if data.startswith(b"HTTP/1.1 200") else None


class Strangers:
    """The own attacker: STRANGERS x PER_STRANGER connections, each reopened
    when the engine closes it, on one thread with non-blocking sockets."""

    def __init__(self, port, mode):
        self.port, self.mode = port, mode
        self.stop = threading.Event()
        self.opened = self.refused = 0
        self.thread = threading.Thread(target=self.run)

    def head(self):
        if self.mode != "big pair bodies":
            # 12,900 tiny header lines, or 90 (under the engine's cap).
            h = b"POST /api/v1/pair HTTP/1.1\r\nHost: 192.0.2.7\r\nContent-Length: 300\r\n"
            size = 64 * 1024 - 8 if self.mode == "many strangers" else 90 * 5
            while len(h) < size:
                h += b"a:b\r\n"
            return h + b"\r\n"
        return b"POST /api/v1/pair HTTP/1.1\r\nHost: 192.0.2.7\r\nContent-Length: 1000000\r\n\r\n"

    def open(self, source):
        s = socket.socket()
        s.bind((source, 0))
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        self.opened += 1
        return {"sock": s, "source": source, "out": self.head(), "next": 0.0}

    def run(self):
        conns = [self.open(src) for src in STRANGERS for _ in range(PER_STRANGER)]
        filler = b"x" * 65536
        while not self.stop.is_set():
            now = time.monotonic()
            for i, c in enumerate(conns):
                s = c["sock"]
                try:
                    if s.recv(65536, socket.MSG_DONTWAIT) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    self.refused += 1
                    conns[i] = self.open(c["source"])
                    continue
                try:
                    if c["out"]:
                        n = s.send(c["out"])
                        c["out"] = c["out"][n:]
                    elif self.mode != "big pair bodies":
                        if now >= c["next"]:
                            s.send(b"{")
                            c["next"] = now + 20
                    else:
                        s.send(filler)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    s.close()
                    self.refused += 1
                    conns[i] = self.open(c["source"])
            time.sleep(0.05)
        for c in conns:
            c["sock"].close()


def run_strangers(engine, mode, args, auth):
    pid = engine.pid
    B.reset_peak_rss(pid)
    attack = Strangers(engine.port, mode)
    attack.thread.start()
    rss, thr, owner, phone = [], [], [], []
    t_end = time.monotonic() + args.seconds
    while time.monotonic() < t_end:
        t0 = time.monotonic()
        rss.append(B.proc_status(pid, "VmRSS") / B.MB)
        thr.append(threads(pid))
        owner.append(status_read(engine.port))
        phone.append(phone_check(engine.port, auth))
        time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))
    attack.stop.set()
    attack.thread.join()
    peak = B.proc_status(pid, "VmHWM") / B.MB
    time.sleep(5)
    return {"rss": rss, "peak": peak, "threads": thr, "owner": owner, "phone": phone,
            "opened": attack.opened, "closed": attack.refused,
            "rss_after": B.proc_status(pid, "VmRSS") / B.MB, "threads_after": threads(pid)}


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
    ap.add_argument("--pairing-seconds", type=int, default=205)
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
        auth = None
        for mode in args.modes.split(","):
            if mode == "pairing guesses":
                r = run_pairing(engine, args.pairing_seconds)
                print(f"\n{mode}: {len(GUESSERS)} addresses guessing for {args.pairing_seconds} s; the owner from "
                      f"{OWNER_PHONE} types the code shown 8 or 30 s after reading it")
                print(f"  owner paired {r['paired']}/{r['tries']}; codes seen: {r['codes']}")
                print(f"  guesses: {r['checked']} checked (401), {r['refused']} refused unchecked (429), "
                      f"{r['other']} other")
                continue
            if mode in OWN_MODES:
                auth = auth or pair_phone(engine.port, engine.pairing_code)
                r = run_strangers(engine, mode, args, auth)
                print(f"\n{mode}: {len(STRANGERS)} addresses x {PER_STRANGER} connections for {args.seconds} s "
                      f"({r['opened']} opened, {r['closed']} closed by the engine)")
                print(f"  engine RSS during: {B.summary(r['rss'], 'MB')}; peak (VmHWM) {r['peak']:.1f} MB")
                print(f"  engine threads during: max {max(r['threads'])}, median {statistics.median(r['threads']):.0f}")
                for who in ("owner", "phone"):
                    ok = [p for p in r[who] if p is not None]
                    lat = (f"p50 {statistics.median(ok) * 1e3:.1f} ms, max {max(ok) * 1e3:.1f} ms" if ok
                           else "none answered")
                    what = "status reads from 127.0.0.1" if who == "owner" else f"exists checks from {PHONE}"
                    print(f"  {who} {what}: {len(ok)}/{len(r[who])} answered, {lat}")
                print(f"  after: 5 s later RSS {r['rss_after']:.1f} MB, {r['threads_after']} threads")
                continue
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
