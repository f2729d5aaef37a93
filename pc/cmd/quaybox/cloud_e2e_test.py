#!/usr/bin/python3
"""The engine receiving through the cloud relay, against the fake relay.

The real engine binary runs with a temporary HOME and target folder; the
fake relay (tools/fake_relay.py) stands in for the cloud service and seals
files with the independent sender, exactly as a phone would.

Usage: cloud_e2e_test.py QUAYBOX_BINARY TOOLS_DIR
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

QUAYBOX = sys.argv[1] if len(sys.argv) > 1 else ""
TOOLS = sys.argv[2] if len(sys.argv) > 2 else ""
sys.path.insert(0, TOOLS)
import fake_relay  # noqa: E402
import phone_sim  # noqa: E402

# The engine's folder lock; everything else in the temporary area is a
# temporary file.
LOCK_FILE = "engine.lock"


def temporary_files(area):
    return sorted(n for n in os.listdir(area) if n != LOCK_FILE) if os.path.isdir(area) else []


class CloudEndToEnd(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tw-cloud-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.target = os.path.join(self.tmp, "target")
        os.makedirs(self.home)
        os.makedirs(self.target)
        self.relay = fake_relay.start()
        self.user = self.relay.control.user()
        self.env = dict(os.environ, HOME=self.home, TIDEWELL_PUBLIC_IP_URL="http://127.0.0.1:1/",
                        PATH="/usr/bin:/bin")
        self.engine = None

    def tearDown(self):
        if self.engine is not None and self.engine.poll() is None:
            self.engine.kill()
            self.engine.wait()
        self.relay.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def config(self):
        with open(os.path.join(self.home, ".tidewell", "config.json")) as f:
            return json.load(f)

    def once(self, *extra):
        args = [QUAYBOX, "--target-dir", self.target, "--cloud-receive-once", "--cloud-computer-name", "Test Mac"]
        return subprocess.run(args + list(extra), env=self.env, capture_output=True, text=True, timeout=120)

    def first_once(self):
        r = self.once("--cloud-base-url", self.relay.url + "///", "--cloud-token", self.user["token"],
                      "--cloud-user-id", self.user["user_id"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def start_service(self):
        self.engine = subprocess.Popen([QUAYBOX, "--target-dir", self.target, "--listen-port", "0"], env=self.env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        banner = ""
        while "Press Ctrl+C to stop" not in banner:
            line = self.engine.stdout.readline()
            if not line:
                raise RuntimeError("engine ended: " + banner + self.engine.stderr.read())
            banner += line
        return phone_sim.Phone("127.0.0.1", int(re.search(r"0\.0\.0\.0:(\d+)", banner).group(1)))

    def wait_status(self, phone, cond, timeout=30):
        deadline = time.time() + timeout
        while True:
            st = phone.status(auth=False).json()
            if cond(st) or time.time() > deadline:
                return st
            time.sleep(0.2)

    def test_once_mode_registers_and_receives(self):
        r = self.first_once()
        lines = r.stdout.splitlines()
        self.assertEqual(lines[:3], ["云端接收完成 / Cloud receive completed", "检查任务 / Tasks checked: 0",
                                     "完成任务 / Tasks completed: 0"])
        cfg = self.config()
        fingerprint = cfg["cloud_computer_key_fingerprint"]
        self.assertEqual(lines[3], "接收公钥指纹 / Receive key fingerprint: " + fingerprint)
        self.assertEqual(len(cfg["cloud_computer_private_key"]), 43)
        self.assertEqual(cfg["cloud_base_url"], self.relay.url + "///")  # stored as given
        computer = cfg["cloud_computer_id"]
        calls = self.relay.control.calls()
        self.assertEqual([c["call"] for c in calls], ["register", "list_tasks"])
        self.assertTrue(calls[0]["path"].startswith("/api/v1/"))  # trailing slashes removed

        # Three tasks, the second one's object missing: 3 checked, 2 stored, exit 1.
        a = self.relay.control.add_task(computer, content=os.urandom(5000), filename="a.jpg", chunk_size=0)
        b = self.relay.control.add_task(computer, content=os.urandom(6000), filename="b.jpg", chunk_size=1024)
        c = self.relay.control.add_task(computer, content=os.urandom(70000), filename="c.mov",
                                        media_type="video/quicktime", chunk_size=4096, envelope_form="json")
        self.relay.control.remove_object(task_id=b["task_id"])
        r = self.once()
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("云端接收失败 / Cloud receive failed: "), r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(sorted(f for f in os.listdir(self.target) if not f.startswith(".")), ["a.jpg", "c.mov"])
        states = {t["task_id"]: t["state"] for t in self.relay.control.state()["tasks"]}
        self.assertEqual(states[a["task_id"]], "completed")
        self.assertNotEqual(states[b["task_id"]], "completed")
        self.assertEqual(states[c["task_id"]], "completed")
        # Nothing but the folder's lock file is left in the temporary area.
        self.assertEqual(os.listdir(os.path.join(self.target, ".tidewell-tmp")), ["engine.lock"])

        # The computer is unknown to the service now: registered anew with the same key.
        self.relay.control.clear_calls()
        self.relay.control.script("activate", status=404, json_body={"error": {"code": "not_found", "message": "gone"}})
        self.relay.control.remove_object(task_id=b["task_id"])
        r = self.once()
        self.assertEqual([c["call"] for c in self.relay.control.calls()][:2], ["activate", "register"])
        cfg = self.config()
        self.assertNotEqual(cfg["cloud_computer_id"], computer)
        self.assertEqual(cfg["cloud_computer_key_fingerprint"], fingerprint)

    def test_service_receives_and_is_switched_on_and_off(self):
        self.first_once()
        computer = self.config()["cloud_computer_id"]
        fingerprint = self.config()["cloud_computer_key_fingerprint"]
        big = os.urandom(3 * 1024 * 1024 + 17)
        self.relay.control.add_task(computer, content=big, filename="big.mov", media_type="video/quicktime",
                                    chunk_size=1 << 20)
        self.relay.control.add_task(computer, content=b"small photo", filename="s.jpg", chunk_size=0,
                                    envelope_form="json")

        phone = self.start_service()
        st = self.wait_status(phone, lambda s: s["media_count"] == 2 and s["cloud_last_receive_at"])
        self.assertEqual(st["media_count"], 2, st)
        self.assertTrue(st["cloud_receive_enabled"])
        self.assertTrue(st["cloud_active_computer"])
        self.assertEqual(st["cloud_last_receive_error"], "")
        self.assertEqual(st["cloud_last_receive_error_code"], "")
        self.assertEqual(st["cloud_computer_id"], computer)
        self.assertEqual(st["cloud_computer_key_fingerprint"], fingerprint)
        with open(os.path.join(self.target, "big.mov"), "rb") as f:
            self.assertEqual(f.read(), big)

        # Switching off keeps the key; switching on again gives the same fingerprint.
        off = phone.request("POST", "/api/v1/cloud-receive", b"{}")
        self.assertEqual(off.json()["status"], "disabled")
        cfg = self.config()
        self.assertNotIn("cloud_token", cfg)
        self.assertEqual(cfg["cloud_computer_key_fingerprint"], fingerprint)
        st = phone.status(auth=False).json()
        self.assertFalse(st["cloud_receive_enabled"])
        body = json.dumps({"enabled": True, "cloud_base_url": self.relay.url, "cloud_token": self.user["token"],
                           "cloud_user_id": self.user["user_id"], "cloud_computer_name": "Test Mac"}).encode()
        on = phone.request("POST", "/api/v1/cloud-receive", body).json()
        self.assertEqual(on["status"], "enabled")
        self.assertEqual(on["cloud_computer_key_fingerprint"], fingerprint)

        # A rejected token: 502, and the status shows why.
        self.relay.control.script("activate", status=401,
                                  json_body={"error": {"code": "unauthorized", "message": "token expired"}})
        bad = phone.request("POST", "/api/v1/cloud-receive", body)
        self.assertEqual(bad.status, 502)
        self.assertEqual(bad.json()["error"]["code"], "cloud_receive_setup_failed")
        st = phone.status(auth=False).json()
        self.assertTrue(st["cloud_receive_enabled"])
        self.assertFalse(st["cloud_active_computer"])
        self.assertEqual(st["cloud_last_receive_error"], "token expired")
        self.assertEqual(st["cloud_last_receive_error_code"], "failed")

        # The status names the kind of failure beside its text.
        self.relay.control.script("activate", status=400,
                                  json_body={"error": {"code": "invalid_request", "message": "Invalid request"}})
        self.assertEqual(phone.request("POST", "/api/v1/cloud-receive", body).status, 502)
        self.assertEqual(phone.status(auth=False).json()["cloud_last_receive_error_code"], "computer_unknown")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = "http://127.0.0.1:%d" % s.getsockname()[1]
        offline = json.loads(body)
        offline["cloud_base_url"] = closed
        self.assertEqual(phone.request("POST", "/api/v1/cloud-receive", json.dumps(offline).encode()).status, 502)
        st = phone.status(auth=False).json()
        self.assertIn("connection refused", st["cloud_last_receive_error"])
        self.assertEqual(st["cloud_last_receive_error_code"], "unreachable")

        phone.close()
        self.engine.send_signal(signal.SIGTERM)
        out, err = self.engine.communicate(timeout=30)
        self.assertEqual(self.engine.returncode, 0, err)
        logs = os.path.join(self.home, ".tidewell", "logs")
        events = []
        for name in os.listdir(logs):
            with open(os.path.join(logs, name)) as f:
                events += [json.loads(line)["event"] for line in f]
        self.assertIn("cloud_receive_enabled", events)
        self.assertIn("cloud_receive_completed", events)
        self.assertIn("cloud_receive_setup_failed", events)

    def test_hostile_task_fails_alone_at_every_pass(self):
        """A task whose metadata claims 2^62 bytes in one chunk of 2^62 bytes:
        every pass, in the once mode and in the service (restarted, as after a
        crash), fails that task with one error line; nothing is allocated for
        it, no temporary file stays, and the service still takes LAN uploads."""
        self.first_once()
        computer = self.config()["cloud_computer_id"]
        huge = 1 << 62
        self.relay.control.add_task(computer, content=b"tiny", filename="huge.mov", chunk_size=4,
                                    claimed_plain_size=huge,
                                    envelope_fields={"chunk_size": huge, "chunk_count": 1})
        tmp = os.path.join(self.target, ".tidewell-tmp")

        for _ in range(2):
            r = self.once()
            self.assertEqual(r.returncode, 1, r.stderr)  # an exit, not a signal
            self.assertEqual(r.stderr, "云端接收失败 / Cloud receive failed: chunk size too large\n")
            self.assertEqual(temporary_files(tmp), [])

        photo = os.path.join(self.tmp, "lan.jpg")
        paired = None
        for run in range(2):
            with open(photo, "wb") as f:
                f.write(os.urandom(20000))
            phone = self.start_service()
            st = self.wait_status(phone, lambda s: s["cloud_last_receive_at"])
            self.assertEqual(st["cloud_last_receive_error"], "chunk size too large")
            self.assertTrue(st["cloud_active_computer"])
            if paired is None:
                self.assertEqual(phone.pair(self.config()["pairing_code"]).status, 200)
                paired = (phone.device_id, phone.token)
            phone.device_id, phone.token = paired
            up = phone.upload(photo, original_filename="lan-%d.jpg" % run, media_type="image/jpeg")
            self.assertEqual(up.status, 200, up.as_dict())
            self.assertEqual(up.json()["status"], "saved")
            self.assertEqual(temporary_files(tmp), [])
            phone.close()
            self.engine.send_signal(signal.SIGTERM)
            _, err = self.engine.communicate(timeout=30)
            self.assertEqual(self.engine.returncode, 0, err)

        self.assertEqual(sorted(f for f in os.listdir(self.target) if not f.startswith(".")), ["lan-0.jpg", "lan-1.jpg"])
        logs = os.path.join(self.home, ".tidewell", "logs")
        failed = []
        for name in os.listdir(logs):
            with open(os.path.join(logs, name)) as f:
                failed += [e for e in map(json.loads, f) if e["event"] == "cloud_receive_failed"]
        self.assertEqual([e["error_message"] for e in failed], ["chunk size too large"] * 2)
        states = [t["state"] for t in self.relay.control.state()["tasks"]]
        self.assertEqual(states, ["pending"])

    def wait_call(self, call, timeout=30):
        deadline = time.time() + timeout
        while not self.relay.control.calls(call):
            if time.time() > deadline:
                self.fail("the engine made no %s call" % call)
            time.sleep(0.1)

    def stop_service(self):
        """SIGTERM; returns how long the engine took to exit."""
        start = time.monotonic()
        self.engine.send_signal(signal.SIGTERM)
        _, err = self.engine.communicate(timeout=60)
        took = time.monotonic() - start
        self.assertEqual(self.engine.returncode, 0, err)
        return took

    def test_stop_is_bounded_whatever_the_relay_stalls(self):
        """A relay that stops answering in setup, in the listing or half-way
        through a download holds up neither start-up nor the stop: the
        engine exits within 10 s of SIGTERM, a stalled pass says so in the
        loopback status, and the cut download leaves nothing after the next
        start, which receives the task."""
        self.first_once()
        computer = self.config()["cloud_computer_id"]
        self.relay.control.add_task(computer, content=os.urandom(300000), filename="late.jpg", chunk_size=65536)
        for call, rule in (("activate", {"delay": 3600}), ("list_tasks", {"delay": 3600}),
                           ("download", {"stall_after": 1000})):
            with self.subTest(call=call):
                self.relay.control.clear_scripts()
                self.relay.control.clear_calls()
                self.relay.control.script(call, count=100, **rule)
                phone = self.start_service()
                self.wait_call(call)
                if call == "list_tasks":
                    st = self.wait_status(phone, lambda s: s.get("cloud_waiting"), timeout=20)
                    self.assertEqual(st["cloud_waiting"]["request"], "GET /api/v1/computers/%s/tasks" % computer)
                else:
                    time.sleep(0.5)
                phone.close()
                self.assertLess(self.stop_service(), 10.0, call)

        self.relay.control.clear_scripts()
        phone = self.start_service()
        st = self.wait_status(phone, lambda s: s["media_count"] == 1)
        self.assertEqual(st["media_count"], 1, st)
        self.assertEqual(temporary_files(os.path.join(self.target, ".tidewell-tmp")), [])
        phone.close()
        self.stop_service()

    def test_relay_redirect_reaches_no_engine_endpoint(self):
        """A relay answering with a redirect to the engine's own loopback
        endpoints gets no request there: the phone stays bound."""
        self.first_once()
        computer = self.config()["cloud_computer_id"]
        phone = self.start_service()
        self.assertEqual(phone.pair(self.config()["pairing_code"]).status, 200)
        own = "http://127.0.0.1:%d" % phone.port
        self.relay.control.script("complete", count=100, status=307,
                                  headers={"Location": own + "/admin/reset-binding"})
        self.relay.control.script("list_tasks", count=1, status=307,
                                  headers={"Location": own + "/api/v1/cloud-receive"})
        self.relay.control.add_task(computer, content=b"redirected", filename="r.jpg", chunk_size=0)
        self.wait_call("complete", timeout=90)
        st = phone.status().json()
        self.assertIsNotNone(st["bound_device"])
        self.assertEqual(st["bound_device"]["device_id"], phone.device_id)
        self.assertTrue(st["cloud_receive_enabled"])
        self.assertIn("307", st["cloud_last_receive_error"])
        phone.close()
        self.stop_service()


if __name__ == "__main__":
    result = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2).result
    ran = result.testsRun
    bad = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (ran - bad, bad))
    sys.exit(0 if bad == 0 else 1)
