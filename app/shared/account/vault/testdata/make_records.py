#!/usr/bin/env python3
# Makes records.json, the fixed vault records of vault_test.cc, without the
# app's code: the password key from the openssl command (OpenSSL 3.0,
# PBKDF2-HMAC-SHA-256) and the seals from libsodium called directly
# (crypto_aead_xchacha20poly1305_ietf_encrypt through ctypes).
#   password "correct horse battery", 1000 rounds, salt 16 bytes a0 a1 … af,
#   key-record nonce 24 bytes b0 … c7, vault key 32 bytes 00 01 … 1f,
#   items nonce 24 bytes d0 … e7, labels "quillory-vault-key-v1" and
#   "quillory-vault-items-v1".
# Generated here; no outside source or licence.
import base64
import ctypes
import json
import subprocess

sodium = ctypes.CDLL("libsodium.so.23")
assert sodium.sodium_init() >= 0


def seal(key, nonce, aad, plain):
    out = ctypes.create_string_buffer(len(plain) + 16)
    out_len = ctypes.c_ulonglong(0)
    rc = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
        out, ctypes.byref(out_len), plain, ctypes.c_ulonglong(len(plain)), aad,
        ctypes.c_ulonglong(len(aad)), None, nonce, key)
    assert rc == 0
    return out.raw[: out_len.value]


def b64(data):
    return base64.b64encode(data).decode()


password = "correct horse battery"
iterations = 1000
salt = bytes(range(0xA0, 0xB0))
key_nonce = bytes(range(0xB0, 0xC8))
vault_key = bytes(range(0x00, 0x20))
items_nonce = bytes(range(0xD0, 0xE8))
derived = subprocess.run(
    ["openssl", "kdf", "-binary", "-keylen", "32", "-kdfopt", "digest:SHA256",
     "-kdfopt", "pass:" + password, "-kdfopt", "hexsalt:" + salt.hex(),
     "-kdfopt", "iter:%d" % iterations, "PBKDF2"],
    check=True, capture_output=True).stdout
assert len(derived) == 32
items = {"123456789": {"p": "hunter2", "t": 1700000000000},
         "nas.local": {"p": None, "t": 1690000000000}}
item_text = json.dumps(items, separators=(",", ":"), sort_keys=True).encode()
record = {
    "password": password,
    "vault_key_hex": vault_key.hex(),
    "password_key_hex": derived.hex(),
    "item_text": item_text.decode(),
    "key_record": {"v": 1, "kdf": "pbkdf2-sha256", "iterations": iterations, "salt": b64(salt),
                   "nonce": b64(key_nonce),
                   "key": b64(seal(derived, key_nonce, b"quillory-vault-key-v1", vault_key))},
    "items_record": {"v": 1, "nonce": b64(items_nonce),
                     "data": b64(seal(vault_key, items_nonce, b"quillory-vault-items-v1", item_text))},
}
print(json.dumps(record, indent=2, sort_keys=True))
