#!/usr/bin/python3
"""The engine and its own files in the target folder, as a user meets them.

The real engine binary runs with a temporary HOME and target folder and
serves on loopback; tools/phone_sim.py plays the phone. Covered: uploads
named like the engine's own files, names with control characters or too
long for the file system, one engine per folder (also when its lock file
is deleted), what a killed engine leaves behind, the memory of uploads
whose file part comes first, the library check held by an upload and
taken up after a kill, and a small file system filled by such an upload
(this one needs root to mount a tmpfs and is skipped otherwise).

Usage: folder_e2e_test.py QUAYBOX_BINARY TOOLS_DIR
"""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

QUAYBOX = sys.argv[1] if len(sys.argv) > 1 else ""
TOOLS = sys.argv[2] if len(sys.argv) > 2 else ""
sys.path.insert(0, TOOLS)
import phone_sim  # noqa: E402

MiB = 1 << 20
# The first bytes of an SQLite rollback journal: a file that SQLite would
# take for the index's unfinished transaction.
JOURNAL_MAGIC = bytes.fromhex("d9d505f920a163d7")
LOCKED = ("保存目录正被另一个同步服务使用 / Target directory is in use by another sync service: "
          "target directory is in use by another engine process (pid %d)\n")
LOCKED_NO_PID = LOCKED.replace(" (pid %d)", "")


