"""Shared helpers for the black-box tests: the executable, configurations, ports, running daemons."""
import atexit
import json
import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

# The colour tests expect colour: a NO_COLOR of the caller's environment would turn it off.
os.environ.pop("NO_COLOR", None)

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = os.environ.get("FERRIMOND_BIN", str(ROOT / "build" / "ferrimond"))
SANITIZED = bool(os.environ.get("FERRIMOND_SANITIZE"))
# Sanitizer builds are several times slower; waits scale with this.
SLOW = 4 if SANITIZED else 1


def run(args, timeout=30, **kw):
    """Runs the executable to completion and returns the CompletedProcess (text mode)."""
    kw.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=timeout * SLOW, **kw)


def _unclaimed_ports():
    """Ports the kernel never picks as the source of an outgoing connection: a port from that range, free
    when it is handed out, could be taken by some client's connect() before the daemon binds it (the fault
    tests open tens of thousands of connections while other test files run beside them)."""
    try:
        low, high = map(int, pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    return range(10000, low) if low - 10000 >= 4000 else range(high + 1, 65536)


_PORTS = _unclaimed_ports()
_handed_out = set()
_random = random.Random(os.getpid() ^ time.monotonic_ns())
# Test files run side by side (ctest -j) and draw from the same range: a port is claimed by creating
# a file named after it here, holding the claimant's process id, and released when that process ends.
_CLAIMS = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / "ferrimond-test-ports"


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _claim(port):
    """True when this process now holds the port's claim (taking over one left by a process that ended)."""
    _CLAIMS.mkdir(mode=0o700, exist_ok=True)
    path = _CLAIMS / str(port)
    for _ in range(2):
        try:
            fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
        except FileExistsError:
            try:
                holder = int(path.read_text())
            except (OSError, ValueError):
                return False  # empty: its claimant is writing it right now
            if _alive(holder):
                return False
            path.unlink(missing_ok=True)
            continue
        with os.fdopen(fd, "w") as f:
            f.write(str(os.getpid()))
        return True
    return False


@atexit.register
def _release_claims():
    for port in _handed_out:
        (_CLAIMS / str(port)).unlink(missing_ok=True)


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    """A port that is free now, outside the range of outgoing source ports, and claimed by no other test
    process running at the same time; never handed out twice by this process."""
    for _ in range(1000):
        port = _random.choice(_PORTS)
        if port in _handed_out:
            continue
        with socket.socket(family, socket.SOCK_STREAM) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
        if not _claim(port):
            continue
        _handed_out.add(port)
        return port
    raise RuntimeError(f"no free port in {_PORTS}")


def _open_to_others(path):
    """True when every directory from / down to path lets other users through."""
    path = pathlib.Path(path).resolve()
    return all(os.stat(d).st_mode & 0o001 for d in (path, *path.parents))


def world_dir(prefix):
    """A new scratch directory (mode 0755) that an unprivileged user can reach: in the temporary directory
    when others may pass through every directory above it, otherwise under /tmp. The clone, and pytest's
    own temporary directories, may lie where only their owner can enter."""
    base = tempfile.gettempdir()
    if not _open_to_others(base):
        base = "/tmp"
    d = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=base))
    d.chmod(0o755)
    return d


def reachable_copy(directory):
    """A copy of the executable in directory/bin, for running as another user: the build directory may lie
    where that user cannot reach it."""
    bindir = pathlib.Path(directory) / "bin"
    bindir.mkdir(mode=0o755, exist_ok=True)
    exe = bindir / pathlib.Path(BIN).name
    shutil.copy2(BIN, exe)
    exe.chmod(0o755)
    return exe


def write_config(path, cfg):
    """Writes cfg (a dict or a text) to path and returns the path as a string."""
    path = pathlib.Path(path)
    path.write_text(cfg if isinstance(cfg, str) else json.dumps(cfg, indent=2))
    return str(path)


def plain_tunnel(listen_port, connect_port, listen_addr="127.0.0.1", connect_addr="127.0.0.1", **connect):
    c = {"address": connect_addr, "port": connect_port}
    c.update(connect)
    return {"listen": {"address": listen_addr, "port": listen_port}, "connect": c}


def echo_until_closed(s):
    """Sends back whatever the socket receives until its peer ends the stream."""
    while data := s.recv(65536):
        s.sendall(data)


def recv_up_to(s, n):
    """Receives until n bytes have come or the stream has ended, and returns what came."""
    got = b""
    while len(got) < n:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


class ThreadedServer:
    """A listening socket whose accepted connections each get a thread running self.handle(raw).
    Subclasses set their own state first, then call this constructor, which starts accepting. A host
    "unix:/path" or "unix:@name" listens on a Unix-domain socket (and has no port)."""

    def __init__(self, host="127.0.0.1", port=0, backlog=64):
        self.accepted = 0
        if host.startswith("unix:"):
            name = host[len("unix:"):]
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind("\0" + name[1:] if name.startswith("@") else name)
            self.port = None
        else:
            self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind((host, port))
            self.port = self.sock.getsockname()[1]
        self.sock.listen(backlog)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self.handle, args=(raw,), daemon=True).start()

    def handle(self, raw):
        raise NotImplementedError

    def close(self):
        self.sock.close()



