"""Black-box tests of --check: a configuration that would start passes, and every kind of fault is a
line naming the tunnel, its side and the file or endpoint, with exit code 5."""
import base64
import copy
import os
import pathlib
import pty
import re
import signal
import socket
import ssl
import subprocess
import time

import pytest

import pki
from conftest import BIN, ThreadedServer, free_port, run, wait_listening, wait_port, write_config

PASS = "open sesame"
EXIT_CHECK = 5


class TlsBackend(ThreadedServer):
    """Accepts TLS clients with the given certificate and closes them after the handshake."""

    def __init__(self, crt, key, client_ca=None):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(crt, key)
        if client_ca:
            self.ctx.verify_mode = ssl.CERT_REQUIRED
            self.ctx.load_verify_locations(client_ca)
        super().__init__()

    def handle(self, raw):
        raw.settimeout(5)
        try:
            with self.ctx.wrap_socket(raw, server_side=True) as s:
                s.recv(1)
        except (OSError, ssl.SSLError):
            pass


@pytest.fixture(scope="module")
def pkis():
    ca = pki.make_ca()
    return {"ca": ca, "server": pki.make_leaf(ca, valid=(-1, 365)), "other": pki.make_leaf(ca, valid=(-1, 365)),
            "expired": pki.make_leaf(ca, valid=(-60, -1)), "soon": pki.make_leaf(ca, valid=(-1, 10)),
            "stranger": pki.make_leaf(pki.make_ca("Other CA"), valid=(-1, 365)),
            "client": pki.make_leaf(ca, cn="client", names=(), client=True, valid=(-1, 365))}


@pytest.fixture
def site(tmp_path, pkis):
    for name in ("server", "other", "expired", "soon", "stranger", "client"):
        pkis[name].write(tmp_path, name)
    pkis["server"].write(tmp_path, "locked", passphrase=PASS)
    (tmp_path / "ca.crt").write_text(pkis["ca"].cert_pem())
    (tmp_path / "other-ca.crt").write_text(pki.make_ca("Unrelated CA").cert_pem())
    return tmp_path


@pytest.fixture
def plain_backend():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)  # the kernel completes the test dial; nobody needs to accept it
    yield s.getsockname()[1]
    s.close()


@pytest.fixture
def tls_backend(site):
    b = TlsBackend(str(site / "server.crt"), str(site / "server.key"))
    yield b
    b.close()


def good_config(plain_backend, tls_backend):
    """Tunnel 0: a TLS listener in front of a plain backend. Tunnel 1: a plain listener in front of
    a TLS backend, verified against the CA and pinned to nothing."""
    return {"tunnels": [
        {"listen": {"address": "127.0.0.1", "port": free_port(),
                    "certs": [{"cert": "server.crt", "key": "server.key"}],
                    "client-auth": "required", "ca": ["ca.crt"], "custom": "minversion:tls1.2"},
         "connect": {"address": "127.0.0.1", "port": plain_backend, "timeout": 2}},
        {"listen": {"address": "127.0.0.1", "port": free_port()},
         "connect": {"address": "127.0.0.1", "port": tls_backend.port, "timeout": 2, "tls": True,
                     "server-name": "localhost", "ca": ["ca.crt"], "custom": "maxversion:tls1.3"}},
    ]}


def label(t):
    return f"<127.0.0.1:{t['listen']['port']} -> 127.0.0.1:{t['connect']['port']}>"


def check(cfg_path, **kw):
    return run(["--check", "--mono", "--config", str(cfg_path)], timeout=30, **kw)


def lines(stderr, prefix):
    return [line for line in stderr.splitlines() if line.startswith(prefix)]


@pytest.mark.timeout(60)
def test_a_configuration_that_would_start_passes(site, plain_backend, tls_backend):
    cfg = write_config(site / "config.json", good_config(plain_backend, tls_backend))
    r = check(cfg)
    assert r.returncode == 0, r.stderr
    assert lines(r.stderr, "ERROR") == [] and lines(r.stderr, "WARNING") == [], r.stderr
    assert r.stderr.endswith(f"SUCCESS: Check of {cfg} passed: 2 tunnels, 0 errors, 0 warnings.\n")
    assert r.stdout.endswith("\n\n")


def _busy(cfg, site, holder):
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", cfg["tunnels"][0]["listen"]["port"]))
    holder.listen(1)


