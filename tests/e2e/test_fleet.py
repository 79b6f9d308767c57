"""Black-box tests of running several instances: PROXY headers both ways, shared session-ticket keys
and two listeners on one endpoint."""
import base64
import os
import signal
import socket
import ssl
import struct
import time

import pytest

import pki
from conftest import SLOW, ThreadedServer, echo_until_closed, free_port, recv_up_to, wait_listening, write_config

IO_TIMEOUT = 5 * SLOW
V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


# --- a backend that reads PROXY headers ----------------------------------------------------------

def _exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("end of stream inside the PROXY header")
        data += chunk
    return data


def read_proxy_header(sock):
    """Reads one PROXY header byte-exactly and returns (version, (src, sport), (dst, dport))."""
    first = _exact(sock, 12)
    if first == V2_SIGNATURE:
        ver_cmd, fam, length = struct.unpack("!BBH", _exact(sock, 4))
        body = _exact(sock, length)
        assert ver_cmd == 0x21, hex(ver_cmd)
        if fam == 0x11:
            src, dst, sport, dport = struct.unpack("!4s4sHH", body[:12])
            return 2, (socket.inet_ntop(socket.AF_INET, src), sport), (socket.inet_ntop(socket.AF_INET, dst), dport)
        assert fam == 0x21, hex(fam)
        src, dst, sport, dport = struct.unpack("!16s16sHH", body[:36])
        return 2, (socket.inet_ntop(socket.AF_INET6, src), sport), (socket.inet_ntop(socket.AF_INET6, dst), dport)
    line = first
    while not line.endswith(b"\r\n"):
        line += _exact(sock, 1)
        assert len(line) <= 107
    fields = line[:-2].decode().split(" ")
    assert fields[0] == "PROXY" and fields[1] in ("TCP4", "TCP6"), line
    return 1, (fields[2], int(fields[4])), (fields[3], int(fields[5]))


class ProxyBackend(ThreadedServer):
    """An echo backend that expects a PROXY header first (then TLS when given a context) and records
    what each header said. Without expect_header it only echoes, recording an empty header."""

    def __init__(self, host="127.0.0.1", tls=None, expect_header=True):
        self.tls = tls
        self.expect_header = expect_header
        self.headers = []
        super().__init__(host)

    def handle(self, raw):
        raw.settimeout(IO_TIMEOUT)
        try:
            self.headers.append(read_proxy_header(raw) if self.expect_header else None)
            s = self.tls.wrap_socket(raw, server_side=True) if self.tls else raw
            with s:
                echo_until_closed(s)
        except (OSError, ssl.SSLError, EOFError, AssertionError) as e:
            self.headers.append(e)


def exchange(port, host="127.0.0.1", payload=b"ping through the tunnel", ctx=None, prefix=b""):
    """Connects, sends prefix + payload in one write, and returns (client address, what came back)."""
    raw = socket.create_connection((host, port), timeout=IO_TIMEOUT)
    with raw:
        me = raw.getsockname()[:2]
        s = raw
        if ctx is not None:
            raw.sendall(prefix)
            s = ctx.wrap_socket(raw, server_hostname="localhost")
            s.sendall(payload)
        else:
            s.sendall(prefix + payload)
        got = recv_up_to(s, len(payload))
        return me, got


def insecure_client():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


@pytest.fixture(scope="module")
def leaf():
    return pki.make_leaf(pki.make_ca("Fleet CA"))


def tls_server_ctx(leaf, tmp_path, name="backend"):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*leaf.write(tmp_path, name))
    return ctx


def listen_certs(leaf, tmp_path, name="listen"):
    crt, key = leaf.write(tmp_path, name)
    return [{"cert": crt, "key": key}]


def start(daemon_factory, tmp_path, tunnels, name="config.json", wait=True, **top):
    cfg = dict(top)
    cfg["tunnels"] = tunnels
    d = daemon_factory(write_config(tmp_path / name, cfg))
    if wait:
        for t in tunnels:
            wait_listening(t["listen"]["port"])
    return d


# --- PROXY header to the backend -------------------------------------------------------------

