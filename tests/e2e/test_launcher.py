"""The launcher: hand-over file, the daemon under the target identity, and the daemon's own start."""
import base64
import fcntl
import os
import pathlib
import pty
import random
import re
import select
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import termios
import threading
import time

import pytest

import pki
from conftest import BIN, SLOW, Daemon, free_port, plain_tunnel, reachable_copy, recv_up_to, wait_port, world_dir, write_config

AS_ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not AS_ROOT, reason="changes identities: needs the superuser")

NOBODY = 65534
NOGROUP = 65534
HANDOVER = re.compile(r"ferrimond-\d+$")



def fd_targets(pid):
    """What the process's descriptors point at; a socket may close between listing and reading."""
    targets = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass
    return targets

def daemon_pids(marker):
    """Pids of running daemons whose command line mentions marker (a directory unique to one test)."""
    pids = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            args = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"--daemon" in args and any(marker.encode() in a for a in args):
            pids.append(int(entry.name))
    return pids


def status_field(pid, name):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split(":", 1)[1].split()
    raise AssertionError(f"no {name} in the status of {pid}")


class Launch:
    """One launcher run, its standard streams in files, because the daemon keeps them open."""

    def __init__(self, work, args, env, argv0, cwd=None, prefix=(), pass_fds=(), stdin=subprocess.DEVNULL):
        self.out_path = work / "launcher.out"
        self.err_path = work / "launcher.err"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            proc = subprocess.Popen([*prefix, argv0, *args], stdout=out, stderr=err,
                                    stdin=stdin, env=env, cwd=cwd, pass_fds=pass_fds)
        self.code = proc.wait(timeout=30 * SLOW)

    @property
    def stdout(self):
        return self.out_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def wait_for(self, text, timeout=10):
        deadline = time.monotonic() + timeout * SLOW
        while time.monotonic() < deadline:
            if text in self.stderr:
                return
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {text!r}:\nstdout:\n{self.stdout}\nstderr:\n{self.stderr}")


class Bench:
    """A scratch area with a hand-over directory and a copy of the executable that the target user can use,
    and clean-up of daemons."""

    def __init__(self):
        self.root = world_dir("ferri-launch-")
        self.exe = reachable_copy(self.root)
        self.tmp = self.root / "handover"
        self.tmp.mkdir()
        self.tmp.chmod(0o1777)
        self.pids = []

    def env(self, **extra):
        env = dict(os.environ, TMPDIR=str(self.tmp))
        env.update(extra)
        return env

    def config(self, path=None, **top):
        cfg = {"user": "nobody", "group": "nogroup", **top, "tunnels": [plain_tunnel(free_port(), free_port())]}
        return write_config(path or self.root / "config.json", cfg), cfg["tunnels"][0]["listen"]["port"]

    def launch(self, args, **kw):
        kw.setdefault("env", self.env())
        kw.setdefault("argv0", str(self.exe))
        return Launch(self.root, args, **kw)

    def find_daemon(self, timeout=10):
        deadline = time.monotonic() + timeout * SLOW
        while time.monotonic() < deadline:
            pids = daemon_pids(str(self.tmp))
            if pids:
                assert len(pids) == 1, pids
                self.pids.extend(pids)
                return pids[0]
            time.sleep(0.05)
        raise AssertionError("no daemon process found")

    def handover_files(self):
        return sorted(p.name for p in self.tmp.iterdir())

    def close(self):
        for pid in set(self.pids) | set(daemon_pids(str(self.tmp))):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def bench():
    b = Bench()
    yield b
    b.close()


