"""Plain tunnels end to end: relayed bytes, half-close, dial failures, listeners, stop signals."""
import hashlib
import os
import signal
import socket
import threading
import time

import pytest

from conftest import SLOW, free_port, plain_tunnel, wait_port, write_config


class Backend:
    """A threaded TCP server on loopback that runs handler(conn) for every connection."""

    def __init__(self, handler, family=socket.AF_INET, host="127.0.0.1", backlog=512):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.accepted = 0
        self.errors = []
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(30 * SLOW)
        try:
            with conn:
                self.handler(conn)
        except Exception as e:  # reported by the tests that care
            self.errors.append(e)

    def close(self):
        self.sock.close()


def recv_all(sock):
    chunks = []
    while True:
        b = sock.recv(1 << 16)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def echo(conn):
    while True:
        b = conn.recv(1 << 16)
        if not b:
            return
        conn.sendall(b)


def connect(port, host="127.0.0.1", family=socket.AF_INET):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(30 * SLOW)
    s.connect((host, port))
    return s


def start_tunnel(tmp_path, daemon_factory, backend_port, **connect_opts):
    port = free_port()
    cfg = write_config(tmp_path / "c.json", {"tunnels": [plain_tunnel(port, backend_port, **connect_opts)]})
    d = daemon_factory(cfg)
    wait_port(port)
    return d, port


@pytest.mark.timeout(120)
def test_large_transfers_both_ways_at_once_arrive_unchanged(tmp_path, daemon_factory):
    up, down = os.urandom(24 << 20), os.urandom(16 << 20)
    got = {}

    def backend_side(conn):
        first = conn.recv(1 << 16)
        if not first:
            return
        t = threading.Thread(target=lambda: (conn.sendall(down), conn.shutdown(socket.SHUT_WR)))
        t.start()
        got["up"] = hashlib.sha256(first + recv_all(conn)).hexdigest()
        t.join()

    b = Backend(backend_side)
    _, port = start_tunnel(tmp_path, daemon_factory, b.port)
    with connect(port) as c:
        t = threading.Thread(target=lambda: (c.sendall(up), c.shutdown(socket.SHUT_WR)))
        t.start()
        got_down = hashlib.sha256(recv_all(c)).hexdigest()
        t.join()
    assert got_down == hashlib.sha256(down).hexdigest()
    deadline = time.monotonic() + 10 * SLOW
    while "up" not in got and time.monotonic() < deadline:
        time.sleep(0.02)
    assert got.get("up") == hashlib.sha256(up).hexdigest()
    assert not b.errors


