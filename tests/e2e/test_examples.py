"""The example configurations in examples/, each run as shipped (only the ports changed) with the
certificates of examples/make-certs.sh, and real peers sending bytes through every tunnel."""
import http.server
import os
import textwrap
import pathlib
import re
import shutil
import socket
import socketserver
import ssl
import subprocess
import threading

import pytest

import pki
from conftest import ROOT, SLOW, ThreadedServer, free_port, run, wait_port

EXAMPLES = ROOT / "examples"
IO_TIMEOUT = 10 * SLOW
PORT = re.compile(r'("port"\s*:\s*)(\d+)')
INCLUDE = re.compile(r"^\s*%(.*?)/*\s*$", re.M)


# --- staging an example --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """The files of examples/make-certs.sh, made once for the module."""
    if not shutil.which("openssl"):
        pytest.fail("the openssl command is needed by examples/make-certs.sh")
    out = tmp_path_factory.mktemp("made") / "certs"
    r = subprocess.run(["bash", str(EXAMPLES / "make-certs.sh"), str(out)], capture_output=True, text=True,
                       timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    names = {p.name for p in out.iterdir()}
    assert names == {f"{n}.{ext}" for n in ("ca", "server", "client", "backend") for ext in ("crt", "key")}
    assert all((out / n).stat().st_mode & 0o077 == 0 for n in names if n.endswith(".key"))
    return out


def _with_includes(name):
    """The example's file name and those of the files it includes, relative to examples/."""
    found, todo = [], [name]
    while todo:
        rel = todo.pop()
        found.append(rel)
        text = (EXAMPLES / rel).read_text()
        todo += [str(pathlib.PurePosixPath(rel).parent / inc) for inc in INCLUDE.findall(text)]
    return found


def stage(tmp_path, certs, name):
    """Copies examples/NAME and its includes into tmp_path beside a certs/ directory, with every port number
    replaced by a free one (the same number by the same port in every file). Returns the configuration's
    path and the map from each port number in the example to the port that replaced it."""
    ports = {}

    def swap(m):
        n = int(m.group(2))
        if n not in ports:
            ports[n] = free_port()
        return f"{m.group(1)}{ports[n]}"

    for rel in _with_includes(name):
        dst = tmp_path / rel
        dst.parent.mkdir(parents=True, exist_ok=True)
        dst.write_text(PORT.sub(swap, (EXAMPLES / rel).read_text()))
    shutil.copytree(certs, tmp_path / "certs")
    return tmp_path / name, ports


def tutorial_config():
    """The configuration that the README's tutorial writes with a here-document."""
    readme = (ROOT / "README.md").read_text()
    m = re.search(r"<<'JSON'\n(.*?)\n *JSON\n", readme, re.S)
    assert m, "the tutorial's configuration is not in README.md"
    return textwrap.dedent(m.group(1))


# --- peers ---------------------------------------------------------------------------------------

class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class _Echo(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            while data := self.request.recv(65536):
                self.request.sendall(data)
        except OSError:
            pass


class _Http(http.server.BaseHTTPRequestHandler):
    """GET answers a fixed page; POST answers with the request's body."""
    protocol_version = "HTTP/1.1"
    PAGE = b"<h1>plain backend</h1>\n"

    def _reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._reply(self.PAGE)

    def do_POST(self):
        self._reply(self.rfile.read(int(self.headers["Content-Length"])))

    def log_message(self, *args):
        pass


class _HttpServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


@pytest.fixture
def backends():
    """Starts plain backends on given ports: backends("echo" | "http", port)."""
    servers = []

    def start(kind, port):
        srv = (_Server if kind == "echo" else _HttpServer)(("127.0.0.1", port), _Echo if kind == "echo" else _Http)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        servers.append(srv)
        return srv

    yield start
    for srv in servers:
        srv.shutdown()
        srv.server_close()


class TlsEcho(ThreadedServer):
    """A TLS echo backend; its context may be swapped between connections. Records each handshake's version."""

    def __init__(self, port, ctx):
        self.ctx = ctx
        self.versions = []
        super().__init__(port=port)

    def handle(self, raw):
        ctx = self.ctx
        raw.settimeout(IO_TIMEOUT)
        try:
            with ctx.wrap_socket(raw, server_side=True) as s:
                self.versions.append(s.version())
                while data := s.recv(65536):
                    s.sendall(data)
        except (OSError, ssl.SSLError):
            pass



def server_ctx(crt, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    return ctx


def client_ctx(certs, cert=None, key=None, alpn=None):
    ctx = ssl.create_default_context(cafile=str(certs / "ca.crt"))
    if cert:
        ctx.load_cert_chain(str(cert), str(key))
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def round_trip(sock, size=256 * 1024, chunk=32 * 1024):
    """Sends size random bytes a chunk at a time, reading each chunk's echo before sending the next;
    returns (sent, received). One thread does both: an SSL socket must not be read and written from
    two threads at once (a read racing a write can report an end of stream that never came)."""
    data = os.urandom(size)
    got = bytearray()
    for off in range(0, size, chunk):
        sock.sendall(data[off:off + chunk])
        while len(got) < min(off + chunk, size):
            part = sock.recv(65536)
            if not part:
                return data, bytes(got)
            got += part
    return data, bytes(got)


def plain_echo_ok(port):
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        sent, got = round_trip(s)
    assert got == sent


def tls_echo_ok(port, ctx):
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            sent, got = round_trip(s)
    assert got == sent


def ends_without_reply(sock):
    """True when the peer closes (or resets) the connection without sending anything."""
    try:
        return sock.recv(100) == b""
    except ConnectionError:
        return True


def tls_refused(port, ctx):
    """True when the listener ends the connection without letting a byte through to the echo backend."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as raw:
        try:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"let me in")
                return s.recv(100) == b""
        except (ssl.SSLError, ConnectionError):
            return True


def https_ok(port, ctx):
    """A GET and a large POST over one HTTPS connection; returns the ALPN protocol that was agreed on."""
    import http.client
    conn = http.client.HTTPSConnection("localhost", port, context=ctx, timeout=IO_TIMEOUT)
    try:
        conn.request("GET", "/")
        r = conn.getresponse()
        assert (r.status, r.read()) == (200, _Http.PAGE)
        body = os.urandom(512 * 1024)
        conn.request("POST", "/upload", body=body)
        r = conn.getresponse()
        assert (r.status, r.read()) == (200, body)
        return conn.sock.selected_alpn_protocol()
    finally:
        conn.close()


def curl_ok(port, certs):
    """The check the README's tutorial makes, where curl is installed."""
    if not shutil.which("curl"):
        return
    r = subprocess.run(["curl", "-sS", "--max-time", str(IO_TIMEOUT), "--cacert", str(certs / "ca.crt"),
                        f"https://localhost:{port}/"], capture_output=True, timeout=IO_TIMEOUT + 5)
    assert (r.returncode, r.stdout) == (0, _Http.PAGE), r.stderr


def start(daemon_factory, config, *listen_ports):
    """Starts the daemon and waits until its listeners accept connections."""
    d = daemon_factory(config)
    for port in listen_ports:
        wait_port(port)
    return d


# --- the examples --------------------------------------------------------------------------------

@pytest.mark.timeout(60)
@pytest.mark.parametrize("name", sorted(p.name for p in EXAMPLES.glob("*.json")))
def test_every_example_is_a_readable_configuration(name):
    r = run(["--showcfg", "--mono", "--config", str(EXAMPLES / name)])
    assert r.returncode == 0, r.stderr
    assert f"Configuration file: {EXAMPLES / name}\n" in r.stdout
    assert '"tunnels": [' in r.stdout


@pytest.mark.timeout(60)
@pytest.mark.filterwarnings("ignore:ssl.TLSVersion.TLSv1_1 is deprecated:DeprecationWarning")
def test_tls_termination_in_front_of_http(tmp_path, certs, backends, daemon_factory):
    config, ports = stage(tmp_path, certs, "tls-termination.json")
    assert sorted(ports) == [8080, 8443]
    backends("http", ports[8080])
    d = start(daemon_factory, config, ports[8443])
    # The continued "custom" line keeps ALPN to HTTP/1.1 even for a client that would rather have h2.
    assert https_ok(ports[8443], client_ctx(certs, alpn=["h2", "http/1.1"])) == "http/1.1"
    assert https_ok(ports[8443], client_ctx(certs)) is None
    # Below the configured lowest version the handshake fails.
    old = client_ctx(certs)
    old.minimum_version = old.maximum_version = ssl.TLSVersion.TLSv1_1
    old.set_ciphers("DEFAULT:@SECLEVEL=0")
    assert tls_refused(ports[8443], old)
    curl_ok(ports[8443], certs)
    assert "WARNING" not in d.stderr


@pytest.mark.timeout(60)
def test_readme_tutorial(tmp_path, certs, backends, daemon_factory):
    text = tutorial_config()
    ports = {int(m.group(2)): free_port() for m in PORT.finditer(text)}
    assert sorted(ports) == [8080, 8443]
    text = PORT.sub(lambda m: f"{m.group(1)}{ports[int(m.group(2))]}", text)
    config = tmp_path / "tunnel.json"
    config.write_text(text)
    shutil.copytree(certs, tmp_path / "certs")
    backends("http", ports[8080])
    d = start(daemon_factory, config, ports[8443])
    assert https_ok(ports[8443], client_ctx(certs)) is None
    curl_ok(ports[8443], certs)
    assert "WARNING" not in d.stderr


@pytest.mark.timeout(60)
def test_tls_origination_pins_the_backend_certificate(tmp_path, certs, daemon_factory):
    config, ports = stage(tmp_path, certs, "tls-origination.json")
    assert sorted(ports) == [7000, 7443]
    pinned = server_ctx(certs / "backend.crt", certs / "backend.key")
    backend = TlsEcho(ports[7443], pinned)
    try:
        d = start(daemon_factory, config, ports[7000])
        plain_echo_ok(ports[7000])
        plain_echo_ok(ports[7000])
        assert backend.versions and set(backend.versions) == {"TLSv1.3"}
        # Any other certificate for the same name is refused, also one issued by the example CA; so is
        # the pinned one on a backend that offers nothing newer than TLS 1.2.
        tls12 = server_ctx(certs / "backend.crt", certs / "backend.key")
        tls12.maximum_version = ssl.TLSVersion.TLSv1_2
        for refused in (server_ctx(certs / "server.crt", certs / "server.key"),
                        server_ctx(*pki.make_leaf(None).write(tmp_path, "stranger")), tls12):
            backend.ctx = refused
            with socket.create_connection(("127.0.0.1", ports[7000]), timeout=IO_TIMEOUT) as s:
                s.sendall(b"secret")
                assert ends_without_reply(s)
        d.wait_for("Failed to dial to backend server")
        backend.ctx = pinned
        plain_echo_ok(ports[7000])
    finally:
        backend.close()


@pytest.mark.timeout(60)
def test_mutual_tls_admits_only_certified_clients(tmp_path, certs, backends, daemon_factory):
    config, ports = stage(tmp_path, certs, "mutual-tls.json")
    assert sorted(ports) == [9000, 9443]
    backends("echo", ports[9000])
    start(daemon_factory, config, ports[9443])
    tls_echo_ok(ports[9443], client_ctx(certs, certs / "client.crt", certs / "client.key"))
    stranger_ca = pki.make_ca("Stranger CA")
    stranger = pki.make_leaf(stranger_ca, cn="stranger", names=(), client=True).write(tmp_path, "stranger")
    # A client the example CA issued but the "allow" list does not name, sending the CA's
    # certificate along in its chain as curl and OpenSSL clients do.
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    example_ca = pki.Cert(x509.load_pem_x509_certificate((certs / "ca.crt").read_bytes()),
                          serialization.load_pem_private_key((certs / "ca.key").read_bytes(), None))
    unlisted = pki.make_leaf(example_ca, cn="unlisted client", names=(), client=True)
    crt, key = unlisted.write(tmp_path, "unlisted")
    (tmp_path / "unlisted-chain.crt").write_text(unlisted.cert_pem() + example_ca.cert_pem())
    for ctx in (client_ctx(certs), client_ctx(certs, *stranger),
                client_ctx(certs, tmp_path / "unlisted-chain.crt", key)):
        assert tls_refused(ports[9443], ctx)
    if shutil.which("curl"):
        r = subprocess.run(["curl", "-sS", "--max-time", str(IO_TIMEOUT), "--cacert", str(certs / "ca.crt"),
                            "--cert", str(tmp_path / "unlisted-chain.crt"), "--key", key,
                            f"https://localhost:{ports[9443]}/"], capture_output=True, timeout=IO_TIMEOUT + 5)
        assert r.returncode != 0 and r.stdout == b"", r.stdout
    tls_echo_ok(ports[9443], client_ctx(certs, certs / "client.crt", certs / "client.key"))


@pytest.mark.timeout(60)
def test_multi_tunnel_runs_every_included_tunnel(tmp_path, certs, backends, daemon_factory):
    config, ports = stage(tmp_path, certs, "multi-tunnel.json")
    assert sorted(ports) == [6379, 8081, 8082, 10443, 10444, 16379]
    backends("http", ports[8081])
    backends("echo", ports[8082])
    backends("echo", ports[6379])
    d = start(daemon_factory, config, ports[10443], ports[10444], ports[16379])
    assert https_ok(ports[10443], client_ctx(certs, alpn=["h2", "http/1.1"])) == "http/1.1"
    tls_echo_ok(ports[10444], client_ctx(certs, certs / "client.crt", certs / "client.key"))
    assert tls_refused(ports[10444], client_ctx(certs))
    plain_echo_ok(ports[16379])
    assert "WARNING" not in d.stderr


# --- the configuration check on every example ----------------------------------------------------

CHECK_BACKENDS = {
    "plain.json": [8080],
    "tls-termination.json": [8080],
    "mutual-tls.json": [9000],
    "tls-origination.json": [],
    "multi-tunnel.json": [8081, 8082, 6379],
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("name", sorted(CHECK_BACKENDS))
def test_check_passes_on_every_example(tmp_path, certs, backends, name):
    cfg, ports = stage(tmp_path, certs, name)
    for port in CHECK_BACKENDS[name]:
        backends("echo", ports[port])
    tls = None
    if name == "tls-origination.json":
        tls = TlsEcho(ports[7443], server_ctx(certs / "backend.crt", certs / "backend.key"))
    try:
        r = run(["--check", "--mono", "--config", str(cfg)])
    finally:
        if tls:
            tls.close()
    assert r.returncode == 0, r.stderr
    assert "ERROR" not in r.stderr and "WARNING" not in r.stderr, r.stderr
    assert f"SUCCESS: Check of {cfg} passed: " in r.stderr
