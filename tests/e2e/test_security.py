"""What may not leak or be subverted: inherited descriptors, pass phrases, and outside text reaching a path,
a command or a format."""
import os
import pathlib
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import time

import pytest

import pki
from conftest import BIN, SLOW, Daemon, free_port, plain_tunnel, reachable_copy, run, wait_port, world_dir, write_config

AS_ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not AS_ROOT, reason="changes identities: needs the superuser")
ESCAPES = re.compile(r"\x1b\[[0-9;]*m")


def fd_kinds(pid):
    """What each descriptor above 2 is, without the numbers that differ between processes."""
    kinds = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if int(fd) <= 2:
            continue
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        kinds.append(re.sub(r":\[\d+\]$", "", target))
    return sorted(kinds)


def wait_for_file(path, text, timeout=10):
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        if path.exists() and text in path.read_text(errors="replace"):
            return
        time.sleep(0.05)
    raise AssertionError(f"no {text!r} in {path}:\n{path.read_text(errors='replace') if path.exists() else ''}")


@pytest.fixture
def world():
    """A world-readable scratch tree with a copy of the executable that any user may run."""
    root = world_dir("ferri-sec-")
    exe = reachable_copy(root)
    (root / "tmp").mkdir()
    (root / "tmp").chmod(0o1777)
    pids = []
    yield root, exe, pids
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    shutil.rmtree(root, ignore_errors=True)


def tls_config(root, port, backend_port, **top):
    ca = pki.make_ca()
    leaf = pki.make_leaf(ca)
    leaf.write(root, "server")
    (root / "ca.pem").write_text(ca.cert_pem())
    (root / "more.json").write_text('"group": "",\n')
    text = ('{\n"user": "%s",\n%%more.json\n"tunnels": [{"listen": {"address": "127.0.0.1", "port": %d,'
            ' "certs": [{"cert": "server.crt", "key": "server.key"}], "ca": ["ca.pem"]},'
            ' "connect": {"address": "127.0.0.1", "port": %d}}]}\n') % (top.get("user", ""), port, backend_port)
    return write_config(root / "config.json", text)


# --- descriptors ---------------------------------------------------------------------------------

@pytest.mark.timeout(60)
def test_running_tunnels_hold_no_files(world):
    """Configuration, include, certificate, key and CA files are all closed once the tunnels run."""
    root, exe, _ = world
    port = free_port()
    cfg = tls_config(root, port, free_port())
    d = Daemon(["--foreground", "--mono", "--config", cfg])
    try:
        d.wait_for("Start successfully.")
        wait_port(port)
        kinds = fd_kinds(d.proc.pid)
        assert kinds, "the engine holds descriptors of its own"
        assert all(k.startswith(("socket", "pipe", "anon_inode:")) for k in kinds), kinds
    finally:
        d.kill()


@needs_root
@pytest.mark.timeout(60)
def test_launched_daemon_holds_what_a_foreground_run_holds(world):
    """Started by a root launcher that was handed open files, the daemon holds only descriptors of its
    own making: the same kinds and number as a foreground run of the same tunnels."""
    root, exe, pids = world
    port, backend = free_port(), free_port()
    cfg = tls_config(root, port, backend, user="nobody")

    fg = Daemon(["--foreground", "--mono", "--config", cfg])
    try:
        fg.wait_for("Start successfully.")
        wait_port(port)
        time.sleep(0.2)
        expected = fd_kinds(fg.proc.pid)
    finally:
        fg.kill()

    # Open files of every kind the harness could hand down: a regular file, a directory, a socket.
    secret = open(root / "secret.txt", "w")
    folder = os.open(str(root), os.O_RDONLY | os.O_DIRECTORY)
    listener = socket.create_server(("127.0.0.1", 0))
    given = (secret.fileno(), folder, listener.fileno())
    out, err = root / "out.txt", root / "err.txt"
    try:
        with open(out, "wb") as o, open(err, "wb") as e:
            code = subprocess.Popen([str(exe), "--mono", "--config", cfg], stdout=o, stderr=e,
                                    stdin=subprocess.DEVNULL, pass_fds=given,
                                    env=dict(os.environ, TMPDIR=str(root / "tmp"))).wait(timeout=30 * SLOW)
        assert code == 0, err.read_text()
        wait_for_file(err, "Start successfully.")
        wait_port(port)
        time.sleep(0.2)
        pid = next(int(p) for p in os.listdir("/proc") if p.isdigit() and b"--daemon" in
                   pathlib.Path(f"/proc/{p}/cmdline").read_bytes().split(b"\0") and
                   str(root).encode() in pathlib.Path(f"/proc/{p}/cmdline").read_bytes())
        pids.append(pid)
        kinds = fd_kinds(pid)
        assert kinds == expected, (kinds, expected)
        held = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
        assert str(root / "secret.txt") not in held and str(root) not in held
        assert os.readlink(f"/proc/self/fd/{listener.fileno()}") not in held
        assert os.listdir(root / "tmp") == []
    finally:
        secret.close()
        os.close(folder)
        listener.close()


