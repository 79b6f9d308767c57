"""Run in a network namespace of its own (unshare -n) by test_unix.py: a client and a backend that vanish
without a word (their packets routed into a black hole) are noticed by TCP keep-alive and the user
time-out. Prints the daemon's connection log."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN = sys.argv[1]
DEADLINE = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, timeout=10)


def serve(sock, handle):
    while True:
        try:
            raw, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=handle, args=(raw,), daemon=True).start()


def echo(raw):
    try:
        while data := raw.recv(65536):
            raw.sendall(data)
    except OSError:
        pass


def listener(addr):
    s = socket.socket()
    s.bind((addr, 0))
    s.listen(16)
    return s


def wait_port(port):
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise SystemExit("daemon did not listen")


sh("ip link set lo up")
# The backend of the second tunnel lives on 127.0.0.2; the client of the first talks from 127.0.0.3.
echo_back = listener("127.0.0.1")
gone_back = listener("127.0.0.2")
for s in (echo_back, gone_back):
    threading.Thread(target=serve, args=(s, echo), daemon=True).start()
free = [listener("127.0.0.1") for _ in range(2)]
front_ka, front_ut = (s.getsockname()[1] for s in free)
for s in free:
    s.close()
cfg = {"log-connections": True, "tunnels": [
    {"listen": {"address": "127.0.0.1", "port": front_ka, "keepalive": 2},
     "connect": {"address": "127.0.0.1", "port": echo_back.getsockname()[1]}},
    {"listen": {"address": "127.0.0.1", "port": front_ut},
     "connect": {"address": "127.0.0.2", "port": gone_back.getsockname()[1], "user-timeout": 2}},
]}
path = os.path.join(tempfile.mkdtemp(), "c.json")
with open(path, "w") as f:
    json.dump(cfg, f)
daemon = subprocess.Popen([BIN, "--foreground", "--mono", "--config", path], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
log = []
threading.Thread(target=lambda: log.extend(iter(daemon.stdout.readline, "")), daemon=True).start()
try:
    wait_port(front_ka)
    wait_port(front_ut)
    a = socket.socket()
    a.bind(("127.0.0.3", 0))
    a.connect(("127.0.0.1", front_ka))
    b = socket.create_connection(("127.0.0.1", front_ut))
    for s in (a, b):
        s.settimeout(10)
        s.sendall(b"x")
        assert s.recv(1) == b"x"
    # From now on nothing reaches 127.0.0.2 or 127.0.0.3: the client of the first tunnel and the
    # backend of the second are gone without a FIN or a reset.
    sh("ip rule add pref 1 lookup local && ip rule del pref 0 && "
       "ip rule add pref 0 to 127.0.0.2 blackhole && ip rule add pref 0 to 127.0.0.3 blackhole")
    b.sendall(b"unacknowledged")
    started = time.monotonic()
    while time.monotonic() - started < DEADLINE:
        text = "".join(log)
        if "end=keepalive" in text and "end=user_timeout" in text:
            break
        time.sleep(0.1)
    print(f"elapsed={time.monotonic() - started:.1f}")
finally:
    daemon.terminate()
    daemon.wait(10)
    time.sleep(0.2)
    print("".join(log))