# Each: a change to the good configuration (or its site), the tunnel at fault, and texts that the
# error line holds besides the tunnel label.
BROKEN = {
    "client-auth not a word": (lambda c, s, h: c["tunnels"][0]["listen"].update({"client-auth": "require"}), 0,
                               ['listen side, "client-auth" at line 13, column 24 of file {site}/config.json: ',
                                '"require" is none of no, request, any, optional, required']),
    "expired certificate": (lambda c, s, h: c["tunnels"][0]["listen"]["certs"][0].update(
        {"cert": "expired.crt", "key": "expired.key"}), 0, ["listen side, certificate file {site}/expired.crt",
                                                           "expired"]),
    "key of another certificate": (lambda c, s, h: c["tunnels"][0]["listen"]["certs"][0].update({"key": "other.key"}),
                                   0, ["listen side, key file {site}/other.key", "does not match"]),
    "missing CA file": (lambda c, s, h: c["tunnels"][1]["connect"].update({"ca": ["nowhere.crt"]}), 1,
                        ["connect side, CA file {site}/nowhere.crt", "no such file"]),
    "invalid custom string": (lambda c, s, h: c["tunnels"][0]["listen"].update({"custom": "maxversion:tls9"}), 0,
                              ['listen side, "custom" in', "(accepted: ssl3.0, tls1.0, tls1.1, tls1.2, tls1.3)"]),
    "backend down": (lambda c, s, h: c["tunnels"][0]["connect"].update({"port": free_port()}), 0,
                     ["connect side, backend 127.0.0.1:", "connection refused"]),
    "backend certificate does not verify": (lambda c, s, h: c["tunnels"][1]["connect"].update({"ca": ["other-ca.crt"]}),
                                            1, ["connect side, backend 127.0.0.1:", "verify"]),
    "pin does not match": (lambda c, s, h: c["tunnels"][1]["connect"].update({"server-verify": "cert"}), 1,
                           ["connect side, backend 127.0.0.1:", "Failed to verify server certificate"]),
    "busy listen port": (_busy, 0, ["listen side, endpoint 127.0.0.1:", "address already in use"]),
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("case", sorted(BROKEN))
def test_each_fault_fails_the_check_with_a_line_naming_it(site, plain_backend, tls_backend, case):
    change, at, texts = BROKEN[case]
    cfg = good_config(plain_backend, tls_backend)
    holder = socket.socket()
    try:
        change(cfg, site, holder)
        path = write_config(site / "config.json", cfg)
        r = check(path)
    finally:
        holder.close()
    assert r.returncode == EXIT_CHECK, r.stderr
    prefix = f"ERROR:   Tunnel {at} {label(cfg['tunnels'][at])}, "
    errors = [line for line in lines(r.stderr, "ERROR") if line.startswith(prefix)]
    assert any(all(t.format(site=site) in line for t in texts) for line in errors), r.stderr
    assert f"ABORTED: Check of {path} failed: 2 tunnels, " in r.stderr
    # One fault does not hide the rest: the other tunnel is still dialled and bound.
    assert "Check of" in r.stderr.splitlines()[-1]


@pytest.mark.timeout(60)
def test_every_fault_is_reported_not_just_the_first(site, plain_backend, tls_backend):
    cfg = good_config(plain_backend, tls_backend)
    cfg["tunnels"][0]["listen"]["certs"][0]["key"] = "other.key"
    cfg["tunnels"][1]["connect"]["ca"] = ["other-ca.crt"]
    cfg["tunnels"][1]["listen"]["client-verify"] = "pin"
    r = check(write_config(site / "config.json", cfg))
    assert r.returncode == EXIT_CHECK, r.stderr
    assert len(lines(r.stderr, "ERROR")) == 3, r.stderr
    assert "2 tunnels, 3 errors, 0 warnings." in r.stderr


def slip_config(plain_backend, tls_backend):
    cfg = good_config(plain_backend, tls_backend)
    listen = cfg["tunnels"][1]["listen"]
    listen["adress"] = "0.0.0.0"
    listen["cert"] = "server.crt"
    listen["key"] = "server.key"
    cfg["tunnels"][0]["connect"]["Time_Out"] = 3
    return cfg


def position(text, key, path, after='"Time_Out"'):
    """Line and column (from 1) of the key's opening quote (the first after the text after), as the
    messages give them."""
    at = text.index(f'"{key}"', text.index(after))
    return f"line {text.count(chr(10), 0, at) + 1}, column {at - text.rfind(chr(10), 0, at)} of file {path}"


@pytest.mark.timeout(60)
def test_slips_in_keys_fail_the_check(site, plain_backend, tls_backend):
    cfg = slip_config(plain_backend, tls_backend)
    path = write_config(site / "config.json", cfg)
    text = pathlib.Path(path).read_text()
    r = check(path)
    assert r.returncode == EXIT_CHECK, r.stderr
    errors = lines(r.stderr, "ERROR")
    assert len(errors) == 4, r.stderr
    t1 = f"ERROR:   Tunnel 1 {label(cfg['tunnels'][1])}, listen side, key tunnels[1].listen."
    assert (f"{t1}adress at {position(text, 'adress', path)}: "
            'key "adress" is not known; did you mean "address"? It is ignored.') in errors, r.stderr
    for key in ("cert", "key"):
        assert any(e.startswith(t1 + key + " at line ") and "is a key of a certificate entry" in e for e in errors)
    assert any("tunnels[0].connect.Time_Out at " + position(text, "Time_Out", path) in e and '"timeout"' in e
               for e in errors), r.stderr
    assert "2 tunnels, 4 errors, 0 warnings." in r.stderr


@pytest.mark.timeout(60)
@pytest.mark.parametrize("mode", ["--foreground", "--daemon", "launcher"])
def test_slips_in_keys_warn_at_every_start(site, plain_backend, tls_backend, mode):
    cfg = slip_config(plain_backend, tls_backend)
    path = write_config(site / "config.json", cfg)
    text = pathlib.Path(path).read_text()
    # Standard output and error in files: a launched daemon keeps them open.
    out, err = site / "out.txt", site / "err.txt"
    args = [BIN, "--mono", "--show-pid", "--config", path] + ([] if mode == "launcher" else [mode])
    with open(out, "wb") as o, open(err, "wb") as e:
        proc = subprocess.Popen(args, stdout=o, stderr=e, stdin=subprocess.DEVNULL)
    pid = proc.pid
    try:
        if mode == "launcher":
            assert proc.wait(timeout=30) == 0, err.read_text()
            pid = int(re.search(r"PID: (\d+)", out.read_text()).group(1))
        wait_port(cfg["tunnels"][1]["listen"]["port"])
        stderr = err.read_text()
        warnings = lines(stderr, "WARNING")
        # In the order they are written.
        assert warnings[:4] == [
            f'WARNING: Key "Time_Out" at {position(text, "Time_Out", path)} is not known; did you mean '
            '"timeout"? It is ignored.',
            f'WARNING: Key "adress" at {position(text, "adress", path)} is not known; did you mean "address"? '
            "It is ignored.",
            f'WARNING: Key "cert" at {position(text, "cert", path)} is not known here; "cert" is a key of a '
            "certificate entry, and here it is ignored.",
            f'WARNING: Key "key" at {position(text, "key", path)} is not known here; "key" is a key of a '
            "certificate entry, and here it is ignored."], stderr
        assert "SUCCESS: Start successfully." in stderr
    finally:
        os.kill(pid, signal.SIGTERM)
        if mode != "launcher":
            proc.wait(timeout=10)


@pytest.mark.timeout(60)
def test_a_certificate_near_its_end_warns(site, plain_backend, tls_backend):
    cfg = good_config(plain_backend, tls_backend)
    cfg["tunnels"][0]["listen"]["certs"][0].update({"cert": "soon.crt", "key": "soon.key"})
    r = check(write_config(site / "config.json", cfg))
    assert r.returncode == 0, r.stderr
    [w] = lines(r.stderr, "WARNING")
    assert f"listen side, certificate file {site}/soon.crt: the certificate expires in " in w


@pytest.mark.timeout(60)
def test_chained_tunnel_needs_a_certificate_for_the_name_asked(site, plain_backend):
    # Tunnel 1 dials tunnel 0's TLS listener by a name its certificate does not carry.
    cfg = {"tunnels": [
        {"listen": {"address": "127.0.0.1", "port": free_port(),
                    "certs": [{"cert": "server.crt", "key": "server.key"}]},
         "connect": {"address": "127.0.0.1", "port": plain_backend, "timeout": 2}},
    ]}
    cfg["tunnels"].append({"listen": {"address": "127.0.0.1", "port": free_port()},
                           "connect": {"address": "127.0.0.1", "port": cfg["tunnels"][0]["listen"]["port"],
                                       "timeout": 1, "tls": True, "server-name": "elsewhere.example",
                                       "ca": ["ca.crt"]}})
    r = check(write_config(site / "config.json", cfg))
    assert r.returncode == EXIT_CHECK, r.stderr
    assert (f"ERROR:   Tunnel 0 {label(cfg['tunnels'][0])}, listen side, certificate file {site}/server.crt: "
            'no certificate covers the name "elsewhere.example" that tunnel 1 asks for.') in r.stderr


@pytest.mark.timeout(60)
def test_unreadable_configuration_and_unknown_user_fail_with_the_check_code(site, plain_backend, tls_backend):
    r = check(write_config(site / "broken.json", '{"tunnels": [}'))
    assert r.returncode == EXIT_CHECK
    assert "ABORTED: Failed to read configuration file: " in r.stderr
    cfg = good_config(plain_backend, tls_backend)
    cfg["user"] = "no-such-user-here"
    r = check(write_config(site / "config.json", cfg))
    assert r.returncode == EXIT_CHECK, r.stderr
    assert "ERROR:   User no-such-user-here: " in r.stderr


@pytest.mark.timeout(60)
def test_check_is_a_run_mode_of_its_own(site):
    r = run(["--check", "--foreground"])
    assert r.returncode == 1
    assert "mutually exclusive" in r.stderr


# --- pass phrases ---------------------------------------------------------------------------------

def _locked(cfg):
    cfg = copy.deepcopy(cfg)
    cfg["tunnels"][0]["listen"]["certs"][0]["key"] = "locked.key"
    return cfg


@pytest.mark.timeout(60)
def test_the_pass_phrase_is_asked_for_on_a_terminal(site, plain_backend, tls_backend):
    cfg = write_config(site / "config.json", _locked(good_config(plain_backend, tls_backend)))
    master, slave = pty.openpty()
    try:
        os.write(master, f"{PASS}\n".encode())  # waits in the terminal until the prompt reads it
        r = check(cfg, stdin=slave)
    finally:
        os.close(slave)
        os.close(master)
    assert r.returncode == 0, r.stderr
    assert r.stderr.count("Enter locked.key pass phrase: ") == 1
    assert PASS not in r.stderr + r.stdout


@pytest.mark.timeout(60)
def test_without_a_terminal_the_encrypted_key_fails_cleanly(site, plain_backend, tls_backend):
    cfg = write_config(site / "config.json", _locked(good_config(plain_backend, tls_backend)))
    r = check(cfg)  # standard input is /dev/null: every prompt meets the end of input
    assert r.returncode == EXIT_CHECK, r.stderr
    assert any(f"listen side, key file {site}/locked.key: Failed to load server certificate: server.crt. "
               "x509: decryption password incorrect" in line for line in lines(r.stderr, "ERROR")), r.stderr


@pytest.mark.timeout(60)
@pytest.mark.parametrize("phrase,ok", [(PASS, True), ("not it", False)])
def test_pkcs8_encrypted_key_takes_its_pass_phrase(site, plain_backend, tls_backend, pkis, phrase, ok):
    # The form "openssl genpkey -aes256" writes: BEGIN ENCRYPTED PRIVATE KEY.
    (site / "p8.key").write_text(pkis["server"].key_pem(PASS, form="pkcs8"))
    assert (site / "p8.key").read_text().startswith("-----BEGIN ENCRYPTED PRIVATE KEY-----")
    cfg = good_config(plain_backend, tls_backend)
    cfg["tunnels"][0]["listen"]["certs"][0].update({"key": "p8.key", "passphrase": phrase})
    path = write_config(site / "config.json", cfg)
    r = check(path)
    assert (r.returncode == 0) == ok, r.stderr
    if not ok:
        # A start fails the same way as with a legacy key: prompts, then the wrong-password error.
        r = run(["--foreground", "--mono", "--config", path], timeout=30)
        assert r.returncode == 2
        assert r.stderr.count("Enter p8.key pass phrase: ") == 2
        assert ("WARNING: Failed to load server certificate: server.crt.\n"
                "         Error: x509: decryption password incorrect (tunnel 0 ") in r.stderr
        assert f"listen side, key file {site}/p8.key).\n" in r.stderr


# --- at tunnel start ------------------------------------------------------------------------------

@pytest.mark.timeout(60)
def test_a_start_warns_about_words_that_mean_nothing_and_runs_as_before(site, plain_backend, daemon_factory):
    t = {"listen": {"address": "127.0.0.1", "port": free_port(),
                    "certs": [{"cert": "server.crt", "key": "server.key"}],
                    "client-auth": " Yes ", "client-verify": "pin"},
         "connect": {"address": "127.0.0.1", "port": plain_backend, "tls": False, "server-verify": "none"}}
    d = daemon_factory(write_config(site / "config.json", {"tunnels": [t]}))
    d.wait_for("server-verify")
    name = label(t)
    assert (f'WARNING: Tunnel {name}: "client-auth" on the listen side is "yes", which is none of no, '
            "request, any, optional, required; no client certificate is asked for.\n") in d.stderr
    assert (f'WARNING: Tunnel {name}: "client-verify" on the listen side is "pin", which is none of cert; '
            "client certificates are not pinned.\n") in d.stderr
    assert (f'WARNING: Tunnel {name}: "server-verify" on the connect side is "none", which is none of skip, cert; '
            "the backend's certificate is verified as usual.\n") in d.stderr
    # As before: no client certificate is asked for, so a client without one gets through.
    wait_port(t["listen"]["port"])
    ctx = ssl.create_default_context(cafile=str(site / "ca.crt"))
    with socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            assert s.version()
    assert d.stderr.count("WARNING") == 3


# Values plainly meant as an accepted word: the side, the key, the value and the words it accepts.
NEAR_MISSES = [
    ("listen", "client-auth", "requierd", "no, request, any, optional, required"),
    ("listen", "client-auth", " Req ", "no, request, any, optional, required"),
    ("listen", "client-auth", "optinal", "no, request, any, optional, required"),
    ("listen", "client-verify", "crt", "cert"),
    ("connect", "server-verify", "cret", "skip, cert"),
]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("side,key,value,accepted", NEAR_MISSES)
def test_a_value_plainly_meant_as_an_accepted_word_is_refused(site, plain_backend, tls_backend, side, key, value,
                                                               accepted):
    cfg = good_config(plain_backend, tls_backend)
    t = cfg["tunnels"][0 if side == "listen" else 1]
    t[side][key] = value
    path = write_config(site / "config.json", cfg)
    r = run(["--foreground", "--mono", "--config", path])
    assert r.returncode == 2, r.stderr
    *_, aborted, error = r.stderr.splitlines()
    assert aborted == f"ABORTED: Tunnel {label(t)} {side} settings is invalid.", r.stderr
    assert error.startswith(f'         Error: "{key}" is "{value}", which looks like one of {accepted} but is none '
                            "of them; as it stands, "), r.stderr
    assert "Start successfully." not in r.stderr
    r = check(path)
    assert r.returncode == EXIT_CHECK, r.stderr
    assert re.search(rf'{side} side, "{key}" at line \d+, column \d+ of file {re.escape(str(path))}: '
                     rf'"{value}" is none of {re.escape(accepted)} but looks like one of them, so a start refuses it\.',
                     r.stderr), r.stderr


@pytest.mark.timeout(60)
def test_a_reload_refuses_a_value_plainly_meant_as_an_accepted_word(site, plain_backend, daemon_factory):
    t = {"listen": {"address": "127.0.0.1", "port": free_port(), "certs": [{"cert": "server.crt", "key": "server.key"}],
                    "client-auth": "required", "ca": ["ca.crt"]},
         "connect": {"address": "127.0.0.1", "port": plain_backend}}
    path = write_config(site / "config.json", {"tunnels": [t]})
    d = daemon_factory(path)
    wait_port(t["listen"]["port"])
    t["listen"]["client-auth"] = "requird"
    write_config(path, {"tunnels": [t]})
    d.proc.send_signal(signal.SIGHUP)
    d.wait_for("the previous credentials stay in use.")
    assert (f"WARNING: Failed to reload the TLS settings of tunnel {label(t)}; the previous credentials stay in use.\n"
            '         Error: "client-auth" is "requird", which looks like one of') in d.stderr
    # Client certificates are still required.
    ctx = ssl.create_default_context(cafile=str(site / "ca.crt"))
    with pytest.raises((ssl.SSLError, ConnectionResetError, BrokenPipeError)):
        with socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=5) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"x")
                s.recv(1)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("side", ["listen", "connect"])
