"""Operator-facing packaging: manual page, systemd unit, install rules, dependency sets and the Debian package."""
import gzip
import os
import pathlib
import re
import shutil
import socket
import subprocess

import pytest

from conftest import BIN, ROOT, SANITIZED, SLOW, free_port, recv_up_to, wait_port, world_dir

BUILD = pathlib.Path(BIN).resolve().parent
AS_ROOT = os.geteuid() == 0


def install(tmp_path, prefix):
    """cmake --install of the build into tmp_path/root with the prefix given; returns the staging root."""
    root = tmp_path / "root"
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", prefix], capture_output=True, text=True,
                       timeout=120, env={**os.environ, "DESTDIR": str(root)})
    assert r.returncode == 0, r.stdout + r.stderr
    return root


def verify_unit(unit_text, tmp_path, man_dir):
    """systemd-analyze verify of a unit text, with its manual page found in man_dir."""
    unit = tmp_path / "verify" / "ferrimond.service"
    unit.parent.mkdir(exist_ok=True)
    unit.write_text(unit_text)
    r = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True, timeout=60,
                       env={**os.environ, "MANPATH": str(man_dir)})
    assert r.returncode == 0, r.stdout + r.stderr


def exec_start(unit_text):
    lines = [line for line in unit_text.splitlines() if line.startswith("ExecStart=")]
    assert len(lines) == 1, lines
    return lines[0][len("ExecStart="):].split()


def is_stripped(path):
    sections = subprocess.run(["readelf", "-S", "-W", str(path)], capture_output=True, text=True, timeout=30,
                              check=True).stdout
    return ".symtab" not in sections and ".debug_info" not in sections


def test_manual_page_has_no_warnings():
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    r = subprocess.run(["man", "--warnings", "-l", str(ROOT / "man" / "ferrimond.8")],
                       capture_output=True, text=True, timeout=60, env={**os.environ, "MANWIDTH": "80"})
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    for section in ("OPTIONS", "CONFIGURATION FILE", "EXIT STATUS", "SIGNALS", "SERVICE", "EXAMPLES"):
        assert section in r.stdout
    for option in ("--config", "--foreground", "--daemon", "--show-pid", "--showcfg", "--passphrase", "--mono",
                   "--help", "--version"):
        assert option in r.stdout
    assert "SIGHUP" in r.stdout


@pytest.mark.timeout(120)
@pytest.mark.parametrize("prefix,unit_dir,sysusers_dir", [
    ("/usr/local", "usr/local/lib/systemd/system", "usr/local/lib/sysusers.d"),
    ("/opt/fm", "opt/fm/lib/systemd/system", "opt/fm/lib/sysusers.d"),
    # The package's prefix: units of the system itself live in /lib.
    ("/usr", "lib/systemd/system", "usr/lib/sysusers.d"),
])
def test_install_puts_everything_below_its_prefix(tmp_path, prefix, unit_dir, sysusers_dir):
    root = install(tmp_path, prefix)
    base = root / prefix.lstrip("/")
    exe = base / "sbin" / "ferrimond"
    assert os.access(exe, os.X_OK)
    # The unit runs the executable where this installation put it.
    unit = (root / unit_dir / "ferrimond.service").read_text()
    assert exec_start(unit) == [f"{prefix}/sbin/ferrimond", "--foreground", "--mono", "--config",
                                "/etc/ferrimond/config.json"]
    assert (base / "share" / "doc" / "ferrimond" / "examples" / "ferrimond.service").read_text() == unit
    # The manual page, compressed, is the page of the source tree.
    page = base / "share" / "man" / "man8" / "ferrimond.8.gz"
    assert gzip.decompress(page.read_bytes()) == (ROOT / "man" / "ferrimond.8").read_bytes()
    assert not (base / "share" / "man" / "man8" / "ferrimond.8").exists()
    assert (root / sysusers_dir / "ferrimond.conf").read_text().splitlines()[-1].split()[:2] == ["u", "ferrimond"]
    assert (base / "share" / "ferrimond" / "config.json").read_bytes() == (ROOT / "packaging" / "config.json").read_bytes()
    examples = base / "share" / "doc" / "ferrimond" / "examples"
    assert (examples / "multi-tunnel.d").is_dir()
    assert os.access(examples / "make-certs.sh", os.X_OK)
    assert not (root / "etc").exists()

    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    # The staged executable stands in for the installed one.
    verify_unit(unit.replace(f"ExecStart={prefix}/sbin/ferrimond", f"ExecStart={exe}"), tmp_path,
                base / "share" / "man")


