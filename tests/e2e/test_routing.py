"""Black-box tests of one listen endpoint shared by several tunnels, chosen by the ClientHello's
server name, and of TLS passed through to the backend untouched."""
import base64
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import time

import pytest

import pki
from conftest import SLOW, ThreadedServer, free_port, listeners_on, run, wait_listening, write_config

IO_TIMEOUT = 5 * SLOW


class TaggedBackend(ThreadedServer):
    """A plain backend that answers the first bytes it gets with an HTTP response naming itself,
    and counts its connections."""

    def __init__(self, tag):
        self.tag = tag
        self.connections = 0
        super().__init__()

    def handle(self, raw):
        self.connections += 1
        raw.settimeout(IO_TIMEOUT)
        with raw:
            try:
                if raw.recv(65536):
                    body = f"backend={self.tag}\n".encode()
                    raw.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            except OSError:
                pass


@pytest.fixture(scope="module")
def ca():
    return pki.make_ca("Routing CA")


@pytest.fixture
def backends():
    made = {}

    def get(tag):
        if tag not in made:
            made[tag] = TaggedBackend(tag)
        return made[tag]

    yield get
    for b in made.values():
        b.close()


def routed(tmp_path, issuer, port, backend, names=None, cert=None, **listen):
    """A tunnel on the shared port; cert names a leaf for its own certificate (terminating)."""
    l = {"address": "127.0.0.1", "port": port}
    if names is not None:
        l["server-names"] = names
    if cert is not None:
        leaf = pki.make_leaf(issuer, cn=cert, names=(cert,))
        crt, key = leaf.write(tmp_path, re.sub(r"[^a-z0-9]", "_", cert))
        l["certs"] = [{"cert": crt, "key": key}]
    l.update(listen)
    return {"listen": l, "connect": {"address": "127.0.0.1", "port": backend.port}}


def start(daemon_factory, tmp_path, tunnels, port, **top):
    cfg = write_config(tmp_path / "config.json", {"tunnels": tunnels, "log-connections": True, **top})
    d = daemon_factory(cfg)
    wait_listening(port)
    return d


