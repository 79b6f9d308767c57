"""Black-box tests of who may connect: identity allow-lists, key pins, revocation lists and the sources
a PROXY header is taken from, on both sides, with real TLS peers."""
import signal
import socket
import ssl

import pytest

import pki
from conftest import SLOW, EchoServer, ThreadedServer, echo_until_closed, free_port, run, wait_listening, write_config

IO_TIMEOUT = 5 * SLOW
VERSIONS = pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3],
                                   ids=["tls1.2", "tls1.3"])


@pytest.fixture(scope="module")
def pkiset(tmp_path_factory):
    """A server certificate, a clients' CA and a client certificate carrying a name of every kind."""
    d = tmp_path_factory.mktemp("admission")
    server_ca = pki.make_ca("Server CA")
    (d / "server-ca.crt").write_text(server_ca.cert_pem())
    server = pki.make_leaf(server_ca)
    server.write(d, "server")
    clients_ca = pki.make_ca("Clients CA")
    (d / "clients-ca.crt").write_text(clients_ca.cert_pem())
    client = pki.make_leaf(clients_ca, cn="web-1", ou=("Payments",), names=("api.example.com", "10.1.2.3"),
                           uris=("spiffe://prod.example/ns/web/sa/frontend",), emails=("svc@example.com",),
                           client=True)
    client.write(d, "client")
    return {"dir": d, "server_ca": server_ca, "server": server, "clients_ca": clients_ca, "client": client}


def client_ctx(d, cert=None, version=None, trust="server-ca.crt"):
    ctx = ssl.create_default_context(cafile=str(d / trust))
    if cert:
        ctx.load_cert_chain(*cert)
    if version:
        ctx.minimum_version = ctx.maximum_version = version
    return ctx


def admitted(port, ctx, session=None, payload=b"x"):
    """True when a TLS client gets its bytes echoed; False when the handshake or the first read is
    refused (under TLS 1.3 a client certificate is refused after the client's side is done)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    try:
        with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as s:
            s.sendall(payload)
            return s.recv(len(payload)) == payload
    except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
        return False


def plain_echo(port, payload=b"x"):
    """True when a plain client gets its bytes echoed through the tunnel."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        s.sendall(payload)
        try:
            return s.recv(len(payload)) == payload
        except ConnectionResetError:
            return False


def tls_listen(d, port, **extra):
    return {"address": "127.0.0.1", "port": port,
            "certs": [{"cert": str(d / "server.crt"), "key": str(d / "server.key")}], **extra}


def start(daemon_factory, path, cfg):
    daemon = daemon_factory(write_config(path, cfg))
    for t in cfg["tunnels"]:
        wait_listening(t["listen"]["port"])
    return daemon


class TlsEcho(ThreadedServer):
    """A TLS echo backend presenting the given certificate files."""

    def __init__(self, crt, key):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(crt, key)
        super().__init__()

    def handle(self, raw):
        raw.settimeout(IO_TIMEOUT)
        try:
            with self.ctx.wrap_socket(raw, server_side=True) as s:
                echo_until_closed(s)
        except (OSError, ssl.SSLError):
            pass


# --- allow-lists ---------------------------------------------------------------------------------

ALLOW_CASES = [
    ("cn:web-1", True), ("cn:web-2", False), ("cn:WEB-1", False),
    ("ou:Payments", True), ("ou:payments", False),
    ("dns:api.example.com", True), ("dns:API.example.com", True), ("dns:*.example.com", True),
    ("dns:*.com", False), ("dns:example.com", False),
    ("uri:spiffe://prod.example/ns/web/sa/frontend", True), ("uri:spiffe://prod.example/ns/web/*", True),
    ("uri:spiffe://prod.example/ns/db/*", False), ("uri:spiffe://prod.example/ns/web/sa/frontend/*", False),
    ("email:svc@example.com", True), ("email:ops@example.com", False),
    ("ip:10.1.2.3", True), ("ip:10.1.0.0/16", True), ("ip:10.2.0.0/16", False), ("ip:::1", False),
]


