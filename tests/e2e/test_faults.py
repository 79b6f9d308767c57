"""Tunnels under faults: descriptor exhaustion, flapping backends, stalled peers, bad TLS, stops and a soak."""
import concurrent.futures
import hashlib
import os
import random
import resource
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest

import pki
from conftest import BIN, SANITIZED, SLOW, free_port, plain_tunnel, wait_port, write_config

IO_TIMEOUT = 30 * SLOW
CLK_TCK = os.sysconf("SC_CLK_TCK")


# --- what the daemon holds -----------------------------------------------------------------------

def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settle(measure, limit, timeout=10):
    """Polls measure() until it is at most limit; returns the last value."""
    deadline = time.monotonic() + timeout * SLOW
    value = measure()
    while value > limit and time.monotonic() < deadline:
        time.sleep(0.1)
        value = measure()
    return value


# --- peers ---------------------------------------------------------------------------------------

class Backend:
    """A threaded loopback server running handler(conn) per connection; the listener can be dropped and
    opened again on the same port."""

    def __init__(self, handler, port=0):
        self.handler = handler
        self.errors = []
        self.accepted = 0
        self.port = port
        self.sock = None
        self.open()

    def open(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(1024)
        self.port = s.getsockname()[1]
        self.sock = s
        threading.Thread(target=self._loop, args=(s,), daemon=True).start()

    def _loop(self, s):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._serve, args=(conn, self.accepted), daemon=True).start()

    def _serve(self, conn, n):
        conn.settimeout(IO_TIMEOUT)
        try:
            with conn:
                self.handler(conn, n)
        except OSError:
            pass  # the peer went away: that is what several tests do on purpose
        except Exception as e:  # noqa: BLE001 - an assertion inside a handler, reported by the test
            self.errors.append(e)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def recv_all(sock, limit=None):
    chunks, n = [], 0
    while limit is None or n < limit:
        b = sock.recv(1 << 16)
        if not b:
            break
        chunks.append(b)
        n += len(b)
    return b"".join(chunks)


def echo_then_digest(conn, _n=0):
    """Echoes everything; at the end of the client's stream sends the SHA-256 of it all and closes."""
    h = hashlib.sha256()
    while b := conn.recv(1 << 16):
        h.update(b)
        conn.sendall(b)
    conn.sendall(h.digest())


def client(port, host="127.0.0.1", timeout=IO_TIMEOUT):
    s = socket.create_connection((host, port), timeout=timeout)
    s.settimeout(timeout)
    return s


def exchange(port, payload, chunk=1 << 16):
    """Sends payload, half-closes, reads to the end. Returns the bytes received, or None when the
    connection was closed or reset on the way."""
    try:
        with client(port) as s:
            view = memoryview(payload)
            for i in range(0, len(view), chunk):
                s.sendall(view[i:i + chunk])
            s.shutdown(socket.SHUT_WR)
            return recv_all(s)
    except TimeoutError:
        raise  # a connection left hanging is a fault of its own
    except OSError:  # reset, or already closed when this side half-closed
        return None


def tls_echo(port, site, payload, step=16384):
    """Sends payload over TLS a piece at a time, reading each piece back before the next (an SSL
    connection may not be used by two threads at once)."""
    with site["ctx"].wrap_socket(client(port), server_hostname="localhost") as s:
        for i in range(0, len(payload), step):
            piece = payload[i:i + step]
            s.sendall(piece)
            got = recv_all(s, len(piece))
            assert got == piece, f"{i + len(got)} of {len(payload)} bytes back, equal: {piece.startswith(got)}"
        return True


def intact(payload, got):
    return got == payload + hashlib.sha256(payload).digest()