class EchoServer(ThreadedServer):
    """A plain TCP echo backend on a thread per connection."""

    def handle(self, raw):
        with raw:
            try:
                echo_until_closed(raw)
            except OSError:
                pass

# The daemons the running test started, shown with its failure report.
_started_in_test = []


@pytest.fixture(autouse=True)
def _forget_daemons():
    _started_in_test.clear()
    yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed and _started_in_test:
        lines = []
        for d in _started_in_test:
            state = "running" if d.proc.poll() is None else f"ended with {d.proc.returncode}"
            lines.append(f"--- {' '.join(d.proc.args[1:])} (pid {d.proc.pid}, {state})")
            lines.append("stderr:\n" + d.stderr[-4000:])
            lines.append("stdout:\n" + d.stdout[-4000:])
        report.sections.append(("daemons", "\n".join(lines)))


class Daemon:
    """A running ferrimond process whose standard error is collected in the background."""

    def __init__(self, args, env=None, cwd=None, stdin=subprocess.DEVNULL):
        self.proc = subprocess.Popen([BIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=stdin, env=env, cwd=cwd)
        _started_in_test.append(self)
        self._err = []
        self._out = []
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True)]
        for t in self._threads:
            t.start()

    def _pump(self, stream, sink):
        for line in iter(stream.readline, b""):
            with self._lock:
                sink.append(line.decode("utf-8", "replace"))

    @property
    def stderr(self):
        with self._lock:
            return "".join(self._err)

    @property
    def stdout(self):
        with self._lock:
            return "".join(self._out)

    def wait_for(self, text, timeout=10, stream="stderr"):
        """Waits until text shows on standard error (or output); fails if the process ends first. The
        two are read by threads of their own, so a line on one says nothing of what the other has
        shown so far."""
        seen = lambda: text in getattr(self, stream)
        deadline = time.monotonic() + timeout * SLOW
        while time.monotonic() < deadline:
            if seen():
                return
            if self.proc.poll() is not None:
                time.sleep(0.1)
                if seen():
                    return
                raise AssertionError(f"process ended ({self.proc.returncode}) before {text!r}:\n{self.stderr}")
            time.sleep(0.02)
        raise AssertionError(f"timed out waiting for {text!r}:\n{self.stderr}")

    def wait(self, timeout=10):
        code = self.proc.wait(timeout=timeout * SLOW)
        for t in self._threads:
            t.join(timeout=5)
        return code

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


def _listen_addresses(port):
    """The local addresses (packed, IPv4 as 4 bytes, IPv6 as 16) of the sockets that listen on the TCP
    port, as the kernel lists them."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = pathlib.Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            address, listen_port = fields[1].rsplit(":", 1)
            if fields[3] != "0A" or int(listen_port, 16) != port:
                continue
            raw = bytes.fromhex(address)
            # Each 32-bit word is in the host's byte order.
            found.append(b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4)))
    return found


def _serves(listening, wanted):
    """Whether a socket listening on the packed address `listening` takes connections to `wanted`."""
    # A wildcard of the same family; an IPv6 one takes IPv4 clients as well (dual stack).
    if listening in (wanted, bytes(len(wanted)), bytes(16)):
        return True
    mapped = bytes(10) + b"\xff\xff"
    return len(wanted) == 4 and listening == mapped + wanted


def wait_port(port, host="127.0.0.1", timeout=10):
    """Waits until a socket listens on host:port (a wildcard listener counts), without connecting to it:
    a probe connection would be a client of the daemon, dial a backend and leave a log line."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    wanted = socket.inet_pton(family, host)
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        if any(_serves(a, wanted) for a in _listen_addresses(port)):
            return
        time.sleep(0.02)
    raise AssertionError(f"nothing listens on {host}:{port}")


def listeners_on(port):
    """How many sockets listen on the TCP port (any address), as the kernel lists them."""
    return len(_listen_addresses(port))


def wait_listening(port, count=1, timeout=10):
    """Waits until `count` sockets listen on the TCP port, without connecting to it (a probe connection
    would reach a backend, or count as a client). A socket that is bound but not listening yet does
    not count: a client would be refused."""
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        if listeners_on(port) >= count:
            return
        time.sleep(0.02)
    raise AssertionError(f"nothing listens on port {port}")


@pytest.fixture
def daemon_factory():
    """Starts foreground daemons on configurations and stops them after the test."""
    started = []

    def start(config_path, extra=(), wait=True, **kw):
        d = Daemon(["--foreground", "--mono", "--config", str(config_path), *extra], **kw)
        started.append(d)
        if wait:
            d.wait_for("Start successfully.")
        return d

    yield start
    for d in started:
        d.kill()