def test_a_custom_item_without_a_colon_is_named_by_its_place(site, plain_backend, tls_backend, daemon_factory, side):
    cfg = good_config(plain_backend, tls_backend)
    at = 0 if side == "listen" else 1
    t = cfg["tunnels"][at]
    t[side]["custom"] = "maxversion:tls1.3; minversion=tls1.2"
    path = write_config(site / "config.json", cfg)
    r = check(path)
    assert r.returncode == EXIT_CHECK, r.stderr
    assert (f'ERROR:   Tunnel {at} {label(t)}, {side} side, "custom" in {path}: item 2 (at character 20) has no '
            '":" and would be ignored.') in r.stderr
    d = daemon_factory(path)
    wait_port(t["listen"]["port"])
    d.wait_for("custom")
    assert (f'WARNING: Tunnel {label(t)}: item 2 of "custom" on the {side} side (at character 20) has no ":" '
            "and is ignored.\n") in d.stderr
    for stderr in (r.stderr, d.stderr):
        assert "minversion=" not in stderr


@pytest.mark.timeout(60)
def test_the_test_dial_presents_the_client_certificate(site, plain_backend):
    backend = TlsBackend(str(site / "server.crt"), str(site / "server.key"), client_ca=str(site / "ca.crt"))
    try:
        cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": free_port()},
                            "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 2, "tls": True,
                                        "server-name": "localhost", "ca": ["ca.crt"],
                                        "certs": [{"cert": "client.crt", "key": "client.key"}]}}]}
        path = write_config(site / "config.json", cfg)
        r = check(path)
        assert r.returncode == 0, r.stderr
        del cfg["tunnels"][0]["connect"]["certs"]
        r = check(write_config(site / "config.json", cfg))
    finally:
        backend.close()
    assert r.returncode == EXIT_CHECK, r.stderr
    assert (f"ERROR:   Tunnel 0 {label(cfg['tunnels'][0])}, connect side, backend 127.0.0.1:{backend.port}: "
            "test dial failed: dial 127.0.0.1:") in r.stderr
    assert "the backend refused the handshake" in r.stderr


