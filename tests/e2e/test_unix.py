"""Unix-domain endpoints on both sides (paths and abstract names, plain and TLS), the listener's socket
file, PROXY headers for Unix clients, --check on Unix endpoints, and TCP keep-alive on both sides."""
import hashlib
import os
import pathlib
import pwd
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import threading
import time

import pytest

import pki
from conftest import (SLOW, Daemon, EchoServer, ThreadedServer, echo_until_closed, free_port, reachable_copy, recv_up_to, run,
                      wait_port, world_dir, write_config)

IO_TIMEOUT = 10 * SLOW


def wait_path(path, timeout=10):
    """Waits until a socket listens on the file path, as /proc/net/unix shows it, without connecting:
    a socket only bound has neither its mode yet nor a queue for connections."""
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        with open("/proc/net/unix") as table:
            for line in table.read().splitlines()[1:]:
                fields = line.split()
                # Flags 0x10000: the socket accepts connections.
                if len(fields) >= 8 and fields[7] == str(path) and int(fields[3], 16) & 0x10000:
                    return
        time.sleep(0.02)
    raise AssertionError(f"nothing listens on {path}")


def unix_connect(address):
    """A connected Unix stream socket to "unix:/path" or "unix:@name"."""
    name = address[len("unix:"):]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(IO_TIMEOUT)
    s.connect("\0" + name[1:] if name.startswith("@") else name)
    return s


def wait_unix(address, timeout=10):
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        try:
            unix_connect(address).close()
            return
        except OSError:
            time.sleep(0.02)
    raise AssertionError(f"nothing listens on {address}")


class UnixServer(ThreadedServer):
    """A Unix-domain listener whose connections each get a thread running serve(raw)."""

    def __init__(self, address, serve):
        self.serve = serve
        super().__init__(address, backlog=16)

    def handle(self, raw):
        with raw:
            try:
                self.serve(raw)
            except OSError:
                pass


def roundtrip_large(connect):
    """Sends 8 MiB, half-closes, and reads the echo to its end while sending: every byte back, in order."""
    data = os.urandom(8 << 20)
    s = connect()
    got = bytearray()

    def reader():
        while chunk := s.recv(1 << 16):
            got.extend(chunk)

    t = threading.Thread(target=reader)
    t.start()
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    t.join(IO_TIMEOUT * 3)
    s.close()
    assert not t.is_alive(), "the echo did not end"
    assert hashlib.sha256(got).digest() == hashlib.sha256(data).digest(), f"{len(got)} bytes back"


