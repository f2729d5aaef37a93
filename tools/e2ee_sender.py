#!/usr/bin/python3
"""Seals files for the engine exactly as a phone does, and writes test vectors.

A second implementation of the end-to-end encryption format, written apart
from the engine's C++ code and built on python3-cryptography, so that the two
can be checked against each other byte for byte.

  e2ee_sender.py keygen [--seed TEXT]
      Prints a computer key pair, its fingerprint and public-key document.
  e2ee_sender.py seal --public-key B64 --task-id T --source-device-id S
                      --target-computer-id C --in FILE --sealed-out FILE
                      [--chunk-size N | --single-chunk] [--envelope-form base64url|json]
                      [--filename NAME] [--media-type TYPE] [--created-at TIME]
      Seals FILE, writes the sealed content to --sealed-out and prints the two
      task members that carry the rest: "encrypted_file_key" and
      "encrypted_metadata" (the envelope).
  e2ee_sender.py vectors --out DIR [--random COUNT]
      Writes DIR/vectors.json. Without --random the committed set is written,
      derived from fixed seeds so that regenerating gives identical bytes:
          /usr/bin/python3 tools/e2ee_sender.py vectors --out e2ee/testdata
      With --random, COUNT vectors with fresh keys, IDs and sizes are written.

The module can also be imported: seal() returns the envelope and the sealed
content for one file.
"""

import argparse
import hashlib
import json
import os
import random
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

VERSION = "v3-e2ee-1"
ALGORITHM = "x25519-hkdf-sha256-chacha20poly1305"
SINGLE_CHUNK = "single-chunk"
CHUNKED_V1 = "chunked-v1"
SALT_LABEL = b"tidewell/v3-e2ee-1/file-key-1"
KEY_SIZE = 32
NONCE_SIZE = 12
assert len(SALT_LABEL) == 29


# --- Text forms --------------------------------------------------------------

def b64url(data: bytes) -> str:
    """Unpadded base64url."""
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    out = []
    for i in range(0, len(data), 3):
        group = data[i:i + 3]
        n = int.from_bytes(group + b"\0" * (3 - len(group)), "big")
        chars = [alphabet[(n >> s) & 63] for s in (18, 12, 6, 0)]
        out.extend(chars[:len(group) + 1])
    return "".join(out)