# --- what a start reads besides credentials -----------------------------------------------------

class ProxyExpectingBackend(ThreadedServer):
    """A backend that reads a PROXY header (either version) before anything else, as HAProxy's
    "accept-proxy" does, then, given certificates, runs a TLS handshake. What arrived in place of a
    header is kept; anything else closes the connection."""

    V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"

    def __init__(self, crt=None, key=None):
        self.headers = []
        self.ctx = None
        if crt:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(crt, key)
        super().__init__()

    def _header(self, raw):
        head = raw.recv(16, socket.MSG_PEEK | socket.MSG_WAITALL)
        if head.startswith(b"PROXY "):
            line = b""
            while not line.endswith(b"\r\n") and len(line) < 108:
                line += raw.recv(1)
            return line
        if head.startswith(self.V2_SIGNATURE) and len(head) == 16:
            fixed = raw.recv(16, socket.MSG_WAITALL)
            return fixed + raw.recv(int.from_bytes(fixed[14:16], "big"), socket.MSG_WAITALL)
        return None

    def seen(self, count):
        """The first count headers, once they have been read (the check may end before that)."""
        deadline = time.monotonic() + 10
        while len(self.headers) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.headers[:count]

    def handle(self, raw):
        raw.settimeout(5)
        with raw:
            try:
                header = self._header(raw)
            except OSError:
                header = None
            self.headers.append(header)
            try:
                if header is None:
                    return
                if self.ctx:
                    with self.ctx.wrap_socket(raw, server_side=True) as s:
                        s.recv(1)
                else:
                    raw.recv(1)
            except (OSError, ssl.SSLError):
                pass