@pytest.fixture
def sockdir():
    d = world_dir("ferri-unix-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def start(daemon_factory, directory, tunnels, **top):
    cfg = write_config(directory / "config.json", {"tunnels": tunnels, **top})
    return daemon_factory(cfg)


def test_plain_relay_between_unix_and_tcp_both_ways_with_half_close(daemon_factory, sockdir):
    echo = EchoServer()
    back = UnixServer(f"unix:{sockdir}/back.sock", echo_until_closed)
    abstract = f"unix:@ferri-test-{os.getpid()}-back"
    back2 = UnixServer(abstract, echo_until_closed)
    tcp_front = free_port()
    tunnels = [
        {"listen": {"address": f"unix:{sockdir}/front.sock"}, "connect": {"address": "127.0.0.1", "port": echo.port}},
        {"listen": {"address": "127.0.0.1", "port": tcp_front}, "connect": {"address": f"unix:{sockdir}/back.sock"}},
        {"listen": {"address": f"unix:@ferri-test-{os.getpid()}-front"}, "connect": {"address": abstract}},
    ]
    d = start(daemon_factory, sockdir, tunnels, **{"log-connections": True})
    try:
        wait_unix(f"unix:{sockdir}/front.sock")
        wait_port(tcp_front)
        roundtrip_large(lambda: unix_connect(f"unix:{sockdir}/front.sock"))
        roundtrip_large(lambda: socket.create_connection(("127.0.0.1", tcp_front), timeout=IO_TIMEOUT))
        roundtrip_large(lambda: unix_connect(f"unix:@ferri-test-{os.getpid()}-front"))
        # The label shows the address as written; a Unix client is named by its credentials.
        d.wait_for(f'tunnel="<unix:{sockdir}/front.sock -> 127.0.0.1:{echo.port}>" '
                   f'client="unix:pid={os.getpid()},uid={os.getuid()}"', stream="stdout")
        d.wait_for(f'backend=unix:{sockdir}/back.sock', stream="stdout")
        d.wait_for(f'backend=unix:@ferri-test-{os.getpid()}-back', stream="stdout")
    finally:
        echo.close()
        back.close()
        back2.close()


def test_curl_over_a_unix_listener(daemon_factory, sockdir):
    answer = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"

    class Http(EchoServer):
        def handle(self, raw):
            with raw:
                raw.recv(65536)
                raw.sendall(answer)

    http = Http()
    try:
        front = f"{sockdir}/front.sock"
        start(daemon_factory, sockdir, [{"listen": {"address": f"unix:{front}"},
                                         "connect": {"address": "127.0.0.1", "port": http.port}}])
        wait_path(front)
        out = subprocess.run(["curl", "-sS", "--max-time", str(IO_TIMEOUT), "--unix-socket", front, "http://x/"],
                             capture_output=True, text=True, timeout=IO_TIMEOUT * 2)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "hello"
    finally:
        http.close()


@pytest.fixture(scope="module")
def tls_set():
    ca = pki.make_ca("Unix CA")
    return {"ca": ca, "server": pki.make_leaf(ca, cn="backend.internal", names=("backend.internal",))}


def test_tls_on_both_unix_sides(daemon_factory, sockdir, tls_set):
    """TCP -> (TLS over a Unix socket, verified by "server-name") -> TLS Unix listener -> TCP echo; and an
    outside TLS client (openssl s_client -unix) on the Unix TLS listener."""
    crt, key = tls_set["server"].write(sockdir, "server")
    ca = sockdir / "ca.pem"
    ca.write_text(tls_set["ca"].cert_pem())
    echo = EchoServer()

    class Answer(EchoServer):
        def handle(self, raw):
            with raw:
                raw.sendall(raw.recv(100).upper())

    answer = Answer()
    front = free_port()
    mid = f"unix:{sockdir}/tls.sock"
    outside = f"{sockdir}/outside.sock"
    tunnels = [
        {"listen": {"address": "127.0.0.1", "port": front},
         "connect": {"address": mid, "tls": True, "server-name": "backend.internal", "ca": [str(ca)], "timeout": 5}},
        {"listen": {"address": mid, "certs": [{"cert": crt, "key": key}]},
         "connect": {"address": "127.0.0.1", "port": echo.port}},
        {"listen": {"address": f"unix:{outside}", "certs": [{"cert": crt, "key": key}]},
         "connect": {"address": "127.0.0.1", "port": answer.port}},
    ]
    try:
        start(daemon_factory, sockdir, tunnels)
        wait_port(front)
        roundtrip_large(lambda: socket.create_connection(("127.0.0.1", front), timeout=IO_TIMEOUT))
        out = subprocess.run(["openssl", "s_client", "-unix", outside, "-servername", "backend.internal",
                              "-CAfile", str(ca), "-verify_return_error", "-quiet", "-ign_eof"],
                             input="ping over unix\n", capture_output=True, text=True, timeout=IO_TIMEOUT * 2)
        assert "PING OVER UNIX" in out.stdout, out.stderr
    finally:
        echo.close()
        answer.close()


def test_socket_file_lifecycle(daemon_factory, sockdir):
    """A stale file is replaced and gets the configured mode whatever the umask; a live one, a path that
    is not a socket, and an over-long path are refused; a stop removes the file."""
    echo = EchoServer()
    stale = sockdir / "stale.sock"
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(stale))
    s.close()  # the file stays, nobody accepts on it
    tunnel = lambda addr, **kw: {"listen": {"address": addr, **kw}, "connect": {"address": "127.0.0.1",
                                                                               "port": echo.port}}
    try:
        cfg = write_config(sockdir / "a.json", {"tunnels": [tunnel(f"unix:{stale}", **{"socket-mode": "0640"}),
                                                            tunnel(f"unix:{sockdir}/default.sock")]})
        old = os.umask(0o077)
        try:
            d = daemon_factory(cfg)
        finally:
            os.umask(old)
        wait_unix(f"unix:{stale}")
        wait_path(sockdir / "default.sock")
        assert stat.S_IMODE(os.stat(stale).st_mode) == 0o640
        assert stat.S_IMODE(os.stat(sockdir / "default.sock").st_mode) == 0o666
        c = unix_connect(f"unix:{stale}")
        c.sendall(b"x")
        assert recv_up_to(c, 1) == b"x"
        c.close()

        # A second daemon on the same live file, and on a path that is a regular file.
        regular = sockdir / "regular"
        regular.write_text("keep me")
        cfg2 = write_config(sockdir / "b.json", {"tunnels": [tunnel(f"unix:{stale}"), tunnel(f"unix:{regular}")]})
        second = run(["--foreground", "--mono", "--config", cfg2], timeout=20)
        assert second.returncode == 4, second.stderr
        assert f"Error: listen unix:{stale}: address already in use." in second.stderr
        assert f"Error: listen unix:{regular}: {regular} exists and is not a socket." in second.stderr
        assert regular.read_text() == "keep me"
        assert stale.exists()

        assert d.stop() == 0
        assert not stale.exists() and not (sockdir / "default.sock").exists()
    finally:
        echo.close()


