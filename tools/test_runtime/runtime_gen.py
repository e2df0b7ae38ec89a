#!/usr/bin/python3
"""Builds signed runtime feeds and runtime archives for tests and the local service.

Independent of the application's C++ code on purpose: its canonical form and
its signing are written from the format's rules alone, so the tests can use it
as an oracle for the C++ canonicaliser and verifier.

Run with Debian's interpreter (/usr/bin/python3, with python3-cryptography).

Subcommands (each prints JSON on standard output):

  runtime --out DIR [--id ID] [--archive NAME] [--interpreter VARIANT]
          [--capabilities a,b] [--providers codex,claude,opencode,cursor]
          [--created-at TEXT] [--platform P] [--payload-from DIR ...]
          [--filler-files N] [--filler-bytes N]
      Writes DIR/<id>/<archive> and prints the manifest (12 fields).
      Interpreter variants: ok, old-version, no-crypto, exit:<status>:<stderr text>.

  sign --seed-hex HEX --key-id ID --prefix P [--platform P]
       reads {"cases": [case, ...]} on standard input and prints a list of
       feeds, one per case. A case is {"manifest": value, optionally
       "schemaVersion", "keyId" (the envelope's, default the signing key's),
       "signMode" ("canonical" default, "pretty", "unsorted"), "platform"
       (the feed's entry key), "arrayForm" (envelope as a 4-element array),
       "prefix" (signing prefix of this case)}.

  canonical   reads one JSON value on standard input, prints
              {"ok": true, "text": canonical} or {"ok": false, "error": message}.

  canonical-batch
              reads a list of JSON texts (strings) on standard input and prints
              one such answer per text.

  tar --out FILE [--format pax|gnu|ustar]
      reads {"entries": [...]} on standard input and writes a gzip-compressed
      tar. An entry is {"name", "type": file|dir|symlink|hardlink|chr|blk|fifo|
      contiguous|global, "data" (text), "data_base64", "link", "mode"}.
"""

import argparse
import base64
import hashlib
import io
import json
import os
import random
import sys
import tarfile
import gzip

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_DOUBLE = os.path.join(HERE, "sync_client.py")
INSTALLER = os.path.join(HERE, "installer.py")

FIXED_MTIME = 1767225600  # 2026-01-01T00:00:00Z, so archives are reproducible

# The feed's platform key of a build for this machine: "linux-" and its architecture.
THIS_PLATFORM = "linux-" + os.uname().machine


# ---------------------------------------------------------------- canonical form

class NotCanonical(Exception):
    pass


def _string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if code < 0x20 or code > 0x7E:
            raise NotCanonical("non-printable or non-ASCII text")
        if ch in ('"', "\\"):
            out.append("\\")
        out.append(ch)
    out.append('"')
    return "".join(out)


