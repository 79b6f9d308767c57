"""Black-box tests of the command line: exit codes and streams of the screens and the parser."""
import os
import subprocess

import pytest

from conftest import BIN, SLOW

VERSION_MONO = b"\nFerrimond (version 1.1, build 6137)\n"
VERSION_COLOUR = (b"\n\x1b[38;5;13;1mFerrimond \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, "
                  b"build \x1b[38;5;33m6137\x1b[0m)\n")
EXCLUSIVE = b"Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive."
USAGE_HEAD = b"\x1b[1mUsage:\x1b[0m\n\n"
USAGE_TAIL = (b"   \x1b[31m--check\x1b[0m\n"
              b"     Check every tunnel's files, settings, listen endpoint and backend, then exit;\n"
              b"     exit code 5 when an error is found.\n\n")
NO_EXEC_DIR = b"      - \x1b[38;5;27mferrimond.json\x1b[0m in the directory where the command is located\n"


def listing(prog):
    entries = [("check", "Check the configuration, its files and its endpoints, then exit."),
               ("config string", "Specify a configuration file."),
               ("daemon", "Create fork process with configured user and group (internal used)."),
               ("foreground", "Running in the foreground, don't create fork process."),
               ("help", "Display the usage."),
               ("mono", "Disable to colorize the output."),
               ("passphrase", "Whether to display pass phrase when displaying configuration."),
               ("show-pid", "Show process ID."),
               ("showcfg", "Show current configuration."),
               ("version", "Display version information.")]
    text = f"Usage of {prog}:\n" + "".join(f"  -{name}\n    \t{help_}\n" for name, help_ in entries)
    return text.encode()


def run_raw(args, argv0=None, env=None):
    """Runs the executable with bytes output; argv0 replaces the program name it is given."""
    return subprocess.run([BIN if argv0 is None else argv0, *args], executable=BIN, capture_output=True,
                          stdin=subprocess.DEVNULL, env=env, timeout=30 * SLOW)


def exec_dir_line(directory):
    return (b"      - \x1b[38;5;27m" + directory + b"/ferrimond.json\x1b[0m\n"
            b"        (directory where the command is located)\n")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("args, out", [
    (["--version", "--mono"], VERSION_MONO + b"\n\n"),
    (["-mono", "-version"], VERSION_MONO + b"\n\n"),
    (["--version"], VERSION_COLOUR + b"\n\n"),
    (["--mono=false", "--version"], VERSION_COLOUR + b"\n\n"),
    # the configuration is not looked for, whatever --config names
    (["--version", "--mono", "--config", "/nonexistent/ferrimond.json"], VERSION_MONO + b"\n\n"),
    (["--config=/nonexistent", "--version=true", "--mono=1"], VERSION_MONO + b"\n\n"),
    # parsing stops at the first non-option and after "--": what follows is ignored
    (["--version", "--mono", "extra", "--help"], VERSION_MONO + b"\n\n"),
    (["--version", "--mono", "--", "--bogus"], VERSION_MONO + b"\n\n"),
    (["--version", "--mono", "-", "--foreground"], VERSION_MONO + b"\n\n"),
])
def test_version(args, out):
    r = run_raw(args)
    assert (r.returncode, r.stdout, r.stderr) == (0, out, b"")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("mono, version", [(True, VERSION_MONO), (False, VERSION_COLOUR)])
def test_help_frames_the_always_coloured_usage(mono, version):
    r = run_raw(["--help"] + (["--mono"] if mono else []))
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout.startswith(version + b"\n" + USAGE_HEAD)
    assert r.stdout.endswith(USAGE_TAIL + b"\n")
    usage = r.stdout[len(version) + 1:-1]
    # the executable's directory, absolute and cleaned, in both default-file blocks
    directory = os.path.dirname(os.path.abspath(BIN)).encode()
    assert usage.count(exec_dir_line(directory)) == 2
    if mono:
        assert b"\x1b" not in version


@pytest.mark.timeout(60)
def test_help_shows_a_directory_with_percent_unchanged(tmp_path):
    odd = tmp_path / "a%s%d%%b"
    odd.mkdir()
    link = odd / "ferrimond"
    link.symlink_to(os.path.abspath(BIN))
    r = subprocess.run([str(link), "--help", "--mono"], capture_output=True, stdin=subprocess.DEVNULL,
                       timeout=30 * SLOW)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count(exec_dir_line(str(odd).encode())) == 2


