"""Checks of the deployment recipes in deploy/: each one parses with the tool that reads it, names
only options, paths and ports the daemon has, and its configuration passes --check and serves the
health pages its probes ask for, with the files it mounts made on this machine."""
import base64
import http.server
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import threading
import urllib.error
import urllib.request

import pytest
import yaml

import pki
from conftest import BIN, ROOT, SLOW, free_port, run, wait_listening, write_config

DEPLOY = ROOT / "deploy"
PREFIX = "/etc/ferrimond/"


def usage_options():
    """Every option the usage screen names."""
    r = run(["--help", "--mono"])
    return set(re.findall(r"--[a-z][a-z-]*", r.stdout + r.stderr))


def strip_comments(text):
    return "\n".join(line for line in text.splitlines() if not line.lstrip().startswith(("#", "//")))


def named_files(cfg):
    """Every file a configuration names, with what it holds: cert, key, ca, crl or tickets."""
    files = []
    if cfg.get("ticket-keys"):
        files.append((cfg["ticket-keys"], "tickets"))
    for tunnel in cfg["tunnels"]:
        for side in (tunnel["listen"], tunnel["connect"]):
            for pair in side.get("certs", []):
                files += [(pair["cert"], "cert"), (pair["key"], "key")]
            files += [(p, "ca") for p in side.get("ca", [])]
            files += [(p, "crl") for p in side.get("crl", [])]
    return files


class Site:
    """A recipe's configuration made runnable here: its files under /etc/ferrimond made below a
    scratch root (a CA, a server certificate it signed, the key, a ticket-key file), its endpoints
    exchanged for free local ones and its backend for a local listener."""

    def __init__(self, text, tmp_path):
        self.cfg = json.loads(strip_comments(text))
        self.root = tmp_path / "root"
        self.backend = socket.create_server(("127.0.0.1", 0))
        self.metrics_port = None
        ca = pki.make_ca()
        leaf = pki.make_leaf(ca)
        contents = {"cert": leaf.cert_pem(), "key": leaf.key_pem(), "ca": ca.cert_pem(),
                    "crl": pki.make_crl(ca), "tickets": base64.b64encode(os.urandom(80)).decode() + "\n"}
        for path, kind in named_files(self.cfg):
            assert path.startswith(PREFIX), f"{path} lies outside {PREFIX}"
            local = self.root / path.lstrip("/")
            local.parent.mkdir(parents=True, exist_ok=True)
            data = contents[kind]
            local.write_bytes(data if isinstance(data, bytes) else data.encode())
            local.chmod(0o600)
        text = json.dumps(self.cfg).replace(f'"{PREFIX}', f'"{self.root}{PREFIX}')
        cfg = json.loads(text)
        # The recipes run under an account of their own; here the check runs as whoever runs the test.
        cfg["user"], cfg["group"] = "", ""
        if "metrics" in cfg:
            self.metrics_port = free_port()
            cfg["metrics"] = f"127.0.0.1:{self.metrics_port}"
        self.listen_ports = []
        for tunnel in cfg["tunnels"]:
            self.listen_ports.append(free_port())
            tunnel["listen"].update(address="127.0.0.1", port=self.listen_ports[-1])
            tunnel["connect"].update(address="127.0.0.1", port=self.backend.getsockname()[1])
        self.path = write_config(tmp_path / "config.json", cfg)

    def close(self):
        self.backend.close()


@pytest.fixture
def site(tmp_path):
    made = []

    def make(text):
        made.append(Site(text, tmp_path))
        return made[-1]

    yield make
    for s in made:
        s.close()


