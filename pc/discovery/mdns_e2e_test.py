#!/usr/bin/python3
"""The engine's mDNS advertisement as another host on the network sees it.

Two network namespaces joined by a veth pair stand for the computer and a
phone. avahi-daemon and the engine run in the computer's namespace; a browser
built on python3-zeroconf runs in the phone's and reads the records off the
wire. A D-Bus system bus and avahi-daemon are started when none runs, and
stopped again; on a machine whose avahi-daemon already runs, that one is used
(in the machine's own namespace) and the tests that must stop or reconfigure
the daemon are skipped. Everything created here is removed again, also on
failure. Runs of this test on one machine take turns through a lock file.

Usage: mdns_e2e_test.py QUAYBOX_BINARY   (as root; exits 77 to skip)
       mdns_e2e_test.py --browse [--occupy NAME]   (the phone's browser)
"""

import fcntl
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVICE_TYPE = "_tidewell._tcp.local."
LOCK_PATH = "/run/lock/tidewell-mdns-e2e.lock"
COMPUTER_NAME = "Jane's MacBook Pro (\u6d4b\u8bd5)"
INSTANCE = "Tidewell-Janes-MacBook-Pro"


def browse(occupy):
    """The phone: prints one JSON line per change of a _tidewell._tcp instance."""
    import socket
    from zeroconf import ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

    zc = Zeroconf()
    out_lock = threading.Lock()

    def emit(**fields):
        with out_lock:
            print(json.dumps(dict(fields, t=time.time())), flush=True)

    if occupy:
        # Another host that already holds the name.
        zc.register_service(ServiceInfo(SERVICE_TYPE, occupy + "." + SERVICE_TYPE,
                                        addresses=[socket.inet_aton("169.254.77.2")], port=9,
                                        properties={b"held": b"1"}, server="tw-phone.local."))
        emit(event="occupied", name=occupy + "." + SERVICE_TYPE)

    def changed(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            emit(event="removed", name=name)
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            return
        # The TXT record's strings in wire order, each behind its length byte.
        raw, strings = info.text or b"", []
        while raw:
            strings.append(raw[1:1 + raw[0]].decode("utf-8", "replace"))
            raw = raw[1 + raw[0]:]
        emit(event="added" if state_change is ServiceStateChange.Added else "updated",
             name=name, port=info.port, txt=strings)

    ServiceBrowser(zc, SERVICE_TYPE, handlers=[changed])
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    zc.close()


if len(sys.argv) > 1 and sys.argv[1] == "--browse":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    browse(sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--occupy" else None)
    sys.exit(0)

QUAYBOX = sys.argv[1] if len(sys.argv) > 1 else ""
SUFFIX = str(os.getpid())
NS_PC, NS_PHONE = "twmpc" + SUFFIX, "twmph" + SUFFIX
VETH_PC, VETH_PHONE = "twmv" + SUFFIX, "twmp" + SUFFIX
AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


def sh(*args, check=True, timeout=30):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=timeout)


def wait_until(pred, timeout, step=0.1):
    deadline = time.time() + timeout
    while True:
        value = pred()
        if value or time.time() > deadline:
            return value
        time.sleep(step)


def avahi_state():
    """The daemon's server state on the system bus (2 is running), or None."""
    r = sh("dbus-send", "--system", "--print-reply", "--reply-timeout=2000", "--dest=org.freedesktop.Avahi", "/",
           "org.freedesktop.Avahi.Server.GetState", check=False)
    m = re.search(r"int32 (\d+)", r.stdout)
    return int(m.group(1)) if r.returncode == 0 and m else None


def bus_up():
    return sh("dbus-send", "--system", "--print-reply", "--reply-timeout=2000", "--dest=org.freedesktop.DBus",
              "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId", check=False).returncode == 0


def pid_alive(pid):
    """Whether the process runs (an exited one that nobody reaped yet does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


class Rig:
    """The network, the bus and the daemon; remembers what it made to undo it."""

    def __init__(self):
        self.tmp = None
        self.lock = None
        self.namespaces = []
        self.root_veth = None
        self.own_daemon = False
        self.dbus_pid = None
        self.avahi = None
        self.machine_id_made = False
        self.processes = []

    def take_lock(self):
        os.makedirs(os.path.dirname(LOCK_PATH), exist_ok=True)
        self.lock = open(LOCK_PATH, "w")
        deadline = time.time() + 240
        while True:
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.time() > deadline:
                    raise RuntimeError("another run of this test holds " + LOCK_PATH)
                time.sleep(0.5)

    def setup(self):
        self.tmp = tempfile.mkdtemp(prefix="tw-mdns-e2e-")
        self.take_lock()
        existing = avahi_state() is not None
        self.own_daemon = not existing
        # The phone's namespace always; the computer's only with our own daemon.
        self.namespaces.append(NS_PHONE)
        sh("ip", "netns", "add", NS_PHONE)
        if self.own_daemon:
            self.namespaces.append(NS_PC)
            sh("ip", "netns", "add", NS_PC)
            sh("ip", "link", "add", VETH_PC, "netns", NS_PC, "type", "veth", "peer", "name", VETH_PHONE,
               "netns", NS_PHONE)
            pc = ("ip", "-n", NS_PC)
        else:
            sh("ip", "link", "add", VETH_PC, "type", "veth", "peer", "name", VETH_PHONE, "netns", NS_PHONE)
            self.root_veth = VETH_PC
            pc = ("ip",)
        sh(*pc, "addr", "add", "169.254.77.1/24", "dev", VETH_PC)
        sh(*pc, "link", "set", VETH_PC, "up")
        sh("ip", "-n", NS_PHONE, "addr", "add", "169.254.77.2/24", "dev", VETH_PHONE)
        sh("ip", "-n", NS_PHONE, "link", "set", VETH_PHONE, "up")
        for ns in self.namespaces:
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        with open(os.path.join(self.tmp, "avahi.conf"), "w") as f:
            f.write(AVAHI_CONF)
        with open(os.path.join(self.tmp, "avahi-refusing.conf"), "w") as f:
            f.write(AVAHI_CONF + "disable-user-service-publishing=yes\n")
        if self.own_daemon:
            self.start_bus()
            self.start_avahi()

    def in_pc(self, argv):
        return (["ip", "netns", "exec", NS_PC] if self.own_daemon else []) + argv

    def start_bus(self):
        if bus_up():
            return
        self.machine_id_made = self.machine_id_made or not os.path.exists("/var/lib/dbus/machine-id")
        sh("dbus-uuidgen", "--ensure")
        # A pid file left behind blocks the next start.
        if os.path.exists("/run/dbus/pid"):
            os.remove("/run/dbus/pid")
        os.makedirs("/run/dbus", exist_ok=True)
        self.dbus_pid = int(sh("dbus-daemon", "--system", "--fork", "--print-pid").stdout.split()[0])
        if not wait_until(bus_up, 10):
            raise RuntimeError("the D-Bus system bus did not come up")

    def stop_bus(self):
        if self.dbus_pid is None:
            return
        if pid_alive(self.dbus_pid):
            os.kill(self.dbus_pid, signal.SIGTERM)
            if not wait_until(lambda: not pid_alive(self.dbus_pid), 10):
                os.kill(self.dbus_pid, signal.SIGKILL)
                wait_until(lambda: not pid_alive(self.dbus_pid), 5)
        self.dbus_pid = None
        # The bus leaves its pid file and socket behind.
        for left in ("/run/dbus/pid", "/run/dbus/system_bus_socket"):
            if os.path.exists(left):
                os.remove(left)

    def start_avahi(self, conf="avahi.conf"):
        check = sh("avahi-daemon", "--check", check=False)
        if check.returncode != 0 and os.path.exists("/run/avahi-daemon/pid"):
            os.remove("/run/avahi-daemon/pid")  # stale: its process is gone
        log = open(os.path.join(self.tmp, "avahi.log"), "a")
        self.avahi = subprocess.Popen(self.in_pc(["avahi-daemon", "-f", os.path.join(self.tmp, conf)]),
                                      stdout=log, stderr=log)
        log.close()
        if not wait_until(lambda: avahi_state() == 2 or self.avahi.poll() is not None, 20) or \
                self.avahi.poll() is not None:
            raise RuntimeError("avahi-daemon did not start: " + self.avahi_log())

    def stop_avahi(self):
        if self.avahi is None:
            return
        if self.avahi.poll() is None:
            self.avahi.terminate()
            try:
                self.avahi.wait(10)
            except subprocess.TimeoutExpired:
                self.avahi.kill()
                self.avahi.wait(5)
        self.avahi = None
        wait_until(lambda: avahi_state() is None, 10)

    def avahi_log(self):
        try:
            with open(os.path.join(self.tmp, "avahi.log")) as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def restore(self):
        """Our bus and daemon running with the plain configuration."""
        if not self.own_daemon:
            return
        if self.avahi is None or self.avahi.poll() is not None:
            self.avahi = None
            self.start_bus()
            self.start_avahi()

    def teardown(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                p.wait()
        if self.own_daemon:
            self.stop_avahi()
            self.stop_bus()
            if self.machine_id_made and os.path.exists("/var/lib/dbus/machine-id"):
                os.remove("/var/lib/dbus/machine-id")
        if self.root_veth:
            sh("ip", "link", "del", self.root_veth, check=False)
        for ns in self.namespaces:
            sh("ip", "netns", "del", ns, check=False)
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
        if self.lock:
            self.lock.close()


RIG = Rig()


class Engine:
    """One engine with its own home and target folder, named by a stand-in scutil."""

    def __init__(self, name=COMPUTER_NAME):
        self.dir = tempfile.mkdtemp(dir=RIG.tmp)
        home, target, bin_dir = (os.path.join(self.dir, d) for d in ("home", "target", "bin"))
        for d in (home, target, bin_dir):
            os.makedirs(d)
        scutil = os.path.join(bin_dir, "scutil")
        with open(scutil, "w") as f:
            f.write("#!/bin/sh\nprintf '  %s  \\n' \"$TW_TEST_COMPUTER_NAME\"\n")
        os.chmod(scutil, 0o755)
        env = dict(os.environ,
                   HOME=home, PATH=bin_dir + ":/usr/bin:/bin", TIDEWELL_PUBLIC_IP_URL="http://127.0.0.1:1/",
                   TW_TEST_COMPUTER_NAME=name)
        self.home = home
        self.out_path, self.err_path = os.path.join(self.dir, "out"), os.path.join(self.dir, "err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(RIG.in_pc([QUAYBOX, "--target-dir", target, "--listen-port", "0"]),
                                         env=env, stdout=out, stderr=err)
        RIG.processes.append(self.proc)

    def out(self):
        with open(self.out_path, encoding="utf-8") as f:
            return f.read()

    def err(self):
        with open(self.err_path, encoding="utf-8") as f:
            return f.read()

    def wait_started(self):
        if not wait_until(lambda: "Press Ctrl+C to stop" in self.out() or self.proc.poll() is not None, 30) or \
                "Press Ctrl+C to stop" not in self.out():
            raise AssertionError("engine did not start: " + self.out() + self.err())
        self.port = int(re.search(r"Listen address: 0\.0\.0\.0:(\d+)", self.out()).group(1))
        self.service_name = re.search(r"mDNS service: (.*)\n", self.out()).group(1)
        with open(os.path.join(self.home, ".tidewell", "config.json")) as f:
            self.service_id = json.load(f)["lan_service_id"]
        return self

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(30)


class Browser:
    """The phone's browser; its reports arrive on a queue."""

    def __init__(self, occupy=None):
        argv = ["ip", "netns", "exec", NS_PHONE, "/usr/bin/python3", os.path.abspath(__file__), "--browse"]
        if occupy:
            argv += ["--occupy", occupy]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        RIG.processes.append(self.proc)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def _drain(self, timeout):
        try:
            self.seen.append(self.events.get(timeout=max(0.0, timeout)))
            while True:
                self.seen.append(self.events.get_nowait())
        except queue.Empty:
            pass

    def mark(self):
        """A position in the reports: wait_for(since=mark) looks only after it."""
        self._drain(0)
        return len(self.seen)

    def wait_for(self, event, name, timeout, since=0):
        """The first report of event for the instance name, or None."""
        full = name + "." + SERVICE_TYPE
        deadline = time.time() + timeout
        checked = since
        while True:
            for e in self.seen[checked:]:
                if e["event"] == event and e["name"] == full:
                    return e
            checked = max(checked, len(self.seen))
            if time.time() > deadline:
                return None
            self._drain(deadline - time.time())

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class MdnsEndToEnd(unittest.TestCase):
    def setUp(self):
        RIG.restore()
        self.browsers = []
        self.engines = []

    def tearDown(self):
        for e in self.engines:
            if e.proc.poll() is None:
                e.proc.kill()
                e.proc.wait()
        for b in self.browsers:
            b.close()

    def engine(self, name=COMPUTER_NAME):
        e = Engine(name)
        self.engines.append(e)
        return e

    def browser(self, occupy=None):
        b = Browser(occupy)
        self.browsers.append(b)
        return b

    def need_own_daemon(self):
        if not RIG.own_daemon:
            self.skipTest("this machine's own avahi-daemon is not stopped or reconfigured by a test")

    def expected_txt(self, engine):
        return ["version=1", "api_version=1", "protocol=http", "computer_name=" + COMPUTER_NAME,
                "service_id=" + engine.service_id]

    def test_advertisement_on_the_wire_and_withdrawn_on_stop(self):
        phone = self.browser()
        engine = self.engine().wait_started()
        self.assertEqual(engine.service_name, INSTANCE)
        added = phone.wait_for("added", INSTANCE, 20)
        self.assertIsNotNone(added, "not seen; reports: %s; engine: %s" % (phone.seen, engine.err()))
        self.assertEqual(added["port"], engine.port)
        self.assertEqual(added["txt"], self.expected_txt(engine))
        self.assertEqual(engine.err(), "")

        since = phone.mark()
        stopped_at = time.time()
        self.assertEqual(engine.stop(), 0, engine.err())
        self.assertTrue(engine.out().endswith("同步服务已停止 / Sync service stopped\n"))
        removed = phone.wait_for("removed", INSTANCE, 10, since)
        self.assertIsNotNone(removed, "still advertised; reports: %s" % phone.seen)
        self.assertLess(removed["t"] - stopped_at, 5)

    def test_name_collision_takes_the_daemons_proposal(self):
        phone = self.browser(occupy=INSTANCE)
        self.assertIsNotNone(phone.wait_for("occupied", INSTANCE, 20), phone.seen)
        engine = self.engine().wait_started()
        added = phone.wait_for("added", INSTANCE + " #2", 20)
        self.assertIsNotNone(added, "not seen; reports: %s; engine: %s" % (phone.seen, engine.err()))
        self.assertEqual(added["port"], engine.port)
        self.assertEqual(added["txt"], self.expected_txt(engine))
        self.assertEqual(engine.stop(), 0, engine.err())

    def test_daemon_restart_publishes_again(self):
        self.need_own_daemon()
        phone = self.browser()
        engine = self.engine().wait_started()
        self.assertIsNotNone(phone.wait_for("added", INSTANCE, 20), phone.seen)
        RIG.stop_avahi()
        self.assertIsNotNone(phone.wait_for("removed", INSTANCE, 10), phone.seen)
        since = phone.mark()
        RIG.start_avahi()
        added = phone.wait_for("added", INSTANCE, 20, since)
        self.assertIsNotNone(added, "not published again; reports: %s" % phone.seen)
        self.assertEqual(added["port"], engine.port)
        self.assertEqual(added["txt"], self.expected_txt(engine))
        self.assertEqual(engine.stop(), 0, engine.err())
        self.assertEqual(engine.err(), "")

    def test_missing_bus_or_daemon_warns_and_publishes_when_it_appears(self):
        self.need_own_daemon()
        RIG.stop_avahi()
        phone = self.browser()
        warning = ("局域网服务暂未发布，将在 mDNS 响应程序可用后自动发布 / mDNS service not published yet, "
                   "will publish when the responder becomes available: mdns responder not reachable: ")
        engines = []
        if RIG.dbus_pid is not None:  # a bus of this machine's own stays up
            RIG.stop_bus()
            no_bus = self.engine("No Bus Mac").wait_started()
            self.assertEqual(no_bus.err(), warning + "no D-Bus system bus\n")
            engines.append((no_bus, "Tidewell-No-Bus-Mac"))
            RIG.start_bus()
        no_daemon = self.engine("No Daemon Mac").wait_started()
        self.assertEqual(no_daemon.err(), warning + "avahi-daemon not running\n")
        engines.append((no_daemon, "Tidewell-No-Daemon-Mac"))
        RIG.start_avahi()
        for engine, name in engines:
            added = phone.wait_for("added", name, 20)
            self.assertIsNotNone(added, "%s not published; reports: %s" % (name, phone.seen))
            self.assertEqual(added["port"], engine.port)
        for engine, _ in engines:
            self.assertEqual(engine.stop(), 0, engine.err())

    def test_refused_registration_fails_start_up(self):
        self.need_own_daemon()
        RIG.stop_avahi()
        RIG.start_avahi("avahi-refusing.conf")
        try:
            engine = self.engine()
            self.assertEqual(engine.proc.wait(30), 1)
            self.assertEqual(engine.err(), "局域网发现服务启动失败 / Failed to start mDNS discovery: "
                                           "mdns registration refused: not permitted\n")
            self.assertNotIn("Sync service started", engine.out())
        finally:
            RIG.stop_avahi()


def main():
    if os.geteuid() != 0 or not shutil.which("ip"):
        print("skipped: needs root and iproute2 to make network namespaces")
        return 77
    missing = [t for t in ("dbus-daemon", "dbus-send", "dbus-uuidgen", "avahi-daemon") if not shutil.which(t)]
    if missing or subprocess.run(["/usr/bin/python3", "-c", "import zeroconf"], capture_output=True).returncode:
        print("missing %s or python3-zeroconf: run scripts/install-deps" % " ".join(missing))
        return 1
    # The machine's system bus, wherever this was started from.
    os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
    # A stop request still removes what was made.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        RIG.setup()
        result = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2).result
    finally:
        RIG.teardown()
    bad = len(result.failures) + len(result.errors)
    skipped = len(result.skipped)
    print("%d passed, %d failed" % (result.testsRun - bad - skipped, bad) + (", %d skipped" % skipped if skipped else ""))
    return 0 if bad == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
