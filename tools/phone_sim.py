#!/usr/bin/python3
"""A phone talking to the engine's LAN API, for tests, benchmarks and by hand.

Python 3 standard library only. Command line:

  phone_sim.py [--url http://HOST:PORT] [--state FILE] [--request-id ID]
               [--header 'Name: value'] [--raw] [--timeout S] COMMAND ...

  pair --code CODE [--device-id ID] [--device-name NAME] [--client-version V]
      Pairs, then keeps the device ID, its token and the engine's URL in the
      state file (default ./phone_sim_state.json) for the commands below.
  exists FILE | exists --sha256 HEX --file-size N --original-filename NAME
                       --media-type TYPE [--created-at TIME]
      Asks whether the content is already on the computer.
  upload FILE [--order fields-first|file-first] [--chunked] [--expect-continue]
              [--sha256 HEX] [--file-size N] [--original-filename NAME]
              [--media-type TYPE] [--local-asset-id ID] [--created-at TIME|auto]
              [--field NAME=VALUE] [--omit NAME]
      Posts the file as multipart/form-data. The SHA-256 is computed in a first
      pass, then the body is streamed from disk in 1 MiB blocks with an exact
      Content-Length (or as chunks with --chunked). --sha256 and --file-size
      declare other values than the content's, to provoke the mismatch
      replies; --field adds or replaces a text field, --omit drops a field or
      the "file" part.
  status [--no-auth]
      Reads the status; --no-auth sends no device credentials.
  sync DIR [upload options]
      For each regular file under DIR (hidden ones skipped, sorted by path):
      exists, then upload when missing.

--url, --device-id and --token override what the state file holds. --raw
prints each reply as one JSON line {"status": CODE, "body": ...} (the body
decoded as JSON when it is JSON, else as text); without it the reply body
is printed as it came. The exit code is 0 when every reply was 2xx, 1
otherwise (also when the engine could not be reached).

As a module:

    import phone_sim
    phone = phone_sim.Phone("127.0.0.1", port)
    phone.pair("123456")                       # keeps device_id and token
    reply = phone.upload("IMG_0001.HEIC", order="file-first")
    reply.status, reply.json()["stored_filename"]
"""

import argparse
import datetime
import hashlib
import http.client
import json
import mimetypes
import os
import secrets
import select
import socket
import sys
import time
import urllib.parse

BLOCK = 1 << 20
DEFAULT_STATE = "phone_sim_state.json"
ORDERS = ("fields-first", "file-first")
TEXT_FIELDS = ("file_size", "sha256", "original_filename", "media_type", "local_asset_id", "created_at")
MAX_REPLY = 16 << 20  # the API's replies are small JSON objects

_EXTRA_TYPES = {
    ".heic": "image/heic", ".heif": "image/heif", ".dng": "image/x-adobe-dng",
    ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".png": "image/png", ".gif": "image/gif",
    ".webp": "image/webp", ".mov": "video/quicktime", ".mp4": "video/mp4", ".m4v": "video/x-m4v",
}