def start_daemon(tmp_path, tunnels, limit_fds=None):
    """A foreground daemon whose streams go to files, optionally with a hard limit on descriptors."""
    cfg = write_config(tmp_path / "faults.json", {"tunnels": tunnels})
    out = open(tmp_path / "out.txt", "wb")
    err = open(tmp_path / "err.txt", "wb")

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit_fds, limit_fds))

    proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", cfg], stdout=out, stderr=err,
                            stdin=subprocess.DEVNULL, preexec_fn=limit if limit_fds else None)
    out.close()
    err.close()
    proc.out = lambda: (tmp_path / "out.txt").read_text(errors="replace")
    proc.err = lambda: (tmp_path / "err.txt").read_text(errors="replace")
    deadline = time.monotonic() + 10 * SLOW
    while "Start successfully." not in proc.err():
        assert proc.poll() is None and time.monotonic() < deadline, proc.err()
        time.sleep(0.02)
    for t in tunnels:
        wait_port(t["listen"]["port"])
    return proc


@pytest.fixture
def procs():
    started = []
    yield started
    for p in started:
        if p.poll() is None:
            p.kill()
        p.wait(timeout=10)


@pytest.fixture(scope="module")
def tls_site(tmp_path_factory):
    d = tmp_path_factory.mktemp("faults-pki")
    ca = pki.make_ca()
    crt, key = pki.make_leaf(ca).write(d, "server")
    ctx = ssl.create_default_context(cadata=ca.cert_pem())
    return {"certs": [{"cert": crt, "key": key}], "ctx": ctx}


def tls_tunnel(site, backend_port):
    t = plain_tunnel(free_port(), backend_port)
    t["listen"]["certs"] = site["certs"]
    return t


def tls_wrap(site):
    return lambda raw: site["ctx"].wrap_socket(raw, server_hostname="localhost")


# --- descriptors run out -------------------------------------------------------------------------

@pytest.mark.timeout(90)
def test_descriptor_exhaustion_warns_without_spinning_and_recovers(tmp_path, procs):
    backend = Backend(echo_then_digest)
    t = plain_tunnel(free_port(), backend.port)
    port = t["listen"]["port"]
    d = start_daemon(tmp_path, [t], limit_fds=64)
    procs.append(d)

    # Far more clients than 64 descriptors allow; each sends its request at once and waits.
    held = []
    payloads = []
    for i in range(90):
        s = client(port, timeout=5 * SLOW)
        # Some large enough to need the pipes that the daemon has no descriptors left for.
        p = os.urandom(100_000 if i % 3 == 0 else 1000 + i)
        s.sendall(p)
        held.append(s)
        payloads.append(p)
    deadline = time.monotonic() + 10 * SLOW
    while "Failed to build connect from client" not in d.err() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "WARNING: Failed to build connect from client: " in d.err(), d.err()
    assert "too many open files" in d.err()

    # Exhausted for three seconds: the accept loop must wait, not spin.
    before = cpu_seconds(d.pid)
    time.sleep(3)
    used = cpu_seconds(d.pid) - before
    assert used < 0.5 * SLOW, f"{used:.2f} s of CPU in 3 s of exhaustion"

    # Every client either got its bytes back intact or was closed; none got wrong bytes.
    served = 0
    for s, p in zip(held, payloads):
        try:
            s.shutdown(socket.SHUT_WR)
            got = recv_all(s)
        except OSError:  # reset, or closed before this side could half-close
            got = None
        if got:
            assert intact(p, got), (len(p), len(got))
            served += 1
    assert served >= 10, "the descriptors there were did not serve anyone"
    for s in held:
        s.close()
    assert d.poll() is None, d.err()

    # Once the clients have gone, full service: a batch of concurrent clients all get through.
    def ok():
        p = os.urandom(60_000)
        return intact(p, exchange(port, p))

    deadline = time.monotonic() + 10 * SLOW
    while not ok():
        assert time.monotonic() < deadline, "no service after the clients left"
        time.sleep(0.2)
    with concurrent.futures.ThreadPoolExecutor(12) as pool:
        assert all(pool.map(lambda _: ok(), range(12)))
    assert "ABORTED" not in d.err()
    backend.close()


