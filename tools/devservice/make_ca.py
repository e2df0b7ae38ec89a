#!/usr/bin/python3
"""Test certificate authority and server certificate of the local service.

`ensure(state_dir)` makes, when missing or unusable, in `state_dir`:
  ca.pem      the test CA's certificate (what clients trust)
  ca.key      its private key
  server.pem  the server certificate (SAN DNS:localhost, IP:127.0.0.1, IP:::1)
  server.key  its private key
and answers the four paths. Files are written whole and renamed into place,
so parallel starts on one folder never see half a file; keys are mode 0600.

Run as a script: `make_ca.py STATE_DIR` prints the paths as one JSON line.
"""

import datetime
import ipaddress
import json
import os
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CA_NAME = "Corvane Development Test CA"


def _paths(state_dir):
    return {
        "ca_cert": os.path.join(state_dir, "ca.pem"),
        "ca_key": os.path.join(state_dir, "ca.key"),
        "server_cert": os.path.join(state_dir, "server.pem"),
        "server_key": os.path.join(state_dir, "server.key"),
    }


def _write(path, data, mode):
    folder = os.path.dirname(path)
    fd, temporary = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _key_pem(key):
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    )


def _usable(paths):
    try:
        with open(paths["ca_cert"], "rb") as handle:
            ca = x509.load_pem_x509_certificate(handle.read())
        with open(paths["server_cert"], "rb") as handle:
            server = x509.load_pem_x509_certificate(handle.read())
        for path in (paths["ca_key"], paths["server_key"]):
            with open(path, "rb") as handle:
                serialization.load_pem_private_key(handle.read(), password=None)
    except (OSError, ValueError):
        return False
    now = datetime.datetime.utcnow()
    soon = now + datetime.timedelta(days=1)
    return (
        server.issuer == ca.subject
        and ca.not_valid_after > soon
        and server.not_valid_after > soon
        and server.not_valid_before < now
    )


def _make(paths):
    now = datetime.datetime.utcnow()
    start = now - datetime.timedelta(days=1)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, CA_NAME)])
    ca = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    server_key = ec.generate_private_key(ec.SECP256R1())
    server = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
        .issuer_name(ca_name)
        .public_key(server_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(now + datetime.timedelta(days=825))
        .add_extension(
            x509.SubjectAlternativeName([
                x509.DNSName("localhost"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                x509.IPAddress(ipaddress.ip_address("::1")),
            ]),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )

    # Keys first, certificates last: a reader that finds a certificate finds its key.
    _write(paths["ca_key"], _key_pem(ca_key), 0o600)
    _write(paths["server_key"], _key_pem(server_key), 0o600)
    _write(paths["server_cert"], server.public_bytes(serialization.Encoding.PEM), 0o644)
    _write(paths["ca_cert"], ca.public_bytes(serialization.Encoding.PEM), 0o644)


def ensure(state_dir):
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    paths = _paths(state_dir)
    if not _usable(paths):
        _make(paths)
    return paths


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_ca.py STATE_DIR\n")
        return 2
    print(json.dumps(ensure(argv[1])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