# --- pass phrases --------------------------------------------------------------------------------

CONFIGURED = "Cfg-Secret-%s-17"
TYPED = ["Typed-Wrong-%n-23", "Typed-Right-41"]


def secret_site(root, right):
    ca = pki.make_ca()
    pki.make_leaf(ca).write(root, "server", passphrase=right, wrong=(CONFIGURED, *TYPED))
    port = free_port()
    cfg = write_config(root / "config.json", {"tunnels": [{
        "listen": {"address": "127.0.0.1", "port": port,
                   "certs": [{"cert": "server.crt", "key": "server.key", "passphrase": CONFIGURED}]},
        "connect": {"address": "127.0.0.1", "port": free_port()}}]})
    return cfg, port


def assert_no_secret(text, *secrets):
    for s in secrets:
        assert s not in text, f"{s!r} shown:\n{text}"


@pytest.mark.timeout(60)
@pytest.mark.parametrize("args", [
    ["--foreground", "--mono"],
    ["--foreground"],
    ["--mono"],  # the launcher
    ["--showcfg", "--mono"],
    ["--showcfg"],
])
def test_pass_phrases_never_shown_when_all_are_wrong(world, args):
    root, _, _ = world
    cfg, _ = secret_site(root, "the real one")
    r = run([*args, "--config", cfg], input="\n".join(TYPED) + "\n", stdin=None,
            env=dict(os.environ, TMPDIR=str(root / "tmp")), timeout=30)
    assert_no_secret(r.stdout + r.stderr, CONFIGURED, *TYPED, "the real one")
    if "--showcfg" in args:
        assert r.returncode == 0, r.stderr
        assert "*" * len(CONFIGURED) in ESCAPES.sub("", r.stdout)
    else:
        assert r.returncode == 2, r.stderr
        assert "Failed read certiticate or private key files." in r.stderr
        assert r.stderr.count("Enter server.key pass phrase: ") == 2
    assert os.listdir(root / "tmp") == []


@pytest.mark.timeout(60)
def test_typed_pass_phrase_is_not_echoed_on_the_terminal(world):
    """Answers typed at the prompt of a real terminal: echo is off while they are read, and the stty that
    does it is the system's, whatever PATH says."""
    root, _, _ = world
    right = TYPED[1]
    cfg, port = secret_site(root, right)
    fake = root / "fakebin"
    fake.mkdir()
    marker = root / "fake-stty-ran"
    (fake / "stty").write_text(f"#!/bin/sh\ntouch {marker}\n")
    (fake / "stty").chmod(0o755)

    master, slave = pty.openpty()
    proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", cfg], stdin=slave, stdout=slave,
                            stderr=slave, env=dict(os.environ, PATH=f"{fake}:{os.environ.get('PATH', '')}"))
    os.close(slave)
    seen = b""

    def read_until(text, count=1, timeout=15):
        nonlocal seen
        deadline = time.monotonic() + timeout * SLOW
        while seen.count(text) < count:
            assert time.monotonic() < deadline and proc.poll() is None, seen
            if select.select([master], [], [], 0.05)[0]:
                seen += os.read(master, 4096)

    def type_when_silent(answer):
        # The prompt comes before echo goes off: type only once the terminal has stopped echoing.
        deadline = time.monotonic() + 15 * SLOW
        while termios.tcgetattr(master)[3] & termios.ECHO:
            assert time.monotonic() < deadline, "echo never switched off"
            time.sleep(0.01)
        os.write(master, (answer + "\n").encode())

    try:
        read_until(b"Enter server.key pass phrase: ")
        type_when_silent(TYPED[0])
        read_until(b"Enter server.key pass phrase: ", 2)
        type_when_silent(right)
        read_until(b"Start successfully.")
        wait_port(port)
        assert termios.tcgetattr(master)[3] & termios.ECHO, "echo left off"
    finally:
        proc.kill()
        proc.wait(timeout=10)
        os.close(master)
    assert_no_secret(seen.decode(errors="replace"), CONFIGURED, *TYPED)
    assert not marker.exists(), "stty was looked up on PATH"