@pytest.mark.parametrize("connect, field, why", [
    ({"address": "unix:/" + "x" * 120}, "tunnels[0].connect.address", "longer than the 107 the system allows"),
    ({"address": "unix:relative.sock"}, "tunnels[0].connect.address", "a socket path must be absolute"),
    ({"address": "unix:@"}, "tunnels[0].connect.address", "empty abstract socket name"),
    ({"address": "unix:/run/x.sock", "tls": True}, "tunnels[0].connect",
     'a TLS connect side on a Unix address needs "server-name" unless "server-verify" is "skip"'),
])
def test_unusable_unix_addresses_are_configuration_errors(tmp_path, connect, field, why):
    cfg = write_config(tmp_path / "c.json", {"tunnels": [{"listen": {"address": "127.0.0.1", "port": free_port()},
                                                          "connect": connect}]})
    out = run(["--foreground", "--mono", "--config", cfg])
    assert out.returncode == 3, out.stderr
    assert re.search(rf'line \d+, column \d+ of file .*c\.json: invalid value for field "{re.escape(field)}": '
                     rf'.*{re.escape(why)}', out.stderr), out.stderr


def test_socket_mode_is_checked_and_shown_only_when_set(tmp_path):
    bad = write_config(tmp_path / "bad.json", '{"tunnels": [{"listen": {"address": "unix:/tmp/a.sock",\n'
                                              '  "socket-mode": "0999"}, "connect": {"port": 1}}]}')
    out = run(["--showcfg", "--mono", "--config", bad])
    assert out.returncode == 3
    assert 'line 2, column 18 of file' in out.stderr and 'field "tunnels[0].listen.socket-mode"' in out.stderr
    good = write_config(tmp_path / "good.json", {"tunnels": [
        {"listen": {"address": "unix:@x", "socket-mode": "660"}, "connect": {"port": 1, "keepalive": 30}}]})
    out = run(["--showcfg", "--mono", "--config", good])
    assert out.returncode == 0, out.stderr
    assert '"socket-mode": "660"' in out.stdout and '"keepalive": 30' in out.stdout
    assert "user-timeout" not in out.stdout


