"""Black-box tests of --showcfg: the whole display, pass-phrase masking, --passphrase and its guard, failures."""
import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import BIN, SLOW, reachable_copy, run, world_dir, write_config

VERSION_PREFIX = "\nFerrimond (version 1.1, build 6137)\n\n"
SGR = re.compile("\x1b\\[[0-9;]*m")

# A realistic file: a comment line, capitals in keys, unknown keys, loaded-data keys, certificate files that
# do not exist, a long "custom" value with "<", "&" and ">", and one with a line break.
REALISTIC = r"""// tunnels of the web front
{
    "User": "nobody",
    "Group": "nogroup",
    "comment": "not shown",
    "TUNNELS": [
        {
            "Listen": {
                "address": "0.0.0.0",
                "PORT": 8443,
                "certs": [
                    {"cert": "certs/web.pem", "key": "certs/web.key", "passphrase": "s3cret",
                     "cert_pem": "SECRET-PEM-1", "key_pem": "SECRET-PEM-2"},
                    {"Cert": "certs/alt.pem", "KEY": "certs/alt.key", "passphrase": "  "}
                ],
                "client-auth": "required",
                "Client-Verify": "cert",
                "ca": ["ca/clients.pem"],
                "ca_pem": [{"cert": "ca/clients.pem", "cert_pem": "SECRET-PEM-3"}],
                "custom": "min-version:1.2;max-version:1.3;alpn:h2,http/1.1;cipher-suites:TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305;note:<a&b>"
            },
            "connect": {
                "address": "127.0.0.1",
                "port": 8080,
                "timeout": 10
            }
        },
        {
            "listen": {"address": "::1", "port": 9000},
            "connect": {
                "address": "backend.example.net",
                "port": 443,
                "tls": true,
                "server-name": "api.example.net",
                "certs": [{"cert": "/etc/ferrimond/client.pem", "key": "/etc/ferrimond/client.key", "passphrase": ""}],
                "server-verify": "cert",
                "ca": ["ca/backend.pem", "ca/extra.pem"],
                "custom": "curves:X25519\nalpn:h2"
            }
        }
    ]
}
"""

REALISTIC_SHOWN = "\n".join([
    "{",
    '    "user": "nobody",',
    '    "group": "nogroup",',
    '    "tunnels": [',
    "        {",
    '            "listen": {',
    '                "address": "0.0.0.0",',
    '                "port": 8443,',
    '                "certs": [',
    "                    {",
    '                        "cert": "certs/web.pem",',
    '                        "key": "certs/web.key",',
    '                        "passphrase": "******"',
    "                    },",
    "                    {",
    '                        "cert": "certs/alt.pem",',
    '                        "key": "certs/alt.key",',
    '                        "passphrase": "  "',
    "                    }",
    "                ],",
    '                "client-auth": "required",',
    '                "client-verify": "cert",',
    '                "ca": [',
    '                    "ca/clients.pem"',
    "                ],",
    # The value starts in column 26: 92 bytes on the first line, 91 after 27 blanks on the next ones.
    '                "custom": "min-version:1.2;max-version:1.3;alpn:h2,http/1.1;cipher-suites:TLS_ECDHE_ECDSA_WITH_AES_128 ',
    "                           _GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305;no ",
    '                           te:<a&b>"',
    "            },",
    '            "connect": {',
    '                "address": "127.0.0.1",',
    '                "port": 8080,',
    '                "timeout": 10,',
    '                "tls": false,',
    '                "server-name": "",',
    '                "certs": [],',
    '                "server-verify": "",',
    '                "ca": [],',
    '                "custom": ""',
    "            }",
    "        },",
    "        {",
    '            "listen": {',
    '                "address": "::1",',
    '                "port": 9000,',
    '                "certs": [],',
    '                "client-auth": "",',
    '                "client-verify": "",',
    '                "ca": [],',
    '                "custom": ""',
    "            },",
    '            "connect": {',
    '                "address": "backend.example.net",',
    '                "port": 443,',
    '                "timeout": 0,',
    '                "tls": true,',
    '                "server-name": "api.example.net",',
    '                "certs": [',
    "                    {",
    '                        "cert": "/etc/ferrimond/client.pem",',
    '                        "key": "/etc/ferrimond/client.key",',
    '                        "passphrase": ""',
    "                    }",
    "                ],",
    '                "server-verify": "cert",',
    '                "ca": [',
    '                    "ca/backend.pem",',
    '                    "ca/extra.pem"',
    "                ],",
    # The line break of the value starts a new line one column right of the opening quote.
    '                "custom": "curves:X25519',
    '                           alpn:h2"',
    "            }",
    "        }",
    "    ]",
    "}",
    "",
])


