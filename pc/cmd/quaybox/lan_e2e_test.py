#!/usr/bin/python3
"""The engine as a phone on the network meets it.

Two network namespaces joined by a veth pair stand for the computer and the
phone: the engine runs in one (listening on all interfaces), the phone
simulator in the other, so that requests arrive from a real non-loopback
address. Everything created here is removed again, also on failure.

Usage: lan_e2e_test.py QUAYBOX_BINARY TOOLS_DIR   (as root; exits 77 to skip)
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

QUAYBOX = sys.argv[1] if len(sys.argv) > 1 else ""
TOOLS = sys.argv[2] if len(sys.argv) > 2 else ""
sys.path.insert(0, TOOLS)
import phone_sim  # noqa: E402

SUFFIX = str(os.getpid())
NS_PC, NS_PHONE = "twpc" + SUFFIX, "twph" + SUFFIX
PC_IP, PHONE_IP = "169.254.78.1", "169.254.78.2"


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def setup_network():
    sh("ip", "netns", "add", NS_PC)
    sh("ip", "netns", "add", NS_PHONE)
    sh("ip", "link", "add", "twv" + SUFFIX, "netns", NS_PC, "type", "veth", "peer", "name", "twp" + SUFFIX,
       "netns", NS_PHONE)
    for ns, dev, ip in ((NS_PC, "twv" + SUFFIX, PC_IP), (NS_PHONE, "twp" + SUFFIX, PHONE_IP)):
        sh("ip", "-n", ns, "addr", "add", ip + "/24", "dev", dev)
        sh("ip", "-n", ns, "link", "set", dev, "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")


def teardown_network():
    for ns in (NS_PC, NS_PHONE):
        sh("ip", "netns", "del", ns, check=False)


def in_phone_ns(code):
    """Runs a snippet of Python with the simulator inside the phone's namespace."""
    out = sh("ip", "netns", "exec", NS_PHONE, "/usr/bin/python3", "-c",
             "import sys, json; sys.path.insert(0, %r); import phone_sim\n" % TOOLS + code)
    return json.loads(out.stdout)


class LanEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tw-e2e-")
        cls.home = os.path.join(cls.tmp, "home")
        cls.target = os.path.join(cls.tmp, "target")
        os.makedirs(cls.home)
        os.makedirs(cls.target)
        setup_network()
        env = dict(os.environ, HOME=cls.home, TIDEWELL_PUBLIC_IP_URL="http://127.0.0.1:1/", PATH="/usr/bin:/bin")
        cls.engine = subprocess.Popen(
            ["ip", "netns", "exec", NS_PC, QUAYBOX, "--target-dir", cls.target, "--listen-port", "0"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        banner = ""
        deadline = time.time() + 30
        while "Press Ctrl+C to stop" not in banner and time.time() < deadline:
            line = cls.engine.stdout.readline()
            if not line:
                break
            banner += line
        m = re.search(r"Listen address: 0\.0\.0\.0:(\d+)", banner)
        if not m:
            raise RuntimeError("engine did not start: " + banner + cls.engine.stderr.read())
        cls.port = int(m.group(1))
        with open(os.path.join(cls.home, ".tidewell", "config.json")) as f:
            cls.code = json.load(f)["pairing_code"]

    @classmethod
    def tearDownClass(cls):
        if cls.engine.poll() is None:
            cls.engine.kill()
            cls.engine.wait()
        teardown_network()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def local(self, method, path, body=None, headers=None):
        """A request from the computer itself (its loopback)."""
        snippet = ("p = phone_sim.Phone('127.0.0.1', %d)\nr = p.request(%r, %r, %r, %r)\n"
                   "print(json.dumps({'status': r.status, 'body': r.body.decode()}))") % (
            self.port, method, path, body, headers or {})
        out = sh("ip", "netns", "exec", NS_PC, "/usr/bin/python3", "-c",
                 "import sys, json; sys.path.insert(0, %r); import phone_sim\n" % TOOLS + snippet)
        return json.loads(out.stdout)

    def test_phone_pairs_checks_uploads_and_sees_its_files(self):
        photo = os.path.join(self.tmp, "IMG_0001.HEIC")
        video = os.path.join(self.tmp, "clip.mov")
        with open(photo, "wb") as f:
            f.write(os.urandom(300000))
        with open(video, "wb") as f:
            f.write(os.urandom(700000))
        result = in_phone_ns("""
p = phone_sim.Phone(%r, %d)
out = {}
out['pair'] = p.pair(%r, device_id='iphone-e2e-01').status
out['strangers_status'] = phone_sim.Phone(%r, %d).status(auth=False).status
out['admin'] = [p.request('GET', '/admin').status, p.request('GET', '/admin').body.decode()]
out['reset'] = p.request('POST', '/admin/reset-binding').status
out['cloud'] = p.request('POST', '/api/v1/cloud-receive', b'{}').json()['error']['code']
sha = phone_sim.sha256_file(%r)
out['before'] = p.exists(sha, %d, 'IMG_0001.HEIC', 'image/heic').json()['status']
out['photo'] = p.upload(%r, order='fields-first', media_type='image/heic').json()
out['video'] = p.upload(%r, order='file-first', media_type='video/quicktime').json()
out['after'] = p.exists(sha, %d, 'IMG_0001.HEIC', 'image/heic').json()['status']
st = p.status()
out['status'] = [st.status, st.json()]
print(json.dumps(out))
""" % (PC_IP, self.port, self.code, PC_IP, self.port, photo, 300000, photo, video, 300000))

        self.assertEqual(result["pair"], 200)
        self.assertEqual(result["strangers_status"], 401)
        self.assertEqual(result["admin"], [403, "Forbidden\n"])
        self.assertEqual(result["reset"], 403)
        self.assertEqual(result["cloud"], "forbidden")
        self.assertEqual(result["before"], "missing")
        self.assertEqual(result["photo"]["status"], "saved")
        self.assertEqual(result["photo"]["stored_filename"], "IMG_0001.HEIC")
        self.assertEqual(result["video"]["status"], "saved")
        self.assertEqual(result["after"], "exists")
        code, status = result["status"]
        self.assertEqual(code, 200)
        self.assertEqual(status["pairing_code"], self.code)
        self.assertEqual(status["bound_device"]["device_id"], "iphone-e2e-01")
        self.assertEqual([r["original_filename"] for r in status["recent_syncs"]], ["clip.mov", "IMG_0001.HEIC"])
        self.assertEqual(status["sync_summary"]["photo_count"], 1)
        self.assertEqual(status["sync_summary"]["video_count"], 1)
        with open(photo, "rb") as a, open(os.path.join(self.target, "IMG_0001.HEIC"), "rb") as b:
            self.assertEqual(a.read(), b.read())

        # The computer itself sees the page and the same numbers without credentials.
        page = self.local("GET", "/admin")
        self.assertEqual(page["status"], 200)
        self.assertIn("<dd>2</dd>", page["body"])
        self.assertIn("(iphone-e2e-01)", page["body"])
        local_status = self.local("GET", "/api/v1/status")
        self.assertEqual(local_status["status"], 200)
        # Where each file lies is told to the computer itself, never to the phone.
        self.assertTrue(all("stored_path" not in r for r in status["recent_syncs"]))
        self.assertEqual([r["stored_path"] for r in json.loads(local_status["body"])["recent_syncs"]],
                         [os.path.join(self.target, "clip.mov"), os.path.join(self.target, "IMG_0001.HEIC")])

        # A stop request ends the service cleanly.
        self.engine.send_signal(signal.SIGTERM)
        out, err = self.engine.communicate(timeout=30)
        self.assertEqual(self.engine.returncode, 0, err)
        self.assertTrue(out.endswith("同步服务已停止 / Sync service stopped\n"))
        logs = os.path.join(self.home, ".tidewell", "logs")
        lines = [json.loads(l) for name in os.listdir(logs) for l in open(os.path.join(logs, name))]
        events = [l["event"] for l in lines]
        self.assertIn("auth_failed", events)
        failed = next(l for l in lines if l["event"] == "auth_failed")
        self.assertEqual(failed["client_ip"], PHONE_IP)
        self.assertEqual([e for e in events if e.startswith("upload_")],
                         ["upload_started", "upload_saved", "upload_started", "upload_saved"])


class AddressFollowing(unittest.TestCase):
    """Started before the network was up (as at boot, before DHCP), the engine
    shows the LAN address it gets later, without a restart."""

    NS = "twad" + SUFFIX
    ADDRESS = "192.0.2.45"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tw-e2e-addr-")
        home, target = os.path.join(self.tmp, "home"), os.path.join(self.tmp, "target")
        os.makedirs(home)
        os.makedirs(target)
        sh("ip", "netns", "add", self.NS)
        sh("ip", "-n", self.NS, "link", "set", "lo", "up")
        env = dict(os.environ, HOME=home, TIDEWELL_PUBLIC_IP_URL="http://127.0.0.1:1/", PATH="/usr/bin:/bin")
        self.engine = subprocess.Popen(
            ["ip", "netns", "exec", self.NS, QUAYBOX, "--target-dir", target, "--listen-port", "0"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.banner = ""
        while " to stop\n" not in self.banner:
            line = self.engine.stdout.readline()
            if not line:
                raise RuntimeError("engine did not start: " + self.banner + self.engine.stderr.read())
            self.banner += line
        self.port = int(re.search(r"Listen address: 0\.0\.0\.0:(\d+)", self.banner).group(1))

    def tearDown(self):
        if self.engine.poll() is None:
            self.engine.kill()
            self.engine.communicate()
        sh("ip", "netns", "del", self.NS, check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def get(self, path):
        snippet = ("r = phone_sim.Phone('127.0.0.1', %d).request('GET', %r)\n"
                   "print(json.dumps(r.body.decode()))") % (self.port, path)
        out = sh("ip", "netns", "exec", self.NS, "/usr/bin/python3", "-c",
                 "import sys, json; sys.path.insert(0, %r); import phone_sim\n" % TOOLS + snippet)
        return json.loads(out.stdout)

    def test_an_address_that_comes_later_is_shown(self):
        self.assertIn("局域网地址 / LAN address: 未检测到\n", self.banner)
        self.assertEqual(json.loads(self.get("/api/v1/status"))["lan_address"], "未检测到")

        # A veth pair inside the namespace stands for the Wi-Fi that comes up.
        sh("ip", "-n", self.NS, "link", "add", "twd0", "type", "veth", "peer", "name", "twd1")
        sh("ip", "-n", self.NS, "addr", "add", self.ADDRESS + "/24", "dev", "twd0")
        sh("ip", "-n", self.NS, "link", "set", "twd1", "up")
        sh("ip", "-n", self.NS, "link", "set", "twd0", "up")
        deadline = time.time() + 10
        while json.loads(self.get("/api/v1/status"))["lan_address"] != self.ADDRESS:
            self.assertLess(time.time(), deadline, "the new address was not taken up")
            time.sleep(0.2)
        self.assertIn("<dd>%s</dd>" % self.ADDRESS, self.get("/admin"))

        # Gone again (the Wi-Fi left): the fallback is back.
        sh("ip", "-n", self.NS, "link", "del", "twd0")
        deadline = time.time() + 10
        while json.loads(self.get("/api/v1/status"))["lan_address"] != "未检测到":
            self.assertLess(time.time(), deadline, "the lost address was still shown")
            time.sleep(0.2)

        self.engine.send_signal(signal.SIGTERM)
        out, err = self.engine.communicate(timeout=30)
        self.assertEqual(self.engine.returncode, 0, err)
        self.assertIn("局域网地址 / LAN address: %s\n" % self.ADDRESS, out)

if __name__ == "__main__":
    if os.geteuid() != 0 or not shutil.which("ip"):
        print("skipped: needs root and iproute2 to make network namespaces")
        sys.exit(77)
    result = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2).result
    ran = result.testsRun
    bad = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (ran - bad, bad))
    sys.exit(0 if bad == 0 else 1)