def b64url_decode(text: str) -> bytes:
    import base64
    text = text.replace("\r", "").replace("\n", "")
    if "=" in text:
        raise ValueError("padded base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def json_string(s: str) -> str:
    """A JSON string literal with the format's escaping."""
    s.encode("utf-8")  # refuses lone surrogates: every string must be valid UTF-8
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
    out = ['"']
    for ch in s:
        code = ord(ch)
        if ch in short:
            out.append(short[ch])
        elif code < 0x20 or ch in "<>&" or code in (0x2028, 0x2029):
            out.append("\\u%04x" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def compact_json(members) -> bytes:
    """Compact JSON of an object given as (key, value) pairs, in that order."""
    parts = []
    for key, value in members:
        if isinstance(value, bool) or not isinstance(value, (int, str)):
            raise TypeError("only strings and integers occur in these records")
        text = str(value) if isinstance(value, int) else json_string(value)
        parts.append(json_string(key) + ":" + text)
    return ("{" + ",".join(parts) + "}").encode("utf-8")


# --- Records -----------------------------------------------------------------

def file_key_aad(task_id, source_device_id, target_computer_id) -> bytes:
    return _context_aad("file_key_wrap", task_id, source_device_id, target_computer_id)


def metadata_aad(task_id, source_device_id, target_computer_id) -> bytes:
    return _context_aad("metadata", task_id, source_device_id, target_computer_id)


def _context_aad(purpose, task_id, source_device_id, target_computer_id) -> bytes:
    if not (task_id and source_device_id and target_computer_id):
        raise ValueError("empty context id")
    return compact_json([("version", VERSION), ("purpose", purpose), ("task_id", task_id),
                         ("source_device_id", source_device_id), ("target_computer_id", target_computer_id)])


def content_aad(task_id, source_device_id, target_computer_id, chunk_index) -> bytes:
    """Carries only the task ID, but all three IDs must be set."""
    if chunk_index < 0:
        raise ValueError("negative chunk index")
    if not (task_id and source_device_id and target_computer_id):
        raise ValueError("empty context id")
    return compact_json([("version", VERSION), ("purpose", "file_content"), ("task_id", task_id),
                         ("chunk_index", chunk_index)])


def fingerprint(public_key: bytes) -> str:
    assert len(public_key) == KEY_SIZE
    return b64url(hashlib.sha256(VERSION.encode() + ALGORITHM.encode() + public_key).digest()[:16])


def public_key_document(public_key: bytes) -> str:
    doc = compact_json([("version", VERSION), ("algorithm", ALGORITHM), ("public_key", b64url(public_key)),
                        ("fingerprint", fingerprint(public_key))])
    return b64url(doc)


def envelope_json(env: dict) -> bytes:
    """The envelope as a phone writes it: declared order, empty optional members left out."""
    members = [(k, env[k]) for k in ("version", "algorithm", "ephemeral_public_key", "file_key_nonce",
                                     "encrypted_file_key", "metadata_nonce", "encrypted_metadata")]
    if env.get("file_nonce"):
        members.append(("file_nonce", env["file_nonce"]))
    members.append(("content_encoding", env["content_encoding"]))
    for key in ("chunk_size", "chunk_count"):
        if env.get(key):
            members.append((key, env[key]))
    if env.get("base_nonce"):
        members.append(("base_nonce", env["base_nonce"]))
    return compact_json(members)


# --- Keys and sealing ---------------------------------------------------------

def raw_public(private: X25519PrivateKey) -> bytes:
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def raw_private(private: X25519PrivateKey) -> bytes:
    return private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())


def wrap_key(shared: bytes, task_id, source_device_id, target_computer_id,
             ephemeral_public: bytes, computer_public: bytes) -> bytes:
    if shared == bytes(32):
        raise ValueError("x25519: low order point")
    salt = hashlib.sha256(SALT_LABEL + target_computer_id.encode() + source_device_id.encode()).digest()
    info = b"file-key-wrap" + task_id.encode() + ephemeral_public + computer_public
    assert len(info) == 77 + len(task_id.encode())
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(shared)


class Seeded:
    """Repeatable bytes for the committed vectors (SHA-256 of seed and counter)."""

    def __init__(self, seed: str):
        self.seed = seed.encode()
        self.counter = 0

    def __call__(self, n: int) -> bytes:
        out = b""
        while len(out) < n:
            out += hashlib.sha256(self.seed + self.counter.to_bytes(8, "big")).digest()
            self.counter += 1
        return out[:n]


def metadata_json(plaintext: bytes, filename: str, media_type: str, created_at: str, style: str,
                  plain_size=None) -> bytes:
    members = [("schema_version", 1), ("original_filename", filename), ("media_type", media_type),
               ("created_at", created_at), ("plain_sha256", hashlib.sha256(plaintext).hexdigest()),
               ("plain_size", len(plaintext) if plain_size is None else plain_size)]
    if style == "compact":
        return compact_json(members)
    # Another writer's layout: reversed order, capitalised keys, white space,
    # non-ASCII written as escapes. The reader must not care.
    return json.dumps({k.upper() if k == "media_type" else k: v for k, v in reversed(members)},
                      indent=2, ensure_ascii=True).encode()


def seal(plaintext: bytes, computer_public: bytes, task_id: str, source_device_id: str, target_computer_id: str,
         chunk_size: int = 0, filename: str = "IMG_0001.HEIC", media_type: str = "image/heic",
         created_at: str = "2024-05-01T08:30:00Z", metadata_style: str = "compact", rand=os.urandom,
         plain_size=None):
    """Seals one file. chunk_size 0 gives a single-chunk file, else chunked-v1.
    plain_size, when given, is what the sealed metadata claims instead of the
    plaintext's real length (a hostile sender's lie).

    Returns (envelope dict, sealed content, wrap key)."""
    if not plaintext:
        raise ValueError("a file has at least one byte")
    ephemeral = X25519PrivateKey.from_private_bytes(rand(KEY_SIZE))
    ephemeral_public = raw_public(ephemeral)
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(computer_public))
    wrap = wrap_key(shared, task_id, source_device_id, target_computer_id, ephemeral_public, computer_public)

    file_key = rand(KEY_SIZE)
    file_key_nonce = rand(NONCE_SIZE)
    metadata_nonce = rand(NONCE_SIZE)
    ids = (task_id, source_device_id, target_computer_id)
    env = {
        "version": VERSION,
        "algorithm": ALGORITHM,
        "ephemeral_public_key": b64url(ephemeral_public),
        "file_key_nonce": b64url(file_key_nonce),
        "encrypted_file_key": b64url(ChaCha20Poly1305(wrap).encrypt(file_key_nonce, file_key, file_key_aad(*ids))),
        "metadata_nonce": b64url(metadata_nonce),
        "encrypted_metadata": b64url(ChaCha20Poly1305(file_key).encrypt(
            metadata_nonce, metadata_json(plaintext, filename, media_type, created_at, metadata_style, plain_size),
            metadata_aad(*ids))),
    }
    aead = ChaCha20Poly1305(file_key)
    if chunk_size == 0:
        file_nonce = rand(NONCE_SIZE)
        env["file_nonce"] = b64url(file_nonce)
        env["content_encoding"] = SINGLE_CHUNK
        return env, aead.encrypt(file_nonce, plaintext, content_aad(*ids, 0)), wrap

    base_nonce = rand(8) + bytes(4)
    chunks = [plaintext[i:i + chunk_size] for i in range(0, len(plaintext), chunk_size)]
    if len(chunks) > 2 ** 32:
        raise ValueError("chunk count too large")
    sealed = b"".join(aead.encrypt(base_nonce[:8] + i.to_bytes(4, "big"), chunk, content_aad(*ids, i))
                      for i, chunk in enumerate(chunks))
    env.update(content_encoding=CHUNKED_V1, chunk_size=chunk_size, chunk_count=len(chunks),
               base_nonce=b64url(base_nonce))
    return env, sealed, wrap