def tunnel_with_passphrases(*phrases, side="listen"):
    certs = [{"cert": f"c{i}.pem", "key": f"k{i}.key", "passphrase": p} for i, p in enumerate(phrases)]
    t = {"listen": {"address": "127.0.0.1", "port": 1}, "connect": {"address": "127.0.0.1", "port": 2}}
    t[side]["certs"] = certs
    return {"tunnels": [t]}


def shown_passphrases(stdout):
    return re.findall(r'"passphrase": "([^"]*)"', stdout)


def test_mono_display_of_a_realistic_configuration(tmp_path):
    path = write_config(tmp_path / "ferrimond.json", REALISTIC)
    r = run(["--showcfg", "--mono", "--config", path])
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert r.stdout == VERSION_PREFIX + f"Configuration file: {path}\n" + REALISTIC_SHOWN + "\n"
    assert "SECRET-PEM" not in r.stdout and "_pem" not in r.stdout
    assert "\x1b" not in r.stdout
    assert not (tmp_path / "certs").exists()


def test_colour_display_is_the_mono_one_in_colour_with_one_more_line(tmp_path):
    path = write_config(tmp_path / "ferrimond.json", REALISTIC)
    mono = run(["--showcfg", "--mono", "--config", path])
    colour = run(["--showcfg", "--config", path])
    assert colour.returncode == 0, colour.stderr
    assert f"\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m{path}\x1b[0m\n\x1b[35;1m{{\x1b[0m\n" in colour.stdout
    assert '\x1b[34m    "user"\x1b[31;1m: \x1b[0m\x1b[38;5;33m"nobody"\x1b[0m\x1b[31;1m,\x1b[0m\n' in colour.stdout
    assert colour.stdout.endswith("}\x1b[0m\n\n\n")
    assert SGR.sub("", colour.stdout) == mono.stdout + "\n"


def test_a_side_without_lists_shows_empty_lists_and_no_tunnels_shows_null(tmp_path):
    path = write_config(tmp_path / "c.json", {"user": "u", "Tunnels": [{"listen": {"port": 1, "certs": None}}]})
    r = run(["--showcfg", "--mono", "--config", path])
    assert r.returncode == 0, r.stderr
    assert r.stdout.count('"certs": [],') == 2 and r.stdout.count('"ca": [],') == 2

    path = write_config(tmp_path / "d.json", '{\n    "user": "u"\n}\n')
    r = run(["--showcfg", "--mono", "--config", path])
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith('\n{\n    "user": "u",\n    "group": "",\n    "tunnels": null\n}\n\n')


@pytest.mark.parametrize("side", ["listen", "connect"])
def test_passphrases_are_masked_byte_for_byte(tmp_path, side):
    phrases = ["secret", "  ", "", "p\u00e9\u20ac", " a ", "\t"]
    path = write_config(tmp_path / "c.json", tunnel_with_passphrases(*phrases, side=side))
    r = run(["--showcfg", "--mono", "--config", path])
    assert r.returncode == 0, r.stderr
    # The blank tab is shown in its JSON escape.
    assert shown_passphrases(r.stdout) == ["******", "  ", "", "******", "***", "\\t"]


def test_passphrase_option_as_root_shows_the_passphrases(tmp_path):
    if os.getuid() != 0:
        pytest.skip("needs root")
    path = write_config(tmp_path / "c.json", tunnel_with_passphrases("secret", "  ", "p\u00e9<"))
    r = run(["--showcfg", "--mono", "--passphrase", "--config", path])
    assert r.returncode == 0, r.stderr
    assert shown_passphrases(r.stdout) == ["secret", "  ", "p\u00e9<"]