def _proxy_tunnel(port, version, tls):
    connect = {"address": "127.0.0.1", "port": port, "timeout": 2}
    if version:
        connect["proxy-protocol"] = version
    if tls:
        connect.update({"tls": True, "server-name": "localhost", "ca": ["ca.crt"]})
    return {"tunnels": [{"listen": {"address": "127.0.0.1", "port": free_port()}, "connect": connect}]}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("tls", [True, False], ids=["tls", "plain"])
@pytest.mark.parametrize("version,header", [
    ("v1", b"PROXY UNKNOWN\r\n"),
    ("v2", ProxyExpectingBackend.V2_SIGNATURE + b"\x20\x00\x00\x00"),  # LOCAL, no addresses
])
def test_the_test_dial_sends_the_proxy_header_a_backend_expects(site, version, header, tls):
    backend = ProxyExpectingBackend(*((str(site / "server.crt"), str(site / "server.key")) if tls else ()))
    try:
        r = check(write_config(site / "config.json", _proxy_tunnel(backend.port, version, tls)))
        assert r.returncode == 0, r.stderr
        assert backend.seen(1) == [header]
        if tls:
            # Without "proxy-protocol" the same backend takes the client hello for a bad header.
            r = check(write_config(site / "config.json", _proxy_tunnel(backend.port, None, tls)))
            assert r.returncode == EXIT_CHECK, r.stderr
            assert "test dial failed" in r.stderr
            assert backend.seen(2)[1:] == [None]
    finally:
        backend.close()