@pytest.mark.timeout(60)
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_signal_at_the_prompt_gives_echo_back(world, sig):
    root, _, _ = world
    cfg, _ = secret_site(root, "the real one")
    master, slave = pty.openpty()
    proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", cfg], stdin=slave, stdout=slave,
                            stderr=slave)
    os.close(slave)
    try:
        seen = b""
        deadline = time.monotonic() + 15 * SLOW
        while b"pass phrase: " not in seen or termios.tcgetattr(master)[3] & termios.ECHO:
            assert time.monotonic() < deadline and proc.poll() is None, seen
            if select.select([master], [], [], 0.02)[0]:
                seen += os.read(master, 4096)
        proc.send_signal(sig)
        # The process ends as the signal ends it, with the terminal echoing again.
        assert proc.wait(timeout=10 * SLOW) == -sig
        assert termios.tcgetattr(master)[3] & termios.ECHO, "echo left off"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        os.close(master)


@pytest.mark.timeout(60)
def test_sighup_during_the_start_is_held_for_one_reload(world):
    """SIGHUP while the start waits for a pass phrase from a pipe (no terminal to hang up) neither
    ends the process nor is lost: it reloads once the tunnels run."""
    root, _, _ = world
    cfg, port = secret_site(root, "the real one")
    proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", cfg], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seen = b""

    def read_until(text, count=1):
        nonlocal seen
        deadline = time.monotonic() + 15 * SLOW
        while seen.count(text) < count:
            assert time.monotonic() < deadline and proc.poll() is None, (proc.poll(), seen)
            if select.select([proc.stderr], [], [], 0.05)[0]:
                seen += os.read(proc.stderr.fileno(), 4096)

    try:
        read_until(b"Enter server.key pass phrase: ")
        proc.send_signal(signal.SIGHUP)
        proc.send_signal(signal.SIGHUP)  # held signals do not queue: still one reload
        proc.stdin.write(b"the real one\n")
        proc.stdin.flush()
        read_until(b"SUCCESS: Reloaded the credentials of 1 tunnels.")
        assert b"SUCCESS: Start successfully." in seen
        wait_port(port)
        # The reload's handler has taken SIGHUP over: each further one reloads again.
        proc.send_signal(signal.SIGHUP)
        read_until(b"SUCCESS: Reloaded the credentials of 1 tunnels.", 2)
        assert proc.poll() is None
        assert seen.count(b"Reloaded") == 2
    finally:
        proc.kill()
        proc.wait(timeout=10)


# --- configuration text --------------------------------------------------------------------------

PHRASE_PARTS = ("Zebra", "Quokka")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("fault", ["\t", "\\", "\xe9"])
@pytest.mark.parametrize("included", [False, True])
def test_decoder_error_names_the_place_not_the_pass_phrase(tmp_path, fault, included):
    phrase = PHRASE_PARTS[0].encode() + fault.encode("latin-1") + PHRASE_PARTS[1].encode()
    entry = b'    "passphrase": "' + phrase + b'"}'
    head = b'{\n# a comment\n"tunnels": [{"listen": {"certs": [{"cert": "a.crt",\n'
    # The decoder stops at the tab or the Latin-1 byte, or at the character after the backslash.
    column = 20 + len(PHRASE_PARTS[0]) + (fault == "\\")
    if included:
        (tmp_path / "certs.json").write_bytes(b"\n" + entry)
        text = head + b"%certs.json\n]}}]}\n"
        where = f"line 2, column {column} of file {tmp_path / 'certs.json'}"
    else:
        text = head + entry + b"\n]}}]}\n"
        where = f"line 4, column {column} of file {tmp_path / 'main.json'}"
    (tmp_path / "main.json").write_bytes(text)
    for args in (["--foreground"], ["--showcfg"], []):
        r = subprocess.run([BIN, *args, "--mono", "--config", str(tmp_path / "main.json")], capture_output=True,
                           timeout=30 * SLOW, stdin=subprocess.DEVNULL)
        err = r.stderr.decode("utf-8", "replace")
        assert r.returncode == 3, err
        assert f"ABORTED: Failed to read configuration file: {tmp_path / 'main.json'}." in err
        assert f"Error: json: {where}: " in err
        for part in (*PHRASE_PARTS, "\ufffd"):
            assert part not in err and part not in r.stdout.decode("utf-8", "replace"), err