@pytest.mark.timeout(120)
def test_listen_side_allow_list_admits_only_matching_clients(daemon_factory, pkiset, tmp_path):
    d = pkiset["dir"]
    backend = EchoServer()
    ports = [free_port() for _ in ALLOW_CASES]
    cfg = {"log-connections": True, "tunnels": [
        {"listen": tls_listen(d, port, **{"client-auth": "required", "ca": [str(d / "clients-ca.crt")],
                                          "allow": [entry]}),
         "connect": {"address": "127.0.0.1", "port": backend.port}}
        for port, (entry, _) in zip(ports, ALLOW_CASES)]}
    daemon = start(daemon_factory, tmp_path / "config.json", cfg)
    ctx = client_ctx(d, (str(d / "client.crt"), str(d / "client.key")))
    try:
        got = {entry: admitted(port, ctx) for port, (entry, _) in zip(ports, ALLOW_CASES)}
        assert got == dict(ALLOW_CASES)
        # Every refusal is logged under its own reason; a client without a certificate is refused too.
        refused = sum(1 for _, ok in ALLOW_CASES if not ok)
        daemon.wait_for("reason=not_allowed", stream="stdout")
        assert not admitted(ports[0], client_ctx(d))
        daemon.wait_for("reason=no_certificate", stream="stdout")
        assert daemon.stdout.count("reason=not_allowed") == refused, daemon.stdout
    finally:
        backend.close()


@pytest.mark.timeout(120)
def test_connect_side_allow_list_checks_the_backend_on_top_of_its_name(daemon_factory, pkiset, tmp_path):
    d = pkiset["dir"]
    # The backend's certificate carries the same names as the client's, and "localhost" for the name check.
    leaf = pki.make_leaf(pkiset["server_ca"], cn="web-1", ou=("Payments",),
                         names=("localhost", "api.example.com", "10.1.2.3"),
                         uris=("spiffe://prod.example/ns/web/sa/frontend",), emails=("svc@example.com",))
    backend = TlsEcho(*leaf.write(tmp_path, "backend"))
    ports = [free_port() for _ in ALLOW_CASES]
    cfg = {"tunnels": [
        {"listen": {"address": "127.0.0.1", "port": port},
         "connect": {"address": "127.0.0.1", "port": backend.port, "tls": True, "server-name": "localhost",
                     "ca": [str(d / "server-ca.crt")], "allow": [entry]}}
        for port, (entry, _) in zip(ports, ALLOW_CASES)]}
    daemon = start(daemon_factory, tmp_path / "config.json", cfg)
    try:
        got = {entry: plain_echo(port) for port, (entry, _) in zip(ports, ALLOW_CASES)}
        assert got == dict(ALLOW_CASES)
        assert "the backend's certificate matches no \"allow\" entry" in daemon.stderr
    finally:
        backend.close()


# --- key pins ------------------------------------------------------------------------------------

@pytest.mark.timeout(90)
def test_key_pins_follow_the_key_through_renewals_and_never_a_copied_ca(daemon_factory, pkiset, tmp_path):
    d = pkiset["dir"]
    ca, other_ca = pkiset["clients_ca"], pki.make_ca("Other CA")
    (tmp_path / "other-ca.crt").write_text(other_ca.cert_pem())
    pinned = pki.make_leaf(ca, cn="pinned", names=(), client=True)
    renewed = pki.make_leaf(ca, cn="pinned", names=(), client=True, key=pinned.key)
    stranger = pki.make_leaf(ca, cn="stranger", names=(), client=True)
    # A leaf of another CA that appends a copy of the pinned CA's certificate after its own.
    impostor = pki.make_leaf(other_ca, cn="impostor", names=(), client=True)
    crt, key = impostor.write(tmp_path, "impostor")
    (tmp_path / "impostor-chain.crt").write_text(impostor.cert_pem() + ca.cert_pem())
    files = {name: c.write(tmp_path, name) for name, c in
             [("pinned", pinned), ("renewed", renewed), ("stranger", stranger)]}
    files["impostor"] = (str(tmp_path / "impostor-chain.crt"), key)
    backend = EchoServer()
    leaf_port, ca_port = free_port(), free_port()
    cfg = {"log-connections": True, "tunnels": [
        # No verification: the leaf's own key is all a pin can hold.
        {"listen": tls_listen(d, leaf_port, **{"client-auth": "any", "ca": [str(d / "clients-ca.crt")],
                                               "pin-sha256": [pki.spki_pin(pinned)]}),
         "connect": {"address": "127.0.0.1", "port": backend.port}},
        # Verified chains of both CAs; only the chain that verification built counts.
        {"listen": tls_listen(d, ca_port, **{"client-auth": "required",
                                             "ca": [str(d / "clients-ca.crt"), str(tmp_path / "other-ca.crt")],
                                             "pin-sha256": [pki.spki_pin(ca)]}),
         "connect": {"address": "127.0.0.1", "port": backend.port}}]}
    daemon = start(daemon_factory, tmp_path / "config.json", cfg)
    try:
        got = {(port, name): admitted(port, client_ctx(d, files[name])) for port in (leaf_port, ca_port)
               for name in files}
        assert got == {(leaf_port, "pinned"): True, (leaf_port, "renewed"): True, (leaf_port, "stranger"): False,
                       (leaf_port, "impostor"): False, (ca_port, "pinned"): True, (ca_port, "renewed"): True,
                       (ca_port, "stranger"): True, (ca_port, "impostor"): False}
        daemon.wait_for("reason=key_pin_mismatch", stream="stdout")
    finally:
        backend.close()


