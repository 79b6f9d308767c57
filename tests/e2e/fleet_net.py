"""A small network on one machine for the fleet test: named network namespaces joined by a bridge,
processes started in them, and threads of this process that work inside one (a network namespace
belongs to a thread, so a socket a thread makes there stays there wherever it is used later)."""
import ctypes
import os
import subprocess
import threading

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def can_build():
    """None when namespaces can be made here, else why not."""
    if os.geteuid() != 0:
        return "the fleet test makes network namespaces: it needs root"
    try:
        subprocess.run(["ip", "-V"], capture_output=True, check=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return "ip (iproute2) is not installed"
    name = f"ferri-probe-{os.getpid()}"
    r = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True, timeout=10)
    if r.returncode != 0:
        return "network namespaces cannot be made here: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)
    return None


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)


class Network:
    """Namespaces named PREFIX-NAME on the bridge of a hub namespace, each with one address of
    10.77.0.0/24 (several for a host given a list)."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.hosts = {}
        self.hub = self.ns("hub")
        _ip("netns", "add", self.hub)
        _ip("-n", self.hub, "link", "add", "br0", "type", "bridge")
        _ip("-n", self.hub, "link", "set", "br0", "up")

    def ns(self, name):
        return f"{self.prefix}-{name}"

    def add(self, name, addresses):
        addresses = [addresses] if isinstance(addresses, str) else list(addresses)
        ns = self.ns(name)
        _ip("netns", "add", ns)
        self.hosts[name] = addresses
        # The hub's end is made in the hub, the host's end in the host: no name of the caller's
        # namespace is ever taken.
        port = f"v{len(self.hosts)}"
        _ip("-n", self.hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
        _ip("-n", self.hub, "link", "set", port, "master", "br0", "up")
        for a in addresses:
            _ip("-n", ns, "addr", "add", f"{a}/24", "dev", "eth0")
        _ip("-n", ns, "link", "set", "eth0", "up")
        _ip("-n", ns, "link", "set", "lo", "up")
        return ns

    def popen(self, name, args, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.ns(name), *args], **kw)

    def run(self, name, args, timeout=30, **kw):
        return subprocess.run(["ip", "netns", "exec", self.ns(name), *args], capture_output=True, text=True,
                              timeout=timeout, **kw)

    def enter(self, name):
        """Moves the calling thread into the namespace (for good: call it on a thread of its own)."""
        fd = os.open(f"/run/netns/{self.ns(name)}", os.O_RDONLY | os.O_CLOEXEC)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                err = ctypes.get_errno()
                raise OSError(err, os.strerror(err))
        finally:
            os.close(fd)

    def call(self, name, fn, *args):
        """Runs fn(*args) on a new thread inside the namespace and returns its result."""
        box = {}

        def body():
            try:
                self.enter(name)
                box["value"] = fn(*args)
            except BaseException as e:  # handed to the caller
                box["error"] = e

        t = threading.Thread(target=body, daemon=True)
        t.start()
        t.join()
        if "error" in box:
            raise box["error"]
        return box["value"]

    def thread(self, name, fn, *args):
        """Starts fn(*args) on a daemon thread inside the namespace."""

        def body():
            self.enter(name)
            fn(*args)

        t = threading.Thread(target=body, daemon=True)
        t.start()
        return t

    def close(self):
        for name in [*self.hosts, "hub"]:
            subprocess.run(["ip", "netns", "del", self.ns(name)], capture_output=True, timeout=10)
