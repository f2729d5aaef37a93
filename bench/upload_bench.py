#!/usr/bin/python3
"""Upload speed and memory of the engine over loopback, beside the machine's
limits measured in the same run. Run through bench/upload.sh, which builds
the engine first.

Figures (MB = 1e6 bytes, median [min .. max] over --runs):
  limit   single-core SHA-256 (openssl speed, 1 MiB blocks) and a sequential
          1 GiB write with dd conv=fdatasync on the target's file system;
          the machine's limit is the slower of the two
  nginx   the same request body written to a file by nginx
          (client_body_in_file_only) on the same file system
  client  the upload client alone, against an nginx location that drops the
          body: it must be well above the engine's rate
  engine  upload of --size bytes in both part orders, end to end: the reply
          comes after the file is hashed, verified, flushed, renamed and
          indexed
  memory  the engine's peak resident memory (VmHWM) over an upload of
          --big-size bytes in each part order, and over --concurrent uploads
          of --concurrent-size bytes at once whose file part comes first
          (--memory-only: this figure alone, without the speed runs)
"""

import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import threading
import time

import benchlib as bl
from benchlib import MB, GiB, MiB, log, summary

ORDERS = ("fields-first", "file-first")


class CurlClient:
    """curl -F as the phone's upload, the parts in the given order."""

    name = "curl"

    def __init__(self, device_id, token):
        self.device_id, self.token = device_id, token

    def upload(self, port, url_path, src, sha, size, filename, order):
        fields = [f"file_size={size}", f"sha256={sha}", f"original_filename={filename}",
                  "media_type=video/mp4"]
        file_part = [f"file=@{src};type=video/mp4;filename={filename}"]
        parts = fields + file_part if order == "fields-first" else file_part + fields
        cmd = ["curl", "-sS", "-o", "-", "-w", "\n%{http_code} %{time_total}", "-H", "Expect:",
               "-H", f"X-Device-ID: {self.device_id}", "-H", f"X-Device-Token: {self.token}"]
        for p in parts:
            cmd += ["-F", p]
        cmd.append(f"http://127.0.0.1:{port}{url_path}")
        out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
        body, _, tail = out.rpartition("\n")
        code, secs = tail.split()
        return int(code), body, float(secs)


class SimClient:
    """tools/phone_sim.py: 1 MiB blocks from disk, exact Content-Length."""

    name = "phone_sim"

    def __init__(self, device_id, token):
        self.device_id, self.token = device_id, token

    def upload(self, port, url_path, src, sha, size, filename, order):
        phone = bl.phone_sim.Phone("127.0.0.1", port, self.device_id, self.token, upload_timeout=600)
        t0 = time.monotonic()
        r = phone.upload(src, sha256=sha, original_filename=filename, media_type="video/mp4", order=order,
                         url_path=url_path)
        dt = time.monotonic() - t0
        return r.status, r.body.decode("utf-8", "replace"), dt


def sha256_of(path):
    return bl.phone_sim.sha256_file(path)


