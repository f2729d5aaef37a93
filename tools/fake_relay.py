#!/usr/bin/python3
"""A stand-in for the cloud relay service, for tests and benchmarks.

Python 3 standard library, plus tools/e2ee_sender.py (python3-cryptography)
for sealing the files it hands out as tasks. It serves the relay's calls on
127.0.0.1 and, on the same port, a control API through which a test adds
tasks, removes objects, scripts failures and delays and reads back every
call it received.

Command line:

  fake_relay.py [--host 127.0.0.1] [--port 0] [--data-dir DIR] [--code CODE]
                [--no-dev-code] [--watch-parent]

  Prints the port it listens on as the first line of standard output, then
  serves until SIGINT or SIGTERM (or, with --watch-parent, until the
  process that started it ends). Sealed objects are kept under --data-dir
  (default: a temporary directory removed at exit).

The relay's calls (bearer token from verify-code, or from the control call
"user"; the download needs none):

  POST /api/v1/auth/request-code            {"email"} -> {"status", "dev_code"}
  POST /api/v1/auth/verify-code             {"email", "code"} -> {"token", "user_id"}
  POST /api/v1/computers/register           {"computer_name", "desktop_install_id",
                                             "public_key"} -> {"computer_id"}
  POST /api/v1/computers/ID/activate        {} -> {"status": "active"}
  GET  /api/v1/computers/ID/tasks           -> {"tasks": [...]}
  GET  /api/v1/objects/TOKEN                -> the sealed bytes, streamed from disk
  POST /api/v1/tasks/ID/complete            {"computer_id"} -> {"status": "completed"}
  GET  /api/v1/computers/ID/pending-summary -> {"pending_count", "receivable_count", "stale_count"}
  POST /api/v1/computers/ID/abandon-pending {} -> {"abandoned_count"}

Failures answer {"error": {"code", "message"}}: 401 "unauthorized", 404
"not_found" (unknown computer, or one of another user), 404
"object_not_found", 404 "task_not_found", 403 "forbidden" (completing with
another computer's ID), 400 "invalid_request" / "invalid_code" /
"invalid_public_key", 404 "route_not_found", 405 "method_not_allowed".

Call names, used by scripts and the call record: request_code, verify_code,
register, activate, list_tasks, download, complete, pending_summary,
abandon_pending ("" for a request that matched no route).

Control API, JSON in and out, on the same port:

  POST /_control/user          {"email"?} -> {"user_id", "token", "email"}
  POST /_control/add_task      see Control.add_task -> the task's nine members
                               plus "sealed_sha256", "plain_sha256", "plain_size",
                               "content_encoding"
  POST /_control/remove_object {"task_id"} or {"download_token"} -> {"removed": bool}
  POST /_control/script        {"call", "count"?, "status"?, "body"? | "json"?,
                                "content_type"?, "delay"?, "drop"?, "headers"?,
                                "repeat"?, "drip"?, "stall_after"?} -> {}
                               (the hostile modes: see Control.script)
  POST /_control/clear_scripts {} -> {}
  GET  /_control/calls[?call=NAME] -> {"calls": [{"call", "method", "path",
                               "headers": {lower-case name: value}, "body"}]}
  POST /_control/clear_calls   {} -> {}
  GET  /_control/state         -> {"users", "computers", "tasks"} (tasks with "state")

As a module:

    import fake_relay
    relay = fake_relay.start()          # a thread on 127.0.0.1, port 0
    relay.port, relay.url
    user = relay.control.user()         # {"user_id", "token", ...}
    relay.control.add_task(computer_id=cid, content=b"...", chunk_size=4096)
    relay.control.script("list_tasks", status=500, body="boom")
    relay.control.calls("download")
    relay.stop()
"""

import argparse
import base64
import datetime
import hashlib
import http.server
import json
import os
import secrets
import shutil
import signal
import sys
import tempfile
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2ee_sender  # noqa: E402  (the independent sender, beside this file)

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402

