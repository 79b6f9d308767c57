"""Which configuration file a run reads: --config, the home directory, beside the executable, none."""
import os
import pathlib
import subprocess

import pytest

from conftest import BIN, SLOW

SYSTEM_CONFIG = pathlib.Path("/etc/ferrimond/config.json")

# A file that reads cleanly: a comment, a continued line and an empty tunnel list.
VALID = '# found\n{\n  "user": "nobody \\\n           ",\n  "tunnels": []\n}\n'
# A file the preprocessor rejects: a comma before the closing brace.
BROKEN = '{\n  "user": "nobody",\n}\n'


@pytest.fixture
def place(tmp_path):
    """A home directory and a directory holding a link to the executable (links are not resolved)."""
    home = tmp_path / "home"
    bindir = tmp_path / "bin"
    home.mkdir()
    bindir.mkdir()
    (bindir / "ferrimond").symlink_to(BIN)
    return tmp_path


def run_from(place, args, home=None, cwd=None, argv0=None, path=None):
    """Runs the linked executable with HOME set to the place's home unless home is given."""
    env = dict(os.environ)
    if home is None:
        env["HOME"] = str(place / "home")
    elif home is False:
        env.pop("HOME", None)
    else:
        env["HOME"] = str(home)
    if path is not None:
        env["PATH"] = path
    exe = str(place / "bin" / "ferrimond")
    cmd = [argv0 or exe, *args]
    return subprocess.run(cmd, executable=exe, capture_output=True, text=True, env=env, cwd=cwd or place,
                          stdin=subprocess.DEVNULL, timeout=30 * SLOW)


def show(place, *args, **kw):
    """--showcfg, which ends after the file has been read (or the reading failed)."""
    return run_from(place, ["--showcfg", "--mono", *args], **kw)


def assert_read(r, config_path):
    """The run read config_path: the display names the file it was given."""
    assert r.returncode == 0, r.stderr
    assert "ABORTED" not in r.stderr and "WARNING" not in r.stderr, r.stderr
    assert f"Configuration file: {config_path}\n" in r.stdout, r.stdout


def assert_failed_read(r, path, error_part):
    assert r.returncode == 3, r.stderr
    assert f"ABORTED: Failed to read configuration file: {path}.\n" in r.stderr, r.stderr
    assert error_part in r.stderr, r.stderr


no_system_config = pytest.mark.skipif(SYSTEM_CONFIG.exists(), reason=f"{SYSTEM_CONFIG} exists on this machine")


@pytest.mark.timeout(60)
def test_home_comes_before_the_executable_directory(place):
    (place / "home" / "ferrimond.json").write_text(VALID)
    # Were this one read, the run would end with exit code 3.
    (place / "bin" / "ferrimond.json").write_text(BROKEN)
    assert_read(show(place), place / "home" / "ferrimond.json")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("how", ["absolute", "relative", "bare name on PATH"])
def test_file_beside_the_executable(place, how):
    (place / "bin" / "ferrimond.json").write_text(VALID)
    if how == "absolute":
        r = show(place)
    elif how == "relative":
        r = show(place, argv0="./bin/ferrimond", cwd=place)
    else:
        r = show(place, argv0="ferrimond", path=f"{place / 'bin'}:{os.environ.get('PATH', '')}")
    assert_read(r, place / "bin" / "ferrimond.json")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("relative", [False, True])
def test_config_option(place, relative):
    conf = place / "conf" / "my.json"
    conf.parent.mkdir()
    conf.write_text(VALID)
    # The default places hold broken files: --config must not look at them.
    (place / "home" / "ferrimond.json").write_text(BROKEN)
    (place / "bin" / "ferrimond.json").write_text(BROKEN)
    value = "./conf/../conf/my.json" if relative else str(conf)
    # The value is kept as typed: relative names in the file resolve against its directory.
    assert_read(show(place, "--config", value, cwd=place), value)


@pytest.mark.timeout(60)
def test_missing_config_option_names_the_absolute_path(place):
    (place / "home" / "ferrimond.json").write_text(VALID)
    (place / "work").mkdir()
    r = show(place, "--config", "sub/../missing.json", cwd=place / "work")
    assert_failed_read(r, place / "work" / "missing.json", "no such file or directory")


