"""Black-box tests of TLS on both tunnel sides, against Python's ssl module and openssl s_client."""
import os
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time

import pytest

import pki
from conftest import EchoServer, SLOW, ThreadedServer, echo_until_closed, free_port, recv_up_to, run, wait_port, write_config

IO_TIMEOUT = 5 * SLOW


# --- peers -------------------------------------------------------------------------------------

@pytest.fixture
def echo():
    """A plain TCP echo backend; yields its port."""
    srv = EchoServer()
    yield srv.port
    srv.close()


class TlsBackend(ThreadedServer):
    """A TLS echo backend that records what each handshake agreed on."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.sessions = []
        super().__init__()

    def handle(self, raw):
        raw.settimeout(IO_TIMEOUT)
        try:
            with self.ctx.wrap_socket(raw, server_side=True) as s:
                peer = s.getpeercert(binary_form=True)
                self.sessions.append({"alpn": s.selected_alpn_protocol(), "peer": peer, "version": s.version()})
                echo_until_closed(s)
        except (OSError, ssl.SSLError):
            return


def server_ctx(leaf, tmp_path, name="backend"):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    crt, key = leaf.write(tmp_path, name)
    ctx.load_cert_chain(crt, key)
    return ctx


def client_ctx(ca=None, cert=None, tmp_path=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if ca is None:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    else:
        ctx.load_verify_locations(cadata=ca.cert_pem())
    if cert is not None:
        crt, key = cert.write(tmp_path, f"client{id(cert)}")
        ctx.load_cert_chain(crt, key)
    return ctx


def exchange(port, ctx=None, host="localhost", payload=b"ping through the tunnel", info=None):
    """Sends payload through the tunnel; returns what came back (b"" when the connection failed)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    try:
        s = ctx.wrap_socket(raw, server_hostname=host) if ctx is not None else raw
        if info is not None and ctx is not None:
            info.update(version=s.version(), cipher=s.cipher()[0], alpn=s.selected_alpn_protocol(),
                        cert=s.getpeercert(binary_form=True))
        s.sendall(payload)
        got = recv_up_to(s, len(payload))
        return got
    except (OSError, ssl.SSLError):
        return b""
    finally:
        raw.close()


def passes(port, ctx=None, host="localhost", info=None):
    payload = b"ping through the tunnel"
    return exchange(port, ctx, host, payload, info) == payload


# --- configurations ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def pki_set():
    ca = pki.make_ca("Tunnel CA")
    other_ca = pki.make_ca("Other CA")
    return {
        "ca": ca,
        "other_ca": other_ca,
        "server": pki.make_leaf(ca),
        "client": pki.make_leaf(ca, cn="good client", names=(), client=True),
        "client2": pki.make_leaf(ca, cn="second client", names=(), client=True),
        "stranger": pki.make_leaf(other_ca, cn="stranger", names=(), client=True),
    }


def write_pem(path, *certs):
    path.write_text("".join(c.cert_pem() for c in certs))
    return str(path)


def tls_listen(tmp_path, certs, **extra):
    """A listen side on a fresh port with the given server certificates (Cert objects)."""
    entries = []
    for i, c in enumerate(certs):
        crt, key = c.write(tmp_path, f"listen{id(c)}_{i}")
        entries.append({"cert": crt, "key": key})
    listen = {"address": "127.0.0.1", "port": free_port(), "certs": entries}
    listen.update(extra)
    return listen


def connect_to(port, **extra):
    c = {"address": "127.0.0.1", "port": port, "timeout": 5}
    c.update(extra)
    return c


def label(t):
    return f"<127.0.0.1:{t['listen']['port']} -> {t['connect']['address']}:{t['connect']['port']}>"


def start(daemon_factory, tmp_path, tunnels, env=None):
    cfg = write_config(tmp_path / "config.json", {"tunnels": tunnels})
    d = daemon_factory(cfg, env=env)
    for t in tunnels:
        wait_port(t["listen"]["port"])
    return d


# --- listener ------------------------------------------------------------------------------------

POLICIES = {
    # policy: (no certificate, certificate from the configured CA, certificate from another CA)
    "no": (True, True, True),
    "request": (True, True, True),
    "any": (False, True, True),
    "optional": (True, True, False),
    "required": (False, True, False),
    "yes": (True, True, True),
}


@pytest.mark.timeout(120)
def test_client_certificate_policies(daemon_factory, tmp_path, pki_set, echo):
    ca = write_pem(tmp_path / "ca.pem", pki_set["ca"])
    tunnels = {p: {"listen": tls_listen(tmp_path, [pki_set["server"]], **{"client-auth": p.title(), "ca": [ca]}),
                   "connect": connect_to(echo)} for p in POLICIES}
    start(daemon_factory, tmp_path, list(tunnels.values()))
    clients = [client_ctx(pki_set["ca"]),
               client_ctx(pki_set["ca"], pki_set["client"], tmp_path),
               client_ctx(pki_set["ca"], pki_set["stranger"], tmp_path)]
    for policy, expected in POLICIES.items():
        got = tuple(passes(tunnels[policy]["listen"]["port"], c) for c in clients)
        assert got == expected, policy


