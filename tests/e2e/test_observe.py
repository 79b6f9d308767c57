"""Black-box tests of the connection log and the metrics endpoint: real clients, real backends, the
log parsed as logfmt and the page parsed with prometheus_client's text parser."""
import calendar
import datetime
import re
import select
import signal
import socket
import ssl
import subprocess
import time
import urllib.request

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.x509.oid import NameOID
from prometheus_client.parser import text_string_to_metric_families

import pki
from conftest import (BIN, SLOW, ThreadedServer, echo_until_closed, free_port, recv_up_to, wait_listening, wait_port,
                      write_config)

IO = 5 * SLOW
CONN_FIELDS = ["time", "event", "tunnel", "client", "backend", "bytes_to_backend", "bytes_to_client", "duration", "end"]
TLS_FIELDS = ["tls_version", "tls_cipher"]


# --- helpers -------------------------------------------------------------------------------------

_PAIR = re.compile(r'([a-z_]+)=("(?:[^"\\]|\\.)*"|[^ "]*)(?: |$)')


def logfmt(line):
    """The fields of one logfmt line in their order, values unquoted; fails on anything else."""
    fields, pos = [], 0
    while pos < len(line):
        m = _PAIR.match(line, pos)
        assert m, f"not logfmt at {pos}: {line!r}"
        key, value = m.group(1), m.group(2)
        if value.startswith('"'):
            value = re.sub(r'\\(.)', lambda e: {"n": "\n", "t": "\t", "r": "\r"}.get(e.group(1), e.group(1)), value[1:-1])
        fields.append((key, value))
        pos = m.end()
    return fields


def log_records(d, event=None):
    out = []
    for line in d.stdout.splitlines():
        if "=" not in line:
            continue
        fields = logfmt(line)
        if event is None or dict(fields).get("event") == event:
            out.append(fields)
    return out


def wait_records(d, count, event=None):
    deadline = time.monotonic() + 10 * SLOW
    while time.monotonic() < deadline:
        recs = log_records(d, event)
        if len(recs) >= count:
            return recs
        time.sleep(0.05)
    raise AssertionError(f"{count} {event} lines expected:\n{d.stdout}\n{d.stderr}")


def records_of(d, event, tunnel):
    return [dict(r) for r in log_records(d, event) if dict(r)["tunnel"] == tunnel]


def next_record(d, event, tunnel, seen):
    """The first line of the tunnel after the `seen` it had before (waiting for it)."""
    deadline = time.monotonic() + 10 * SLOW
    while time.monotonic() < deadline:
        recs = records_of(d, event, tunnel)
        if len(recs) > seen:
            return recs[seen]
        time.sleep(0.05)
    raise AssertionError(f"no new {event} line for {tunnel}:\n{d.stdout}\n{d.stderr}")


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=IO) as r:
        assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
        text = r.read().decode()
    samples = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples


def sample(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


def label(listen_port, connect_port):
    return f"<127.0.0.1:{listen_port} -> 127.0.0.1:{connect_port}>"


class Echo(ThreadedServer):
    """A TCP (or TLS, given a context) echo server on a thread per connection."""

    def __init__(self, ctx=None, close_at_once=False, stall=False, answer=None):
        self.ctx, self.close_at_once, self.stall, self.answer = ctx, close_at_once, stall, answer
        self.held = []
        super().__init__()

    def handle(self, raw):
        if self.close_at_once:
            raw.close()
            return
        if self.stall:
            self.held.append(raw)
            return
        raw.settimeout(IO)
        try:
            if self.answer is not None:
                raw.recv(65536)
                raw.sendall(self.answer)
                raw.close()
                return
            s = self.ctx.wrap_socket(raw, server_side=True) if self.ctx else raw
            with s:
                echo_until_closed(s)
        except (OSError, ssl.SSLError):
            return


def start(daemon_factory, tmp_path, tunnels, log=True, metrics=None):
    cfg = {"tunnels": tunnels}
    if log:
        cfg["log-connections"] = True
    if metrics:
        cfg["metrics"] = f"127.0.0.1:{metrics}"
    d = daemon_factory(write_config(tmp_path / "config.json", cfg))
    for t in tunnels:
        wait_port(t["listen"]["port"])
    if metrics:
        wait_port(metrics)
    return d


def echo_through(port, payload, ctx=None, half_close=True):
    raw = socket.create_connection(("127.0.0.1", port), timeout=IO)
    s = ctx.wrap_socket(raw, server_hostname="localhost") if ctx else raw
    with s:
        s.sendall(payload)
        if half_close and ctx is None:
            s.shutdown(socket.SHUT_WR)
        got = recv_up_to(s, len(payload))
        return got


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    ca, other = pki.make_ca("Tunnel CA"), pki.make_ca("Other CA")
    made = {
        "ca": ca, "other": other,
        "server": pki.make_leaf(ca),
        "client": pki.make_leaf(ca, cn="alice", names=(), client=True),
        "stranger": pki.make_leaf(other, cn="mallory", names=(), client=True),
        "expired": pki.make_leaf(ca, cn="old", names=(), client=True, valid=(-30, -1)),
        "expired_server": pki.make_leaf(ca, valid=(-30, -1)),
        "other_server": pki.make_leaf(other),
    }
    files = {}
    for name, c in made.items():
        files[name] = c.write(d, name)
    made["files"] = files
    made["ca_file"] = files["ca"][0]
    return made


# --- plain traffic -------------------------------------------------------------------------------

@pytest.mark.timeout(120)
def test_log_lines_and_counters_match_the_traffic(daemon_factory, tmp_path):
    backend = Echo()
    lport, mport, dead = free_port(), free_port(), free_port()
    tunnels = [{"listen": {"address": "127.0.0.1", "port": lport}, "connect": {"address": "127.0.0.1", "port": backend.port}},
               {"listen": {"address": "127.0.0.1", "port": free_port()}, "connect": {"address": "127.0.0.1", "port": dead}}]
    d = start(daemon_factory, tmp_path, tunnels, metrics=mport)
    t0 = label(lport, backend.port)
    sizes = [1, 5000, 300000]
    for n in sizes:
        payload = bytes(range(256)) * (n // 256) + b"x" * (n % 256)
        assert echo_through(lport, payload) == payload

    def lines():
        return [r for r in log_records(d, "conn") if dict(r)["tunnel"] == t0]

    deadline = time.monotonic() + 10 * SLOW
    while len(lines()) < len(sizes) and time.monotonic() < deadline:
        time.sleep(0.05)
    # A pair's line is written when both of its sides have ended, which need not follow the order in
    # which the clients had their answers.
    recs = sorted(lines(), key=lambda r: int(dict(r)["bytes_to_backend"]))
    assert len(recs) == len(sizes)
    for fields, n in zip(recs, sizes):
        keys = [k for k, _ in fields]
        assert keys == CONN_FIELDS, keys
        f = dict(fields)
        assert f["tunnel"] == label(lport, backend.port)
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", f["time"])
        assert re.fullmatch(r"127\.0\.0\.1:\d+", f["client"])
        assert f["backend"] == f"127.0.0.1:{backend.port}"
        assert int(f["bytes_to_backend"]) == n and int(f["bytes_to_client"]) == n
        assert float(f["duration"]) >= 0
        assert f["end"] == "client"

    # A refused dial: the usual warning, a dial line and its counter.
    t1 = label(tunnels[1]["listen"]["port"], dead)
    for _ in range(2):
        raw_attempt(tunnels[1]["listen"]["port"], b"x")
    dial = next_record(d, "dial", t1, 1)
    deadline = time.monotonic() + 10 * SLOW
    while d.stderr.count("WARNING: Failed to dial to backend server: " + t1) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert d.stderr.count("WARNING: Failed to dial to backend server: " + t1) == 2
    assert [k for k, _ in logfmt(d.stdout.splitlines()[-1])] == ["time", "event", "tunnel", "client", "backend", "error"]
    assert "connection refused" in dial["error"]

    s = scrape(mport)
    assert sample(s, "ferrimond_connections_accepted_total", tunnel=t0) == len(sizes)
    assert sample(s, "ferrimond_connections_ended_total", tunnel=t0, end="client") == len(sizes)
    assert sample(s, "ferrimond_connections_ended_total", tunnel=t0, end="error") == 0
    assert sample(s, "ferrimond_connections_live", tunnel=t0) == 0
    assert sample(s, "ferrimond_relayed_bytes_total", tunnel=t0, direction="to_backend") == sum(sizes)
    assert sample(s, "ferrimond_relayed_bytes_total", tunnel=t0, direction="to_client") == sum(sizes)
    assert sample(s, "ferrimond_dial_failures_total", tunnel=t1) == 2
    assert sample(s, "ferrimond_connections_live", tunnel=t1) == 0
    assert sample(s, "ferrimond_accept_errors_total", tunnel=t0) == 0
    assert sample(s, "process_open_fds") > 0 and sample(s, "process_max_fds") >= sample(s, "process_open_fds")
    assert sample(s, "process_resident_memory_bytes") > 0
    assert abs(sample(s, "process_start_time_seconds") - time.time()) < 600
    assert any(k[0] == "ferrimond_build_info" for k in s)

    # A connection held open shows as live; the backend's end of stream ends it as "backend".
    bye = Echo(answer=b"bye")
    t2 = {"listen": {"address": "127.0.0.1", "port": free_port()}, "connect": {"address": "127.0.0.1", "port": bye.port}}
    d.kill()
    d = start(daemon_factory, tmp_path, [tunnels[0], t2], metrics=mport)
    lab2 = label(t2["listen"]["port"], bye.port)
    held = socket.create_connection(("127.0.0.1", lport), timeout=IO)
    held.sendall(b"hold")
    assert held.recv(4) == b"hold"
    assert sample(scrape(mport), "ferrimond_connections_live", tunnel=t0) == 1
    seen = len(records_of(d, "conn", t0))
    held.close()
    assert next_record(d, "conn", t0, seen)["end"] == "client"
    seen = len(records_of(d, "conn", lab2))
    with socket.create_connection(("127.0.0.1", t2["listen"]["port"]), timeout=IO) as c:
        c.sendall(b"hi")
        assert c.recv(16) == b"bye"
        assert c.recv(16) == b""  # the backend's end of stream, passed on before the client closes
    f = next_record(d, "conn", lab2, seen)
    assert (f["end"], f["bytes_to_backend"], f["bytes_to_client"]) == ("backend", "2", "3")


@pytest.mark.timeout(60)
def test_metrics_endpoint_answers_only_scrapes(daemon_factory, tmp_path):
    backend = Echo()
    mport = free_port()
    t = {"listen": {"address": "127.0.0.1", "port": free_port()}, "connect": {"address": "127.0.0.1", "port": backend.port}}
    d = start(daemon_factory, tmp_path, [t], log=False, metrics=mport)

    def raw(request):
        with socket.create_connection(("127.0.0.1", mport), timeout=IO) as c:
            c.sendall(request)
            got = b""
            while chunk := c.recv(65536):
                got += chunk
            return got

    assert raw(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 200 OK\r\n")
    assert raw(b"GET / HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 404 ")
    assert raw(b"DELETE /metrics HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 405 ")
    assert raw(b"GET /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody").startswith(b"HTTP/1.1 400 ")
    assert raw(b"\x16\x03\x01\x00\x05hello\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    assert raw(b"GET /metrics HTTP/1.1\r\nA: " + b"a" * 9000).startswith(b"HTTP/1.1 431 ")
    # Without the log nothing is written to standard output but the version screen.
    assert echo_through(t["listen"]["port"], b"abc") == b"abc"
    assert "event=" not in d.stdout


def drip_until_dropped(c, limit):
    """Sends one byte of a request every 1.5 s until the server hangs up; how long that took."""
    begun = time.monotonic()
    while time.monotonic() - begun < limit:
        if select.select([c], [], [], 1.5)[0]:
            try:
                if c.recv(4096) == b"":
                    return time.monotonic() - begun
            except ConnectionResetError:
                return time.monotonic() - begun
            continue
        c.sendall(b"G")
    raise AssertionError("the slow client was never dropped")


@pytest.mark.timeout(90)
def test_a_slow_client_holds_neither_the_endpoint_nor_its_slot(daemon_factory, tmp_path):
    backend = Echo()
    mport = free_port()
    t = {"listen": {"address": "127.0.0.1", "port": free_port()}, "connect": {"address": "127.0.0.1", "port": backend.port}}
    start(daemon_factory, tmp_path, [t], log=False, metrics=mport)

    slow = socket.create_connection(("127.0.0.1", mport), timeout=IO)
    begun = time.monotonic()
    slow.sendall(b"G")
    # Another scrape is answered while the slow one is still sending its request.
    scraped = time.monotonic()
    assert sample(scrape(mport), "process_open_fds") > 0
    assert time.monotonic() - scraped < 2 * SLOW
    # The slow client is dropped five seconds after it came, however steadily it trickles.
    held = drip_until_dropped(slow, 30 * SLOW) + (scraped - begun)
    slow.close()
    assert 4.5 <= held <= 5 + 3 * SLOW, held

    # More slow clients than the endpoint serves at once: a scrape waits for their deadline, no longer.
    crowd = [socket.create_connection(("127.0.0.1", mport), timeout=IO) for _ in range(24)]
    try:
        for c in crowd:
            c.sendall(b"GET /met")
        scraped = time.monotonic()
        with socket.create_connection(("127.0.0.1", mport), timeout=20 * SLOW) as c:
            c.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
            got = recv_up_to(c, 1 << 20)
        assert got.startswith(b"HTTP/1.1 200 OK\r\n") and b"\nprocess_open_fds " in got
        assert time.monotonic() - scraped < 5 + 3 * SLOW
    finally:
        for c in crowd:
            c.close()


def test_invalid_metrics_endpoint_and_busy_port(tmp_path, daemon_factory):
    backend = Echo()
    t = {"listen": {"address": "127.0.0.1", "port": free_port()}, "connect": {"address": "127.0.0.1", "port": backend.port}}
    cfg = write_config(tmp_path / "bad.json", {"tunnels": [t], "metrics": "9108"})
    r = subprocess.run([BIN, "--foreground", "--mono", "--config", cfg], capture_output=True, text=True, timeout=30 * SLOW)
    # Refused while the file is read, with the place of the value.
    assert r.returncode == 3, r.stderr
    assert (f'ABORTED: Failed to read configuration file: {cfg}.\n         Error: json: line 14, column 14 of file {cfg}: '
            'invalid endpoint for field "metrics": missing port; want "host:port" or "[IPv6 address]:port".') in r.stderr
    # A port already taken: a warning, and the tunnels run on.
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        d = daemon_factory(write_config(tmp_path / "busy.json", {"tunnels": [t], "metrics": f"127.0.0.1:{port}"}))
        d.wait_for(f"WARNING: Failed to start metrics endpoint 127.0.0.1:{port}.")
        assert "address already in use" in d.stderr
        wait_port(t["listen"]["port"])
        assert echo_through(t["listen"]["port"], b"abc") == b"abc"


# --- handshake failures ----------------------------------------------------------------------------

def client_context(certs, cert=None, **opts):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if cert:
        ctx.load_cert_chain(*certs["files"][cert])
    for k, v in opts.items():
        if k == "ciphers":
            ctx.set_ciphers(v)
        elif k == "alpn":
            ctx.set_alpn_protocols(v)
        else:
            setattr(ctx, k, v)
    return ctx


def tls_attempt(port, ctx):
    """A TLS client that also reads, since TLS 1.3 servers refuse a client certificate after the client's handshake."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=IO) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"ping")
                return s.recv(4)
    except (OSError, ssl.SSLError):
        return b""


def raw_attempt(port, data):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=IO) as c:
            if data:
                c.sendall(data)
            c.recv(100)
    except OSError:
        pass


def s_client_attempt(port, *args):
    subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost", *args],
                   input=b"", capture_output=True, timeout=30 * SLOW)


@pytest.mark.timeout(180)
def test_client_handshake_failures_have_their_reasons(daemon_factory, tmp_path, certs):
    backend = Echo()
    server = certs["files"]["server"]
    mport = free_port()

    def listen(**extra):
        l = {"address": "127.0.0.1", "port": free_port(), "certs": [{"cert": server[0], "key": server[1]}],
             "client-auth": "required", "ca": [certs["ca_file"]]}
        l.update(extra)
        return {"listen": l, "connect": {"address": "127.0.0.1", "port": backend.port}}

    main = listen()
    pinned = listen(**{"client-verify": "cert"})
    tls13 = listen(custom="minversion: tls1.3")
    alpn = listen(custom="nextprotos: h2")
    d = start(daemon_factory, tmp_path, [main, pinned, tls13, alpn], metrics=mport)
    p = main["listen"]["port"]
    cases = [
        (main, lambda: tls_attempt(p, client_context(certs)), "no_certificate"),
        (main, lambda: s_client_attempt(p, "-tls1_2"), "no_certificate"),
        (main, lambda: tls_attempt(p, client_context(certs, "stranger")), "certificate_untrusted"),
        (main, lambda: tls_attempt(p, client_context(certs, "expired")), "certificate_expired"),
        (pinned, lambda: tls_attempt(pinned["listen"]["port"], client_context(certs, "client")), "pin_mismatch"),
        (tls13, lambda: tls_attempt(tls13["listen"]["port"], client_context(
            certs, "client", maximum_version=ssl.TLSVersion.TLSv1_2)), "no_shared_version"),
        (main, lambda: tls_attempt(p, client_context(certs, "client", maximum_version=ssl.TLSVersion.TLSv1_2,
                                                     ciphers="AES256-SHA")), "no_shared_cipher"),
        (alpn, lambda: tls_attempt(alpn["listen"]["port"], client_context(certs, "client", alpn=["http/1.1"])),
         "no_shared_alpn"),
        (main, lambda: raw_attempt(p, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "not_tls"),
        (main, lambda: raw_attempt(p, bytes.fromhex("160301")), "peer_closed"),
    ]
    for i, (tunnel, attempt, reason) in enumerate(cases):
        lab = label(tunnel["listen"]["port"], backend.port)
        seen = len(records_of(d, "handshake", lab))
        attempt()
        rec = next_record(d, "handshake", lab, seen)
        assert (rec["side"], rec["reason"]) == ("client", reason), (i, rec)
        assert rec["error"]
    # None of them cost a dial: each left its handshake line and nothing else.
    assert backend.accepted == 0
    assert log_records(d, "dial") == [] and log_records(d, "conn") == []
    # A good client still gets through, and its line shows what TLS agreed on.
    assert tls_attempt(p, client_context(certs, "client", alpn=["h2"])) == b"ping"
    assert backend.accepted == 1
    f = next_record(d, "conn", label(p, backend.port), 0)
    assert f["tls_version"] == "TLSv1.3" and f["tls_cipher"].startswith("TLS_")
    assert f["sni"] == "localhost" and f["cert_subject"] == "CN=alice"
    assert "alpn" not in f and "backend_tls_version" not in f
    assert f["bytes_to_backend"] == "4" and f["bytes_to_client"] == "4"

    # The counters agree with the log, line for line.
    s = scrape(mport)
    logged = {}
    for r in log_records(d, "handshake"):
        r = dict(r)
        logged[(r["tunnel"], r["reason"])] = logged.get((r["tunnel"], r["reason"]), 0) + 1
    counted = {(dict(k)["tunnel"], dict(k)["reason"]): v for (name, k), v in s.items()
               if name == "ferrimond_handshake_failures_total" and v and ("side", "client") in k}
    assert counted == logged
    t0 = label(p, backend.port)
    assert sample(s, "ferrimond_connections_live", tunnel=t0) == 0
    assert sample(s, "ferrimond_connections_ended_total", tunnel=t0, end="client") == 1
    assert sample(s, "ferrimond_dial_failures_total", tunnel=t0) == 0
    assert "WARNING" not in d.stderr


@pytest.mark.timeout(180)
def test_backend_handshake_failures_have_their_reasons(daemon_factory, tmp_path, certs):
    def server_ctx(leaf="server", **opts):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*certs["files"][leaf])
        for k, v in opts.items():
            setattr(ctx, k, v)
        return ctx

    def requiring(version):
        ctx = server_ctx(minimum_version=version, maximum_version=version)
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(certs["ca_file"])
        return ctx

    backends = {
        "certificate_untrusted": (Echo(server_ctx("other_server")), {}),
        "certificate_expired": (Echo(server_ctx("expired_server")), {}),
        "name_mismatch": (Echo(server_ctx()), {"server-name": "elsewhere.example"}),
        "pin_mismatch": (Echo(server_ctx()), {"server-verify": "cert"}),
        "no_shared_version": (Echo(server_ctx(maximum_version=ssl.TLSVersion.TLSv1_2)), {"custom": "minversion: tls1.3"}),
        "not_tls": (Echo(answer=b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"), {}),
        "peer_closed": (Echo(close_at_once=True), {}),
        "handshake_timeout": (Echo(stall=True), {"timeout": 1}),
        # Refusals after the handshake: our certificate is missing, then not trusted (TLS 1.3 and 1.2).
        "no_certificate": (Echo(requiring(ssl.TLSVersion.TLSv1_3)), {}),
        "certificate_untrusted/1.3": (Echo(requiring(ssl.TLSVersion.TLSv1_3)), {"cert": "stranger"}),
        "certificate_untrusted/1.2": (Echo(requiring(ssl.TLSVersion.TLSv1_2)), {"cert": "stranger"}),
    }
    tunnels = []
    for reason, (backend, extra) in backends.items():
        c = {"address": "127.0.0.1", "port": backend.port, "timeout": 5, "tls": True, "ca": [certs["ca_file"]]}
        if "cert" in extra:
            crt, key = certs["files"][extra.pop("cert")]
            c["certs"] = [{"cert": crt, "key": key}]
        c.update(extra)
        tunnels.append({"listen": {"address": "127.0.0.1", "port": free_port()}, "connect": c})
    mport = free_port()
    d = start(daemon_factory, tmp_path, tunnels, metrics=mport)
    for reason, t in zip(backends, tunnels):
        lab = label(t["listen"]["port"], t["connect"]["port"])
        seen = len(records_of(d, "handshake", lab))
        with socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=IO) as c:
            c.sendall(b"ping")
            try:
                assert c.recv(4) == b""
            except ConnectionResetError:
                pass
        d.wait_for(f"WARNING: Failed to dial to backend server: {lab}.")
        rec = next_record(d, "handshake", lab, seen)
        assert (rec["side"], rec["reason"]) == ("backend", reason.split("/")[0]), rec
        # The log's error says what the warning says: the reason in words and the files used.
        if reason == "name_mismatch":
            assert ('name mismatch (hostname mismatch): expected "elsewhere.example", the certificate covers '
                    f'localhost') in rec["error"], rec
            assert rec["error"].endswith(f"; verified against CA file {certs['ca_file']}"), rec
        if reason == "pin_mismatch":
            assert rec["error"] == ("Failed to verify server certificate: no presented certificate matches the "
                                    f"pinned certificates of CA file {certs['ca_file']}"), rec
    # The refusals after a TLS 1.3 handshake carry the alert's text.
    warnings = d.stderr
    assert "Error: tls: tlsv13 alert certificate required." in warnings
    assert "Error: tls: tlsv1 alert unknown ca." in warnings
    assert "event=conn" not in d.stdout

    s = scrape(mport)
    for reason, t in zip(backends, tunnels):
        lab = label(t["listen"]["port"], t["connect"]["port"])
        lines = records_of(d, "handshake", lab)
        assert [r["reason"] for r in lines] == [reason.split("/")[0]]
        assert sample(s, "ferrimond_handshake_failures_total", tunnel=lab, side="backend",
                      reason=reason.split("/")[0]) == len(lines), reason
        assert sample(s, "ferrimond_dial_failures_total", tunnel=lab) == len(lines)
        assert sample(s, "ferrimond_connections_live", tunnel=lab) == 0


@pytest.mark.timeout(120)
@pytest.mark.parametrize("client_cert", [None, "stranger"])
def test_refusal_after_the_handshake_is_seen_whatever_comes_first(daemon_factory, tmp_path, certs, client_cert):
    """A TLS 1.3 backend refuses our certificate after our handshake is over and resets the connection
    (our last handshake bytes are unread): the client's bytes and end of stream may reach the daemon
    before or after that, and a write towards the backend then fails first. Each connection must
    still be one refusal with its reason, never a silent end."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*certs["files"]["server"])
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(certs["ca_file"])
    backend = Echo(ctx)
    c = {"address": "127.0.0.1", "port": backend.port, "timeout": 5, "tls": True, "ca": [certs["ca_file"]]}
    if client_cert:
        crt, key = certs["files"][client_cert]
        c["certs"] = [{"cert": crt, "key": key}]
    lport = free_port()
    d = start(daemon_factory, tmp_path, [{"listen": {"address": "127.0.0.1", "port": lport}, "connect": c}])
    lab = label(lport, backend.port)
    rounds = 30
    for i in range(rounds):
        with socket.create_connection(("127.0.0.1", lport), timeout=IO) as s:
            if i % 3 == 1:
                time.sleep(0.05)  # the refusal and the reset are there before the client's bytes
            try:
                if i % 3 != 2:
                    s.sendall(b"ping")
                s.shutdown(socket.SHUT_WR)
                assert s.recv(16) == b""
            except OSError:
                pass  # the daemon gave up on the pair already
    reason = "no_certificate" if client_cert is None else "certificate_untrusted"
    recs = []
    deadline = time.monotonic() + 10 * SLOW
    while time.monotonic() < deadline:
        recs = records_of(d, "handshake", lab)
        if len(recs) >= rounds:
            break
        time.sleep(0.05)
    assert len(recs) == rounds, d.stdout
    assert {(r["reason"], r["backend"]) for r in recs} == {(reason, f"127.0.0.1:{backend.port}")}
    assert "event=conn" not in d.stdout


@pytest.mark.timeout(60)
def test_a_client_cannot_lengthen_its_log_line(daemon_factory, tmp_path, certs):
    """An unverified client certificate ("client-auth": "any") with a subject of some 40 KB: its
    line shows the first 256 bytes and how much was cut."""
    key = pki.new_key()
    wordy = x509.Name([x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, f"{i:04d}" + "u" * 60) for i in range(600)]
                      + [x509.NameAttribute(NameOID.COMMON_NAME, "mallory")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(wordy).issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Nobody CA")])).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    crt, key_file = pki.Cert(cert, key).write(tmp_path, "wordy")
    backend = Echo()
    t = {"listen": {"address": "127.0.0.1", "port": free_port(), "certs": [{"cert": certs["files"]["server"][0],
                    "key": certs["files"]["server"][1]}], "client-auth": "any", "ca": [certs["ca_file"]]},
         "connect": {"address": "127.0.0.1", "port": backend.port}}
    d = start(daemon_factory, tmp_path, [t])
    lab = label(t["listen"]["port"], backend.port)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.load_cert_chain(crt, key_file)
    assert echo_through(t["listen"]["port"], b"ping", ctx) == b"ping"
    f = next_record(d, "conn", lab, 0)
    subject = f["cert_subject"]
    m = re.fullmatch(r"(.{256})\.\.\.\[(\d+) bytes cut\]", subject)
    assert m, subject
    assert "uuuu" in m.group(1) and 600 * 68 < 256 + int(m.group(2)) < 600 * 70
    line = next(line for line in d.stdout.splitlines() if "cert_subject=" in line)
    assert len(line) < 2048, len(line)


# --- time limits and stops ------------------------------------------------------------------------

@pytest.mark.timeout(60)
def test_time_limits_end_with_their_reasons(daemon_factory, tmp_path, certs):
    tls_backend, plain_backend = Echo(), Echo()
    server = certs["files"]["server"]
    tls = {"listen": {"address": "127.0.0.1", "port": free_port(), "certs": [{"cert": server[0], "key": server[1]}],
                      "handshake-timeout": 1},
           "connect": {"address": "127.0.0.1", "port": tls_backend.port}}
    plain = {"listen": {"address": "127.0.0.1", "port": free_port(), "idle-timeout": 1},
             "connect": {"address": "127.0.0.1", "port": plain_backend.port}}
    mport = free_port()
    d = start(daemon_factory, tmp_path, [tls, plain], metrics=mport)
    t_tls, t_plain = label(tls["listen"]["port"], tls_backend.port), label(plain["listen"]["port"], plain_backend.port)

    # A client that never starts its handshake is closed at the limit, with no dial.
    silent = socket.create_connection(("127.0.0.1", tls["listen"]["port"]), timeout=IO)
    idle = socket.create_connection(("127.0.0.1", plain["listen"]["port"]), timeout=IO)
    idle.sendall(b"x")
    assert idle.recv(1) == b"x"
    with silent, idle:
        rec = next_record(d, "handshake", t_tls, 0)
        assert (rec["side"], rec["reason"]) == ("client", "handshake_timeout"), rec
        assert "timed out" in rec["error"]
        assert silent.recv(1) == b""
        # The idle pair is closed by the sweep, both sides.
        rec = next_record(d, "conn", t_plain, 0)
        assert rec["end"] == "idle_timeout" and "error" not in rec, rec
        assert (rec["bytes_to_backend"], rec["bytes_to_client"]) == ("1", "1")
        assert idle.recv(1) == b""
    assert tls_backend.accepted == 0
    assert records_of(d, "dial", t_tls) == [] and records_of(d, "conn", t_tls) == []
    s = scrape(mport)
    assert sample(s, "ferrimond_handshake_failures_total", tunnel=t_tls, side="client",
                  reason="handshake_timeout") == 1
    assert sample(s, "ferrimond_dial_failures_total", tunnel=t_tls) == 0
    assert sample(s, "ferrimond_connections_ended_total", tunnel=t_plain, end="idle_timeout") == 1
    assert sample(s, "ferrimond_connections_live", tunnel=t_plain) == 0


@pytest.mark.timeout(60)
@pytest.mark.parametrize("drain", [0, 1])
def test_pairs_a_stop_cuts_end_as_stop(daemon_factory, tmp_path, drain):
    backend = Echo()
    lport, mport = free_port(), free_port()
    t = {"listen": {"address": "127.0.0.1", "port": lport}, "connect": {"address": "127.0.0.1", "port": backend.port}}
    cfg = {"tunnels": [t], "log-connections": True, "metrics": f"127.0.0.1:{mport}"}
    if drain:
        cfg["drain-timeout"] = drain
    d = daemon_factory(write_config(tmp_path / "config.json", cfg))
    wait_port(lport)
    wait_port(mport)
    lab = label(lport, backend.port)
    live = socket.create_connection(("127.0.0.1", lport), timeout=IO)
    with live:
        live.sendall(b"abc")
        assert live.recv(3) == b"abc"
        # A reload keeps the counters and their labels.
        d.proc.send_signal(signal.SIGHUP)
        d.wait_for("Reloaded the credentials of 1 tunnels.")
        s = scrape(mport)
        assert sample(s, "ferrimond_connections_accepted_total", tunnel=lab) == 1
        assert sample(s, "ferrimond_connections_live", tunnel=lab) == 1
        assert echo_through(lport, b"after reload") == b"after reload"
        next_record(d, "conn", lab, 0)
        assert sample(scrape(mport), "ferrimond_connections_accepted_total", tunnel=lab) == 2
        d.proc.send_signal(signal.SIGTERM)
        assert d.wait(10) == 0
    recs = records_of(d, "conn", lab)
    assert [r["end"] for r in recs] == ["client", "stop"], d.stdout
    assert (recs[-1]["bytes_to_backend"], recs[-1]["bytes_to_client"]) == ("3", "3")
    # What else the log's stream carries, as the manual lists it: blank lines, the version line
    # first, and the stop's line feed last; a reader keeps the lines that start with "time=".
    out = d.stdout.splitlines()
    assert [line for line in out if not line.startswith("time=")] == ["", out[1], "", ""], d.stdout
    assert out[1].startswith("Ferrimond (version ") and "=" not in out[1]
    assert d.stdout.endswith("\n\n")


# --- a log nobody reads ------------------------------------------------------------------------------

@pytest.mark.timeout(300)
def test_relaying_goes_on_while_nobody_reads_the_log(tmp_path):
    backend = Echo()
    lport, mport = free_port(), free_port()
    cfg = write_config(tmp_path / "config.json", {
        "log-connections": True, "metrics": f"127.0.0.1:{mport}",
        "tunnels": [{"listen": {"address": "127.0.0.1", "port": lport},
                     "connect": {"address": "127.0.0.1", "port": backend.port}}]})
    # Standard output is a pipe that is never read; standard error is collected as usual.
    proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", cfg], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        wait_port(lport)
        wait_port(mport)
        count = 0
        deadline = time.monotonic() + 120 * SLOW
        while time.monotonic() < deadline:
            for _ in range(200):
                assert echo_through(lport, b"still relaying") == b"still relaying"
                count += 1
            s = scrape(mport)
            if sample(s, "ferrimond_log_lines_dropped_total") > 0:
                break
        assert sample(s, "ferrimond_log_lines_dropped_total") > 0
        # Every connection went through.
        assert sample(s, "ferrimond_connections_accepted_total", tunnel=label(lport, backend.port)) == count
        # A large transfer still goes through at full length.
        big = b"z" * 2_000_000
        assert echo_through(lport, big) == big
    finally:
        proc.kill()
        proc.wait(timeout=10)


# --- certificate expiry ---------------------------------------------------------------------------

def not_after(cert):
    return int(cert.cert.not_valid_after.replace(tzinfo=datetime.timezone.utc).timestamp())


@pytest.mark.timeout(60)
def test_metrics_show_when_each_loaded_certificate_expires(daemon_factory, tmp_path):
    ca = pki.make_ca()
    other_ca = pki.make_ca("Other CA")
    pki.make_leaf(ca, valid=(-1, 40)).write(tmp_path, "server")
    pki.make_leaf(ca, cn="client", names=(), client=True, valid=(-1, 20)).write(tmp_path, "client")
    (tmp_path / "cas.crt").write_text(ca.cert_pem() + other_ca.cert_pem())
    mport, backend = free_port(), Echo()
    try:
        tls = {"listen": {"address": "127.0.0.1", "port": free_port(),
                          "certs": [{"cert": "server.crt", "key": "server.key"}], "ca": ["cas.crt"]},
               "connect": {"address": "127.0.0.1", "port": backend.port}}
        backend_tls = {"listen": {"address": "127.0.0.1", "port": free_port()},
                 "connect": {"address": "127.0.0.1", "port": backend.port, "tls": True, "ca": ["cas.crt"],
                             "certs": [{"cert": "client.crt", "key": "client.key"}]}}
        # A client certificate on a connect side without TLS is not used, and not shown.
        unused = {"listen": {"address": "127.0.0.1", "port": free_port()},
                  "connect": {"address": "127.0.0.1", "port": backend.port,
                              "certs": [{"cert": "client.crt", "key": "client.key"}]}}
        d = start(daemon_factory, tmp_path, [tls, backend_tls, unused], log=False, metrics=mport)
        name = "ferrimond_certificate_expiry_timestamp_seconds"
        samples = {k: v for k, v in scrape(mport).items() if k[0] == name}
        first, second = label(tls["listen"]["port"], backend.port), label(backend_tls["listen"]["port"], backend.port)
        expected = {
            (first, "listen", str(tmp_path / "server.crt")): not_after_file(tmp_path / "server.crt"),
            # The earliest of the file's certificates.
            (first, "listen", str(tmp_path / "cas.crt")): min(not_after(ca), not_after(other_ca)),
            (second, "connect", str(tmp_path / "client.crt")): not_after_file(tmp_path / "client.crt"),
            (second, "connect", str(tmp_path / "cas.crt")): min(not_after(ca), not_after(other_ca)),
        }
        got = {(dict(k[1])["tunnel"], dict(k[1])["side"], dict(k[1])["file"]): v for k, v in samples.items()}
        assert got == expected

        # A reload shows the certificate it loaded.
        pki.make_leaf(ca, valid=(-1, 90)).write(tmp_path, "server")
        d.proc.send_signal(signal.SIGHUP)
        d.wait_for("Reloaded the credentials of 3 tunnels.")
        samples = scrape(mport)
        assert sample(samples, name, tunnel=first, side="listen", file=str(tmp_path / "server.crt")) == \
            not_after_file(tmp_path / "server.crt")
        assert not_after_file(tmp_path / "server.crt") > expected[(first, "listen", str(tmp_path / "server.crt"))]
    finally:
        backend.close()


def not_after_file(path):
    out = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", str(path)], capture_output=True, text=True,
                         check=True, timeout=IO).stdout
    when = out.strip().split("=", 1)[1]
    return calendar.timegm(time.strptime(when, "%b %d %H:%M:%S %Y %Z"))


# --- timestamps -----------------------------------------------------------------------------------

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z "


@pytest.mark.timeout(60)
@pytest.mark.parametrize("on", [True, False])
def test_log_timestamps_start_every_status_and_log_line_on_a_pipe(daemon_factory, tmp_path, on):
    backend = Echo()
    try:
        t = {"listen": {"address": "127.0.0.1", "port": free_port()},
             "connect": {"address": "127.0.0.1", "port": backend.port}}
        # The same tunnel twice: whichever opens second fails, and the first relays.
        busy = {"listen": t["listen"], "connect": t["connect"]}
        path = write_config(tmp_path / "config.json",
                            {"log-connections": True, "log-timestamps": on, "tunnels": [t, busy]})
        d = daemon_factory(path)
        wait_listening(t["listen"]["port"])
        d.wait_for("address already in use")
        assert echo_through(t["listen"]["port"], b"stamped") == b"stamped"
        d.wait_for("event=conn", stream="stdout")
        prefix = STAMP if on else ""
        err = d.stderr.splitlines()
        assert re.fullmatch(prefix + r"SUCCESS: Start successfully\.", err[0]), err
        assert re.fullmatch(prefix + r"WARNING: Failed to start tunnel: <.*>\.", err[1]), err
        assert err[2].startswith("         Error: listen "), err
        [conn] = [line for line in d.stdout.splitlines() if "event=conn" in line]
        assert re.match(prefix + "time=", conn), conn
        shown = subprocess.run([BIN, "--showcfg", "--mono", "--config", path], capture_output=True, text=True,
                               timeout=IO).stdout
        assert f'    "log-timestamps": {"true" if on else "false"}\n' in shown
    finally:
        backend.close()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("header", [b"\r\n\r\n\x00\r\nQUIT\n\x20\x00\x00\x00", b"PROXY UNKNOWN\r\n"])
def test_a_header_without_addresses_logs_the_connections_own_client(daemon_factory, tmp_path, header):
    backend = Echo()
    try:
        t = {"listen": {"address": "127.0.0.1", "port": free_port(), "accept-proxy": True},
             "connect": {"address": "127.0.0.1", "port": backend.port}}
        d = daemon_factory(write_config(tmp_path / "config.json", {"log-connections": True, "tunnels": [t]}))
        wait_listening(t["listen"]["port"])
        with socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=IO) as c:
            own = c.getsockname()
            c.sendall(header + b"local")
            c.shutdown(socket.SHUT_WR)
            assert recv_up_to(c, 5) == b"local"
        rec = next_record(d, "conn", label(t["listen"]["port"], backend.port), 0)
        assert rec["client"] == f"{own[0]}:{own[1]}"
        assert rec["bytes_to_backend"] == "5"
    finally:
        backend.close()


@pytest.mark.timeout(120)
def test_log_file_is_reopened_on_sigusr1_without_losing_or_repeating_a_line(daemon_factory, tmp_path):
    """A rotation under load: rename the file, SIGUSR1, and every connection's line is in exactly one of
    the two files."""
    backend = Echo()
    port = free_port()
    log = tmp_path / "conn.log"
    cfg = {"log-connections": True, "log-file": "conn.log",
           "tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                        "connect": {"address": "127.0.0.1", "port": backend.port}}]}
    d = daemon_factory(write_config(tmp_path / "config.json", cfg))
    wait_port(port)
    sent = []
    try:
        for i in range(300):
            with socket.create_connection(("127.0.0.1", port), timeout=IO) as s:
                s.sendall(b"x" * (i + 1))
                assert recv_up_to(s, i + 1) == b"x" * (i + 1)
                sent.append(i + 1)
            if i == 150:
                log.rename(tmp_path / "conn.log.1")
                d.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 10 * SLOW

        def lines():
            files = [tmp_path / "conn.log.1", log]
            return [line for f in files if f.exists() for line in f.read_text().splitlines()
                    if "event=conn" in line and f"tunnel=\"<127.0.0.1:{port}" in line]
        while len(lines()) < len(sent) and time.monotonic() < deadline:
            time.sleep(0.05)
        got = sorted(int(dict(logfmt(line))["bytes_to_backend"]) for line in lines())
        assert got == sent, got[:5]
        assert log.exists() and "event=conn" in log.read_text()
        assert "event=conn" not in d.stdout
        assert d.proc.poll() is None
    finally:
        backend.close()