MAX_REQUEST_BODY = 1 << 20      # the relay's requests are small JSON objects
MAX_CONTROL_BODY = 64 << 20     # add_task may carry content inline
MAX_RECORDED_BODY = 64 << 10
BLOCK = 1 << 20
DEFAULT_CODE = "123456"
DEFAULT_CHUNK_SIZE = 1 << 20
TASK_LIFETIME = datetime.timedelta(days=7)

CALLS = ("request_code", "verify_code", "register", "activate", "list_tasks", "download", "complete",
         "pending_summary", "abandon_pending")
TASK_KEYS = ("task_id", "source_device_id", "target_computer_id", "object_key", "encrypted_file_key",
             "encrypted_metadata", "encrypted_size", "download_token", "expires_at")


class RelayError(Exception):
    """A failure answered with the error body."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def _rfc3339(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def _parse_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)


def _file_digest(path):
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(BLOCK)
            if not block:
                break
            h.update(block)
            size += len(block)
    return h.hexdigest(), size


def public_key_from_document(document):
    """The raw 32-byte key of an encoded public-key document, or ValueError."""
    try:
        doc = json.loads(e2ee_sender.b64url_decode(document))
    except Exception as e:  # noqa: BLE001 (any decoding failure means the same)
        raise ValueError("public key document is not base64url JSON: %s" % e)
    if not isinstance(doc, dict):
        raise ValueError("public key document is not an object")
    if doc.get("version") != e2ee_sender.VERSION or doc.get("algorithm") != e2ee_sender.ALGORITHM:
        raise ValueError("unsupported public key document")
    key = e2ee_sender.b64url_decode(doc.get("public_key") or "")
    if len(key) != e2ee_sender.KEY_SIZE:
        raise ValueError("public key must be 32 bytes")
    if doc.get("fingerprint") != e2ee_sender.fingerprint(key):
        raise ValueError("public key fingerprint mismatch")
    return key


def seal_file_chunked(path, out_path, computer_public, task_id, source_device_id, target_computer_id, chunk_size,
                      filename, media_type, created_at, rand=os.urandom):
    """e2ee_sender.seal for chunked-v1, reading and writing one chunk at a time.

    Built from the sender's own pieces and drawing random bytes in the same
    order as seal(), so that both give the same bytes for the same random
    source; the plaintext is never held whole. Returns the envelope dict."""
    plain_sha256, plain_size = _file_digest(path)
    if plain_size == 0:
        raise ValueError("a file has at least one byte")
    if chunk_size < 1:
        raise ValueError("chunk size must be at least 1")
    ephemeral = X25519PrivateKey.from_private_bytes(rand(e2ee_sender.KEY_SIZE))
    ephemeral_public = e2ee_sender.raw_public(ephemeral)
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(computer_public))
    wrap = e2ee_sender.wrap_key(shared, task_id, source_device_id, target_computer_id, ephemeral_public,
                                computer_public)
    file_key = rand(e2ee_sender.KEY_SIZE)
    file_key_nonce = rand(e2ee_sender.NONCE_SIZE)
    metadata_nonce = rand(e2ee_sender.NONCE_SIZE)
    ids = (task_id, source_device_id, target_computer_id)
    # The member list of e2ee_sender.metadata_json in its compact style.
    metadata = e2ee_sender.compact_json([
        ("schema_version", 1), ("original_filename", filename), ("media_type", media_type),
        ("created_at", created_at), ("plain_sha256", plain_sha256), ("plain_size", plain_size)])
    b64 = e2ee_sender.b64url
    env = {
        "version": e2ee_sender.VERSION,
        "algorithm": e2ee_sender.ALGORITHM,
        "ephemeral_public_key": b64(ephemeral_public),
        "file_key_nonce": b64(file_key_nonce),
        "encrypted_file_key": b64(ChaCha20Poly1305(wrap).encrypt(
            file_key_nonce, file_key, e2ee_sender.file_key_aad(*ids))),
        "metadata_nonce": b64(metadata_nonce),
        "encrypted_metadata": b64(ChaCha20Poly1305(file_key).encrypt(
            metadata_nonce, metadata, e2ee_sender.metadata_aad(*ids))),
    }
    chunk_count = (plain_size + chunk_size - 1) // chunk_size
    if chunk_count > 2 ** 32:
        raise ValueError("chunk count too large")
    base_nonce = rand(8) + bytes(4)
    aead = ChaCha20Poly1305(file_key)
    with open(path, "rb") as src, open(out_path, "wb") as dst:
        for i in range(chunk_count):
            chunk = src.read(chunk_size)
            nonce = base_nonce[:8] + i.to_bytes(4, "big")
            dst.write(aead.encrypt(nonce, chunk, e2ee_sender.content_aad(*ids, i)))
    env.update(content_encoding=e2ee_sender.CHUNKED_V1, chunk_size=chunk_size, chunk_count=chunk_count,
               base_nonce=b64(base_nonce))
    return env


class Control:
    """The relay's state and the operations tests use on it; thread-safe."""

    def __init__(self, data_dir, code=DEFAULT_CODE, dev_code=True):
        self.data_dir = data_dir
        self.code = code
        self.dev_code = dev_code
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._users = {}        # email -> user_id
        self._tokens = {}       # token -> user_id
        self._computers = {}    # computer_id -> record
        self._tasks = {}        # task_id -> record, in insertion order
        self._by_download = {}  # download token -> task_id
        self._scripts = {}      # call -> [rule]
        self._calls = []
        os.makedirs(os.path.join(data_dir, "objects"), exist_ok=True)
        os.makedirs(os.path.join(data_dir, "work"), exist_ok=True)

    # --- users and tokens ---------------------------------------------------

    def user(self, email=None):
        """A user with a fresh bearer token (the verify-code outcome)."""
        email = email or "user-%s@example.test" % secrets.token_hex(4)
        with self._lock:
            user_id = self._users.setdefault(email, "usr_" + hashlib.sha256(email.encode()).hexdigest()[:16])
            token = "tok_" + secrets.token_hex(24)
            self._tokens[token] = user_id
        return {"user_id": user_id, "token": token, "email": email}

    def user_of(self, token):
        with self._lock:
            return self._tokens.get(token)

    # --- tasks and objects --------------------------------------------------

    def add_task(self, computer_id, content=None, path=None, chunk_size=DEFAULT_CHUNK_SIZE,
                 envelope_form="base64url", filename="IMG_0001.JPG", media_type="image/jpeg",
                 created_at="2024-05-01T08:30:00Z", task_id=None, source_device_id="phone-fake-0001",
                 target_computer_id=None, public_key=None, encrypted_file_key=None, encrypted_metadata=None,
                 expires_at=None, sealed=None, claimed_plain_size=None, envelope_fields=None):
        """Seals a file for a registered computer and lists it as a task.

        content (bytes) or path (a file) is the plaintext; chunk_size 0 seals
        single-chunk, else chunked-v1 in chunks of that size (streamed from
        disk, for files of any size). envelope_form "base64url" or "json" is
        how "encrypted_metadata" carries the envelope.

        For faults: target_computer_id lists (and seals for) another target
        than computer_id; public_key (raw, base64url) seals for another key;
        encrypted_file_key and encrypted_metadata replace the task's members
        after sealing; expires_at (RFC 3339) sets the expiry, in the past for
        a stale task; sealed (bytes) skips sealing altogether and serves
        those bytes, with the two members as given. A hostile sender:
        claimed_plain_size is sealed into the metadata in place of the real
        length, and envelope_fields (a dict, e.g. chunk_size, chunk_count)
        replace envelope members after sealing."""
        with self._lock:
            computer = self._computers.get(computer_id)
        if computer is None and public_key is None and sealed is None:
            raise RelayError(404, "not_found", "computer not registered: %s" % computer_id)
        task_id = task_id or "task_" + secrets.token_hex(8)
        target = target_computer_id if target_computer_id is not None else computer_id
        token = "dl_" + secrets.token_urlsafe(24)
        object_key = "objects/" + secrets.token_hex(16)
        object_path = os.path.join(self.data_dir, object_key)
        plain_sha256, plain_size, encoding = "", 0, ""
        if sealed is not None:
            with open(object_path, "wb") as f:
                f.write(sealed)
            efk, envelope_text = encrypted_file_key or "", encrypted_metadata or ""
        else:
            key = e2ee_sender.b64url_decode(public_key) if public_key else computer["public_key"]
            work = None
            if path is None:
                if content is None:
                    raise RelayError(400, "invalid_request", "add_task needs content or path")
                work = os.path.join(self.data_dir, "work", secrets.token_hex(8))
                with open(work, "wb") as f:
                    f.write(content)
                path = work
            try:
                if claimed_plain_size is not None:
                    with open(path, "rb") as f:
                        plaintext = f.read()
                    env, blob, _ = e2ee_sender.seal(plaintext, key, task_id, source_device_id, target,
                                                    chunk_size=chunk_size, filename=filename, media_type=media_type,
                                                    created_at=created_at, plain_size=claimed_plain_size)
                    with open(object_path, "wb") as f:
                        f.write(blob)
                elif chunk_size:
                    env = seal_file_chunked(path, object_path, key, task_id, source_device_id, target, chunk_size,
                                            filename, media_type, created_at)
                else:
                    with open(path, "rb") as f:
                        plaintext = f.read()
                    env, blob, _ = e2ee_sender.seal(plaintext, key, task_id, source_device_id, target,
                                                    chunk_size=0, filename=filename, media_type=media_type,
                                                    created_at=created_at)
                    with open(object_path, "wb") as f:
                        f.write(blob)
                plain_sha256, plain_size = _file_digest(path)
            finally:
                if work is not None:
                    os.unlink(work)
            env.update(envelope_fields or {})
            encoding = env["content_encoding"]
            efk = encrypted_file_key if encrypted_file_key is not None else env["encrypted_file_key"]
            envelope_text = (encrypted_metadata if encrypted_metadata is not None
                             else e2ee_sender.envelope_text(env, envelope_form))
        sealed_sha256, sealed_size = _file_digest(object_path)
        task = {
            "task_id": task_id,
            "source_device_id": source_device_id,
            "target_computer_id": target,
            "object_key": object_key,
            "encrypted_file_key": efk,
            "encrypted_metadata": envelope_text,
            "encrypted_size": sealed_size,
            "download_token": token,
            "expires_at": expires_at or _rfc3339(_now() + TASK_LIFETIME),
        }
        record = {"task": task, "computer_id": computer_id, "state": "pending", "object_path": object_path}
        with self._lock:
            if task_id in self._tasks:
                os.unlink(object_path)
                raise RelayError(400, "invalid_request", "task already exists: %s" % task_id)
            self._tasks[task_id] = record
            self._by_download[token] = task_id
        return dict(task, sealed_sha256=sealed_sha256, plain_sha256=plain_sha256, plain_size=plain_size,
                    content_encoding=encoding)

    def remove_object(self, task_id=None, download_token=None):
        """Deletes a task's sealed object; its download then answers 404 object_not_found."""
        with self._lock:
            if task_id is None:
                task_id = self._by_download.get(download_token)
            record = self._tasks.get(task_id)
            return self._drop_object(record)

    def _drop_object(self, record):
        if record is None or record["object_path"] is None:
            return False
        try:
            os.unlink(record["object_path"])
        except FileNotFoundError:
            pass
        record["object_path"] = None
        return True

    # --- scripted answers and the call record -------------------------------

    def script(self, call, count=1, status=None, body=None, json_body=None, content_type=None, delay=0.0,
               drop=False, headers=None, repeat=None, drip=None, stall_after=None):
        """Scripts the next count answers of a call (FIFO behind earlier rules).

        Each waits delay seconds first (a stalled relay: a long delay). Then
        drop closes the connection without an answer; status answers with
        that status and body (text), or json_body encoded as JSON; with
        neither the call is answered as usual.

        The hostile modes: headers (a dict) go with a scripted answer (a
        redirect: status 307 and {"Location": ...}); repeat =
        {"prefix", "item", "count", "suffix"} makes the body prefix + count
        items joined by "," + suffix, generated as it is sent (a list of
        millions of tasks); drip = bytes a second sends the body (scripted or
        a download's) that slowly; stall_after = n sends n bytes of the body
        and then nothing until the relay stops."""
        if call not in CALLS:
            raise RelayError(400, "invalid_request", "unknown call: %s" % call)
        if json_body is not None:
            body = json.dumps(json_body, separators=(",", ":"))
            content_type = content_type or "application/json"
        if repeat is not None:
            content_type = content_type or "application/json"
            repeat = {"prefix": str(repeat.get("prefix", "")).encode("utf-8"),
                      "item": str(repeat["item"]).encode("utf-8"), "count": int(repeat["count"]),
                      "suffix": str(repeat.get("suffix", "")).encode("utf-8")}
        rule = {"count": int(count), "status": status, "body": (body or "").encode("utf-8"),
                "content_type": content_type or "text/plain; charset=utf-8", "delay": float(delay),
                "drop": bool(drop), "headers": dict(headers or {}), "repeat": repeat,
                "drip": float(drip) if drip else None,
                "stall_after": int(stall_after) if stall_after is not None else None}
        with self._lock:
            self._scripts.setdefault(call, []).append(rule)

    def clear_scripts(self):
        with self._lock:
            self._scripts.clear()

    def _next_rule(self, call):
        with self._lock:
            rules = self._scripts.get(call)
            if not rules:
                return None
            rule = rules[0]
            rule["count"] -= 1
            if rule["count"] <= 0:
                rules.pop(0)
            return rule

    def record(self, call, method, path, headers, body):
        entry = {"call": call, "method": method, "path": path, "headers": headers,
                 "body": body[:MAX_RECORDED_BODY].decode("utf-8", "replace")}
        with self._lock:
            self._calls.append(entry)

    def calls(self, call=None):
        with self._lock:
            return [dict(c) for c in self._calls if call is None or c["call"] == call]

    def clear_calls(self):
        with self._lock:
            self._calls.clear()

    def state(self):
        with self._lock:
            return {
                "users": [{"email": e, "user_id": u} for e, u in self._users.items()],
                "computers": [{k: v for k, v in c.items() if k != "public_key"} for c in self._computers.values()],
                "tasks": [dict(r["task"], computer_id=r["computer_id"], state=r["state"],
                               object_present=r["object_path"] is not None) for r in self._tasks.values()],
            }

    # --- the relay's calls --------------------------------------------------

    def request_code(self, body):
        email = _string(body, "email")
        if "@" not in email:
            raise RelayError(400, "invalid_email", "a valid e-mail address is required")
        reply = {"status": "sent"}
        if self.dev_code:
            reply["dev_code"] = self.code
        return reply

    def verify_code(self, body):
        email, code = _string(body, "email"), _string(body, "code")
        if "@" not in email or code != self.code:
            raise RelayError(401, "invalid_code", "the code is wrong or has expired")
        u = self.user(email)
        return {"token": u["token"], "user_id": u["user_id"]}

    def register(self, user_id, body):
        name = _string(body, "computer_name")
        install_id = _string(body, "desktop_install_id")
        document = _string(body, "public_key")
        try:
            key = public_key_from_document(document)
        except ValueError as e:
            raise RelayError(400, "invalid_public_key", str(e))
        computer_id = "cmp_" + secrets.token_hex(8)
        with self._lock:
            self._computers[computer_id] = {
                "computer_id": computer_id, "user_id": user_id, "computer_name": name,
                "desktop_install_id": install_id, "public_key_document": document, "public_key": key,
                "activations": 0,
            }
        return {"computer_id": computer_id}

    def _owned(self, user_id, computer_id):
        computer = self._computers.get(computer_id)
        if computer is None or computer["user_id"] != user_id:
            raise RelayError(404, "not_found", "computer not found")
        return computer

    def activate(self, user_id, computer_id):
        with self._lock:
            self._owned(user_id, computer_id)["activations"] += 1
        return {"status": "active"}

    def _pending(self, computer_id):
        return [r for r in self._tasks.values() if r["computer_id"] == computer_id and r["state"] == "pending"]

    def list_tasks(self, user_id, computer_id):
        now = _now()
        with self._lock:
            self._owned(user_id, computer_id)
            tasks = [dict(r["task"]) for r in self._pending(computer_id)
                     if _parse_time(r["task"]["expires_at"]) > now]
        return {"tasks": tasks}

    def object_path(self, token):
        with self._lock:
            record = self._tasks.get(self._by_download.get(token, ""))
            if record is None or record["state"] != "pending" or record["object_path"] is None:
                raise RelayError(404, "object_not_found", "object not found")
            return record["object_path"]

    def complete(self, user_id, task_id, body):
        computer_id = _string(body, "computer_id")
        with self._lock:
            record = self._tasks.get(task_id)
            if record is None:
                raise RelayError(404, "task_not_found", "task not found")
            computer = self._computers.get(record["computer_id"])
            if computer is None or computer["user_id"] != user_id or computer_id != record["computer_id"]:
                raise RelayError(403, "forbidden", "the task belongs to another computer")
            if record["state"] == "pending":
                record["state"] = "completed"
                self._drop_object(record)
        return {"status": "completed"}

    def pending_summary(self, user_id, computer_id):
        now = _now()
        with self._lock:
            self._owned(user_id, computer_id)
            pending = self._pending(computer_id)
        stale = sum(1 for r in pending if _parse_time(r["task"]["expires_at"]) <= now)
        return {"pending_count": len(pending), "receivable_count": len(pending) - stale, "stale_count": stale}

    def abandon_pending(self, user_id, computer_id):
        with self._lock:
            self._owned(user_id, computer_id)
            pending = self._pending(computer_id)
            for r in pending:
                r["state"] = "abandoned"
                self._drop_object(r)
        return {"abandoned_count": len(pending)}