def http_status(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5 * SLOW) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def passes_check_and_answers_probes(site_, daemon_factory, probes):
    r = run(["--check", "--mono", "--config", site_.path], timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    d = daemon_factory(site_.path)
    for port in site_.listen_ports:
        wait_listening(port)
    for path in probes:
        assert http_status(site_.metrics_port, path) == 200, (path, d.stderr)


# --- HAProxy ------------------------------------------------------------------------------------

def test_haproxy_front_is_valid_and_checks_the_instances_readiness(site, daemon_factory):
    if not shutil.which("haproxy"):
        pytest.skip("haproxy is not installed")
    cfg_file = DEPLOY / "haproxy" / "haproxy.cfg"
    r = subprocess.run(["haproxy", "-c", "-f", str(cfg_file)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    front = cfg_file.read_text()
    instance_text = (DEPLOY / "haproxy" / "instance.json").read_text()
    instance = json.loads(strip_comments(instance_text))
    listen = instance["tunnels"][0]["listen"]
    metrics_port = int(instance["metrics"].rsplit(":", 1)[1])
    # PROXY v2 to every server, checked on the metrics port with GET /readyz; sessions of a server
    # marked down are left to finish.
    assert re.search(rf"default-server send-proxy-v2 check port {metrics_port}\b", front)
    assert "http-check send meth GET uri /readyz" in front
    assert "shutdown-sessions" not in strip_comments(front)
    servers = re.findall(r"^\s*server \S+ [\d.]+:(\d+)", front, re.M)
    assert servers and all(int(p) == listen["port"] for p in servers)
    assert listen["accept-proxy"] is True and listen["accept-proxy-from"]
    # The interval of the checks stays below the grace the instances give them.
    inter = float(re.search(r"\binter (\d+)s\b", front).group(1))
    assert inter < instance["drain-grace"]
    passes_check_and_answers_probes(site(instance_text), daemon_factory, ["/readyz", "/healthz"])


# --- systemd ------------------------------------------------------------------------------------

def test_systemd_template_verifies_and_names_the_instance_configuration(tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    unit = (DEPLOY / "systemd" / "ferrimond@.service").read_text()
    lines = [line for line in unit.splitlines() if line.startswith("ExecStart=")]
    assert len(lines) == 1
    args = lines[0].split()
    assert args[0] == "ExecStart=/usr/sbin/ferrimond"
    assert {a for a in args if a.startswith("--")} <= usage_options()
    assert args[args.index("--config") + 1] == "/etc/ferrimond/%i.json"
    # systemd must give the drain time: the stop waits longer than any drain the recipes set.
    stop = int(re.search(r"^TimeoutStopSec=(\d+)s$", unit, re.M).group(1))
    instance = json.loads(strip_comments((DEPLOY / "haproxy" / "instance.json").read_text()))
    assert stop > instance["drain-grace"] + instance["drain-timeout"]
    # The sandbox of the single-instance unit, unchanged.
    single = (ROOT / "examples" / "ferrimond.service").read_text()
    body = lambda text: [line for line in text[text.index("[Unit]"):].splitlines()
                         if not line.startswith(("Description=", "ExecStart=", "TimeoutStopSec="))]
    assert body(unit) == body(single)
    verify = tmp_path / "ferrimond@a.service"
    verify.write_text(unit.replace("ExecStart=/usr/sbin/ferrimond", f"ExecStart={BIN}"))
    # Documentation=man:ferrimond(8) is looked up too.
    man8 = tmp_path / "man" / "man8"
    man8.mkdir(parents=True)
    shutil.copy2(ROOT / "man" / "ferrimond.8", man8)
    r = subprocess.run(["systemd-analyze", "verify", str(verify)], capture_output=True, text=True, timeout=60,
                       env={**os.environ, "MANPATH": str(man8.parent)})
    assert r.returncode == 0, r.stdout + r.stderr


def test_rolling_restart_restarts_one_instance_after_the_other_and_waits_for_readiness(tmp_path):
    # A stand-in for systemctl records the calls; the readiness page of the first instance answers
    # 503 once and then 200, that of the second at once.
    calls = tmp_path / "calls"
    fake = tmp_path / "systemctl"
    fake.write_text(f'#!/bin/sh\necho "$@" >> {calls}\n')
    fake.chmod(0o755)
    answers = {"/a": [503, 200], "/b": [200]}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seq = answers[self.path]
            code = seq.pop(0) if len(seq) > 1 else seq[0]
            with open(calls, "a") as f:
                f.write(f"GET {self.path} {code}\n")
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        port = server.server_address[1]
        r = subprocess.run(["sh", str(DEPLOY / "systemd" / "rolling-restart.sh"),
                            f"a=http://127.0.0.1:{port}/a", f"b=http://127.0.0.1:{port}/b", "c"],
                           capture_output=True, text=True, timeout=60, env={**os.environ, "SYSTEMCTL": str(fake)})
    finally:
        server.shutdown()
    assert r.returncode == 0, r.stderr
    assert calls.read_text().splitlines() == [
        "restart ferrimond@a", "GET /a 503", "GET /a 200", "restart ferrimond@b", "GET /b 200",
        "restart ferrimond@c"]
    r = subprocess.run(["sh", str(DEPLOY / "systemd" / "rolling-restart.sh")], capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 2 and "usage:" in r.stderr


# --- Kubernetes ---------------------------------------------------------------------------------

def _documents(name):
    docs = list(yaml.safe_load_all((DEPLOY / "kubernetes" / name).read_text()))
    return {(d["kind"], d["metadata"]["name"]): d for d in docs}


@pytest.mark.parametrize("name", ["sidecar.yaml", "deployment.yaml"])
def test_kubernetes_manifest_fits_the_daemon(name, site, daemon_factory):
    docs = _documents(name)
    deployment = next(d for (kind, _), d in docs.items() if kind == "Deployment")
    pod = deployment["spec"]["template"]["spec"]
    container = next(c for c in pod["containers"] if c["name"] == "ferrimond")
    assert {a for a in container["args"] if a.startswith("--")} <= usage_options()
    mounts = {m["mountPath"]: m["name"] for m in container["volumeMounts"]}
    volumes = {v["name"]: v for v in pod["volumes"]}

    # The configuration comes from a ConfigMap of the same file, mounted where the arguments say.
    config_path = pathlib.PurePosixPath(container["args"][container["args"].index("--config") + 1])
    volume = volumes[mounts[str(config_path.parent)]]
    config_map = docs[("ConfigMap", volume["configMap"]["name"])]
    text = config_map["data"][config_path.name]
    cfg = json.loads(text)

    # Every file it names lies in a mounted Secret, readable by the pod's group and nobody else.
    for path, _ in named_files(cfg):
        source = volumes[mounts[str(pathlib.PurePosixPath(path).parent)]]
        assert "secret" in source and source["secret"]["defaultMode"] == 0o440, path
    security = pod["securityContext"]
    assert security["runAsNonRoot"] and security["fsGroup"] == security["runAsGroup"]
    assert cfg["user"] == "" and cfg["group"] == ""
    assert container["securityContext"]["capabilities"]["drop"] == ["ALL"]

    # Ports: the probes ask the metrics endpoint, the Service reaches the listener.
    metrics_port = int(cfg["metrics"].rsplit(":", 1)[1])
    listen_port = cfg["tunnels"][0]["listen"]["port"]
    assert {p["containerPort"] for p in container["ports"]} == {listen_port, metrics_port}
    assert container["readinessProbe"]["httpGet"] == {"path": "/readyz", "port": metrics_port}
    assert container["livenessProbe"]["httpGet"] == {"path": "/healthz", "port": metrics_port}
    service = next(d for (kind, _), d in docs.items() if kind == "Service")
    assert [p["targetPort"] for p in service["spec"]["ports"]] == [listen_port]
    assert service["spec"]["selector"] == deployment["spec"]["template"]["metadata"]["labels"]

    # The drain fits in the time Kubernetes gives before it kills the pod.
    assert "kill -TERM 1" in " ".join(container["lifecycle"]["preStop"]["exec"]["command"])
    assert pod["terminationGracePeriodSeconds"] > cfg.get("drain-grace", 0) + cfg.get("drain-timeout", 0)
    assert cfg.get("watch-files") is True

    passes_check_and_answers_probes(site(text), daemon_factory, ["/readyz", "/healthz"])


# --- container image ----------------------------------------------------------------------------

def test_container_image_runs_the_stripped_daemon_as_a_user_without_a_login():
    text = (DEPLOY / "container" / "Containerfile").read_text()
    stages = re.findall(r"^FROM (\S+)", text, re.M)
    assert stages[-1] == "debian:bookworm-slim"
    assert "strip --strip-all" in text
    assert re.search(r"^USER 10001:10001$", text, re.M)
    entry = json.loads(re.search(r"^ENTRYPOINT (\[.*\])$", text, re.M).group(1))
    cmd = json.loads(re.search(r"^CMD (\[.*\])$", text, re.M).group(1))
    assert entry[0] == "/usr/sbin/ferrimond" and "--foreground" in entry
    assert {a for a in entry + cmd if a.startswith("--")} <= usage_options()
    # The run-time libraries it installs are the ones the executable links against.
    needed = subprocess.run(["readelf", "-d", BIN], capture_output=True, text=True, timeout=30, check=True).stdout
    for soname in re.findall(r"\(NEEDED\).*\[(lib(?:ssl|fmt|systemd|cap)[^\]]*)\]", needed):
        package = {"libssl.so.3": "libssl3", "libcrypto.so.3": "libssl3", "libfmt.so.9": "libfmt9",
                   "libsystemd.so.0": "libsystemd0", "libcap.so.2": "libcap2"}[soname]
        assert package in text, soname
