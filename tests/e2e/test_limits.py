"""Limits and lifecycle: handshake before dial and its time limit, idle and connection limits, reload on
SIGHUP, the graceful stop and the service manager's notifications."""
import os
import signal
import socket
import ssl
import time

import pytest

import pki
from conftest import EchoServer, SLOW, free_port, recv_up_to, run, wait_port, write_config

IO_TIMEOUT = 5 * SLOW


@pytest.fixture
def echo():
    """A plain TCP echo backend that counts the connections it accepted."""
    srv = EchoServer()
    yield srv
    srv.close()


@pytest.fixture(scope="module")
def pki_set():
    ca = pki.make_ca("Limits CA")
    return {
        "ca": ca,
        "server": pki.make_leaf(ca, cn="first server"),
        "renewed": pki.make_leaf(ca, cn="renewed server"),
        "client": pki.make_leaf(ca, cn="client", names=(), client=True),
    }


def start(daemon_factory, tmp_path, tunnels, env=None, **top):
    cfg = write_config(tmp_path / "config.json", {"tunnels": tunnels, **top})
    d = daemon_factory(cfg, env=env)
    for t in tunnels:
        wait_port(t["listen"]["port"])
    return d


def tunnel(backend_port, **listen):
    return {"listen": {"address": "127.0.0.1", "port": free_port(), **listen},
            "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5}}


def tls_tunnel(tmp_path, pki_set, backend_port, **listen):
    crt, key = pki_set["server"].write(tmp_path, "server")
    return tunnel(backend_port, certs=[{"cert": crt, "key": key}], **listen)


def client_ctx(pki_set, cert=None, tmp_path=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cadata=pki_set["ca"].cert_pem())
    if cert is not None:
        ctx.load_cert_chain(*cert.write(tmp_path, "client"))
    return ctx


def connect(port, ctx=None, **wrap):
    raw = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    return ctx.wrap_socket(raw, server_hostname="localhost", **wrap) if ctx else raw


def echoes(s, payload=b"ping"):
    s.sendall(payload)
    got = recv_up_to(s, len(payload))
    return got == payload


def closed_within(s, seconds):
    """Seconds until the peer closed s (None when it stayed open for `seconds`)."""
    began = time.monotonic()
    s.settimeout(seconds)
    try:
        data = s.recv(1)
    except socket.timeout:
        return None
    except (OSError, ssl.SSLError):
        data = b""
    assert data == b"", "the tunnel sent bytes nobody asked for"
    return time.monotonic() - began


def peer_cn(port, pki_set):
    with connect(port, client_ctx(pki_set)) as s:
        subject = dict(x[0] for x in s.getpeercert()["subject"])
        return subject["commonName"]


# --- handshake before dial -------------------------------------------------------------------------

@pytest.mark.timeout(90)
def test_clients_that_fail_or_never_start_the_handshake_cost_no_backend(daemon_factory, tmp_path, pki_set, echo):
    ca = tmp_path / "ca.pem"
    ca.write_text(pki_set["ca"].cert_pem())
    t = tls_tunnel(tmp_path, pki_set, echo.port, **{"client-auth": "required", "ca": [str(ca)],
                                                                  "handshake-timeout": 2})
    start(daemon_factory, tmp_path, [t])
    port = t["listen"]["port"]
    silent = [connect(port) for _ in range(20)]
    for _ in range(20):
        # Without a certificate the handshake fails (TLS 1.3 reports it at the first read).
        try:
            with connect(port, client_ctx(pki_set)) as s:
                assert not echoes(s)
        except (OSError, ssl.SSLError):
            pass
    for s in silent:
        assert closed_within(s, 10 * SLOW) is not None
        s.close()
    assert echo.accepted == 0
    with connect(port, client_ctx(pki_set, pki_set["client"], tmp_path)) as s:
        assert echoes(s)
    assert echo.accepted == 1


@pytest.mark.timeout(60)
def test_a_silent_tls_client_is_closed_after_the_handshake_timeout(daemon_factory, tmp_path, pki_set, echo):
    t = tls_tunnel(tmp_path, pki_set, echo.port, **{"handshake-timeout": 1})
    start(daemon_factory, tmp_path, [t])
    with connect(t["listen"]["port"]) as s:
        after = closed_within(s, 10 * SLOW)
    assert after is not None and 0.8 <= after < 5 * SLOW
    # A client that does its handshake in time is served as always.
    with connect(t["listen"]["port"], client_ctx(pki_set)) as s:
        assert echoes(s)


# --- configuration -----------------------------------------------------------------------------------

def test_new_keys_are_displayed_only_when_written(tmp_path):
    base = {"listen": {"address": "127.0.0.1", "port": 8443}, "connect": {"address": "127.0.0.1", "port": 80}}
    plain = write_config(tmp_path / "plain.json", {"tunnels": [base]})
    out = run(["--showcfg", "--mono", "--config", plain]).stdout
    for key in ("handshake-timeout", "idle-timeout", "max-connections", "drain-timeout"):
        assert key not in out

    written = {"tunnels": [{**base, "listen": {**base["listen"], "HANDSHAKE-TIMEOUT": 60, "idle-timeout": 0,
                                               "max-connections": 5}}], "drain-timeout": 3}
    r = run(["--showcfg", "--mono", "--config", write_config(tmp_path / "set.json", written)])
    assert r.returncode == 0, r.stderr
    for line in ('"handshake-timeout": 60', '"idle-timeout": 0', '"max-connections": 5', '"drain-timeout": 3'):
        assert line in r.stdout


@pytest.mark.parametrize("key,value,kind", [
    ("handshake-timeout", -1, "must be 0 or more"),
    ("idle-timeout", "10", "string"),
    ("max-connections", 2.5, "not a whole number"),
    ("drain-timeout", -5, "must be 0 or more"),
])
def test_invalid_values_are_configuration_errors(tmp_path, key, value, kind):
    t = {"listen": {"address": "127.0.0.1", "port": 8443}, "connect": {"address": "127.0.0.1", "port": 80}}
    cfg = {"tunnels": [t]}
    if key == "drain-timeout":
        cfg[key] = value
    else:
        t["listen"][key] = value
    path = write_config(tmp_path / "bad.json", cfg)
    for mode in (["--showcfg"], ["--foreground"]):
        r = run([*mode, "--mono", "--config", path])
        assert r.returncode == 3, r.stderr
        assert "configuration file" in r.stderr and key in r.stderr and kind in r.stderr


# --- idle and connection limits ----------------------------------------------------------------------

@pytest.mark.timeout(60)
def test_idle_pairs_are_closed_and_busy_ones_are_not(daemon_factory, tmp_path, pki_set, echo):
    plain = tunnel(echo.port, **{"idle-timeout": 2})
    tls = tls_tunnel(tmp_path, pki_set, echo.port, **{"idle-timeout": 2})
    start(daemon_factory, tmp_path, [plain, tls])
    busy = connect(plain["listen"]["port"])
    idle = connect(plain["listen"]["port"])
    # A clean close_notify: a ragged end would raise here.
    idle_tls = connect(tls["listen"]["port"], client_ctx(pki_set), suppress_ragged_eofs=False)
    assert echoes(idle) and echoes(idle_tls) and echoes(busy)
    began = time.monotonic()
    while time.monotonic() - began < 5:
        assert echoes(busy, b"x")
        time.sleep(0.5)
    assert closed_within(idle, 1) == pytest.approx(0, abs=0.5)
    assert closed_within(idle_tls, 1) == pytest.approx(0, abs=0.5)
    assert echoes(busy)
    for s in (busy, idle, idle_tls):
        s.close()


@pytest.mark.timeout(60)
def test_max_connections_hold_the_rest_in_the_backlog(daemon_factory, tmp_path, echo):
    t = tunnel(echo.port, **{"max-connections": 5})
    d = start(daemon_factory, tmp_path, [t])
    # The start's check that the port listens made one backend connection.
    deadline = time.monotonic() + IO_TIMEOUT
    while echo.accepted < 1 and time.monotonic() < deadline:
        time.sleep(0.02)
    probes = echo.accepted
    first = [connect(t["listen"]["port"]) for _ in range(5)]
    assert all(echoes(s) for s in first)
    waiting = [connect(t["listen"]["port"]) for _ in range(5)]
    for s in waiting:
        s.sendall(b"ping")
        s.settimeout(0.3)
        with pytest.raises(socket.timeout):
            s.recv(4)
    assert echo.accepted == probes + 5
    for s in first:
        s.close()
    for s in waiting:
        s.settimeout(IO_TIMEOUT)
        assert s.recv(4) == b"ping"
        assert echoes(s)
    for s in waiting:
        s.close()
    d.wait_for("is below its limit of 5 connections again.")
    time.sleep(0.3)
    assert d.stderr.count("reached its limit of 5 connections") == 1
    assert d.stderr.count("below its limit") == 1
    with connect(t["listen"]["port"]) as s:
        assert echoes(s)


# --- reload --------------------------------------------------------------------------------------------

@pytest.mark.timeout(60)
def test_sighup_renews_certificates_for_new_clients_only(daemon_factory, tmp_path, pki_set, echo):
    t = tls_tunnel(tmp_path, pki_set, echo.port)
    d = start(daemon_factory, tmp_path, [t])
    port = t["listen"]["port"]
    assert peer_cn(port, pki_set) == "first server"
    before = connect(port, client_ctx(pki_set))
    assert echoes(before)

    pki_set["renewed"].write(tmp_path, "server")
    d.proc.send_signal(signal.SIGHUP)
    d.wait_for("SUCCESS: Reloaded the credentials of 1 tunnels.")
    assert peer_cn(port, pki_set) == "renewed server"
    assert echoes(before)

    (tmp_path / "server.key").write_text("-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n")
    d.proc.send_signal(signal.SIGHUP)
    d.wait_for("the previous credentials stay in use")
    assert str(tmp_path / "server.key") in d.stderr
    assert d.stderr.count("SUCCESS: Reloaded") == 1
    assert peer_cn(port, pki_set) == "renewed server"
    assert echoes(before)
    before.close()
    assert d.proc.poll() is None


@pytest.mark.timeout(60)
def test_sighup_starts_added_and_stops_removed_tunnels(daemon_factory, tmp_path, echo):
    a, b = tunnel(echo.port), tunnel(echo.port)
    d = start(daemon_factory, tmp_path, [a])
    write_config(tmp_path / "config.json", {"tunnels": [b]})
    d.proc.send_signal(signal.SIGHUP)
    d.wait_for("SUCCESS: Reloaded the configuration: 1 tunnels started, 1 stopped, 0 changed, 0 unchanged.")
    wait_port(b["listen"]["port"])
    with connect(b["listen"]["port"]) as s:
        assert echoes(s)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", a["listen"]["port"]), timeout=1).close()
        except (ConnectionRefusedError, ConnectionResetError):
            break
        assert time.monotonic() < deadline, "the removed tunnel's listener stayed open"
        time.sleep(0.05)


# --- stopping ------------------------------------------------------------------------------------------

@pytest.mark.timeout(60)
def test_drain_lets_live_pairs_finish_and_refuses_new_clients(daemon_factory, tmp_path, echo):
    t = tunnel(echo.port)
    d = start(daemon_factory, tmp_path, [t], **{"drain-timeout": 10})
    live = connect(t["listen"]["port"])
    assert echoes(live)
    d.proc.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + 5
    while True:
        try:
            socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=1).close()
        except (ConnectionRefusedError, ConnectionResetError):
            # Refused once the listener is closed; reset when it closes with the probe in its backlog.
            break
        assert time.monotonic() < deadline, "the listener stayed open"
        time.sleep(0.05)
    assert echoes(live, b"x" * 100000)
    assert d.proc.poll() is None
    live.close()
    assert d.wait(5) == 0
    assert d.stdout.endswith("\n")