@pytest.mark.timeout(90)
def test_listener_outlives_exhaustion_right_after_start(tmp_path, procs):
    """Descriptors run out before any worker has served a connection: each client that comes then
    costs only itself, and the listener serves again once descriptors are back."""
    backend = Backend(echo_then_digest)
    t = plain_tunnel(free_port(), backend.port)
    port = t["listen"]["port"]
    d = start_daemon(tmp_path, [t])
    procs.append(d)

    soft, hard = resource.prlimit(d.pid, resource.RLIMIT_NOFILE)
    held = {int(fd) for fd in os.listdir(f"/proc/{d.pid}/fd")}
    # The lowest limit that leaves one descriptor number free.
    low = next(n for n in range(1, soft) if n - len([fd for fd in held if fd < n]) == 1)
    resource.prlimit(d.pid, resource.RLIMIT_NOFILE, (low, hard))
    clients = []
    try:
        # Clients that stay connected, until the daemon has run out of descriptors for them.
        deadline = time.monotonic() + 10 * SLOW
        while "too many open files" not in d.err():
            assert time.monotonic() < deadline and len(clients) < 40, d.err()
            s = client(port, timeout=5 * SLOW)
            s.sendall(b"x" * 100)
            clients.append(s)
            time.sleep(0.05)
    finally:
        resource.prlimit(d.pid, resource.RLIMIT_NOFILE, (soft, hard))
        for s in clients:
            s.close()

    def ok():
        p = os.urandom(60_000)
        return intact(p, exchange(port, p))

    deadline = time.monotonic() + 10 * SLOW
    while not ok():
        assert time.monotonic() < deadline, f"no service once descriptors were back:\n{d.err()}"
        time.sleep(0.2)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        assert all(pool.map(lambda _: ok(), range(8)))
    assert d.poll() is None, d.err()
    assert "Internal error" not in d.err() and "ABORTED" not in d.err(), d.err()
    backend.close()


def relay_without_pipes(tmp_path, payload):
    """One pair relays payload to a slow backend while the daemon has one descriptor to spare, too few
    for a pipe. Returns how many bytes the backend received before its end of stream, and their digest."""
    go = threading.Event()
    got = {}

    def slow(conn, _n):
        if conn.recv(1) != b"A":
            if conn.recv(1):  # an idle pair: its one round trip
                conn.sendall(b"i")
            recv_all(conn)
            return
        go.wait(IO_TIMEOUT)
        # A slow reader: the daemon meets a full destination again and again.
        h, n = hashlib.sha256(), 0
        while b := conn.recv(16384):
            h.update(b)
            n += len(b)
            time.sleep(0.001)
        got["length"], got["digest"] = n, h.digest()

    backend = Backend(slow)
    t = plain_tunnel(free_port(), backend.port)
    port = t["listen"]["port"]
    d = start_daemon(tmp_path, [t])
    try:
        a = client(port)
        a.sendall(b"A")
        idle = []
        for _ in range(4):
            s = client(port)
            s.sendall(b"ii")
            assert s.recv(1) == b"i"
            idle.append(s)
        time.sleep(0.3)
        # The limit bounds descriptor numbers: just above the lowest number not in use, one can be made.
        used = {int(fd) for fd in os.listdir(f"/proc/{d.pid}/fd")}
        lowest_free = next(n for n in range(len(used) + 1) if n not in used)
        resource.prlimit(d.pid, resource.RLIMIT_NOFILE, (lowest_free + 1,) * 2)

        sender = threading.Thread(target=lambda: (a.sendall(payload), a.shutdown(socket.SHUT_WR)), daemon=True)
        sender.start()
        time.sleep(1.5)  # the backend is not reading: every buffer on the way fills
        go.set()
        sender.join(IO_TIMEOUT)
        deadline = time.monotonic() + IO_TIMEOUT
        while "digest" not in got and time.monotonic() < deadline:
            time.sleep(0.05)
        for s in idle + [a]:
            s.close()
        return got.get("length"), got.get("digest")
    finally:
        d.kill()
        d.wait(timeout=10)
        backend.close()