@pytest.mark.timeout(90)
def test_listener_pinning(daemon_factory, tmp_path, pki_set, echo):
    pinned = write_pem(tmp_path / "pinned.pem", pki_set["stranger"], pki_set["client"])
    tunnels = {
        "any": {"listen": tls_listen(tmp_path, [pki_set["server"]], **{
            "client-auth": "any", "client-verify": "Cert", "ca": [pinned]}), "connect": connect_to(echo)},
        "request": {"listen": tls_listen(tmp_path, [pki_set["server"]], **{
            "client-auth": "request", "client-verify": "cert", "ca": [pinned]}), "connect": connect_to(echo)},
        # Without a client-certificate policy the check never runs.
        "none": {"listen": tls_listen(tmp_path, [pki_set["server"]], **{
            "client-verify": "cert", "ca": [pinned]}), "connect": connect_to(echo)},
    }
    start(daemon_factory, tmp_path, list(tunnels.values()))
    anon = client_ctx(pki_set["ca"])
    good = client_ctx(pki_set["ca"], pki_set["client"], tmp_path)
    stranger = client_ctx(pki_set["ca"], pki_set["stranger"], tmp_path)
    unpinned = client_ctx(pki_set["ca"], pki_set["client2"], tmp_path)
    for policy in ("any", "request"):
        port = tunnels[policy]["listen"]["port"]
        assert passes(port, good), policy
        assert passes(port, stranger), policy  # pinned although its CA is not trusted
        assert not passes(port, unpinned), policy
        assert not passes(port, anon), policy
    assert passes(tunnels["none"]["listen"]["port"], unpinned)
    assert passes(tunnels["none"]["listen"]["port"], anon)