def _string(body, key):
    value = body.get(key) if isinstance(body, dict) else None
    if not isinstance(value, str):
        raise RelayError(400, "invalid_request", "%s must be a string" % key)
    return value


def _route(method, path):
    """(call name, path arguments, allowed method) of a relay path, or ("", (), None)."""
    parts = path.split("/")
    if len(parts) < 4 or parts[:3] != ["", "api", "v1"]:
        return "", (), None
    rest = parts[3:]
    if rest == ["auth", "request-code"]:
        return "request_code", (), "POST"
    if rest == ["auth", "verify-code"]:
        return "verify_code", (), "POST"
    if rest == ["computers", "register"]:
        return "register", (), "POST"
    if len(rest) == 3 and rest[0] == "computers":
        verb = {"activate": ("activate", "POST"), "tasks": ("list_tasks", "GET"),
                "pending-summary": ("pending_summary", "GET"),
                "abandon-pending": ("abandon_pending", "POST")}.get(rest[2])
        if verb:
            return verb[0], (rest[1],), verb[1]
    if len(rest) == 2 and rest[0] == "objects":
        return "download", (rest[1],), "GET"
    if len(rest) == 3 and rest[0] == "tasks" and rest[2] == "complete":
        return "complete", (rest[1],), "POST"
    return "", (), None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-relay"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        pass

    @property
    def control(self):
        return self.server.control

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def do_PUT(self):
        self._serve("PUT")

    def do_DELETE(self):
        self._serve("DELETE")

    def _read_body(self, limit):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            self.close_connection = True
            raise RelayError(400, "invalid_request", "chunked request bodies are not accepted")
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0 or length > limit:
            self.close_connection = True
            raise RelayError(413 if length > limit else 400, "invalid_request", "bad request body length")
        return self.rfile.read(length) if length else b""

    def _answer(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        if status not in (204, 304):
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status not in (204, 304) and self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status, value):
        self._answer(status, json.dumps(value, separators=(",", ":")).encode("utf-8"))

    def _error(self, err):
        self._json(err.status, {"error": {"code": err.code, "message": err.message}})

    def _serve(self, method):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_control/"):
            self._serve_control(method, url)
            return
        call, args, allowed = _route(method, url.path)
        try:
            raw = self._read_body(MAX_REQUEST_BODY)
        except RelayError as e:
            self._error(e)
            return
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = headers[key] + ", " + value if key in headers else value
        self.control.record(call, method, self.path, headers, raw)
        rule = self.control._next_rule(call) if call else None
        if rule is not None:
            if rule["delay"] > 0 and self.control.stopping.wait(rule["delay"]):
                self.close_connection = True
                return
            if rule["drop"]:
                self.close_connection = True
                return
            if rule["status"] is not None:
                self._answer_rule(rule)
                return
        try:
            if not call:
                raise RelayError(404, "route_not_found", "no such route")
            if method != allowed:
                raise RelayError(405, "method_not_allowed", "method not allowed")
            body = None
            if method == "POST":
                try:
                    body = json.loads(raw.decode("utf-8")) if raw else None
                except (UnicodeDecodeError, ValueError):
                    raise RelayError(400, "invalid_request", "the body is not JSON")
            if call == "download":
                self._download(self.control.object_path(args[0]), rule)
                return
            if call == "request_code":
                reply = self.control.request_code(body)
            elif call == "verify_code":
                reply = self.control.verify_code(body)
            else:
                user_id = self._bearer()
                if call == "register":
                    reply = self.control.register(user_id, body)
                elif call == "complete":
                    reply = self.control.complete(user_id, args[0], body)
                else:
                    reply = getattr(self.control, call)(user_id, args[0])
            self._json(200, reply)
        except RelayError as e:
            self._error(e)

    def _bearer(self):
        auth = self.headers.get("Authorization") or ""
        user_id = self.control.user_of(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
        if user_id is None:
            raise RelayError(401, "unauthorized", "missing or invalid token")
        return user_id

    def _answer_rule(self, rule):
        """A scripted answer, in whichever hostile mode the rule asks for."""
        status = int(rule["status"])
        if status in (204, 304):
            self._answer(status, rule["body"], rule["content_type"])
            return
        repeat = rule["repeat"]
        if repeat is None:
            length = len(rule["body"])
            parts = iter([rule["body"]])
        else:
            count = repeat["count"]
            length = len(repeat["prefix"]) + len(repeat["suffix"]) + count * len(repeat["item"]) + max(count - 1, 0)
            parts = self._repeated(repeat)
        self.send_response(status)
        self.send_header("Content-Type", rule["content_type"])
        self.send_header("Content-Length", str(length))
        for name, value in rule["headers"].items():
            self.send_header(name, value)
        self.end_headers()
        self._send_paced(parts, rule)

    @staticmethod
    def _repeated(repeat):
        yield repeat["prefix"]
        batch = 1 << 14
        left = repeat["count"]
        first = True
        while left > 0:
            n = min(batch, left)
            joined = b",".join([repeat["item"]] * n)
            yield joined if first else b"," + joined
            first = False
            left -= n
        yield repeat["suffix"]

    def _send_paced(self, parts, rule):
        """Sends the parts, at the rule's drip rate and up to its stall point."""
        drip = rule["drip"] if rule else None
        stall_after = rule["stall_after"] if rule else None
        sent = 0
        try:
            for part in parts:
                while part:
                    if stall_after is not None and sent >= stall_after:
                        self.wfile.flush()
                        self.control.stopping.wait(3600)
                        self.close_connection = True
                        return
                    n = len(part)
                    if stall_after is not None:
                        n = min(n, stall_after - sent)
                    if drip:
                        n = min(n, max(1, int(drip / 10)))
                    self.wfile.write(part[:n])
                    sent += n
                    part = part[n:]
                    if drip:
                        self.wfile.flush()
                        if self.control.stopping.wait(n / drip):
                            self.close_connection = True
                            return
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    def _download(self, path, rule=None):
        try:
            f = open(path, "rb")
        except FileNotFoundError:
            raise RelayError(404, "object_not_found", "object not found")
        with f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.flush()
            if rule is not None and (rule["drip"] or rule["stall_after"] is not None):
                self._send_paced(iter(lambda: f.read(BLOCK), b""), rule)
                return
            offset = 0
            try:
                while offset < size:
                    sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, min(size - offset, 1 << 30))
                    if sent == 0:
                        break
                    offset += sent
            except OSError:
                pass
            if offset < size:
                self.close_connection = True

    def _serve_control(self, method, url):
        name = url.path[len("/_control/"):]
        try:
            raw = self._read_body(MAX_CONTROL_BODY)
            args = json.loads(raw.decode("utf-8")) if raw else {}
            if not isinstance(args, dict):
                raise RelayError(400, "invalid_request", "control arguments must be an object")
            c = self.control
            if method == "GET" and name == "calls":
                query = urllib.parse.parse_qs(url.query)
                reply = {"calls": c.calls(query["call"][0] if "call" in query else None)}
            elif method == "GET" and name == "state":
                reply = c.state()
            elif method != "POST":
                raise RelayError(405, "method_not_allowed", "method not allowed")
            elif name == "user":
                reply = c.user(args.get("email"))
            elif name == "add_task":
                kw = dict(args)
                for key in ("content", "sealed"):
                    if key + "_b64" in kw:
                        kw[key] = base64.b64decode(kw.pop(key + "_b64"))
                reply = c.add_task(**kw)
            elif name == "remove_object":
                reply = {"removed": c.remove_object(args.get("task_id"), args.get("download_token"))}
            elif name == "script":
                kw = dict(args)
                if "json" in kw:
                    kw["json_body"] = kw.pop("json")
                c.script(**kw)
                reply = {}
            elif name == "clear_scripts":
                c.clear_scripts()
                reply = {}
            elif name == "clear_calls":
                c.clear_calls()
                reply = {}
            else:
                raise RelayError(404, "route_not_found", "no such control call")
            self._json(200, reply)
        except RelayError as e:
            self._error(e)
        except (TypeError, ValueError, KeyError) as e:
            self._error(RelayError(400, "invalid_request", str(e)))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True