@pytest.mark.timeout(120)
@pytest.mark.skipif(SANITIZED, reason="timing-dependent: the release build shows it")
def test_connection_keeps_its_bytes_when_no_descriptor_is_left_for_a_pipe(tmp_path):
    """A pair that is already relaying loses nothing when the daemon runs out of descriptors: bytes it
    has read but cannot pass on yet wait for the destination, they are not dropped with the pair. The
    moment the destination is full is a matter of timing, so a few rounds are tried."""
    payload = os.urandom(6 << 20)
    for round_ in range(6):
        work = tmp_path / f"r{round_}"
        work.mkdir()
        length, digest = relay_without_pipes(work, payload)
        assert length == len(payload), f"round {round_}: {length} of {len(payload)} bytes, then a clean end"
        assert digest == hashlib.sha256(payload).digest()


# --- a backend that flaps --------------------------------------------------------------------------

@pytest.mark.timeout(120)
def test_flapping_backend_under_100_clients(tmp_path, procs):
    def flaky(conn, n):
        kind = n % 4
        if kind == 1:  # accepts and resets
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        if kind == 2:  # stalls, then goes away without a word
            time.sleep(random.uniform(0.2, 1.0))
            return
        if kind == 3:  # reads part of the request, answers part of it, then resets
            b = conn.recv(4096)
            conn.sendall(b)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        echo_then_digest(conn)

    backend = Backend(flaky)
    t = plain_tunnel(free_port(), backend.port)
    port = t["listen"]["port"]
    d = start_daemon(tmp_path, [t])
    procs.append(d)

    stop = threading.Event()

    def flap():
        # Refusing phases: the backend's listener is gone for a moment, then back on the same port.
        while not stop.wait(0.3):
            backend.close()
            time.sleep(0.15)
            backend.open()

    flapper = threading.Thread(target=flap, daemon=True)
    flapper.start()

    def one(i):
        p = random.Random(i).randbytes(random.Random(i).randint(1, 100_000))
        got = exchange(port, p, chunk=8192)
        if got is None:
            return "closed"
        # Intact, or cut short: a prefix of the echo and nothing else.
        expected = p + hashlib.sha256(p).digest()
        assert expected.startswith(got), (i, len(p), len(got))
        return "whole" if got == expected else "cut"

    try:
        outcomes = []
        for _round in range(3):
            with concurrent.futures.ThreadPoolExecutor(100) as pool:
                outcomes += list(pool.map(one, range(_round * 100, _round * 100 + 100)))
    finally:
        stop.set()
        flapper.join(timeout=5)
    assert "whole" in outcomes and "closed" in outcomes, outcomes
    assert "Failed to dial to backend server" in d.err()

    # Steady again: everything gets through.
    backend.handler = echo_then_digest
    with concurrent.futures.ThreadPoolExecutor(100) as pool:
        payloads = [os.urandom(20_000) for _ in range(100)]
        assert all(intact(p, g) for p, g in zip(payloads, pool.map(lambda p: exchange(port, p), payloads)))
    assert d.poll() is None and "ABORTED" not in d.err()
    assert not backend.errors
    backend.close()


# --- slow readers and slow writers ---------------------------------------------------------------

def pattern(n, seed):
    block = hashlib.sha256(seed).digest() * 2048
    reps = n // len(block) + 1
    return (block * reps)[:n]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("side", ["plain", "tls"])
