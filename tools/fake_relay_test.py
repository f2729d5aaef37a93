#!/usr/bin/python3
"""Checks of tools/fake_relay.py: its calls, its sealing and its control API."""

import hashlib
import http.client
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2ee_sender  # noqa: E402
import fake_relay  # noqa: E402

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey  # noqa: E402


def keypair():
    key = X25519PrivateKey.generate()
    public = e2ee_sender.raw_public(key)
    return public, e2ee_sender.public_key_document(public)


class RelayTest(unittest.TestCase):
    def setUp(self):
        self.relay = fake_relay.start()
        self.addCleanup(self.relay.stop)

    def call(self, method, path, body=None, token=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=10)
        self.addCleanup(conn.close)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        if token:
            headers["Authorization"] = "Bearer " + token
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        reply = conn.getresponse()
        data = reply.read()
        ctype = reply.getheader("Content-Type") or ""
        return reply.status, json.loads(data) if ctype.startswith("application/json") else data

    def register(self, token):
        public, document = keypair()
        status, reply = self.call("POST", "/api/v1/computers/register",
                                  {"computer_name": "Mac", "desktop_install_id": "inst-1", "public_key": document},
                                  token)
        self.assertEqual(status, 200, reply)
        return reply["computer_id"], public

    def test_sign_in_register_and_ownership(self):
        status, reply = self.call("POST", "/api/v1/auth/request-code", {"email": "a@example.test"})
        self.assertEqual((status, reply), (200, {"status": "sent", "dev_code": "123456"}))
        status, reply = self.call("POST", "/api/v1/auth/verify-code", {"email": "a@example.test", "code": "000000"})
        self.assertEqual((status, reply["error"]["code"]), (401, "invalid_code"))
        status, reply = self.call("POST", "/api/v1/auth/verify-code", {"email": "a@example.test", "code": "123456"})
        self.assertEqual(status, 200)
        token = reply["token"]

        status, reply = self.call("POST", "/api/v1/computers/register",
                                  {"computer_name": "Mac", "desktop_install_id": "i", "public_key": "bm9wZQ"}, token)
        self.assertEqual((status, reply["error"]["code"]), (400, "invalid_public_key"))
        computer_id, _ = self.register(token)
        self.assertEqual(self.call("POST", "/api/v1/computers/%s/activate" % computer_id, {}, token)[0], 200)

        other = self.relay.control.user()["token"]
        for tok, want in ((other, (404, "not_found")), (None, (401, "unauthorized")), ("nope", (401, "unauthorized"))):
            status, reply = self.call("POST", "/api/v1/computers/%s/activate" % computer_id, {}, tok)
            self.assertEqual((status, reply["error"]["code"]), want)

    def test_tasks_download_complete_and_pending(self):
        token = self.relay.control.user()["token"]
        computer_id, _ = self.register(token)
        content = os.urandom(10000)
        chunked = self.relay.control.add_task(computer_id, content=content, chunk_size=4096)
        single = self.relay.control.add_task(computer_id, content=b"hello", chunk_size=0, envelope_form="json")
        self.assertEqual(chunked["plain_sha256"], hashlib.sha256(content).hexdigest())
        self.assertEqual(chunked["encrypted_size"], 10000 + 3 * 16)
        self.assertEqual(json.loads(single["encrypted_metadata"])["content_encoding"], "single-chunk")

        status, reply = self.call("GET", "/api/v1/computers/%s/tasks" % computer_id, token=token)
        self.assertEqual(status, 200)
        self.assertEqual([t["task_id"] for t in reply["tasks"]], [chunked["task_id"], single["task_id"]])
        self.assertEqual(sorted(reply["tasks"][0]), sorted(fake_relay.TASK_KEYS))

        status, data = self.call("GET", "/api/v1/objects/" + chunked["download_token"])
        self.assertEqual((status, hashlib.sha256(data).hexdigest()), (200, chunked["sealed_sha256"]))

        self.assertEqual(self.call("GET", "/api/v1/computers/%s/pending-summary" % computer_id, token=token),
                         (200, {"pending_count": 2, "receivable_count": 2, "stale_count": 0}))
        status, reply = self.call("POST", "/api/v1/tasks/%s/complete" % chunked["task_id"],
                                  {"computer_id": "cmp_other"}, token)
        self.assertEqual((status, reply["error"]["code"]), (403, "forbidden"))
        status, _ = self.call("POST", "/api/v1/tasks/%s/complete" % chunked["task_id"],
                              {"computer_id": computer_id}, token)
        self.assertEqual(status, 200)
        status, reply = self.call("GET", "/api/v1/objects/" + chunked["download_token"])
        self.assertEqual((status, reply["error"]["code"]), (404, "object_not_found"))

        self.assertTrue(self.relay.control.remove_object(task_id=single["task_id"]))
        status, reply = self.call("GET", "/api/v1/objects/" + single["download_token"])
        self.assertEqual((status, reply["error"]["code"]), (404, "object_not_found"))
        self.relay.control.add_task(computer_id, content=b"old", expires_at="2000-01-01T00:00:00Z")
        status, reply = self.call("GET", "/api/v1/computers/%s/tasks" % computer_id, token=token)
        self.assertEqual([t["task_id"] for t in reply["tasks"]], [single["task_id"]])
        self.assertEqual(self.call("GET", "/api/v1/computers/%s/pending-summary" % computer_id, token=token)[1],
                         {"pending_count": 2, "receivable_count": 1, "stale_count": 1})
        self.assertEqual(self.call("POST", "/api/v1/computers/%s/abandon-pending" % computer_id, {}, token),
                         (200, {"abandoned_count": 2}))

    def test_scripts_and_call_record(self):
        token = self.relay.control.user()["token"]
        computer_id, _ = self.register(token)
        path = "/api/v1/computers/%s/tasks" % computer_id
        self.relay.control.script("list_tasks", count=2, status=500, body="boom")
        self.relay.control.script("list_tasks", status=410, json_body={"error": {"code": "not_found"}})
        self.relay.control.script("list_tasks", drop=True)
        self.assertEqual(self.call("GET", path, token=token), (500, b"boom"))
        self.assertEqual(self.call("GET", path, token=token), (500, b"boom"))
        self.assertEqual(self.call("GET", path, token=token), (410, {"error": {"code": "not_found"}}))
        with self.assertRaises(http.client.RemoteDisconnected):
            self.call("GET", path, token=token)
        self.assertEqual(self.call("GET", path, token=token), (200, {"tasks": []}))

        calls = self.relay.control.calls("list_tasks")
        self.assertEqual(len(calls), 5)
        self.assertEqual(calls[0]["headers"]["authorization"], "Bearer " + token)
        register = self.relay.control.calls("register")[0]
        self.assertEqual(json.loads(register["body"])["computer_name"], "Mac")

        # The control API over HTTP says the same.
        status, reply = self.call("GET", "/_control/calls?call=register")
        self.assertEqual((status, len(reply["calls"])), (200, 1))
        status, reply = self.call("POST", "/_control/script", {"call": "no_such_call"})
        self.assertEqual(status, 400)


class SealTest(unittest.TestCase):
    def test_streaming_seal_matches_sender(self):
        public, _ = keypair()
        plaintext = e2ee_sender.Seeded("plain")(10000)
        ids = ("task_x", "device_x", "computer_x")
        env, sealed, _ = e2ee_sender.seal(plaintext, public, *ids, chunk_size=3000, filename="a.jpg",
                                          media_type="image/jpeg", rand=e2ee_sender.Seeded("r"))
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "in"), os.path.join(d, "out")
            with open(src, "wb") as f:
                f.write(plaintext)
            got = fake_relay.seal_file_chunked(src, dst, public, *ids, 3000, "a.jpg", "image/jpeg",
                                               "2024-05-01T08:30:00Z", rand=e2ee_sender.Seeded("r"))
            with open(dst, "rb") as f:
                self.assertEqual(f.read(), sealed)
        self.assertEqual(e2ee_sender.envelope_json(got), e2ee_sender.envelope_json(env))


if __name__ == "__main__":
    unittest.main()