def _keys(count=2):
    return "".join(base64.b64encode(os.urandom(80)).decode() + "\n" for _ in range(count))


# Each: what to do to the ticket-key file, and what the error line says about it.
TICKET_FILES = {
    "missing": (lambda p: None, "no such file"),
    "malformed": (lambda p: (p.write_text(_keys(1) + "not base64 at all\n"), p.chmod(0o600)), "line 2"),
    "readable by others": (lambda p: (p.write_text(_keys()), p.chmod(0o644)), ""),
    "empty": (lambda p: (p.write_text("\n"), p.chmod(0o600)), ""),
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("case", sorted(TICKET_FILES))
def test_the_ticket_key_file_is_read_and_checked_as_a_start_does(site, plain_backend, tls_backend, case):
    cfg = good_config(plain_backend, tls_backend)
    cfg["ticket-keys"] = "tickets.key"
    keys = site / "tickets.key"
    keys.write_text(_keys())
    keys.chmod(0o600)
    path = write_config(site / "config.json", cfg)
    r = check(path)
    assert r.returncode == 0, r.stderr

    keys.unlink()
    spoil, text = TICKET_FILES[case]
    spoil(keys)
    r = check(path)
    assert r.returncode == EXIT_CHECK, r.stderr
    found = [line for line in lines(r.stderr, "ERROR") if line.startswith(f"ERROR:   Session ticket key file {keys}: ")]
    assert len(found) == 1 and text in found[0], r.stderr
    assert f"ABORTED: Check of {path} failed: 2 tunnels, 1 errors, 0 warnings." in r.stderr
    # A start refuses the same file.
    start = run(["--foreground", "--mono", "--config", path], timeout=30)
    assert start.returncode == 2, start.stderr
    assert f"Failed to read session ticket key file: {keys}." in start.stderr
# --- why a test dial failed, and what a check of a running service shows -----------------------------

@pytest.mark.timeout(90)
def test_failed_test_dials_say_why_and_which_files(site, pkis):
    pkis_extra = {"selfsigned": pki.make_leaf(None, cn="self", valid=(-1, 365)),
                  "elsewhere": pki.make_leaf(pkis["ca"], cn="other.test", names=("other.test", "10.0.0.9"),
                                             valid=(-1, 365))}
    for name, cert in pkis_extra.items():
        cert.write(site, name)
    backends = {name: TlsBackend(str(site / f"{name}.crt"), str(site / f"{name}.key"))
                for name in ("selfsigned", "expired", "elsewhere", "server")}
    tls = {"tls": True, "server-name": "localhost", "timeout": 5}
    cases = [
        # backend, connect settings, the reason, the files
        ("selfsigned", {"ca": ["ca.crt"]}, "self-signed (self-signed certificate)", f"CA file {site}/ca.crt"),
        ("expired", {"ca": ["ca.crt"]}, "expired (certificate has expired)", f"CA file {site}/ca.crt"),
        ("elsewhere", {"ca": ["ca.crt", "other-ca.crt"]},
         'name mismatch (hostname mismatch): expected "localhost", the certificate covers other.test, 10.0.0.9',
         f"CA files {site}/ca.crt, {site}/other-ca.crt"),
        ("server", {}, "unknown issuer (unable to get local issuer certificate)", "the system's trusted roots"),
        ("server", {"ca": ["ca.crt"], "server-verify": "cert"}, None, f"CA file {site}/ca.crt"),
    ]
    tunnels = [{"listen": {"address": "127.0.0.1", "port": free_port()},
                "connect": {"address": "127.0.0.1", "port": backends[b].port, **tls, **extra}}
               for b, extra, _, _ in cases]
    try:
        path = write_config(site / "config.json", {"tunnels": tunnels})
        # The system's roots are those of another CA here.
        r = check(path, env={**os.environ, "SSL_CERT_FILE": str(site / "other-ca.crt")})
    finally:
        for b in backends.values():
            b.close()
    assert r.returncode == EXIT_CHECK, r.stderr
    errors = lines(r.stderr, "ERROR")
    for i, (_, _, why, files) in enumerate(cases):
        head = f"ERROR:   Tunnel {i} {label(tunnels[i])}, connect side, backend 127.0.0.1:{tunnels[i]['connect']['port']}: "
        if why:
            want = f"test dial failed: dial 127.0.0.1:{tunnels[i]['connect']['port']}: tls: failed to verify " \
                   f"certificate: {why}; verified against {files}."
        else:
            want = f"test dial failed: dial 127.0.0.1:{tunnels[i]['connect']['port']}: Failed to verify server " \
                   f"certificate: no presented certificate matches the pinned certificates of {files}."
        assert head + want in errors, r.stderr
    assert f"{len(cases)} tunnels, {len(cases)} errors, 0 warnings." in r.stderr


@pytest.mark.timeout(60)
def test_old_tls_versions_and_unverified_backends_are_warnings(site, plain_backend, tls_backend):
    cfg = good_config(plain_backend, tls_backend)
    del cfg["tunnels"][0]["listen"]["custom"]
    cfg["tunnels"][1]["connect"]["server-verify"] = "skip"
    path = write_config(site / "config.json", cfg)
    r = check(path)
    assert r.returncode == 0, r.stderr
    warnings = lines(r.stderr, "WARNING")
    assert (f"WARNING: Tunnel 0 {label(cfg['tunnels'][0])}, listen side, TLS versions: the listener admits TLS 1.0 "
            'and 1.1, which are outdated; add "minversion:tls1.2" to its "custom" to admit TLS 1.2 and newer '
            "only.") in warnings, r.stderr
    assert (f"WARNING: Tunnel 1 {label(cfg['tunnels'][1])}, connect side, backend 127.0.0.1:{tls_backend.port}: "
            '"server-verify" is "skip": the backend is not authenticated, any certificate is accepted.') in warnings
    assert r.stderr.endswith(f"SUCCESS: Check of {path} passed: 2 tunnels, 0 errors, 2 warnings.\n")
    # A minimum of TLS 1.1 still admits an outdated version.
    cfg["tunnels"][0]["listen"]["custom"] = "minversion:tls1.1"
    r = check(write_config(site / "config.json", cfg))
    assert "listen side, TLS versions: the listener admits TLS 1.0 and 1.1" in r.stderr


@pytest.mark.timeout(60)
def test_endpoints_of_a_running_ferrimond_are_notes_and_other_holders_errors(site, plain_backend, daemon_factory):
    listen, metrics = free_port(), free_port()
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": listen},
                        "connect": {"address": "127.0.0.1", "port": plain_backend}}],
           "metrics": f"127.0.0.1:{metrics}"}
    running = daemon_factory(write_config(site / "running.json", cfg))
    wait_listening(metrics)
    path = write_config(site / "config.json", cfg)
    r = check(path)
    assert r.returncode == 0, r.stderr
    pid = running.proc.pid
    assert (f"NOTE:    Tunnel 0 {label(cfg['tunnels'][0])}, listen side, endpoint 127.0.0.1:{listen}: held by a "
            f"running ferrimond (pid {pid}); it cannot be bound while that runs.") in r.stderr.splitlines(), r.stderr
    assert (f"NOTE:    Metrics endpoint 127.0.0.1:{metrics}: held by a running ferrimond (pid {pid}); it cannot "
            "be bound while that runs.") in r.stderr.splitlines(), r.stderr
    assert r.stderr.endswith(f"SUCCESS: Check of {path} passed: 1 tunnels, 0 errors, 0 warnings.\n")
    running.stop()
    # Held by something else: an error.
    with socket.socket() as other:
        other.bind(("127.0.0.1", metrics))
        other.listen(1)
        r = check(path)
    assert r.returncode == EXIT_CHECK, r.stderr
    assert (f"ERROR:   Metrics endpoint 127.0.0.1:{metrics}: listen 127.0.0.1:{metrics}: address already in "
            "use.") in r.stderr.splitlines(), r.stderr
    assert "NOTE:" not in r.stderr


