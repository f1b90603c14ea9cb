"""Container tokens checked against tokens minted by pyseto, and sealed
secrets opened with PyNaCl."""

from __future__ import annotations

import base64
import datetime
import json
import unicodedata

import nacl.public
import pyseto
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import orvan_ai_py

verify = orvan_ai_py.container_verify_paseto_header
HEADER = "X-Orvan-Container-Authorization"


class Signer:
    def __init__(self) -> None:
        private = Ed25519PrivateKey.generate()
        pem = private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
        self.key = pyseto.Key.new(version=4, purpose="public", key=pem)
        raw = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.public_b64 = base64.b64encode(raw).decode()
        self.public_raw = raw

    def token(self, footer: dict | None = None, **overrides) -> str:
        now = datetime.datetime.now(datetime.timezone.utc)
        claims = {"iss": "orvan-backend", "aud": "orvan-container", "sub": "job",
                  "iat": (now - datetime.timedelta(seconds=5)).isoformat(),
                  "nbf": (now - datetime.timedelta(seconds=5)).isoformat(),
                  "exp": (now + datetime.timedelta(minutes=5)).isoformat()}
        claims.update(overrides)
        claims = {k: v for k, v in claims.items() if v is not None}
        return pyseto.encode(self.key, claims, footer=json.dumps(footer).encode() if footer else b"").decode()


@pytest.fixture
def signers(monkeypatch):
    for name in ("ORVAN_CONTAINER_TRUSTED_PUBKEYS", "ORVAN_CONTAINER_AUTH_ISSUER"):
        monkeypatch.delenv(name, raising=False)
    return Signer(), Signer()


def test_tokens_minted_by_pyseto(signers, monkeypatch, kit):
    a, b = signers
    monkeypatch.setenv("ORVAN_CONTAINER_TRUSTED_PUBKEYS", f" , ka:{a.public_b64} , kb : {b.public_b64} ")
    now = datetime.datetime.now(datetime.timezone.utc)
    ka = {"kid": "ka"}
    ok = [a.token(), "Bearer " + a.token(), "bEaReR   " + a.token() + "  ", b.token(), b.token({"kid": "kb"}),
          a.token({"note": 1}), b.token(footer={"kid": 5}), a.token(scopes=["rollout"], scope="x")]
    for token in ok:
        assert verify(token) is None
    assert verify(a.token(scopes=[" rollout ", 3, ""]), "rollout") is None
    assert verify(a.token(scope="read write"), "read write") is None
    assert verify(a.token(), "   ") is None

    refusals = [
        (a.token(ka, exp=(now - datetime.timedelta(seconds=1)).isoformat()),
         "container token verification failed: Expired"),
        (a.token(ka, nbf=(now + datetime.timedelta(minutes=1)).isoformat()),
         "container token verification failed: NotYetValid"),
        (a.token(ka, exp=None), "container token verification failed: ClaimMissing"),
        (a.token(ka, exp=int(now.timestamp()) + 60), "container token verification failed: ClaimInvalid"),
        (a.token(ka, iss="someone"), "container token verification failed: InvalidIssuer"),
        (a.token(ka, aud=["orvan-container"]), "container token verification failed: InvalidAudience"),
        # Without a key id every key is tried; the last one's failure is told.
        (a.token(iss="someone"), "container token verification failed: InvalidSignature"),
        (a.token({"kid": "kb"}), "container token verification failed: InvalidSignature"),
        (a.token({"kid": "nobody"}), "container token kid 'nobody' is not trusted"),
        ("v4.local." + a.token()[10:], "container token is malformed or unsupported"),
        (a.token()[:20] + "*" + a.token()[21:], "container token is malformed or unsupported"),
        ("v4.public.AAAA", "container token is malformed or unsupported"),
        ("Bearer", "container token is malformed or unsupported"),
        ("Bearer   ", f"{HEADER} must be a Bearer token"),
    ]
    for token, text in refusals:
        with pytest.raises(kit.AuthenticationError) as e:
            verify(token)
        assert str(e.value) == text
        assert len(token) < 40 or token[12:40] not in str(e.value)

    # A changed payload byte breaks the signature.
    token = a.token()
    body = bytearray(base64.urlsafe_b64decode(token[10:] + "=" * (-len(token[10:]) % 4)))
    body[3] ^= 1
    tampered = "v4.public." + base64.urlsafe_b64encode(bytes(body)).decode().rstrip("=")
    with pytest.raises(kit.AuthenticationError, match="InvalidSignature"):
        verify(tampered)
    # A key id names only keys that carry it, never the key-less ones.
    monkeypatch.setenv("ORVAN_CONTAINER_TRUSTED_PUBKEYS", f"{a.public_b64},kb:{b.public_b64}")
    with pytest.raises(kit.AuthenticationError, match="^container token kid 'ka' is not trusted$"):
        verify(a.token(ka))
    with pytest.raises(kit.AuthenticationError, match="^container token missing required scope 'admin'$"):
        verify(a.token(scopes=["read"]), " admin ")