def canonical(value):
    """The canonical text of a parsed JSON value (see the module docstring)."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        # The application's reader holds integers as signed or unsigned 64-bit.
        if value < -(2 ** 63) or value > 2 ** 64 - 1:
            raise NotCanonical("non-integer number")
        return str(value)
    if isinstance(value, float):
        raise NotCanonical("non-integer number")
    if isinstance(value, str):
        return _string(value)
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    if isinstance(value, dict):
        # Code-point order is UTF-8 byte order. Each name is checked as it is
        # written, before its value, so the first failure in that order wins.
        return "{" + ",".join(_string(k) + ":" + canonical(value[k]) for k in sorted(value)) + "}"
    raise NotCanonical("unsupported value")


def canonical_answer(text):
    try:
        return {"ok": True, "text": canonical(json.loads(text))}
    except NotCanonical as error:
        return {"ok": False, "error": str(error)}


def signing_bytes(prefix, key_id, manifest, schema_version, mode="canonical"):
    body = {"keyId": key_id, "manifest": manifest, "schemaVersion": schema_version}
    if mode == "canonical":
        text = canonical(body)
    elif mode == "pretty":
        text = json.dumps(body, indent=2, sort_keys=True)
    elif mode == "unsorted":
        text = json.dumps({"schemaVersion": schema_version, "manifest": manifest, "keyId": key_id},
                          separators=(",", ":"))
    else:
        raise SystemExit("unknown sign mode " + mode)
    prefix_bytes = prefix.encode("ascii")
    return prefix_bytes + b"\x00" + text.encode("utf-8")


def private_key(seed_hex):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    return Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))


def public_key_base64(seed_hex):
    from cryptography.hazmat.primitives import serialization
    raw = private_key(seed_hex).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode("ascii")


def sign_case(seed_hex, key_id, prefix, platform, case):
    key = private_key(seed_hex)
    manifest = case["manifest"]
    version = case.get("schemaVersion", 1)
    envelope_key = case.get("keyId", key_id)
    message = signing_bytes(case.get("prefix", prefix), envelope_key, manifest, version,
                            case.get("signMode", "canonical"))
    signature = base64.b64encode(key.sign(message)).decode("ascii")
    envelope = {"schemaVersion": version, "keyId": envelope_key, "manifest": manifest,
                "signature": signature}
    if case.get("arrayForm"):
        envelope = [version, envelope_key, manifest, signature]
    return {"platforms": {case.get("platform", platform): {"envelope": envelope}}}


# ---------------------------------------------------------------- archives

def _add_bytes(tar, name, data, mode=0o644, kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = FIXED_MTIME
    info.uname = info.gname = ""
    if kind in (tarfile.REGTYPE, tarfile.CONTTYPE):
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    else:
        info.linkname = link
        tar.addfile(info)


def interpreter_script(variant):
    lines = ["#!/bin/sh",
             "# Test interpreter: Debian's python3 behind a thin wrapper that notes",
             "# which PYTHON* variables reached it.",
             'if [ -n "$CORVANE_FAKE_CLIENT_DIR" ]; then',
             '  { printf "%s" "interpreter"; env | grep "^PYTHON" | tr "\\n" " "; echo; } '
             '>> "$CORVANE_FAKE_CLIENT_DIR/interpreter.log" 2>/dev/null',
             "fi"]
    if variant == "ok":
        lines.append('exec /usr/bin/python3 "$@"')
    elif variant == "old-version":
        lines.append("exit 1")
    elif variant == "no-crypto":
        lines += ["echo 'Traceback (most recent call last):' >&2",
                  "echo '  File \"<string>\", line 1, in <module>' >&2",
                  "echo \"ModuleNotFoundError: No module named 'cryptography'\" >&2",
                  "exit 1"]
    elif variant.startswith("exit:"):
        _, status, text = variant.split(":", 2)
        lines += ["printf '%s' " + _shell_quote(text.encode().decode("unicode_escape")) + " >&2",
                  "exit " + str(int(status))]
    else:
        raise SystemExit("unknown interpreter variant " + variant)
    return ("\n".join(lines) + "\n").encode()


def _shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def installer_script(providers):
    with open(INSTALLER, "r", encoding="utf-8") as handle:
        text = handle.read()
    return text.replace("__PROVIDERS__", json.dumps(providers)).encode()


def build_runtime(args):
    runtime_id = args.id
    archive_name = args.archive or (runtime_id + ".tar.gz")
    folder = os.path.join(args.out, runtime_id)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, archive_name)

    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name in ("bin", "client", "lib"):
            _add_bytes(tar, name + "/", b"", 0o755, tarfile.DIRTYPE)
        _add_bytes(tar, "bin/python3", interpreter_script(args.interpreter), 0o755)
        _add_bytes(tar, "bin/python", b"", kind=tarfile.SYMTYPE, link="python3")
        with open(CLIENT_DOUBLE, "rb") as handle:
            _add_bytes(tar, "client/sync_client.py", handle.read(), 0o644)
        providers = [p for p in args.providers.split(",") if p]
        _add_bytes(tar, "client/install.py", installer_script(providers), 0o644)
        for source in args.payload_from or []:
            base = os.path.basename(os.path.normpath(source))
            for root, dirs, files in os.walk(source):
                dirs.sort()
                rel_root = os.path.relpath(root, source)
                prefix = "lib/" + base + ("" if rel_root == "." else "/" + rel_root)
                _add_bytes(tar, prefix + "/", b"", 0o755, tarfile.DIRTYPE)
                for name in sorted(files):
                    full = os.path.join(root, name)
                    if os.path.islink(full):
                        continue
                    try:
                        with open(full, "rb") as handle:
                            data = handle.read()
                    except OSError:
                        continue
                    _add_bytes(tar, prefix + "/" + name, data, 0o644)
        rng = random.Random(7)
        remaining = args.filler_bytes
        for i in range(args.filler_files):
            size = remaining // max(1, args.filler_files - i)
            remaining -= size
            # Half text-like, half random: archives of real runtimes compress about 3:1.
            text = ("def f%d(x):\n    return x * %d\n" % (i, i)).encode()
            data = (text * (size // (2 * len(text)) + 1))[: size // 2] + rng.randbytes(size - size // 2)
            _add_bytes(tar, "lib/filler/%03d/file%05d.py" % (i // 100, i), data, 0o644)
    compressed = gzip.compress(raw.getvalue(), compresslevel=6, mtime=0)
    with open(path, "wb") as handle:
        handle.write(compressed)

    manifest = {
        "runtimeId": runtime_id,
        "platform": args.platform,
        "corvaneSha": "0" * 40,
        "pythonVersion": "3.11.2",
        "pythonSha256": hashlib.sha256(interpreter_script(args.interpreter)).hexdigest(),
        "archive": archive_name,
        "archiveSha256": hashlib.sha256(compressed).hexdigest(),
        "archiveSize": len(compressed),
        "executable": "bin/python3",
        "installer": "client/install.py",
        "capabilities": [c for c in args.capabilities.split(",") if c],
        "createdAt": args.created_at,
    }
    return {"manifest": manifest, "path": path}


TAR_TYPES = {
    "file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE, "chr": tarfile.CHRTYPE, "blk": tarfile.BLKTYPE,
    "fifo": tarfile.FIFOTYPE, "contiguous": tarfile.CONTTYPE, "global": tarfile.XGLTYPE,
}

FORMATS = {"pax": tarfile.PAX_FORMAT, "gnu": tarfile.GNU_FORMAT, "ustar": tarfile.USTAR_FORMAT}


def build_tar(args, spec):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=FORMATS[args.format]) as tar:
        for entry in spec["entries"]:
            kind = TAR_TYPES[entry.get("type", "file")]
            if "data_base64" in entry:
                data = base64.b64decode(entry["data_base64"])
            else:
                data = entry.get("data", "").encode()
            info = tarfile.TarInfo(entry["name"])
            info.type = kind
            info.mode = entry.get("mode", 0o755 if kind == tarfile.DIRTYPE else 0o644)
            info.mtime = FIXED_MTIME
            info.linkname = entry.get("link", "")
            if kind in (tarfile.REGTYPE, tarfile.CONTTYPE):
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            elif kind == tarfile.XGLTYPE:
                info.size = 0
                tar.addfile(info)
            else:
                tar.addfile(info)
    compressed = gzip.compress(raw.getvalue(), mtime=0)
    with open(args.out, "wb") as handle:
        handle.write(compressed)
    return {"path": args.out, "size": len(compressed),
            "sha256": hashlib.sha256(compressed).hexdigest()}


# ---------------------------------------------------------------- command line

def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)

    r = sub.add_parser("runtime")
    r.add_argument("--out", required=True)
    r.add_argument("--id", default="20260301-test")
    r.add_argument("--archive")
    r.add_argument("--interpreter", default="ok")
    r.add_argument("--capabilities", default="appProviders,cursorApp,schedulerCompanion,"
                                             "connectionCheck,disconnect")
    r.add_argument("--providers", default="codex,claude,opencode,cursor")
    r.add_argument("--created-at", default="2026-03-01T00:00:00Z")
    r.add_argument("--platform", default=THIS_PLATFORM)
    r.add_argument("--payload-from", action="append")
    r.add_argument("--filler-files", type=int, default=0)
    r.add_argument("--filler-bytes", type=int, default=0)

    s = sub.add_parser("sign")
    s.add_argument("--seed-hex", required=True)
    s.add_argument("--key-id", required=True)
    s.add_argument("--prefix", required=True)
    s.add_argument("--platform", default=THIS_PLATFORM)

    p = sub.add_parser("public-key")
    p.add_argument("--seed-hex", required=True)

    sub.add_parser("canonical")
    sub.add_parser("canonical-batch")

    t = sub.add_parser("tar")
    t.add_argument("--out", required=True)
    t.add_argument("--format", default="pax", choices=sorted(FORMATS))

    args = parser.parse_args(argv)
    if args.command == "runtime":
        result = build_runtime(args)
    elif args.command == "sign":
        request = json.load(sys.stdin)
        result = [sign_case(args.seed_hex, args.key_id, args.prefix, args.platform, case)
                  for case in request["cases"]]
    elif args.command == "public-key":
        result = {"publicKey": public_key_base64(args.seed_hex)}
    elif args.command == "canonical":
        result = canonical_answer(sys.stdin.buffer.read().decode("utf-8"))
    elif args.command == "canonical-batch":
        result = [canonical_answer(text) for text in json.load(sys.stdin)]
    else:
        result = build_tar(args, json.load(sys.stdin))
    json.dump(result, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main(sys.argv[1:])