@pytest.mark.parametrize("stalled", ["client", "backend"])
def test_stalled_reader_costs_no_memory(tmp_path, procs, tls_site, side, stalled):
    """A reader that does not read: the writer is held back by the daemon, which buffers nothing
    beyond its fixed buffers, and every byte arrives once the reader reads."""
    size = (8 if SANITIZED else 50) * 1024 * 1024
    conns = 2
    down, up = pattern(size, b"down"), pattern(size, b"up")
    go = threading.Event()
    received = []

    def backend_side(conn, _n):
        if conn.recv(1) != b"S":
            return  # a probe or the warm-up
        if stalled == "client":
            # Pushes as fast as the tunnel lets it; the client is not reading yet.
            conn.sendall(down)
            conn.shutdown(socket.SHUT_WR)
            recv_all(conn)
        else:
            go.wait(IO_TIMEOUT)
            received.append(hashlib.sha256(recv_all(conn, size)).digest())

    backend = Backend(backend_side)
    t = tls_tunnel(tls_site, backend.port) if side == "tls" else plain_tunnel(free_port(), backend.port)
    port = t["listen"]["port"]
    d = start_daemon(tmp_path, [t])
    procs.append(d)
    wrap = tls_wrap(tls_site) if side == "tls" else None

    # Warm the daemon's pools with a round trip, then take the baseline.
    with client(port) as raw:
        s = wrap(raw) if wrap else raw
        s.sendall(b"warm")
    time.sleep(0.3)
    base = rss_kib(d.pid)

    socks = []
    for _ in range(conns):
        raw = client(port)
        s = wrap(raw) if wrap else raw
        s.settimeout(IO_TIMEOUT)
        s.sendall(b"S")
        socks.append(s)
    writers = []
    if stalled == "backend":
        writers = [threading.Thread(target=s.sendall, args=(up,), daemon=True) for s in socks]
        for w in writers:
            w.start()
    time.sleep(1.5)  # the writers fill every buffer on the way and stall
    before = cpu_seconds(d.pid)
    time.sleep(1.5)
    used = cpu_seconds(d.pid) - before
    assert used < 0.3 * SLOW, f"{used:.2f} s of CPU in 1.5 s of waiting for a reader"
    grown = rss_kib(d.pid) - base
    # 100 MB on the way: a daemon that buffered would grow by that much.
    assert grown < 16 * 1024, f"RSS grew by {grown} KiB with stalled readers"

    if stalled == "client":
        for s in socks:
            assert hashlib.sha256(recv_all(s)).digest() == hashlib.sha256(down).digest()
    else:
        go.set()
        for w in writers:
            w.join(IO_TIMEOUT)
        for s in socks:
            assert recv_all(s) == b""
        assert received == [hashlib.sha256(up).digest()] * conns
    for s in socks:
        s.close()
    assert d.poll() is None
    backend.close()


@pytest.mark.timeout(60)
def test_trickling_writer_and_reader_lose_nothing(tmp_path, procs):
    """Bytes that come one small piece at a time, to a backend that reads one byte at a time."""
    def slow_echo(conn, _n):
        h = hashlib.sha256()
        while b := conn.recv(1):
            h.update(b)
            conn.sendall(b)
        conn.sendall(h.digest())

    backend = Backend(slow_echo)
    t = plain_tunnel(free_port(), backend.port)
    d = start_daemon(tmp_path, [t])
    procs.append(d)
    rng = random.Random(7)

    def trickle(seed):
        r = random.Random(seed)
        payload = r.randbytes(3000)
        with client(t["listen"]["port"]) as s:
            i = 0
            while i < len(payload):
                n = r.randint(1, 64)
                s.sendall(payload[i:i + n])
                i += n
                time.sleep(r.uniform(0, 0.01))
            s.shutdown(socket.SHUT_WR)
            return intact(payload, recv_all(s))

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert all(pool.map(trickle, [rng.random() for _ in range(8)]))
    assert d.poll() is None
    backend.close()


