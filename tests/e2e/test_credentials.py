"""Black-box tests of credential loading: file resolution, pass-phrase prompts, warnings and the abort."""
import os
import subprocess

import pytest

import pki
from conftest import free_port, run, write_config

ABORT = "ABORTED: Failed read certiticate or private key files."
PASS = "open sesame"
# Every wrong pass phrase the tests give; the key is made so that each fails as wrong.
WRONG = ("first wrong", "second wrong", "third wrong")


def tls_tunnel(certs, ca=None, client_auth=None, connect=None):
    listen = {"address": "127.0.0.1", "port": free_port(), "certs": certs}
    if ca is not None:
        listen["ca"] = ca
    if client_auth is not None:
        listen["client-auth"] = client_auth
    c = {"address": "127.0.0.1", "port": free_port()}
    c.update(connect or {})
    return {"listen": listen, "connect": c}


def label(t):
    return f"<127.0.0.1:{t['listen']['port']} -> 127.0.0.1:{t['connect']['port']}>"


@pytest.fixture(scope="module")
def server():
    return pki.make_leaf(pki.make_ca())


@pytest.fixture
def site(tmp_path, server):
    """A configuration directory with certs/server.crt, an encrypted certs/server.key and plain.key."""
    (tmp_path / "certs").mkdir()
    server.write(tmp_path / "certs", "server", passphrase=PASS, wrong=WRONG)
    (tmp_path / "certs" / "plain.key").write_text(server.key_pem())
    return tmp_path


def foreground(cfg_path, cwd, **kw):
    return run(["--foreground", "--mono", "--config", str(cfg_path)], timeout=20, cwd=str(cwd), **kw)


def assert_no_secret(*texts):
    for t in texts:
        assert PASS not in t and "sesame" not in t


@pytest.mark.timeout(60)
def test_pass_phrase_in_configuration_starts_without_prompt(site, daemon_factory, tmp_path_factory):
    t = tls_tunnel([{"cert": "certs/server.crt", "key": "certs/server.key", "passphrase": PASS}])
    cfg = write_config(site / "config.json", {"tunnels": [t]})
    # Relative names follow the configuration file, not the working directory.
    d = daemon_factory(cfg, cwd=str(tmp_path_factory.mktemp("elsewhere")))
    assert "pass phrase" not in d.stderr
    assert "WARNING" not in d.stderr
    assert d.stop() == 0
    assert_no_secret(d.stdout, d.stderr)


@pytest.mark.timeout(60)
def test_prompt_takes_the_answer_from_standard_input(site, daemon_factory):
    t = tls_tunnel([{"cert": "certs/server.crt", "key": " certs/server.key "}])
    cfg = write_config(site / "config.json", {"tunnels": [t]})
    d = daemon_factory(cfg, wait=False, cwd="/", stdin=subprocess.PIPE)
    # The collector reads whole lines, and the prompt's line ends only after the answer.
    d.proc.stdin.write(f"  {PASS} \n".encode())
    d.proc.stdin.flush()
    d.wait_for("Start successfully.")
    assert d.stderr.startswith("Enter  certs/server.key  pass phrase: \n"), d.stderr
    assert d.stderr.count("pass phrase") == 1
    assert "WARNING" not in d.stderr
    assert d.stop() == 0
    assert_no_secret(d.stdout, d.stderr)


@pytest.mark.timeout(60)
def test_three_wrong_pass_phrases_fail_after_two_prompts(site):
    t = tls_tunnel([{"cert": "certs/server.crt", "key": "certs/server.key", "passphrase": "first wrong"}])
    cfg = write_config(site / "config.json", {"tunnels": [t]})
    # The right answer on the third line is never asked for.
    r = foreground(cfg, "/", stdin=None, input=f"second wrong\nthird wrong\n{PASS}\n")
    assert r.returncode == 2, r.stderr
    assert r.stderr.count("Enter certs/server.key pass phrase: \n") == 2
    assert ("WARNING: Failed to load server certificate: certs/server.crt.\n"
            "         Error: x509: decryption password incorrect (tunnel 0 "
            f"{label(t)}, listen side, key file {site}/certs/server.key).\n") in r.stderr
    assert r.stderr.rstrip().endswith(ABORT)
    assert_no_secret(r.stdout, r.stderr)
    assert not any(w in r.stdout + r.stderr for w in WRONG)


