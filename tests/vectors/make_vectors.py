#!/usr/bin/env python3
"""Fixed test vectors for the state files, the sealed packets and the key
derivations, computed outside the library: Python's hashlib and hmac, and
the `cryptography` package for X25519 and AES-256-GCM (Debian:
python3-cryptography). The tests hold the printed values as they stand; run
this again only to check them, never to make a test agree with the code.

    python3 tests/vectors/make_vectors.py
"""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

# The deployment's labels (overlay/protocol/deployment.h); the coordinator and
# the boards of a deployment hold the same bytes.
SERIAL_LABEL = b"tarvex-serial:"
DEVICE_FILE_SALT = b"tarvex-device-file:"
DEVICE_FILE_INFO = b"tarvex-filekey"
HOST_PREFIX = b"hostname:"
MACHINE_SERIAL_LABEL = b"tarvex-machine-serial"
PINS_LABEL = b"tarvex-pins-key"
PUNCH_TAG_LABEL = b"tarvex-punch-tag"
KEYBLOB_LABEL = b"tarvex-activation-keyblob"
NONCE_PREFIX_SALT = b"npfx-1"


def hkdf(ikm, salt, info, length):
    prk = hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def counting(start, n):
    return bytes((start + i) & 0xFF for i in range(n))


def public_of(priv):
    key = X25519PrivateKey.from_private_bytes(priv)
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x25519_sha1(priv, peer_pub):
    raw = X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(peer_pub))
    return hashlib.sha1(raw).digest()


def header(typ, network, src, dst, seq, payload_len, version=5):
    return b"OV" + struct.pack(">BBIQQQBBH", version, typ, network, src, dst, seq, 0, 0, payload_len)


def session_seal(key, hdr_fields, plaintext):
    """An AEAD session packet: nonce = HKDF prefix | Seq, the header as AAD."""
    typ, network, src, dst, seq = hdr_fields
    prefix = hkdf(key, NONCE_PREFIX_SALT, b"nonce-prefix", 4)
    h = header(typ, network, src, dst, seq, len(plaintext) + 16)
    return h + AESGCM(key).encrypt(prefix + struct.pack(">Q", seq), plaintext, h)


def show(name, value):
    print(f"{name} = {value.hex() if isinstance(value, bytes) else value}")


# ---- device.id and identity.key of the made-up machine "host-a" ----
file_key = hkdf(HOST_PREFIX + b"host-a", DEVICE_FILE_SALT, DEVICE_FILE_INFO, 32)
show("file key of hostname:host-a", file_key)
id_header = b"OVID\x01\x01\x00\x00"
nonce = counting(0x00, 12)
device_file = id_header + nonce + AESGCM(file_key).encrypt(nonce, struct.pack(">Q", 0x02A1B2C3D4E5), id_header)
show("device.id holding 02:a1:b2:c3:d4:e5", device_file)

identity_priv = counting(0x01, 32)
identity_pub = public_of(identity_priv)
show("identity private key", identity_priv)
show("identity public key", identity_pub)
ik_header = b"OVIK\x01\x01\x00\x00"
nonce = counting(0x10, 12)
identity_file = ik_header + nonce + AESGCM(file_key).encrypt(nonce, identity_priv + identity_pub, ik_header)
show("identity.key holding that pair", identity_file)

# ---- ids and serials ----
digest = hashlib.sha256(SERIAL_LABEL + b"SN-1").digest()
show("device id of serial SN-1", "0x02" + digest[:5].hex())
show("serial of machine id 0123456789abcdef0123456789abcdef",
     hmac.new(b"0123456789abcdef0123456789abcdef", MACHINE_SERIAL_LABEL, hashlib.sha256).digest())

# The session root over four 20-byte values 01.., 02.., 03.., 04.. and four
# 32-byte keys 05.. to 08..: a length byte before each.
root_input = b"".join(bytes([20]) + bytes([i]) * 20 for i in (1, 2, 3, 4)) \
    + b"".join(bytes([32]) + bytes([i]) * 32 for i in (5, 6, 7, 8))
