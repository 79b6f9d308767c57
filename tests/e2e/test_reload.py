"""Reloading the whole configuration on SIGHUP while connections go on, and the health endpoints."""
import os
import pathlib
import pwd
import signal
import socket
import ssl
import threading
import time
import urllib.error
import urllib.request

import pytest

import pki
from conftest import (SLOW, ThreadedServer, free_port, listeners_on, recv_up_to, wait_listening, write_config)

IO = 10 * SLOW


class Tagged(ThreadedServer):
    """A backend that greets every client with its tag, then echoes."""

    def __init__(self, tag):
        self.tag = tag
        super().__init__()

    def handle(self, raw):
        with raw:
            try:
                raw.sendall(self.tag)
                while data := raw.recv(65536):
                    raw.sendall(data)
            except OSError:
                pass


@pytest.fixture
def backends():
    made = [Tagged(b"A"), Tagged(b"B")]
    yield made
    for b in made:
        b.close()


def tunnel(port, backend, **listen):
    return {"listen": {"address": "127.0.0.1", "port": port, **listen},
            "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 5}}


def label(t):
    return f"<127.0.0.1:{t['listen']['port']} -> 127.0.0.1:{t['connect']['port']}>"


def dial(port):
    """A client through the tunnel: returns the socket and the backend's tag."""
    s = socket.create_connection(("127.0.0.1", port), timeout=IO)
    return s, recv_up_to(s, 1)


def echoes(s, data=b"ping"):
    s.sendall(data)
    return recv_up_to(s, len(data)) == data


def http(port, path):
    """The status of a GET, or None when nothing answers."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=IO) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


def wait_status(port, path, status, timeout=10):
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        if http(port, path) == status:
            return
        time.sleep(0.05)
    raise AssertionError(f"{path} on port {port} never answered {status}")


def reload(d, cfg_path, cfg, expect):
    write_config(cfg_path, cfg)
    before = d.stderr.count("Reloaded the") + d.stderr.count("Failed to reload")
    d.proc.send_signal(signal.SIGHUP)
    d.wait_for(expect)
    deadline = time.monotonic() + 10 * SLOW
    while d.stderr.count("Reloaded the") + d.stderr.count("Failed to reload") <= before:
        assert time.monotonic() < deadline
        time.sleep(0.02)


# --- health ----------------------------------------------------------------------------------------------

@pytest.mark.timeout(60)
def test_health_endpoints_through_start_drain_and_stop(tmp_path, daemon_factory, backends):
    mport = free_port()
    t = tunnel(free_port(), backends[0])
    d = daemon_factory(write_config(tmp_path / "c.json", {"tunnels": [t], "metrics": f":{mport}",
                                                          "drain-timeout": 30}))
    wait_status(mport, "/readyz", 200)
    assert http(mport, "/healthz") == 200
    s, tag = dial(t["listen"]["port"])
    assert tag == b"A"
    d.proc.send_signal(signal.SIGTERM)
    # Draining: no longer ready, still alive, and the pair goes on.
    wait_status(mport, "/readyz", 503)
    assert http(mport, "/healthz") == 200
    assert echoes(s)
    s.close()
    assert d.wait() == 0
    assert http(mport, "/healthz") is None


@pytest.mark.timeout(60)
def test_not_ready_while_a_configured_tunnel_failed_to_open(tmp_path, daemon_factory, backends):
    mport = free_port()
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    good = tunnel(free_port(), backends[0])
    bad = tunnel(busy.getsockname()[1], backends[0])
    path = tmp_path / "c.json"
    d = daemon_factory(write_config(path, {"tunnels": [good, bad], "metrics": f":{mport}"}))
    d.wait_for(f"WARNING: Failed to start tunnel: {label(bad)}.")
    wait_status(mport, "/healthz", 200)
    assert http(mport, "/readyz") == 503
    # The failed tunnel taken out of the file: ready again.
    reload(d, path, {"tunnels": [good], "metrics": f":{mport}"}, "Reloaded the")
    wait_status(mport, "/readyz", 200)
    busy.close()


@pytest.mark.parametrize("path,status", [("/readyz", 200), ("/healthz", 200), ("/nothing", 404)])
def test_health_paths_answer_head_and_get(tmp_path, daemon_factory, path, status):
    mport = free_port()
    daemon_factory(write_config(tmp_path / "c.json", {"tunnels": [], "metrics": f":{mport}"}))
    wait_status(mport, path, status)
    req = urllib.request.Request(f"http://127.0.0.1:{mport}{path}", method="HEAD")
    try:
        with urllib.request.urlopen(req, timeout=IO) as r:
            assert r.status == status and r.read() == b""
    except urllib.error.HTTPError as e:
        assert e.code == status


# --- whole-configuration reload ------------------------------------------------------------------------------

@pytest.mark.timeout(90)
def test_reload_starts_stops_and_changes_tunnels(tmp_path, daemon_factory, backends):
    a_back, b_back = backends
    kept = tunnel(free_port(), a_back)
    gone = tunnel(free_port(), a_back)
    path = tmp_path / "c.json"
    d = daemon_factory(write_config(path, {"tunnels": [kept, gone]}))
    wait_listening(kept["listen"]["port"])
    wait_listening(gone["listen"]["port"])
    old_kept, tag = dial(kept["listen"]["port"])
    assert tag == b"A"
    old_gone, tag = dial(gone["listen"]["port"])
    assert tag == b"A"

    added = tunnel(free_port(), b_back)
    changed = tunnel(kept["listen"]["port"], b_back, **{"max-connections": 2})
    reload(d, path, {"tunnels": [changed, added]},
           "SUCCESS: Reloaded the configuration: 1 tunnels started, 1 stopped, 1 changed, 0 unchanged.")

    # The added tunnel runs; the removed one takes nobody new but its pair goes on.
    wait_listening(added["listen"]["port"])
    s, tag = dial(added["listen"]["port"])
    assert tag == b"B" and echoes(s)
    s.close()
    deadline = time.monotonic() + 10 * SLOW
    while listeners_on(gone["listen"]["port"]):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", gone["listen"]["port"]), timeout=IO).close()
    assert echoes(old_gone, b"x" * 100000)
    old_gone.close()

    # The changed tunnel: new clients reach the new backend under the new limit; the old pair keeps
    # its backend (and counts towards the limit).
    s, tag = dial(kept["listen"]["port"])
    assert tag == b"B"
    assert echoes(old_kept)
    waiting = socket.create_connection(("127.0.0.1", kept["listen"]["port"]), timeout=IO)
    d.wait_for(f"Tunnel {label(changed)} reached its limit of 2 connections; new clients wait.")
    old_kept.close()
    assert recv_up_to(waiting, 1) == b"B"
    waiting.close()
    s.close()


@pytest.mark.timeout(60)
def test_reload_moves_the_metrics_endpoint_and_turns_the_log_on(tmp_path, daemon_factory, backends):
    first, second = free_port(), free_port()
    t = tunnel(free_port(), backends[0])
    path = tmp_path / "c.json"
    d = daemon_factory(write_config(path, {"tunnels": [t], "metrics": f":{first}"}))
    wait_status(first, "/metrics", 200)
    reload(d, path, {"tunnels": [t], "metrics": f":{second}", "log-connections": True},
           "SUCCESS: Reloaded the configuration: 0 tunnels started, 0 stopped, 0 changed, 1 unchanged.")
    wait_status(second, "/metrics", 200)
    assert http(first, "/metrics") is None
    s, tag = dial(t["listen"]["port"])
    assert tag == b"A"
    s.close()
    d.wait_for(f"tunnel=\"{label(t)}\"", stream="stdout")
    # And off again: no further lines.
    reload(d, path, {"tunnels": [t], "metrics": f":{second}"}, "0 tunnels started, 0 stopped, 0 changed, 1 unchanged.")
    lines = d.stdout.count("time=")
    s, tag = dial(t["listen"]["port"])
    s.close()
    wait_status(second, "/metrics", 200)
    assert d.stdout.count("time=") == lines


@pytest.fixture(scope="module")
def pki_set():
    ca = pki.make_ca("Reload CA")
    return {"ca": ca, "server": pki.make_leaf(ca, cn="server")}


def tls(t, tmp_path, pki_set):
    crt, key = pki_set["server"].write(tmp_path, "server")
    t["listen"]["certs"] = [{"cert": crt, "key": key}]
    return t


def tls_tag(port, pki_set):
    ctx = ssl.create_default_context(cadata=pki_set["ca"].cert_pem())
    with socket.create_connection(("127.0.0.1", port), timeout=IO) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            return recv_up_to(s, 1)


BROKEN = {
    "syntax": lambda tmp_path, cfg: '{"tunnels": [\n  {"listen": }\n]}\n',
    "missing certificate": lambda tmp_path, cfg: {
        "tunnels": [{**cfg["tunnels"][0], "listen": {**cfg["tunnels"][0]["listen"],
                                                     "certs": [{"cert": "nothing.crt", "key": "server.key"}]}}]},
    "bad key": lambda tmp_path, cfg: (
        (tmp_path / "bad.key").write_text("-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n"),
        {"tunnels": [{**cfg["tunnels"][0], "listen": {**cfg["tunnels"][0]["listen"],
                                                      "certs": [{"cert": "server.crt", "key": "bad.key"}]}}]})[1],
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("case,where", [("syntax", "line 2, column 14"), ("missing certificate", "nothing.crt"),
                                        ("bad key", "bad.key")])
def test_a_broken_file_changes_nothing(tmp_path, daemon_factory, backends, pki_set, case, where):
    t = tls(tunnel(free_port(), backends[0]), tmp_path, pki_set)
    cfg = {"tunnels": [t]}
    path = tmp_path / "c.json"
    d = daemon_factory(write_config(path, cfg))
    wait_listening(t["listen"]["port"])
    broken = BROKEN[case](tmp_path, cfg)
    if isinstance(broken, dict):
        broken["tunnels"][0]["connect"] = {"address": "127.0.0.1", "port": backends[1].port}
        broken["tunnels"].append(tunnel(free_port(), backends[1]))
    reload(d, path, broken, "the previous credentials stay in use.")
    assert where in d.stderr
    assert "Reloaded" not in d.stderr
    assert tls_tag(t["listen"]["port"], pki_set) == b"A"
    if isinstance(broken, dict):
        assert listeners_on(broken["tunnels"][1]["listen"]["port"]) == 0


@pytest.mark.timeout(60)
def test_a_busy_port_fails_only_the_new_tunnel(tmp_path, daemon_factory, backends):
    mport = free_port()
    t = tunnel(free_port(), backends[0])
    path = tmp_path / "c.json"
    d = daemon_factory(write_config(path, {"tunnels": [t], "metrics": f":{mport}"}))
    wait_status(mport, "/readyz", 200)
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    bad = tunnel(busy.getsockname()[1], backends[1])
    moved = tunnel(t["listen"]["port"], backends[1])
    reload(d, path, {"tunnels": [moved, bad], "metrics": f":{mport}"},
           "Reloaded the configuration: 1 tunnels started, 0 stopped, 1 changed, 0 unchanged.")
    d.wait_for(f"WARNING: Failed to start tunnel: {label(bad)}.")
    s, tag = dial(t["listen"]["port"])
    assert tag == b"B"
    s.close()
    wait_status(mport, "/readyz", 503)
    assert d.proc.poll() is None
    # Once the port is free, the next reload starts it.
    busy.close()
    reload(d, path, {"tunnels": [moved, bad], "metrics": f":{mport}"}, "1 tunnels started, 0 stopped, 0 changed, 1 unchanged.")
    wait_status(mport, "/readyz", 200)


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def thread_count(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    return 0


@pytest.mark.timeout(180)
def test_a_storm_of_reloads_under_load_loses_nothing(tmp_path, daemon_factory, backends, pki_set):
    plain = tunnel(free_port(), backends[0])
    secure = tls(tunnel(free_port(), backends[0]), tmp_path, pki_set)
    path = tmp_path / "c.json"
    d = daemon_factory(write_config(path, {"tunnels": [plain, secure]}))
    wait_listening(plain["listen"]["port"])
    wait_listening(secure["listen"]["port"])
    # One reload first, so that what a reload makes once (its thread's stack, cached contexts) is there.
    reload(d, path, {"tunnels": [plain, secure]}, "Reloaded the credentials of 2 tunnels.")
    time.sleep(0.2)
    fds, threads = fd_count(d.proc.pid), thread_count(d.proc.pid)

    clients = [dial(plain["listen"]["port"]) for _ in range(200)]
    assert all(tag == b"A" for _, tag in clients)
    failures = []
    stop = threading.Event()

    def traffic(group):
        n = 0
        while not stop.is_set():
            for s, _ in group:
                data = b"%d" % n
                if not echoes(s, data):
                    failures.append(n)
            n += 1

    workers = [threading.Thread(target=traffic, args=(clients[i::4],)) for i in range(4)]
    for w in workers:
        w.start()
    for _ in range(100):
        d.proc.send_signal(signal.SIGHUP)
    # New clients meanwhile, on both tunnels.
    for _ in range(20):
        s, tag = dial(plain["listen"]["port"])
        assert tag == b"A"
        s.close()
        assert tls_tag(secure["listen"]["port"], pki_set) == b"A"
    stop.set()
    for w in workers:
        w.join(timeout=30 * SLOW)
    assert not failures
    for s, _ in clients:
        assert echoes(s)
        s.close()
    assert "WARNING" not in d.stderr
    # Every reload over and every pair gone: the process holds what it held before.
    deadline = time.monotonic() + 30 * SLOW
    while (fd_count(d.proc.pid), thread_count(d.proc.pid)) != (fds, threads):
        assert time.monotonic() < deadline, (fd_count(d.proc.pid), fds, thread_count(d.proc.pid), threads)
        time.sleep(0.1)
    assert d.proc.poll() is None


# --- watch-files ---------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def rotation():
    ca = pki.make_ca("Rotation CA")
    return {"ca": ca, "first": pki.make_leaf(ca, cn="first"), "second": pki.make_leaf(ca, cn="second"),
            "third": pki.make_leaf(ca, cn="third")}


def served_cn(port, ca):
    ctx = ssl.create_default_context(cadata=ca.cert_pem())
    with socket.create_connection(("127.0.0.1", port), timeout=IO) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            subject = dict(x[0] for x in s.getpeercert()["subject"])
            return subject["commonName"]


def wait_cn(port, ca, cn, timeout=15):
    deadline = time.monotonic() + timeout * SLOW
    while (seen := served_cn(port, ca)) != cn:
        assert time.monotonic() < deadline, seen
        time.sleep(0.1)


def write_pair(directory, cert, name="tls"):
    """Writes the certificate and key as the files `name`.crt and `name`.key, each by an atomic rename."""
    for ext, text in ((".crt", cert.cert_pem()), (".key", cert.key_pem())):
        tmp = directory / (name + ext + ".tmp")
        tmp.write_text(text)
        os.rename(tmp, directory / (name + ext))


@pytest.mark.timeout(90)
def test_watch_files_follows_renames_and_a_broken_file(tmp_path, daemon_factory, backends, rotation):
    certs = tmp_path / "certs"
    certs.mkdir()
    write_pair(certs, rotation["first"])
    t = tunnel(free_port(), backends[0], certs=[{"cert": "certs/tls.crt", "key": "certs/tls.key"}])
    d = daemon_factory(write_config(tmp_path / "c.json", {"tunnels": [t], "watch-files": True}))
    port = t["listen"]["port"]
    wait_listening(port)
    assert served_cn(port, rotation["ca"]) == "first"

    write_pair(certs, rotation["second"])
    d.wait_for("SUCCESS: Reloaded the credentials of 1 tunnels.")
    wait_cn(port, rotation["ca"], "second")

    # Half written: the old credentials stay, with one warning; the rest of the file is read again.
    key = rotation["third"].key_pem()
    (certs / "tls.crt").write_text(rotation["third"].cert_pem())
    (certs / "tls.key").write_text(key[:len(key) // 2])
    d.wait_for("the previous credentials stay in use.")
    assert served_cn(port, rotation["ca"]) == "second"
    (certs / "tls.key").write_text(key)
    wait_cn(port, rotation["ca"], "third")
    assert d.stderr.count("the previous credentials stay in use.") == 1
    assert d.stderr.count("Reloaded the credentials of 1 tunnels.") == 2


@pytest.mark.timeout(90)
def test_watch_files_follows_a_secret_volume_swap(tmp_path, daemon_factory, backends, rotation):
    """The layout of a Kubernetes secret volume: tls.crt -> ..data/tls.crt, ..data -> ..<version>."""
    vol = tmp_path / "secret"
    vol.mkdir()

    def publish(version, cert):
        (vol / version).mkdir()
        (vol / version / "tls.crt").write_text(cert.cert_pem())
        (vol / version / "tls.key").write_text(cert.key_pem())
        os.symlink(version, vol / "..data_tmp")
        os.rename(vol / "..data_tmp", vol / "..data")

    publish("..v1", rotation["first"])
    for name in ("tls.crt", "tls.key"):
        os.symlink(f"..data/{name}", vol / name)
    t = tunnel(free_port(), backends[0], certs=[{"cert": str(vol / "tls.crt"), "key": str(vol / "tls.key")}])
    d = daemon_factory(write_config(tmp_path / "c.json", {"tunnels": [t], "watch-files": True}))
    port = t["listen"]["port"]
    wait_listening(port)
    assert served_cn(port, rotation["ca"]) == "first"
    publish("..v2", rotation["second"])
    d.wait_for("SUCCESS: Reloaded the credentials of 1 tunnels.")
    wait_cn(port, rotation["ca"], "second")


@pytest.mark.timeout(60)
def test_without_watch_files_a_change_waits_for_sighup(tmp_path, daemon_factory, backends, rotation):
    certs = tmp_path / "certs"
    certs.mkdir()
    write_pair(certs, rotation["first"])
    t = tunnel(free_port(), backends[0], certs=[{"cert": "certs/tls.crt", "key": "certs/tls.key"}])
    path = tmp_path / "c.json"
    d = daemon_factory(write_config(path, {"tunnels": [t]}))
    wait_listening(t["listen"]["port"])
    write_pair(certs, rotation["second"])
    # Well past the settling pause: nothing reloads by itself.
    time.sleep(2.5)
    assert "Reloaded" not in d.stderr
    assert served_cn(t["listen"]["port"], rotation["ca"]) == "first"
    reload(d, path, {"tunnels": [t]}, "Reloaded the credentials of 1 tunnels.")
    assert served_cn(t["listen"]["port"], rotation["ca"]) == "second"


@pytest.mark.timeout(60)
def test_an_encrypted_key_without_its_pass_phrase_holds_back_only_its_tunnel(tmp_path, daemon_factory, backends,
                                                                           pki_set):
    first = tunnel(free_port(), backends[0])
    path = tmp_path / "c.json"
    d = daemon_factory(write_config(path, {"tunnels": [first]}))
    wait_listening(first["listen"]["port"])
    crt, key = pki_set["server"].write(tmp_path, "locked", passphrase="secret")
    locked = tunnel(free_port(), backends[1], certs=[{"cert": crt, "key": key}])
    plain = tunnel(free_port(), backends[1])
    reload(d, path, {"tunnels": [first, locked, plain]},
           "Reloaded the configuration: 1 tunnels started, 0 stopped, 0 changed, 1 unchanged.")
    assert (f"WARNING: Tunnel {label(locked)} needs a pass phrase that the configuration does not give; "
            "it does not start.") in d.stderr
    wait_listening(plain["listen"]["port"])
    assert listeners_on(locked["listen"]["port"]) == 0
    # With its pass phrase in the configuration, it starts.
    locked["listen"]["certs"][0]["passphrase"] = "secret"
    reload(d, path, {"tunnels": [first, locked, plain]}, "1 tunnels started, 0 stopped, 0 changed, 2 unchanged.")
    wait_listening(locked["listen"]["port"])
    assert tls_tag(locked["listen"]["port"], pki_set) == b"B"


@pytest.mark.timeout(60)
def test_a_removed_tunnels_pairs_are_cut_at_the_drain_timeout(tmp_path, daemon_factory, backends):
    kept = tunnel(free_port(), backends[0])
    gone = tunnel(free_port(), backends[0])
    path = tmp_path / "c.json"
    d = daemon_factory(write_config(path, {"tunnels": [kept, gone], "drain-timeout": 3}))
    wait_listening(gone["listen"]["port"])
    pair, tag = dial(gone["listen"]["port"])
    other, tag2 = dial(kept["listen"]["port"])
    assert tag == tag2 == b"A"
    reload(d, path, {"tunnels": [kept], "drain-timeout": 3}, "0 tunnels started, 1 stopped, 0 changed, 1 unchanged.")
    assert echoes(pair)
    # Cut three seconds later; the kept tunnel's pair goes on.
    pair.settimeout(10 * SLOW)
    try:
        assert pair.recv(1) == b""
    except ConnectionResetError:
        pass
    assert echoes(other)
    pair.close()
    other.close()


@pytest.mark.timeout(60)
def test_a_changed_user_needs_a_restart(tmp_path, daemon_factory, backends):
    t = tunnel(free_port(), backends[0])
    path = tmp_path / "c.json"
    d = daemon_factory(write_config(path, {"tunnels": [t]}))
    wait_listening(t["listen"]["port"])
    reload(d, path, {"tunnels": [t], "user": "nobody"}, "Reloaded the credentials of 1 tunnels.")
    me = pwd.getpwuid(os.geteuid()).pw_name
    assert ('WARNING: The configuration names another "user" or "group"; the daemon keeps running as '
            f"{me} until a restart.") in d.stderr
    s, tag = dial(t["listen"]["port"])
    assert tag == b"A"
    s.close()
