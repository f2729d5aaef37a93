#!/usr/bin/python3
"""Cloud receiving speed and memory of the engine over loopback, beside the
machine's limits measured in the same run. Run through bench/cloud.sh, which
builds the engine first.

The fake relay (tools/fake_relay.py) runs in this process on 127.0.0.1 and
seals each task before anything is timed. One timed figure is one run of
`quaybox --cloud-receive-once`, from the process's start to its exit, with
nothing subtracted: start-up, activation, the task list, the download, the
decryption, the hashing, the write and flush, the rename, the index row and
the completion call.

Figures (MB = 1e6 bytes, median [min .. max] over --runs):
  limit   (a) a plain download of the same sealed object from the fake relay
              with curl to /dev/null, just before the engine receives it
              (printed beside it, not counted: the same into a file in the
              scratch folder, where the engine keeps its download);
          (b) single-core ChaCha20-Poly1305 decryption (openssl speed
              -decrypt, 1 MiB blocks);
          (c) single-core SHA-256 (openssl speed, 1 MiB blocks) and a
              sequential write with dd conv=fdatasync on the target's file
              system;
          the limit is the slowest of them. Beside it, the rate the same
          stages would give one after another (1 / sum of 1/rate), which
          a receiver that downloads the whole object before it decrypts
          it can reach at best (the engine decrypts chunked content while
          it downloads).
  engine  a task of --size bytes in --chunk-size chunks, end to end, in
          plaintext bytes per second of the whole once-mode run
  phases  where the time went, sampled every 20 ms from the temporary area:
          until the sealed file appears; the download into it (decryption
          into the media store's temporary file runs alongside); what is
          left of the decryption, hashing, writing and flushing once the
          download has ended; and what follows until exit (the rename, the index row, the
          removal of the sealed copy, the completion call, in which the
          relay removes its object, and the process's exit)
  time    where each run's wall time went: on a CPU, waiting for one (the
          machine is shared), or asleep, from /proc/PID/task/*/schedstat
  disk    the engine's /proc/PID/io: bytes written, and how many of them
          reach the disk (dirtied pages minus those dropped when a file is
          removed before writeback)
  memory  the engine's peak resident memory over each receive: the maximum
          resident set that /usr/bin/time reports (exact), and VmHWM polled
          from /proc while it runs (blind to the last 20 ms); again for a
          task of --size bytes in each layout of --shape-chunks (by default
          single-chunk and 64 MiB chunks: memory must not follow the sizes a
          task declares), and for a task of --big-size bytes, received by a
          fresh HOME from a relay of its own, when the disk has room
"""

import argparse
import hashlib
import json
import os
import sqlite3
import subprocess
import threading
import time

import benchlib as bl
from benchlib import MB, GiB, MiB, log, summary

import fake_relay  # noqa: E402  (in tools/, which benchlib puts on the path)

TARGET_MIB = 64  # peak memory target, whatever the file size