def client_ctx(tmp_path, ca, version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    path = tmp_path / "client-ca.crt"
    if not path.exists():
        path.write_text(ca.cert_pem())
    ctx.load_verify_locations(str(path))
    if version is not None:
        ctx.minimum_version = ctx.maximum_version = version
    return ctx


def fetch(port, ctx, name, session=None):
    """One request over TLS with the server name `name` (None: none sent): the answer, the server
    certificate's common name, whether the session was resumed, and the session."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    with ctx.wrap_socket(raw, server_hostname=name, session=session) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        got = b""
        while chunk := s.recv(65536):
            got += chunk
        cn = dict(x[0] for x in s.getpeercert()["subject"])["commonName"]
        return got.decode(), cn, s.session_reused, s.session


def no_check(ctx):
    ctx.check_hostname = False
    return ctx


@pytest.mark.timeout(60)
def test_three_names_three_backends_each_with_its_own_certificate(daemon_factory, tmp_path, ca, backends):
    port = free_port()
    tunnels = [routed(tmp_path, ca, port, backends(n), names=[f"{n}.example.test"], cert=f"{n}.example.test")
               for n in ("a", "b", "c")]
    d = start(daemon_factory, tmp_path, tunnels, port)
    ctx = client_ctx(tmp_path, ca)
    for n in ("a", "b", "c"):
        answer, cn, _, _ = fetch(port, ctx, f"{n}.example.test")
        assert f"backend={n}" in answer and cn == f"{n}.example.test"
    # Names match without regard to case.
    answer, cn, _, _ = fetch(port, no_check(client_ctx(tmp_path, ca)), "B.Example.TEST")
    assert "backend=b" in answer and cn == "b.example.test"
    # openssl s_client -servername and curl --resolve, as an operator would try it.
    (tmp_path / "ca.pem").write_text(ca.cert_pem())
    s = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "c.example.test",
                        "-CAfile", str(tmp_path / "ca.pem"), "-verify_return_error", "-quiet"],
                       input=b"GET / HTTP/1.0\r\n\r\n", capture_output=True, timeout=IO_TIMEOUT * 2)
    assert b"backend=c" in s.stdout, s.stderr
    if shutil.which("curl"):
        c = subprocess.run(["curl", "-sS", "--cacert", str(tmp_path / "ca.pem"), "--http1.1",
                            "--resolve", f"a.example.test:{port}:127.0.0.1", f"https://a.example.test:{port}/"],
                           capture_output=True, text=True, timeout=IO_TIMEOUT * 2)
        assert c.stdout == "backend=a\n", c.stderr
    # The log names the route's tunnel.
    d.wait_for(f"tunnel=\"<127.0.0.1:{port} -> 127.0.0.1:{backends('b').port}>\"", stream="stdout")


@pytest.mark.timeout(60)
def test_client_certificates_required_on_one_route_only(daemon_factory, tmp_path, ca, backends):
    port = free_port()
    clients = pki.make_ca("Clients CA")
    (tmp_path / "clients.crt").write_text(clients.cert_pem())
    strict = routed(tmp_path, ca, port, backends("strict"), names=["strict.test"], cert="strict.test",
                    **{"client-auth": "required", "ca": [str(tmp_path / "clients.crt")]})
    open_ = routed(tmp_path, ca, port, backends("open"), names=["open.test"], cert="open.test")
    start(daemon_factory, tmp_path, [strict, open_], port)
    assert "backend=open" in fetch(port, client_ctx(tmp_path, ca), "open.test")[0]
    with pytest.raises((ssl.SSLError, ConnectionError)):
        fetch(port, client_ctx(tmp_path, ca), "strict.test")
    assert backends("strict").connections == 0
    ctx = client_ctx(tmp_path, ca)
    crt, key = pki.make_leaf(clients, cn="alice", names=(), client=True).write(tmp_path, "alice")
    ctx.load_cert_chain(crt, key)
    assert "backend=strict" in fetch(port, ctx, "strict.test")[0]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("name,want", [
    ("x.w.test", "exact"),         # an exact name before the wildcard covering it
    ("y.w.test", "wild"),
    ("Z.W.TEST", "wild"),
    ("a.b.w.test", "default"),     # a wildcard stands for one label only
    ("w.test", "default"),
    ("other.test", "default"),
    (None, "default"),             # no server name at all
])
def test_wildcard_exact_and_default(daemon_factory, tmp_path, ca, backends, name, want):
    port = free_port()
    tunnels = [routed(tmp_path, ca, port, backends("wild"), names=["*.w.test"], cert="wild.w.test"),
               routed(tmp_path, ca, port, backends("exact"), names=["x.w.test"], cert="x.w.test"),
               routed(tmp_path, ca, port, backends("default"), cert="default.test")]
    start(daemon_factory, tmp_path, tunnels, port)
    ctx = no_check(client_ctx(tmp_path, ca))
    if name is None:
        ctx.check_hostname = False
    assert f"backend={want}" in fetch(port, ctx, name)[0]


@pytest.mark.timeout(60)
def test_without_default_an_unknown_name_gets_unrecognized_name(daemon_factory, tmp_path, ca, backends):
    port = free_port()
    tunnels = [routed(tmp_path, ca, port, backends("a"), names=["a.test"], cert="a.test"),
               routed(tmp_path, ca, port, backends("b"), names=["b.test"], cert="b.test")]
    d = start(daemon_factory, tmp_path, tunnels, port, metrics=f"127.0.0.1:{free_port()}")
    ctx = no_check(client_ctx(tmp_path, ca))
    for name in ("nobody.test", None):
        with pytest.raises(ssl.SSLError, match="UNRECOGNIZED_NAME"):
            fetch(port, ctx, name)
    # A name a client chooses is logged escaped and cut, as every value a peer picks.
    long_name = "n" * 60 + "." + "q" * 60 + "." + "r" * 60 + "." + "s" * 60 + ".test"
    with pytest.raises(ssl.SSLError, match="UNRECOGNIZED_NAME"):
        fetch(port, ctx, long_name)
    d.wait_for("no route for server name nobody.test", stream="stdout")
    d.wait_for("no route: the client sent no server name", stream="stdout")
    d.wait_for("bytes cut]", stream="stdout")
    lines = [l for l in d.stdout.splitlines() if "reason=no_route" in l]
    assert len(lines) == 3
    # Counted under the endpoint's first tunnel, as it has no default.
    assert all(f"tunnel=\"<127.0.0.1:{port} -> 127.0.0.1:{backends('a').port}>\"" in l for l in lines), lines
    assert backends("a").connections == 0 and backends("b").connections == 0


# --- a ClientHello as a network may deliver it ---------------------------------------------------

def handshake_over(raw, ctx, name, send_hello):
    """Runs a TLS client over raw through memory BIOs; send_hello(bytes) puts the first flight on the
    wire as the test wants it. Returns the answer to one request."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname=name)
    first = True
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            out = outgoing.read()
            if out:
                if first:
                    send_hello(out)
                    first = False
                else:
                    raw.sendall(out)
            data = raw.recv(65536)
            if not data:
                raise ConnectionError("closed during the handshake")
            incoming.write(data)
    tls.write(b"GET / HTTP/1.0\r\n\r\n")
    raw.sendall(outgoing.read())
    got = b""
    while True:
        try:
            chunk = tls.read(65536)
            if not chunk:
                break
            got += chunk
        except ssl.SSLWantReadError:
            data = raw.recv(65536)
            if not data:
                break
            incoming.write(data)
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            break
        out = outgoing.read()
        if out:
            raw.sendall(out)
    return got.decode()


@pytest.mark.timeout(90)
@pytest.mark.parametrize("split", ["one-byte-segments", "two-records"])
def test_a_client_hello_split_on_the_way_is_read_whole(daemon_factory, tmp_path, ca, backends, split):
    port = free_port()
    tunnels = [routed(tmp_path, ca, port, backends("a"), names=["a.test"], cert="a.test"),
               routed(tmp_path, ca, port, backends("b"), names=["b.test"], cert="b.test")]
    start(daemon_factory, tmp_path, tunnels, port)
    raw = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT * 2)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send_hello(hello):
        if split == "one-byte-segments":
            for i in range(len(hello)):
                raw.send(hello[i:i + 1])
                time.sleep(0.001)  # pacing, so that each byte leaves as a segment of its own
        else:
            body = hello[5:]
            half = len(body) // 2
            for part in (body[:half], body[half:]):
                raw.sendall(hello[:3] + len(part).to_bytes(2, "big") + part)

    with raw:
        assert "backend=b" in handshake_over(raw, client_ctx(tmp_path, ca), "b.test", send_hello)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("what,payload,reason", [
    ("garbage", os.urandom(8).replace(b"\x16", b"\x17") + b"garbage", "not_tls"),
    ("ssh", b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", "not_tls"),
    ("broken-hello", bytes([22, 3, 1, 0, 6, 2, 0, 0, 2, 3, 3]), "malformed"),
    ("silent", b"", "handshake_timeout"),
])
def test_what_is_no_client_hello_is_closed_without_a_dial(daemon_factory, tmp_path, ca, backends, what, payload,
                                                          reason):
    port = free_port()
    tunnels = [routed(tmp_path, ca, port, backends("a"), names=["a.test"], cert="a.test"),
               routed(tmp_path, ca, port, backends("d"), cert="d.test", **{"handshake-timeout": 1})]
    d = start(daemon_factory, tmp_path, tunnels, port)
    began = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT * 2) as s:
        if payload:
            s.sendall(payload)
        try:
            assert s.recv(100) == b""
        except ConnectionResetError:
            pass
    d.wait_for(f"reason={reason}", stream="stdout")
    # Counted under the default tunnel, whose limit bounds the silent client.
    line = next(l for l in d.stdout.splitlines() if f"reason={reason}" in l)
    assert f"-> 127.0.0.1:{backends('d').port}>" in line
    assert backends("a").connections == 0 and backends("d").connections == 0
    if what == "silent":
        assert time.monotonic() - began >= 0.9