@pytest.mark.timeout(60)
def test_includes_only_regular_files_within_a_total_bound(tmp_path):
    os.mkfifo(tmp_path / "fifo.json")
    (tmp_path / "big.json").write_bytes(b"1" * (40 << 20))
    cases = [
        ("%fifo.json", f"{tmp_path / 'fifo.json'} isn't a regular file"),
        ("%/dev/zero", "/dev/zero isn't a regular file"),
        ("%big.json\n,\n%big.json",
         f"include of {tmp_path / 'big.json'} in line 5 of file {tmp_path / 'main.json'} makes the configuration "
         "larger than 64 MiB"),
    ]
    for include, error in cases:
        (tmp_path / "main.json").write_text("{\n\"x\": [\n" + include + "\n]}\n")
        r = run(["--foreground", "--mono", "--config", str(tmp_path / "main.json")])
        assert r.returncode == 3, r.stderr
        assert f"ABORTED: Failed to read configuration file: {tmp_path / 'main.json'}." in r.stderr
        assert f"Error: {error}." in r.stderr


# --- outside text reaching commands --------------------------------------------------------------

HOSTILE = "/nonexistent/h$(touch PWN1)`touch PWN2`;touch PWN3 %n%s"


@pytest.mark.timeout(60)
@pytest.mark.parametrize("tool", ["getent", "sh"])
def test_home_lookup_runs_fixed_commands_and_takes_their_answer_literally(tmp_path, tool):
    """Without HOME the home directory comes from getent (or, without getent, from sh). Their arguments are
    fixed, and a home directory full of shell syntax is only ever a path."""
    fake = tmp_path / "bin"
    fake.mkdir()
    log = tmp_path / "argv.txt"
    answer = f"u:x:{os.getuid()}:0::{HOSTILE}:/bin/sh" if tool == "getent" else HOSTILE
    script = fake / tool
    script.write_text(f"#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > {log}\nprintf '%s\\n' '{answer}'\n")
    script.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k != "HOME"}
    env["PATH"] = str(fake)  # only the fake: without getent there, sh is asked
    r = subprocess.run([BIN, "--showcfg", "--mono"], capture_output=True, text=True, env=env, cwd=str(tmp_path),
                       stdin=subprocess.DEVNULL, timeout=30 * SLOW)
    expected = ["passwd", str(os.getuid())] if tool == "getent" else ["-c", "cd && pwd"]
    assert log.read_text().splitlines() == expected
    assert not any((tmp_path / f"PWN{i}").exists() for i in (1, 2, 3))
    assert not any(pathlib.Path(f"PWN{i}").exists() for i in (1, 2, 3))
    assert "Failed to fetch home path." not in r.stderr, r.stderr
    # The search went on past the hostile home directory as past any other missing one.
    assert r.returncode in (0, 2, 3), r.stderr


# --- outside text reaching a format --------------------------------------------------------------

ODD = "x%n%s%d%v%%%c%q $(touch PWN1);`touch PWN2`"


