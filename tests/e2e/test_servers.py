"""Black-box tests of several backend servers behind one tunnel: failover, balancing, passive and
active health, fail-open, reloads, and what the log, the metrics and --check say of each server."""
import signal
import socket
import ssl
import time
import urllib.request

import pytest

import pki
from conftest import SLOW, ThreadedServer, echo_until_closed, free_port, run, wait_listening, write_config
from test_observe import logfmt
from test_tunnel import blackhole_backend

IO = 5 * SLOW


class Counting(ThreadedServer):
    """An echo backend that counts its accepts and holds its connections open until closed."""

    def __init__(self, ctx=None):
        self.ctx = ctx
        self.live = 0
        super().__init__()

    def handle(self, raw):
        self.live += 1
        raw.settimeout(30 * SLOW)
        try:
            s = self.ctx.wrap_socket(raw, server_side=True) if self.ctx else raw
            with s:
                echo_until_closed(s)
        except (OSError, ssl.SSLError):
            pass
        finally:
            self.live -= 1


def refused_port():
    """A loopback port nothing listens on (claimed, so no other test takes it)."""
    return free_port()


def until(cond, what, timeout=10):
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def tunnel(listen, first, servers, **connect):
    c = {"address": "127.0.0.1", "port": first, "servers": [f"127.0.0.1:{p}" for p in servers]}
    c.update(connect)
    return {"listen": {"address": "127.0.0.1", "port": listen}, "connect": c}


def start(daemon_factory, tmp_path, t, **top):
    cfg = {"tunnels": [t], **top}
    path = write_config(tmp_path / "c.json", cfg)
    d = daemon_factory(path)
    wait_listening(t["listen"]["port"])
    return d, path