def poll(cond, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def snapshot(root):
    """Every path under root with its kind, size and modification time."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            out[os.path.relpath(p, root)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


class EngineFolder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tw-folder-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.target = os.path.join(self.tmp, "target")
        os.makedirs(self.home)
        os.makedirs(self.target)
        self.env = dict(os.environ, HOME=self.home, TIDEWELL_PUBLIC_IP_URL="http://127.0.0.1:1/",
                        PATH="/usr/bin:/bin", DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + self.home + "/no-bus")
        self.engines = []
        self.phones = []
        self.mounted = None

    def tearDown(self):
        for p in self.phones:
            p.close()
        for e in self.engines:
            if e.poll() is None:
                e.kill()
            e.communicate()
        if self.mounted:
            subprocess.run(["umount", "-l", self.mounted], check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, target=None):
        """Starts the service and waits for its banner; the engine process and a phone for it.
        A negative port asks the system for a free one."""
        engine = subprocess.Popen([QUAYBOX, "--target-dir", target or self.target, "--listen-port", "-1"],
                                  env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.engines.append(engine)
        banner = ""
        while "Press Ctrl+C to stop" not in banner:
            line = engine.stdout.readline()
            if not line:
                raise RuntimeError("engine ended: " + banner + engine.stderr.read())
            banner += line
        phone = phone_sim.Phone("127.0.0.1", int(re.search(r"0\.0\.0\.0:(\d+)", banner).group(1)))
        self.phones.append(phone)
        return engine, phone

    def stop(self, engine):
        engine.send_signal(signal.SIGTERM)
        engine.communicate(timeout=30)
        self.assertEqual(engine.returncode, 0)

    def pair(self, phone, device_id="iphone-folder-01"):
        with open(os.path.join(self.home, ".tidewell", "config.json")) as f:
            code = json.load(f)["pairing_code"]
        self.assertEqual(phone.pair(code, device_id=device_id).status, 200)

    def make_file(self, name, content):
        path = os.path.join(self.tmp, "src", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def temp_files(self, target=None):
        area = os.path.join(target or self.target, ".tidewell-tmp")
        return sorted(n for n in os.listdir(area) if n != "engine.lock")

    def read(self, name):
        with open(os.path.join(self.target, name), "rb") as f:
            return f.read()

    def stored(self, target=None):
        return sorted(n for n in os.listdir(target or self.target) if not n.startswith(".tidewell-"))

    def events(self):
        logs = os.path.join(self.home, ".tidewell", "logs")
        out = []
        for name in sorted(os.listdir(logs)):
            with open(os.path.join(logs, name), encoding="utf-8") as f:
                out += [json.loads(line) for line in f if line.strip()]
        return out

    def start_partial_upload(self, phone, sock):
        """Sends the head and 2 MiB of an 8 MiB upload on sock and waits for its temporary file."""
        size = 8 * MiB
        ctype, pre, post = phone_sim.build_multipart(
            [("file_size", size), ("sha256", "0" * 64), ("original_filename", "VID.MOV"),
             ("media_type", "video/quicktime")], "VID.MOV", "video/quicktime")
        head = ("POST /api/v1/upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: %s\r\n"
                "Content-Length: %d\r\nX-Device-ID: %s\r\nX-Device-Token: %s\r\n\r\n"
                % (phone.port, ctype, len(pre) + size + len(post), phone.device_id, phone.token))
        sock.sendall(head.encode() + pre + b"x" * (2 * MiB))
        area = os.path.join(self.target, ".tidewell-tmp")

        def partial():
            files = self.temp_files()
            return len(files) == 1 and os.path.getsize(os.path.join(area, files[0])) > 0
        self.assertTrue(poll(partial), self.temp_files())

    def test_reserved_names_kept_intact_after_more_uploads_and_a_restart(self):
        engine, phone = self.start()
        self.pair(phone)
        sent = {}
        reserved = [".tidewell-index.sqlite-journal", ".tidewell-index.sqlite-wal", ".tidewell-index.sqlite-shm",
                    ".tidewell-index.sqlite", ".tidewell-tmp"]
        for i, name in enumerate(reserved):
            content = JOURNAL_MAGIC + os.urandom(4096 + i)
            # Both orders of the form: each stores through its own path.
            r = phone.upload(self.make_file(name, content), media_type="application/octet-stream",
                             order="fields-first" if i % 2 == 0 else "file-first")
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(r.json()["status"], "saved")
            self.assertEqual(r.json()["stored_filename"], "_" + name)
            sent["_" + name] = content

        def more(tag):
            for i in range(3):
                content = os.urandom(2048) + tag
                r = phone.upload(self.make_file("IMG_%d%s.JPG" % (i, tag.decode()), content))
                self.assertEqual(r.json()["status"], "saved", r.body)
                sent[r.json()["stored_filename"]] = content

        def intact():
            for name, content in sent.items():
                self.assertEqual(self.read(name), content, name)
            st = phone.status().json()
            self.assertEqual(st["sync_summary"]["total_count"], len(sent))
            for name in reserved[:3]:
                self.assertFalse(os.path.exists(os.path.join(self.target, name)), name)

        more(b"a")
        intact()
        self.stop(engine)
        engine, phone = self.start()
        self.pair(phone)
        more(b"b")
        intact()
        # The duplicate check knows them under the name that was sent.
        journal = sent["_.tidewell-index.sqlite-journal"]
        r = phone.exists(hashlib.sha256(journal).hexdigest(), len(journal),
                         ".tidewell-index.sqlite-journal", "application/octet-stream")
        self.assertEqual(r.json()["status"], "exists")
        self.stop(engine)

    def test_second_engine_on_the_folder_is_refused_and_changes_nothing(self):
        engine, phone = self.start()
        config = os.path.join(self.home, ".tidewell", "config.json")
        with open(config, "rb") as f:
            cfg_before = f.read()
        before = snapshot(self.target)
        modes = [[], ["--rebuild-index"], ["--reset-binding"],
                 ["--cloud-receive-once", "--cloud-base-url", "http://127.0.0.1:1", "--cloud-token", "t"]]
        for extra in modes:
            r = subprocess.run([QUAYBOX, "--target-dir", self.target, "--listen-port", "-1"] + extra, env=self.env,
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 1, extra)
            self.assertEqual(r.stdout, "", extra)
            self.assertEqual(r.stderr, LOCKED % engine.pid, extra)
        self.assertEqual(snapshot(self.target), before)
        with open(config, "rb") as f:
            self.assertEqual(f.read(), cfg_before)
        self.assertEqual(phone.status(auth=False).status, 200)  # the first one serves on

        self.stop(engine)
        engine, _ = self.start()  # released with its holder
        self.stop(engine)

    def test_deleted_lock_file_or_temp_area_lets_no_second_engine_in(self):
        engine, phone = self.start()
        self.pair(phone)
        area = os.path.join(self.target, ".tidewell-tmp")
        cmd = [QUAYBOX, "--target-dir", self.target, "--listen-port", "-1"]
        with socket.create_connection(("127.0.0.1", phone.port)) as sock:
            self.start_partial_upload(phone, sock)
            partial = self.temp_files()
            os.unlink(os.path.join(area, "engine.lock"))
            r = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=60)
            self.assertEqual((r.returncode, r.stderr), (1, LOCKED_NO_PID))
            self.assertEqual(self.temp_files(), partial)  # the running upload's file is left alone
            self.assertEqual(os.listdir(area), partial)
        shutil.rmtree(area)
        r = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (1, LOCKED_NO_PID))
        self.assertFalse(os.path.exists(area))
        src = self.make_file("after.jpg", os.urandom(1000))
        self.assertEqual(phone.upload(src).json()["status"], "saved")  # the first one serves on
        self.stop(engine)

    def test_names_with_control_characters_are_refused_and_uploads_go_on(self):
        engine, phone = self.start()
        self.pair(phone)
        phone.upload_timeout = 20
        src = self.make_file("x.jpg", os.urandom(1000))
        sha = phone_sim.sha256_file(src)
        bad = ["\x00x.jpg", "ok\x00hidden.jpg", "line\nfeed.jpg", "esc\x1b[0m.jpg", "del\x7f.jpg"]
        for name in bad:
            for order in ("fields-first", "file-first"):
                r = phone.upload(src, fields={"original_filename": name}, order=order)
                self.assertEqual(r.status, 400, (name, order, r.body))
                self.assertEqual(r.json()["error"]["code"], "invalid_request")
            r = phone.exists(sha, 1000, name, "image/jpeg")
            self.assertEqual(r.status, 400, (name, r.body))
        r = phone.upload(src)
        self.assertEqual((r.status, r.json()["stored_filename"]), (200, "x.jpg"), r.body)
        self.assertEqual(self.stored(), ["x.jpg"])
        self.assertEqual(self.temp_files(), [])
        self.assertEqual(phone.status().json()["sync_summary"]["total_count"], 1)
        self.stop(engine)
        # The log keeps each refused name as it was sent; only x.jpg was saved.
        events = self.events()
        started = [e["original_filename"] for e in events if e["event"] == "upload_started"]
        self.assertEqual(started, [n for n in bad for _ in range(2)] + ["x.jpg"])
        saved = [e["original_filename"] for e in events if e["event"] in ("upload_saved", "upload_skipped")]
        self.assertEqual(saved, ["x.jpg"])

    def test_long_names_are_shortened_to_fit(self):
        engine, phone = self.start()
        self.pair(phone)
        long = "a" * 251 + ".jpg"
        reserved = ".tidewell-" + "r" * 241 + ".jpg"
        cases = [(long, long), (long, "a" * 249 + "-1.jpg"), (reserved, "_" + reserved[:250] + ".jpg"),
                 (reserved, "_" + reserved[:248] + "-1.jpg"), ("é" * 130 + ".png", "é" * 125 + ".png")]
        for i, (name, want) in enumerate(cases):
            content = os.urandom(100)
            r = phone.upload(self.make_file("src-%d.bin" % i, content), original_filename=name)
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(r.json()["stored_filename"], want)
            self.assertEqual(self.read(want), content)
        self.assertEqual(len(self.stored()), len(cases))
        self.stop(engine)

    def test_four_file_first_uploads_at_once_keep_memory_small(self):
        engine, phone = self.start()
        self.pair(phone)
        self.stop(engine)
        config = os.path.join(self.home, ".tidewell", "config.json")
        with open(config) as f:
            cfg = json.load(f)
        cfg["max_concurrency"] = 4
        with open(config, "w") as f:
            json.dump(cfg, f)
        engine, fresh = self.start()
        fresh.device_id, fresh.token = phone.device_id, phone.token
        sources = [self.make_file("clip-%d.mov" % i, os.urandom(40 * MiB)) for i in range(4)]

        def hwm():
            with open("/proc/%d/status" % engine.pid) as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
        with open("/proc/%d/maps" % engine.pid) as f:
            sanitized = "libasan" in f.read()
        before = hwm()
        replies = [None] * 4

        def send(i):
            replies[i] = fresh.upload(sources[i], order="file-first")
        threads = [threading.Thread(target=send, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in replies:
            self.assertEqual(r.json()["status"], "saved", r.body)
        # Each upload keeps about 1 MiB in memory before its file part goes
        # to disk. A sanitizer's own memory makes the whole figure meaningless,
        # not the growth.
        self.assertLess(hwm() - before, 40 * MiB)
        if not sanitized:
            self.assertLess(hwm(), 64 * MiB)
        self.stop(engine)

    def test_partial_file_of_a_killed_engine_is_removed_at_the_next_start(self):
        engine, phone = self.start()
        self.pair(phone)
        with socket.create_connection(("127.0.0.1", phone.port)) as sock:
            self.start_partial_upload(phone, sock)
            engine.kill()
            engine.wait()
        self.assertEqual(len(self.temp_files()), 1)  # what the crash left

        engine, phone = self.start()
        self.assertEqual(self.temp_files(), [])
        self.assertTrue(os.path.exists(os.path.join(self.target, ".tidewell-tmp", "engine.lock")))
        self.assertEqual([n for n in os.listdir(self.target) if not n.startswith(".tidewell-")], [])
        self.stop(engine)

    def library_check(self, phone):
        r = phone.request("GET", "/api/v1/library-check")
        self.assertEqual(r.status, 200, r.body)
        return r.json()["library_check"]

    def start_library_check(self, phone):
        r = phone.request("POST", "/api/v1/library-check")
        self.assertEqual((r.status, r.json()["started"]), (202, True), r.body)

    def test_library_check_pauses_for_an_upload_and_resumes_after_a_kill(self):
        # 192 indexed files; files 64 and 128, the first of the second and
        # third pages of the check, are 512 MiB holes, so that the check is
        # still under way when its first page has been kept.
        for i in range(192):
            path = os.path.join(self.target, "%04d.jpg" % i)
            with open(path, "wb") as f:
                f.write(b"%04d" % i)
                if i in (64, 128):
                    f.truncate(512 * MiB)
                else:
                    f.write(os.urandom(4096))
        rebuild = subprocess.run([QUAYBOX, "--target-dir", self.target, "--rebuild-index"], env=self.env,
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(rebuild.returncode, 0, rebuild.stderr)

        engine, phone = self.start()
        self.pair(phone)
        self.assertEqual(self.library_check(phone)["running"], False)  # the first is due 10 minutes after start
        self.start_library_check(phone)
        self.assertTrue(poll(lambda: self.library_check(phone)["checked"] >= 64, 120))
        with socket.create_connection(("127.0.0.1", phone.port)) as sock:
            # While a file arrives no new file is opened: the count stands still.
            self.start_partial_upload(phone, sock)
            time.sleep(1)  # any page under way ends, or waits for its next file
            paused = self.library_check(phone)
            time.sleep(2)
            self.assertEqual(self.library_check(phone), paused)
            self.assertTrue(paused["running"])
            self.assertLess(paused["checked"], 192)
            engine.kill()
            engine.wait()

        # The index holds the check as far as it was kept: at least the first page.
        index = sqlite3.connect(os.path.join(self.target, ".tidewell-index.sqlite"))
        started, last_id, total, intact = index.execute(
            "SELECT started_at, last_id, total, intact FROM library_checks WHERE id = 2").fetchone()
        index.close()
        self.assertGreaterEqual(last_id, 64)
        self.assertLess(last_id, 192)
        self.assertEqual((total, intact), (192, last_id))
        # Changed before the restart: a file already checked (not read again
        # when the check is taken up) and a file after the kept page.
        with open(os.path.join(self.target, "0000.jpg"), "r+b") as f:
            f.write(b"X")
        os.remove(os.path.join(self.target, "0191.jpg"))

        engine, phone = self.start()
        self.start_library_check(phone)
        self.assertTrue(poll(lambda: self.library_check(phone)["last"] is not None, 120))
        # Taken up after the kept page: the same check (its start time), and
        # the file edited among the rows checked before the kill not read again.
        last = self.library_check(phone)["last"]
        self.assertEqual((last["started_at"], last["intact"], last["changed"], last["missing"], last["unreadable"],
                          last["unindexed"]), (started, 191, 0, 1, 0, 0))
        self.assertEqual(last["problems"], [{"kind": "missing", "name": os.path.join(self.target, "0191.jpg")}])
        self.stop(engine)

    def test_small_file_system_refuses_a_file_first_upload_with_507(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a tmpfs")
        small = os.path.join(self.tmp, "small")
        os.makedirs(small)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0700", "tmpfs", small],
                           capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + r.stderr.strip())
        self.mounted = small
        engine, phone = self.start(small)
        self.pair(phone)
        big = self.make_file("BIG.MOV", os.urandom(80 * MiB))

        # With a Content-Length, refused before the spool moves to disk;
        # chunked, while it is on disk and before the reserve is reached.
        for chunked in (False, True):
            r = phone.upload(big, order="file-first", chunked=chunked)
            self.assertEqual(r.status, 507, r.body)
            self.assertEqual(r.json()["error"]["code"], "insufficient_space")
            self.assertEqual(self.temp_files(small), [])
            st = os.statvfs(small)
            self.assertGreater(st.f_bavail * st.f_frsize, 60 * MiB)
        r = phone.upload(big, order="fields-first")
        self.assertEqual(r.status, 507, r.body)

        # The disk was never full: the index and the log go on, and a file
        # that fits is stored.
        r = phone.upload(self.make_file("small.jpg", os.urandom(4 * MiB)), order="file-first")
        self.assertEqual(r.json()["status"], "saved", r.body)
        self.assertEqual(sorted(n for n in os.listdir(small) if not n.startswith(".tidewell-")), ["small.jpg"])
        self.assertEqual(phone.status().json()["sync_summary"]["total_count"], 1)
        self.stop(engine)


if __name__ == "__main__":
    result = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2).result
    ran = result.testsRun
    bad = len(result.failures) + len(result.errors)
    print("%d passed, %d failed, %d skipped" % (ran - bad - len(result.skipped), bad, len(result.skipped)))
    sys.exit(0 if bad == 0 else 1)