@pytest.mark.timeout(60)
def test_end_of_input_at_the_prompt_keeps_the_configured_pass_phrase(site):
    t = tls_tunnel([{"cert": "certs/server.crt", "key": "certs/server.key"}])
    cfg = write_config(site / "config.json", {"tunnels": [t]})
    r = foreground(cfg, "/", stdin=None, input=f"{PASS}")  # no line feed: the answer is dropped
    assert r.returncode == 2, r.stderr
    assert r.stderr.count("pass phrase: ") == 2
    assert "x509: decryption password incorrect" in r.stderr
    assert r.stderr.rstrip().endswith(ABORT)


@pytest.mark.timeout(60)
def test_missing_and_unnamed_files(site, server):
    base = str(site)
    tunnels = [
        tls_tunnel([{"cert": "certs/missing.crt", "key": "certs/plain.key"},
                    {"cert": "certs/server.crt", "key": "  "},
                    {"cert": "certs/%s%d%n.crt", "key": "certs/plain.key"}]),
        tls_tunnel([{"cert": "", "key": ""}]),  # never examined: the first tunnel aborts the run
    ]
    cfg = write_config(site / "config.json", {"tunnels": tunnels})
    r = foreground(cfg, "/")
    assert r.returncode == 2, r.stderr
    name = label(tunnels[0])
    expected = [
        f"WARNING: Failed to read server certificate file: {base}/certs/missing.crt.\n"
        f"         Error: open {base}/certs/missing.crt: no such file or directory (tunnel 0 {name}, "
        f"listen side, certificate file {base}/certs/missing.crt).\n",
        "WARNING: Failed to load server certificate: certs/missing.crt.\n",
        # The pairing is blamed on the certificate that could not be read, the unnamed key on the key.
        f"listen side, certificate file {base}/certs/missing.crt).\n",
        f"WARNING: The server private file is required: 0:{name} - 1.\n",
        "WARNING: Failed to load server certificate: certs/server.crt.\n",
        f"(tunnel 0 {name}, listen side, key file (none named)).\n",
        # Names are values, never formats.
        f"WARNING: Failed to read server certificate file: {base}/certs/%s%d%n.crt.\n",
        "WARNING: Failed to load server certificate: certs/%s%d%n.crt.\n",
    ]
    at = 0
    for line in expected:
        found = r.stderr.find(line, at)
        assert found >= 0, f"{line!r} not after {at} in:\n{r.stderr}"
        at = found + len(line)
    assert r.stderr.rstrip().endswith(ABORT)
    assert label(tunnels[1]) not in r.stderr
    assert r.stdout.endswith("\n")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("client_auth, warned", [(" Optional", True), ("ANY", True), ("required", True),
                                                  ("request", False), (None, False)])
def test_client_certificates_need_a_ca(site, client_auth, warned, daemon_factory):
    t = tls_tunnel([{"cert": "certs/server.crt", "key": "certs/plain.key"}], client_auth=client_auth)
    cfg = write_config(site / "config.json", {"tunnels": [t]})
    if warned:
        r = foreground(cfg, "/")
        assert r.returncode == 2, r.stderr
        assert (f"WARNING: The CA certificate is required to validate client certificates: 0:{label(t)}.\n"
                in r.stderr)
        assert r.stderr.rstrip().endswith(ABORT)
    else:
        d = daemon_factory(cfg)
        assert "WARNING" not in d.stderr
        assert d.stop() == 0