@pytest.mark.timeout(60)
def test_half_closed_pairs_waiting_for_an_answer_cost_no_cpu(tmp_path, procs, tls_site):
    """A client that has said all it will say (an end of stream, over TCP or under TLS) and a backend that
    takes its time: the daemon waits without spinning, then relays the whole answer."""
    answer_now = threading.Event()

    def late(conn, _n):
        request = recv_all(conn)
        if not request:
            return  # a probe
        answer_now.wait(IO_TIMEOUT)
        conn.sendall(hashlib.sha256(request).digest() * 1000)

    backend = Backend(late)
    plain = plain_tunnel(free_port(), backend.port)
    tls = tls_tunnel(tls_site, backend.port)
    d = start_daemon(tmp_path, [plain, tls])
    procs.append(d)
    socks = []
    for i in range(20):
        s = client(plain["listen"]["port"])
        s.sendall(b"plain %d" % i)
        s.shutdown(socket.SHUT_WR)
        socks.append((s, b"plain %d" % i))
    for i in range(10):
        s = tls_wrap(tls_site)(client(tls["listen"]["port"]))
        s.sendall(b"tls %d" % i)
        # The end of the TCP stream without close_notify is an end of stream all the same. (The
        # SSLSocket's own shutdown would drop TLS for the reads to come.)
        socket.socket.shutdown(s, socket.SHUT_WR)
        socks.append((s, b"tls %d" % i))
    time.sleep(1)
    before = cpu_seconds(d.pid)
    time.sleep(1.5)
    used = cpu_seconds(d.pid) - before
    assert used < 0.3 * SLOW, f"{used:.2f} s of CPU in 1.5 s of waiting"
    answer_now.set()
    for s, request in socks:
        assert recv_all(s) == hashlib.sha256(request).digest() * 1000
        s.close()
    assert d.poll() is None and "ABORTED" not in d.err()
    backend.close()


# --- bad TLS clients -----------------------------------------------------------------------------

def client_hello(site):
    """The first flight of a real TLS client, as bytes."""
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = site["ctx"].wrap_bio(inc, out, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        obj.do_handshake()
    return out.read()


@pytest.mark.timeout(90)
def test_bad_tls_clients_end_only_their_own_connections(tmp_path, procs, tls_site):
    backend = Backend(echo_then_digest)
    t = tls_tunnel(tls_site, backend.port)
    port = t["listen"]["port"]
    d = start_daemon(tmp_path, [t])
    procs.append(d)
    wrap = tls_wrap(tls_site)
    hello = client_hello(tls_site)

    def good():
        return tls_echo(port, tls_site, os.urandom(300_000))

    assert good()
    time.sleep(0.3)
    fds = fd_count(d.pid)
    rng = random.Random(1)
    bad_inputs = [
        os.urandom(5000),                                   # noise
        b"\x16\x03\x01\xff\xff" + os.urandom(3000),         # a record header promising more than comes
        b"\x17\x03\x03\x00\x20" + os.urandom(32),           # application data before any handshake
        hello[: len(hello) // 2],                           # a hello cut in half
        hello[:3],                                          # a record header cut short
        hello + os.urandom(2000),                           # a hello, then garbage for the next flight
        bytes(rng.getrandbits(8) ^ b if i > 10 else b for i, b in enumerate(hello)),  # a corrupted hello
    ]

    # Handshakes stalled mid-way stay open the whole time; they must not hold up anyone else.
    stalled = []
    for piece in (hello[:40], hello, b"\x16\x03\x01"):
        s = client(port)
        s.sendall(piece)
        stalled.append(s)

    def bad(data, reset):
        s = client(port)
        try:
            s.sendall(data)
            if reset:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                s.shutdown(socket.SHUT_WR)
                got = recv_all(s)
                # The handshake's own records at most: nothing relayed from the backend in the clear.
                assert got[:1] in (b"", b"\x15", b"\x16"), got[:40]
                assert hashlib.sha256(b"").digest() not in got
        except TimeoutError:
            raise
        except OSError:
            pass  # reset, or closed before this side could half-close
        finally:
            s.close()

    for n, data in enumerate(bad_inputs):
        for reset in (False, True):
            bad(data, reset)
            assert good(), (n, reset)

    # Clients that vanish mid-transfer, both while sending and while the backend answers.
    def vanish(upload):
        s = wrap(client(port))
        s.settimeout(2 * SLOW)
        try:
            s.sendall(os.urandom(upload))
            s.recv(1000)
        except (OSError, ssl.SSLError):
            pass  # the echo filled every buffer on the way: vanish now
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(vanish, [4000, 2_000_000] * 8))
        assert all(pool.map(lambda _: good(), range(8)))

    for s in stalled:
        s.close()
    # Everything the bad clients cost is given back.
    assert settle(lambda: fd_count(d.pid), fds) <= fds, sorted(os.listdir(f"/proc/{d.pid}/fd"))
    assert d.poll() is None and "ABORTED" not in d.err()
    assert not backend.errors
    backend.close()


# --- stopping under load -------------------------------------------------------------------------

@pytest.mark.timeout(60)
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT])
def test_stop_signal_under_load_ends_at_once(tmp_path, procs, tls_site, sig):
    backend = Backend(echo_then_digest)
    plain = plain_tunnel(free_port(), backend.port)
    tls = tls_tunnel(tls_site, backend.port)
    d = start_daemon(tmp_path, [plain, tls])
    procs.append(d)
    stop = threading.Event()
    moved = [0]
    errors = []

    def load(port, wrap):
        try:
            with client(port, timeout=5 * SLOW) as raw:
                s = wrap(raw) if wrap else raw
                while not stop.is_set():
                    block = os.urandom(16384)
                    s.sendall(block)
                    assert recv_all(s, 16384) == block
                    moved[0] += len(block)
        except (OSError, AssertionError) as e:
            if not stop.is_set():
                errors.append(e)

    threads = [threading.Thread(target=load, args=(plain["listen"]["port"], None), daemon=True) for _ in range(12)]
    threads += [threading.Thread(target=load, args=(tls["listen"]["port"], tls_wrap(tls_site)), daemon=True)
                for _ in range(6)]
    for th in threads:
        th.start()
    try:
        deadline = time.monotonic() + 15 * SLOW
        while moved[0] < 16 * 1024 * 1024 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert moved[0] >= 16 * 1024 * 1024, "no load built up"
    finally:
        stop.set()
    assert not errors, errors[:3]
    sent = time.monotonic()
    d.send_signal(sig)
    code = d.wait(timeout=10 * SLOW)
    took = time.monotonic() - sent
    assert code == 0
    assert took < 3 * SLOW, f"took {took:.1f} s to stop"  # a hang, not a speed figure
    assert d.out().endswith("\n")
    assert "ABORTED" not in d.err()
    for th in threads:
        th.join(timeout=10)
    backend.close()


