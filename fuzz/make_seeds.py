#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into OUT/<target>/.

The seeds are the shapes the unit tests use: valid inputs and one of each
refused kind, made here so the corpus never holds anything copied from
elsewhere. Usage: make_seeds.py OUT
"""
import base64
import gzip
import hashlib
import io
import json
import os
import sys
import tarfile

TOKEN = "A" * 22 + "b" * 10 + "0123456789_"  # 43 URL-safe characters
SEEDS = {}


def seed(target, data):
    if isinstance(data, str):
        data = data.encode()
    SEEDS.setdefault(target, []).append(data)


# The JSON reader: every value kind, nesting, escapes, and refused texts.
for text in ['{}', '[]', 'null', 'true', '0', '-12.5e3', '"a\\u00e9\\ud83d\\ude00"',
             '{"a":[1,2,{"b":null}],"c":"d"}', '{"a":1,"a":2}', '[1,]', '{"a":1} x',
             '"\\ud800"', '"\xff"', '[' * 130 + ']' * 130, ' \n\t{"k" : "v"}\n']:
    seed("json_fuzz", text)

# RFC 3339: offsets, fractions, leap seconds and out-of-range fields.
for text in ["2026-12-12T13:00:00Z", "2026-12-12t13:00:00.123456789z", "2026-12-12T13:00:00+03:00",
             "2016-12-31T23:59:60Z", "2026-02-30T00:00:00Z", "2026-12-12T24:00:00Z",
             "1677-01-01T00:00:00Z", "2262-01-01T00:00:00-23:59", "2026-12-12 13:00:00Z"]:
    seed("rfc3339_fuzz", text)

# Base64: the first byte is the expected length.
for length, text in [(32, "9LSYb1MGQ/1Mq6LjQtZwcjdEocPnmUYDvc9DLRQGyj8="), (1, "QQ=="), (1, "QR=="),
                     (2, "QUI="), (3, "QUJD"), (0, ""), (64, "A" * 86 + "==")]:
    seed("base64_fuzz", bytes([length]) + text.encode())

# The callback URL.
for text in [f"corvane://auth/callback?state={TOKEN}&code={TOKEN}",
             f"CORVANE://auth/callback?code={TOKEN}&state={TOKEN}",
             f"corvane://auth/callback?state={TOKEN}&error=access_denied",
             f"corvane://auth/callback?state={TOKEN}&code={TOKEN}#",
             f"corvane://user@auth:1/callback?state={TOKEN}&code={TOKEN}",
             f"corvane://auth/callback?state={TOKEN}&state={TOKEN}",
             f"corvane://auth/callback?state=%41{TOKEN[1:]}&code={TOKEN}"]:
    seed("callback_fuzz", text)

# The feed: envelopes in both shapes, for this target's key and platform.
manifest = {"runtimeId": "rt-2026.12.1", "platform": "linux-x86_64", "corvaneSha": "a" * 40,
            "pythonVersion": "3.12.8", "pythonSha256": "b" * 64, "archive": "runtime.tar.gz",
            "archiveSha256": "c" * 64, "archiveSize": 1234, "executable": "python/bin/python3",
            "installer": "corvane/install.py", "capabilities": ["sync", "check-connection"],
            "createdAt": "2026-12-01T10:00:00Z"}
envelope = {"schemaVersion": 1, "keyId": "fuzz-key", "manifest": manifest, "signature": "A" * 86 + "=="}
seed("feed_fuzz", json.dumps({"platforms": {"linux-x86_64": {"envelope": envelope}}}))
seed("feed_fuzz", json.dumps({"platforms": {"linux-x86_64": {"envelope": list(envelope.values())}}}))
seed("feed_fuzz", json.dumps({"platforms": {"linux-x86_64": {"envelope": dict(
    envelope, manifest=dict(manifest, executable="../escape", archiveSize=1.5))}}}))
seed("feed_fuzz", json.dumps({"platforms": {"darwin-x86_64": {"envelope": envelope}}}))
seed("feed_fuzz", json.dumps(manifest))


# Archives: a valid runtime tree, and one of each refused entry kind.
def archive(entries):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, kind, extra in entries:
            info = tarfile.TarInfo(name)
            info.type = kind
            data = b""
            if kind == tarfile.REGTYPE:
                data = extra or b"print('ok')\n"
                info.size = len(data)
                info.mode = 0o755
            elif kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                info.linkname = extra
            elif kind == tarfile.DIRTYPE:
                info.mode = 0o755
            tar.addfile(info, io.BytesIO(data) if data else None)
    return gzip.compress(raw.getvalue(), mtime=0)


base = [("python", tarfile.DIRTYPE, None), ("python/bin", tarfile.DIRTYPE, None),
        ("python/bin/python3", tarfile.REGTYPE, b"#!/bin/sh\n"),
        ("python/bin/python", tarfile.SYMTYPE, "python3")]
for extra in [[], [("../escape", tarfile.REGTYPE, None)], [("/abs", tarfile.REGTYPE, None)],
              [("out", tarfile.SYMTYPE, "../../x")], [("abs", tarfile.SYMTYPE, "/etc")],
              [("hard", tarfile.LNKTYPE, "python/bin/python3")],
              [("dev", tarfile.CHRTYPE, None)], [("fifo", tarfile.FIFOTYPE, None)],
              [("python/bin/python3", tarfile.REGTYPE, b"again")],
              [("python/bin/python/x", tarfile.REGTYPE, None)],
              [("l" * 300, tarfile.REGTYPE, None)]]:
    seed("tar_fuzz", archive(base + extra))

# Readers: first byte 0 = connection check, 1 = first use, 2 = secret-store texts.
check = {"checkedAt": "2026-12-12T13:00:00Z", "apps": [{"id": "claude-code", "status": "connected"}]}
for text in ["noise\n" + json.dumps(check), json.dumps(check) + "\n{broken", "\xff{\"checkedAt\":\"\"}",
             json.dumps({"checkedAt": "x", "checkedAt2": None})]:
    seed("readers_fuzz", b"\x00" + text.encode("utf-8", "surrogateescape"))
first = {"firstUse": {"steps": {"computer": True, "apps": False, "task": None, "memory": True},
                      "complete": False, "lastUsedProvider": "codex"}}
for text in [json.dumps(first), '{"firstUse":{"steps":null,"complete":true}}',
             '{"firstUse":{"complete":true,"complete":false,"steps":{}}}']:
    seed("readers_fuzz", b"\x01" + text.encode())
client = {"client": {"id": "client-1", "clientToken": TOKEN, "displayName": "Laptop",
                     "providers": ["claude-code", "unknown"], "updatePolicy": "manual"},
          "releaseTrust": {"keys": []}}
for text in [json.dumps(client), json.dumps([{"clientId": "client-1", "clientToken": TOKEN}]),
             '[{"clientId":"","clientToken":"x"}]', '{"client":{"id":"a","id":"b"}}']:
    seed("readers_fuzz", b"\x02" + text.encode())

# Legacy records: first byte 0 = migration record, 1 = scheduler receipt,
# 2 = terminal record. The receipts name a job under this target's own home,
# which the migration record's reader checks; those seeds are shapes only.
label = "com.orlend.cloud.syncclient.job.0123456789abcdef"
for phase in ["adopted", "disabled", "finalized", "rolled_back", "unknown"]:
    record = {"version": 1, "phase": phase, "legacyClientId": "legacy-1",
              "scheduler": {"kind": "task_scheduler", "name": "Orlend Sync"},
              "replacedClientId": None, "startedAt": "2026-12-12T13:00:00Z", "error": None}
    seed("legacy_fuzz", b"\x00" + json.dumps(record, indent=2).encode())
seed("legacy_fuzz", b"\x00" + json.dumps({"version": 1, "phase": "adopted", "legacyClientId": "x",
     "scheduler": {"kind": "launchd", "label": label, "plist": "/tmp/x.plist"},
     "replacedClientId": "c", "startedAt": "2026-12-12T13:00:00Z", "error": "e"}).encode())
for launcher, task in [("launchd", label), ("wscript.exe", "Orlend Sync"), ("launchd", "../../evil"),
                       ("launchd", label[:-1] + "/"), ("cron", "x")]:
    receipt = {"version": 1, "clientId": "legacy-1", "displayName": "Laptop",
               "providers": ["claude", "codex", "nope"], "launcher": launcher, "taskName": task,
               "controlPlaneUrl": "https://console.orlend.app"}
    seed("legacy_fuzz", b"\x01" + json.dumps(receipt).encode())
terminal = {"clientId": "legacy-1", "displayName": "Laptop", "providers": ["cursor"],
            "updatePolicy": "manual", "controlPlaneUrl": "https://console.orlend.app"}
seed("legacy_fuzz", b"\x02" + json.dumps(terminal).encode())
seed("legacy_fuzz", b"\x02" + json.dumps(dict(terminal, clientId="x" * 65)).encode())

# Notification answers: claims with every kind, null and bad members.
item = {"id": "outbound-" + "0123456789abcdef" * 2, "kind": "assigned", "workItemTitle": "  Fix it  ",
        "path": "/work/abc-1"}
for claim in [{"enabled": True, "ownerKnown": True, "notifications": [item]},
              {"enabled": True, "ownerKnown": True, "notifications": [
                  dict(item, kind=k, path=p, workItemTitle=t) for k, p, t in [
                      ("mentioned", "/activity", None), ("handoff_offered", "/work/../x", "<b>x</b>"),
                      ("approval_requested", "https://evil/", "я" * 200), ("update", "/work/%2e", "")]]},
              {"enabled": False, "ownerKnown": False, "notifications": None},
              {"enabled": True, "ownerKnown": True, "notifications": [dict(item, kind="Assigned")]}]:
    seed("notifications_fuzz", json.dumps(claim))
seed("notifications_fuzz", '{"enabled":true,"enabled":false}')
seed("notifications_fuzz", '{"enabled":true}')

# Self-update: 0 = feed, 1 = minisign signature file, 2 = release archive.
for doc in [{"version": "v1.2.3", "pub_date": "2026-12-01T10:00:00Z", "platforms": {
                "linux-x86_64-tar.gz": {"url": "https://x/a.tar.gz", "signature": "c2ln"},
                "linux-x86_64": {"url": "https://x/b.tar.gz", "signature": "c2ln"}}},
            {"name": "1.0.0-rc.1+build", "url": "https://x/a", "signature": "c2ln"},
            {"version": "01.2.3", "url": "u", "signature": "s"}, {"version": "1.2.3", "pub_date": "yesterday"},
            {"version": "1.2.3", "platforms": {"darwin-aarch64": {"url": "u", "signature": "s"}}}]:
    seed("updater_fuzz", b"\x00" + json.dumps(doc).encode())


def minisign_signature(prehashed, release=b"orlend release bytes\n"):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    key = Ed25519PrivateKey.from_private_bytes(bytes(range(1, 33)))
    key_id = bytes(range(1, 9))
    message = hashlib.blake2b(release).digest() if prehashed else release
    signature = key.sign(message)
    comment = "timestamp:1765540800\tfile:orlend.tar.gz"
    glob = key.sign(signature + comment.encode())
    return ("untrusted comment: signature\n" +
            base64.b64encode((b"ED" if prehashed else b"Ed") + key_id + signature).decode() + "\n" +
            "trusted comment: " + comment + "\n" + base64.b64encode(glob).decode() + "\n").encode()


for prehashed in (True, False):
    good = minisign_signature(prehashed)
    seed("updater_fuzz", b"\x01" + good)
    seed("updater_fuzz", b"\x01" + good.replace(b"file:", b"file;"))
# A whole release: the executable, the install program and the release file
# naming this computer's platform, so that the swap is reached.
bundle = [("Orlend", tarfile.DIRTYPE, None), ("Orlend/orlend", tarfile.REGTYPE, b"#!/bin/sh\n"),
          ("Orlend/corvane-install-update", tarfile.REGTYPE, b"#!/bin/sh\n"),
          ("Orlend/release.json", tarfile.REGTYPE,
           json.dumps({"version": "0.7.2", "platform": "linux-" + os.uname().machine}).encode())]
for extra in [[], [("Other", tarfile.DIRTYPE, None)], [("Orlend/../x", tarfile.REGTYPE, None)],
              [("Orlend/up", tarfile.SYMTYPE, "../../outside")]]:
    seed("updater_fuzz", b"\x02" + archive(bundle + extra))
seed("updater_fuzz", b"\x02" + archive([("Orlend", tarfile.DIRTYPE, None)]))


def main():
    out = sys.argv[1]
    for target, items in SEEDS.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for data in items:
            name = hashlib.sha1(data).hexdigest()
            with open(os.path.join(folder, name), "wb") as handle:
                handle.write(data)


if __name__ == "__main__":
    main()