@pytest.mark.timeout(60)
def test_connect_side_key_pin(daemon_factory, pkiset, tmp_path):
    d = pkiset["dir"]
    backend = TlsEcho(str(d / "server.crt"), str(d / "server.key"))
    server = pkiset["server"]
    ports = [free_port(), free_port()]
    cfg = {"tunnels": [
        {"listen": {"address": "127.0.0.1", "port": port},
         "connect": {"address": "127.0.0.1", "port": backend.port, "tls": True, "server-name": "localhost",
                     "ca": [str(d / "server-ca.crt")], "pin-sha256": [pin]}}
        for port, pin in zip(ports, [pki.spki_pin(server), pki.spki_pin(pkiset["client"])])]}
    daemon = start(daemon_factory, tmp_path / "config.json", cfg)
    try:
        assert plain_echo(ports[0]) and not plain_echo(ports[1])
        daemon.wait_for("has a \"pin-sha256\" hash")
    finally:
        backend.close()


# --- revocation lists ----------------------------------------------------------------------------

@pytest.fixture
def chain(tmp_path):
    """root -> intermediate -> client leaf; the client sends the intermediate with its leaf."""
    root = pki.make_ca("Root CA")
    inter = pki.make_ca("Issuing CA", issuer=root)
    leaf = pki.make_leaf(inter, cn="client", names=(), client=True)
    (tmp_path / "root.crt").write_text(root.cert_pem())
    crt, key = leaf.write(tmp_path, "leaf")
    (tmp_path / "leaf-chain.crt").write_text(leaf.cert_pem() + inter.cert_pem())
    return root, inter, leaf, (str(tmp_path / "leaf-chain.crt"), key)


@pytest.mark.timeout(90)
def test_revoked_or_unknown_status_fails_closed(daemon_factory, pkiset, tmp_path, chain):
    d = pkiset["dir"]
    root, inter, leaf, files = chain
    crls = {
        "root-clean": pki.make_crl(root), "root-revokes-inter": pki.make_crl(root, [inter]),
        "inter-clean": pki.make_crl(inter), "inter-revokes-leaf": pki.make_crl(inter, [leaf]),
        "inter-expired": pki.make_crl(inter, next_update_days=-1, last_update_days=-10),
    }
    for name, text in crls.items():
        (tmp_path / f"{name}.crl").write_text(text)
    cases = {
        ("root-clean", "inter-clean"): (True, None),
        ("root-clean", "inter-revokes-leaf"): (False, "reason=revoked"),
        ("root-revokes-inter", "inter-clean"): (False, "reason=revoked"),
        ("root-clean", "inter-expired"): (False, "reason=crl_expired"),
        ("root-clean",): (False, "reason=crl_expired"),  # no list for the intermediate's certificates
    }
    backend = EchoServer()
    ports = [free_port() for _ in cases]
    cfg = {"log-connections": True, "tunnels": [
        {"listen": tls_listen(d, port, **{"client-auth": "required", "ca": [str(tmp_path / "root.crt")],
                                          "crl": [str(tmp_path / f"{n}.crl") for n in names]}),
         "connect": {"address": "127.0.0.1", "port": backend.port}}
        for port, names in zip(ports, cases)]}
    daemon = start(daemon_factory, tmp_path / "config.json", cfg)
    try:
        for port, (names, (ok, reason)) in zip(ports, cases.items()):
            assert admitted(port, client_ctx(d, files)) == ok, names
            if reason:
                daemon.wait_for(reason, stream="stdout")
    finally:
        backend.close()