def chain_ctx(tmp_path, name, *certs, server=False):
    """A context presenting certs[0] (with its key) followed by the other certificates as its chain."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if server else ssl.PROTOCOL_TLS_CLIENT)
    if not server:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    crt, key = certs[0].write(tmp_path, name)
    write_pem(tmp_path / f"{name}.crt", *certs)
    ctx.load_cert_chain(crt, key)
    return ctx


@pytest.mark.timeout(90)
def test_listener_pin_needs_the_chain_of_signatures(daemon_factory, tmp_path, pki_set, echo):
    root = pki.make_ca("Pin Root")
    inter = pki.make_ca("Pin Intermediate", issuer=root)
    issued = pki.make_leaf(inter, cn="issued by the intermediate", names=(), client=True)
    pinned_client = write_pem(tmp_path / "pinned_client.pem", pki_set["ca"], pki_set["client"])
    pinned_inter = write_pem(tmp_path / "pinned_inter.pem", inter)
    tunnels = {p: {"listen": tls_listen(tmp_path, [pki_set["server"]], **{
        "client-auth": p, "client-verify": "cert", "ca": [pinned_client]}), "connect": connect_to(echo)}
        for p in ("any", "request", "required")}
    tunnels["intermediate"] = {"listen": tls_listen(tmp_path, [pki_set["server"]], **{
        "client-auth": "any", "client-verify": "cert", "ca": [pinned_inter]}), "connect": connect_to(echo)}
    start(daemon_factory, tmp_path, list(tunnels.values()))
    genuine = chain_ctx(tmp_path, "genuine", pki_set["client"])
    # Issued by the trusted CA, so it passes "required" on its own, but it is not the pinned one.
    appended = chain_ctx(tmp_path, "appended", pki_set["client2"], pki_set["client"])
    throwaway = chain_ctx(tmp_path, "throwaway", pki.make_leaf(None, cn="throw-away", names=(), client=True),
                          pki_set["client"])
    for policy in ("any", "request", "required"):
        port = tunnels[policy]["listen"]["port"]
        assert passes(port, genuine), policy
        assert not passes(port, appended), policy
        assert not passes(port, throwaway), policy
    port = tunnels["intermediate"]["listen"]["port"]
    assert passes(port, chain_ctx(tmp_path, "issued", issued, inter))
    assert passes(port, chain_ctx(tmp_path, "issued_root", issued, inter, root))
    assert not passes(port, chain_ctx(tmp_path, "not_issued", pki_set["client"], inter))
    assert not passes(port, chain_ctx(tmp_path, "issued_alone", issued))


@pytest.mark.timeout(60)
def test_backend_pin_needs_the_chain_of_signatures(daemon_factory, tmp_path, pki_set):
    root = pki.make_ca("Backend Root")
    inter = pki.make_ca("Backend Intermediate", issuer=root)
    genuine = TlsBackend(chain_ctx(tmp_path, "genuine", pki_set["server"], server=True))
    # A valid certificate for the name from the same CA, with a copy of the pinned one after it.
    impostor = TlsBackend(chain_ctx(tmp_path, "impostor", pki.make_leaf(pki_set["ca"], cn="impostor"),
                                    pki_set["server"], server=True))
    issued = TlsBackend(chain_ctx(tmp_path, "issued", pki.make_leaf(inter, cn="issued"), inter, server=True))
    pin_server = write_pem(tmp_path / "pin_server.pem", pki_set["ca"], pki_set["server"])
    pin_inter = write_pem(tmp_path / "pin_inter.pem", root, inter)
    tunnels = {
        "genuine": connect_to(genuine.port, tls=True, ca=[pin_server], **{"server-verify": "cert"}),
        "impostor": connect_to(impostor.port, tls=True, ca=[pin_server], **{"server-verify": "cert"}),
        "intermediate": connect_to(issued.port, tls=True, ca=[pin_inter], **{"server-verify": "cert"}),
    }
    tunnels = {k: {"listen": {"address": "127.0.0.1", "port": free_port()}, "connect": c} for k, c in tunnels.items()}
    d = start(daemon_factory, tmp_path, list(tunnels.values()))
    assert passes(tunnels["genuine"]["listen"]["port"])
    assert passes(tunnels["intermediate"]["listen"]["port"])
    assert not passes(tunnels["impostor"]["listen"]["port"])
    d.wait_for(f"Failed to dial to backend server: {label(tunnels['impostor'])}.\n"
               "         Error: Failed to verify server certificate: no presented certificate matches the pinned "
               f"certificates of CA file {pin_server}.")
    for b in (genuine, impostor, issued):
        b.close()


@pytest.mark.timeout(60)
def test_server_certificate_chosen_by_name_and_signature_algorithms(daemon_factory, tmp_path, pki_set, echo):
    ca = pki_set["ca"]
    alpha = pki.make_leaf(ca, cn="alpha", names=("alpha.test",))
    beta = pki.make_leaf(ca, cn="beta", names=("beta.test", "*.wild.test"))
    by_name = {"listen": tls_listen(tmp_path, [alpha, beta]), "connect": connect_to(echo)}
    ed = pki.make_leaf(ca, cn="ed", names=("localhost",), kind="ed25519")
    ec = pki.make_leaf(ca, cn="ec", names=("localhost",))
    by_alg = {"listen": tls_listen(tmp_path, [ed, ec]), "connect": connect_to(echo)}
    start(daemon_factory, tmp_path, [by_name, by_alg])

    def served(port, host):
        info = {}
        assert passes(port, client_ctx(), host, info)
        return info["cert"]

    port = by_name["listen"]["port"]
    alpha_der, beta_der = (c.cert.public_bytes(pki.serialization.Encoding.DER) for c in (alpha, beta))
    assert served(port, "beta.test") == beta_der
    assert served(port, "x.wild.test") == beta_der
    assert served(port, "alpha.test") == alpha_der
    assert served(port, "unknown.test") == alpha_der

    port = by_alg["listen"]["port"]
    assert served(port, "localhost") == ed.cert.public_bytes(pki.serialization.Encoding.DER)
    if shutil.which("openssl"):
        out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-sigalgs", "ECDSA+SHA256",
                              "-servername", "localhost"], input="", capture_output=True, text=True,
                             timeout=IO_TIMEOUT)
        assert "CN = ec" in out.stdout, out.stdout + out.stderr


def s_client_subject(port, *args):
    """The common name of the certificate openssl s_client was served, or None when its handshake failed."""
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *args], input="",
                         capture_output=True, text=True, timeout=IO_TIMEOUT)
    if out.returncode != 0 or "Cipher is (NONE)" in out.stdout:
        return None
    m = re.search(r"^subject=.*CN ?= ?([^,/\n]+)", out.stdout, re.M)
    return m.group(1).strip() if m else None


@pytest.mark.timeout(90)
@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs openssl s_client")
def test_server_certificate_chosen_by_what_the_client_can_use(daemon_factory, tmp_path, pki_set, echo):
    ca = pki_set["ca"]
    ec = pki.make_leaf(ca, cn="ec")
    rsa = pki.make_leaf(ca, cn="rsa", kind="rsa")
    a_ec = pki.make_leaf(ca, cn="a-ec", names=("a.test",))
    b_ec = pki.make_leaf(ca, cn="b-ec", names=("b.test",))
    b_rsa = pki.make_leaf(ca, cn="b-rsa", names=("b.test",), kind="rsa")
    tunnels = {"ec first": [ec, rsa], "rsa first": [rsa, ec], "by name": [a_ec, b_ec, b_rsa]}
    tunnels = {k: {"listen": tls_listen(tmp_path, certs), "connect": connect_to(echo)} for k, certs in tunnels.items()}
    start(daemon_factory, tmp_path, list(tunnels.values()))
    old = ":@SECLEVEL=0"  # OpenSSL's client refuses TLS 1.0 and its SHA-1 signatures otherwise
    cases = [
        # (tunnel, s_client arguments, certificate served; None: the handshake fails)
        ("ec first", ["-tls1_2"], "ec"),
        ("ec first", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], "rsa"),
        ("ec first", ["-tls1_2", "-cipher", "AES128-GCM-SHA256"], "rsa"),  # RSA key exchange
        ("rsa first", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"], "ec"),
        ("rsa first", ["-tls1_2", "-sigalgs", "ECDSA+SHA256"], "ec"),
        # TLS 1.0 lists no signature algorithms: the suites alone decide.
        ("rsa first", ["-tls1", "-cipher", "ECDHE-ECDSA-AES128-SHA" + old], "ec"),
        ("ec first", ["-tls1", "-cipher", "ECDHE-RSA-AES128-SHA" + old], "rsa"),
        ("ec first", ["-tls1", "-cipher", "DEFAULT" + old], "ec"),
        # TLS 1.3 suites name no key type: the signature algorithms decide.
        ("ec first", ["-tls1_3", "-sigalgs", "rsa_pss_rsae_sha256"], "rsa"),
        ("rsa first", ["-tls1_3", "-sigalgs", "ecdsa_secp256r1_sha256"], "ec"),
        ("rsa first", ["-tls1_3"], "rsa"),
        # A TLS 1.3 client may offer ECDSA-only suites for TLS 1.2 and still take an RSA key.
        ("ec first", ["-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-sigalgs", "rsa_pss_rsae_sha256"], "rsa"),
        ("by name", ["-servername", "b.test", "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], "b-rsa"),
        ("by name", ["-servername", "b.test", "-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"], "b-ec"),
        ("by name", ["-servername", "b.test", "-tls1_3", "-sigalgs", "rsa_pss_rsae_sha256"], "b-rsa"),
        ("by name", ["-servername", "a.test", "-tls1_2"], "a-ec"),
        # Nothing suits: the first entry is served, and this client cannot use it.
        ("by name", ["-servername", "a.test", "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], None),
    ]
    for name, args, expected in cases:
        got = s_client_subject(tunnels[name]["listen"]["port"], *args)
        assert got == expected, (name, args)


@pytest.mark.timeout(60)
def test_alpn_versions_and_cipher_suites_on_the_listener(daemon_factory, tmp_path, pki_set, echo):
    server = pki_set["server"]
    plain = {"listen": tls_listen(tmp_path, [server]), "connect": connect_to(echo)}
    alpn = {"listen": tls_listen(tmp_path, [server], custom="nextprotos: h2, http/1.1"), "connect": connect_to(echo)}
    modern = {"listen": tls_listen(tmp_path, [server], custom="MinVersion: TLS1.2"), "connect": connect_to(echo)}
    suites = {"listen": tls_listen(tmp_path, [server],
                                   custom="ciphersuites: ECDHE_ECDSA-AES_128_CBC_SHA; maxversion:tls1.2"),
              "connect": connect_to(echo)}
    tls13 = {"listen": tls_listen(tmp_path, [server], custom="minversion:tls1.3"), "connect": connect_to(echo)}
    start(daemon_factory, tmp_path, [plain, alpn, modern, suites, tls13])

    ctx = client_ctx(pki_set["ca"])
    ctx.set_alpn_protocols(["http/1.1", "h2"])
    info = {}
    assert passes(alpn["listen"]["port"], ctx, info=info)
    assert info["alpn"] == "h2"  # the server's preference
    ctx.set_alpn_protocols(["spdy/1"])
    assert not passes(alpn["listen"]["port"], ctx)
    info = {}
    assert passes(plain["listen"]["port"], ctx, info=info)
    assert info["alpn"] is None

    old = client_ctx(pki_set["ca"])
    old.minimum_version = old.maximum_version = ssl.TLSVersion.TLSv1
    old.set_ciphers("DEFAULT:@SECLEVEL=0")
    info = {}
    assert passes(plain["listen"]["port"], old, info=info)
    assert info["version"] == "TLSv1"
    assert not passes(modern["listen"]["port"], old)
    assert passes(modern["listen"]["port"], client_ctx(pki_set["ca"]))

    info = {}
    assert passes(suites["listen"]["port"], client_ctx(pki_set["ca"]), info=info)
    assert info["version"] == "TLSv1.2" and info["cipher"] == "ECDHE-ECDSA-AES128-SHA"
    gcm_only = client_ctx(pki_set["ca"])
    gcm_only.set_ciphers("ECDHE-ECDSA-AES256-GCM-SHA384")
    assert not passes(suites["listen"]["port"], gcm_only)

    twelve = client_ctx(pki_set["ca"])
    twelve.maximum_version = ssl.TLSVersion.TLSv1_2
    assert not passes(tls13["listen"]["port"], twelve)
    assert passes(tls13["listen"]["port"], client_ctx(pki_set["ca"]))


@pytest.mark.timeout(60)
def test_bad_clients_end_only_their_own_connection(daemon_factory, tmp_path, pki_set, echo):
    t = {"listen": tls_listen(tmp_path, [pki_set["server"]]), "connect": connect_to(echo)}
    d = start(daemon_factory, tmp_path, [t])
    port = t["listen"]["port"]
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n" * 50)
        data = b""
        try:
            while chunk := s.recv(4096):
                data += chunk
        except OSError:
            pass
        # At most an alert comes back, never the bytes relayed through the echo backend.
        assert b"HTTP" not in data
    stalled = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    stalled.sendall(b"\x16\x03\x01\x00")  # a truncated record header, then nothing
    wrong = client_ctx(pki_set["other_ca"])  # the server's certificate is not trusted here
    assert not passes(port, wrong)
    assert passes(port, client_ctx(pki_set["ca"]))
    stalled.close()
    assert d.proc.poll() is None
    assert "ABORTED" not in d.stderr


# --- backend -------------------------------------------------------------------------------------

@pytest.mark.timeout(90)
def test_backend_verification(daemon_factory, tmp_path, pki_set):
    backend = TlsBackend(server_ctx(pki_set["server"], tmp_path))
    selfsigned = TlsBackend(server_ctx(pki.make_leaf(None, cn="self"), tmp_path, "selfsigned"))
    # The right name as the common name, without subjectAltName: browsers refuse it, and so does the dial.
    cn_only = TlsBackend(server_ctx(pki.make_leaf(pki_set["ca"], cn="localhost", names=()), tmp_path, "cn_only"))
    ca = write_pem(tmp_path / "ca.pem", pki_set["ca"])
    other = write_pem(tmp_path / "other.pem", pki_set["other_ca"])
    tunnels = {
        "by ip": connect_to(backend.port, tls=True, ca=[ca]),
        "by name": connect_to(backend.port, tls=True, ca=[ca], **{"server-name": "localhost"}),
        "wrong name": connect_to(backend.port, tls=True, ca=[ca], **{"server-name": "wrong.test"}),
        "other ca": connect_to(backend.port, tls=True, ca=[other]),
        "skip": connect_to(selfsigned.port, tls=True, ca=[other], **{"server-verify": "Skip"}),
        "self-signed": connect_to(selfsigned.port, tls=True, ca=[ca]),
        "common name only": connect_to(cn_only.port, tls=True, ca=[ca], **{"server-name": "localhost"}),
    }
    tunnels = {k: {"listen": {"address": "127.0.0.1", "port": free_port()}, "connect": c} for k, c in tunnels.items()}
    d = start(daemon_factory, tmp_path, list(tunnels.values()))
    for name in ("by ip", "by name", "skip"):
        assert passes(tunnels[name]["listen"]["port"]), name
    # The reason in words, the names expected and covered, and the roots that were used.
    for name, text, roots in (
            ("wrong name", 'name mismatch (hostname mismatch): expected "wrong.test", the certificate covers '
             "localhost, 127.0.0.1, ::1", ca),
            ("other ca", "unknown issuer (unable to get local issuer certificate)", other),
            ("self-signed", "self-signed (self-signed certificate)", ca),
            ("common name only", 'name mismatch (hostname mismatch): expected "localhost", the certificate covers '
             "no name", ca)):
        assert not passes(tunnels[name]["listen"]["port"]), name
        d.wait_for(f"WARNING: Failed to dial to backend server: {label(tunnels[name])}.\n"
                   f"         Error: tls: failed to verify certificate: {text}; verified against CA file {roots}.")
    assert "Falied to load CA certificate file" not in d.stderr
    backend.close()
    selfsigned.close()
    cn_only.close()


@pytest.mark.timeout(60)
def test_backend_system_roots_and_pinning(daemon_factory, tmp_path, pki_set):
    backend = TlsBackend(server_ctx(pki_set["server"], tmp_path))
    ca_only = write_pem(tmp_path / "ca.pem", pki_set["ca"])
    with_leaf = write_pem(tmp_path / "both.pem", pki_set["ca"], pki_set["server"])
    tunnels = {
        "roots": connect_to(backend.port, tls=True),
        "pin ca only": connect_to(backend.port, tls=True, ca=[ca_only], **{"server-verify": "cert"}),
        "pin leaf": connect_to(backend.port, tls=True, ca=[with_leaf], **{"server-verify": "cert"}),
    }
    tunnels = {k: {"listen": {"address": "127.0.0.1", "port": free_port()}, "connect": c} for k, c in tunnels.items()}
    d = start(daemon_factory, tmp_path, list(tunnels.values()),
              env={**os.environ, "SSL_CERT_FILE": ca_only})
    assert passes(tunnels["roots"]["listen"]["port"])
    assert passes(tunnels["pin leaf"]["listen"]["port"])
    assert not passes(tunnels["pin ca only"]["listen"]["port"])
    d.wait_for(f"Failed to dial to backend server: {label(tunnels['pin ca only'])}.\n"
               "         Error: Failed to verify server certificate: no presented certificate matches the pinned "
               f"certificates of CA file {ca_only}.")
    backend.close()


@pytest.mark.timeout(60)
def test_backend_client_certificates_alpn_and_versions(daemon_factory, tmp_path, pki_set):
    ctx = server_ctx(pki_set["server"], tmp_path)
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(cadata=pki_set["ca"].cert_pem())
    ctx.set_alpn_protocols(["foo", "bar"])
    backend = TlsBackend(ctx)
    ca = write_pem(tmp_path / "ca.pem", pki_set["ca"])
    good_crt, good_key = pki_set["client"].write(tmp_path, "client")
    with_cert = connect_to(backend.port, tls=True, ca=[ca], custom="nextprotos:bar",
                           certs=[{"cert": good_crt, "key": good_key}])
    # With TLS 1.2 the refusal comes within the handshake, so the dial itself fails.
    without = connect_to(backend.port, tls=True, ca=[ca], custom="maxversion:tls1.2")
    tunnels = [{"listen": {"address": "127.0.0.1", "port": free_port()}, "connect": c} for c in (with_cert, without)]
    d = start(daemon_factory, tmp_path, tunnels)
    assert passes(tunnels[0]["listen"]["port"])
    session = backend.sessions[-1]
    assert session["alpn"] == "bar"
    assert session["peer"] == pki_set["client"].cert.public_bytes(pki.serialization.Encoding.DER)
    assert not passes(tunnels[1]["listen"]["port"])
    d.wait_for(f"Failed to dial to backend server: {label(tunnels[1])}.")
    backend.close()


@pytest.mark.timeout(60)
def test_backend_default_refuses_tls10_unless_allowed(daemon_factory, tmp_path, pki_set):
    ctx = server_ctx(pki_set["server"], tmp_path)
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    backend = TlsBackend(ctx)
    ca = write_pem(tmp_path / "ca.pem", pki_set["ca"])
    tunnels = [{"listen": {"address": "127.0.0.1", "port": free_port()},
                "connect": connect_to(backend.port, tls=True, ca=[ca], custom=custom)}
               for custom in ("", "minversion:ssl3.0")]
    d = start(daemon_factory, tmp_path, tunnels)
    assert not passes(tunnels[0]["listen"]["port"])
    d.wait_for(f"Failed to dial to backend server: {label(tunnels[0])}.")
    assert passes(tunnels[1]["listen"]["port"])
    assert backend.sessions[-1]["version"] == "TLSv1"
    backend.close()


# --- invalid custom strings ----------------------------------------------------------------------

@pytest.mark.timeout(60)
def test_invalid_custom_strings(tmp_path, pki_set):
    listen = {"listen": tls_listen(tmp_path, [pki_set["server"]], custom="maxversion:tls1.2;Bogus:1"),
              "connect": connect_to(free_port())}
    r = run(["--foreground", "--mono", "--config", write_config(tmp_path / "l.json", {"tunnels": [listen]})])
    assert r.returncode == 2
    assert (f"ABORTED: Tunnel {label(listen)} listen settings is invalid.\n"
            "         Error: Unknown custom setting: \"bogus\" (accepted: maxversion, minversion, nextprotos, "
            "ciphersuites, curvepreferences, sessionticketsdisabled, dynamicrecordsizingdisabled).\n") in r.stderr

    conn = {"listen": {"address": "127.0.0.1", "port": free_port()},
            "connect": connect_to(free_port(), tls=True, custom="sessionticketsdisabled:True")}
    r = run(["--foreground", "--mono", "--config", write_config(tmp_path / "c.json", {"tunnels": [conn]})])
    assert r.returncode == 2
    assert (f"ABORTED: Tunnel {label(conn)} connect settings is invalid.\n"
            "         Error: Invalid custom setting: \"SessionTicketsDisabled: True\" (accepted: true, false).\n"
            ) in r.stderr


@pytest.mark.timeout(60)
def test_invalid_connect_custom_without_tls_is_ignored(daemon_factory, tmp_path, echo):
    t = {"listen": {"address": "127.0.0.1", "port": free_port()}, "connect": connect_to(echo, custom="bogus:1")}
    d = start(daemon_factory, tmp_path, [t])
    assert passes(t["listen"]["port"])
    assert "settings is invalid" not in d.stderr


# --- the data path -------------------------------------------------------------------------------

class TlsSender(TlsBackend):
    """A TLS backend that sends a fixed payload, then close_notify, then closes."""

    def __init__(self, ctx, payload):
        self.payload = payload
        super().__init__(ctx)

    def handle(self, raw):
        raw.settimeout(IO_TIMEOUT)
        try:
            with self.ctx.wrap_socket(raw, server_side=True) as s:
                s.sendall(self.payload)
                s.unwrap()
        except (OSError, ssl.SSLError):
            return


@pytest.mark.timeout(90)
def test_bulk_data_and_end_of_stream_through_tls_on_both_sides(daemon_factory, tmp_path, pki_set):
    ca = write_pem(tmp_path / "ca.pem", pki_set["ca"])
    echo_backend = TlsBackend(server_ctx(pki_set["server"], tmp_path))
    payload = os.urandom(3 << 20)
    sender = TlsSender(server_ctx(pki_set["server"], tmp_path, "sender"), payload)
    tunnels = [{"listen": tls_listen(tmp_path, [pki_set["server"]]), "connect": connect_to(b.port, tls=True, ca=[ca])}
               for b in (echo_backend, sender)]
    start(daemon_factory, tmp_path, tunnels)

    # Both directions at once: writes run ahead of the echo by up to 128 KiB. One thread drives the
    # socket, since an SSL socket may not be read and written from two threads at the same time.
    with client_ctx(pki_set["ca"]).wrap_socket(socket.create_connection(("127.0.0.1", tunnels[0]["listen"]["port"]),
                                                                        timeout=IO_TIMEOUT * 4),
                                               server_hostname="localhost") as s:
        got = bytearray()
        sent = 0
        while len(got) < len(payload):
            if sent < len(payload) and sent - len(got) < (128 << 10):
                s.sendall(payload[sent:sent + (32 << 10)])
                sent = min(len(payload), sent + (32 << 10))
                continue
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            got += chunk
        assert bytes(got) == payload

    # The backend's response arrives whole, followed by a clean end of stream.
    with client_ctx(pki_set["ca"]).wrap_socket(socket.create_connection(("127.0.0.1", tunnels[1]["listen"]["port"]),
                                                                        timeout=IO_TIMEOUT * 4),
                                               server_hostname="localhost", suppress_ragged_eofs=False) as s:
        got = bytearray()
        while chunk := s.recv(1 << 16):
            got += chunk
        assert bytes(got) == payload
    echo_backend.close()
    sender.close()


class EndingPeer:
    """One TLS connection driven through memory BIOs, so that its end is chosen exactly: close_notify
    then FIN, or a bare FIN, and the receiving end tells the two apart."""

    def __init__(self, sock, ctx, server_side, host=None):
        self.sock = sock
        self.sock.settimeout(IO_TIMEOUT)
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inc, self.out, server_side=server_side, server_hostname=host)
        self._until(self.tls.do_handshake)

    def _flush(self):
        if data := self.out.read():
            self.sock.sendall(data)

    def _until(self, op):
        while True:
            try:
                result = op()
                self._flush()
                return result
            except ssl.SSLWantReadError:
                self._flush()
                data = self.sock.recv(65536)
                if not data:
                    # Not handed to OpenSSL, which would take the connection for broken and
                    # refuse to send any more on it.
                    raise EOFError("FIN without close_notify")
                self.inc.write(data)

    def send(self, data):
        self.tls.write(data)
        self._flush()

    def end(self, how):
        if how == "close_notify":
            try:
                self.tls.unwrap()
            except ssl.SSLWantReadError:
                pass  # the peer's close_notify is not waited for
            self._flush()
        self.sock.shutdown(socket.SHUT_WR)

    def receive(self):
        """Everything up to the end of the stream, and how it ended: "close_notify" or "bare"."""
        got = b""
        while True:
            try:
                chunk = self._until(lambda: self.tls.read(65536))
            except ssl.SSLZeroReturnError:
                return got, "close_notify"
            except EOFError:
                return got, "bare"
            if not chunk:  # what the ssl module makes of a close_notify
                return got, "close_notify"
            got += chunk


@pytest.mark.timeout(90)
def test_end_of_stream_passed_on_as_it_came(daemon_factory, tmp_path, pki_set):
    """A close_notify is passed on as one and a bare FIN as a bare FIN, both ways through TLS on both
    sides, while the other direction keeps running; a plain FIN reaches a TLS peer as close_notify."""
    ca = write_pem(tmp_path / "ca.pem", pki_set["ca"])
    srv_ctx = server_ctx(pki_set["server"], tmp_path)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    plain = socket.socket()
    plain.bind(("127.0.0.1", 0))
    plain.listen(8)
    tls_tls = {"listen": tls_listen(tmp_path, [pki_set["server"]]),
               "connect": connect_to(listener.getsockname()[1], tls=True, ca=[ca])}
    tls_plain = {"listen": tls_listen(tmp_path, [pki_set["server"]]), "connect": connect_to(plain.getsockname()[1])}
    # Not start(): its probe connections would each make a backend connection that the test takes
    # for its own; a refused connection makes none.
    daemon_factory(write_config(tmp_path / "config.json", {"tunnels": [tls_tls, tls_plain]}))
    listener.settimeout(IO_TIMEOUT)
    plain.settimeout(IO_TIMEOUT)

    def client(t):
        for _ in range(500):
            try:
                raw = socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=IO_TIMEOUT)
                break
            except ConnectionRefusedError:
                time.sleep(0.02)
        return EndingPeer(raw, client_ctx(pki_set["ca"]), False, "localhost")

    def both():
        """A client through the TLS-to-TLS tunnel and the backend's side of it, each handshake in its own thread."""
        backend = {}
        th = threading.Thread(target=lambda: backend.update(peer=EndingPeer(listener.accept()[0], srv_ctx, True)))
        th.start()
        c = client(tls_tls)
        th.join(IO_TIMEOUT)
        return c, backend["peer"]

    for how in ("close_notify", "bare"):
        # Client to backend: the backend sees the client's kind of end, then still answers.
        c, b = both()
        c.send(b"request")
        c.end(how)
        assert b.receive() == (b"request", how)
        b.send(b"answer after the end")
        b.end("close_notify")
        assert c.receive() == (b"answer after the end", "close_notify")

        # Backend to client: the client sees the backend's kind of end, then still sends.
        c, b = both()
        b.send(b"response")
        b.end(how)
        assert c.receive() == (b"response", how)
        c.send(b"more after the end")
        c.end("close_notify")
        assert b.receive() == (b"more after the end", "close_notify")

        # A TLS client's end of either kind reaches a plain backend as a FIN; the plain backend's
        # FIN reaches the client as close_notify.
        c = client(tls_plain)
        p, _ = plain.accept()
        p.settimeout(IO_TIMEOUT)
        c.send(b"request")
        c.end(how)
        got = b""
        while chunk := p.recv(65536):
            got += chunk
        assert got == b"request"
        p.sendall(b"plain answer")
        p.shutdown(socket.SHUT_WR)
        assert c.receive() == (b"plain answer", "close_notify")
        p.close()
    listener.close()
    plain.close()


