"""Values of the wrong kind or out of range: every run mode that reads a configuration names the file, line
and column of the value and the field, and never shows the value itself."""
import os

import pytest

from conftest import run

AS_ROOT = os.geteuid() == 0

# key, its value as written, the side it belongs to (None: the top level), text that must not be shown
CASES = [
    ("port", '"8443"', "listen", "8443"),
    ("timeout", '"5s"', "connect", "5s"),
    ("handshake-timeout", "-1", "listen", None),
    ("reuse-port", "1", "listen", None),
    ("proxy-protocol", '"v3"', "connect", "v3"),
    ("metrics", '"9108"', None, "9108"),
    ("log-connections", '"yes"', None, "yes"),
]

# The launcher runs as root with a configured user, as an installed service would be started.
MODES = {
    "foreground": (["--foreground"], 3),
    "launcher": ([], 3),
    # The daemon reads a file named with --config like any other (the launcher names the hand-over file).
    "daemon": (["--daemon"], 3),
    "showcfg": (["--showcfg"], 3),
    "check": (["--check"], 5),
}

GOOD = '{"listen": {"address": "127.0.0.1", "port": 1}, "connect": {"address": "127.0.0.1", "port": 2}}'


def bad_line(key, value, side):
    """The faulty line and the offset of the value in it."""
    if side is None:
        line = f'  "{key}": {value},'
    else:
        other = "connect" if side == "listen" else "listen"
        line = (f'    {{"{side}": {{"address": "127.0.0.1", "port": 3, "{key}": {value}}}, '
                f'"{other}": {{"address": "127.0.0.1", "port": 4}}}}')
        if side == "listen" and key == "port":
            line = (f'    {{"listen": {{"address": "127.0.0.1", "{key}": {value}}}, '
                    f'"connect": {{"address": "127.0.0.1", "port": 4}}}}')
    return line, line.index(f'"{key}": ') + len(f'"{key}": ')


def write_case(tmp_path, key, value, side, included, user):
    """The main file (and the included one); returns the main path, the file and line of the fault, the
    column and the field path."""
    line, offset = bad_line(key, value, side)
    main = tmp_path / "main.json"
    inc = tmp_path / "part.json"
    head = ["{", "  # the service account", f'  "user": "{user}",' if user else "  // no user"]
    if side is None:
        where_file, where_line = (inc, 2) if included else (main, 4)
        body = ["%part.json" if included else line, '  "tunnels": [', f"    {GOOD}", "  ]", "}"]
        field = key
    else:
        where_file, where_line = (inc, 2) if included else (main, 6)
        body = ['  "tunnels": [', f"    {GOOD},", "%part.json" if included else line, "  ]", "}"]
        field = f"tunnels[1].{side}.{key}"
    main.write_text("\n".join(head + body) + "\n")
    if included:
        inc.write_text("// one setting\n" + line + "\n")
    return main, where_file, where_line, offset + 1, field


@pytest.mark.timeout(120)
@pytest.mark.parametrize("included", [False, True], ids=["main", "included"])
@pytest.mark.parametrize("mode", MODES)
def test_value_errors_name_file_line_and_column(tmp_path, mode, included):
    args, code = MODES[mode]
    user = "nobody" if mode == "launcher" and AS_ROOT else None
    for key, value, side, secret in CASES:
        main, where_file, where_line, column, field = write_case(tmp_path, key, value, side, included, user)
        r = run([*args, "--mono", "--config", str(main)])
        case = f"{mode} {key} {value}: {r.stderr}"
        assert r.returncode == code, case
        assert f"ABORTED: Failed to read configuration file: {main}.\n" in r.stderr, case
        assert f"Error: json: line {where_line}, column {column} of file {where_file}: " in r.stderr, case
        assert f'field "{field}"' in r.stderr, case
        if secret:
            assert secret not in r.stderr and secret not in r.stdout, case
        # Nothing was started or shown.
        assert '"tunnels"' not in r.stdout, case


@pytest.mark.timeout(60)
def test_a_reload_names_the_place_of_a_value_error(tmp_path, daemon_factory):
    import signal
    from conftest import free_port
    listen = free_port()
    good = ('{"tunnels": [\n  {"listen": {"address": "127.0.0.1", "port": %d},\n'
            '   "connect": {"address": "127.0.0.1", "port": 2, "timeout": %s}}\n]}\n')
    path = tmp_path / "main.json"
    path.write_text(good % (listen, "1"))
    d = daemon_factory(path)
    path.write_text(good % (listen, '"5s"'))
    column = path.read_text().splitlines()[2].index('"5s"') + 1
    d.proc.send_signal(signal.SIGHUP)
    d.wait_for(f"Error: json: line 3, column {column} of file {path}: cannot unmarshal string into field "
               '"tunnels[0].connect.timeout" of type int32.')
    assert "5s" not in d.stderr
