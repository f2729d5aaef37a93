#!/usr/bin/python3
"""Latency of the duplicate check and of status with a full index, over
loopback keep-alive connections. Run through bench/latency.sh, which builds
the engine first.

Steps: the engine starts once on an empty target folder and the simulator
pairs; the engine stops and --rows rows go into the index's media_items in
one transaction with the sqlite3 command-line tool; for the rows the
benchmark will ask about, empty files are created at their stored paths
(the duplicate rule deletes a row whose file is missing, which would turn
"present" into "absent" and change the index under measurement); the engine
starts again on that folder.

Then, each on one keep-alive connection (http.client), after a warm-up:
  exists  --requests checks in random order, half for indexed content (answer
          "exists"), half for random hashes (answer "missing")
  status  --requests reads from 127.0.0.1 without credentials, the index
          unchanged between them
  status after a change: --changes times, a 4 KiB upload adds a row and the
          next status read is timed (target p99 < 20 ms at 1,000,000 rows)

Beside them, the floors measured in the same run: the engine's own queries
run in-process through Python's sqlite3 on the same database file (the
lookup by hash and size; the binding, the kept summary row with the latest
sync time, and the five recent rows), and an HTTP round trip on a keep-alive connection to nginx
returning a fixed body. Latencies are client-side, request sent to reply
read, and include the Python client's own cost.
"""

import argparse
import os
import random
import sqlite3
import subprocess
import time

import benchlib as bl
from benchlib import log, percentile

TYPES = [  # (media type, extension, weight, size range in bytes)
    ("image/heic", "HEIC", 48, (900_000, 6_000_000)),
    ("image/jpeg", "JPG", 22, (400_000, 8_000_000)),
    ("video/quicktime", "MOV", 14, (3_000_000, 900_000_000)),
    ("image/png", "PNG", 7, (50_000, 4_000_000)),
    ("video/mp4", "MP4", 5, (2_000_000, 400_000_000)),
    ("image/x-adobe-dng", "DNG", 2, (10_000_000, 60_000_000)),
    ("image/gif", "GIF", 1, (20_000, 3_000_000)),
    ("application/octet-stream", "BIN", 1, (1_000, 1_000_000)),
]

# The engine's status queries, as its index runs them.
SUMMARY_SQL = ("SELECT total_count, photo_count, video_count, other_count, (SELECT MAX(synced_at) FROM media_items) "
               "FROM media_summary WHERE id = 1")
# The same counts over every row, to check the kept ones at the end.
RECOUNT_SQL = ("SELECT COUNT(*), SUM(media_type LIKE 'image/%'), SUM(media_type LIKE 'video/%'), "
               "SUM(NOT (media_type LIKE 'image/%' OR media_type LIKE 'video/%')) FROM media_items")
RECENT_SQL = ("SELECT original_filename, media_type, file_size, COALESCE(created_at, ''), synced_at "
              "FROM media_items ORDER BY synced_at DESC, id DESC LIMIT 5")
BINDING_SQL = "SELECT device_id, device_name FROM directory_binding WHERE id = 1"
FIND_SQL = ("SELECT device_id, local_asset_id, original_filename, sha256, file_size, media_type, stored_path, "
            "created_at FROM media_items WHERE sha256 = ? AND file_size = ?")


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def make_rows(n, device_id, target, rng):
    weights = [t[2] for t in TYPES]
    now = int(time.time())
    rows = []
    for i in range(n):
        mtype, ext, _, (lo, hi) = rng.choices(TYPES, weights)[0]
        prefix = "VID" if mtype.startswith("video/") else "IMG"
        name = f"{prefix}_{i:06d}.{ext}"
        synced = now - rng.randrange(365 * 86400)
        created = None if rng.random() < 0.1 else rfc3339(synced - rng.randrange(30 * 86400))
        asset = f"{rng.getrandbits(128):032X}/L0/001"
        rows.append((device_id, asset, name, f"{rng.getrandbits(256):064x}", rng.randrange(lo, hi), mtype,
                     os.path.join(target, name), created, rfc3339(synced)))
    return rows


def sql_text(v):
    if v is None:
        return "NULL"
    if isinstance(v, int):
        return str(v)
    return "'" + v.replace("'", "''") + "'"


def fill_index(db_path, rows, work):
    sql = os.path.join(work, "rows.sql")
    with open(sql, "w", encoding="utf-8") as f:
        f.write("BEGIN;\n")
        for r in rows:
            f.write("INSERT INTO media_items (device_id, local_asset_id, original_filename, sha256, file_size, "
                    "media_type, stored_path, created_at, synced_at) VALUES ("
                    + ", ".join(sql_text(v) for v in r) + ");\n")
        f.write("COMMIT;\n")
    t0 = time.monotonic()
    with open(sql, "rb") as f:
        subprocess.run(["sqlite3", "-bail", db_path], stdin=f, check=True)
    dt = time.monotonic() - t0
    os.unlink(sql)
    return dt