def envelope_text(env: dict, form: str) -> str:
    """The envelope as a cloud task carries it in "encrypted_metadata"."""
    raw = envelope_json(env)
    return b64url(raw) if form == "base64url" else raw.decode("utf-8")


# --- Vectors -----------------------------------------------------------------

def vector(name, plaintext, task_id, source_device_id, target_computer_id, chunk_size, form, rand,
           filename="IMG_0001.HEIC", metadata_style="compact", description=""):
    computer = X25519PrivateKey.from_private_bytes(rand(KEY_SIZE))
    computer_public = raw_public(computer)
    env, sealed, wrap = seal(plaintext, computer_public, task_id, source_device_id, target_computer_id,
                             chunk_size=chunk_size, filename=filename, metadata_style=metadata_style, rand=rand)
    return {
        "name": name,
        "description": description,
        "computer_private_key": b64url(raw_private(computer)),
        "computer_public_key": b64url(computer_public),
        "fingerprint": fingerprint(computer_public),
        "public_key_document": public_key_document(computer_public),
        "task_id": task_id,
        "source_device_id": source_device_id,
        "target_computer_id": target_computer_id,
        "encrypted_file_key": env["encrypted_file_key"],
        "envelope_form": form,
        "envelope": envelope_text(env, form),
        "file_key_aad": file_key_aad(task_id, source_device_id, target_computer_id).decode(),
        "metadata_aad": metadata_aad(task_id, source_device_id, target_computer_id).decode(),
        "content_aad_0": content_aad(task_id, source_device_id, target_computer_id, 0).decode(),
        "wrap_key": b64url(wrap),
        "metadata": {"original_filename": filename, "media_type": "image/heic",
                     "created_at": "2024-05-01T08:30:00Z",
                     "plain_sha256": hashlib.sha256(plaintext).hexdigest(), "plain_size": len(plaintext)},
        "sealed": b64url(sealed),
        "plaintext": b64url(plaintext),
    }


def committed_vectors():
    def r(name):
        return Seeded("tidewell-e2ee-vector/" + name)

    photo = Seeded("photo")(20000)
    odd_ids = ("task <1> & \"2\" \\ \b\f\n\r\t\x01\x1f",
               "device\u2028\u2029/\u00e9\u4e2d\U0001f4f7",
               "computer \u00ff \x7f end")
    return [
        vector("single-chunk", b"Hello from the phone.\n", "task_01HX4Q0Z", "5f0c1d2e-aaaa-4bbb-8ccc-0123456789ab",
               "cmp_7d3e", 0, "base64url", r("single-chunk"),
               description="a short text, envelope as base64url JSON"),
        vector("single-chunk-json-envelope", Seeded("binary")(1000), "task_02", "device_02", "computer_02", 0, "json",
               r("single-chunk-json-envelope"), filename="Caf\u00e9 photo.heic", metadata_style="other-writer",
               description="binary content, envelope as JSON text, metadata written by another JSON writer"),
        vector("single-byte", b"\x00", "t", "s", "c", 0, "base64url", r("single-byte"),
               description="the smallest file"),
        vector("chunked-4-4-2", b"0123456789", "abc", "abc", "abc", 4, "json", r("chunked-4-4-2"),
               description="10 bytes in chunks of 4: sealed 20 + 20 + 18 bytes"),
        vector("chunked-exact-multiple", b"01234567", "task_03", "device_03", "computer_03", 4, "base64url",
               r("chunked-exact-multiple"), description="8 bytes in chunks of 4: two chunks, no empty last one"),
        vector("chunked-one-chunk", b"tiny!", "task_04", "device_04", "computer_04", 1 << 20, "base64url",
               r("chunked-one-chunk"), description="a chunk size larger than the file"),
        vector("chunked-multi-kib", photo, "task_05", "device_05", "computer_05", 8192, "base64url",
               r("chunked-multi-kib"), description="20000 bytes in chunks of 8192"),
        vector("escaped-ids", b"ids that need escaping in every AAD", *odd_ids, 7, "json", r("escaped-ids"),
               filename="\u00e9t\u00e9 <1> & \"2\".jpg",
               description="IDs and a file name with quotes, backslash, control characters, <>&, U+2028/9 and non-ASCII"),
    ]