# --- soak ----------------------------------------------------------------------------------------

SOAK_CONNECTIONS = int(os.environ.get("FERRI_SOAK_CONNECTIONS", "20000"))


def soak_backend(conn, _n):
    """Two kinds of exchange, chosen by the client's first byte:
    "E": echo with a digest at the client's end of stream (the client half-closes first);
    "S": the backend sends a reply of the asked length and half-closes, then counts what the client
         still sends and answers nothing more (the backend half-closes first)."""
    kind = conn.recv(1)
    if kind == b"E":
        echo_then_digest(conn)
    elif kind == b"S":
        head = b""
        while len(head) < 12:
            b = conn.recv(12 - len(head))
            if not b:
                return
            head += b
        length, seed = struct.unpack("!QI", head)
        conn.sendall(pattern(length, b"%d" % seed))
        conn.shutdown(socket.SHUT_WR)
        rest = recv_all(conn)
        assert rest == pattern(len(rest), b"tail%d" % seed) and len(rest) == seed % 5000, (len(rest), seed)


def soak_one(port, r):
    # Echoed payloads stay below what the buffers of an echo loop hold, as the client reads only at
    # the end; replies the backend sends to a reading client may be larger.
    size = r.choice([0, 1, r.randint(1, 4096), r.randint(4096, 70_000), r.randint(70_000, 150_000)])
    with client(port) as s:
        if r.random() < 0.5:
            payload = r.randbytes(size)
            s.sendall(b"E")
            step = r.choice([size or 1, 1000, 16384])
            for i in range(0, size, step):
                s.sendall(payload[i:i + step])
            s.shutdown(socket.SHUT_WR)
            return intact(payload, recv_all(s))
        seed = r.getrandbits(31)
        size *= r.choice([1, 1, 7])
        s.sendall(b"S" + struct.pack("!QI", size, seed))
        got = recv_all(s)  # the backend's half-close ends this direction, the other stays open
        s.sendall(pattern(seed % 5000, b"tail%d" % seed))
        s.shutdown(socket.SHUT_WR)
        return got == pattern(size, b"%d" % seed)