@pytest.mark.timeout(60)
@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
@pytest.mark.parametrize("version", ["v1", "v2"])
@pytest.mark.parametrize("backend_tls", [False, True], ids=["plain", "tls"])
def test_backend_reads_the_clients_address(daemon_factory, tmp_path, leaf, host, version, backend_tls):
    backend = ProxyBackend(host, tls=tls_server_ctx(leaf, tmp_path) if backend_tls else None)
    port = free_port(socket.AF_INET6 if ":" in host else socket.AF_INET, host)
    connect = {"address": host, "port": backend.port, "timeout": 5, "proxy-protocol": version}
    if backend_tls:
        connect.update({"tls": True, "server-verify": "skip"})
    start(daemon_factory, tmp_path, [{"listen": {"address": host, "port": port}, "connect": connect}])
    try:
        me, got = exchange(port, host)
        assert got == b"ping through the tunnel"
        assert backend.headers == [(int(version[1]), me, (host, port))]
    finally:
        backend.close()


@pytest.mark.timeout(60)
def test_dual_stack_listener_sends_ipv4_clients_as_ipv4(daemon_factory, tmp_path):
    backend = ProxyBackend()
    port = free_port(socket.AF_INET6, "::")
    start(daemon_factory, tmp_path,
          [{"listen": {"address": "", "port": port},
            "connect": {"address": "127.0.0.1", "port": backend.port, "proxy-protocol": "v1"}}])
    try:
        me, got = exchange(port, "127.0.0.1")
        assert got == b"ping through the tunnel"
        assert backend.headers == [(1, me, ("127.0.0.1", port))]
    finally:
        backend.close()


# --- PROXY header from the client ------------------------------------------------------------

@pytest.mark.timeout(60)
def test_chain_of_two_daemons_passes_the_original_client(daemon_factory, tmp_path, leaf):
    """The first daemon sends v2 and then TLS; the second reads the header before its TLS handshake
    and sends the carried address on as v1."""
    backend = ProxyBackend()
    front, back = free_port(), free_port()
    start(daemon_factory, tmp_path,
          [{"listen": {"address": "127.0.0.1", "port": back, "certs": listen_certs(leaf, tmp_path),
                       "accept-proxy": True},
            "connect": {"address": "127.0.0.1", "port": backend.port, "proxy-protocol": "v1"}}],
          name="second.json")
    start(daemon_factory, tmp_path,
          [{"listen": {"address": "127.0.0.1", "port": front},
            "connect": {"address": "127.0.0.1", "port": back, "tls": True, "server-verify": "skip",
                        "proxy-protocol": "v2"}}],
          name="first.json")
    try:
        for _ in range(3):
            me, got = exchange(front)
            assert got == b"ping through the tunnel"
            assert backend.headers[-1] == (1, me, ("127.0.0.1", front))
    finally:
        backend.close()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("header", [
    b"PROXY TCP4 192.0.2.1 198.51.100.7 51234 443\r\n",
    b"PROXY TCP6 2001:db8::1 2001:db8::2 51234 443\r\n",
    V2_SIGNATURE + b"\x21\x11\x00\x12" + bytes([192, 0, 2, 1, 198, 51, 100, 7]) + struct.pack("!HH", 51234, 443)
    + b"\x04\x00\x03abc",
], ids=["v1-tcp4", "v1-tcp6", "v2-tlv"])
def test_carried_address_reaches_the_backend_and_no_payload_is_lost(daemon_factory, tmp_path, header):
    """The header and the first bytes arrive in one segment: exactly the header is taken off."""
    backend = ProxyBackend()
    port = free_port()
    start(daemon_factory, tmp_path,
          [{"listen": {"address": "127.0.0.1", "port": port, "accept-proxy": True},
            "connect": {"address": "127.0.0.1", "port": backend.port, "proxy-protocol": "v2"}}])
    try:
        _, got = exchange(port, prefix=header, payload=b"\r\n\r\nfirst bytes right after the header")
        assert got == b"\r\n\r\nfirst bytes right after the header"
        src = ("2001:db8::1", 51234) if b"TCP6" in header else ("192.0.2.1", 51234)
        dst = ("2001:db8::2", 443) if b"TCP6" in header else ("198.51.100.7", 443)
        assert backend.headers == [(2, src, dst)]
    finally:
        backend.close()


