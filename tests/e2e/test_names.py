"""Black-box tests of tunnel names (connection log, metrics, --check, --showcfg, value errors) and of
clients that go without a byte (a balancer's health check): counted as no_data, never logged."""
import re
import socket
import ssl
import struct
import time
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

import pki
from conftest import SLOW, EchoServer, free_port, recv_up_to, run, wait_port, write_config

IO = 5 * SLOW


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=IO) as r:
        text = r.read().decode()
    samples = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return text, samples


def sample(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


def log_lines(d, event):
    """The connection log's lines of one event, each as a dict (values without quotes)."""
    out = []
    for line in d.stdout.splitlines():
        if f" event={event} " in line:
            out.append({k: v.strip('"') for k, v in re.findall(r'([a-z_]+)=("(?:[^"\\]|\\.)*"|\S*)', line)})
    return out


def wait_until(what, check):
    deadline = time.monotonic() + 10 * SLOW
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def label(listen_port, connect_port):
    return f"<127.0.0.1:{listen_port} -> 127.0.0.1:{connect_port}>"


def close_without_a_byte(port, reset=False, before=b""):
    """A health check: connect, maybe send `before` (a PROXY header), then end (or reset) the connection."""
    s = socket.create_connection(("127.0.0.1", port), timeout=IO)
    if before:
        s.sendall(before)
    if reset:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


# A PROXY v2 header with the LOCAL command and no addresses, as HAProxy's check-send-proxy sends it.
PROXY_V2_LOCAL = b"\r\n\r\n\x00\r\nQUIT\n" + bytes([0x20, 0x00, 0x00, 0x00])


@pytest.fixture(scope="module")
def server_cert(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    return pki.make_leaf(pki.make_ca()).write(d, "server")


def tls_client(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=IO) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(b"ping")
            return recv_up_to(s, 4)


@pytest.mark.timeout(60)
def test_names_label_the_log_the_metrics_and_the_showcfg(daemon_factory, tmp_path, server_cert):
    backend, second = EchoServer(), EchoServer()
    named, unnamed, tls, gone, dead, mport = (free_port() for _ in range(6))
    cfg = write_config(tmp_path / "config.json", {
        "log-connections": True, "metrics": f"127.0.0.1:{mport}",
        "tunnels": [
            {"name": "web-eu.1", "listen": {"address": "127.0.0.1", "port": named},
             "connect": {"address": "127.0.0.1", "port": backend.port, "servers": [f"127.0.0.1:{second.port}"]}},
            {"listen": {"address": "127.0.0.1", "port": unnamed},
             "connect": {"address": "127.0.0.1", "port": backend.port}},
            {"listen": {"address": "127.0.0.1", "port": tls, "certs": [{"cert": server_cert[0], "key": server_cert[1]}]},
             "connect": {"address": "127.0.0.1", "port": backend.port}, "Name": "TLS_front"},
            {"name": "gone", "listen": {"address": "127.0.0.1", "port": gone},
             "connect": {"address": "127.0.0.1", "port": dead}},
        ]})
    d = daemon_factory(cfg)
    for port in (named, unnamed, tls, gone, mport):
        wait_port(port)
    for port in (named, unnamed):
        with socket.create_connection(("127.0.0.1", port), timeout=IO) as c:
            c.sendall(b"hello")
            assert recv_up_to(c, 5) == b"hello"
    assert tls_client(tls) == b"ping"
    # A handshake failure names the tunnel the same way.
    with socket.create_connection(("127.0.0.1", tls), timeout=IO) as c:
        c.sendall(b"GET / HTTP/1.0\r\n\r\n")
        recv_up_to(c, 100)
    # So does a failed dial, whose warning keeps the tunnel label as every status line does.
    with socket.create_connection(("127.0.0.1", gone), timeout=IO) as c:
        assert recv_up_to(c, 1) == b""
    d.wait_for(f"WARNING: Failed to dial to backend server: {label(gone, dead)}.")
    wait_until("three conn lines, a handshake and a dial line",
               lambda: len(log_lines(d, "conn")) == 3 and len(log_lines(d, "handshake")) == 1 and log_lines(d, "dial"))
    assert sorted(r["tunnel"] for r in log_lines(d, "conn")) == sorted(["web-eu.1", label(unnamed, backend.port),
                                                                        "TLS_front"])
    assert [(r["tunnel"], r["reason"]) for r in log_lines(d, "handshake")] == [("TLS_front", "not_tls")]
    assert [r["tunnel"] for r in log_lines(d, "dial")] == ["gone"]

    _, s = scrape(mport)
    assert sample(s, "ferrimond_connections_accepted_total", tunnel="web-eu.1") == 1
    assert sample(s, "ferrimond_connections_accepted_total", tunnel=label(unnamed, backend.port)) == 1
    assert sample(s, "ferrimond_connections_accepted_total", tunnel="TLS_front") == 2
    assert sample(s, "ferrimond_handshake_failures_total", tunnel="TLS_front", side="client", reason="not_tls") == 1
    assert sample(s, "ferrimond_server_up", tunnel="web-eu.1", server=f"127.0.0.1:{second.port}") == 1
    assert any(name == "ferrimond_certificate_expiry_timestamp_seconds" and ("tunnel", "TLS_front") in labels
               for name, labels in s)
    assert "gone" not in d.stderr

    # Shown when set, and only then.
    shown = run(["--showcfg", "--mono", "--config", cfg])
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.count('"name": ') == 3
    assert '"name": "web-eu.1"' in shown.stdout and '"name": "TLS_front"' in shown.stdout


@pytest.mark.timeout(60)
def test_check_findings_name_the_tunnel(tmp_path):
    dead = free_port()
    cfg = write_config(tmp_path / "config.json", {"tunnels": [
        {"name": "api", "listen": {"address": "127.0.0.1", "port": free_port()},
         "connect": {"address": "127.0.0.1", "port": dead}},
        {"listen": {"address": "127.0.0.1", "port": free_port()}, "connect": {"address": "127.0.0.1", "port": dead}},
    ]})
    r = run(["--check", "--mono", "--config", cfg])
    assert r.returncode == 5, r.stderr
    assert f"ERROR:   Tunnel 0 api, connect side, backend 127.0.0.1:{dead}: test dial failed:" in r.stderr
    assert f"ERROR:   Tunnel 1 <127.0.0.1:" in r.stderr


@pytest.mark.parametrize("mode", ["--foreground", "--check"])
def test_bad_and_duplicate_names_are_value_errors_with_their_place(tmp_path, mode):
    cases = [
        ('"web 1"', 'invalid value for field "tunnels[1].name": character 4 of the tunnel name is not allowed; a '
                    'name has letters, digits, "-", "_" and "." only'),
        ('""', 'invalid value for field "tunnels[1].name": a tunnel name must not be empty'),
        ('"' + "n" * 65 + '"', 'invalid value for field "tunnels[1].name": a tunnel name has at most 64 characters'),
        ('"first"', 'invalid value for field "tunnels[1].name": tunnel 0 has the same name'),
    ]
    for value, message in cases:
        text = ('{"tunnels": [\n'
                '  {"name": "first", "listen": {"port": %d}, "connect": {"port": 1}},\n'
                '  {"listen": {"port": %d}, "connect": {"port": 1},\n'
                '   "name": %s}\n'
                ']}\n') % (free_port(), free_port(), value)
        cfg = write_config(tmp_path / "config.json", text)
        r = run([mode, "--mono", "--config", cfg])
        assert r.returncode == (3 if mode == "--foreground" else 5), (value, r.stderr)
        assert f"Error: json: line 4, column 12 of file {cfg}: {message}." in r.stderr, (value, r.stderr)


@pytest.mark.timeout(60)
def test_clients_that_send_nothing_are_counted_as_no_data_and_not_logged(daemon_factory, tmp_path, server_cert):
    backend = EchoServer()
    tls, proxied_tls, proxied, plain, mport = (free_port() for _ in range(5))
    certs = [{"cert": server_cert[0], "key": server_cert[1]}]
    connect = {"address": "127.0.0.1", "port": backend.port}
    cfg = write_config(tmp_path / "config.json", {
        "log-connections": True, "metrics": f"127.0.0.1:{mport}",
        "tunnels": [
            {"name": "tls", "listen": {"address": "127.0.0.1", "port": tls, "certs": certs}, "connect": connect},
            {"name": "proxied-tls", "listen": {"address": "127.0.0.1", "port": proxied_tls, "certs": certs,
                                               "accept-proxy": True}, "connect": connect},
            {"name": "proxied", "listen": {"address": "127.0.0.1", "port": proxied, "accept-proxy": True},
             "connect": connect},
            {"name": "plain", "listen": {"address": "127.0.0.1", "port": plain}, "connect": connect},
        ]})
    d = daemon_factory(cfg)
    for port in (tls, proxied_tls, proxied, plain, mport):
        wait_port(port)
    # The page of a configuration where none has happened is as it was.
    text, _ = scrape(mport)
    assert "no_data" not in text

    close_without_a_byte(tls)
    close_without_a_byte(tls, reset=True)
    close_without_a_byte(proxied_tls, before=PROXY_V2_LOCAL)
    close_without_a_byte(proxied)
    close_without_a_byte(proxied, reset=True)
    # A client that sent something and then went is a failure as before, and logged.
    with socket.create_connection(("127.0.0.1", tls), timeout=IO) as c:
        c.sendall(bytes.fromhex("160301"))
    want = {"tls": 2, "proxied-tls": 1, "proxied": 2}

    def counted():
        _, s = scrape(mport)
        return all(sample(s, "ferrimond_handshake_failures_total", tunnel=t, side="client", reason="no_data") == n
                   for t, n in want.items())
    wait_until("the no_data counts", counted)
    wait_until("the peer_closed line", lambda: log_lines(d, "handshake"))
    text, s = scrape(mport)
    assert [(r["tunnel"], r["reason"]) for r in log_lines(d, "handshake")] == [("tls", "peer_closed")]
    assert sample(s, "ferrimond_handshake_failures_total", tunnel="tls", side="client", reason="peer_closed") == 1
    for t, n in want.items():
        assert sample(s, "ferrimond_connections_live", tunnel=t) == 0
        assert sample(s, "ferrimond_connections_accepted_total", tunnel=t) == n + (t == "tls")
    assert 'side="backend",reason="no_data"' not in text
    # None of them cost a dial.
    assert backend.accepted == 0

    # A plain listener dials at once: such a client is a relayed connection, as before.
    close_without_a_byte(plain)
    wait_until("the plain pair's line", lambda: log_lines(d, "conn"))
    rec = log_lines(d, "conn")[0]
    assert (rec["tunnel"], rec["bytes_to_backend"], rec["bytes_to_client"]) == ("plain", "0", "0")
    assert backend.accepted == 1
    _, s = scrape(mport)
    assert sample(s, "ferrimond_handshake_failures_total", tunnel="plain", side="client", reason="no_data") is None
    assert len(log_lines(d, "handshake")) == 1