@pytest.mark.timeout(60)
def test_ca_files(site, server, daemon_factory):
    ca1, ca2 = pki.make_ca("CA one"), pki.make_ca("CA two")
    (site / "two.pem").write_text(ca1.cert_pem() + ca2.cert_pem())
    (site / "key-only.pem").write_text(server.key_pem())
    (site / "garbage.pem").write_bytes(b"\x00\xff-----BEGIN CERTIFICATE-----\n%%%\n")
    listen_ca = ["two.pem", "key-only.pem", "missing.pem", "garbage.pem", ""]
    t = tls_tunnel([{"cert": "certs/server.crt", "key": "certs/plain.key"}], ca=listen_ca, client_auth="optional")
    cfg = write_config(site / "config.json", {"tunnels": [t]})
    r = foreground(cfg, "/")
    assert r.returncode == 2, r.stderr
    assert f"WARNING: Falied to load CA certificate file: {site}/key-only.pem.\n" in r.stderr
    assert (f"WARNING: Failed to read CA certificate file: {site}/missing.pem.\n"
            f"         Error: open {site}/missing.pem: no such file or directory (tunnel 0 {label(t)}, "
            f"listen side, CA file {site}/missing.pem).\n") in r.stderr
    assert f"WARNING: Falied to load CA certificate file: {site}/garbage.pem.\n" in r.stderr
    assert "WARNING: Failed to read CA certificate file: .\n" in r.stderr
    assert "two.pem" not in r.stderr
    assert "The CA certificate is required" not in r.stderr

    # A listener with only a good CA file (two certificates in one file) starts.
    t = tls_tunnel([{"cert": "certs/server.crt", "key": "certs/plain.key"}], ca=[f"  {site}/two.pem "],
                   client_auth="optional")
    cfg = write_config(site / "config.json", {"tunnels": [t]})
    d = daemon_factory(cfg)
    assert "WARNING" not in d.stderr
    assert d.stop() == 0


@pytest.mark.timeout(60)
def test_listener_without_certificates_with_a_missing_ca(site):
    t = tls_tunnel([], ca=["nowhere.pem"])
    cfg = write_config(site / "config.json", {"tunnels": [t]})
    r = foreground(cfg, "/")
    assert r.returncode == 2, r.stderr
    assert f"Failed to read CA certificate file: {site}/nowhere.pem." in r.stderr


@pytest.mark.timeout(60)
def test_connect_side_files_only_with_tls(site, daemon_factory):
    client_side = {"certs": [{"cert": "missing-client.crt", "key": ""}], "ca": ["missing-ca.pem"]}
    t = tls_tunnel([{"cert": "certs/server.crt", "key": "certs/plain.key"}], connect={"tls": False, **client_side})
    cfg = write_config(site / "config.json", {"tunnels": [t]})
    d = daemon_factory(cfg)
    assert "WARNING" not in d.stderr
    assert d.stop() == 0

    t = tls_tunnel([{"cert": "certs/server.crt", "key": "certs/plain.key"}], connect={"tls": True, **client_side})
    cfg = write_config(site / "config.json", {"tunnels": [t]})
    r = foreground(cfg, "/")
    assert r.returncode == 2, r.stderr
    for line in [f"WARNING: Failed to read client certificate file: {site}/missing-client.crt.",
                 f"WARNING: The client private file is required: 0:{label(t)} - 0.",
                 "WARNING: Failed to load client certificate: missing-client.crt.",
                 f"WARNING: Failed to read CA certificate file: {site}/missing-ca.pem."]:
        assert line in r.stderr
    assert r.stderr.rstrip().endswith(ABORT)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("cert, key", [
    (b"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", None),
    (None, b"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n"
           b"-----END RSA PRIVATE KEY-----\n"),
    (None, b"\xff\xfe" * 5000),
    (None, b""),
])
def test_garbage_credentials_are_reported(site, cert, key):
    if cert is not None:
        (site / "certs" / "server.crt").write_bytes(cert)
    if key is not None:
        (site / "certs" / "plain.key").write_bytes(key)
    t = tls_tunnel([{"cert": "certs/server.crt", "key": "certs/plain.key"}])
    cfg = write_config(site / "config.json", {"tunnels": [t]})
    r = foreground(cfg, "/")
    assert r.returncode == 2, r.stderr
    assert "WARNING: Failed to load server certificate: certs/server.crt.\n         Error: " in r.stderr
    assert "pass phrase" not in r.stderr
    assert r.stderr.rstrip().endswith(ABORT)


@pytest.mark.timeout(60)
def test_directory_and_fifo_are_not_read(site, tmp_path):
    fifo = tmp_path / "fifo.key"
    os.mkfifo(fifo)
    t = tls_tunnel([{"cert": str(site / "certs"), "key": str(fifo)}])
    cfg = write_config(site / "config.json", {"tunnels": [t]})
    r = foreground(cfg, "/")
    assert r.returncode == 2, r.stderr
    assert f"Failed to read server certificate file: {site}/certs.\n         Error: read {site}/certs: is a directory (" in r.stderr
    assert f"Failed to read server private key file: {fifo}." in r.stderr
    assert r.stderr.rstrip().endswith(ABORT)