@pytest.mark.timeout(180)
def test_200_concurrent_connections_stay_intact(tmp_path, daemon_factory):
    b = Backend(echo)
    _, port = start_tunnel(tmp_path, daemon_factory, b.port)
    results = [None] * 200
    start = threading.Barrier(200, timeout=60 * SLOW)

    def client(i):
        payload = (b"%06d" % i) * 20000  # 120 kB, different for every connection
        try:
            with connect(port) as c:
                start.wait()
                t = threading.Thread(target=lambda: (c.sendall(payload), c.shutdown(socket.SHUT_WR)))
                t.start()
                back = recv_all(c)
                t.join()
            results[i] = back == payload
        except Exception as e:
            results[i] = e

    threads = [threading.Thread(target=client, args=(i,)) for i in range(200)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(150 * SLOW)
    assert results == [True] * 200


@pytest.mark.timeout(60)
def test_backend_that_answers_and_closes(tmp_path, daemon_factory):
    answer = os.urandom(3 << 20)
    b = Backend(lambda conn: conn.sendall(answer))
    _, port = start_tunnel(tmp_path, daemon_factory, b.port)
    for _ in range(3):
        with connect(port) as c:
            assert recv_all(c) == answer


@pytest.mark.timeout(60)
def test_client_that_half_closes_after_its_request_gets_the_whole_answer(tmp_path, daemon_factory):
    answer = os.urandom(5 << 20)

    def backend_side(conn):
        request = recv_all(conn)  # answers only after the end of the request
        time.sleep(0.2)
        conn.sendall(hashlib.sha256(request).digest() + answer)

    b = Backend(backend_side)
    _, port = start_tunnel(tmp_path, daemon_factory, b.port)
    request = b"GET / HTTP/1.0\r\n\r\n" * 100
    with connect(port) as c:
        c.sendall(request)
        c.shutdown(socket.SHUT_WR)
        got = recv_all(c)
    assert got[:32] == hashlib.sha256(request).digest()
    assert got[32:] == answer


@pytest.mark.timeout(60)
def test_clients_that_close_reset_or_stay_silent_cost_nothing(tmp_path, daemon_factory):
    b = Backend(echo)
    d, port = start_tunnel(tmp_path, daemon_factory, b.port)
    silent = [connect(port) for _ in range(20)]
    for i in range(100):
        s = socket.socket()
        s.connect(("127.0.0.1", port))
        if i % 2:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    with connect(port) as c:
        c.sendall(b"still here")
        assert c.recv(100) == b"still here"
    for s in silent:
        s.close()
    assert d.proc.poll() is None
    assert "WARNING" not in d.stderr


@pytest.mark.timeout(60)
def test_refused_backend_warns_once_per_connection_and_keeps_accepting(tmp_path, daemon_factory):
    backend_port = free_port()
    d, port = start_tunnel(tmp_path, daemon_factory, backend_port)
    for _ in range(4):
        with connect(port) as c:
            assert recv_all(c) == b""  # closed without data
    label = f"<127.0.0.1:{port} -> 127.0.0.1:{backend_port}>"
    deadline = time.monotonic() + 10 * SLOW
    while d.stderr.count("Failed to dial to backend server") < 4 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert d.stderr.count(f"WARNING: Failed to dial to backend server: {label}.") == 4
    assert d.stderr.count("Error: connect 127.0.0.1:%d: connection refused" % backend_port) == 4
    # Once the backend is there, the same listener serves.
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", backend_port))
    srv.listen(8)
    with srv, connect(port) as c:
        srv.settimeout(10 * SLOW)
        conn, _ = srv.accept()
        with conn:
            conn.sendall(b"hello")
            assert c.recv(5) == b"hello"
    assert d.stderr.count("Failed to dial to backend server") == 4


def blackhole_backend():
    """A loopback port whose accept queue is full: connects to it wait for ever."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(0)
    fillers = []
    for _ in range(3):
        f = socket.socket()
        f.setblocking(False)
        try:
            f.connect(srv.getsockname())
        except BlockingIOError:
            pass
        fillers.append(f)
    time.sleep(0.2)
    probe = socket.socket()
    probe.settimeout(0.5)
    try:
        probe.connect(srv.getsockname())
        pytest.skip("this kernel accepts beyond a full backlog")
    except socket.timeout:
        pass
    finally:
        probe.close()
    return srv, fillers


@pytest.mark.timeout(60)
def test_dial_time_limit(tmp_path, daemon_factory):
    srv, fillers = blackhole_backend()
    port = free_port()
    quick = free_port()
    cfg = write_config(tmp_path / "c.json", {"tunnels": [
        plain_tunnel(port, srv.getsockname()[1], timeout=1),
        plain_tunnel(quick, srv.getsockname()[1], timeout=-1),
    ]})
    d = daemon_factory(cfg)
    wait_port(port)
    wait_port(quick)
    with connect(port) as c:
        t0 = time.monotonic()
        assert recv_all(c) == b""
        waited = time.monotonic() - t0
    assert 0.5 < waited < 10 * SLOW
    d.wait_for(f"Failed to dial to backend server: <127.0.0.1:{port} -> ")
    assert "timed out after 1 s" in d.stderr
    # A negative limit has passed before the dial starts.
    with connect(quick) as c:
        assert recv_all(c) == b""
    d.wait_for(f"Failed to dial to backend server: <127.0.0.1:{quick} -> ")
    srv.close()
    for f in fillers:
        f.close()


@pytest.mark.timeout(60)
def test_two_tunnels_on_one_endpoint(tmp_path, daemon_factory):
    b = Backend(echo)
    port = free_port()
    cfg = write_config(tmp_path / "c.json", {"tunnels": [plain_tunnel(port, b.port), plain_tunnel(port, b.port)]})
    d = daemon_factory(cfg)
    d.wait_for("WARNING: Failed to start tunnel: ")
    assert "address already in use" in d.stderr
    with connect(port) as c:
        c.sendall(b"ping")
        assert c.recv(4) == b"ping"
    assert d.proc.poll() is None
    assert d.stderr.count("Failed to start tunnel") == 1


@pytest.mark.timeout(60)
def test_all_listeners_failing_ends_with_exit_4(tmp_path, daemon_factory):
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen(1)
    port = held.getsockname()[1]
    cfg = write_config(tmp_path / "c.json", {"tunnels": [plain_tunnel(port, 9), plain_tunnel(port, 10)]})
    d = daemon_factory(cfg, wait=False)
    assert d.wait() == 4
    err = d.stderr
    assert err.count("WARNING: Failed to start tunnel: ") == 2
    assert err.rstrip().endswith("ABORTED: No tunnels were activated.")
    held.close()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT])
def test_stop_signal_ends_with_line_feed_and_exit_0(tmp_path, daemon_factory, sig):
    b = Backend(echo)
    _, port = start_tunnel(tmp_path, daemon_factory, b.port)
    d = _
    with connect(port) as c:  # a connection being relayed is simply cut
        c.sendall(b"x")
        assert c.recv(1) == b"x"
        d.wait_for("Ferrimond (version", stream="stdout")
        before = d.stdout
        assert d.stop(sig) == 0
        assert recv_all(c) == b""
    assert d.stdout == before + "\n"
    assert "ABORTED" not in d.stderr


@pytest.mark.timeout(60)
def test_user_signals_are_ignored(tmp_path, daemon_factory):
    b = Backend(echo)
    d, port = start_tunnel(tmp_path, daemon_factory, b.port)
    with connect(port) as c:
        c.sendall(b"x")
        assert c.recv(1) == b"x"
        for sig in (signal.SIGUSR1, signal.SIGUSR2):
            d.proc.send_signal(sig)
            # The daemon ran since: it relayed after the signal's delivery.
            c.sendall(b"y")
            assert c.recv(1) == b"y"
        assert d.proc.poll() is None
    assert d.stop() == 0
    assert "ABORTED" not in d.stderr


@pytest.mark.timeout(60)
@pytest.mark.parametrize("stale", [False, True])
def test_pid_file_lives_while_the_tunnels_run(tmp_path, daemon_factory, stale):
    b = Backend(echo)
    port = free_port()
    pid_file = tmp_path / "run" / "ferrimond.pid"
    pid_file.parent.mkdir()
    if stale:
        pid_file.write_text("999999999\nleft over\n")
    cfg = write_config(tmp_path / "c.json", {"pid-file": "run/ferrimond.pid",
                                             "tunnels": [plain_tunnel(port, b.port)]})
    d = daemon_factory(cfg)
    wait_port(port)
    deadline = time.monotonic() + 10
    while not pid_file.exists() or pid_file.read_text() != f"{d.proc.pid}\n":
        assert time.monotonic() < deadline, pid_file.read_text() if pid_file.exists() else "no pid file"
        time.sleep(0.02)
    assert sorted(p.name for p in pid_file.parent.iterdir()) == ["ferrimond.pid"]
    assert d.stop() == 0
    assert not pid_file.exists()


@pytest.mark.timeout(60)
def test_no_tunnels_starts_and_waits(tmp_path, daemon_factory):
    d = daemon_factory(write_config(tmp_path / "c.json", {"tunnels": []}))
    time.sleep(0.3)
    assert d.proc.poll() is None
    assert d.stop() == 0
    assert "No tunnels were activated." not in d.stderr


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.timeout(60)
@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback")
def test_ipv6_on_loopback(tmp_path, daemon_factory):
    b = Backend(echo, family=socket.AF_INET6, host="::1")
    port = free_port(socket.AF_INET6, "::1")
    cfg = write_config(tmp_path / "c.json", {"tunnels": [plain_tunnel(port, b.port, listen_addr="::1",
                                                                      connect_addr="::1")]})
    d = daemon_factory(cfg)
    wait_port(port, host="::1")
    with connect(port, "::1", socket.AF_INET6) as c:
        c.sendall(b"over six")
        assert c.recv(8) == b"over six"
    assert "WARNING" not in d.stderr


@pytest.mark.timeout(60)
def test_empty_listen_address_listens_everywhere_and_bracketed_backend_fails(tmp_path, daemon_factory):
    b = Backend(echo)
    port = free_port()
    bad = free_port()
    cfg = write_config(tmp_path / "c.json", {"tunnels": [
        plain_tunnel(port, b.port, listen_addr=""),
        plain_tunnel(bad, b.port, connect_addr="[127.0.0.1]"),
    ]})
    d = daemon_factory(cfg)
    hosts = [("127.0.0.1", socket.AF_INET)] + ([("::1", socket.AF_INET6)] if ipv6_loopback() else [])
    for host, family in hosts:
        wait_port(port, host=host)
        with connect(port, host, family) as c:
            c.sendall(b"any")
            assert c.recv(3) == b"any"
    wait_port(bad)
    with connect(bad) as c:
        assert recv_all(c) == b""
    d.wait_for(f"Failed to dial to backend server: <127.0.0.1:{bad} -> [127.0.0.1]:{b.port}>.")


@pytest.mark.timeout(60)
def test_show_pid(tmp_path, daemon_factory):
    d = daemon_factory(write_config(tmp_path / "c.json", {"tunnels": []}), extra=("--show-pid",))
    deadline = time.monotonic() + 5 * SLOW
    while "PID" not in d.stdout and time.monotonic() < deadline:
        time.sleep(0.02)
    assert f"\nFerrimond PID: {d.proc.pid}\n" in d.stdout


@pytest.mark.timeout(60)
def test_out_of_descriptors_warns_with_pauses_and_recovers(tmp_path):
    """A listener that cannot accept for lack of descriptors backs off instead of spinning."""
    import subprocess

    from conftest import BIN

    b = Backend(echo)
    port = free_port()
    cfg = write_config(tmp_path / "c.json", {"tunnels": [plain_tunnel(port, b.port)]})
    err_path = tmp_path / "err.txt"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(["prlimit", "--nofile=40:40", BIN, "--foreground", "--mono", "--config", cfg],
                                stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
    try:
        wait_port(port)
        held = []
        for _ in range(40):  # more clients than the daemon has descriptors for
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        time.sleep(1.5)
        warnings = err_path.read_text().count("Failed to build connect from client")
        assert 1 <= warnings <= 15, err_path.read_text()
        assert "too many open files" in err_path.read_text()
        for s in held:
            s.close()
        time.sleep(1.5)  # the longest pause so far, then accepting works again
        with connect(port) as c:
            c.sendall(b"back")
            assert c.recv(4) == b"back"
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait(timeout=10)