@pytest.fixture
def shared_dir():
    """A directory that an ordinary user can read, with a copy of the executable in bin/."""
    d = world_dir("ferrimond-display-")
    reachable_copy(d)
    yield str(d)
    shutil.rmtree(d, ignore_errors=True)


def run_as_nobody(shared_dir, args):
    if os.getuid() != 0:
        pytest.skip("needs root to switch to an ordinary user")
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not available")
    exe = os.path.join(shared_dir, "bin", os.path.basename(BIN))
    cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe, *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=30 * SLOW, stdin=subprocess.DEVNULL)


def test_passphrase_option_as_ordinary_user(shared_dir):
    secret = write_config(os.path.join(shared_dir, "secret.json"), tunnel_with_passphrases("", "s3cret"))
    blank = write_config(os.path.join(shared_dir, "blank.json"), tunnel_with_passphrases("", "   ", side="connect"))
    for p in (secret, blank):
        os.chmod(p, 0o644)

    r = run_as_nobody(shared_dir, ["--showcfg", "--mono", "--passphrase", "--config", secret])
    assert r.returncode == 3
    assert r.stderr == "ABORTED: Displaying pass phrases requires running as root.\n"
    assert "Configuration file" not in r.stdout and "s3cret" not in r.stdout

    # Without a pass phrase to reveal there is nothing to guard.
    r = run_as_nobody(shared_dir, ["--showcfg", "--mono", "--passphrase", "--config", blank])
    assert r.returncode == 0, r.stderr
    assert shown_passphrases(r.stdout) == ["", "   "]

    # Masked, the display is open to everyone.
    r = run_as_nobody(shared_dir, ["--showcfg", "--mono", "--config", secret])
    assert r.returncode == 0, r.stderr
    assert shown_passphrases(r.stdout) == ["", "******"]


@pytest.fixture
def diverted(tmp_path):
    """A --config value whose "link/.." the kernel follows through a symbolic link while the search cleans it
    away, so that the display reads another file than the one found: valid.json in the working directory is
    found; whatever lies at other/c.json is displayed."""
    work = tmp_path / "work"
    other = tmp_path / "other"
    (other / "sub").mkdir(parents=True)
    work.mkdir()
    write_config(work / "c.json", {"user": "u"})
    (work / "link").symlink_to(other / "sub")

    def show(text):
        target = other / "c.json"
        if text is None:
            target.unlink(missing_ok=True)
        else:
            target.write_text(text)
        return run(["--showcfg", "--mono", "--config", "link/../c.json"], cwd=work)

    return show


@pytest.mark.parametrize("text,message,error", [
    (None, "ABORTED: Failed to read configuration file: link/../c.json.",
     "Error: stat link/../c.json: no such file or directory."),
    ('{\n    "user": "a"\n    "group": "b"\n}\n', "ABORTED: Failed to preprocess configuration file: link/../c.json.",
     'Error: Invalid quotatine mark (") in line 3 of file link/../c.json.'),
    ('{\n    "tunnels": [\n        {"listen": {"port": "443"}}\n    ]\n}\n',
     "ABORTED: Failed to parse configuration file: link/../c.json.", "Error: "),
])
def test_failures_end_with_exit_3_and_no_header(diverted, text, message, error):
    r = diverted(text)
    assert r.returncode == 3, r.stderr
    first, second = r.stderr.split("\n", 1)
    assert first == message
    assert second.startswith("         " + error) and second.endswith(".\n") and second.count("\n") == 1
    assert "Configuration file" not in r.stdout
    assert r.stdout == VERSION_PREFIX + "\n"


def test_diverted_path_displays_the_file_it_names(diverted):
    r = diverted(json.dumps({"user": "elsewhere"}))
    assert r.returncode == 0, r.stderr
    assert "Configuration file: link/../c.json\n" in r.stdout
    assert '"user": "elsewhere",' in r.stdout