@pytest.mark.timeout(60)
def test_local_header_keeps_the_connections_own_address(daemon_factory, tmp_path):
    backend = ProxyBackend(expect_header=False)
    port = free_port()
    start(daemon_factory, tmp_path,
          [{"listen": {"address": "127.0.0.1", "port": port, "accept-proxy": True},
            "connect": {"address": "127.0.0.1", "port": backend.port}}])
    try:
        for prefix in (V2_SIGNATURE + b"\x20\x00\x00\x00", b"PROXY UNKNOWN\r\n"):
            _, got = exchange(port, prefix=prefix)
            assert got == b"ping through the tunnel"
    finally:
        backend.close()


def _closed(sock, timeout):
    """True when the daemon closes the connection within timeout seconds."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


@pytest.mark.timeout(90)
def test_connections_without_a_valid_header_are_closed(daemon_factory, tmp_path):
    backend = ProxyBackend(expect_header=False)
    port = free_port()
    start(daemon_factory, tmp_path,
          [{"listen": {"address": "127.0.0.1", "port": port, "accept-proxy": True, "handshake-timeout": 2},
            "connect": {"address": "127.0.0.1", "port": backend.port}}])
    v2_past_data = V2_SIGNATURE + b"\x21\x11\x00\x40" + bytes(12)  # says 64 bytes, sends 12
    cases = {
        "garbage": (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", False),
        "v1 without its end": (b"PROXY TCP4 192.0.2.1 198.51.100.7 1", True),
        "v2 length past the data, then the end": (v2_past_data, True),
        "v2 length past the data": (v2_past_data, False),
        "v1 longer than 107 bytes": (b"PROXY UNKNOWN " + b"x" * 120 + b"\r\n", False),
        "silence": (b"", False),
    }
    socks = {}
    try:
        for name, (data, end) in cases.items():
            s = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
            s.sendall(data)
            if end:
                s.shutdown(socket.SHUT_WR)
            socks[name] = s
        # The ones still waiting for bytes are closed once the header's time limit has passed.
        deadline = time.monotonic() + 30 * SLOW
        for name, s in socks.items():
            assert _closed(s, max(deadline - time.monotonic(), 0.1)), name
        assert backend.accepted == 0
        _, got = exchange(port, prefix=b"PROXY UNKNOWN\r\n")
        assert got == b"ping through the tunnel"
    finally:
        for s in socks.values():
            s.close()
        backend.close()


@pytest.mark.timeout(90)
@pytest.mark.parametrize("limit", [2, 0])
def test_tls_listener_reads_the_header_then_the_handshake_then_dials(daemon_factory, tmp_path, leaf, limit):
    """The header has the listener's handshake limit (ten seconds when that is none), the handshake
    its own after it; neither a silent client nor one silent after its header costs a dial."""
    backend = ProxyBackend(expect_header=False)
    port = free_port()
    start(daemon_factory, tmp_path,
          [{"listen": {"address": "127.0.0.1", "port": port, "accept-proxy": True, "handshake-timeout": limit,
                       "certs": listen_certs(leaf, tmp_path)},
            "connect": {"address": "127.0.0.1", "port": backend.port}}])
    silent = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    after_header = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    try:
        after_header.sendall(b"PROXY TCP4 192.0.2.1 198.51.100.7 51234 443\r\n")
        assert _closed(silent, 20 * SLOW)
        # Without a limit the client that sent its header waits in its handshake; with one it is
        # closed as well.
        assert _closed(after_header, 5 * SLOW if limit else 1) == bool(limit)
        assert backend.accepted == 0
        _, got = exchange(port, prefix=b"PROXY UNKNOWN\r\n", ctx=insecure_client())
        assert got == b"ping through the tunnel"
        assert backend.accepted == 1
    finally:
        silent.close()
        after_header.close()
        backend.close()


# --- shared session-ticket keys ----------------------------------------------------------------

def write_ticket_keys(path, count=2, mode=0o600):
    path.write_text("".join(base64.b64encode(os.urandom(80)).decode() + "\n" for _ in range(count)))
    path.chmod(mode)
    return str(path)


def resumed(port, ctx, session):
    raw = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as s:
        s.sendall(b"x")
        assert s.recv(1) == b"x"
        return s.session_reused


def first_session(port, ctx):
    raw = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    with ctx.wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(b"x")
        # With TLS 1.3 the ticket comes after the handshake, ahead of the echo.
        assert s.recv(1) == b"x"
        return s.session


@pytest.mark.timeout(60)
@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3], ids=["tls1.2", "tls1.3"])
@pytest.mark.parametrize("shared", [True, False], ids=["shared-keys", "own-keys"])
def test_ticket_from_one_daemon_resumes_on_another(daemon_factory, tmp_path, leaf, version, shared):
    backend = ProxyBackend(expect_header=False)
    top = {"ticket-keys": write_ticket_keys(tmp_path / "tickets.key")} if shared else {}
    ports = []
    for i in range(2):
        ports.append(free_port())
        start(daemon_factory, tmp_path,
              [{"listen": {"address": "127.0.0.1", "port": ports[-1], "certs": listen_certs(leaf, tmp_path)},
                "connect": {"address": "127.0.0.1", "port": backend.port}}],
              name=f"d{i}.json", **top)
    ctx = insecure_client()
    ctx.minimum_version = ctx.maximum_version = version
    try:
        session = first_session(ports[0], ctx)
        assert session is not None and session.has_ticket
        assert resumed(ports[0], ctx, session)
        assert resumed(ports[1], ctx, session) == shared
    finally:
        backend.close()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3], ids=["tls1.2", "tls1.3"])
def test_own_ticket_keys_survive_a_reload(daemon_factory, tmp_path, leaf, version):
    backend = ProxyBackend(expect_header=False)
    port = free_port()
    d = start(daemon_factory, tmp_path,
              [{"listen": {"address": "127.0.0.1", "port": port, "certs": listen_certs(leaf, tmp_path)},
                "connect": {"address": "127.0.0.1", "port": backend.port}}])
    ctx = insecure_client()
    ctx.minimum_version = ctx.maximum_version = version
    try:
        session = first_session(port, ctx)
        d.proc.send_signal(signal.SIGHUP)
        d.wait_for("SUCCESS: Reloaded the credentials of 1 tunnels.")
        assert resumed(port, ctx, session)
    finally:
        backend.close()


@pytest.mark.timeout(60)
def test_tickets_of_an_older_key_still_resume(daemon_factory, tmp_path, leaf):
    """Rotation: the new file puts a new key first and keeps the old one below it."""
    backend = ProxyBackend(expect_header=False)
    old = base64.b64encode(os.urandom(80)).decode()
    new = base64.b64encode(os.urandom(80)).decode()
    ports = [free_port(), free_port()]
    for i, lines in enumerate([[old], [new, old]]):
        path = tmp_path / f"keys{i}"
        path.write_text("\n".join(lines) + "\n")
        path.chmod(0o600)
        start(daemon_factory, tmp_path,
              [{"listen": {"address": "127.0.0.1", "port": ports[i], "certs": listen_certs(leaf, tmp_path)},
                "connect": {"address": "127.0.0.1", "port": backend.port}}],
              name=f"d{i}.json", **{"ticket-keys": str(path)})
    ctx = insecure_client()
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    try:
        assert resumed(ports[1], ctx, first_session(ports[0], ctx))
    finally:
        backend.close()


@pytest.mark.timeout(90)
def test_sighup_reads_the_ticket_key_file_again(daemon_factory, tmp_path, leaf):
    """A reloaded daemon seals with the file's new first key, which a second daemon already opens; a
    broken or over-readable file on a later reload keeps those keys, and no key is ever shown."""
    backend = ProxyBackend(expect_header=False)
    old, new = (base64.b64encode(os.urandom(80)).decode() for _ in range(2))
    ports = [free_port(), free_port()]
    daemons = []
    for i, lines in enumerate([[old], [new]]):
        keys = tmp_path / f"keys{i}"
        keys.write_text("\n".join(lines) + "\n")
        keys.chmod(0o600)
        daemons.append(start(daemon_factory, tmp_path,
                             [{"listen": {"address": "127.0.0.1", "port": ports[i],
                                          "certs": listen_certs(leaf, tmp_path)},
                               "connect": {"address": "127.0.0.1", "port": backend.port}}],
                             name=f"d{i}.json", **{"ticket-keys": str(keys)}))
    path = tmp_path / "keys0"
    ctx = insecure_client()
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    first = daemons[0]
    try:
        assert not resumed(ports[1], ctx, first_session(ports[0], ctx))
        path.write_text(new + "\n" + old + "\n")
        first.proc.send_signal(signal.SIGHUP)
        first.wait_for("SUCCESS: Reloaded the credentials of 1 tunnels.")
        assert resumed(ports[1], ctx, first_session(ports[0], ctx))

        for problem, text, mode in [("malformed", "bm90IGEga2V5\n", 0o600),
                                    ("over-readable", base64.b64encode(os.urandom(80)).decode() + "\n", 0o644)]:
            path.write_text(text)
            path.chmod(mode)
            reloads = first.stderr.count("SUCCESS: Reloaded")
            first.proc.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 10 * SLOW
            while first.stderr.count("SUCCESS: Reloaded") == reloads:
                assert time.monotonic() < deadline, first.stderr
                time.sleep(0.05)
            assert (f"WARNING: Failed to reload session ticket key file {path}; the previous keys stay in use."
                    in first.stderr), problem
            assert resumed(ports[1], ctx, first_session(ports[0], ctx)), problem
        assert first.proc.poll() is None
        for key in (old, new, text.strip()):
            assert key[:16] not in first.stderr and key[:16] not in first.stdout
    finally:
        backend.close()


# --- resumption holds the listener's client policy ---------------------------------------------

def client_ctx(version, cert=None):
    ctx = insecure_client()
    ctx.minimum_version = ctx.maximum_version = version
    if cert is not None:
        ctx.load_cert_chain(*cert)
    return ctx


def handshake_fails(port, ctx, session):
    """True when a handshake offering session ends in a refusal: under TLS 1.3 the server refuses a
    missing client certificate after the client's side is done, so the first read meets it."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    try:
        with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as s:
            s.sendall(b"x")
            return s.recv(1) == b""
    except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
        return True