class Reply:
    """One HTTP reply: status code, lower-cased headers and the raw body."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body
        self.after_body = None  # uploads: seconds from the body's last byte sent to the reply

    @property
    def ok(self):
        return 200 <= self.status < 300

    def json(self):
        """The body decoded as JSON; raises ValueError when it is not JSON."""
        return json.loads(self.body.decode("utf-8"))

    def as_dict(self):
        """{"status": code, "body": JSON value or text}, as --raw prints it."""
        try:
            body = self.json()
        except ValueError:
            body = self.body.decode("utf-8", "replace")
        return {"status": self.status, "body": body}

    def __repr__(self):
        return f"Reply({self.status}, {self.body[:200]!r})"


def sha256_file(path):
    """SHA-256 of a file as 64 lowercase hex digits, read in 1 MiB blocks."""
    h = hashlib.sha256()
    buf = bytearray(BLOCK)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while True:
            n = f.readinto(buf)
            if not n:
                break
            h.update(view[:n])
    return h.hexdigest()


def media_type_for(name):
    ext = os.path.splitext(name)[1].lower()
    return _EXTRA_TYPES.get(ext) or mimetypes.guess_type(name)[0] or "application/octet-stream"


def rfc3339(ts):
    """A POSIX time as the engine accepts created_at: YYYY-MM-DDTHH:MM:SSZ."""
    return datetime.datetime.fromtimestamp(int(ts), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _quote_filename(name):
    # As browsers write it: the quoted string cannot hold quotes or line breaks.
    return name.replace("\\", "\\\\").replace('"', "%22").replace("\r", "%0D").replace("\n", "%0A")


def build_multipart(fields, filename, media_type, order="fields-first", boundary=None,
                    include_file=True):
    """The text around the file's bytes: (content type, preamble, trailer).

    fields is a list of (name, value) pairs sent as text parts in that order;
    the file part is named "file". With order "fields-first" the fields come
    before the file part, with "file-first" after it. The body is
    preamble + file bytes + trailer (without include_file, the file's bytes
    must not be sent and preamble + trailer is the whole body).
    """
    if order not in ORDERS:
        raise ValueError(f"order must be one of {ORDERS}")
    boundary = boundary or "----PhoneSimBoundary" + secrets.token_hex(12)
    b = boundary.encode()
    text = b"".join(
        b"--" + b + b"\r\n"
        + b'Content-Disposition: form-data; name="' + name.encode() + b'"\r\n\r\n'
        + str(value).encode("utf-8") + b"\r\n"
        for name, value in fields)
    head = (b"--" + b + b"\r\n"
            + b'Content-Disposition: form-data; name="file"; filename="'
            + _quote_filename(filename).encode("utf-8") + b'"\r\n'
            + b"Content-Type: " + media_type.encode() + b"\r\n\r\n")
    close = b"--" + b + b"--\r\n"
    if not include_file:
        return f"multipart/form-data; boundary={boundary}", text + close, b""
    if order == "fields-first":
        pre, post = text + head, b"\r\n" + close
    else:
        pre, post = head, b"\r\n" + text + close
    return f"multipart/form-data; boundary={boundary}", pre, post


class _ReplyReader:
    """Reads one HTTP/1.1 reply head and body from a buffered socket file."""

    def __init__(self, rfile):
        self.rfile = rfile

    def head(self):
        line = self.rfile.readline(65537)
        if not line:
            raise ConnectionError("connection closed before a reply")
        parts = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/"):
            raise ConnectionError(f"bad status line {line[:100]!r}")
        status = int(parts[1])
        headers = {}
        while True:
            line = self.rfile.readline(65537)
            if not line:
                raise ConnectionError("connection closed inside the reply head")
            if line in (b"\r\n", b"\n"):
                break
            k, _, v = line.decode("latin-1").partition(":")
            headers[k.strip().lower()] = v.strip()
        return status, headers

    def body(self, headers):
        if "chunked" in headers.get("transfer-encoding", "").lower():
            out = bytearray()
            while True:
                size = int(self.rfile.readline(1024).split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                if len(out) + size > MAX_REPLY:
                    raise ConnectionError("reply body too large")
                out += self.rfile.read(size)
                self.rfile.readline(3)
        if "content-length" in headers:
            n = int(headers["content-length"])
            if n > MAX_REPLY:
                raise ConnectionError("reply body too large")
            data = self.rfile.read(n)
            if len(data) != n:
                raise ConnectionError("connection closed inside the reply body")
            return data
        return self.rfile.read(MAX_REPLY)


class Phone:
    """The phone's side of the LAN API.

    JSON requests (pair, exists, status) share one keep-alive connection;
    each upload uses a connection of its own. device_id and token are set by
    a successful pair() or given by the caller.
    """

    def __init__(self, host="127.0.0.1", port=None, device_id=None, token=None, timeout=60.0,
                 upload_timeout=600.0, use_sendfile=True):
        self.host = host
        self.use_sendfile = use_sendfile and hasattr(os, "sendfile")
        self.port = port
        self.device_id = device_id
        self.token = token
        self.timeout = timeout
        self.upload_timeout = upload_timeout
        self._conn = None
        self.connections = 0  # keep-alive connections opened for JSON requests

    @classmethod
    def from_url(cls, url, **kw):
        u = urllib.parse.urlsplit(url if "//" in url else "http://" + url)
        if u.scheme not in ("http", ""):
            raise ValueError("only http:// URLs are served by the engine")
        return cls(u.hostname or "127.0.0.1", u.port or 80, **kw)

    @property
    def url(self):
        return f"http://{self.host}:{self.port}"

    def close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- plumbing -----------------------------------------------------------

    def _headers(self, auth, request_id, extra):
        h = {}
        if auth:
            h["X-Device-ID"] = self.device_id or ""
            h["X-Device-Token"] = self.token or ""
        if request_id is not None:
            h["X-Request-ID"] = request_id
        if extra:
            h.update(extra)
        return h

    def request(self, method, path, body=None, headers=None):
        """One request on the keep-alive connection; reconnects once when the
        engine closed a connection that had been idle."""
        headers = dict(headers or {})
        if body is not None and not isinstance(body, (bytes, bytearray)):
            body = json.dumps(body).encode()
            headers.setdefault("Content-Type", "application/json")
        for attempt in (0, 1):
            reused = self._conn is not None
            if self._conn is None:
                self._conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
                self.connections += 1
            try:
                self._conn.request(method, path, body=body, headers=headers)
                resp = self._conn.getresponse()
                data = resp.read()
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                self.close()
                if reused and attempt == 0:
                    continue
                raise
            except Exception:
                self.close()
                raise
            reply = Reply(resp.status, {k.lower(): v for k, v in resp.getheaders()}, data)
            if resp.will_close:
                self.close()
            return reply
        raise AssertionError("unreachable")

    # --- the API ----------------------------------------------------------------

    def pair(self, code, device_id=None, device_name="Phone Simulator", client_version="1.0.0",
             client_type="ios", protocol_version=1, request_id=None, headers=None):
        """POST /api/v1/pair. On 200 keeps the device ID and the new token."""
        device_id = device_id or self.device_id or "sim-" + secrets.token_hex(12)
        body = {"protocol_version": protocol_version, "pairing_code": code, "device_id": device_id,
                "device_name": device_name, "client_type": client_type,
                "client_version": client_version}
        reply = self.request("POST", "/api/v1/pair", body,
                             self._headers(False, request_id, headers))
        if reply.status == 200:
            self.device_id = device_id
            self.token = reply.json()["device_token"]
        return reply

    def exists(self, sha256, file_size, original_filename, media_type, created_at=None,
               request_id=None, headers=None):
        """POST /api/v1/exists."""
        body = {"sha256": sha256, "file_size": file_size, "original_filename": original_filename,
                "media_type": media_type}
        if created_at:
            body["created_at"] = created_at
        return self.request("POST", "/api/v1/exists", body, self._headers(True, request_id, headers))

    def status(self, auth=True, request_id=None, headers=None):
        """GET /api/v1/status, with the device credentials unless auth is False."""
        return self.request("GET", "/api/v1/status", None, self._headers(auth, request_id, headers))

    def upload(self, path, sha256=None, file_size=None, original_filename=None, media_type=None,
               local_asset_id=None, created_at=None, order="fields-first", chunked=False,
               expect_continue=False, continue_timeout=1.0, request_id=None, headers=None,
               fields=None, omit=(), url_path="/api/v1/upload"):
        """POST /api/v1/upload with the file at path, streamed from disk.

        sha256 and file_size are the declared values (computed from the file
        when None). fields adds or replaces text fields, omit drops fields or
        the "file" part; url_path sends the same request elsewhere (a
        reference server in benchmarks). With expect_continue the body waits for "100
        Continue" (at most continue_timeout seconds, as curl does) and is not
        sent when a final reply comes first.
        """
        real_size = os.path.getsize(path)
        if sha256 is None:
            sha256 = sha256_file(path)
        if original_filename is None:
            original_filename = os.path.basename(path)
        if media_type is None:
            media_type = media_type_for(original_filename)
        values = {"file_size": real_size if file_size is None else file_size, "sha256": sha256,
                  "original_filename": original_filename, "media_type": media_type,
                  "local_asset_id": local_asset_id, "created_at": created_at}
        values.update(fields or {})
        send_file = "file" not in omit
        flist = [(k, v) for k, v in values.items() if v is not None and k not in omit]
        ctype, pre, post = build_multipart(flist, original_filename, media_type, order,
                                           include_file=send_file)
        body_len = len(pre) + (real_size if send_file else 0) + len(post)

        head = [f"POST {url_path} HTTP/1.1", f"Host: {self.host}:{self.port}",
                f"Content-Type: {ctype}", "Accept: */*"]
        if chunked:
            head.append("Transfer-Encoding: chunked")
        else:
            head.append(f"Content-Length: {body_len}")
        if expect_continue:
            head.append("Expect: 100-continue")
        for k, v in self._headers(True, request_id, headers).items():
            head.append(f"{k}: {v}")
        head_bytes = ("\r\n".join(head) + "\r\n\r\n").encode("utf-8")

        sock = socket.create_connection((self.host, self.port), timeout=self.upload_timeout)
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            rfile = sock.makefile("rb")
            reader = _ReplyReader(rfile)
            sock.sendall(head_bytes)
            if expect_continue:
                early = self._await_continue(sock, reader, continue_timeout)
                if early is not None:
                    return early
            try:
                self._send_body(sock, path, pre, post, real_size, chunked, send_file)
            except (BrokenPipeError, ConnectionResetError):
                # The engine answered (and closed) before taking the whole body:
                # its reply is what the caller wants to see.
                pass
            sent = time.monotonic()
            status, hdrs = reader.head()
            while 100 <= status < 200:
                status, hdrs = reader.head()
            reply = Reply(status, hdrs, reader.body(hdrs))
            # How long the engine took after the last byte had left (the
            # socket buffers still held some of it then).
            reply.after_body = time.monotonic() - sent
            return reply
        finally:
            sock.close()

    def _await_continue(self, sock, reader, wait):
        # Wait on the socket itself: a time-out inside the buffered reader
        # would leave it unusable.
        ready, _, _ = select.select([sock], [], [], wait)
        if not ready:
            return None  # no interim reply: send the body anyway, as curl does
        status, hdrs = reader.head()
        if status == 100:
            return None
        return Reply(status, hdrs, reader.body(hdrs))

    def _send_body(self, sock, path, pre, post, size, chunked, send_file):
        sock.settimeout(self.upload_timeout)

        def out(data):
            if not data:
                return
            if chunked:
                sock.sendall(b"%x\r\n" % len(data))
                sock.sendall(data)
                sock.sendall(b"\r\n")
            else:
                sock.sendall(data)

        out(pre)
        if send_file and not chunked and self.use_sendfile:
            # The kernel copies each 1 MiB block from the page cache to the
            # socket: the same bytes in the same blocks, without passing them
            # through Python.
            with open(path, "rb", buffering=0) as f:
                sent = 0
                while sent < size:
                    try:
                        n = os.sendfile(sock.fileno(), f.fileno(), sent, min(BLOCK, size - sent))
                    except BlockingIOError:
                        select.select([], [sock], [], self.upload_timeout)
                        continue
                    if not n:
                        break
                    sent += n
            if sent != size:
                raise OSError(f"{path} changed size while being sent ({sent} of {size} bytes)")
        elif send_file:
            buf = bytearray(BLOCK)
            view = memoryview(buf)
            sent = 0
            with open(path, "rb", buffering=0) as f:
                while sent < size:
                    n = f.readinto(view[:min(BLOCK, size - sent)])
                    if not n:
                        break
                    out(view[:n])
                    sent += n
            if sent != size:
                raise OSError(f"{path} changed size while being sent ({sent} of {size} bytes)")
        out(post)
        if chunked:
            sock.sendall(b"0\r\n\r\n")

    def sync(self, directory, on_reply=None, **upload_options):
        """For each regular file under directory: exists, then upload when
        missing. Returns a list of (relative path, exists reply, upload reply
        or None); on_reply(relpath, kind, reply) is called after each request."""
        results = []
        for rel in _walk(directory):
            path = os.path.join(directory, rel)
            name = os.path.basename(rel)
            size = os.path.getsize(path)
            digest = sha256_file(path)
            mtype = media_type_for(name)
            created = rfc3339(os.stat(path).st_mtime)
            ex = self.exists(digest, size, name, mtype, created, headers=upload_options.get("headers"))
            if on_reply:
                on_reply(rel, "exists", ex)
            up = None
            if ex.status == 200 and not ex.json().get("exists"):
                asset = rel if len(rel.encode()) <= 200 else None
                up = self.upload(path, sha256=digest, original_filename=name, media_type=mtype,
                                 created_at=created, local_asset_id=asset, **upload_options)
                if on_reply:
                    on_reply(rel, "upload", up)
            results.append((rel, ex, up))
        return results


def _walk(directory):
    out = []
    for root, dirs, files in os.walk(directory):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for f in files:
            p = os.path.join(root, f)
            if not f.startswith(".") and os.path.isfile(p) and not os.path.islink(p):
                out.append(os.path.relpath(p, directory))
    return sorted(out)


# --- command line ----------------------------------------------------------------


def _load_state(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def _save_state(path, state):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(state, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def _print_reply(args, reply, label=None):
    if args.raw:
        d = reply.as_dict()
        if label:
            d = {"file": label[0], "request": label[1], **d}
        print(json.dumps(d, ensure_ascii=False), flush=True)
    elif label:
        summary = reply.as_dict()["body"]
        if isinstance(summary, dict):
            summary = summary.get("error") or {k: summary[k] for k in ("status", "stored_filename") if k in summary}
        print(f"{label[0]}: {label[1]} {reply.status} {json.dumps(summary, ensure_ascii=False)}", flush=True)
    else:
        sys.stdout.write(reply.body.decode("utf-8", "replace"))
        if reply.body and not reply.body.endswith(b"\n"):
            sys.stdout.write("\n")
        sys.stdout.flush()


def _add_upload_options(p):
    p.add_argument("--order", choices=ORDERS, default="fields-first",
                   help="text fields before the file part (default) or after it")
    p.add_argument("--chunked", action="store_true", help="Transfer-Encoding: chunked, no Content-Length")
    p.add_argument("--expect-continue", action="store_true", help='send "Expect: 100-continue"')


def _add_common_options(p, sub_level):
    # Accepted before and after the command; after it they only override.
    def d(value):
        return argparse.SUPPRESS if sub_level else value

    p.add_argument("--url", default=d(None), help="the engine, http://HOST:PORT (else the state file's)")
    p.add_argument("--state", default=d(os.environ.get("PHONE_SIM_STATE", DEFAULT_STATE)),
                   help=f"state file (default ./{DEFAULT_STATE} or $PHONE_SIM_STATE)")
    p.add_argument("--device-id", default=d(None), help="device ID to send (else the state file's)")
    p.add_argument("--token", default=d(None), help="device token to send (else the state file's)")
    p.add_argument("--request-id", default=d(None), help='"X-Request-ID" header to send')
    p.add_argument("--header", action="append", default=d([]), metavar="'NAME: VALUE'",
                   help="extra request header (repeatable)")
    p.add_argument("--raw", action="store_true", default=d(False),
                   help="print each reply as JSON: status code and body")
    p.add_argument("--timeout", type=float, default=d(600.0), help="seconds per socket operation")


def _parser():
    ap = argparse.ArgumentParser(prog="phone_sim.py", description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    _add_common_options(ap, sub_level=False)
    sub = ap.add_subparsers(dest="cmd", required=True)

    p = sub.add_parser("pair", help="pair with the pairing code")
    _add_common_options(p, sub_level=True)
    p.add_argument("--code", required=True)
    p.add_argument("--device-name", default="Phone Simulator")
    p.add_argument("--client-version", default="1.0.0")
    p.add_argument("--client-type", default="ios")
    p.add_argument("--protocol-version", type=int, default=1)

    p = sub.add_parser("exists", help="duplicate check for a file or given values")
    _add_common_options(p, sub_level=True)
    p.add_argument("file", nargs="?")
    p.add_argument("--sha256")
    p.add_argument("--file-size", type=int)
    p.add_argument("--original-filename")
    p.add_argument("--media-type")
    p.add_argument("--created-at", help="capture time, or 'auto' for the file's modification time")

    p = sub.add_parser("upload", help="upload one file")
    _add_common_options(p, sub_level=True)
    p.add_argument("file")
    _add_upload_options(p)
    p.add_argument("--sha256", help="declared SHA-256 (default: the content's)")
    p.add_argument("--file-size", help="declared file_size text (default: the content's size)")
    p.add_argument("--original-filename")
    p.add_argument("--media-type")
    p.add_argument("--local-asset-id")
    p.add_argument("--created-at", help="capture time, or 'auto' for the file's modification time")
    p.add_argument("--field", action="append", default=[], metavar="NAME=VALUE",
                   help="add or replace a text field (repeatable)")
    p.add_argument("--omit", action="append", default=[], metavar="NAME",
                   help='leave out a text field or the "file" part (repeatable)')

    p = sub.add_parser("status", help="read the engine's status")
    _add_common_options(p, sub_level=True)
    p.add_argument("--no-auth", action="store_true", help="send no device credentials")

    p = sub.add_parser("sync", help="exists, then upload when missing, for every file under DIR")
    _add_common_options(p, sub_level=True)
    p.add_argument("dir")
    _add_upload_options(p)
    return ap


def main(argv=None):
    args = _parser().parse_args(argv)
    state = _load_state(args.state)
    url = args.url or state.get("url")
    if not url:
        print("phone_sim: no engine URL: give --url (pair stores it in the state file)", file=sys.stderr)
        return 1
    phone = Phone.from_url(url, device_id=args.device_id or state.get("device_id"),
                           token=args.token or state.get("device_token"), timeout=args.timeout,
                           upload_timeout=args.timeout)
    extra = {}
    for h in args.header:
        k, sep, v = h.partition(":")
        if not sep:
            print(f"phone_sim: --header needs 'Name: value', got {h!r}", file=sys.stderr)
            return 1
        extra[k.strip()] = v.strip()
    rid = args.request_id
    try:
        if args.cmd == "pair":
            reply = phone.pair(args.code, device_name=args.device_name, client_version=args.client_version,
                               client_type=args.client_type, protocol_version=args.protocol_version,
                               request_id=rid, headers=extra)
            if reply.status == 200:
                state.update(url=phone.url, device_id=phone.device_id, device_token=phone.token)
                _save_state(args.state, state)
            _print_reply(args, reply)
            return 0 if reply.ok else 1
        if args.cmd == "exists":
            if args.file:
                name = args.original_filename or os.path.basename(args.file)
                sha = args.sha256 or sha256_file(args.file)
                size = args.file_size if args.file_size is not None else os.path.getsize(args.file)
                mtype = args.media_type or media_type_for(name)
                created = args.created_at
                if created == "auto":
                    created = rfc3339(os.stat(args.file).st_mtime)
            else:
                if None in (args.sha256, args.file_size, args.original_filename, args.media_type):
                    print("phone_sim: exists needs FILE or --sha256, --file-size, --original-filename "
                          "and --media-type", file=sys.stderr)
                    return 1
                name, sha, size, mtype, created = (args.original_filename, args.sha256, args.file_size,
                                                   args.media_type, args.created_at)
            reply = phone.exists(sha, size, name, mtype, created, request_id=rid, headers=extra)
            _print_reply(args, reply)
            return 0 if reply.ok else 1
        if args.cmd == "upload":
            fields = {}
            for f in args.field:
                k, sep, v = f.partition("=")
                if not sep:
                    print(f"phone_sim: --field needs NAME=VALUE, got {f!r}", file=sys.stderr)
                    return 1
                fields[k] = v
            created = args.created_at
            if created == "auto":
                created = rfc3339(os.stat(args.file).st_mtime)
            reply = phone.upload(args.file, sha256=args.sha256, file_size=args.file_size,
                                 original_filename=args.original_filename, media_type=args.media_type,
                                 local_asset_id=args.local_asset_id, created_at=created, order=args.order,
                                 chunked=args.chunked, expect_continue=args.expect_continue,
                                 request_id=rid, headers=extra, fields=fields, omit=tuple(args.omit))
            _print_reply(args, reply)
            return 0 if reply.ok else 1
        if args.cmd == "status":
            reply = phone.status(auth=not args.no_auth, request_id=rid, headers=extra)
            _print_reply(args, reply)
            return 0 if reply.ok else 1
        if args.cmd == "sync":
            if not os.path.isdir(args.dir):
                print(f"phone_sim: {args.dir} is not a folder", file=sys.stderr)
                return 1
            failed = 0

            def on_reply(rel, kind, reply):
                nonlocal failed
                failed += 0 if reply.ok else 1
                _print_reply(args, reply, (rel, kind))

            results = phone.sync(args.dir, on_reply=on_reply, order=args.order, chunked=args.chunked,
                                 expect_continue=args.expect_continue, headers=extra)
            uploaded = sum(1 for _, _, up in results if up is not None and up.ok)
            present = sum(1 for _, ex, up in results if up is None and ex.ok)
            print(f"sync: {len(results)} files, {uploaded} uploaded, {present} already there, "
                  f"{failed} failed requests", file=sys.stderr)
            return 0 if failed == 0 else 1
    except (OSError, http.client.HTTPException, ValueError) as e:
        print(f"phone_sim: {e}", file=sys.stderr)
        return 1
    finally:
        phone.close()
    return 1


if __name__ == "__main__":
    sys.exit(main())