@pytest.mark.timeout(60)
def test_drain_ends_at_its_limit_or_on_a_second_signal(daemon_factory, tmp_path, echo):
    t = tunnel(echo.port)
    d = start(daemon_factory, tmp_path, [t], **{"drain-timeout": 1})
    live = connect(t["listen"]["port"])
    assert echoes(live)
    began = time.monotonic()
    d.proc.send_signal(signal.SIGTERM)
    assert d.wait(10) == 0
    assert 0.8 <= time.monotonic() - began < 5 * SLOW
    live.close()

    t = tunnel(echo.port)
    d = start(daemon_factory, tmp_path, [t], **{"drain-timeout": 60})
    live = connect(t["listen"]["port"])
    assert echoes(live)
    d.proc.send_signal(signal.SIGTERM)
    time.sleep(0.3)
    assert d.proc.poll() is None
    d.proc.send_signal(signal.SIGINT)
    assert d.wait(5) == 0
    assert d.stdout.endswith("\n")
    live.close()


# --- service manager -------------------------------------------------------------------------------------

@pytest.mark.timeout(60)
def test_notifications_reach_the_notify_socket(daemon_factory, tmp_path, echo):
    path = str(tmp_path / "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(IO_TIMEOUT)
    t = tunnel(echo.port)
    d = start(daemon_factory, tmp_path, [t], env={**os.environ, "NOTIFY_SOCKET": path})

    def expect(prefix):
        msg = sock.recv(4096).decode()
        assert msg.startswith(prefix), msg
        return msg

    expect("READY=1")
    d.proc.send_signal(signal.SIGHUP)
    assert "MONOTONIC_USEC=" in expect("RELOADING=1")
    expect("READY=1")
    d.proc.send_signal(signal.SIGTERM)
    expect("STOPPING=1")
    assert d.wait() == 0
    sock.close()