@pytest.mark.timeout(90)
def test_reloaded_list_revokes_new_connections_and_spares_open_ones(daemon_factory, pkiset, tmp_path, chain):
    d = pkiset["dir"]
    root, inter, leaf, files = chain
    (tmp_path / "root.crl").write_text(pki.make_crl(root))
    (tmp_path / "inter.crl").write_text(pki.make_crl(inter))
    backend = EchoServer()
    port = free_port()
    cfg = {"tunnels": [{"listen": tls_listen(d, port, **{"client-auth": "required", "ca": ["root.crt"],
                                                         "crl": ["root.crl", "inter.crl"]}),
                        "connect": {"address": "127.0.0.1", "port": backend.port}}]}
    daemon = start(daemon_factory, tmp_path / "config.json", cfg)
    ctx = client_ctx(d, files)
    raw = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    try:
        with ctx.wrap_socket(raw, server_hostname="localhost") as open_conn:
            open_conn.sendall(b"before")
            assert open_conn.recv(6) == b"before"
            (tmp_path / "inter.crl").write_text(pki.make_crl(inter, [leaf]))
            daemon.proc.send_signal(signal.SIGHUP)
            daemon.wait_for("SUCCESS: Reloaded the credentials of 1 tunnels.")
            assert not admitted(port, ctx)
            open_conn.sendall(b"after")
            assert open_conn.recv(5) == b"after"
    finally:
        backend.close()


# --- resumption ----------------------------------------------------------------------------------

@pytest.mark.timeout(120)
@VERSIONS
@pytest.mark.parametrize("change", ["allow", "pin-sha256", "crl"])
def test_reload_that_changes_who_may_connect_ends_resumption(daemon_factory, pkiset, tmp_path, chain, version,
                                                            change):
    d = pkiset["dir"]
    root, inter, leaf, files = chain
    (tmp_path / "root.crl").write_text(pki.make_crl(root))
    (tmp_path / "inter.crl").write_text(pki.make_crl(inter))
    listen = {"client-auth": "required", "ca": ["root.crt"]}
    before, after = {
        "allow": ({}, {"allow": ["cn:someone-else"]}),
        "pin-sha256": ({"pin-sha256": [pki.spki_pin(leaf)]}, {"pin-sha256": [pki.spki_pin(pkiset["client"])]}),
        "crl": ({"crl": ["root.crl", "inter.crl"]}, {"crl": ["root.crl", "inter.crl"]}),
    }[change]
    backend = EchoServer()
    port = free_port()

    def write(extra):
        return write_config(tmp_path / "config.json", {"tunnels": [
            {"listen": tls_listen(d, port, **listen, **extra), "connect": {"address": "127.0.0.1", "port": backend.port}}]})

    daemon = daemon_factory(write(before))
    wait_listening(port)
    ctx = client_ctx(d, files, version)
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(b"x")
            assert s.recv(1) == b"x"
            session = s.session
        assert admitted(port, ctx, session)
        if change == "crl":
            (tmp_path / "inter.crl").write_text(pki.make_crl(inter, [leaf]))
        write(after)
        daemon.proc.send_signal(signal.SIGHUP)
        daemon.wait_for("SUCCESS: Reloaded the credentials of 1 tunnels.")
        assert not admitted(port, ctx, session)
    finally:
        backend.close()


# --- PROXY header sources ------------------------------------------------------------------------

@pytest.mark.timeout(60)
def test_proxy_header_only_from_listed_sources(daemon_factory, tmp_path):
    backend = EchoServer()
    port = free_port()
    cfg = {"log-connections": True, "tunnels": [
        {"listen": {"address": "0.0.0.0", "port": port, "accept-proxy": True,
                    "accept-proxy-from": ["127.0.0.1/32", "::1"]},
         "connect": {"address": "127.0.0.1", "port": backend.port}}]}
    daemon = start(daemon_factory, tmp_path / "config.json", cfg)
    header = b"PROXY TCP4 192.0.2.1 127.0.0.1 40000 443\r\n"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
            s.sendall(header + b"ping")
            assert s.recv(4) == b"ping"
        daemon.wait_for("client=192.0.2.1:40000", stream="stdout")
        # Another source: closed without a byte read, and counted.
        with socket.create_connection(("127.0.0.2", port), timeout=IO_TIMEOUT,
                                      source_address=("127.0.0.2", 0)) as s:
            s.sendall(header + b"ping")
            try:
                assert s.recv(4) == b""
            except ConnectionResetError:
                pass
        daemon.wait_for("reason=proxy_source_refused", stream="stdout")
        assert "client=127.0.0.2:" in daemon.stdout
    finally:
        backend.close()


