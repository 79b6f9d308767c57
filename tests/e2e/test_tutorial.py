"""The README's tutorial run as a script, command by command, and the manual's example configurations run as
written, so that neither drifts from what the program does."""
import base64
import grp
import json
import os
import pathlib
import re
import shutil
import socket
import ssl
import subprocess
import textwrap

import pytest

import pki
from conftest import BIN, ROOT, SLOW, Daemon, free_port, wait_listening

PORT = re.compile(r'("port"\s*:\s*)(\d+)')
COLOUR = re.compile(r"\x1b\[[0-9;]*m")


def section(text, heading):
    """The text of a README section, from its heading to the next heading of the same level."""
    level = heading.split(" ")[0]
    start = text.index(heading + "\n")
    end = text.find(f"\n{level} ", start + len(heading))
    return text[start:end if end >= 0 else len(text)]


def shell_blocks(text):
    return [textwrap.dedent(b) for b in re.findall(r"^ *```sh\n(.*?)^ *```$", text, re.S | re.M)]


def replace_once(text, old, new):
    """Replaces old, which must occur: a tutorial edit that breaks a rule below is caught here."""
    assert old in text, f"the tutorial no longer has {old!r}"
    return text.replace(old, new)


def tutorial_script(work, ports):
    """The tutorial's commands as one bash script, in order, with these changes only: other port numbers,
    the executable under test for build/ferrimond, no `make build`, and, where a person would watch a
    terminal, the waits and the process id that person would read."""
    steps = section((ROOT / "README.md").read_text(), "## Tutorial")
    script = "\n" + "\n".join(shell_blocks(steps))
    for old, new in ports.items():
        script = script.replace(str(old), str(new))
    script = replace_once(script, "\nmake build\n", "\n: make build  # the executable under test is used\n")
    script = replace_once(script, "build/ferrimond", BIN)
    # A person sees the HTTP server's first line before going on.
    script = re.sub(r"^(python3 -m http\.server .*&)$", lambda m: f"{m.group(1)}\nwait_for {ports[8080]}", script,
                    count=1, flags=re.M)
    assert f"wait_for {ports[8080]}" in script, script
    # Step 5 keeps a terminal; the script goes on once the tunnel is up, and ends it as Ctrl-C would.
    script = re.sub(r"^(\S+ --foreground --config \S+)$",
                    lambda m: f'{m.group(1)} 2>"$WORK/foreground.err" &\nFOREGROUND=$!\nwait_for {ports[8443]}',
                    script, count=1, flags=re.M)
    assert "FOREGROUND=" in script, script
    script = re.sub(r"^(\S+ --show-pid --config \S+ 2>>\S+)$",
                    lambda m: (f'kill -INT "$FOREGROUND"; wait "$FOREGROUND" || echo "foreground status $?"\n'
                               f'{m.group(1)} >"$WORK/launch.out"\necho "launcher status $?"\n'
                               f'until grep -q "PID: " "$WORK/launch.out"; do sleep 0.1; done\n'
                               f'PID=$(sed -e "s/\\x1b\\[[0-9;]*m//g" "$WORK/launch.out" | sed -n "s/^Ferrimond PID: //p")\n'
                               f'wait_for {ports[8443]}'),
                    script, count=1, flags=re.M)
    assert "PID=" in script, script
    script = replace_once(script, "\nkill <pid>\n", '\nkill "$PID"\nwhile kill -0 "$PID" 2>/dev/null; do sleep 0.1; done\n')
    prelude = textwrap.dedent(f"""\
        set -eu
        WORK={work}
        wait_for() {{ until (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null; do sleep 0.1; done; }}
        """)
    return prelude + script + "\necho tutorial done\n"