class RssSampler(threading.Thread):
    """Polls VmRSS every 20 ms while an upload runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop_flag = pid, 0, threading.Event()

    def run(self):
        while not self.stop_flag.is_set():
            try:
                self.peak = max(self.peak, bl.proc_status(self.pid, "VmRSS"))
            except (OSError, KeyError):
                return
            time.sleep(0.02)

    def stop(self):
        self.stop_flag.set()
        self.join()
        return self.peak


def concurrent_memory(engine, phone, work, count, size):
    """Peak memory over count file-first uploads of size bytes sent at once,
    on an engine restarted with max_concurrency count: (VmHWM, idle VmRSS)."""
    engine.stop()
    config = os.path.join(engine.home, ".tidewell", "config.json")
    with open(config) as f:
        cfg = json.load(f)
    cfg["max_concurrency"] = count
    with open(config, "w") as f:
        json.dump(cfg, f)
    engine.start()
    time.sleep(0.5)
    idle = bl.proc_status(engine.pid, "VmRSS")
    srcs = []
    for i in range(count):
        srcs.append(os.path.join(work, f"concurrent-{i}.mov"))
        bl.make_random_file(srcs[-1], size)
        with open(srcs[-1], "r+b") as f:
            f.write(os.urandom(64))  # content of its own: saved, not skipped as the same
    bl.reset_peak_rss(engine.pid)
    client = SimClient(phone.device_id, phone.token)
    replies = [None] * count

    def send(i):
        replies[i] = client.upload(engine.port, "/api/v1/upload", srcs[i], sha256_of(srcs[i]), size,
                                   os.path.basename(srcs[i]), "file-first")
    threads = [threading.Thread(target=send, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    hwm = bl.proc_status(engine.pid, "VmHWM")
    for i, (code, body, _) in enumerate(replies):
        if code != 200 or '"saved"' not in body:
            raise SystemExit(f"concurrent upload replied {code}: {body[:300]}")
        os.unlink(srcs[i])
        os.unlink(os.path.join(engine.target, os.path.basename(srcs[i])))
    return hwm, idle


def print_concurrent(count, size, hwm, idle):
    verdict = "ok" if hwm < 64 * MiB else "ABOVE TARGET"
    print(f"memory {count} file-first uploads of {size / MiB:.0f} MiB at once: VmHWM {hwm / MiB:.1f} MiB "
          f"(target < 64 MiB, {verdict}); idle {idle / MiB:.1f} MiB")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--engine", required=True, help="quaybox binary")
    ap.add_argument("--work", required=True, help="scratch folder: target, HOME, nginx bodies, dd file")
    ap.add_argument("--src", required=True, help="source file of --size random bytes (best in /dev/shm)")
    ap.add_argument("--size", type=int, default=GiB)
    ap.add_argument("--big-size", type=int, default=4 * GiB, help="size of the memory run; 0 skips it")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sink-parent", default="/dev/shm",
                    help="where nginx's sink location writes (memory), to time the client alone")
    ap.add_argument("--client", choices=("auto", "sim", "curl"), default="auto")
    ap.add_argument("--concurrent", type=int, default=4, help="uploads at once in the memory run (1 to 4); 0 skips it")
    ap.add_argument("--concurrent-size", type=int, default=64 * MiB)
    ap.add_argument("--memory-only", action="store_true", help="only the memory run of --concurrent uploads")
    a = ap.parse_args()
    if a.concurrent < 0 or a.concurrent > 4:
        ap.error("--concurrent must be 0 to 4")
    if a.memory_only:
        engine = bl.Engine(a.engine, os.path.join(os.path.abspath(a.work), "engine")).start()
        try:
            phone = engine.phone()
            if phone.pair(engine.pairing_code, device_name="bench").status != 200:
                raise SystemExit("pairing failed")
            hwm, idle = concurrent_memory(engine, phone, os.path.abspath(a.work), a.concurrent or 4,
                                          a.concurrent_size)
        finally:
            engine.stop()
        print_concurrent(a.concurrent or 4, a.concurrent_size, hwm, idle)
        return
    if a.runs < 1 or a.runs > 20:
        ap.error("--runs must be 1 to 20")

    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    fs = subprocess.run(["df", "-T", work], capture_output=True, text=True).stdout.splitlines()[-1].split()
    log(f"scratch {work} on {fs[0]} ({fs[1]}); {a.size / MB:.0f} MB per upload, {a.runs} runs")

    load_start = os.getloadavg()[0]
    bl.make_random_file(a.src, a.size)

    # ---- the machine's limits
    log("measuring SHA-256 (openssl speed) ...")
    sha_rates = bl.openssl_sha256_rate(seconds=3, reps=a.runs)
    sha_m = sorted(sha_rates)[len(sha_rates) // 2]
    log("measuring sequential write (dd conv=fdatasync) ...")
    dd_sync = [bl.dd_write_rate(a.src, os.path.join(work, "dd.bin"), a.size, True) for _ in range(a.runs)]
    dd_cache = [bl.dd_write_rate(a.src, os.path.join(work, "dd.bin"), a.size, False) for _ in range(a.runs)]

    sink_dir = os.path.join(a.sink_parent, f"tidewell-bench-sink.{os.getpid()}")
    engine = bl.Engine(a.engine, os.path.join(work, "engine")).start()
    nginx = None
    try:
        phone = engine.phone()
        r = phone.pair(engine.pairing_code, device_name="bench")
        if r.status != 200:
            raise SystemExit(f"pairing failed: {r.status} {r.body!r}")
        nginx = bl.Nginx(work, os.path.join(work, "nginx-body"), sink_dir).start()
        src_sha = sha256_of(a.src)
        fname = "bench-upload.mp4"

        # ---- the client alone
        clients = {"sim": SimClient(phone.device_id, phone.token),
                   "curl": CurlClient(phone.device_id, phone.token)}
        client_rates = {}
        for key in (("sim", "curl") if a.client == "auto" else (a.client,)):
            rates = []
            for _ in range(a.runs):
                code, body, dt = clients[key].upload(nginx.port, "/sink", a.src, src_sha, a.size, fname,
                                                     "fields-first")
                if code != 200 or len(nginx.body_files(sink=True)) != 1:
                    raise SystemExit(f"sink replied {code}: {body[:300]}")
                nginx.clear_bodies()
                rates.append(a.size / dt / MB)
            client_rates[key] = rates
        best = max(client_rates, key=lambda k: sorted(client_rates[k])[len(client_rates[k]) // 2])
        client = clients[best]
        log(f"client: {client.name}")

        # ---- engine and nginx, interleaved run by run
        stored = os.path.join(engine.target, fname)
        eng = {o: [] for o in ORDERS}
        ngx = {o: [] for o in ORDERS}
        ngx_durable = {o: [] for o in ORDERS}
        eng_cpu = {o: [] for o in ORDERS}  # CPU seconds per GB (1e9 bytes) received
        ngx_cpu = {o: [] for o in ORDERS}
        for run in range(a.runs):
            for order in ORDERS:
                if os.path.exists(stored):
                    os.unlink(stored)  # the next upload finds a stale row and saves again
                os.sync()
                cpu0 = bl.cpu_seconds(engine.pid)
                code, body, dt = client.upload(engine.port, "/api/v1/upload", a.src, src_sha, a.size, fname, order)
                eng_cpu[order].append((bl.cpu_seconds(engine.pid) - cpu0) / (a.size / 1e9))
                if code != 200 or '"saved"' not in body:
                    raise SystemExit(f"engine upload ({order}) replied {code}: {body[:300]}")
                if os.path.getsize(stored) != a.size:
                    raise SystemExit(f"stored file has {os.path.getsize(stored)} bytes")
                eng[order].append(a.size / dt / MB)

                nginx.clear_bodies()
                os.sync()
                cpu0 = bl.cpu_seconds(nginx.proc.pid)
                code, body, dt = client.upload(nginx.port, "/store", a.src, src_sha, a.size, fname, order)
                ngx_cpu[order].append((bl.cpu_seconds(nginx.proc.pid) - cpu0) / (a.size / 1e9))
                files = nginx.body_files()
                if code != 200 or len(files) != 1 or os.path.getsize(files[0]) <= a.size:
                    raise SystemExit(f"nginx replied {code} {body[:200]}, body files {files}")
                t0 = time.monotonic()
                fd = os.open(files[0], os.O_RDONLY)
                os.fdatasync(fd)
                os.close(fd)
                ngx[order].append(a.size / dt / MB)
                ngx_durable[order].append(a.size / (dt + time.monotonic() - t0) / MB)
                nginx.clear_bodies()
            log(f"run {run + 1}/{a.runs}: engine {eng['fields-first'][-1]:.0f} / {eng['file-first'][-1]:.0f} MB/s, "
                f"nginx {ngx['fields-first'][-1]:.0f} / {ngx['file-first'][-1]:.0f} MB/s")

        # the last stored file, read back, and its index row
        digest_ok = sha256_of(stored) == src_sha
        db = sqlite3.connect(f"file:{os.path.join(engine.target, '.tidewell-index.sqlite')}?mode=ro", uri=True)
        rows = db.execute("SELECT COUNT(*) FROM media_items WHERE sha256 = ? AND file_size = ?",
                          (src_sha, a.size)).fetchone()[0]
        db.close()
        os.unlink(stored)
        nginx.stop()
        nginx = None

        hwm_runs = bl.proc_status(engine.pid, "VmHWM")

        # ---- memory over a big upload (a sparse file: zeros, read without
        # disk I/O). Each order starts on a fresh engine, so that memory the
        # allocator kept from other uploads does not count; two 64 MiB uploads
        # in the same order come first (the peak of the first is reported as
        # "first upload"), then the peak is reset and the big upload measured.
        big = {}
        if a.big_size:
            big_src = os.path.join(work, "big-source.bin")
            with open(big_src, "wb") as f:
                f.truncate(a.big_size)
            big_sha = sha256_of(big_src)
            warm_src = os.path.join(work, "warm-source.bin")
            for order in ORDERS:
                engine.stop()
                engine.start()
                time.sleep(0.5)
                idle = bl.proc_status(engine.pid, "VmRSS")
                first = 0
                for i in range(2):
                    with open(warm_src, "wb") as f:
                        f.truncate(64 * MiB)
                        f.write(os.urandom(64))  # new content each time: saved, not skipped
                    name = f"bench-warm-{order}-{i}.mov"
                    code, body, _ = client.upload(engine.port, "/api/v1/upload", warm_src, sha256_of(warm_src),
                                                  64 * MiB, name, order)
                    if code != 200 or '"saved"' not in body:
                        raise SystemExit(f"warm-up upload ({order}) replied {code}: {body[:300]}")
                    os.unlink(os.path.join(engine.target, name))
                    if i == 0:
                        first = bl.proc_status(engine.pid, "VmHWM")
                time.sleep(0.2)
                bl.reset_peak_rss(engine.pid)
                name = f"bench-big-{order}.mov"
                os.sync()
                sampler = RssSampler(engine.pid)
                sampler.start()
                code, body, dt = client.upload(engine.port, "/api/v1/upload", big_src, big_sha, a.big_size, name,
                                               order)
                polled = sampler.stop()
                if code != 200 or '"saved"' not in body:
                    raise SystemExit(f"big upload ({order}) replied {code}: {body[:300]}")
                big[order] = (bl.proc_status(engine.pid, "VmHWM"), polled, idle, first, a.big_size / dt / MB)
                os.unlink(os.path.join(engine.target, name))
            os.unlink(big_src)
            os.unlink(warm_src)
        if a.concurrent:
            concurrent = concurrent_memory(engine, phone, work, a.concurrent, a.concurrent_size)
    finally:
        if nginx:
            nginx.stop()
        shutil.rmtree(sink_dir, ignore_errors=True)
        rc = engine.stop()
    if rc != 0:
        log(f"engine exit code after SIGTERM: {rc}")

    # ---- report
    dd_m = sorted(dd_sync)[len(dd_sync) // 2]
    limit = min(sha_m, dd_m)

    def med(v):
        return sorted(v)[len(v) // 2]

    print(f"== upload of {a.size / MB:.0f} MB over 127.0.0.1, {time.strftime('%Y-%m-%d %H:%M')}, "
          f"{fs[1]} file system, MB = 1e6 bytes, median [min .. max]")
    print(f"limit  SHA-256 single core (openssl, 1 MiB)  {summary(sha_rates, 'MB/s')}")
    print(f"limit  dd write conv=fdatasync             {summary(dd_sync, 'MB/s')}")
    print(f"       dd write to page cache (no flush)   {summary(dd_cache, 'MB/s')}")
    print(f"limit  machine (slower of the two)         {limit:.1f} MB/s")
    for key, rates in client_rates.items():
        print(f"client {clients[key].name:9s} -> nginx, body dropped   {summary(rates, 'MB/s')}")
    print(f"client used: {client.name}")
    for order in ORDERS:
        print(f"nginx  {order:12s} body to file          {summary(ngx[order], 'MB/s')}")
        print(f"       {order:12s} same + fdatasync      {summary(ngx_durable[order], 'MB/s')}")
        print(f"engine {order:12s} stored+indexed        {summary(eng[order], 'MB/s')}")
        print(f"cpu    {order:12s} CPU s per GB: engine {summary(eng_cpu[order], '', 2)}, "
              f"nginx {summary(ngx_cpu[order], '', 2)}, SHA-256 alone {1000 / sha_m:.2f}")
    for order in ORDERS:
        e = med(eng[order])
        verdict = "ok" if e / med(ngx[order]) >= 0.8 else "BELOW TARGET"
        print(f"ratio  {order:12s} engine/nginx {e / med(ngx[order]):.2f} (target >= 0.80, {verdict}); "
              f"engine/(nginx+fdatasync) {e / med(ngx_durable[order]):.2f}; engine/machine limit {e / limit:.2f}")
    print(f"check  stored file SHA-256 {'matches' if digest_ok else 'DIFFERS'}; index rows for it: {rows}")
    for order, (hwm, polled, idle, first, rate) in big.items():
        verdict = "ok" if max(hwm, first) < 64 * MiB else "ABOVE TARGET"
        print(f"memory {order:12s} VmHWM {hwm / MiB:.1f} MiB over a {a.big_size / GiB:.0f} GiB upload after two "
              f"of 64 MiB, {first / MiB:.1f} MiB over the first upload (target < 64 MiB, {verdict}); "
              f"idle {idle / MiB:.1f} MiB, VmRSS polled peak {polled / MiB:.1f} MiB; {rate:.0f} MB/s")
    if a.concurrent:
        print_concurrent(a.concurrent, a.concurrent_size, *concurrent)
    print(f"memory VmHWM after all {2 * a.runs} uploads of {a.size / MB:.0f} MB on one engine: "
          f"{hwm_runs / MiB:.1f} MiB")
    if max(load_start, os.getloadavg()[0]) > 1.5:
        print(f"note   load average {load_start:.1f} at the start and {os.getloadavg()[0]:.1f} at the end: "
              f"other work shared the 2 cores, figures are noisy")


if __name__ == "__main__":
    main()
