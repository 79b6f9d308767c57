"""Operator-facing packaging: manual page, systemd unit, install rules and the Debian package."""
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import BIN, ROOT, SANITIZED

BUILD = pathlib.Path(BIN).resolve().parent


def test_manual_page_has_no_warnings():
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    r = subprocess.run(["man", "--warnings", "-l", str(ROOT / "man" / "ferrimond.8")],
                       capture_output=True, text=True, timeout=60, env={**os.environ, "MANWIDTH": "80"})
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    for section in ("OPTIONS", "CONFIGURATION FILE", "EXIT STATUS", "SIGNALS", "EXAMPLES"):
        assert section in r.stdout
    for option in ("--config", "--foreground", "--daemon", "--show-pid", "--showcfg", "--passphrase", "--mono",
                   "--help", "--version"):
        assert option in r.stdout


def test_systemd_unit_verifies(tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    unit = (ROOT / "examples" / "ferrimond.service").read_text().replace("/usr/sbin/ferrimond", BIN)
    (tmp_path / "ferrimond.service").write_text(unit)
    mandir = tmp_path / "man" / "man8"
    mandir.mkdir(parents=True)
    shutil.copy(ROOT / "man" / "ferrimond.8", mandir)
    r = subprocess.run(["systemd-analyze", "verify", str(tmp_path / "ferrimond.service")], capture_output=True,
                       text=True, timeout=60, env={**os.environ, "MANPATH": str(tmp_path / "man")})
    assert r.returncode == 0, r.stdout + r.stderr
    for directive in ("NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                      "CapabilityBoundingSet=CAP_NET_BIND_SERVICE"):
        assert directive in unit


def test_install_honours_destdir_and_prefix(tmp_path):
    env = {**os.environ, "DESTDIR": str(tmp_path / "root")}
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", "/opt/fm"], capture_output=True, text=True,
                       timeout=120, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    root = tmp_path / "root" / "opt" / "fm"
    assert os.access(root / "sbin" / "ferrimond", os.X_OK)
    assert (root / "share" / "man" / "man8" / "ferrimond.8").is_file()
    assert (root / "share" / "doc" / "ferrimond" / "examples" / "ferrimond.service").is_file()
    assert (root / "share" / "doc" / "ferrimond" / "examples" / "multi-tunnel.d").is_dir()
    assert not (tmp_path / "root" / "etc").exists()


@pytest.mark.timeout(600)
@pytest.mark.skipif(SANITIZED, reason="the package is built from the release build")
@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("dpkg"), reason="installing a package needs root and dpkg")
def test_debian_package_installs_runs_and_removes(tmp_path):
    if subprocess.run(["dpkg", "-s", "ferrimond"], capture_output=True).returncode == 0:
        pytest.skip("a ferrimond package is already installed here")
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(tmp_path)], cwd=BUILD, capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = list(tmp_path.glob("ferrimond_*.deb"))
    assert len(debs) == 1, r.stdout
    try:
        r = subprocess.run(["dpkg", "-i", str(debs[0])], capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        r = subprocess.run(["/usr/sbin/ferrimond", "--version", "--mono"], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0
        assert r.stdout == "\nFerrimond (version 1.1, build 6137)\n\n\n"
        examples = pathlib.Path("/usr/share/doc/ferrimond/examples")
        assert (examples / "multi-tunnel.d").is_dir()
        example = examples / "multi-tunnel.json"
        r = subprocess.run(["/usr/sbin/ferrimond", "--showcfg", "--mono", "--config", str(example)],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        assert f"Configuration file: {example}\n" in r.stdout
    finally:
        r = subprocess.run(["dpkg", "-r", "ferrimond"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not pathlib.Path("/usr/sbin/ferrimond").exists()