def random_vectors(count):
    rng = random.SystemRandom()
    out = []
    for i in range(count):
        size = rng.choice([1, 2, 15, 16, 17, 63, 64, 65, 1000, rng.randint(1, 300000)])
        chunk = rng.choice([0, 1, 3, 16, 64, 4096, 65536, 1 << 20])
        if chunk and size // chunk > 5000:
            chunk = 4096
        alphabet = "abcXYZ019-_<>&\"\\ \n\u00e9\u2028\U0001f4f7"
        ids = ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 40))) for _ in range(3)]
        out.append(vector("random-%d" % i, os.urandom(size), *ids, chunk, rng.choice(["base64url", "json"]),
                          os.urandom, description="random"))
    return out


def write_vectors(out_dir, vectors):
    os.makedirs(out_dir, exist_ok=True)
    doc = {
        "comment": "Written by tools/e2ee_sender.py; regenerate with: "
                   "/usr/bin/python3 tools/e2ee_sender.py vectors --out e2ee/testdata",
        "vectors": vectors,
    }
    with open(os.path.join(out_dir, "vectors.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1, ensure_ascii=False)
        f.write("\n")


# --- Command line ------------------------------------------------------------

def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    k = sub.add_parser("keygen")
    k.add_argument("--seed", help="derive the private key from this text (repeatable)")
    s = sub.add_parser("seal")
    s.add_argument("--public-key", required=True, help="the computer's public key, base64url")
    s.add_argument("--task-id", required=True)
    s.add_argument("--source-device-id", required=True)
    s.add_argument("--target-computer-id", required=True)
    s.add_argument("--in", dest="input", required=True)
    s.add_argument("--sealed-out", required=True)
    g = s.add_mutually_exclusive_group()
    g.add_argument("--chunk-size", type=int, default=1 << 20)
    g.add_argument("--single-chunk", action="store_true")
    s.add_argument("--envelope-form", choices=["base64url", "json"], default="base64url")
    s.add_argument("--filename")
    s.add_argument("--media-type", default="image/jpeg")
    s.add_argument("--created-at", default="2024-05-01T08:30:00Z")
    v = sub.add_parser("vectors")
    v.add_argument("--out", required=True)
    v.add_argument("--random", type=int, default=0, metavar="COUNT")
    a = p.parse_args(argv)

    if a.cmd == "keygen":
        raw = Seeded(a.seed)(KEY_SIZE) if a.seed else os.urandom(KEY_SIZE)
        key = X25519PrivateKey.from_private_bytes(raw)
        pub = raw_public(key)
        print(json.dumps({"private_key": b64url(raw), "public_key": b64url(pub), "fingerprint": fingerprint(pub),
                          "public_key_document": public_key_document(pub)}, indent=2))
    elif a.cmd == "seal":
        if a.chunk_size < 1:
            p.error("--chunk-size must be at least 1")
        with open(a.input, "rb") as f:
            plaintext = f.read()
        computer_public = b64url_decode(a.public_key)
        if len(computer_public) != KEY_SIZE:
            p.error("--public-key must decode to 32 bytes")
        env, sealed, _ = seal(plaintext, computer_public, a.task_id, a.source_device_id, a.target_computer_id,
                              chunk_size=0 if a.single_chunk else a.chunk_size,
                              filename=a.filename or os.path.basename(a.input), media_type=a.media_type,
                              created_at=a.created_at)
        with open(a.sealed_out, "wb") as f:
            f.write(sealed)
        print(json.dumps({"encrypted_file_key": env["encrypted_file_key"],
                          "encrypted_metadata": envelope_text(env, a.envelope_form)}, indent=2))
    else:
        write_vectors(a.out, random_vectors(a.random) if a.random else committed_vectors())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