show("session root of those values and keys", hashlib.sha256(root_input).digest())

# ---- pin files under the identity above ----
pins_key = hashlib.sha256(PINS_LABEL + identity_priv).digest()
show("pins key of that identity", pins_key)
plain = struct.pack(">I", 2) + struct.pack(">Q", 0x0200000000AA) + bytes([0xAA]) * 32 \
    + struct.pack(">Q", 0x0200000000BB) + bytes([0xBB]) * 32
nonce = counting(0x20, 12)
show("peers.known pinning aa and bb", b"OVKP\x01" + nonce + AESGCM(pins_key).encrypt(nonce, plain, b"OVKP\x01"))
address = b"10.0.0.1:3457"
plain = struct.pack(">I", 1) + struct.pack(">H", len(address)) + address + bytes([0x11]) * 32
nonce = counting(0x2C, 12)
show("coordinator.known pinning 10.0.0.1:3457",
     b"OVKC\x01" + nonce + AESGCM(pins_key).encrypt(nonce, plain, b"OVKC\x01"))

# ---- the key blob of machine 0123456789abcdef0123456789abcdef ----
machine = b"0123456789abcdef0123456789abcdef"
u = hmac.new(machine, KEYBLOB_LABEL + b"\x00\x00\x00\x01", hashlib.sha256).digest()
for _ in range(2, 100001):
    u = hmac.new(machine, u, hashlib.sha256).digest()
show("blob key of that machine", u)
nonce = counting(0x30, 12)
show("activation.keybin holding 0123456789abcdef01",
     b"OVK1\x01" + nonce + AESGCM(u).encrypt(nonce, b"0123456789abcdef01", None))

# ---- punch tag key between the identity above and a peer ----
peer_priv = counting(0x41, 32)
peer_pub = public_of(peer_priv)
show("peer private key", peer_priv)
show("peer public key", peer_pub)
tag_key = hashlib.sha256(PUNCH_TAG_LABEL + x25519_sha1(identity_priv, peer_pub)).digest()
show("punch tag key", tag_key)

# A punch request from the peer (02:00:00:00:00:02) to the identity's device
# (02:00:00:00:00:01): fixed fields, both keys, the punch tag, the HMAC tag
# under the network MAC key of password 0badc0de (id 0x5450849b).
mac_key = bytes.fromhex("e3af69c9b166f93162290d79cd3fe36314437cc00031a2b2b42f766d4b2db626")
eph_pub = public_of(counting(0x61, 32))
fields = counting(0xA0, 16) + struct.pack(">Q", 1700000000) + bytes([0]) + eph_pub + peer_pub
h = header(6, 0x5450849B, 0x020000000002, 0x020000000001, 0, len(fields) + 64)
punch_tag = hmac.new(tag_key, h + fields, hashlib.sha256).digest()
body = fields + punch_tag
show("punch request", h + body + hmac.new(mac_key, h + body, hashlib.sha256).digest())

# ---- the relay wrapper both ways ----
c2s = counting(0x50, 32)
inner = header(18, 0x5450849B, 0x020000000001, 0x020000000002, 3, 21) + counting(0xC0, 21)
show("inner packet", inner)
show("relay request (Seq 0) carrying it", session_seal(c2s, (9, 0x5450849B, 0x020000000001, 0x020000000002, 0), inner))
peer_key = counting(0x70, 32)
s2c = counting(0x90, 32)
datagram = session_seal(peer_key, (18, 0x5450849B, 0x020000000002, 0x020000000001, 4), b"relayed hello")
show("datagram from the peer (Seq 4)", datagram)
show("relay (Seq 7) carrying it", session_seal(s2c, (10, 0x5450849B, 0, 0x020000000001, 7), datagram))