def timed(fn, n, deadline):
    out = []
    for _ in range(n):
        if time.monotonic() > deadline:
            break
        t0 = time.perf_counter()
        fn()
        out.append((time.perf_counter() - t0) * 1000)
    return out


def line(label, ms, target=None):
    p50, p90, p99 = percentile(ms, 50), percentile(ms, 90), percentile(ms, 99)
    s = f"{label:40s} p50 {p50:7.3f}  p90 {p90:7.3f}  p99 {p99:7.3f}  max {max(ms):7.3f} ms  (n={len(ms)})"
    if target is not None:
        s += f"  target p99 < {target} ms: {'ok' if p99 < target else 'ABOVE TARGET'}"
    return s, p50, p99


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--engine", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--requests", type=int, default=2000, help="per endpoint (at most 20000)")
    ap.add_argument("--changes", type=int, default=50,
                    help="status reads each right after an upload changed the index (at most 1000)")
    ap.add_argument("--warmup", type=int, default=100)
    ap.add_argument("--max-seconds", type=float, default=300, help="bound on the measuring loops")
    ap.add_argument("--seed", type=int, default=20240501)
    a = ap.parse_args()
    if not (2 <= a.requests <= 20000) or not (1 <= a.rows <= 1_000_000) or not (0 <= a.changes <= 1000):
        ap.error("--requests must be 2 to 20000, --rows 1 to 1000000, --changes 0 to 1000")
    rng = random.Random(a.seed)
    work = os.path.abspath(a.work)

    engine = bl.Engine(a.engine, os.path.join(work, "engine"))
    index_path = os.path.join(engine.target, ".tidewell-index.sqlite")
    nginx = None
    try:
        engine.start()
        phone = engine.phone()
        r = phone.pair(engine.pairing_code, device_name="latency bench")
        if r.status != 200:
            raise SystemExit(f"pairing failed: {r.status} {r.body!r}")
        phone.close()
        engine.stop()

        rows = make_rows(a.rows, phone.device_id, engine.target, rng)
        fill_s = fill_index(index_path, rows, work)
        half = a.requests // 2
        present = rng.sample(rows, min(half, len(rows)))
        for row in present:
            open(row[6], "wb").close()
        known = {r[3] for r in rows}
        absent = []
        while len(absent) < a.requests - len(present):
            h = f"{rng.getrandbits(256):064x}"
            if h not in known:
                absent.append((h, rng.randrange(1_000, 9_000_000)))
        log(f"index filled with {a.rows} rows in {fill_s:.1f} s; {len(present)} files created for present rows")

        engine.start()
        phone = engine.phone(device_id=phone.device_id, token=phone.token)
        st = phone.status(auth=False).json()
        if st["media_count"] != a.rows:
            raise SystemExit(f"status counts {st['media_count']} media, expected {a.rows}")

        # exists: present and absent mixed in random order
        asks = [("present", r[3], r[4], r[2], r[5]) for r in present]
        asks += [("absent", h, size, f"IMG_{i:06d}.HEIC", "image/heic") for i, (h, size) in enumerate(absent)]
        rng.shuffle(asks)
        for kind, h, size, name, mtype in asks[:a.warmup]:
            phone.exists(h, size, name, mtype)
        for _ in range(min(a.warmup, 20)):
            phone.status(auth=False)
        deadline = time.monotonic() + a.max_seconds
        lat = {"present": [], "absent": []}
        wrong = 0
        for kind, h, size, name, mtype in asks:
            if time.monotonic() > deadline:
                break
            t0 = time.perf_counter()
            rep = phone.exists(h, size, name, mtype)
            dt = (time.perf_counter() - t0) * 1000
            if rep.status != 200 or rep.json()["exists"] != (kind == "present"):
                wrong += 1
            lat[kind].append(dt)
        exists_conns = phone.connections

        status_ms = []
        bad_status = 0
        for _ in range(a.requests):
            if time.monotonic() > deadline:
                break
            t0 = time.perf_counter()
            rep = phone.status(auth=False)
            status_ms.append((time.perf_counter() - t0) * 1000)
            bad_status += rep.status != 200
        status_conns = phone.connections - exists_conns

        # status right after the index changed: each small upload adds a row
        # (and moves the kept summary and the latest sync time)
        changed_ms = []
        small = os.path.join(work, "small")
        os.makedirs(small, exist_ok=True)
        for i in range(a.changes):
            if time.monotonic() > deadline:
                break
            path = os.path.join(small, f"bench-change-{i:04d}.jpg")
            with open(path, "wb") as f:
                f.write(rng.randbytes(4096))
            up = phone.upload(path, media_type="image/jpeg")
            if up.status != 200:
                raise SystemExit(f"small upload replied {up.status}: {up.body[:200]!r}")
            t0 = time.perf_counter()
            rep = phone.status(auth=False)
            changed_ms.append((time.perf_counter() - t0) * 1000)
            bad_status += rep.status != 200
            if rep.status == 200 and rep.json()["media_count"] != a.rows + i + 1:
                raise SystemExit(f"status after upload {i + 1} counts {rep.json()['media_count']} media")
        phone.close()
        db = sqlite3.connect(f"file:{index_path}?mode=ro", uri=True)
        count_after = db.execute("SELECT COUNT(*) FROM media_items").fetchone()[0]
        kept = db.execute(SUMMARY_SQL).fetchone()[:4]
        counted = db.execute(RECOUNT_SQL).fetchone()
        db.close()
        engine.stop()

        # floors: the same queries in-process, and an HTTP round trip to nginx
        db = sqlite3.connect(f"file:{index_path}?mode=ro", uri=True)
        sample = [(r[3], r[4]) for r in present] + absent
        rng.shuffle(sample)
        for h, size in sample[:a.warmup]:
            db.execute(FIND_SQL, (h, size)).fetchall()
        find_ms = timed(lambda it=iter(sample * 2): db.execute(FIND_SQL, next(it)).fetchall(), len(sample),
                        time.monotonic() + 60)

        def status_queries():
            db.execute(BINDING_SQL).fetchall()
            db.execute(SUMMARY_SQL).fetchall()
            db.execute(RECENT_SQL).fetchall()

        timed(status_queries, 5, time.monotonic() + 30)
        status_db_ms = timed(status_queries, min(a.requests, 500), time.monotonic() + 60)
        db.close()

        nginx = bl.Nginx(work, os.path.join(work, "nginx-body"), os.path.join(work, "nginx-sink")).start()
        ng = bl.phone_sim.Phone("127.0.0.1", nginx.port)
        timed(lambda: ng.request("GET", "/health"), a.warmup, time.monotonic() + 30)
        rtt_ms = timed(lambda: ng.request("GET", "/health"), a.requests, time.monotonic() + 60)
        ng.close()
    finally:
        if nginx:
            nginx.stop()
        engine.stop()

    print(f"== latency over 127.0.0.1 with {a.rows} indexed rows, {time.strftime('%Y-%m-%d %H:%M')}, "
          f"load average {os.getloadavg()[0]:.1f}; ms, nearest-rank percentiles")
    both = lat["present"] + lat["absent"]
    out_exists, e50, e99 = line("engine exists (present and absent)", both, 5)
    print(out_exists)
    print(line("engine exists, present content", lat["present"])[0])
    print(line("engine exists, absent content", lat["absent"])[0])
    out_status, s50, s99 = line("engine status (loopback, no credentials)", status_ms, 50)
    print(out_status)
    if changed_ms:
        out_changed, c50, c99 = line("engine status after an upload changed it", changed_ms, 20)
        print(out_changed)
    out, f50, f99 = line("floor  SQLite lookup by hash, in-process", find_ms)
    print(out)
    out, d50, d99 = line("floor  SQLite status queries, in-process", status_db_ms)
    print(out)
    out, r50, r99 = line("floor  HTTP keep-alive round trip (nginx)", rtt_ms)
    print(out)
    print(f"ratio  exists p50 engine/(lookup+round trip) {e50 / (f50 + r50):.1f}, "
          f"p99 {e99 / (f99 + r99):.1f}")
    print(f"ratio  status p50 engine/(queries+round trip) {s50 / (d50 + r50):.2f}, "
          f"p99 {s99 / (d99 + r99):.2f}")
    if changed_ms:
        print(f"ratio  status after a change p50 engine/(queries+round trip) {c50 / (d50 + r50):.2f}, "
              f"p99 {c99 / (d99 + r99):.2f}")
    print(f"check  wrong exists answers {wrong}, failed status replies {bad_status}; keep-alive connections "
          f"opened: {exists_conns} for exists, {status_conns} for status; rows after: {count_after}")
    print(f"check  kept summary {kept} {'equals' if tuple(kept) == tuple(counted) else 'DIFFERS FROM'} "
          f"a recount {counted}")


if __name__ == "__main__":
    main()