def tls_half_close_exchange(port, ctx, payload):
    """Over TLS: sends payload, then close_notify and the end of the TCP stream, and reads on to the
    end. Memory BIOs, because an SSLSocket can neither half-close nor read after its own unwrap."""
    with client(port) as raw:
        inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = ctx.wrap_bio(inc, out, server_hostname="localhost")

        def flush():
            if data := out.read():
                raw.sendall(data)

        while True:
            try:
                obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                flush()
                inc.write(raw.recv(65536) or b"")
        obj.write(payload)
        try:
            obj.unwrap()  # close_notify goes out; the peer's comes at the very end
        except ssl.SSLWantReadError:
            pass
        flush()
        raw.shutdown(socket.SHUT_WR)
        got = bytearray()
        while True:
            try:
                got += obj.read(65536)
            except ssl.SSLWantReadError:
                data = raw.recv(65536)
                if not data:
                    break
                inc.write(data)
            except ssl.SSLZeroReturnError:
                break
        return bytes(got)


@pytest.mark.timeout(90)
def test_tls_clients_that_half_close_get_the_whole_answer(tmp_path, procs, tls_site):
    backend = Backend(echo_then_digest)
    t = tls_tunnel(tls_site, backend.port)
    d = start_daemon(tmp_path, [t])
    procs.append(d)
    n = 60 if SANITIZED else 300

    def one(seed):
        r = random.Random(seed)
        payload = r.randbytes(r.choice([0, 1, r.randint(2, 20_000), r.randint(20_000, 150_000)]))
        return intact(payload, tls_half_close_exchange(t["listen"]["port"], tls_site["ctx"], payload))

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(one, range(n)))
    assert all(results), f"{results.count(False)} of {n} answers lost or changed"
    assert d.poll() is None and "WARNING" not in d.err()
    backend.close()


@pytest.mark.timeout(180)
@pytest.mark.skipif(SANITIZED, reason="the soak runs in the release build only")
def test_soak_random_sizes_and_half_closes(tmp_path, procs):
    backend = Backend(soak_backend)
    t = plain_tunnel(free_port(), backend.port)
    port = t["listen"]["port"]
    d = start_daemon(tmp_path, [t])
    procs.append(d)

    def batch(n, seed):
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            results = list(pool.map(lambda i: soak_one(port, random.Random(seed * 1_000_003 + i)), range(n)))
        return results

    # A warm-up fills the daemon's pools of pipes and buffers; the baseline is taken after it.
    assert all(batch(400, 1))
    time.sleep(0.5)
    fds, rss = fd_count(d.pid), rss_kib(d.pid)

    results = batch(SOAK_CONNECTIONS, 2)
    bad = [i for i, ok in enumerate(results) if not ok]
    assert not bad, f"{len(bad)} of {len(results)} exchanges lost or changed bytes, first {bad[:10]}"
    assert not backend.errors, backend.errors[:3]

    # The warm-up has filled most of the spare pipes the workers keep; a little room for the rest.
    assert settle(lambda: fd_count(d.pid), fds + 8) <= fds + 8, (fds, fd_count(d.pid))
    assert settle(lambda: rss_kib(d.pid), rss + 8 * 1024) <= rss + 8 * 1024, (rss, rss_kib(d.pid))
    assert d.poll() is None and "WARNING" not in d.err() and "ABORTED" not in d.err()
    backend.close()