VERSIONS = pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3],
                                   ids=["tls1.2", "tls1.3"])


@pytest.mark.timeout(90)
@VERSIONS
def test_ticket_of_a_public_listener_does_not_pass_a_required_one(daemon_factory, tmp_path, leaf, version):
    """Two instances share the ticket-keys file: one listener without client certificates, one that
    requires them. A session of the first is not resumed by the second (a full handshake asks for
    the certificate), while each listener's own sessions resume across the fleet."""
    backend = ProxyBackend(expect_header=False)
    clients_ca = pki.make_ca("Clients CA")
    (tmp_path / "clients-ca.crt").write_text(clients_ca.cert_pem())
    client_cert = pki.make_leaf(clients_ca, cn="client", names=(), client=True).write(tmp_path, "client")
    keys = write_ticket_keys(tmp_path / "tickets.key")
    ports = [free_port() for _ in range(3)]
    required = {"client-auth": "required", "ca": [str(tmp_path / "clients-ca.crt")]}
    for i, extra in enumerate([{}, required, required]):
        start(daemon_factory, tmp_path,
              [{"listen": {"address": "127.0.0.1", "port": ports[i], "certs": listen_certs(leaf, tmp_path), **extra},
                "connect": {"address": "127.0.0.1", "port": backend.port}}],
              name=f"d{i}.json", **{"ticket-keys": keys})
    bare = client_ctx(version)
    with_cert = client_ctx(version, client_cert)
    try:
        public = first_session(ports[0], bare)
        assert public is not None and public.has_ticket
        assert resumed(ports[0], bare, public)
        assert handshake_fails(ports[1], bare, public)
        assert not resumed(ports[1], with_cert, first_session(ports[0], with_cert))

        # The fleet case: a session of a required listener resumes on its twin.
        own = first_session(ports[1], with_cert)
        assert resumed(ports[2], with_cert, own)
    finally:
        backend.close()