@pytest.mark.timeout(180)
def test_readme_tutorial_runs_as_written(tmp_path):
    for tool in ("curl", "openssl"):
        if not shutil.which(tool):
            pytest.fail(f"the tutorial needs {tool}")
    home = tmp_path / "home"
    home.mkdir()
    ports = {8080: free_port(), 8443: free_port()}
    script = tutorial_script(tmp_path, ports)
    (tmp_path / "tutorial.sh").write_text(script)
    env = {**os.environ, "HOME": str(home)}
    # Output into files: what the script starts in the background holds them open after it ends.
    with open(tmp_path / "out.txt", "w") as out_file, open(tmp_path / "err.txt", "w") as err_file:
        proc = subprocess.Popen(["bash", str(tmp_path / "tutorial.sh")], cwd=ROOT, env=env, stdout=out_file,
                                stderr=err_file, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        proc.wait(timeout=120 * SLOW)
    finally:
        # Whatever the script left behind when it failed half-way: its process group, and a daemon.
        try:
            os.killpg(proc.pid, 9)
        except ProcessLookupError:
            pass
        launched = tmp_path / "launch.out"
        if launched.exists():
            for pid in re.findall(r"PID: (?:\x1b\[[0-9;]*m)*(\d+)", launched.read_text()):
                try:
                    os.kill(int(pid), 9)
                except ProcessLookupError:
                    pass
    # The tutorial runs without --mono: colours are taken out before the texts are compared.
    out, err = (COLOUR.sub("", (tmp_path / name).read_text()) for name in ("out.txt", "err.txt"))
    assert proc.returncode == 0, f"{out}\n{err}\n{script}"
    assert out.endswith("tutorial done\n"), out
    # Once in the foreground, once from the daemon.
    assert out.count("hello through the tunnel\n") == 2, out
    assert "foreground status" not in out  # Ctrl-C ends it with status 0
    assert "launcher status 0\n" in out
    assert COLOUR.sub("", (tmp_path / "foreground.err").read_text()).count("SUCCESS: Start successfully.") == 1
    log = COLOUR.sub("", (home / "tunnel-demo" / "ferrimond.log").read_text())
    assert "SUCCESS: Start successfully." in log and "WARNING" not in log and "ABORTED" not in log, log
    assert "SUCCESS: Start successfully." in out  # the log shown by cat


@pytest.mark.timeout(60)
def test_tutorial_start_line_then_busy_port():
    """What step 5 says: the start line comes first; a taken port is a warning after it, and with no tunnel
    left the run ends with status 4."""
    busy = socket.create_server(("127.0.0.1", 0))
    port = busy.getsockname()[1]
    try:
        cfg = {"user": "", "tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                                         "connect": {"address": "127.0.0.1", "port": free_port()}}]}
        path = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"ferri-busy-{os.getpid()}.json"
        path.write_text(json.dumps(cfg))
        try:
            d = Daemon(["--foreground", "--mono", "--config", str(path)])
            assert d.wait() == 4
        finally:
            path.unlink()
    finally:
        busy.close()
    label = f"<127.0.0.1:{port} -> 127.0.0.1:{cfg['tunnels'][0]['connect']['port']}>"
    assert d.stderr.startswith("SUCCESS: Start successfully.\n"), d.stderr
    assert f"WARNING: Failed to start tunnel: {label}.\n" in d.stderr
    assert d.stderr.endswith("ABORTED: No tunnels were activated.\n"), d.stderr


# --- the manual's examples ----------------------------------------------------------------------------

def manual_blocks():
    page = (ROOT / "man" / "ferrimond.8").read_text()
    examples = page[page.index(".SH EXAMPLES"):page.index(".SH", page.index(".SH EXAMPLES") + 1)]
    blocks = re.findall(r"^\.EX\n(.*?)^\.EE$", examples, re.S | re.M)
    return [b.replace("\\-", "-").replace("\\(dq", '"') for b in blocks]


def manual_examples():
    """The example configurations of the manual (its other examples are shell commands)."""
    configs = [b for b in manual_blocks() if b.lstrip().startswith("{")]
    assert len(configs) >= 3
    return configs


def manual_scripts():
    """The manual's shell examples, by their first line."""
    return {b.splitlines()[0]: b for b in manual_blocks() if not b.lstrip().startswith("{")}


def run_script(text, directory, group=None):
    """Runs a shell example of the manual with its files under directory instead of /etc/ferrimond,
    and the daemon's group (this process's own unless given) instead of the service's."""
    group = group or grp.getgrgid(os.getegid()).gr_name
    text = text.replace("/etc/ferrimond/", f"{directory}/").replace("/usr/local/sbin/", f"{directory}/")
    text = text.replace("chgrp ferrimond ", f"chgrp {group} ")
    r = subprocess.run(["sh", "-eu", "-c", text], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr


def test_manual_ticket_key_scripts_make_and_rotate_a_valid_file(tmp_path):
    scripts = manual_scripts()
    run_script(scripts["umask 027"], tmp_path)
    keys = tmp_path / "tickets.key"
    first = keys.read_text().splitlines()
    assert len(first) == 1 and len(base64.b64decode(first[0], validate=True)) == 80
    assert keys.stat().st_mode & 0o777 == 0o640 and keys.stat().st_gid == os.getegid()
    for _ in range(3):
        run_script(scripts["#!/bin/sh"], tmp_path)
    lines = keys.read_text().splitlines()
    assert len(lines) == 3 and lines[-1] != first[0] and all(len(base64.b64decode(x)) == 80 for x in lines)
    assert keys.stat().st_mode & 0o777 == 0o640 and keys.stat().st_gid == os.getegid()


def make_files(directory, config):
    """The certificate and key files an example names: leaves of one CA; a "clients-ca" file holds the CA."""
    ca = pki.make_ca("Example CA")
    names = set(re.findall(r'"([\w.-]+\.(?:crt|key))"', config))
    for stem in {n.rsplit(".", 1)[0] for n in names}:
        if "ca" in stem.split("-"):
            (directory / f"{stem}.crt").write_text(ca.cert_pem())
        else:
            pki.make_leaf(ca).write(directory, stem)
    return ca


@pytest.mark.timeout(60)
@pytest.mark.parametrize("index", range(len(manual_examples())))
def test_manual_example_runs(tmp_path, index):
    text = manual_examples()[index]
    ports = {}
    text = PORT.sub(lambda m: f"{m.group(1)}{ports.setdefault(m.group(2), free_port())}", text)
    text = text.replace("/etc/ferrimond/", f"{tmp_path}/")
    config = json.loads(text)
    ca = make_files(tmp_path, text)
    if "ticket-keys" in config:
        run_script(manual_scripts()["umask 027"], tmp_path)
    (tmp_path / "config.json").write_text(text)
    # Local backends accept in the kernel; the one named by a host name is never dialled.
    backends = [socket.create_server(("127.0.0.1", t["connect"]["port"])) for t in config["tunnels"]
                if t["connect"]["address"] == "127.0.0.1"]
    d = Daemon(["--foreground", "--mono", "--config", str(tmp_path / "config.json")])
    try:
        d.wait_for("Start successfully.")
        for tunnel in config["tunnels"]:
            listen = tunnel["listen"]
            wait_listening(listen["port"])
            if not listen.get("certs"):
                continue
            # A TLS listener completes a handshake with a client that trusts its CA (and presents a
            # certificate of the clients' CA where one is required).
            ctx = ssl.create_default_context(cadata=ca.cert_pem())
            if listen.get("client-auth") == "required":
                # A URI the listener's "allow" admits ("/*" stands for any path below it).
                uris = [a[4:].replace("/*", "/sa/client") for a in listen.get("allow", []) if a.startswith("uri:")]
                client = pki.make_leaf(ca, cn="client", names=(), client=True, uris=uris[:1])
                ctx.load_cert_chain(*client.write(tmp_path, "client"))
            with socket.create_connection(("127.0.0.1", listen["port"]), timeout=10 * SLOW) as raw:
                if listen.get("accept-proxy"):
                    raw.sendall(b"PROXY TCP4 192.0.2.1 127.0.0.1 40000 443\r\n")
                with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                    assert tls.version()
        assert "WARNING" not in d.stderr and "ABORTED" not in d.stderr, d.stderr
    finally:
        d.kill()
        for b in backends:
            b.close()


def test_readme_configurations_parse_and_share_no_port_with_a_shared_account():
    """Every JSON example of the README is valid, and none with "reuse-port" runs as an account that
    other programs share: any process of that user could take a share of its clients."""
    blocks = re.findall(r"^ *```json\n(.*?)^ *```$", (ROOT / "README.md").read_text(), re.S | re.M)
    assert blocks
    reusing = 0
    for text in blocks:
        config = json.loads(text)
        if any(t["listen"].get("reuse-port") for t in config.get("tunnels", [])):
            reusing += 1
            assert config.get("user") not in (None, "", "nobody", "root"), text
    assert reusing >= 1