@pytest.mark.timeout(60)
def test_stalled_backend_handshake_fails_within_the_dial_limit(daemon_factory, tmp_path, pki_set, echo):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    t = {"listen": {"address": "127.0.0.1", "port": free_port()},
         "connect": connect_to(silent.getsockname()[1], tls=True, timeout=1, **{"server-verify": "skip"})}
    other = {"listen": tls_listen(tmp_path, [pki_set["server"]]), "connect": connect_to(echo)}
    d = start(daemon_factory, tmp_path, [t, other])
    with socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=IO_TIMEOUT) as c:
        d.wait_for(f"Failed to dial to backend server: {label(t)}.", timeout=5)
        assert c.recv(1) == b""
    assert passes(other["listen"]["port"], client_ctx(pki_set["ca"]))
    silent.close()


@pytest.mark.timeout(60)
@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs openssl s_server")
def test_backend_client_certificate_chosen_by_acceptable_authorities(daemon_factory, tmp_path, pki_set):
    port = free_port()
    crt, key = pki_set["server"].write(tmp_path, "s_server")
    ca = write_pem(tmp_path / "ca.pem", pki_set["ca"])
    # s_server names the CAs of -CAfile as the acceptable authorities of its certificate request.
    srv = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", crt, "-key", key,
                            "-CAfile", ca, "-Verify", "1", "-naccept", "1"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for line in srv.stdout:
            if line.startswith("ACCEPT"):
                break
        entries = []
        for name in ("stranger", "client"):
            c, k = pki_set[name].write(tmp_path, name)
            entries.append({"cert": c, "key": k})
        t = {"listen": {"address": "127.0.0.1", "port": free_port()},
             "connect": connect_to(port, tls=True, ca=[ca], certs=entries)}
        start(daemon_factory, tmp_path, [t])
        with socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=IO_TIMEOUT) as s:
            s.sendall(b"hello from the client\n")
            out = ""
            for line in srv.stdout:
                out += line
                if "hello from the client" in line:
                    break
        assert "subject=CN = good client" in out
    finally:
        srv.kill()
        srv.wait(timeout=10)