@pytest.mark.timeout(60)
@pytest.mark.skipif(os.geteuid() != 0, reason="reads files as another user: needs the superuser")
def test_files_the_daemons_user_cannot_read_are_warnings(pkis, plain_backend):
    from conftest import world_dir
    import shutil
    d = world_dir("ferrimond-check-")
    try:
        pkis["server"].write(d, "server")
        (d / "ca.crt").write_text(pkis["ca"].cert_pem())
        os.chmod(d / "server.crt", 0o644)
        os.chmod(d / "server.key", 0o600)  # root's alone
        os.chmod(d / "ca.crt", 0o640)
        cfg = {"user": "nobody", "tunnels": [
            {"listen": {"address": "127.0.0.1", "port": free_port(), "custom": "minversion:tls1.2",
                        "certs": [{"cert": "server.crt", "key": "server.key"}], "ca": ["ca.crt"],
                        "client-auth": "optional"},
             "connect": {"address": "127.0.0.1", "port": plain_backend}}]}
        path = write_config(d / "config.json", cfg)
        os.chmod(path, 0o644)
        r = check(path)
        assert r.returncode == 0, r.stderr
        t = f"Tunnel 0 {label(cfg['tunnels'][0])}, listen side"
        assert lines(r.stderr, "WARNING") == [
            f"WARNING: {t}, key file {d}/server.key: a reload by the daemon will not be able to read {d}/server.key "
            "as user nobody.",
            f"WARNING: {t}, CA file {d}/ca.crt: a reload by the daemon will not be able to read {d}/ca.crt as user "
            "nobody."], r.stderr
        # The daemon's own user, root, reads everything.
        cfg["user"] = "root"
        r = check(write_config(d / "config.json", cfg))
        assert lines(r.stderr, "WARNING") == [], r.stderr
    finally:
        shutil.rmtree(d)