def exchange(port, payload=b"ping"):
    """Sends payload through the tunnel and returns what came back (b"" when the client was closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO) as c:
        c.sendall(payload)
        got = b""
        while len(got) < len(payload):
            try:
                chunk = c.recv(65536)
            except ConnectionResetError:  # closed with the payload unread
                break
            if not chunk:
                break
            got += chunk
        return got


def label(listen, first):
    return f"<127.0.0.1:{listen} -> 127.0.0.1:{first}>"


@pytest.mark.timeout(60)
def test_a_refusing_server_fails_over_is_marked_down_after_three_and_then_costs_no_dial(tmp_path, daemon_factory):
    dead, live, port = refused_port(), Counting(), free_port()
    d, _ = start(daemon_factory, tmp_path, tunnel(port, dead, [live.port]), **{"log-connections": True})
    for i in range(3):
        assert exchange(port) == b"ping"
    name = label(port, dead)
    until(lambda: f"Backend server 127.0.0.1:{dead} of tunnel {name} is down." in d.stderr, "the down line")
    assert d.stderr.count(f"WARNING: Failed to dial to backend server: {name}.") == 3
    assert d.stderr.count(f"connect 127.0.0.1:{dead}: connection refused") == 3
    # Down: the next clients go straight to the live server, with no dial of the dead one.
    for i in range(5):
        assert exchange(port) == b"ping"
    assert live.accepted == 8
    assert d.stderr.count("Failed to dial to backend server") == 3
    assert d.stderr.count("is down.") == 1
    assert "All backend servers" not in d.stderr
    # The log names the server each pair used.
    until(lambda: d.stdout.count("event=conn") >= 8, "eight connection lines")
    closes = [dict(logfmt(l)) for l in d.stdout.splitlines() if "event=conn" in l]
    assert {r["backend"] for r in closes} == {f"127.0.0.1:{live.port}"}


@pytest.mark.timeout(60)
def test_a_server_that_times_out_fails_over_within_the_timeout(tmp_path, daemon_factory):
    srv, fillers = blackhole_backend()
    live, port = Counting(), free_port()
    d, _ = start(daemon_factory, tmp_path, tunnel(port, srv.getsockname()[1], [live.port], timeout=1))
    t0 = time.monotonic()
    assert exchange(port) == b"ping"
    assert 0.5 < time.monotonic() - t0 < 10 * SLOW
    assert "timed out after 1 s" in d.stderr
    assert live.accepted == 1
    srv.close()
    for f in fillers:
        f.close()


@pytest.fixture(scope="module")
def pkis():
    good = pki.make_ca("Servers CA")
    other = pki.make_ca("Other CA")
    return good, pki.make_leaf(good), pki.make_leaf(other)


@pytest.mark.timeout(60)
def test_a_server_that_fails_verification_fails_over(tmp_path, daemon_factory, pkis):
    ca, good_leaf, other_leaf = pkis

    def ctx(leaf, name):
        c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        c.load_cert_chain(*leaf.write(tmp_path, name))
        return c

    wrong, right, port = Counting(ctx(other_leaf, "wrong")), Counting(ctx(good_leaf, "right")), free_port()
    (tmp_path / "ca.crt").write_text(ca.cert_pem())
    t = tunnel(port, wrong.port, [right.port], tls=True, ca=[str(tmp_path / "ca.crt")], **{"server-name": "localhost"})
    d, _ = start(daemon_factory, tmp_path, t)
    assert exchange(port) == b"ping"
    until(lambda: "failed to verify certificate" in d.stderr, "the verification failure")
    assert d.stderr.count("Failed to dial to backend server") == 1
    until(lambda: right.accepted == 1 and wrong.accepted == 1, "one handshake on each server")
    # Two more failures mark it down; then it is not dialled at all (it accepts no more).
    for _ in range(2):
        assert exchange(port) == b"ping"
    d.wait_for(f"Backend server 127.0.0.1:{wrong.port} of tunnel {label(port, wrong.port)} is down.")
    for _ in range(4):
        assert exchange(port) == b"ping"
    assert wrong.accepted == 3 and right.accepted == 7
    assert d.stderr.count("Failed to dial to backend server") == 3


@pytest.mark.timeout(60)
def test_round_robin_spreads_thirty_connections_evenly(tmp_path, daemon_factory):
    servers, port = [Counting() for _ in range(3)], free_port()
    start(daemon_factory, tmp_path, tunnel(port, servers[0].port, [s.port for s in servers[1:]], balance="round-robin"))
    for i in range(30):
        assert exchange(port, b"x%d" % i) == b"x%d" % i
    assert [s.accepted for s in servers] == [10, 10, 10]


@pytest.mark.timeout(60)
def test_least_connections_fills_the_idle_server_first(tmp_path, daemon_factory):
    a, b, port, mport = Counting(), Counting(), free_port(), free_port()
    start(daemon_factory, tmp_path, tunnel(port, a.port, [b.port], balance="least-connections"),
          metrics=f"127.0.0.1:{mport}")
    wait_listening(mport)
    held = []

    def live_on_a():
        with urllib.request.urlopen(f"http://127.0.0.1:{mport}/metrics", timeout=IO) as r:
            for line in r.read().decode().splitlines():
                if line.startswith("ferrimond_server_connections_live") and f':{a.port}"' in line:
                    return int(line.split()[-1])

    def hold():
        c = socket.create_connection(("127.0.0.1", port), timeout=IO)
        c.sendall(b"hi")
        assert c.recv(2) == b"hi"  # the pair is up: the server counts it
        held.append(c)

    hold()  # a tie: the first server
    assert (a.accepted, b.accepted) == (1, 0)
    hold()  # the idle one
    assert (a.accepted, b.accepted) == (1, 1)
    hold()  # a tie again
    hold()
    assert (a.accepted, b.accepted) == (2, 2)
    held[0].close()
    held[2].close()
    until(lambda: live_on_a() == 0, "the first server's pairs to end")
    hold()
    hold()
    assert (a.accepted, b.accepted) == (4, 2)
    for c in held:
        c.close()


@pytest.mark.timeout(60)
def test_a_down_server_comes_back_after_the_backoff(tmp_path, daemon_factory):
    first, other, port = refused_port(), Counting(), free_port()
    d, _ = start(daemon_factory, tmp_path, tunnel(port, first, [other.port]))
    for _ in range(3):
        assert exchange(port) == b"ping"
    until(lambda: "is down." in d.stderr, "the down line")
    back = Counting.__new__(Counting)
    back.ctx, back.live = None, 0
    ThreadedServer.__init__(back, port=first)
    # Until the back-off (2 s) has passed the first server gets no dial; then one client's trial
    # dial finds it up, and failover sends the clients to it again.
    t0 = time.monotonic()
    until(lambda: exchange(port) == b"ping" and back.accepted > 0, "the trial dial")
    assert time.monotonic() - t0 > 1.0
    d.wait_for(f"Backend server 127.0.0.1:{first} of tunnel {label(port, first)} is up again.")
    before = other.accepted
    for _ in range(3):
        assert exchange(port) == b"ping"
    assert other.accepted == before
    back.close()


@pytest.mark.timeout(60)
def test_active_checks_mark_a_silent_server_down_and_up_without_clients(tmp_path, daemon_factory):
    first, other, port = refused_port(), Counting(), free_port()
    d, _ = start(daemon_factory, tmp_path, tunnel(port, first, [other.port], **{"health-check": 1}))
    d.wait_for(f"Backend server 127.0.0.1:{first} of tunnel {label(port, first)} is down.", timeout=15)
    assert "Failed to dial" not in d.stderr
    until(lambda: other.accepted >= 3, "checks of the live server")
    assert "of tunnel" in d.stderr and d.stderr.count("is down.") == 1
    # No client dial goes to the down server, with checks there are no trial dials either.
    assert exchange(port) == b"ping"
    assert "Failed to dial" not in d.stderr
    back = Counting.__new__(Counting)
    back.ctx, back.live = None, 0
    ThreadedServer.__init__(back, port=first)
    d.wait_for(f"Backend server 127.0.0.1:{first} of tunnel {label(port, first)} is up again.", timeout=15)
    until(lambda: exchange(port) == b"ping" and back.accepted > 1, "a client on the first server again")
    back.close()


@pytest.mark.timeout(60)
def test_all_servers_down_every_dial_still_tries_each_and_one_warning(tmp_path, daemon_factory):
    a, b, port = refused_port(), refused_port(), free_port()
    d, _ = start(daemon_factory, tmp_path, tunnel(port, a, [b]))
    for n in range(1, 6):
        assert exchange(port) == b""
        until(lambda: d.stderr.count("Failed to dial to backend server") == 2 * n, f"{2 * n} dial failures")
    assert d.stderr.count(f"connect 127.0.0.1:{a}: connection refused") == 5
    assert d.stderr.count(f"connect 127.0.0.1:{b}: connection refused") == 5
    assert d.stderr.count(f"WARNING: All backend servers of tunnel {label(port, a)} are down") == 1
    assert d.stderr.count("is down.") == 2


@pytest.mark.timeout(60)
def test_a_reload_that_removes_a_server_keeps_its_live_pair(tmp_path, daemon_factory):
    a, b, port = Counting(), Counting(), free_port()
    t = tunnel(port, a.port, [b.port], balance="round-robin")
    d, path = start(daemon_factory, tmp_path, t)
    first = socket.create_connection(("127.0.0.1", port), timeout=IO)
    second = socket.create_connection(("127.0.0.1", port), timeout=IO)
    for c in (first, second):
        c.sendall(b"hi")
        assert c.recv(2) == b"hi"
    assert (a.accepted, b.accepted) == (1, 1)
    t["connect"]["servers"] = []
    write_config(path, {"tunnels": [t]})
    d.proc.send_signal(signal.SIGHUP)
    d.wait_for("Reloaded the credentials of 1 tunnels.")
    for _ in range(4):
        assert exchange(port) == b"ping"
    assert (a.accepted, b.accepted) == (5, 1)
    # The pair on the removed server still moves bytes both ways.
    second.sendall(b"still here")
    assert second.recv(10) == b"still here"
    first.close()
    second.close()


@pytest.mark.timeout(60)
def test_metrics_have_a_series_per_server(tmp_path, daemon_factory):
    from prometheus_client.parser import text_string_to_metric_families
    dead, live, port, mport = refused_port(), Counting(), free_port(), free_port()
    d, _ = start(daemon_factory, tmp_path, tunnel(port, dead, [live.port]), metrics=f"127.0.0.1:{mport}")
    wait_listening(mport)
    held = socket.create_connection(("127.0.0.1", port), timeout=IO)
    held.sendall(b"hi")
    assert held.recv(2) == b"hi"
    for _ in range(2):
        assert exchange(port) == b"ping"
    until(lambda: "is down." in d.stderr, "the down line")
    dead_s, live_s = f"127.0.0.1:{dead}", f"127.0.0.1:{live.port}"

    def scrape():
        with urllib.request.urlopen(f"http://127.0.0.1:{mport}/metrics", timeout=IO) as r:
            text = r.read().decode()
        got = {}
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                if "server" in s.labels:
                    assert s.labels["tunnel"] == label(port, dead)
                    got[(s.name, s.labels["server"])] = s.value
        return got

    # The exchanges' pairs end in the daemon a moment after their clients have their answers.
    until(lambda: scrape()[("ferrimond_server_connections_live", live_s)] == 1, "the held pair alone")
    got = scrape()
    assert got[("ferrimond_server_up", dead_s)] == 0
    assert got[("ferrimond_server_up", live_s)] == 1
    assert got[("ferrimond_server_dial_failures_total", dead_s)] == 3
    assert got[("ferrimond_server_dial_failures_total", live_s)] == 0
    assert got[("ferrimond_server_connections_live", live_s)] == 1
    assert got[("ferrimond_server_connections_live", dead_s)] == 0
    held.close()


def test_metrics_of_a_tunnel_without_servers_have_no_server_series(tmp_path, daemon_factory):
    backend, port, mport = Counting(), free_port(), free_port()
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                        "connect": {"address": "127.0.0.1", "port": backend.port}}],
           "metrics": f"127.0.0.1:{mport}"}
    daemon_factory(write_config(tmp_path / "c.json", cfg))
    wait_listening(mport)
    with urllib.request.urlopen(f"http://127.0.0.1:{mport}/metrics", timeout=IO) as r:
        assert "ferrimond_server_" not in r.read().decode()


@pytest.mark.timeout(60)
def test_check_dials_every_server(tmp_path):
    live, dead, dead2 = Counting(), refused_port(), refused_port()
    path = write_config(tmp_path / "c.json", {"tunnels": [tunnel(free_port(), live.port, [dead])]})
    r = run(["--check", "--mono", "--config", path])
    assert r.returncode == 0, r.stderr
    warnings = [l for l in r.stderr.splitlines() if l.startswith("WARNING")]
    assert len(warnings) == 1 and f"backend 127.0.0.1:{dead}" in warnings[0], r.stderr
    assert "connection refused" in warnings[0]
    assert live.accepted == 1
    # None answering is an error, one for each server.
    path = write_config(tmp_path / "c.json", {"tunnels": [tunnel(free_port(), dead2, [dead])]})
    r = run(["--check", "--mono", "--config", path])
    assert r.returncode != 0
    errors = [l for l in r.stderr.splitlines() if l.startswith("ERROR")]
    assert len(errors) == 2, r.stderr
    assert f"backend 127.0.0.1:{dead2}" in errors[0] and f"backend 127.0.0.1:{dead}" in errors[1]