@pytest.mark.timeout(60)
def test_relative_config_option_without_a_working_directory(place):
    gone = place / "gone"
    gone.mkdir()
    (gone / "my.json").write_text(VALID)

    def lose_cwd():
        os.chdir(gone)
        os.remove(gone / "my.json")
        os.rmdir(gone)

    env = dict(os.environ, HOME=str(place / "home"), PWD=str(gone))
    r = subprocess.run([str(place / "bin" / "ferrimond"), "--showcfg", "--mono", "--config", "my.json"],
                       capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, preexec_fn=lose_cwd,
                       timeout=30 * SLOW)
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith("ABORTED: Cannot get the absolute path to configuration file: my.json.\n"), r.stderr


@pytest.mark.timeout(60)
def test_config_option_naming_a_directory(place):
    r = show(place, "--config", str(place / "home"))
    assert_failed_read(r, place / "home", f"Error: {place / 'home'} isn't a file.")


@no_system_config
@pytest.mark.timeout(60)
@pytest.mark.parametrize("home_is_bin", [False, True])
def test_no_file_anywhere(place, home_is_bin):
    r = show(place, home=place / "bin" if home_is_bin else None)
    assert r.returncode == 2, r.stderr
    assert r.stderr == "ABORTED: Cannot find configuration file.\n"


@no_system_config
@pytest.mark.timeout(60)
def test_home_lookup_failing_warns_and_goes_on(place):
    # Without HOME the user database is asked; a getent that fails is a warning, not the end.
    tools = place / "tools"
    tools.mkdir()
    getent = tools / "getent"
    getent.write_text("#!/bin/sh\nexit 2\n")
    getent.chmod(0o755)
    r = show(place, home=False, path=str(tools))
    assert r.returncode == 2, r.stderr
    assert r.stderr.startswith("WARNING: Failed to fetch home path.\n         Error: "), r.stderr
    assert r.stderr.count("WARNING") == 1, r.stderr
    assert r.stderr.endswith("ABORTED: Cannot find configuration file.\n"), r.stderr

    (place / "bin" / "ferrimond.json").write_text(VALID)
    r = show(place, home=False, path=str(tools))
    assert r.returncode == 0, r.stderr
    assert "Failed to fetch home path." in r.stderr
    assert f"Configuration file: {place / 'bin' / 'ferrimond.json'}\n" in r.stdout, r.stdout


@pytest.mark.timeout(60)
@pytest.mark.parametrize("kind,setup,error_part", [
    ("preprocessor", lambda h: (h / "ferrimond.json").write_text(BROKEN),
     "Invalid right delimiter (}]) in line 3 of file {home}/ferrimond.json"),
    ("decoder", lambda h: (h / "ferrimond.json").write_text('{"tunnels": 5}'), "Error: "),
    ("directory", lambda h: (h / "ferrimond.json").mkdir(), "{home}/ferrimond.json isn't a file"),
    ("include of a directory", lambda h: ((h / "inc").mkdir(), (h / "ferrimond.json").write_text("%inc/\n")),
     "{home}/inc isn't a file"),
])
def test_broken_home_file_ends_the_search(place, kind, setup, error_part):
    home = place / "home"
    setup(home)
    (place / "bin" / "ferrimond.json").write_text(VALID)
    r = show(place)
    assert_failed_read(r, home / "ferrimond.json", error_part.replace("{home}", str(home)))


@pytest.mark.timeout(60)
def test_home_file_with_a_missing_include_counts_as_absent(place):
    (place / "home" / "ferrimond.json").write_text('{\n%parts/missing.json\n"tunnels": []\n}\n')
    (place / "bin" / "ferrimond.json").write_text(VALID)
    assert_read(show(place), place / "bin" / "ferrimond.json")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("through_other", [False, True])
def test_self_including_file_is_an_error(place, through_other):
    conf = place / "home" / "ferrimond.json"
    if through_other:
        conf.write_text("{\n%other.json\n}\n")
        (place / "home" / "other.json").write_text("%ferrimond.json\n")
    else:
        conf.write_text('{\n  "tunnels": [],\n%./ferrimond.json\n}\n')
    (place / "bin" / "ferrimond.json").write_text(VALID)
    r = show(place)
    assert_failed_read(r, conf, f"{conf} includes itself through line")