@pytest.mark.timeout(60)
@pytest.mark.parametrize("argv0", ["", "no-such-ferrimond"])
def test_help_without_executable_directory(argv0):
    env = dict(os.environ, PATH="/nonexistent")
    r = run_raw(["--help", "--mono"], argv0=argv0, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count(NO_EXEC_DIR) == 2
    assert b"/ferrimond.json\x1b[0m\n        (directory" not in r.stdout


@pytest.mark.timeout(60)
@pytest.mark.parametrize("args", [["-h"], ["--h"], ["--mono", "-h=1", "--bogus"]])
def test_short_help_lists_options_and_exits_0(args):
    r = run_raw(args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", listing(BIN))


@pytest.mark.timeout(60)
def test_listing_names_the_program_as_invoked():
    r = run_raw(["-h"], argv0="my-tunnels")
    assert (r.returncode, r.stderr) == (0, listing("my-tunnels"))


@pytest.mark.timeout(60)
@pytest.mark.parametrize("args, line", [
    (["--bogus"], "flag provided but not defined: -bogus"),
    (["--version", "--Mono"], "flag provided but not defined: -Mono"),
    (["--mono=maybe", "--version"], 'invalid boolean value "maybe" for -mono: parse error'),
    (["--help=\x01"], 'invalid boolean value "\\x01" for -help: parse error'),
    (["--version", "--config"], "flag needs an argument: -config"),
    (["---version"], "bad flag syntax: ---version"),
    (["-=x"], "bad flag syntax: -=x"),
])
def test_malformed_arguments_exit_2(args, line):
    r = run_raw(args)
    assert (r.returncode, r.stdout, r.stderr) == (2, b"", line.encode() + b"\n" + listing(BIN))


@pytest.mark.timeout(60)
@pytest.mark.parametrize("args", [
    ["--help", "--version", "--mono"],
    ["--foreground", "--daemon", "--mono"],
    ["-showcfg", "--version=T", "-mono", "--config", "/nonexistent"],
    ["--foreground", "--daemon", "--showcfg", "--help", "--version", "--mono"],
])
def test_more_than_one_run_mode_aborts_before_any_output(args):
    r = run_raw(args)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"\n", b"ABORTED: " + EXCLUSIVE + b"\n")


@pytest.mark.timeout(60)
def test_exclusivity_abort_in_colour():
    r = run_raw(["--help", "--version"])
    assert r.returncode == 1 and r.stdout == b"\n"
    assert r.stderr == b"\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m" + EXCLUSIVE + b"\x1b[0m\n"


@pytest.mark.timeout(60)
@pytest.mark.parametrize("value, coloured", [("1", False), ("0", False), ("", True), (None, True)])
def test_no_color_in_the_environment_acts_as_mono(tmp_path, value, coloured):
    env = dict(os.environ)
    if value is not None:
        env["NO_COLOR"] = value
    r = run_raw(["--version"], env=env)
    assert r.stdout == (VERSION_COLOUR if coloured else VERSION_MONO) + b"\n\n"
    # Status lines too, and the configuration display.
    missing = str(tmp_path / "missing.json")
    r = run_raw(["--foreground", "--config", missing], env=env)
    assert r.returncode == 3
    assert r.stderr.startswith(b"\x1b[38;5;124;1mABORTED: " if coloured else b"ABORTED: Failed to read configuration")
    (tmp_path / "c.json").write_text('{"user": "x"}')
    r = run_raw(["--showcfg", "--config", str(tmp_path / "c.json")], env=env)
    assert r.returncode == 0
    assert (b"\x1b" in r.stdout) == coloured
    # The usage screen stays coloured, as with --mono.
    r = run_raw(["--help"], env=env)
    assert r.stdout.startswith((VERSION_COLOUR if coloured else VERSION_MONO) + b"\n" + USAGE_HEAD)


@pytest.mark.timeout(60)
def test_repeated_mode_option_counts_once():
    r = run_raw(["--version", "--version", "--mono"])
    assert (r.returncode, r.stdout, r.stderr) == (0, VERSION_MONO + b"\n\n", b"")


NO_SUCH_USER = "ferri-no-such-user"


@pytest.fixture
def isolated(tmp_path):
    """An empty home and the executable linked into a directory of its own, so that the search
    for a configuration file finds only what the test puts there."""
    if os.path.exists("/etc/ferrimond/config.json"):
        pytest.skip("a system-wide configuration file exists")
    home = tmp_path / "home"
    home.mkdir()
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "ferrimond").symlink_to(os.path.abspath(BIN))
    env = dict(os.environ, HOME=str(home))

    def run_in(args):
        return subprocess.run([str(bindir / "ferrimond"), *args], capture_output=True, stdin=subprocess.DEVNULL,
                              env=env, cwd=tmp_path, timeout=30 * SLOW)

    run_in.home = home
    return run_in


def put_config(home, user=NO_SUCH_USER):
    (home / "ferrimond.json").write_text(
        '{"user": "%s", "tunnels": [{"listen": {"address": "127.0.0.1", "port": 1},'
        ' "connect": {"address": "127.0.0.1", "port": 2}}]}' % user)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("args", [[], ["extra", "--help"], ["--foreground"]])
def test_modes_that_need_a_configuration_look_for_it(isolated, args):
    # "extra" ends option parsing, so --help is ignored and the launcher looks for its file
    r = isolated(["--mono", *args])
    assert (r.returncode, r.stdout, r.stderr) == (2, VERSION_MONO + b"\n\n",
                                                  b"ABORTED: Cannot find configuration file.\n")


@pytest.mark.timeout(60)
def test_daemon_writes_no_version_line(isolated):
    r = isolated(["--daemon", "--mono"])
    assert (r.returncode, r.stdout, r.stderr) == (2, b"\n\n", b"ABORTED: Cannot find configuration file.\n")


@pytest.mark.timeout(60)
def test_daemon_found_a_file_but_needs_config_option(isolated):
    put_config(isolated.home)
    r = isolated(["--daemon", "--mono"])
    assert (r.returncode, r.stdout, r.stderr) == (1, b"\n\n", b"ABORTED: The --config option is required.\n")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("mode", [[], ["--foreground"]])
def test_unknown_configured_user_ends_with_4(isolated, mode):
    # also in the foreground, although that run would not change identity
    put_config(isolated.home)
    r = isolated(["--mono", *mode])
    assert r.returncode == 4
    assert r.stdout == VERSION_MONO + b"\n\n"
    first, _, second = r.stderr.decode().partition("\n")
    assert first == f"ABORTED: Failed to get user {NO_SUCH_USER} information."
    assert second.startswith("         Error: ") and second.endswith(".\n")


@pytest.mark.timeout(60)
def test_showcfg_is_framed_by_version_line_and_line_feeds(isolated):
    put_config(isolated.home, user="nobody")
    r = isolated(["--showcfg", "--mono"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(VERSION_MONO + b"\n")
    assert b'"nobody"' in r.stdout
    # the display ends its text with a line feed; the closing line feed follows
    assert r.stdout.endswith(b"}\n\n")