@pytest.mark.timeout(60)
def test_session_tickets_and_curves_on_the_listener(daemon_factory, tmp_path, pki_set, echo):
    server = pki_set["server"]
    default = {"listen": tls_listen(tmp_path, [server]), "connect": connect_to(echo)}
    no_tickets = {"listen": tls_listen(tmp_path, [server], custom="SessionTicketsDisabled:true"),
                  "connect": connect_to(echo)}
    p384 = {"listen": tls_listen(tmp_path, [server], custom="curvepreferences: P384"), "connect": connect_to(echo)}
    start(daemon_factory, tmp_path, [default, no_tickets, p384])

    def connect(port, ctx, session=None):
        """The session the connection ended with and whether it resumed the one offered."""
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT),
                             server_hostname="localhost", session=session) as s:
            s.sendall(b"ping")
            assert s.recv(4) == b"ping"  # tickets of TLS 1.3 arrive after the handshake
            return s.session, s.session_reused

    for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        ctx = client_ctx(pki_set["ca"])
        ctx.maximum_version = version
        session, _ = connect(default["listen"]["port"], ctx)
        assert session is not None and session.has_ticket, version
        assert connect(default["listen"]["port"], ctx, session)[1], version
        session, _ = connect(no_tickets["listen"]["port"], ctx)
        assert session is None or not session.has_ticket, version

    if shutil.which("openssl"):
        def groups(g):
            out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{p384['listen']['port']}",
                                  "-groups", g], input="", capture_output=True, text=True, timeout=IO_TIMEOUT)
            return "Cipher is (NONE)" not in out.stdout and out.returncode == 0
        assert groups("P-384")
        assert groups("X25519:P-384")  # a retry request moves the client to P-384
        assert not groups("X25519")


@pytest.mark.timeout(60)
@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs openssl req")
def test_weak_server_key_is_refused_while_old_protocols_are_allowed(tmp_path):
    # Admitting TLS 1.0 must not lower the bar for keys: a 1024-bit RSA certificate stays refused.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", str(tmp_path / "w.key"),
                    "-out", str(tmp_path / "w.crt"), "-subj", "/CN=localhost", "-days", "2"],
                   check=True, capture_output=True, timeout=IO_TIMEOUT)
    t = {"listen": {"address": "127.0.0.1", "port": free_port(),
                    "certs": [{"cert": str(tmp_path / "w.crt"), "key": str(tmp_path / "w.key")}]},
         "connect": connect_to(free_port())}
    r = run(["--foreground", "--mono", "--config", write_config(tmp_path / "w.json", {"tunnels": [t]})])
    assert r.returncode == 4
    assert f"WARNING: Failed to load server certificate: {tmp_path / 'w.crt'}.\n" in r.stderr
    assert "key too small" in r.stderr
    assert f"WARNING: Failed to start tunnel: {label(t)}.\n" in r.stderr
    assert "ABORTED: No tunnels were activated." in r.stderr