@pytest.mark.timeout(90)
@VERSIONS
@pytest.mark.parametrize("change", ["required", "CA removed", "pin removed"])
def test_reload_that_tightens_the_policy_ends_resumption(daemon_factory, tmp_path, leaf, version, change):
    backend = ProxyBackend(expect_header=False)
    cas = [pki.make_ca(f"CA {i}") for i in range(2)]
    for i, ca in enumerate(cas):
        (tmp_path / f"ca{i}.crt").write_text(ca.cert_pem())
    client_cert = pki.make_leaf(cas[1], cn="client", names=(), client=True).write(tmp_path, "client")
    (tmp_path / "client-pin.crt").write_text(open(client_cert[0]).read())
    before, after = {
        "required": ({}, {"client-auth": "required", "ca": ["ca0.crt"]}),
        "CA removed": ({"client-auth": "required", "ca": ["ca0.crt", "ca1.crt"]},
                       {"client-auth": "required", "ca": ["ca0.crt"]}),
        "pin removed": ({"client-auth": "any", "client-verify": "cert", "ca": ["ca0.crt", "client-pin.crt"]},
                        {"client-auth": "any", "client-verify": "cert", "ca": ["ca0.crt"]}),
    }[change]
    port = free_port()

    def write(extra):
        return write_config(tmp_path / "config.json", {"tunnels": [
            {"listen": {"address": "127.0.0.1", "port": port, "certs": listen_certs(leaf, tmp_path), **extra},
             "connect": {"address": "127.0.0.1", "port": backend.port}}]})

    d = daemon_factory(write(before))
    wait_listening(port)
    # Clients without a certificate can connect only where none was asked for.
    clients = [client_ctx(version, client_cert)] + ([client_ctx(version)] if change == "required" else [])
    try:
        sessions = [first_session(port, ctx) for ctx in clients]
        assert all(resumed(port, ctx, session) for ctx, session in zip(clients, sessions))
        write(after)
        d.proc.send_signal(signal.SIGHUP)
        d.wait_for("SUCCESS: Reloaded the credentials of 1 tunnels.")
        for ctx, session in zip(clients, sessions):
            assert handshake_fails(port, ctx, session)
    finally:
        backend.close()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("problem", ["readable by others", "writable by the group", "malformed line", "missing"])