@needs_root
@pytest.mark.timeout(60)
@pytest.mark.parametrize("flags,by_name", [
    ((), False),
    (("--mono",), False),
    (("--show-pid", "--passphrase"), False),
    (("--mono", "--show-pid"), True),
])
def test_daemon_runs_as_target_with_handed_on_flags(bench, flags, by_name):
    cfg, port = bench.config()
    # A descriptor the launcher holds must not reach the daemon.
    leak_r, leak_w = os.pipe()
    try:
        env = bench.env(FERRI_MARK="launcher-env")
        kw = {}
        if by_name:
            env["PATH"] = str(bench.exe.parent) + ":" + env.get("PATH", "/usr/bin:/bin")
            kw["argv0"] = bench.exe.name
        launch = bench.launch(["--config", cfg, *flags], env=env, cwd=str(bench.root), pass_fds=(leak_w,), **kw)
        assert launch.code == 0, launch.stderr
        pid = bench.find_daemon()
        launch.wait_for("Start successfully.")
        wait_port(port)

        args = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
        args = [a.decode() for a in args]
        assert args[0] == str(bench.exe)
        assert args[1:3] == ["--daemon", "--config"]
        assert args[3].startswith(str(bench.tmp) + "/") and HANDOVER.search(args[3]), args
        assert args[4:] == [f for f in ("--mono", "--show-pid") if f in flags]

        assert status_field(pid, "Uid") == [str(NOBODY)] * 4
        assert status_field(pid, "Gid") == [str(NOGROUP)] * 4
        assert status_field(pid, "Groups") == [str(NOGROUP)]

        pipe_id = os.readlink(f"/proc/self/fd/{leak_w}")
        assert pipe_id not in fd_targets(pid)
        assert os.readlink(f"/proc/{pid}/cwd") == str(bench.root)
        assert b"FERRI_MARK=launcher-env" in pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        # A session of its own (so no controlling terminal), its standard streams still the launcher's.
        assert os.getsid(pid) == pid and os.getpgid(pid) == pid

        assert bench.handover_files() == []
        assert "temporary" not in launch.stderr and "ABORTED" not in launch.stderr
        if "--show-pid" in flags:
            assert re.search(r"PID: (?:\x1b\[[0-9;]*m)*%d\b" % pid, launch.stdout), launch.stdout
        else:
            assert "PID" not in launch.stdout
        if "--mono" in flags:
            assert "\x1b" not in launch.stderr
    finally:
        os.close(leak_r)
        os.close(leak_w)