def odd_cases(tmp_path):
    """Configurations in which the odd text lands in a name that a status line shows."""
    d = tmp_path / ODD
    d.mkdir()
    cases = {}
    port = free_port()

    def tunnel(**listen):
        t = plain_tunnel(port, free_port())
        t["listen"].update(listen)
        return t

    cases["config"] = (str(d / "missing.json"), [], ODD)
    cases["include"] = (write_config(d / "inc.json", '{\n%' + ODD + '.json\n"tunnels": []}\n'), [], ODD + ".json")
    cases["cert"] = (write_config(d / "cert.json", {"tunnels": [tunnel(certs=[{"cert": ODD + ".crt",
                                                                               "key": ODD + ".key"}])]}),
                     [], ODD + ".crt")
    pki.make_leaf(pki.make_ca()).write(d, "server")
    certs = [{"cert": "server.crt", "key": "server.key"}]
    cases["ca"] = (write_config(d / "ca.json", {"tunnels": [tunnel(certs=certs, ca=[ODD + ".pem"],
                                                                   **{"client-auth": "required"})]}), [], ODD + ".pem")
    pki.make_leaf(pki.make_ca()).write(d, ODD, passphrase="unknown")
    cases["prompt"] = (write_config(d / "prompt.json", {"tunnels": [tunnel(certs=[{"cert": ODD + ".crt",
                                                                                   "key": ODD + ".key"}])]}),
                       [], f"Enter {ODD}.key pass phrase: ")
    cases["address"] = (write_config(d / "addr.json", {"tunnels": [tunnel(address=ODD)]}), [], f"<{ODD}:{port} ->")
    good = write_config(tmp_path / "good.json", {"user": "", "tunnels": [plain_tunnel(free_port(), free_port())]})
    cases["tmpdir"] = (good, [("TMPDIR", str(d / "no-such-dir"))], str(d / "no-such-dir"))
    return cases


@pytest.mark.timeout(60)
@pytest.mark.parametrize("case", ["config", "include", "cert", "ca", "prompt", "address", "tmpdir"])
def test_names_with_format_directives_are_shown_as_written(tmp_path, case):
    cfg, env_extra, shown = odd_cases(tmp_path)[case]
    env = dict(os.environ, **dict(env_extra))
    mode = ["--foreground"] if case in ("cert", "ca", "prompt", "address") else []
    outs = {}
    for mono in (True, False):
        args = [*mode, "--config", cfg] + (["--mono"] if mono else [])
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.Popen([BIN, *args], stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env,
                                 cwd=str(tmp_path))
            try:
                code = p.wait(timeout=10 * SLOW)
            except subprocess.TimeoutExpired:
                code = None  # a tunnel that failed alone leaves the daemon running
            finally:
                time.sleep(0.2 if code is None else 0)
                p.kill()
                p.wait()
            err.seek(0)
            # The hand-over file's random number differs from run to run.
            outs[mono] = (code, re.sub(r"ferrimond-\d+", "ferrimond-N", err.read().decode(errors="replace")))
    code, text = outs[True]
    assert shown in text, text
    assert not (tmp_path / "PWN1").exists() and not (tmp_path / "PWN2").exists()
    assert "%!" not in text and "(MISSING)" not in text
    # In colour only the colours differ: no value is taken for a conversion of its own.
    assert ESCAPES.sub("", outs[False][1]) == text
    assert outs[False][0] == code


@pytest.mark.timeout(60)
def test_daemon_takes_the_handover_path_literally(tmp_path):
    """The daemon removes exactly the file it was handed, whatever its name holds, and nothing beside it."""
    tmpdir = tmp_path / "t %n $(touch PWN1)"
    tmpdir.mkdir()
    neighbour = tmpdir / "ferrimond-1"
    neighbour.write_text("stays")
    port = free_port()
    # A backend that listens, so that the probe of the listener costs no failed dial (a warning).
    backend = socket.create_server(("127.0.0.1", 0))
    handover = write_config(tmpdir / "ferrimond-1 %s;rm -f ferrimond-1 `touch PWN2`",
                            {"tunnels": [plain_tunnel(port, backend.getsockname()[1])]})
    d = Daemon(["--daemon", "--mono", "--config", handover], env=dict(os.environ, TMPDIR=str(tmpdir)),
               cwd=str(tmpdir))
    try:
        d.wait_for("Start successfully.")
        wait_port(port)
        assert not os.path.exists(handover)
        assert neighbour.read_text() == "stays"
        assert sorted(os.listdir(tmpdir)) == ["ferrimond-1"]
        assert "WARNING" not in d.stderr and "ABORTED" not in d.stderr
        assert d.stop() == 0
    finally:
        d.kill()
        backend.close()