# --- passthrough ---------------------------------------------------------------------------------

@pytest.fixture
def tls_server(tmp_path, ca):
    """openssl s_server with a certificate the daemon never sees; yields a starter."""
    procs = []

    def start_server(version):
        port = free_port()
        leaf = pki.make_leaf(ca, cn="backend.p.test", names=("p.test",))
        crt, key = leaf.write(tmp_path, "passthrough-backend")
        p = subprocess.Popen(["openssl", "s_server", "-accept", str(port), "-cert", crt, "-key", key, "-www",
                              "-" + version], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        procs.append(p)
        wait_listening(port)
        return port

    yield start_server
    for p in procs:
        p.kill()
        p.wait()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("version,pyver", [("tls1_2", ssl.TLSVersion.TLSv1_2), ("tls1_3", ssl.TLSVersion.TLSv1_3)])
def test_passthrough_shows_the_backends_own_certificate(daemon_factory, tmp_path, ca, backends, tls_server, version,
                                                        pyver):
    port = free_port()
    backend = tls_server(version)
    passthrough = {"listen": {"address": "127.0.0.1", "port": port, "server-names": ["p.test"],
                              "passthrough": True},
                   "connect": {"address": "127.0.0.1", "port": backend}}
    tunnels = [routed(tmp_path, ca, port, backends("a"), names=["a.test"], cert="a.test"), passthrough]
    start(daemon_factory, tmp_path, tunnels, port)
    answer, cn, _, _ = fetch(port, client_ctx(tmp_path, ca, pyver), "p.test")
    # The certificate of the backend, end to end, and the version it was started with.
    assert cn == "backend.p.test"
    assert ("TLSv1.3" if version == "tls1_3" else "TLSv1.2") in answer
    # The terminating route beside it still terminates.
    assert fetch(port, client_ctx(tmp_path, ca), "a.test")[1] == "a.test"


# --- resumption ---------------------------------------------------------------------------------

@pytest.mark.timeout(60)
@pytest.mark.parametrize("keys", ["own-keys", "shared-keys"])
def test_a_session_of_one_route_does_not_resume_on_another(daemon_factory, tmp_path, ca, backends, keys):
    port = free_port()
    tunnels = [routed(tmp_path, ca, port, backends("a"), names=["a.test"], cert="a.test"),
               routed(tmp_path, ca, port, backends("b"), names=["b.test"], cert="b.test")]
    top = {}
    if keys == "shared-keys":
        path = tmp_path / "tickets.key"
        path.write_text(base64.b64encode(os.urandom(80)).decode() + "\n")
        path.chmod(0o600)
        top["ticket-keys"] = str(path)
    start(daemon_factory, tmp_path, tunnels, port, **top)
    ctx = no_check(client_ctx(tmp_path, ca, ssl.TLSVersion.TLSv1_2))
    _, _, _, session = fetch(port, ctx, "a.test")
    assert session is not None and session.has_ticket
    assert fetch(port, ctx, "a.test", session)[2]  # the same route resumes
    answer, cn, reused, _ = fetch(port, ctx, "b.test", session)
    assert not reused and cn == "b.test" and "backend=b" in answer


# --- configuration errors -----------------------------------------------------------------------

def _t(port, names=None, certs=True, connect_tls=False, **listen):
    l = {"address": "127.0.0.1", "port": port, **listen}
    if names is not None:
        l["server-names"] = names
    if certs:
        l["certs"] = [{"cert": "leaf.crt", "key": "leaf.key"}]
    c = {"address": "127.0.0.1", "port": 9}
    if connect_tls:
        c["tls"] = True
    return {"listen": l, "connect": c}


CONFIG_ERRORS = [
    ("two-defaults", lambda p: [_t(p, ["a.test"]), _t(p), _t(p)],
     "tunnels 1 <127.0.0.1:{p} -> 127.0.0.1:9> and 2 <127.0.0.1:{p} -> 127.0.0.1:9> share listen endpoint "
     "127.0.0.1:{p} and neither has \"server-names\""),
    ("same-name", lambda p: [_t(p, ["a.test"]), _t(p, ["b.test", "A.Test"])],
     "tunnels 0 <127.0.0.1:{p} -> 127.0.0.1:9> and 1 <127.0.0.1:{p} -> 127.0.0.1:9> both claim server name "
     "\"a.test\""),
    ("accept-proxy", lambda p: [_t(p, ["a.test"]), _t(p, ["b.test"], **{"accept-proxy": True})],
     "differ in \"accept-proxy\""),
    ("reuse-port", lambda p: [_t(p, ["a.test"], **{"reuse-port": True}), _t(p, ["b.test"])],
     "differ in \"reuse-port\""),
    ("plain-default", lambda p: [_t(p, ["a.test"]), _t(p, certs=False)],
     "neither terminates TLS (\"certs\") nor passes it through (\"passthrough\")"),
    ("names-without-tls", lambda p: [_t(p, ["a.test"], certs=False)],
     "\"server-names\" needs a TLS listener (\"certs\") or \"passthrough\": true"),
    ("passthrough-certs", lambda p: [_t(p, ["a.test"], passthrough=True)],
     "\"certs\" has no use with \"passthrough\""),
    ("passthrough-client-auth", lambda p: [_t(p, ["a.test"], certs=False, passthrough=True,
                                               **{"client-auth": "required"})],
     "\"client-auth\" has no use with \"passthrough\""),
    ("passthrough-connect-tls", lambda p: [_t(p, ["a.test"], certs=False, passthrough=True, connect_tls=True)],
     "\"tls\" has no use with \"passthrough\""),
    ("no-names", lambda p: [_t(p, [])], "\"server-names\" lists no name"),
]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("case,tunnels,detail", CONFIG_ERRORS, ids=[c[0] for c in CONFIG_ERRORS])
def test_configuration_errors(tmp_path, ca, case, tunnels, detail):
    leaf = pki.make_leaf(ca, cn="leaf.test", names=("leaf.test",))
    leaf.write(tmp_path, "leaf")
    port = free_port()
    cfg = write_config(tmp_path / "config.json", {"tunnels": tunnels(port)})
    r = run(["--foreground", "--mono", "--config", cfg])
    assert r.returncode == 2, r.stderr
    assert "settings is invalid." in r.stderr and detail.format(p=port) in r.stderr, r.stderr
    checked = run(["--check", "--mono", "--config", cfg])
    assert checked.returncode == 5 and detail.format(p=port) in checked.stdout + checked.stderr, checked.stdout


@pytest.mark.timeout(30)
@pytest.mark.parametrize("name", ["a.*.test", "*", "*.", "a..test", "bad name.test", "**.test"])
def test_a_server_name_that_is_no_name_is_refused_where_it_stands(tmp_path, name):
    cfg = write_config(tmp_path / "config.json",
                       {"tunnels": [{"listen": {"address": "127.0.0.1", "port": 1, "server-names": ["ok.test", name]},
                                     "connect": {"address": "127.0.0.1", "port": 9}}]})
    r = run(["--foreground", "--mono", "--config", cfg])
    assert r.returncode == 3, r.stderr
    assert "tunnels[0].listen.server-names[1]" in r.stderr and "server name" in r.stderr, r.stderr


def test_the_new_keys_are_shown_only_when_set(tmp_path):
    tunnel = {"listen": {"address": "127.0.0.1", "port": 1, "server-names": ["A.test"], "passthrough": True},
              "connect": {"address": "127.0.0.1", "port": 9}}
    shown = run(["--showcfg", "--mono", "--config", write_config(tmp_path / "c.json", {"tunnels": [tunnel]})]).stdout
    assert "\"server-names\"" in shown and "\"A.test\"" in shown and "\"passthrough\": true" in shown
    del tunnel["listen"]["server-names"], tunnel["listen"]["passthrough"]
    plain = run(["--showcfg", "--mono", "--config", write_config(tmp_path / "p.json", {"tunnels": [tunnel]})]).stdout
    assert "server-names" not in plain and "passthrough" not in plain


@pytest.mark.timeout(60)
def test_a_reload_renews_one_routes_certificate_and_keeps_the_routes(daemon_factory, tmp_path, ca, backends):
    port = free_port()
    tunnels = [routed(tmp_path, ca, port, backends("a"), names=["a.test"], cert="a.test"),
               routed(tmp_path, ca, port, backends("b"), names=["b.test"], cert="b.test")]
    d = start(daemon_factory, tmp_path, tunnels, port)
    ctx = client_ctx(tmp_path, ca)
    serial = lambda name: ssl.DER_cert_to_PEM_cert(fetch_der(port, ctx, name))
    before_a, before_b = serial("a.test"), serial("b.test")
    # b's files get a new certificate; a's stay.
    pki.make_leaf(ca, cn="b.test", names=("b.test",)).write(tmp_path, "b_test")
    d.proc.send_signal(signal.SIGHUP)
    d.wait_for("Reloaded the credentials of 2 tunnels.")
    assert serial("a.test") == before_a
    assert serial("b.test") != before_b
    assert "backend=b" in fetch(port, ctx, "b.test")[0]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("change", ["route added", "route removed", "names changed"])
def test_a_reload_that_changes_the_routes_of_a_shared_endpoint_changes_nothing(daemon_factory, tmp_path, ca, backends,
                                                                              change):
    # Even with "reuse-port", where an added route could open a listener of its own beside the
    # shared one, the routes stay as started until a restart.
    port = free_port()
    a = routed(tmp_path, ca, port, backends("a"), names=["a.test"], cert="a.test", **{"reuse-port": True})
    b = routed(tmp_path, ca, port, backends("b"), names=["b.test"], cert="b.test", **{"reuse-port": True})
    c = routed(tmp_path, ca, port, backends("c"), names=["c.test"], cert="c.test", **{"reuse-port": True})
    d = start(daemon_factory, tmp_path, [a, b], port)
    after = {"route added": [a, b, c], "route removed": [a],
             "names changed": [a, {**b, "listen": {**b["listen"], "server-names": ["b2.test"]}}]}[change]
    write_config(tmp_path / "config.json", {"tunnels": after, "log-connections": True})
    d.proc.send_signal(signal.SIGHUP)
    d.wait_for("change only at a restart")
    assert "Reloaded" not in d.stderr
    assert listeners_on(port) == 1
    ctx = client_ctx(tmp_path, ca)
    assert "backend=a" in fetch(port, ctx, "a.test")[0]
    assert "backend=b" in fetch(port, ctx, "b.test")[0]
    with pytest.raises(ssl.SSLError):
        fetch(port, ctx, "c.test")


def fetch_der(port, ctx, name):
    raw = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    with ctx.wrap_socket(raw, server_hostname=name) as s:
        return s.getpeercert(binary_form=True)


class HeaderBackend(ThreadedServer):
    """A plain backend that keeps the first line it gets (a PROXY v1 header) and answers with it."""

    def __init__(self):
        self.lines = []
        super().__init__()

    def handle(self, raw):
        raw.settimeout(IO_TIMEOUT)
        with raw:
            try:
                got = b""
                while b"\r\n" not in got and (chunk := raw.recv(4096)):
                    got += chunk
                line = got.split(b"\r\n", 1)[0].decode()
                self.lines.append(line)
                raw.sendall(f"HTTP/1.0 200 OK\r\n\r\n{line}\n".encode())
            except OSError:
                pass


@pytest.mark.timeout(60)
def test_proxy_headers_in_and_out_on_a_shared_endpoint(daemon_factory, tmp_path, ca, backends):
    port = free_port()
    header_backend = HeaderBackend()
    try:
        proxied = routed(tmp_path, ca, port, header_backend, names=["h.test"], cert="h.test",
                         **{"accept-proxy": True})
        proxied["connect"]["proxy-protocol"] = "v1"
        other = routed(tmp_path, ca, port, backends("o"), names=["o.test"], cert="o.test", **{"accept-proxy": True})
        start(daemon_factory, tmp_path, [proxied, other], port)
        raw = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        raw.sendall(b"PROXY TCP4 192.0.2.7 198.51.100.1 40000 443\r\n")
        with client_ctx(tmp_path, ca).wrap_socket(raw, server_hostname="h.test") as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            got = b""
            while chunk := s.recv(65536):
                got += chunk
        # The carried address went on to the route's backend, in the route's own header.
        assert header_backend.lines == ["PROXY TCP4 192.0.2.7 198.51.100.1 40000 443"]
        assert b"192.0.2.7" in got
    finally:
        header_backend.close()