@needs_root
@pytest.mark.timeout(60)
def test_handover_file_belongs_to_the_target_and_is_private(bench):
    # A directory the daemon can read from but not delete from: the file stays for a look, and the daemon
    # goes on after its warning.
    bench.tmp.chmod(0o755)
    cfg, port = bench.config()
    launch = bench.launch(["--mono", "--config", cfg])
    assert launch.code == 0, launch.stderr
    bench.find_daemon()
    launch.wait_for("Start successfully.")
    wait_port(port)
    files = bench.handover_files()
    assert len(files) == 1 and HANDOVER.fullmatch(files[0]), files
    st = (bench.tmp / files[0]).lstat()
    assert stat.S_ISREG(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == 0o600
    assert (st.st_uid, st.st_gid) == (NOBODY, NOGROUP)
    assert f"WARNING: Failed to delete temporary configuration file {bench.tmp}/{files[0]}." in launch.stderr
    assert "permission denied" in launch.stderr


@pytest.mark.timeout(60)
@pytest.mark.parametrize("user,group,mode,error", [
    ("nobodyx", "nogroup", (), "unknown user nobodyx"),
    ("nobodyx", "", ("--foreground",), "unknown user nobodyx"),
    ("nobody", "nogroupx", (), "unknown group nogroupx"),
    ("nobody", "nogroupx", ("--foreground",), "unknown group nogroupx"),
])
def test_unknown_user_or_group(bench, user, group, mode, error):
    cfg, port = bench.config(user=user, group=group)
    launch = bench.launch(["--mono", "--config", cfg, *mode])
    assert launch.code == 4
    assert f"ABORTED: Failed to get user {user} information." in launch.stderr
    assert error in launch.stderr
    assert bench.handover_files() == []
    assert daemon_pids(str(bench.tmp)) == []


@needs_root
@pytest.mark.timeout(60)
def test_daemon_that_cannot_execute_is_reported(bench):
    # A copy of the executable that only the superuser may run: the daemon's exec as nobody fails.
    private = bench.root / "private"
    private.mkdir(mode=0o700)
    exe = private / "ferrimond"
    shutil.copy2(BIN, exe)
    cfg, _ = bench.config()
    launch = bench.launch(["--mono", "--config", cfg], argv0=str(exe))
    assert launch.code == 4, launch.stderr
    assert "ABORTED: Failed to start daemon process." in launch.stderr
    assert f"exec {exe}: permission denied; user {NOBODY} of the daemon may not execute that path" in launch.stderr
    assert "install ferrimond where it can, for example with make install" in launch.stderr
    assert "Start successfully." not in launch.stderr
    assert bench.handover_files() == []
    assert daemon_pids(str(bench.tmp)) == []


@needs_root
@pytest.mark.timeout(60)
@pytest.mark.parametrize("user,group,message,error", [
    # The file cannot be given to root by an ordinary user.
    ("root", "", "Failed to create temporary file.", "operation not permitted"),
    # Its own user, but another group: the file can go to the group, the process cannot.
    ("nobody", "audio", "Failed to start daemon process.", "setgid"),
])
def test_ordinary_launcher_cannot_hand_over_to_others(bench, user, group, message, error):
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed")
    if group:
        # nobody joins the group for the launcher, so that it may give the file away.
        gid = int(subprocess.run(["getent", "group", group], capture_output=True, text=True,
                                 check=True).stdout.split(":")[2])
        groups = ["--groups", str(gid)]
    else:
        groups = ["--clear-groups"]
    cfg, _ = bench.config(user=user, group=group)
    launch = bench.launch(["--mono", "--config", cfg],
                          prefix=("setpriv", "--reuid", str(NOBODY), "--regid", str(NOGROUP), *groups))
    assert launch.code == 4, launch.stderr
    assert f"ABORTED: {message}" in launch.stderr
    assert error in launch.stderr
    assert bench.handover_files() == []
    assert daemon_pids(str(bench.tmp)) == []


@needs_root
@pytest.mark.timeout(60)
def test_ordinary_launcher_without_user_runs_daemon_as_itself(bench):
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed")
    cfg, port = bench.config(user="", group="")
    launch = bench.launch(["--mono", "--config", cfg],
                          prefix=("setpriv", "--reuid", str(NOBODY), "--regid", str(NOGROUP), "--clear-groups"))
    assert launch.code == 0, launch.stderr
    pid = bench.find_daemon()
    launch.wait_for("Start successfully.")
    wait_port(port)
    assert status_field(pid, "Uid") == [str(NOBODY)] * 4
    assert status_field(pid, "Gid") == [str(NOGROUP)] * 4
    # No supplementary groups to start with, and an ordinary launcher leaves the list alone.
    assert status_field(pid, "Groups") == []
    assert bench.handover_files() == []


@pytest.mark.timeout(60)
@pytest.mark.parametrize("where,removed", [
    ("inside", True),
    ("outside", False),
    ("dotdot", False),
])
def test_daemon_mode_deletes_only_temporary_files(bench, where, removed):
    outside = bench.root / "out"
    outside.mkdir()
    cfg, port = bench.config((bench.tmp if where == "inside" else outside) / "given.json")
    given = f"{bench.tmp}/../out/given.json" if where == "dotdot" else cfg
    d = Daemon(["--daemon", "--mono", "--config", given], env=bench.env())
    try:
        d.wait_for("Start successfully.")
        wait_port(port)
        assert os.path.exists(cfg) != removed
        assert "temporary" not in d.stderr
        assert d.stop() == 0
    finally:
        d.kill()


class EchoServer:
    """A backend that sends back whatever it receives."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    def close(self):
        self.sock.close()


@needs_root
@pytest.mark.timeout(60)
@pytest.mark.parametrize("answer_from", ["terminal", "file"])
def test_daemon_serves_tls_with_pass_phrase_typed_at_the_launcher(bench, answer_from):
    ca = pki.make_ca()
    leaf = pki.make_leaf(ca)
    leaf.write(bench.root, "server", passphrase="open sesame")
    backend = EchoServer()
    try:
        port = free_port()
        cfg = write_config(bench.root / "config.json", {
            "user": "nobody", "group": "nogroup",
            "tunnels": [{"listen": {"address": "127.0.0.1", "port": port,
                                    "certs": [{"cert": "server.crt", "key": "server.key"}]},
                         "connect": {"address": "127.0.0.1", "port": backend.port}}]})
        if answer_from == "terminal":
            # Typed ahead on a pseudo-terminal: the line waits in its input queue for the prompt.
            master, slave = os.openpty()
            try:
                os.write(master, b"open sesame\n")
                launch = bench.launch(["--mono", "--config", cfg], stdin=slave)
            finally:
                os.close(slave)
                os.close(master)
        else:
            answer = bench.root / "answer.txt"
            answer.write_text("open sesame\n")
            with open(answer, "rb") as stdin:
                launch = bench.launch(["--mono", "--config", cfg], stdin=stdin)
        assert launch.code == 0, launch.stderr
        assert launch.stderr.count("Enter server.key pass phrase: ") == 1, launch.stderr
        bench.find_daemon()
        launch.wait_for("Start successfully.")
        wait_port(port)

        ctx = ssl.create_default_context(cadata=ca.cert_pem())
        with socket.create_connection(("127.0.0.1", port), timeout=10 * SLOW) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"through the launched daemon")
                got = recv_up_to(tls, 27)
        assert got == b"through the launched daemon"
        # The daemon asked nothing itself: the pass phrase came in the hand-over file.
        assert launch.stderr.count("pass phrase") == 1
    finally:
        backend.close()


def _tls_echo(ctx, port, session=None):
    """One TLS exchange; returns the connection's session and whether it resumed."""
    with socket.create_connection(("127.0.0.1", port), timeout=10 * SLOW) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as tls:
            tls.sendall(b"x")
            assert tls.recv(1) == b"x"
            return tls.session, tls.session_reused


needs_setpriv = pytest.mark.skipif(shutil.which("setpriv") is None, reason="setpriv is not installed")
DAEMON_UID = 1  # the "daemon" account of Debian: an ordinary user other than nobody


# As nobody, the daemon's own user: attach a debugger, read the memory, read the environment.
PEEK = r"""
import ctypes, os, sys
pid = int(sys.argv[1])
libc = ctypes.CDLL(None, use_errno=True)
if libc.ptrace(16, pid, 0, 0) == 0:  # PTRACE_ATTACH
    libc.ptrace(17, pid, 0, 0)        # PTRACE_DETACH
    print("ptrace allowed")
else:
    print("ptrace", os.strerror(ctypes.get_errno()))
for name in ("mem", "environ"):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            f.read(1)
        print(name, "readable")
    except OSError as e:
        print(name, e.strerror)
"""


@needs_root
@pytest.mark.timeout(60)
def test_daemon_gets_ticket_keys_it_cannot_read_itself(bench):
    """The key file is private to the launcher's user: the daemon under "nobody" gets the keys in the
    hand-over file, so its tickets resume on a foreground instance that reads the same file."""
    pki.make_leaf(pki.make_ca()).write(bench.root, "server")
    keys = bench.root / "tickets.key"
    keys.write_text(base64.b64encode(os.urandom(80)).decode() + "\n")
    keys.chmod(0o600)
    backend = EchoServer()
    fg = None
    try:
        ports = [free_port(), free_port()]

        def tunnels(port):
            return [{"listen": {"address": "127.0.0.1", "port": port,
                                "certs": [{"cert": "server.crt", "key": "server.key"}]},
                     "connect": {"address": "127.0.0.1", "port": backend.port}}]

        cfg = write_config(bench.root / "config.json", {"user": "nobody", "group": "nogroup",
                                                        "ticket-keys": "tickets.key", "tunnels": tunnels(ports[0])})
        launch = bench.launch(["--mono", "--config", cfg])
        assert launch.code == 0, launch.stderr
        pid = bench.find_daemon()
        launch.wait_for("Start successfully.")
        wait_port(ports[0])
        fg = Daemon(["--foreground", "--mono", "--config",
                     write_config(bench.root / "fg.json", {"ticket-keys": "tickets.key", "tunnels": tunnels(ports[1])})])
        fg.wait_for("Start successfully.")
        wait_port(ports[1])

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        session, _ = _tls_echo(ctx, ports[0])
        assert _tls_echo(ctx, ports[1], session)[1]

        # A reload cannot read the file either: the daemon warns and keeps the keys it was given.
        os.kill(pid, signal.SIGHUP)
        launch.wait_for(f"WARNING: Failed to reload session ticket key file {keys}: the daemon runs as user nobody "
                        "and may not read the file; the previous keys stay in use.")
        session, _ = _tls_echo(ctx, ports[0])
        assert _tls_echo(ctx, ports[1], session)[1]
    finally:
        if fg is not None:
            fg.kill()
        backend.close()


@needs_root
@pytest.mark.timeout(60)
def test_daemon_is_closed_to_other_processes_of_its_user(bench):
    cfg, port = bench.config()
    launch = bench.launch(["--mono", "--config", cfg])
    assert launch.code == 0, launch.stderr
    pid = bench.find_daemon()
    launch.wait_for("Start successfully.")
    wait_port(port)
    assert status_field(pid, "Uid") == [str(NOBODY)] * 4
    peek = subprocess.run(["/usr/bin/python3", "-c", PEEK, str(pid)], user=NOBODY, group=NOGROUP, extra_groups=[],
                          capture_output=True, text=True, timeout=30)
    assert peek.returncode == 0, peek.stderr
    assert peek.stdout.splitlines() == ["ptrace Operation not permitted", "mem Permission denied",
                                        "environ Permission denied"]


@needs_root
@pytest.mark.timeout(60)
def test_daemon_has_no_controlling_terminal_but_writes_to_it(bench):
    cfg, port = bench.config()
    master, slave = pty.openpty()
    slave_name = os.ttyname(slave)

    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([str(bench.exe), "--mono", "--config", cfg], stdin=slave, stdout=slave, stderr=slave,
                            env=bench.env(), start_new_session=True, preexec_fn=take_terminal)
    os.close(slave)
    seen = b""
    try:
        assert proc.wait(timeout=30 * SLOW) == 0
        pid = bench.find_daemon()
        deadline = time.monotonic() + 15 * SLOW
        while b"Start successfully." not in seen:
            assert time.monotonic() < deadline, seen
            if select.select([master], [], [], 0.05)[0]:
                seen += os.read(master, 4096)
        wait_port(port)
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        assert fields[4] == "0", fields  # tty_nr
        assert os.readlink(f"/proc/{pid}/fd/2") == slave_name
    finally:
        os.close(master)


@needs_root
@needs_setpriv
@pytest.mark.timeout(60)
def test_launcher_with_capabilities_passes_none_on(bench):
    # An ordinary user given the rights to change owners and identities, but not to override file
    # permissions: the hand-over file gets its mode while still the launcher's, then goes to nobody.
    caps = "+setuid,+setgid,+chown"
    cfg, port = bench.config()
    launch = bench.launch(["--mono", "--config", cfg], cwd=str(bench.root),
                          prefix=("setpriv", "--reuid", str(DAEMON_UID), "--regid", str(DAEMON_UID),
                                  "--clear-groups", "--inh-caps", caps, "--ambient-caps", caps))
    assert launch.code == 0, launch.stderr
    pid = bench.find_daemon()
    launch.wait_for("Start successfully.")
    wait_port(port)
    assert status_field(pid, "Uid") == [str(NOBODY)] * 4
    # With CAP_SETGID the supplementary groups are set, as by root.
    assert status_field(pid, "Groups") == [str(NOGROUP)]
    for name in ("CapEff", "CapPrm", "CapAmb", "CapInh"):
        assert int(status_field(pid, name)[0], 16) == 0, name
    assert bench.handover_files() == []
    assert "ABORTED" not in launch.stderr and "temporary" not in launch.stderr


@needs_root
@pytest.mark.timeout(60)
def test_handover_directory_the_daemon_cannot_reach(bench):
    # As under pam_tmpdir: a directory inside one that only root may enter.
    private = bench.root / "private"
    private.mkdir(mode=0o700)
    tmp = private / "tmp"
    tmp.mkdir(mode=0o1777)
    tmp.chmod(0o1777)
    cfg, _ = bench.config()
    launch = bench.launch(["--mono", "--config", cfg], env=bench.env(TMPDIR=str(tmp)))
    assert launch.code == 4, launch.stderr
    assert "ABORTED: Failed to create temporary file." in launch.stderr
    assert f"user {NOBODY} of the daemon cannot reach directory {tmp}: permission denied" in launch.stderr
    assert list(tmp.iterdir()) == []
    assert daemon_pids(str(tmp)) == [] and daemon_pids(str(bench.tmp)) == []


@needs_root
@pytest.mark.timeout(90)
def test_manual_ticket_key_recipe_serves_a_daemon_of_another_user(bench):
    """The manual's recipes as written, run as root for a daemon launched as nobody:nogroup: the file
    they make and rotate starts the daemon, is read again by its reload, and starts it again."""
    from test_tutorial import manual_scripts, run_script
    scripts = manual_scripts()
    run_script(scripts["umask 027"], bench.root, group="nogroup")
    keys = bench.root / "tickets.key"
    assert (keys.stat().st_uid, keys.stat().st_gid, keys.stat().st_mode & 0o777) == (0, NOGROUP, 0o640)
    pki.make_leaf(pki.make_ca()).write(bench.root, "server")
    backend = EchoServer()
    port = free_port()
    cfg = write_config(bench.root / "config.json", {
        "user": "nobody", "group": "nogroup", "ticket-keys": "tickets.key",
        "tunnels": [{"listen": {"address": "127.0.0.1", "port": port,
                                "certs": [{"cert": "server.crt", "key": "server.key"}]},
                     "connect": {"address": "127.0.0.1", "port": backend.port}}]})
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    try:
        launch = bench.launch(["--mono", "--config", cfg])
        assert launch.code == 0, launch.stderr
        pid = bench.find_daemon()
        launch.wait_for("Start successfully.")
        wait_port(port)
        session, _ = _tls_echo(ctx, port)

        run_script(scripts["#!/bin/sh"], bench.root, group="nogroup")
        assert (keys.stat().st_uid, keys.stat().st_gid, keys.stat().st_mode & 0o777) == (0, NOGROUP, 0o640)
        os.kill(pid, signal.SIGHUP)
        launch.wait_for("SUCCESS: Reloaded the credentials of 1 tunnels.")
        assert "session ticket key file" not in launch.stderr, launch.stderr
        # The old key opens on, below the new one.
        assert _tls_echo(ctx, port, session)[1]

        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 10 * SLOW
        while daemon_pids(str(bench.tmp)):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        again = bench.launch(["--mono", "--config", cfg])
        assert again.code == 0, again.stderr
        bench.find_daemon()
        again.wait_for("Start successfully.")
        assert "ABORTED" not in again.stderr, again.stderr
    finally:
        backend.close()


CAP_NET_BIND_SERVICE = 1 << 10


def free_privileged_port():
    """A free port below the kernel's unprivileged port start (skips when every port is unprivileged)."""
    start = int(pathlib.Path("/proc/sys/net/ipv4/ip_unprivileged_port_start").read_text())
    if start <= 1:
        pytest.skip("every port is unprivileged here")
    for port in random.sample(range(max(1, start - 400), start), min(400, start - 1)):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise AssertionError("no free privileged port")


@needs_root
@pytest.mark.timeout(60)
@pytest.mark.parametrize("low", ["tunnel", "metrics", None])
def test_daemon_keeps_only_the_right_to_bind_privileged_ports(bench, low):
    backend = EchoServer()
    try:
        port = free_privileged_port() if low == "tunnel" else free_port()
        cfg = {"user": "nobody", "group": "nogroup", "tunnels": [plain_tunnel(port, backend.port)]}
        if low == "metrics":
            metrics_port = free_privileged_port()
            cfg["metrics"] = f"127.0.0.1:{metrics_port}"
        launch = bench.launch(["--mono", "--config", write_config(bench.root / "config.json", cfg)])
        assert launch.code == 0, launch.stderr
        pid = bench.find_daemon()
        with socket.create_connection(("127.0.0.1", port), timeout=10 * SLOW) as c:
            c.sendall(b"below the line")
            assert recv_up_to(c, 14) == b"below the line"
        if low == "metrics":
            with socket.create_connection(("127.0.0.1", metrics_port), timeout=10 * SLOW) as c:
                c.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
                assert recv_up_to(c, 1 << 20).startswith(b"HTTP/1.1 200 "), "metrics endpoint"
        assert status_field(pid, "Uid") == [str(NOBODY)] * 4
        # Ambient needs the capability inheritable as well; nothing else is held in any set.
        expected = CAP_NET_BIND_SERVICE if low else 0
        for name in ("CapEff", "CapPrm", "CapAmb", "CapInh"):
            assert int(status_field(pid, name)[0], 16) == expected, name
        assert "ABORTED" not in launch.stderr and "WARNING" not in launch.stderr
    finally:
        backend.close()


@needs_root
@pytest.mark.timeout(60)
def test_launcher_returns_once_the_listener_accepts(bench):
    backend = EchoServer()
    try:
        port = free_port()
        cfg = write_config(bench.root / "config.json", {"user": "nobody", "group": "nogroup",
                                                        "tunnels": [plain_tunnel(port, backend.port)]})
        launch = bench.launch(["--mono", "--config", cfg])
        assert launch.code == 0, launch.stderr
        # No wait for the port: the launcher's end says that it listens.
        with socket.create_connection(("127.0.0.1", port), timeout=10 * SLOW) as c:
            c.sendall(b"ready")
            assert recv_up_to(c, 5) == b"ready"
        assert launch.stderr == "SUCCESS: Start successfully.\n"
        # The version line and its blank line, the daemon's line feed, the launcher's closing one.
        assert re.fullmatch(r"\nFerrimond \(version [^\n]*\)\n\n\n\n", launch.stdout), repr(launch.stdout)
        bench.find_daemon()
    finally:
        backend.close()


@needs_root
@pytest.mark.timeout(60)
@pytest.mark.parametrize("fault,code,last", [
    ("busy", 4, "ABORTED: No tunnels were activated."),
    ("connect custom", 2, "ABORTED: Tunnel <127.0.0.1:{port} -> 127.0.0.1:9> connect settings is invalid."),
])
def test_launcher_ends_with_the_daemons_failure(bench, fault, code, last):
    port = free_port()
    tunnel = plain_tunnel(port, 9)
    if fault == "connect custom":
        tunnel["connect"].update(tls=True, custom="minversion:tls9")
    cfg = write_config(bench.root / "config.json", {"user": "nobody", "group": "nogroup", "tunnels": [tunnel]})
    with socket.create_server(("127.0.0.1", port)) if fault == "busy" else open(os.devnull) as _:
        launch = bench.launch(["--mono", "--config", cfg])
    assert launch.code == code, launch.stderr
    lines = launch.stderr.splitlines()
    assert lines[0] == "SUCCESS: Start successfully."
    assert last.format(port=port) in lines, launch.stderr
    if fault == "busy":
        assert lines[1:] == [f"WARNING: Failed to start tunnel: <127.0.0.1:{port} -> 127.0.0.1:9>.",
                             f"         Error: listen 127.0.0.1:{port}: address already in use.",
                             "ABORTED: No tunnels were activated."]
    # The daemon's line feed after its abort, then the launcher's own.
    assert launch.stdout.endswith(")\n\n\n\n\n"), repr(launch.stdout)
    assert daemon_pids(str(bench.tmp)) == []
