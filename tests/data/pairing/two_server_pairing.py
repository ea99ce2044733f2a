#!/usr/bin/python3
"""Pairs a desktop with a host over the real pairing protocol, as the web interfaces do it.

    two_server_pairing.py HOST_PORT DESKTOP_PORT

The host (a server with a user who may write) issues a grant; the desktop (a second server)
holds the pairing session. This script plays both web interfaces: it makes the desktop's keys,
checks the desktop's callback proof, encrypts the grant for the desktop, signs the challenge and
exchanges the grant for a device token, then shows that the token works until it is revoked.
Prints "PAIRED" and exits 0 when every step held.
"""

import base64
import hashlib
import json
import os
import sys
import urllib.error
import urllib.request
import uuid

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CALLBACK_LABEL = b"mirrowdale-callback-v1"


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def call(method, url, body=None, headers=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method)
    if body is not None:
        req.add_header("content-type", "application/json")
    for k, v in (headers or {}).items():
        req.add_header(k, v)
    try:
        with urllib.request.urlopen(req, timeout=20) as resp:
            return resp.status, json.loads(resp.read() or b"null")
    except urllib.error.HTTPError as err:
        return err.code, json.loads(err.read() or b"null")


def expect(cond, what):
    if not cond:
        print("FAILED:", what)
        sys.exit(1)


def main():
    host = f"http://127.0.0.1:{sys.argv[1]}"
    desktop = f"http://127.0.0.1:{sys.argv[2]}"

    # The host's own user, who authorizes the pairing.
    status, _ = call("POST", f"{host}/api/users", {"username": "owner", "password": "Sunflower7", "can_write": True})
    expect(status == 200, "create user")
    status, login = call("POST", f"{host}/api/users/login", {"username": "owner", "password": "Sunflower7"})
    expect(status == 200, "login")
    bearer = {"authorization": "Bearer " + login["token"]}

    # 1. The new desktop's keys and its pairing session on its own server.
    signing = ec.generate_private_key(ec.SECP256R1())
    encryption = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    der = serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    signing_spki = b64(signing.public_key().public_bytes(*der))
    encryption_spki = b64(encryption.public_key().public_bytes(*der))
    fingerprint = b64url(hashlib.sha256(signing_spki.encode() + b"\0" + encryption_spki.encode()).digest())
    status, payload = call("POST", f"{desktop}/api/device-pairing/desktop-sessions", {
        "displayName": "Studio desktop", "signingPublicKeySpki": signing_spki,
        "encryptionPublicKeySpki": encryption_spki, "publicKeyFingerprint": fingerprint})
    expect(status == 200, f"create session: {payload}")
    session_id, secret = payload["sessionId"], payload["sessionSecret"]

    # 2. The authorizing side checks that the callback address serves this very session.
    callback_key = serialization.load_der_public_key(base64.b64decode(payload["callbackPublicKeySpki"]))
    challenge = str(uuid.uuid4())
    proven = None
    for base in payload["callbackUrls"]:
        status, proof = call("POST", f"{base}/api/device-pairing/desktop-sessions/{session_id}/verify", {
            "sessionSecret": secret, "publicKeyFingerprint": fingerprint, "callbackChallenge": challenge})
        if status != 200 or proof["sessionId"] != session_id or proof["callbackChallenge"] != challenge:
            continue
        raw = unb64url(proof["callbackSignature"])
        message = b"\0".join([CALLBACK_LABEL, session_id.encode(), fingerprint.encode(), challenge.encode(),
                              str(proof["expiresAt"]).encode()])
        callback_key.verify(encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big")),
                            message, ec.ECDSA(hashes.SHA256()))
        proven = base
        break
    expect(proven is not None, "callback proof")

    # 3. A grant from the host for the desktop's identity.
    status, grant = call("POST", f"{host}/api/device-pairing/grants", {
        "desktopSessionId": session_id, "displayName": payload["displayName"],
        "signingPublicKeySpki": signing_spki, "encryptionPublicKeySpki": encryption_spki,
        "publicKeyFingerprint": fingerprint, "requestedScope": payload["requestedScope"]}, bearer)
    expect(status == 200, f"grant: {grant}")

    # 4. Deliver it to the session, encrypted for the desktop.
    aes_key, iv = AESGCM.generate_key(bit_length=256), os.urandom(12)
    inner = {"serverId": grant["serverId"], "serverName": grant["serverName"], "url": host, "fallbackUrl": None,
             "grantId": grant["grantId"], "grantSecret": grant["grantSecret"], "challenge": grant["challenge"],
             "expiresAt": grant["expiresAt"]}
    envelope = {"version": 1,
                "wrappedKey": b64(encryption.public_key().encrypt(aes_key, padding.OAEP(
                    mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None))),
                "iv": b64(iv),
                "ciphertext": b64(AESGCM(aes_key).encrypt(iv, json.dumps(inner).encode(), None))}
    status, _ = call("POST", f"{proven}/api/device-pairing/desktop-sessions/{session_id}/deliver", {
        "sessionSecret": secret, "serverId": grant["serverId"], "encryptedPayload": json.dumps(envelope)})
    expect(status == 200, "deliver")

    # 5. The desktop polls, decrypts, signs the challenge and exchanges the grant.
    status, polled = call("GET", f"{desktop}/api/device-pairing/desktop-sessions/{session_id}",
                          headers={"x-mirrowdale-pairing-secret": secret})
    expect(status == 200 and polled["status"] == "authorized", f"poll: {polled}")
    delivery = polled["deliveries"][0]
    sealed = json.loads(delivery["encryptedPayload"])
    key = encryption.decrypt(base64.b64decode(sealed["wrappedKey"]), padding.OAEP(
        mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None))
    opened = json.loads(AESGCM(key).decrypt(base64.b64decode(sealed["iv"]), base64.b64decode(sealed["ciphertext"]), None))
    expect(opened["serverId"] == delivery["serverId"], "inner server id")
    r, s = decode_dss_signature(signing.sign(opened["challenge"].encode(), ec.ECDSA(hashes.SHA256())))
    status, exchanged = call("POST", f"{opened['url']}/api/device-pairing/exchange", {
        "grantId": opened["grantId"], "grantSecret": opened["grantSecret"],
        "signature": b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big"))})
    expect(status == 200 and exchanged["serverId"] == opened["serverId"], f"exchange: {exchanged}")
    status, _ = call("DELETE", f"{desktop}/api/device-pairing/desktop-sessions/{session_id}",
                     headers={"x-mirrowdale-pairing-secret": secret})
    expect(status == 200, "delete session")

    # 6. The device token works on the host until the host revokes the device.
    device = {"authorization": "Bearer " + exchanged["token"]}
    status, _ = call("GET", f"{host}/api/users/media-token", headers=device)
    expect(status == 200, "device token accepted")
    status, _ = call("DELETE", f"{host}/api/device-pairing/devices/{exchanged['deviceId']}")
    expect(status == 200, "revoke")
    status, refused = call("GET", f"{host}/api/users/media-token", headers=device)
    expect(status == 401, f"revoked token refused: {status} {refused}")
    print("PAIRED")


if __name__ == "__main__":
    main()