@pytest.mark.parametrize("version, expected", [("v2", b"\r\n\r\n\x00\r\nQUIT\n\x20\x00\x00\x00"),
                                                ("v1", b"PROXY UNKNOWN\r\n")])
def test_proxy_header_for_a_unix_client_is_local(daemon_factory, sockdir, version, expected):
    got = []
    ready = threading.Event()

    class Backend(EchoServer):
        def handle(self, raw):
            with raw:
                raw.settimeout(IO_TIMEOUT)
                got.append(recv_up_to(raw, len(expected) + 3))
                ready.set()

    backend = Backend()
    try:
        front = f"{sockdir}/front.sock"
        start(daemon_factory, sockdir, [{"listen": {"address": f"unix:{front}"},
                                         "connect": {"address": "127.0.0.1", "port": backend.port,
                                                     "proxy-protocol": version}}])
        wait_path(front)
        c = unix_connect(f"unix:{front}")
        c.sendall(b"abc")
        assert ready.wait(IO_TIMEOUT)
        c.close()
        assert got[0] == expected + b"abc"
    finally:
        backend.close()


def test_accept_proxy_on_a_unix_listener(daemon_factory, sockdir):
    echo = EchoServer()
    try:
        front = f"{sockdir}/front.sock"
        d = start(daemon_factory, sockdir, [{"listen": {"address": f"unix:{front}", "accept-proxy": True},
                                             "connect": {"address": "127.0.0.1", "port": echo.port}}],
                  **{"log-connections": True})
        wait_path(front)
        c = unix_connect(f"unix:{front}")
        c.sendall(b"PROXY TCP4 192.0.2.7 192.0.2.1 40000 443\r\nhello")
        assert recv_up_to(c, 5) == b"hello"
        c.close()
        d.wait_for("client=192.0.2.7:40000", stream="stdout")
    finally:
        echo.close()


def test_check_binds_and_dials_unix_endpoints(sockdir):
    live = UnixServer(f"unix:{sockdir}/live.sock", echo_until_closed)
    try:
        cfg = write_config(sockdir / "c.json", {"tunnels": [
            {"listen": {"address": f"unix:{sockdir}/free.sock"}, "connect": {"address": f"unix:{sockdir}/live.sock"}},
            {"listen": {"address": f"unix:{sockdir}/live.sock"}, "connect": {"address": f"unix:{sockdir}/none.sock"}},
        ]})
        out = run(["--check", "--mono", "--config", cfg])
        assert out.returncode == 5, out.stdout + out.stderr
        text = out.stdout + out.stderr
        assert f"unix:{sockdir}/live.sock: address already in use" in text
        assert f"dial unix:{sockdir}/none.sock: no such file or directory" in text
        assert f"endpoint unix:{sockdir}/free.sock" not in text
        assert not (sockdir / "free.sock").exists(), "the check left its probe file"
    finally:
        live.close()


def test_daemon_owns_its_socket_file(sockdir):
    """As root for a daemon under nobody: the file is made after the identity change, so it is nobody's."""
    if os.getuid() != 0:
        pytest.skip("needs root")
    exe = reachable_copy(sockdir)
    run_dir = sockdir / "run"
    run_dir.mkdir()
    run_dir.chmod(0o777)
    handover = sockdir / "handover"
    handover.mkdir()
    handover.chmod(0o1777)
    front = run_dir / "front.sock"
    cfg = write_config(sockdir / "config.json", {"user": "nobody", "group": "nogroup", "tunnels": [
        {"listen": {"address": f"unix:{front}", "socket-mode": "0600"}, "connect": {"port": 1}}]})
    # The daemon keeps the launcher's standard output and error: files, not pipes, so nothing waits
    # for it to end.
    with open(sockdir / "out", "w") as sink:
        code = subprocess.run([str(exe), "--mono", "--config", cfg], stdout=sink, stderr=sink,
                              stdin=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=str(handover)),
                              timeout=20 * SLOW).returncode
    assert code == 0, (sockdir / "out").read_text()
    pid = None
    try:
        wait_path(front)
        st = os.stat(front)
        assert st.st_uid == pwd.getpwnam("nobody").pw_uid
        assert stat.S_IMODE(st.st_mode) == 0o600
        pid = next(int(p) for p in os.listdir("/proc") if p.isdigit() and
                   str(exe).encode() in pathlib.Path(f"/proc/{p}/cmdline").read_bytes().split(b"\0")[0:1])
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10 * SLOW
        while front.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not front.exists()
    finally:
        if pid is not None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def keepalive_timers(port):
    """The timer column of established TCP sockets with the port on either end."""
    out = subprocess.run(["ss", "-tnoH", "state", "established", f"( sport = :{port} or dport = :{port} )"],
                         capture_output=True, text=True, timeout=10).stdout
    return out