def test_bad_ticket_key_file_stops_the_start(tmp_path, problem):
    from conftest import run
    path = tmp_path / "tickets.key"
    if problem == "readable by others":
        write_ticket_keys(path, mode=0o644)
        detail = f"{path}: open to other users (mode 0644); chmod o= it"
    elif problem == "writable by the group":
        write_ticket_keys(path, mode=0o620)
        detail = f"{path}: writable by its group (mode 0620); chmod g-w it"
    elif problem == "malformed line":
        write_ticket_keys(path)
        path.write_text(path.read_text() + "bm90IGEga2V5\n")
        detail = f"{path}: line 3: not the base64 form of an 80-byte key"
    else:
        detail = f"open {path}: no such file or directory"
    cfg = write_config(tmp_path / "config.json",
                       {"ticket-keys": "tickets.key",
                        "tunnels": [{"listen": {"address": "127.0.0.1", "port": free_port()},
                                     "connect": {"address": "127.0.0.1", "port": 9}}]})
    r = run(["--foreground", "--mono", "--config", cfg])
    assert r.returncode == 2, r.stderr
    assert f"ABORTED: Failed to read session ticket key file: {path}.\n" in r.stderr
    assert detail in r.stderr
    assert "Start successfully." not in r.stderr


@pytest.mark.timeout(60)
def test_showcfg_shows_the_key_files_name_only(tmp_path):
    from conftest import run
    keys = write_ticket_keys(tmp_path / "tickets.key")
    secret = open(keys).read().split()[0]
    cfg = write_config(tmp_path / "config.json",
                       {"ticket-keys": "tickets.key", "ticket_keys": secret,
                        "tunnels": [{"listen": {"address": "127.0.0.1", "port": 1, "accept-proxy": True,
                                                "reuse-port": True},
                                     "connect": {"address": "127.0.0.1", "port": 2, "proxy-protocol": "v2"}}]})
    r = run(["--showcfg", "--mono", "--config", cfg])
    assert r.returncode == 0, r.stderr
    assert '"ticket-keys": "tickets.key"' in r.stdout
    assert '"accept-proxy": true,' in r.stdout and '"reuse-port": true' in r.stdout
    assert '"proxy-protocol": "v2"' in r.stdout
    assert "ticket_keys" not in r.stdout and secret[:20] not in r.stdout


@pytest.mark.timeout(60)
def test_invalid_proxy_protocol_value_is_a_configuration_error(tmp_path):
    from conftest import run
    cfg = write_config(tmp_path / "config.json",
                       {"tunnels": [{"listen": {"address": "127.0.0.1", "port": 1},
                                     "connect": {"address": "127.0.0.1", "port": 2, "proxy-protocol": "v3"}}]})
    r = run(["--foreground", "--mono", "--config", cfg])
    assert r.returncode == 3, r.stderr
    assert 'invalid value for field "tunnels[0].connect.proxy-protocol": want "v1" or "v2"' in r.stderr
    assert "v3" not in r.stderr


# --- two instances on one endpoint ------------------------------------------------------------