class Relay:
    """A running relay: port, url, control; stop() ends it."""

    def __init__(self, host="127.0.0.1", port=0, data_dir=None, code=DEFAULT_CODE, dev_code=True):
        self._owned_dir = None
        if data_dir is None:
            data_dir = self._owned_dir = tempfile.mkdtemp(prefix="fake-relay-")
        self.control = Control(data_dir, code=code, dev_code=dev_code)
        self.server = Server((host, port), Handler)
        self.server.control = self.control
        self.port = self.server.server_address[1]
        self.url = "http://%s:%d" % (host, self.port)
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self.server.serve_forever, name="fake-relay", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.control.stopping.set()
        if self._thread is not None:
            self.server.shutdown()
            self._thread.join()
        self.server.server_close()
        if self._owned_dir is not None:
            shutil.rmtree(self._owned_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start(host="127.0.0.1", port=0, data_dir=None, code=DEFAULT_CODE, dev_code=True):
    """Starts a relay on a background thread and returns it."""
    return Relay(host, port, data_dir, code, dev_code).start()


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--data-dir")
    p.add_argument("--code", default=DEFAULT_CODE, help="the one code verify-code accepts")
    p.add_argument("--no-dev-code", action="store_true", help="leave dev_code out of request-code replies")
    p.add_argument("--watch-parent", action="store_true",
                   help="stop when the parent process ends (for test harnesses that may crash)")
    a = p.parse_args(argv)
    relay = Relay(a.host, a.port, a.data_dir, a.code, not a.no_dev_code)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    parent = os.getppid()
    relay.start()
    try:
        print(relay.port, flush=True)
        while not done.wait(1.0):
            if a.watch_parent and os.getppid() != parent:
                break
    finally:
        relay.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
