"""Accepting under load: every worker takes clients from the one listening socket, and a connection
limit below the number of clients holds the rest in the backlog without refusing or losing any."""
import concurrent.futures
import os
import socket
import time

import pytest

from conftest import SLOW, EchoServer, free_port, recv_up_to, wait_listening, write_config

IO_TIMEOUT = 10 * SLOW
CLIENTS = 2000
CONCURRENT = 64
LIMIT = 8


def thread_ticks(pid):
    """CPU time (user and system, in clock ticks) of each thread of the process."""
    ticks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks[tid] = int(fields[11]) + int(fields[12])  # utime, stime
    return ticks


def wait_unix_listening(shown, timeout=10):
    """Waits until a Unix socket listens under the name /proc/net/unix shows, without connecting."""
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        with open("/proc/net/unix") as table:
            for line in table.read().splitlines()[1:]:
                fields = line.split()
                # Flags 0x10000: the socket accepts connections.
                if len(fields) >= 8 and fields[7] == shown and int(fields[3], 16) & 0x10000:
                    return
        time.sleep(0.02)
    raise AssertionError(f"nothing listens on {shown}")


def exchange(target, family, i):
    """One short connection: a message out, the same message back, a close. Any failure (refused,
    reset, timed out, wrong bytes) is returned as text."""
    msg = b"client %d " % i + bytes(i % 251 for _ in range(64))
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(IO_TIMEOUT)
            s.connect(target)
            s.sendall(msg)
            got = recv_up_to(s, len(msg))
    except OSError as e:
        return f"client {i}: {e!r}"
    return None if got == msg else f"client {i}: {len(got)} of {len(msg)} bytes back"


@pytest.mark.timeout(240)
@pytest.mark.parametrize("kind", ["tcp", "unix"])
def test_short_clients_beyond_the_limit_are_all_served_by_every_worker(daemon_factory, tmp_path, kind):
    backend = EchoServer(backlog=128)
    if kind == "tcp":
        port = free_port()
        listen = {"address": "127.0.0.1", "port": port}
        target, family = ("127.0.0.1", port), socket.AF_INET
    else:
        name = f"ferri-accept-{os.getpid()}"
        listen = {"address": "unix:@" + name}
        target, family = "\0" + name, socket.AF_UNIX
    cfg = write_config(tmp_path / "c.json", {"tunnels": [
        {"listen": {**listen, "max-connections": LIMIT},
         "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 5}}]})
    d = daemon_factory(cfg)
    if kind == "tcp":
        wait_listening(port)
    else:
        wait_unix_listening("@" + name)
    before = thread_ticks(d.proc.pid)

    with concurrent.futures.ThreadPoolExecutor(CONCURRENT) as pool:
        failures = [f for f in pool.map(lambda i: exchange(target, family, i), range(CLIENTS)) if f]
    assert not failures, f"{len(failures)} of {CLIENTS} clients failed, e.g. {failures[:5]}"
    assert backend.accepted == CLIENTS

    # The limit was reached (64 clients at once against 8) and held clients back, never refused them.
    assert f"reached its limit of {LIMIT} connections" in d.stderr
    assert "Failed" not in d.stderr, d.stderr

    # Every worker (one per CPU the daemon may use, two at least here) spent time serving clients.
    after = thread_ticks(d.proc.pid)
    busy = [tid for tid, t in after.items() if t - before.get(tid, 0) >= 2]
    workers = min(2, len(os.sched_getaffinity(d.proc.pid)))
    assert len(busy) >= workers, (before, after)
    assert d.proc.poll() is None
    backend.close()