@pytest.mark.timeout(90)
def test_two_instances_share_an_endpoint_and_the_new_one_serves_on(daemon_factory, tmp_path):
    port = free_port()
    backends = [ProxyBackend(expect_header=False), ProxyBackend(expect_header=False)]
    daemons = [start(daemon_factory, tmp_path,
                     [{"listen": {"address": "127.0.0.1", "port": port, "reuse-port": True},
                       "connect": {"address": "127.0.0.1", "port": b.port}}], name=f"d{i}.json", wait=i == 0)
               for i, b in enumerate(backends)]
    try:
        # The kernel spreads clients over both listeners by their addresses, once the second listens.
        for _ in range(200):
            assert exchange(port)[1] == b"ping through the tunnel"
            if backends[0].accepted > 0 and backends[1].accepted > 0:
                break
        assert backends[0].accepted > 0 and backends[1].accepted > 0
        assert daemons[0].stop(signal.SIGTERM) == 0
        before = backends[1].accepted
        for _ in range(20):
            assert exchange(port)[1] == b"ping through the tunnel"
        assert backends[1].accepted == before + 20
    finally:
        for b in backends:
            b.close()


@pytest.mark.timeout(90)
def test_old_instance_drains_its_transfer_while_the_new_one_serves(daemon_factory, tmp_path):
    """The upgrade: a new instance joins on the same endpoint, the old one gets SIGTERM with a drain
    limit; its transfer in progress finishes while every new client reaches the new one."""
    port = free_port()
    backends = [ProxyBackend(expect_header=False), ProxyBackend(expect_header=False)]
    daemons = [start(daemon_factory, tmp_path,
                     [{"listen": {"address": "127.0.0.1", "port": port, "reuse-port": True},
                       "connect": {"address": "127.0.0.1", "port": b.port}}],
                     name=f"d{i}.json", wait=i == 0, **({"drain-timeout": 30} if i == 0 else {}))
               for i, b in enumerate(backends)]
    old, new = daemons
    held = []
    try:
        # Once both listen: a client that the kernel placed on the old instance, with a transfer
        # under way.
        live = None
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
            before = backends[0].accepted
            s.sendall(b"a")
            assert s.recv(1) == b"a"
            if live is None and backends[0].accepted > before:
                live = s
            else:
                held.append(s)
            if live is not None and backends[1].accepted > 0:
                break
        assert live is not None and backends[1].accepted > 0, "the kernel did not spread clients over both"
        for s in held:
            s.close()
        chunk = bytes(range(256)) * 256
        live.sendall(chunk)
        recv_up_to(live, len(chunk))  # the transfer is under way

        old.proc.send_signal(signal.SIGTERM)
        # The old instance's listener goes, the new one takes every new client.
        deadline = time.monotonic() + 10 * SLOW
        in_a_row = 0
        while in_a_row < 20:
            before_old = backends[0].accepted
            assert exchange(port)[1] == b"ping through the tunnel"
            in_a_row = in_a_row + 1 if backends[0].accepted == before_old else 0
            assert time.monotonic() < deadline, "new clients still reach the old instance"
        assert old.proc.poll() is None, "the old instance ended with a transfer in progress"

        # The transfer goes on to its end through the draining instance.
        for _ in range(8):
            live.sendall(chunk)
            assert recv_up_to(live, len(chunk)) == chunk
        live.shutdown(socket.SHUT_WR)
        assert live.recv(1) == b""
        live.close()
        assert old.wait(10) == 0
        assert exchange(port)[1] == b"ping through the tunnel"
    finally:
        for s in held:
            s.close()
        for b in backends:
            b.close()


@pytest.mark.timeout(60)
def test_both_instances_must_ask_to_share(daemon_factory, tmp_path):
    port = free_port()
    tunnel = {"listen": {"address": "127.0.0.1", "port": port, "reuse-port": True},
              "connect": {"address": "127.0.0.1", "port": 9}}
    start(daemon_factory, tmp_path, [tunnel], name="first.json")
    tunnel["listen"].pop("reuse-port")
    second = daemon_factory(write_config(tmp_path / "second.json", {"tunnels": [tunnel]}), wait=False)
    assert second.wait() == 4
    assert "WARNING: Failed to start tunnel: <127.0.0.1:%d -> 127.0.0.1:9>." % port in second.stderr
    assert "ABORTED: No tunnels were activated." in second.stderr