# A key id the token's sender chose is shown cut short and with its control
# characters escaped: it cannot flood the error, forge log lines or send
# terminal sequences.
@pytest.mark.parametrize("kid, shown", [
    ("x" * 1_000_000, "x" * 64 + "..."),
    ("line\nforged: ok", "line\\nforged: ok"),
    ("\r\n\t\0", "\\r\\n\\t\\0"),
    ("\x1b[2J\x1b]0;title\x07red", "\\u{1b}[2J\\u{1b}]0;title\\u{7}red"),
    ("schl\u00fcssel-\u043a\u043b\u044e\u0447-\u9375", "schl\u00fcssel-\u043a\u043b\u044e\u0447-\u9375"),
    ("\u00e9" * 65, "\u00e9" * 64 + "..."),
    ("\U0001f511" * 64, "\U0001f511" * 64),
    ("\x1b" * 65, "\\u{1b}" * 64 + "..."),
    ("a\u0085b\u009bc", None),
], ids=["1MB", "newline", "cr-tab-nul", "escape-sequences", "non-ascii", "cut-on-characters", "64-kept",
        "escapes-after-cut", "c1-controls"])
def test_untrusted_kid_is_shown_short_and_escaped(signers, monkeypatch, kit, kid, shown):
    a, _ = signers
    monkeypatch.setenv("ORVAN_CONTAINER_TRUSTED_PUBKEYS", f"ka:{a.public_b64}")
    with pytest.raises(kit.AuthenticationError) as e:
        verify("Bearer " + a.token({"kid": kid}))
    message = str(e.value)
    assert message.startswith("container token kid '") and message.endswith("' is not trusted")
    assert len(message) < 500
    assert not any(unicodedata.category(ch) == "Cc" for ch in message)
    if shown is not None:
        assert message == f"container token kid '{shown}' is not trusted"


def test_configuration_comes_before_the_token(signers, monkeypatch, kit):
    a, _ = signers
    # The word Bearer followed only by blanks is a Bearer header without a
    # token, told as such before the missing configuration; Bearer alone is
    # a bare token, and so meets the configuration check.
    for blank in (" \t ", "Bearer ", "Bearer    ", " bEaReR \t\n", "Bearer\t", "Bearer \u00a0"):
        with pytest.raises(kit.AuthenticationError, match=f"^{HEADER} must be a Bearer token$"):
            verify(blank)
    for bare in ("  Bearer", "Bearer Bearer ", "Bearer\tx"):
        with pytest.raises(kit.ConfigError, match="^ORVAN_CONTAINER_TRUSTED_PUBKEYS is not configured$"):
            verify(bare)
    with pytest.raises(kit.ConfigError, match="^ORVAN_CONTAINER_TRUSTED_PUBKEYS is not configured$"):
        verify("garbage")
    short = base64.b64encode(b"x" * 31).decode()
    for value, text in ((f"k1:{short}", "entry is not a valid Ed25519 public key"),
                        (f"{a.public_b64},k:%%%", "contains invalid base64 key entry")):
        monkeypatch.setenv("ORVAN_CONTAINER_TRUSTED_PUBKEYS", value)
        with pytest.raises(kit.ValidationError, match=text):
            verify(a.token())
    monkeypatch.setenv("ORVAN_CONTAINER_TRUSTED_PUBKEYS", base64.urlsafe_b64encode(a.public_raw).decode().rstrip("="))
    monkeypatch.setenv("ORVAN_CONTAINER_AUTH_ISSUER", "   ")
    assert verify(a.token()) is None
    monkeypatch.setenv("ORVAN_CONTAINER_AUTH_ISSUER", " issuer-b ")
    assert verify(a.token(iss="issuer-b")) is None


def test_sealed_secrets_open_with_pynacl():
    private = nacl.public.PrivateKey.generate()
    key = base64.b64encode(bytes(private.public_key)).decode()
    box = nacl.public.SealedBox(private)
    first = orvan_ai_py.encrypt_for_backend(f"\n {key} \n", "abc")
    second = orvan_ai_py.encrypt_for_backend(key, "abc")
    assert first != second
    assert len(base64.b64decode(first)) == 3 + 48
    assert box.decrypt(base64.b64decode(first)) == b"abc"
    assert box.decrypt(base64.b64decode(orvan_ai_py.encrypt_for_backend(key, "s\u00e9cret"))) == "s\u00e9cret".encode()

    url_safe = base64.urlsafe_b64encode(b"\xfb" * 32).decode()
    for args, text in (((" ", ""), "invalid input: public key must be a non-empty base64 string"),
                       ((key, ""), "invalid input: secret must not be empty"),
                       ((url_safe, "s"), "invalid input: public key must be base64-encoded"),
                       ((key.rstrip("="), "s"), "invalid input: public key must be base64-encoded"),
                       ((base64.b64encode(b"x" * 33).decode(), "s"), "invalid input: public key must be 32 bytes for X25519"),
                       ((base64.b64encode(b"\0" * 32).decode(), "s"), "invalid input: invalid public key bytes")):
        with pytest.raises(ValueError) as e:
            orvan_ai_py.encrypt_for_backend(*args)
        assert str(e.value) == text
    with pytest.raises(TypeError):
        orvan_ai_py.encrypt_for_backend(key.encode(), "s")