def test_unit_runs_the_foreground_as_its_own_account_in_a_sandbox():
    unit = (ROOT / "examples" / "ferrimond.service").read_text()
    settings = [line.strip() for line in unit.splitlines() if "=" in line and not line.startswith("#")]
    for directive in ("Type=notify", "User=ferrimond", "Group=ferrimond", "ExecReload=/bin/kill -HUP $MAINPID",
                      "AmbientCapabilities=CAP_NET_BIND_SERVICE", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
                      "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes"):
        assert directive in settings
    assert "--foreground" in exec_start(unit)


@pytest.mark.timeout(60)
def test_make_certs_needs_the_directory_to_write_to(tmp_path):
    # Installed under /usr/share/doc, the script must not fall back to a directory beside itself.
    copy = tmp_path / "examples"
    copy.mkdir()
    shutil.copy2(ROOT / "examples" / "make-certs.sh", copy)
    r = subprocess.run(["bash", str(copy / "make-certs.sh")], capture_output=True, text=True, timeout=30,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 2
    assert "usage:" in r.stderr
    assert sorted(p.name for p in copy.iterdir()) == ["make-certs.sh"]


# --- what each make target installs -------------------------------------------------------------------

TEST_ONLY = {"libgtest-dev", "python3-pytest", "python3-pytest-timeout", "python3-cryptography", "clang-14",
             "libclang-rt-14-dev", "clang-format"}


@pytest.fixture
def fake_apt(tmp_path):
    """A PATH on which dpkg-query knows no package and apt-get records what it is asked to install."""
    bindir = tmp_path / "fakebin"
    bindir.mkdir()
    log = tmp_path / "apt.log"
    (bindir / "dpkg-query").write_text("#!/bin/sh\nexit 1\n")
    (bindir / "apt-get").write_text(f'#!/bin/sh\necho "$*" >> "{log}"\n')
    for f in bindir.iterdir():
        f.chmod(0o755)

    def installed_by(*sets):
        log.unlink(missing_ok=True)
        env = {**os.environ, "PATH": f"{bindir}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
        r = subprocess.run([str(ROOT / "scripts" / "install-deps"), *sets], capture_output=True, text=True,
                           timeout=30, env=env, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stderr
        lines = log.read_text().splitlines()
        assert lines[0].endswith("update -q"), lines
        assert len(lines) == 2 and lines[1].startswith("install "), lines
        return set(lines[1].split(" --no-install-recommends ")[1].split())

    return installed_by


@pytest.mark.skipif(not AS_ROOT, reason="install-deps asks for sudo unless it runs as root")
def test_build_installs_no_test_package(fake_apt):
    build = fake_apt("build")
    assert {"cmake", "g++", "libssl-dev", "libasio-dev", "libfmt-dev", "nlohmann-json3-dev"} <= build
    assert not build & TEST_ONLY
    test = fake_apt("test")
    assert build < test
    assert {"libgtest-dev", "python3-pytest", "python3-pytest-timeout", "curl"} <= test
    assert "clang-14" not in test
    assert {"clang-14", "libclang-rt-14-dev"} <= fake_apt("fuzz")
    assert fake_apt("run") == build | {"python3"}
    assert TEST_ONLY <= fake_apt()


@pytest.mark.timeout(300)
def test_daemon_configures_and_builds_without_googletest(tmp_path):
    # What `make build` configures: no test target, and GoogleTest not even looked for.
    out = tmp_path / "build"
    r = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(out), "-DFERRI_TESTS=OFF",
                        "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"], capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    targets = subprocess.run(["cmake", "--build", str(out), "--target", "help"], capture_output=True, text=True,
                             timeout=60).stdout
    assert re.search(r"^\.\.\. ferrimond$", targets, re.M), targets
    assert "_test" not in targets
    assert not (out / "CTestTestfile.cmake").exists()


@pytest.mark.timeout(300)
@pytest.mark.skipif(not AS_ROOT, reason="the launcher tests change identities only as root")
def test_launcher_tests_pass_with_the_build_where_others_cannot_enter(tmp_path):
    # A clone in a directory of mode 0700 (a root's home, mktemp -d): the daemon, started as nobody, must
    # still find an executable it may run.
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    exe = private / "ferrimond"
    shutil.copy2(BIN, exe)
    r = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k",
                        "runs_as_target or ordinary_launcher_without_user or passphrase_option_as_ordinary_user",
                        str(ROOT / "tests" / "e2e" / "test_launcher.py"), str(ROOT / "tests" / "e2e" / "test_display.py")],
                       capture_output=True, text=True, timeout=240, env={**os.environ, "FERRIMOND_BIN": str(exe)},
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout + r.stderr
    assert re.search(r"\b6 passed\b", r.stdout), r.stdout


# --- the Debian package ----------------------------------------------------------------------------------

def dpkg(*args, check=True):
    r = subprocess.run(["dpkg", *args], capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    if check:
        assert r.returncode == 0, r.stdout + r.stderr
    return r


def account_exists(name):
    return subprocess.run(["getent", "passwd", name], capture_output=True).returncode == 0


def group_of(path):
    return subprocess.run(["stat", "-c", "%U:%G:%a", str(path)], capture_output=True, text=True,
                          check=True).stdout.strip()


def serves_through(config_text, work, port_map, user):
    """Runs the installed executable in the foreground as user on config_text (ports replaced) and checks that
    bytes pass through its TLS listener to a plain backend."""
    import ssl
    for old, new in port_map.items():
        config_text = config_text.replace(f'"port": {old}', f'"port": {new}')
    cfg = work / "config.json"
    cfg.write_text(config_text)
    cfg.chmod(0o644)
    backend = socket.create_server(("127.0.0.1", port_map[8080]))
    proc = subprocess.Popen(["setpriv", "--reuid", user, "--regid", user, "--init-groups", "/usr/sbin/ferrimond",
                             "--foreground", "--mono", "--config", str(cfg)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        wait_port(port_map[8443])
        ctx = ssl.create_default_context(cafile=str(work / "certs" / "ca.crt"))
        with socket.create_connection(("127.0.0.1", port_map[8443]), timeout=10 * SLOW) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"through the service's configuration")
                # The probe of wait_port made a backend connection of its own, which brings nothing.
                backend.settimeout(10 * SLOW)
                got = b""
                while not got:
                    conn, _ = backend.accept()
                    with conn:
                        conn.settimeout(10 * SLOW)
                        got = recv_up_to(conn, 35)
                assert got == b"through the service's configuration"
    finally:
        proc.kill()
        _, err = proc.communicate(timeout=10)
        backend.close()
    assert b"Start successfully." in err, err


@pytest.mark.timeout(900)
@pytest.mark.skipif(SANITIZED, reason="the package is built from the release build")
@pytest.mark.skipif(not AS_ROOT or not shutil.which("dpkg"), reason="installing a package needs root and dpkg")
def test_debian_package_installs_configures_and_purges(tmp_path):
    if dpkg("-s", "ferrimond", check=False).returncode == 0:
        pytest.skip("a ferrimond package is already installed here")
    if os.path.exists("/etc/ferrimond"):
        pytest.skip("/etc/ferrimond exists already")
    had_account = account_exists("ferrimond")
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(tmp_path)], cwd=BUILD, capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = list(tmp_path.glob("ferrimond_*.deb"))
    assert len(debs) == 1, r.stdout
    deb = debs[0]

    # The contents: a stripped executable, its symbols in the -dbgsym package, a compressed manual page.
    listing = dpkg("-c", str(deb)).stdout
    names = {line.split()[-1] for line in listing.splitlines()}
    for name in ("./usr/sbin/ferrimond", "./usr/share/man/man8/ferrimond.8.gz", "./lib/systemd/system/ferrimond.service",
                 "./usr/lib/sysusers.d/ferrimond.conf", "./usr/share/ferrimond/config.json",
                 "./usr/share/doc/ferrimond/examples/make-certs.sh"):
        assert name in names, listing
    assert not any(n.startswith("./etc") for n in names), listing
    unpacked = tmp_path / "unpacked"
    dpkg("-x", str(deb), str(unpacked))
    assert is_stripped(unpacked / "usr" / "sbin" / "ferrimond")
    ddebs = list(tmp_path.glob("ferrimond-dbgsym_*.ddeb"))
    assert len(ddebs) == 1
    assert re.search(r"\./usr/lib/debug/\.build-id/../.*\.debug", dpkg("-c", str(ddebs[0])).stdout)

    config = pathlib.Path("/etc/ferrimond/config.json")
    try:
        dpkg("-i", str(deb))
        assert account_exists("ferrimond")
        assert group_of("/etc/ferrimond") == "root:ferrimond:750"
        assert group_of(config) == "root:ferrimond:640"
        assert config.read_bytes() == (ROOT / "packaging" / "config.json").read_bytes()
        unit = pathlib.Path("/lib/systemd/system/ferrimond.service")
        assert exec_start(unit.read_text())[0] == "/usr/sbin/ferrimond"
        assert not list(pathlib.Path("/etc/systemd/system").glob("*/ferrimond.service"))
        if shutil.which("systemd-analyze"):
            verify_unit(unit.read_text(), tmp_path, "/usr/share/man")
        r = subprocess.run(["/usr/sbin/ferrimond", "--version", "--mono"], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0
        assert r.stdout.startswith("\nFerrimond (version 1.1, build ")

        # The shipped configuration runs as soon as certificates exist, as the ferrimond account.
        work = world_dir("ferri-pkg-")
        try:
            shutil.copy2(config, work / "config.json")
            r = subprocess.run(["/usr/share/doc/ferrimond/examples/make-certs.sh", str(work / "certs")],
                               capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
            assert r.returncode == 0, r.stderr
            shutil.chown(work / "certs" / "server.key", group="ferrimond")
            (work / "certs" / "server.key").chmod(0o640)
            serves_through(config.read_text(), work, {8443: free_port(), 8080: free_port()}, "ferrimond")
        finally:
            shutil.rmtree(work, ignore_errors=True)

        # An administrator's configuration survives a second installation.
        config.write_text(config.read_text() + "# changed here\n")
        dpkg("-i", str(deb))
        assert config.read_text().endswith("# changed here\n")
        assert group_of(config) == "root:ferrimond:640"
    finally:
        r = dpkg("--purge", "ferrimond", check=False)
        if not had_account and account_exists("ferrimond"):
            subprocess.run(["userdel", "ferrimond"], capture_output=True, timeout=30)
            subprocess.run(["groupdel", "ferrimond"], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not pathlib.Path("/usr/sbin/ferrimond").exists()
    assert not pathlib.Path("/lib/systemd/system/ferrimond.service").exists()
    assert not config.exists()
    assert not pathlib.Path("/etc/ferrimond").exists()