def test_keepalive_on_accepted_and_dialled_sockets(daemon_factory, tmp_path):
    echo = EchoServer()
    front = free_port()
    try:
        cfg = write_config(tmp_path / "c.json", {"tunnels": [
            {"listen": {"address": "127.0.0.1", "port": front, "keepalive": 40, "user-timeout": 20},
             "connect": {"address": "127.0.0.1", "port": echo.port, "keepalive": 50}}]})
        daemon_factory(cfg)
        wait_port(front)
        c = socket.create_connection(("127.0.0.1", front), timeout=IO_TIMEOUT)
        c.sendall(b"x")
        assert recv_up_to(c, 1) == b"x"
        # ferrimond's accepted socket (local port front) and its dialled one (remote port echo.port)
        # carry the keep-alive timer; our own client socket has none.
        accepted = [l for l in keepalive_timers(front).splitlines() if re.search(rf"127\.0\.0\.1:{front}\s", l)]
        dialled = [l for l in keepalive_timers(echo.port).splitlines()
                   if re.search(rf"127\.0\.0\.1:{echo.port}\s*users|127\.0\.0\.1:{echo.port}\s+timer|"
                                rf"\s127\.0\.0\.1:{echo.port}\s*$", l)]
        assert any("timer:(keepalive,3" in l or "timer:(keepalive,4" in l for l in accepted), accepted
        assert any("timer:(keepalive,4" in l or "timer:(keepalive,5" in l for l in dialled), dialled
        c.close()
    finally:
        echo.close()


def test_vanished_peers_are_dropped_by_keepalive_and_user_timeout():
    """In a network namespace of its own, a client and a backend whose packets go into a black hole: the
    client side with "keepalive": 2 ends after 2 s + 3 probes 1 s apart, the backend side with
    "user-timeout": 2 after 2 s of unacknowledged data, each under its own end reason."""
    if os.getuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        pytest.skip("needs root, unshare and ip")
    if subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=10).returncode != 0:
        pytest.skip("no network namespaces here")
    from conftest import BIN
    helper = pathlib.Path(__file__).with_name("vanishing_peers.py")
    out = subprocess.run(["unshare", "-n", "/usr/bin/python3", str(helper), BIN, str(20 * SLOW)],
                         capture_output=True, text=True, timeout=60 * SLOW)
    assert out.returncode == 0, out.stdout + out.stderr
    keepalive = re.search(r"client=127\.0\.0\.3:\d+ .* duration=([\d.]+) end=keepalive error=\"connection timed out\"",
                          out.stdout)
    user_timeout = re.search(r"backend=127\.0\.0\.2:\d+ bytes_to_backend=15 .* duration=([\d.]+) end=user_timeout",
                             out.stdout)
    assert keepalive and user_timeout, out.stdout
    assert 4.5 <= float(keepalive.group(1)) < 5.0 + 5 * SLOW
    assert 1.8 <= float(user_timeout.group(1)) < 2.0 + 5 * SLOW