# --- configuration -------------------------------------------------------------------------------

RULE_CASES = [
    ("listen", {"client-auth": "any", "allow": ["cn:x"]},
     "Tunnel <127.0.0.1:{port} -> 127.0.0.1:9> listen settings is invalid.",
     "\"allow\" needs a verified client certificate"),
    ("listen", {"client-auth": "request", "crl": ["x.crl"]}, None, "\"crl\" needs a verified client certificate"),
    ("plain", {"pin-sha256": ["47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="]}, None,
     "\"pin-sha256\" needs a TLS listener"),
    ("plain", {"accept-proxy-from": ["10.0.0.0/8"]}, None, "\"accept-proxy-from\" needs \"accept-proxy\": true"),
    ("connect", {"server-verify": "skip", "allow": ["dns:x.example"]},
     "Tunnel <127.0.0.1:{port} -> 127.0.0.1:9> connect settings is invalid.",
     "\"allow\" needs a verified backend certificate"),
]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("side,extra,line,detail", RULE_CASES)
def test_settings_that_check_nothing_are_refused(pkiset, tmp_path, side, extra, line, detail):
    d = pkiset["dir"]
    (tmp_path / "x.crl").write_text(pki.make_crl(pkiset["clients_ca"]))
    port = free_port()
    listen = {"address": "127.0.0.1", "port": port}
    connect = {"address": "127.0.0.1", "port": 9}
    if side == "listen":
        listen = tls_listen(d, port, ca=[str(d / "clients-ca.crt")], **extra)
    elif side == "plain":
        listen.update(extra)
    else:
        connect.update({"tls": True, **extra})
    cfg = write_config(tmp_path / "config.json", {"tunnels": [{"listen": listen, "connect": connect}]})
    r = run(["--foreground", "--mono", "--config", cfg])
    assert r.returncode == 2, r.stderr
    assert detail in r.stderr
    if line:
        assert f"ABORTED: {line.format(port=port)}" in r.stderr
    assert "Start successfully." not in r.stderr
    c = run(["--check", "--mono", "--config", cfg])
    assert c.returncode == 5 and detail in c.stdout + c.stderr, c.stdout + c.stderr


@pytest.mark.timeout(60)
@pytest.mark.parametrize("key,value,why", [
    ("allow", "name:secret-value", "unknown kind"),
    ("allow", "dns:a.*.example.com", "a wildcard is"),
    ("pin-sha256", "c2VjcmV0LXBhc3M=", "not the base64 form of a 32-byte SHA-256 hash"),
    ("accept-proxy-from", "10.0.0.1/8", "address bits set past the prefix length"),
])
def test_malformed_entries_name_their_place_not_their_text(tmp_path, key, value, why):
    (tmp_path / "listen.inc").write_text(
        '{ "address": "127.0.0.1", "port": 1, "accept-proxy": true,\n'
        f'  "{key}": [ "{value}" ] }}\n')
    (tmp_path / "config.json").write_text('{ "tunnels": [ {\n  "listen":\n%listen.inc\n'
                                          '  , "connect": { "address": "127.0.0.1", "port": 2 } } ] }\n')
    r = run(["--foreground", "--mono", "--config", str(tmp_path / "config.json")])
    assert r.returncode == 3, r.stderr
    column = len(key) + 9
    assert f"line 2, column {column} of file {tmp_path / 'listen.inc'}" in r.stderr, r.stderr
    assert f'field "tunnels[0].listen.{key}[0]"' in r.stderr and why in r.stderr
    assert value.split(":")[-1][:6] not in r.stderr.replace(str(tmp_path), "")