def size_name(n):
    return f"{n / GiB:g} GiB" if n % (GiB // 4) == 0 else f"{n / MiB:g} MiB"


def shape_name(size, chunk):
    layout = "single-chunk" if chunk == 0 else f"{size_name(chunk)} chunks"
    return f"{size_name(size)} {layout}"


def phase_text(r, size):
    """The phases of one receive as text."""
    if r["phases"] is None:
        return "not seen (the temporary area was not sampled in time)"
    start, dl, dec, tail = r["phases"]
    return (f"start-up {start:.2f} s, download to disk {dl:.2f} s ({r['sealed_size'] / dl / MB if dl > 0 else 0:.0f}"
            f" MB/s, decrypting alongside), decrypt + hash + write + flush after it {dec:.2f} s, "
            f"rename + index + removal of the sealed copy + completion + exit {tail:.2f} s")


def med(v):
    return sorted(v)[len(v) // 2]


def openssl_rate(args, seconds=3, reps=3):
    """MB/s of one openssl speed run, one figure per repetition."""
    rates = []
    for _ in range(reps):
        out = subprocess.run(["openssl", "speed", "-elapsed", "-mr", "-seconds", str(seconds), "-bytes", str(MiB)]
                             + args, capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            if line.startswith("+F:"):
                rates.append(float(line.split(":")[3]) / MB)
    if len(rates) != reps:
        raise RuntimeError(f"openssl speed {' '.join(args)} printed no +F: line")
    return rates


def curl_download(url, expect, out_path="/dev/null"):
    """Seconds of a plain download of url; checks status and size."""
    out = subprocess.run(["curl", "-sS", "-o", out_path, "-w", "%{http_code} %{size_download} %{time_total}", url],
                         capture_output=True, text=True, check=True).stdout.split()
    if out[0] != "200" or int(out[1]) != expect:
        raise SystemExit(f"curl download: status {out[0]}, {out[1]} bytes of {expect}")
    return float(out[2])


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(MiB):
            h.update(block)
    return h.hexdigest()


def schedstat(pid):
    """Seconds a process's threads have run, and waited runnable for a CPU."""
    run = wait = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                fields = f.read().split()
        except OSError:
            continue
        run += int(fields[0])
        wait += int(fields[1])
    return run / 1e9, wait / 1e9


class Sampler(threading.Thread):
    """Every 20 ms: the engine's VmHWM and the files in its temporary area
    (the sealed download "cloud-*.sealed" and the media store's file). The
    engine is the child of /usr/bin/time, whose PID is given."""

    def __init__(self, time_pid, tmp_dir, t0):
        super().__init__(daemon=True)
        self.time_pid, self.tmp_dir, self.t0 = time_pid, tmp_dir, t0
        self.pid = None
        self.hwm = 0
        self.sched = (0, 0)  # seconds on a CPU and waiting for one, all threads (/proc/PID/task/*/schedstat)
        self.io = {}  # /proc/PID/io
        self.samples = []  # (seconds since t0, sealed bytes or None, store bytes or None)
        self.stop_flag = threading.Event()

    def run(self):
        while not self.stop_flag.is_set():
            now = time.monotonic() - self.t0
            try:
                if self.pid is None:
                    with open(f"/proc/{self.time_pid}/task/{self.time_pid}/children") as f:
                        kids = f.read().split()
                    self.pid = int(kids[0]) if kids else None
                if self.pid is not None:
                    self.hwm = max(self.hwm, bl.proc_status(self.pid, "VmHWM"))
                    self.sched = schedstat(self.pid)
                    with open(f"/proc/{self.pid}/io") as f:
                        self.io = {k: int(v) for k, v in (line.split(": ") for line in f)}
            except (OSError, KeyError, ValueError):
                pass  # not started yet, or ending: a zombie has no VmHWM
            sealed = store = None
            try:
                with os.scandir(self.tmp_dir) as it:
                    for e in it:
                        try:
                            size = e.stat().st_size
                        except OSError:
                            continue
                        if e.name.startswith("cloud-") and e.name.endswith(".sealed"):
                            sealed = size
                        elif e.is_file():
                            store = size
            except OSError:
                pass
            self.samples.append((now, sealed, store))
            time.sleep(0.02)

    def stop(self):
        self.stop_flag.set()
        self.join()

    def phases(self, total, sealed_size):
        """Seconds: before the download, the download, the decryption into the
        store's file, and the rest until exit; None where a phase was not seen."""
        seen = [t for t, s, _ in self.samples if s is not None]
        full = [t for t, s, _ in self.samples if s is not None and s >= sealed_size]
        store = [t for t, _, p in self.samples if p is not None]
        if not seen or not store:
            return None
        dl_start = seen[0]
        dl_end = full[0] if full else store[0]
        st_end = store[-1]
        return dl_start, dl_end - dl_start, st_end - dl_end, total - st_end


class Engine:
    """The once mode of one HOME and target folder against one relay."""

    def __init__(self, binary, workdir, relay, user):
        self.binary = binary
        self.home = os.path.join(workdir, "home")
        self.target = os.path.join(workdir, "target")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.target, exist_ok=True)
        self.relay, self.user = relay, user
        self.env = dict(os.environ, HOME=self.home, TIDEWELL_PUBLIC_IP_URL="http://127.0.0.1:1/")

    def once(self, first=False, sealed_size=0, may_fail=False):
        """One --cloud-receive-once run: a dict of its seconds, CPU seconds,
        standard output, peak memory (ru_maxrss through /usr/bin/time, and
        VmHWM polled) and phases. The first run passes the cloud flags, so
        that the engine registers the computer.

        The engine runs under /usr/bin/time because the maximum resident set
        that wait4 reports for a child started by this process counts this
        process's own memory at the fork; a child of the small time program
        carries only time's."""
        args = [self.binary, "--target-dir", self.target, "--cloud-receive-once", "--cloud-computer-name", "Bench"]
        if first:
            args += ["--cloud-base-url", self.relay.url, "--cloud-token", self.user["token"],
                     "--cloud-user-id", self.user["user_id"]]
        out_path = os.path.join(self.home, "once.out")
        err_path = os.path.join(self.home, "once.err")
        time_path = os.path.join(self.home, "once.time")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            t0 = time.monotonic()
            proc = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S %x", "-o", time_path] + args, stdout=out,
                                    stderr=err, stdin=subprocess.DEVNULL, env=self.env)
            sampler = Sampler(proc.pid, os.path.join(self.target, ".tidewell-tmp"), t0)
            sampler.start()
            proc.wait()
            dt = time.monotonic() - t0
            sampler.stop()
        with open(out_path, encoding="utf-8", errors="replace") as f:
            stdout = f.read()
        with open(time_path, encoding="utf-8") as f:
            last = f.read().split("\n")[-2].split()  # a non-zero exit adds a line before it
        if proc.returncode != 0 and not may_fail:
            with open(err_path, encoding="utf-8", errors="replace") as f:
                raise SystemExit(f"once mode exited with {proc.returncode}: {f.read()[-2000:]}")
        return {"seconds": dt, "cpu": float(last[1]) + float(last[2]), "stdout": stdout,
                "maxrss": int(last[0]) * 1024, "hwm": sampler.hwm, "phases": sampler.phases(dt, sealed_size),
                "sched": sampler.sched, "io": sampler.io}

    @property
    def computer_id(self):
        with open(os.path.join(self.home, ".tidewell", "config.json"), encoding="utf-8") as f:
            return json.load(f)["cloud_computer_id"]


def receive(engine, src, size, chunk, name, check_content=False):
    """Seals src as a task, times curl's download of its object, then the
    once run that receives it. Returns a dict of figures."""
    t0 = time.monotonic()
    task = engine.relay.control.add_task(engine.computer_id, path=src, chunk_size=chunk, filename=name,
                                         media_type="video/quicktime")
    seal_s = time.monotonic() - t0
    sealed_size = task["encrypted_size"]
    url = f"{engine.relay.url}/api/v1/objects/{task['download_token']}"
    curl_s = curl_download(url, sealed_size)
    # the engine keeps the download in a file on the target's file system
    curl_file = os.path.join(engine.home, "curl-download.bin")
    curl_file_s = curl_download(url, sealed_size, curl_file)
    os.unlink(curl_file)
    os.sync()
    run = engine.once(sealed_size=sealed_size)
    if "Tasks completed: 1" not in run["stdout"]:
        raise SystemExit(f"once mode completed no task: {run['stdout']!r}")
    states = {t["task_id"]: t["state"] for t in engine.relay.control.state()["tasks"]}
    if states.get(task["task_id"]) != "completed":
        raise SystemExit(f"task {task['task_id']} is {states.get(task['task_id'])!r} at the relay")
    stored = os.path.join(engine.target, name)
    if os.path.getsize(stored) != size:
        raise SystemExit(f"stored file has {os.path.getsize(stored)} bytes, not {size}")
    checks = None
    if check_content:
        db = sqlite3.connect(f"file:{os.path.join(engine.target, '.tidewell-index.sqlite')}?mode=ro", uri=True)
        rows = db.execute("SELECT COUNT(*) FROM media_items WHERE sha256 = ? AND file_size = ?",
                          (task["plain_sha256"], size)).fetchone()[0]
        db.close()
        checks = (sha256_of(stored) == task["plain_sha256"], rows)
    os.unlink(stored)
    return dict(run, rate=size / run["seconds"] / MB, curl=sealed_size / curl_s / MB,
                curl_file=sealed_size / curl_file_s / MB, seal=size / seal_s / MB,
                cpu=run["cpu"] / (size / 1e9), sealed_size=sealed_size, checks=checks)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def same_fs(a, b):
    return os.stat(a).st_dev == os.stat(b).st_dev


def fstype(path):
    return subprocess.run(["df", "--output=fstype", path], capture_output=True, text=True).stdout.split()[-1]


def mem_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def huge_list(a):
    """The peak memory of one once-mode pass over a list of a.huge_list
    copies of a.huge_list_item, sent by the relay as it generates it. The
    pass takes its share of the list (or refuses a list of empty tasks, a
    run without a string past the cap) and fails on the first task taken
    (these tasks are for no computer), which ends the run with exit code 1."""
    work = os.path.abspath(a.work)
    relay = fake_relay.start(data_dir=a.relay_dir)
    try:
        engine = Engine(a.engine, os.path.join(work, "engine"), relay, relay.control.user())
        idle = engine.once(first=True)
        peaks = []
        for run in range(a.runs):
            relay.control.script("list_tasks", status=200,
                                 repeat={"prefix": '{"tasks":[', "item": a.huge_list_item, "count": a.huge_list, "suffix": "]}"})
            r = engine.once(may_fail=True)
            peaks.append(r)
            err = open(os.path.join(engine.home, "once.err"), encoding="utf-8", errors="replace").read().strip()
            log(f"run {run + 1}/{a.runs}: {r['seconds']:.1f} s, peak {r['maxrss'] / MiB:.1f} MiB; {err[-160:]}")
    finally:
        relay.stop()
    size = (len(a.huge_list_item) + 1) * a.huge_list + 10
    print(f"huge task list: {a.huge_list} x {a.huge_list_item}, {size / MB:.0f} MB, {a.runs} runs")
    print(f"  peak resident memory of the pass: {med([r['maxrss'] for r in peaks]) / MiB:.1f} MiB median "
          f"[{min(r['maxrss'] for r in peaks) / MiB:.1f} .. {max(r['maxrss'] for r in peaks) / MiB:.1f}]; "
          f"an empty pass: {idle['maxrss'] / MiB:.1f} MiB")
    print(f"  time of the pass: {med([r['seconds'] for r in peaks]):.1f} s median")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--engine", required=True, help="quaybox binary")
    ap.add_argument("--work", required=True, help="scratch folder: HOME, target, dd file (the disk that matters)")
    ap.add_argument("--src", required=True, help="plaintext of --size random bytes (best in /dev/shm)")
    ap.add_argument("--relay-dir", required=True, help="the fake relay's sealed objects (best in /dev/shm)")
    ap.add_argument("--size", type=int, default=GiB)
    ap.add_argument("--chunk-size", type=int, default=MiB)
    ap.add_argument("--big-size", type=int, default=4 * GiB, help="size of the memory run; 0 skips it")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--huge-list", type=int, default=0,
                    help="only this: the peak memory of one pass over a task list of this many {} tasks "
                         "(20000000 is a 60 MB list)")
    ap.add_argument("--huge-list-item", default="{}", help="the task the huge list repeats")
    ap.add_argument("--shape-chunks", default=f"0,{64 * MiB}",
                    help="comma-separated chunk sizes of one more --size task each, for memory (0: single-chunk; "
                         "empty: none)")
    a = ap.parse_args()
    if a.huge_list:
        return huge_list(a)
    shape_chunks = [int(v) for v in a.shape_chunks.split(",") if v.strip()]
    if a.runs < 1 or a.runs > 20:
        ap.error("--runs must be 1 to 20")
    if a.size < MiB or a.chunk_size < 1:
        ap.error("--size must be at least 1 MiB and --chunk-size at least 1")

    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    fs = subprocess.run(["df", "-T", work], capture_output=True, text=True).stdout.splitlines()[-1].split()
    os.makedirs(a.relay_dir, exist_ok=True)
    log(f"scratch {work} on {fs[0]} ({fs[1]}); relay objects in {a.relay_dir}; "
        f"{a.size / MB:.0f} MB per task in {a.chunk_size} byte chunks, {a.runs} runs")
    load_start = os.getloadavg()[0]
    bl.make_random_file(a.src, a.size)

    # ---- the machine's limits that need no relay
    log("measuring ChaCha20-Poly1305 decryption and SHA-256 (openssl speed) ...")
    chacha = openssl_rate(["-decrypt", "-evp", "chacha20-poly1305"], reps=a.runs)
    sha = openssl_rate(["-evp", "sha256"], reps=a.runs)
    log("measuring sequential write (dd conv=fdatasync) ...")
    dd_sync = [bl.dd_write_rate(a.src, os.path.join(work, "dd.bin"), a.size, True) for _ in range(a.runs)]

    relay = fake_relay.start(data_dir=a.relay_dir)
    big_relay = None
    try:
        user = relay.control.user()
        engine = Engine(a.engine, os.path.join(work, "engine"), relay, user)
        idle = engine.once(first=True)
        log(f"registered computer {engine.computer_id}")

        runs = []
        for run in range(a.runs):
            with open(a.src, "r+b") as f:
                f.write(os.urandom(64))  # new content each run: stored, not a duplicate
            r = receive(engine, a.src, a.size, a.chunk_size, f"bench-cloud-{run}.mov",
                        check_content=run == a.runs - 1)
            runs.append(r)
            log(f"run {run + 1}/{a.runs}: engine {r['rate']:.0f} MB/s ({r['seconds']:.2f} s), "
                f"curl {r['curl']:.0f} MB/s, peak {r['maxrss'] / MiB:.1f} MiB")

        # ---- memory over the other layouts, same size, same engine
        shapes = []
        for chunk in shape_chunks:
            with open(a.src, "r+b") as f:
                f.write(os.urandom(64))
            r = receive(engine, a.src, a.size, chunk, f"bench-cloud-shape-{chunk}.mov")
            shapes.append((chunk, r))
            log(f"{shape_name(a.size, chunk)}: engine {r['rate']:.0f} MB/s ({r['seconds']:.2f} s), "
                f"peak {r['maxrss'] / MiB:.1f} MiB")

        # ---- memory over a big task: a sparse plaintext (zeros; its sealed
        # form is random), sealed by a relay of its own on the scratch disk
        # unless the relay's folder has room, and received by a fresh HOME.
        big = None
        skipped = ""
        if a.big_size:
            big_dir = os.path.join(work, "big")
            os.makedirs(big_dir)
            # the relay's own folder when it has room (and, in memory, when
            # memory has room too), else the scratch disk
            relay_room = free_bytes(a.relay_dir) > a.big_size + GiB
            if relay_room and fstype(a.relay_dir) == "tmpfs":
                relay_room = mem_available() > a.big_size + 4 * GiB
            objects = os.path.join(a.relay_dir, "big") if relay_room else os.path.join(big_dir, "relay")
            need = 2 * a.big_size + GiB  # the engine's sealed copy and the stored file
            if not relay_room or same_fs(a.relay_dir, work):
                need += a.big_size
            if free_bytes(work) < need:
                skipped = (f"skipped the {size_name(a.big_size)} task: {free_bytes(work) / GiB:.1f} GiB free "
                           f"in {work}, {need / GiB:.1f} GiB needed")
                log(skipped)
            else:
                log(f"sealing and receiving a {size_name(a.big_size)} task for the memory figure ...")
                big_src = os.path.join(big_dir, "plain.bin")
                with open(big_src, "wb") as f:
                    f.truncate(a.big_size)
                big_relay = fake_relay.start(data_dir=objects)
                big_engine = Engine(a.engine, os.path.join(big_dir, "engine"), big_relay, big_relay.control.user())
                big_engine.once(first=True)
                big = receive(big_engine, big_src, a.big_size, a.chunk_size, "bench-cloud-big.mov")
                os.unlink(big_src)
    finally:
        relay.stop()
        if big_relay is not None:
            big_relay.stop()

    # ---- report
    curl = [r["curl"] for r in runs]
    rates = [r["rate"] for r in runs]
    lim = {"(a) download, curl": med(curl), "(b) ChaCha20-Poly1305": med(chacha), "(c) SHA-256": med(sha),
           "(c) dd conv=fdatasync": med(dd_sync)}
    slowest = min(lim, key=lim.get)
    limit = lim[slowest]
    serial = 1 / sum(1 / v for v in lim.values())
    e = med(rates)
    print(f"== cloud receive of {a.size / MB:.0f} MB ({a.chunk_size} byte chunks) from the fake relay over 127.0.0.1, "
          f"{time.strftime('%Y-%m-%d %H:%M')}, {fs[1]} file system, MB = 1e6 bytes, median [min .. max]")
    print(f"limit  (a) download of the sealed object, curl   {summary(curl, 'MB/s')}")
    print(f"       the same into a file in the scratch folder {summary([r['curl_file'] for r in runs], 'MB/s')}")
    print(f"limit  (b) ChaCha20-Poly1305 decrypt, 1 core     {summary(chacha, 'MB/s')}")
    print(f"limit  (c) SHA-256, 1 core                        {summary(sha, 'MB/s')}")
    print(f"limit  (c) dd write conv=fdatasync                {summary(dd_sync, 'MB/s')}")
    print(f"limit  machine (slowest: {slowest})  {limit:.1f} MB/s")
    print(f"       the four one after another                 {serial:.1f} MB/s")
    print(f"engine once mode, end to end                      {summary(rates, 'MB/s')}")
    print(f"       seconds per run                            {summary([r['seconds'] for r in runs], 's', 2)}")
    print(f"ratio  engine / machine limit {e / limit:.2f}; engine / the four one after another {e / serial:.2f}")
    cpu_floor = 1000 / med(chacha) + 2000 / med(sha)
    print(f"cpu    engine CPU s per GB {summary([r['cpu'] for r in runs], '', 2)}; decrypt + 2 x SHA-256 alone "
          f"{cpu_floor:.2f} (the decryption and the media store each hash the plaintext)")
    for i, r in enumerate(runs):
        oncpu, queued = r["sched"]
        print(f"time   run {i + 1}: {r['seconds']:.2f} s: on a CPU {oncpu:.2f} s, runnable but waiting for a CPU "
              f"{queued:.2f} s, asleep (disk, network, relay) {max(0.0, r['seconds'] - oncpu - queued):.2f} s")
    for i, r in enumerate(runs):
        print(f"phases run {i + 1}: {phase_text(r, a.size)}")
    if big is not None:
        print(f"phases {size_name(a.big_size)} task: {phase_text(big, a.big_size)}")
    for label, r in [(f"run {i + 1}", r) for i, r in enumerate(runs)] + ([(size_name(a.big_size), big)] if big else []):
        if r["io"]:
            w, c = r["io"].get("write_bytes", 0), r["io"].get("cancelled_write_bytes", 0)
            print(f"disk   {label}: {r['io'].get('wchar', 0) / MB:.0f} MB written through write(), "
                  f"{w / MB:.0f} MB of pages dirtied, {c / MB:.0f} MB of them dropped unwritten (files removed "
                  f"before writeback): {(w - c) / MB:.0f} MB for the disk")
    ok, rows = runs[-1]["checks"]
    print(f"check  stored file SHA-256 {'matches' if ok else 'DIFFERS'}; index rows for it: {rows}")
    print(f"       relay sealing (Python, not timed) {summary([r['seal'] for r in runs], 'MB/s')}")
    print(f"memory once mode with no task (registration): maximum resident set {idle['maxrss'] / MiB:.1f} MiB, "
          f"VmHWM polled {idle['hwm'] / MiB:.1f} MiB")
    for label, r in ([(shape_name(a.size, a.chunk_size), r) for r in runs]
                     + [(shape_name(a.size, chunk), r) for chunk, r in shapes]
                     + ([(shape_name(a.big_size, a.chunk_size), big)] if big else [])):
        peak = max(r["maxrss"], r["hwm"])
        verdict = "ok" if peak < TARGET_MIB * MiB else "ABOVE TARGET"
        print(f"memory {label} task: maximum resident set {r['maxrss'] / MiB:.1f} MiB, VmHWM polled "
              f"{r['hwm'] / MiB:.1f} MiB (target < {TARGET_MIB} MiB, {verdict}); {r['rate']:.0f} MB/s end to end")
    if skipped:
        print(f"memory {skipped}")
    if max(load_start, os.getloadavg()[0]) > 1.5:
        print(f"note   load average {load_start:.1f} at the start and {os.getloadavg()[0]:.1f} at the end: "
              f"other work shared the 2 cores, figures are noisy")


if __name__ == "__main__":
    main()
