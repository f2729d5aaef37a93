"""Helpers shared by the engine benchmarks: the engine and nginx as child
processes on loopback, the machine's reference rates, and small statistics.

Standard library only. Every process started here is stopped by its own PID.
"""

import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tools"))

import phone_sim  # noqa: E402  (the simulator lives in tools/)

MB = 1e6
MiB = 1 << 20
GiB = 1 << 30


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def summary(values, unit="", digits=1):
    """'median [min .. max] unit (n=N)'."""
    vs = sorted(values)
    fmt = f"{{:.{digits}f}}"
    return (f"{fmt.format(statistics.median(vs))} [{fmt.format(vs[0])} .. {fmt.format(vs[-1])}] {unit}"
            f" (n={len(vs)})").replace("  ", " ")


def percentile(values, p):
    """Nearest-rank percentile of values (p in 0..100)."""
    vs = sorted(values)
    k = max(0, min(len(vs) - 1, int(-(-p * len(vs) // 100)) - 1))
    return vs[k]


def proc_status(pid, key):
    """A kB figure of /proc/PID/status (VmHWM, VmRSS), in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def cpu_seconds(pid):
    """User plus system CPU time of a process, all its threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reset_peak_rss(pid):
    """Resets VmHWM to the current RSS (Linux clear_refs, value 5)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class Engine:
    """quaybox in its service mode with a private HOME and target folder."""

    def __init__(self, binary, workdir, port=None, home=None, target=None):
        self.binary = binary
        self.workdir = workdir
        self.home = home or os.path.join(workdir, "home")
        self.target = target or os.path.join(workdir, "target")
        self.port = port or free_port()
        self.proc = None
        self.stdout = os.path.join(workdir, "engine.out")
        self.stderr = os.path.join(workdir, "engine.err")

    def start(self, timeout=30):
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.target, exist_ok=True)
        start_size = os.path.getsize(self.stdout) if os.path.exists(self.stdout) else 0
        env = dict(os.environ, HOME=self.home, TIDEWELL_PUBLIC_IP_URL="http://127.0.0.1:1/")
        with open(self.stdout, "ab") as out, open(self.stderr, "ab") as err:
            self.proc = subprocess.Popen([self.binary, "--target-dir", self.target,
                                          "--listen-port", str(self.port)],
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"engine exited with {self.proc.returncode}: {self._tail()}")
            with open(self.stdout, "rb") as f:
                f.seek(start_size)
                text = f.read().decode("utf-8", "replace")
            m = re.findall(r"Listen address: \S*:(\d+)", text)
            if m:
                self.port = int(m[-1])
                return self
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"engine printed no listen address within {timeout}s: {self._tail()}")

    def _tail(self):
        out = []
        for p in (self.stdout, self.stderr):
            try:
                with open(p, "rb") as f:
                    out.append(f.read()[-2000:].decode("utf-8", "replace"))
            except OSError:
                pass
        return " | ".join(out)

    @property
    def pid(self):
        return self.proc.pid

    @property
    def pairing_code(self):
        with open(os.path.join(self.home, ".tidewell", "config.json"), encoding="utf-8") as f:
            return json.load(f)["pairing_code"]

    def phone(self, **kw):
        return phone_sim.Phone("127.0.0.1", self.port, **kw)

    def stop(self, timeout=15):
        """SIGTERM and wait; SIGKILL after timeout. Returns the exit code."""
        if self.proc is None or self.proc.poll() is not None:
            return None if self.proc is None else self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            log(f"engine {self.proc.pid} did not stop on SIGTERM within {timeout}s; killing it")
            self.proc.kill()
            return self.proc.wait()


def openssl_sha256_rate(seconds=3, reps=3):
    """Single-core SHA-256 in MB/s (openssl speed, 1 MiB blocks, EVP), one
    figure per repetition."""
    rates = []
    for _ in range(reps):
        out = subprocess.run(["openssl", "speed", "-elapsed", "-mr", "-seconds", str(seconds),
                              "-bytes", str(MiB), "-evp", "sha256"],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            if line.startswith("+F:"):
                rates.append(float(line.split(":")[3]) / MB)
    if not rates:
        raise RuntimeError("openssl speed printed no +F: line")
    return rates


def dd_write_rate(src, dst, nbytes, fdatasync=True):
    """Sequential write of nbytes from src to dst with dd (1 MiB blocks), in
    MB/s; dst is removed afterwards."""
    try:
        os.unlink(dst)
    except FileNotFoundError:
        pass
    os.sync()
    cmd = ["dd", f"if={src}", f"of={dst}", "bs=1M", f"count={nbytes // MiB}", "status=none"]
    if fdatasync:
        cmd.append("conv=fdatasync")
    t0 = time.monotonic()
    subprocess.run(cmd, check=True)
    dt = time.monotonic() - t0
    os.unlink(dst)
    return nbytes / dt / MB


def make_random_file(path, nbytes):
    """Incompressible content made by AES-CTR over zeros, as the reference
    scripts do (faster than /dev/urandom)."""
    if os.path.exists(path) and os.path.getsize(path) == nbytes:
        return
    with open(path, "wb") as out:
        enc = subprocess.Popen(["openssl", "enc", "-aes-128-ctr", "-pass", "pass:tidewell-bench", "-nosalt",
                                "-pbkdf2", "-in", "/dev/zero"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        left = nbytes
        while left:
            chunk = enc.stdout.read(min(8 * MiB, left))
            if not chunk:
                raise RuntimeError("openssl enc stopped early")
            out.write(chunk)
            left -= len(chunk)
        enc.kill()
        enc.wait()


class Nginx:
    """nginx on a loopback port with a config of its own.

    POST /store keeps the request body in a file under body_dir
    (client_body_in_file_only) and answers once the whole body is written:
    the proxy module reads the full body before it connects upstream, and the
    upstream is a closed port, so the 502 that follows is turned into 200.
    POST /sink does the same into sink_dir, best in memory (/dev/shm): the
    client's own speed, as nginx's discarding of a body reads it in 4 KiB
    pieces and is slower than the clients.
    """

    def __init__(self, workdir, body_dir, sink_dir, port=None):
        self.dir = os.path.join(workdir, "nginx")
        self.body_dir = body_dir
        self.sink_dir = sink_dir
        self.port = port or free_port()
        self.proc = None

    def start(self, timeout=15):
        os.makedirs(self.dir, exist_ok=True)
        os.makedirs(self.body_dir, exist_ok=True)
        os.makedirs(self.sink_dir, exist_ok=True)
        conf = os.path.join(self.dir, "nginx.conf")
        user = "user root;" if os.getuid() == 0 else ""
        d = self.dir
        with open(conf, "w") as f:
            f.write(f"""{user}
daemon off; master_process off; worker_processes 1;
error_log {d}/error.log; pid {d}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_max_body_size 0; client_body_buffer_size 1m;
  client_body_temp_path {self.body_dir}; client_body_in_file_only on;
  proxy_temp_path {d}/proxy; fastcgi_temp_path {d}/fastcgi; uwsgi_temp_path {d}/uwsgi; scgi_temp_path {d}/scgi;
  lingering_time 300s;
  server {{
    listen 127.0.0.1:{self.port};
    location = /health {{ return 200 "ok\\n"; }}
    location = /store {{
      proxy_pass http://127.0.0.1:1;
      proxy_request_buffering on; proxy_next_upstream off; proxy_connect_timeout 2s;
      error_page 502 =200 /stored;
    }}
    location = /stored {{ internal; return 200 '{{"status":"stored"}}'; }}
    location = /sink {{
      client_body_temp_path {self.sink_dir};
      proxy_pass http://127.0.0.1:1;
      proxy_request_buffering on; proxy_next_upstream off; proxy_connect_timeout 2s;
      error_page 502 =200 /stored;
    }}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", d], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "stderr"), "wb"))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                with open(os.path.join(d, "stderr"), "rb") as f:
                    raise RuntimeError(f"nginx exited: {f.read()[-1000:]!r}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not come up")

    def body_files(self, sink=False):
        out = []
        for root, _, files in os.walk(self.sink_dir if sink else self.body_dir):
            out += [os.path.join(root, f) for f in files]
        return out

    def clear_bodies(self):
        for p in self.body_files() + self.body_files(sink=True):
            os.unlink(p)

    def stop(self):
        self.clear_bodies()
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