@pytest.mark.timeout(60)
def test_new_keys_are_shown_and_handed_over_only_when_set(pkiset, tmp_path):
    d = pkiset["dir"]
    (tmp_path / "c.crl").write_text(pki.make_crl(pkiset["clients_ca"]))
    base = {"tunnels": [{"listen": tls_listen(d, 1, **{"client-auth": "required", "ca": [str(d / "clients-ca.crt")]}),
                         "connect": {"address": "127.0.0.1", "port": 2}}]}
    plain = run(["--showcfg", "--mono", "--config", write_config(tmp_path / "plain.json", base)])
    assert plain.returncode == 0
    for key in ("allow", "pin-sha256", "crl", "accept-proxy-from"):
        assert f'"{key}"' not in plain.stdout
    base["tunnels"][0]["listen"].update({"allow": ["uri:spiffe://x/*"], "crl": ["c.crl"]})
    shown = run(["--showcfg", "--mono", "--config", write_config(tmp_path / "set.json", base)])
    assert shown.returncode == 0
    assert '"allow": [' in shown.stdout and '"uri:spiffe://x/*"' in shown.stdout
    assert '"crl": [' in shown.stdout and "crl_pem" not in shown.stdout


@pytest.mark.timeout(60)
def test_check_reports_lists_due_and_the_test_dial_applies_the_checks(pkiset, tmp_path):
    d = pkiset["dir"]
    ca = pkiset["clients_ca"]
    (tmp_path / "expired.crl").write_text(pki.make_crl(ca, next_update_days=-1, last_update_days=-10))
    (tmp_path / "soon.crl").write_text(pki.make_crl(ca, next_update_days=3))
    backend = TlsEcho(str(d / "server.crt"), str(d / "server.key"))
    try:
        cfg = {"tunnels": [
            {"listen": tls_listen(d, free_port(), **{"client-auth": "required", "ca": [str(d / "clients-ca.crt")],
                                                     "crl": ["expired.crl"], "custom": "minversion:tls1.2"}),
             "connect": {"address": "127.0.0.1", "port": backend.port}},
            {"listen": tls_listen(d, free_port(), **{"client-auth": "required", "ca": [str(d / "clients-ca.crt")],
                                                     "crl": ["soon.crl"], "custom": "minversion:tls1.2"}),
             "connect": {"address": "127.0.0.1", "port": backend.port, "tls": True, "server-name": "localhost",
                         "ca": [str(d / "server-ca.crt")], "allow": ["cn:someone-else"]}}]}
        r = run(["--check", "--mono", "--config", write_config(tmp_path / "config.json", cfg)])
        out = r.stdout + r.stderr
        assert r.returncode == 5, out
        assert f"CRL file {tmp_path / 'expired.crl'}" in out and "has passed" in out
        assert f"CRL file {tmp_path / 'soon.crl'}" in out, out
        assert "next update is in 2 days" in out or "next update is in 3 days" in out, out
        assert "the backend's certificate matches no \"allow\" entry" in out
    finally:
        backend.close()


@pytest.mark.skipif(__import__("os").geteuid() != 0, reason="changes identities: needs the superuser")
@pytest.mark.timeout(60)
def test_launched_daemon_gets_the_lists_through_the_hand_over_file(tmp_path, chain):
    """The daemon under "nobody" reads no file: the allow-list and the CRLs reach it loaded."""
    from test_launcher import Bench
    root, inter, leaf, files = chain
    bench = Bench()
    backend = EchoServer()
    try:
        for name in ("root.crt",):
            (bench.root / name).write_text((tmp_path / name).read_text())
        pki.make_leaf(pki.make_ca("Launch CA")).write(bench.root, "server")
        (bench.root / "root.crl").write_text(pki.make_crl(root))
        (bench.root / "inter.crl").write_text(pki.make_crl(inter, [leaf]))
        for p in bench.root.iterdir():
            if p.is_file():
                p.chmod(0o600)
        ports = [free_port(), free_port()]
        tunnels = [{"listen": {"address": "127.0.0.1", "port": port,
                               "certs": [{"cert": "server.crt", "key": "server.key"}],
                               "client-auth": "required", "ca": ["root.crt"], **extra},
                    "connect": {"address": "127.0.0.1", "port": backend.port}}
                   for port, extra in zip(ports, [{"allow": ["cn:client"]}, {"crl": ["root.crl", "inter.crl"]}])]
        cfg = write_config(bench.root / "config.json", {"user": "nobody", "group": "nogroup", "tunnels": tunnels})
        launch = bench.launch(["--mono", "--config", cfg])
        assert launch.code == 0, launch.stderr
        bench.find_daemon()
        launch.wait_for("Start successfully.")
        for port in ports:
            wait_listening(port)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.load_cert_chain(*files)
        assert admitted(ports[0], ctx)
        assert not admitted(ports[1], ctx)
    finally:
        backend.close()
        bench.close()
