"""End-to-end test harness: the real server binary and a small game client.

The server binary is taken from the TR_SERVER environment variable, and run
through the words of TR_EMULATOR when that is set (split as a shell splits
them): for a Windows build, the command of Wine. Each
ServerProcess runs it in a temporary directory of its own, prepared with a
small level.dat (so no test waits for a full-size generation unless it asks
for one) and a server.properties whose port is free and whose listing-host is
a loopback port that refuses every connection, so no test reaches beyond this
machine. Its standard output is read by a thread; tests wait for log text
with a time-out instead of sleeping.

    with ServerProcess() as server:            # starts and waits until ready
        alice = Client(server.port)            # SERVER_INFO is read at once
        alice.join("Alice")                    # login, level, spawn
        alice.send(chat("hello"))
        assert alice.wait_packet(CHAT_MESSAGE).text == b"Alice: hello"
        server.wait_for("[CHAT] <Alice> hello")

Pieces other tests build on:
  - ServerProcess(properties=..., level=..., command_prefix=[...],
    preexec=...): settings to add or override, the level.dat bytes (None
    for no file), an argument list put in front of the binary (for example
    an `unshare -m` wrapper) and a function the child runs before it
    (limits, another user). start=False leaves starting to the caller
    (start()). read_output=False leaves the server's standard output and
    standard error pipes that nobody reads; the start then waits until the
    port accepts.
  - make_level(...) / parse_level(...): level.dat bytes and back.
  - Client: a raw-socket WebSocket client (RFC 6455, masked frames) with
    packet-level send and receive; every received packet is parsed into a
    Packet with named fields (see parse_packet).
  - Builders login(), position(), block_change(), chat(), request_level(),
    request_spawn() return the bytes of one client packet; client_frame()
    wraps one in a whole masked frame (or a fragment, or a control frame:
    the OPCODE_* names), for floods sent in bulk.
  - PrivateNetwork(...): a script that runs itself again in a network
    namespace of its own (problem() says why it cannot, for a skip;
    enter() goes in), for tests that shape the network.

Waiting: every wait takes a time-out in seconds and raises AssertionError
with the recent output when it passes. Defaults are generous so that
sanitizer builds pass; a passing test never waits for them.
"""

import base64
import hashlib
import itertools
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

DEFAULT_TIMEOUT = 30.0
READY_LINE = "Input 'stop' to stop..."
# What the server prints before it ends with status 1 when it cannot listen.
PORT_LOST_LINE = "Failed to start network!"

# ---------------------------------------------------------------------------
# Packet ids of the game protocol, version 4.

PROTOCOL_VERSION = 4
LOGIN = 0x00
POSITION = 0x01
BLOCK_CHANGE = 0x02
REQUEST_SPAWN = 0x24
REQUEST_LEVEL = 0x25
CHAT = 0x31

LOGIN_ACCEPTED = 0x10
SERVER_INFO = 0x11
LEVEL_DATA = 0x12
BLOCK_UPDATE = 0x17
ADD_PLAYER = 0x20
PLAYER_POSITION = 0x21
REMOVE_PLAYER = 0x22
SPAWN_POSITION = 0x23
CHAT_MESSAGE = 0x30

POSITION_TELEPORT = 1
POSITION_RELAY = 2

ROCK = 1
UNBREAKABLE = 7
GLASS = 20


def _text(value):
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


def string_field(value):
    """A protocol string: 16-bit big-endian length, then the bytes."""
    data = _text(value)
    return struct.pack(">H", len(data)) + data


def login(name, key="", version=PROTOCOL_VERSION):
    return bytes([LOGIN, version & 0xFF]) + string_field(name) + string_field(key)


def position(x, y, z, yaw=0.0, pitch=0.0, packet_id=POSITION):
    return bytes([packet_id, 0, 0]) + struct.pack(">fffff", x, y, z, yaw, pitch)


def position_bits(bits, packet_id=POSITION):
    """A position whose five floats are given as raw 32-bit patterns."""
    return bytes([packet_id, 0, 0]) + struct.pack(">IIIII", *bits)


def block_change(x, y, z, tile, mode=1):
    return bytes([BLOCK_CHANGE]) + struct.pack(">iiiBB", x, y, z, tile, mode)


def new_key():
    """A fresh session key of 16 bytes, the shortest that is sent to the
    listing service."""
    return os.urandom(8).hex()


def chat(text):
    return bytes([CHAT]) + string_field(text)


def request_level():
    return bytes([REQUEST_LEVEL])


def request_spawn():
    return bytes([REQUEST_SPAWN])


class Packet:
    """A parsed server packet: `id`, `raw` (the whole payload) and the named
    fields of its kind (see parse_packet)."""

    def __init__(self, packet_id, raw, **fields):
        self.id = packet_id
        self.raw = raw
        self.__dict__.update(fields)

    def __repr__(self):
        fields = {k: v for k, v in self.__dict__.items() if k not in ("id", "raw", "stream")}
        return "Packet(0x%02X %r)" % (self.id, fields)


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 1

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.pos + size > len(self.data):
            raise AssertionError("packet too short: %r" % self.data)
        values = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += size
        return values if len(values) > 1 else values[0]

    def string(self):
        length = self.take(">H")
        if self.pos + length > len(self.data):
            raise AssertionError("string runs past the packet: %r" % self.data)
        value = self.data[self.pos:self.pos + length]
        self.pos += length
        return value

    def end(self):
        if self.pos != len(self.data):
            raise AssertionError("%d bytes left over in packet %r" % (len(self.data) - self.pos, self.data))


def parse_packet(data):
    """Parses one server-to-client packet. Texts are bytes. Fields:
    LOGIN_ACCEPTED client_id, name; SERVER_INFO version, name, motd;
    LEVEL_DATA width, depth, height, length, stream; BLOCK_UPDATE x, y, z,
    tile; ADD_PLAYER client_id, name, x, y, z, yaw, pitch; PLAYER_POSITION
    client_id, kind, x, y, z, yaw, pitch, bits (the five raw float patterns);
    REMOVE_PLAYER client_id; SPAWN_POSITION x, y, z, rot; CHAT_MESSAGE text.
    Any other id gives a Packet with no fields."""
    data = bytes(data)
    if not data:
        raise AssertionError("empty packet")
    r = _Reader(data)
    pid = data[0]
    if pid == LOGIN_ACCEPTED:
        p = Packet(pid, data, client_id=r.take(">B"), name=r.string())
    elif pid == SERVER_INFO:
        p = Packet(pid, data, version=r.take(">B"), name=r.string(), motd=r.string())
    elif pid == LEVEL_DATA:
        width, depth, height, length = r.take(">HHHI")
        stream = data[r.pos:r.pos + length]
        r.pos += length
        p = Packet(pid, data, width=width, depth=depth, height=height, length=length, stream=stream)
    elif pid == BLOCK_UPDATE:
        x, y, z, tile = r.take(">iiiB")
        p = Packet(pid, data, x=x, y=y, z=z, tile=tile)
    elif pid == ADD_PLAYER:
        client_id = r.take(">B")
        name = r.string()
        x, y, z, yaw, pitch = r.take(">fffff")
        p = Packet(pid, data, client_id=client_id, name=name, x=x, y=y, z=z, yaw=yaw, pitch=pitch)
    elif pid == PLAYER_POSITION:
        client_id, kind = r.take(">BB")
        bits = struct.unpack_from(">IIIII", data, r.pos)
        x, y, z, yaw, pitch = r.take(">fffff")
        p = Packet(pid, data, client_id=client_id, kind=kind, x=x, y=y, z=z, yaw=yaw, pitch=pitch,
                   bits=bits)
    elif pid == REMOVE_PLAYER:
        p = Packet(pid, data, client_id=r.take(">B"))
    elif pid == SPAWN_POSITION:
        x, y, z, rot = r.take(">ihii")
        p = Packet(pid, data, x=x, y=y, z=z, rot=rot)
    elif pid == CHAT_MESSAGE:
        p = Packet(pid, data, text=r.string())
    else:
        return Packet(pid, data)
    r.end()
    return p


# ---------------------------------------------------------------------------
# level.dat

LEVEL_MAGIC = 0xDEADBEEF


def make_level(width=16, depth=16, height=8, spawn=(8, 5, 8, 0), blocks=None, fill=None):
    """The bytes of a level file. `blocks` gives the cells (bytes, index
    (y * depth + z) * width + x); otherwise `fill(x, y, z)` gives each id;
    otherwise the bottom half is rock and the rest air."""
    if blocks is None:
        if fill is None:
            def fill(x, y, z):
                return ROCK if y < height // 2 else 0
        cells = bytearray(width * depth * height)
        for y in range(height):
            for z in range(depth):
                base = (y * depth + z) * width
                for x in range(width):
                    cells[base + x] = fill(x, y, z)
        blocks = bytes(cells)
    if len(blocks) != width * depth * height:
        raise ValueError("block array does not fit the extents")
    header = struct.pack("<Iiiiiiiii", LEVEL_MAGIC, 1, width, depth, height, *spawn)
    return header + bytes(blocks)


def parse_level(data):
    """(width, depth, height, (spawn x, y, z, rot), blocks) of level.dat bytes."""
    magic, version, width, depth, height, sx, sy, sz, rot = struct.unpack_from("<Iiiiiiiii", data, 0)
    if magic != LEVEL_MAGIC or version != 1:
        raise AssertionError("not a level file")
    blocks = data[36:]
    if len(blocks) != width * depth * height:
        raise AssertionError("level file holds %d block bytes, not %d" % (len(blocks), width * depth * height))
    return width, depth, height, (sx, sy, sz, rot), blocks


def block_index(level, x, y, z):
    """Index of a cell in the blocks of parse_level's result."""
    width, depth = level[0], level[1]
    return (y * depth + z) * width + x


def apply_updates(blocks, packets, width, depth):
    """Writes the BLOCK_UPDATE packets among packets into blocks, a bytearray
    of a level of that width and depth, in order; the others are passed over."""
    for p in packets:
        if p.id == BLOCK_UPDATE:
            blocks[block_index((width, depth), p.x, p.y, p.z)] = p.tile


# ---------------------------------------------------------------------------
# The server process

def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_port():
    """(port, socket): a loopback port that refuses connections for as long
    as the caller keeps the socket (bound, never listening)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    return s.getsockname()[1], s


def server_binary():
    path = os.environ.get("TR_SERVER")
    if not path:
        raise RuntimeError("TR_SERVER must name the tumbleroot-server binary")
    return path


def server_command():
    """The argument list that runs the server binary."""
    return shlex.split(os.environ.get("TR_EMULATOR", "")) + [server_binary()]


def under_wine():
    """Whether the server is a Windows program, run under Wine."""
    return server_binary().lower().endswith(".exe")


def stop_signal():
    """The signal that asks the server under test to stop: SIGTERM, a
    service manager's stop, or under Wine SIGINT (Ctrl+C), since Wine ends a
    Windows program on SIGTERM itself."""
    return signal.SIGINT if under_wine() else signal.SIGTERM


def assert_in_order(test, text, pieces):
    """Fails `test` unless each of `pieces` stands in `text` after the one
    before it."""
    pos = 0
    for piece in pieces:
        i = text.find(piece, pos)
        test.assertGreaterEqual(i, 0, "%r not found after position %d in:\n%s" % (piece, pos, text))
        pos = i + len(piece)


def assert_refused_start(test, server, in_order, absent=()):
    """Starts `server` without waiting for it to be ready and fails `test`
    unless the process ends with status 1, its output holds `in_order` in
    that order (see assert_in_order) and none of `absent`. Returns the
    output."""
    server.start(wait_ready=False)
    test.assertEqual(server.wait_exit(), 1)
    out = server.output
    assert_in_order(test, out, in_order)
    for text in absent:
        test.assertNotIn(text, out)
    return out


# Wine's crypt32 fills its trusted root store from the Linux system bundle
# (/etc/ssl/certs/ca-certificates.crt first), once per Wine session: the
# first program of the session that opens the store copies the bundle, as
# that program sees it, into volatile registry keys. So listing_service's
# mount namespace reaches it only when the first such program runs inside
# one. It does not matter: libcurl leaves the check of the server's chain to
# Schannel, and Wine's Schannel, unlike Windows', does not check it at all.
# Every certificate is accepted, the test CA's as well, and only the checks
# that one is refused cannot pass.
WINE_TRUSTS_ANY_CERTIFICATE = ("Wine's Schannel accepts a certificate of an unknown authority; "
                               "this check runs against the Linux build")


class PrivateNetwork:
    """A script that runs itself again inside a network namespace of its own
    (`unshare -n`, as root), so that its tests may shape the network without
    touching the machine's. `marker` names the environment variable that
    tells the script it runs inside; `setup` is the shell command that
    readies the namespace there (loopback up, say); `commands` are the
    programs the script needs besides; `wine_reason` says why a Windows
    build under Wine cannot take part."""

    def __init__(self, marker, setup, commands, wine_reason):
        self.marker = marker
        self.setup = setup
        self.commands = commands
        self.wine_reason = wine_reason

    def problem(self):
        """Why the tests cannot run in the namespace, or None."""
        if under_wine():
            return self.wine_reason
        if os.environ.get(self.marker):
            return os.environ.get(self.marker + "_PROBLEM") or None
        for command in ("unshare",) + tuple(self.commands):
            if shutil.which(command) is None:
                return "the %s command is not installed" % command
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            return "a private network namespace is not permitted here (%s)" % probe.stderr.strip()
        return None

    def enter(self):
        """Runs this script again inside a fresh namespace readied by the
        set-up command, and exits with its status. Does nothing inside one
        already, or where none can be made."""
        if os.environ.get(self.marker) or self.problem():
            return
        # A set-up that fails inside still runs the script, told why, so
        # that every test is skipped with the reason.
        inner = ("problem=$( { %s; } 2>&1 ) || "
                 "export %s_PROBLEM=\"setting up the network namespace failed: $problem\"; exec \"$@\""
                 % (self.setup, self.marker))
        env = dict(os.environ, **{self.marker: "1"})
        sys.exit(subprocess.call(["unshare", "-n", "sh", "-c", inner, "sh", sys.executable, "-u"] + sys.argv,
                                 env=env))


class Walkers:
    """Players that each send `rate` positions a second (the most the server
    relays of one player) and read whatever comes, until stopped; each
    position's x is its number, so the last is known. They connect to
    `host`, player i from source(i) (a fresh loopback address of its own when
    that is None)."""

    def __init__(self, port, count, rate=40, host="127.0.0.1", source=lambda i: None):
        self.period = 1.0 / rate
        self.clients = []
        for i in range(count):
            client = Client(port, host=host, source=source(i))
            client.join("Walker%d" % i)
            self.clients.append(client)
        self.sent = 0
        self._running = True
        self._threads = [threading.Thread(target=self._drain, args=(c,), daemon=True) for c in self.clients]
        self._threads.append(threading.Thread(target=self._walk, daemon=True))
        for thread in self._threads:
            thread.start()

    def _walk(self):
        next_tick = time.monotonic()
        while self._running:
            self.sent += 1
            frame = client_frame(position(float(self.sent), 40.0, 8.0))
            for client in self.clients:
                client.sock.sendall(frame)
            next_tick += self.period
            time.sleep(max(0.0, next_tick - time.monotonic()))

    @staticmethod
    def _drain(client):
        try:
            while client.sock.recv(65536):
                pass
        except OSError:
            pass

    def stop(self):
        self._running = False
        self._threads[-1].join()

    def close(self):
        self.stop()
        for client in self.clients:
            client.close()


class ServerProcess:
    """One run of the server binary in a temporary directory.

    properties: settings to write into server.properties over the harness
      defaults (port: a free port; listing-host: a closed loopback port;
      verify-names: false). A value of None leaves the key out.
    level: the bytes of level.dat (default: make_level()); None for no file.
    files: {name: bytes or str} written into the directory before the start.
    command_prefix: arguments put in front of the binary.
    env: extra environment variables.
    read_output: False leaves both output pipes unread (output stays empty),
      as a paused terminal or a stopped log reader would; the start then
      waits for the port instead of the ready line.
    preexec: a function run in the child just before the binary (or the
      command prefix) starts, as subprocess's preexec_fn: for limits or
      another user.
    """

    def __init__(self, properties=None, level=b"default", files=None, command_prefix=None,
                 env=None, start=True, ready_timeout=DEFAULT_TIMEOUT, read_output=True, preexec=None):
        self.directory = tempfile.mkdtemp(prefix="tr-e2e-")
        self._closed_port, self._closed_socket = closed_port()
        # A port the harness picked may be taken by someone else between the
        # pick and the server's bind; start() then retries with another.
        self._own_port = "port" not in (properties or {})
        self.properties = {
            "port": str(free_port()),
            "listing-host": "127.0.0.1:%d" % self._closed_port,
            "verify-names": "false",
        }
        for key, value in (properties or {}).items():
            if value is None:
                self.properties.pop(key, None)
            else:
                self.properties[key] = str(value)
        self.level = make_level() if level == b"default" else level
        self.files = files or {}
        self.command_prefix = list(command_prefix or [])
        self.env = env or {}
        self.read_output = read_output
        self.preexec = preexec
        self.process = None
        self._out = []
        self._err = []
        self._cond = threading.Condition()
        self._eof = False
        self._threads = []
        if start:
            self.start(ready_timeout)

    # -- set-up ------------------------------------------------------------

    @property
    def port(self):
        return int(self.properties["port"])

    def path(self, name):
        return os.path.join(self.directory, name)

    def read_file(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def wait_file(self, name, expected, timeout=DEFAULT_TIMEOUT):
        """Reads the file until it holds `expected` (bytes, or a test of the
        bytes) and returns what it read; raises AssertionError when it does
        not within the timeout. For files the server writes off its loop
        after a change (the list files)."""
        matches = expected if callable(expected) else (lambda content: content == expected)
        deadline = time.monotonic() + timeout
        while True:
            try:
                content = self.read_file(name)
            except FileNotFoundError:
                content = None
            if content is not None and matches(content):
                return content
            if time.monotonic() > deadline:
                wanted = "what the test wants" if callable(expected) else repr(expected)
                held = "no file" if content is None else repr(content[-3000:])
                raise AssertionError("%s does not hold %s within %.0f s; last read: %s"
                                     % (name, wanted, timeout, held))
            time.sleep(0.01)

    def write_files(self):
        with open(self.path("server.properties"), "w") as f:
            for key, value in self.properties.items():
                f.write("%s=%s\n" % (key, value))
        if self.level is not None:
            with open(self.path("level.dat"), "wb") as f:
                f.write(self.level)
        for name, contents in self.files.items():
            with open(self.path(name), "wb") as f:
                f.write(_text(contents))

    def start(self, ready_timeout=DEFAULT_TIMEOUT, wait_ready=True, attempts=3):
        """Writes the files, starts the binary and (by default) waits until it
        prints that it is ready, or with read_output=False until its port
        accepts. When the harness chose the port and another process took it
        first, starts again on a fresh port."""
        for attempt in range(attempts):
            self._launch()
            if not wait_ready:
                return self
            try:
                if self.read_output:
                    self.wait_for(READY_LINE, timeout=ready_timeout)
                else:
                    self.wait_listening(ready_timeout)
                return self
            except AssertionError:
                if not (self._own_port and attempt + 1 < attempts and self._lost_port()):
                    raise
                for t in self._threads:
                    t.join(5)
                with self._cond:
                    self._out, self._err, self._eof, self._threads = [], [], False, []
                self._close_pipes()
                self.properties["port"] = str(free_port())
        return self

    def _lost_port(self):
        """Whether the process ended with status 1 because it could not
        listen on its port."""
        if self.process.poll() != 1:
            return False
        output = self.output if self.read_output else self._unread_output()
        return PORT_LOST_LINE in output

    def _unread_output(self):
        """What an ended process left in its standard output pipe that
        nobody read; takes what is there without waiting for more."""
        fd = self.process.stdout.fileno()
        os.set_blocking(fd, False)
        chunks = []
        while True:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks).decode("utf-8", "replace")

    def _close_pipes(self):
        for pipe in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                pipe.close()
            except OSError:
                pass

    def _launch(self):
        self.write_files()
        env = dict(os.environ)
        env.update(self.env)
        self.process = subprocess.Popen(self.command_prefix + server_command(), cwd=self.directory,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, preexec_fn=self.preexec)
        if not self.read_output:
            return
        for stream, sink in ((self.process.stdout, self._out), (self.process.stderr, self._err)):
            t = threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
            t.start()
            self._threads.append(t)

    def wait_listening(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the server's port accepts a connection (closed again
        at once)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1.0).close()
                return
            except OSError:
                pass
            if self.process.poll() is not None:
                raise AssertionError("server ended with status %d before it listened" % self.process.returncode)
            if time.monotonic() > deadline:
                raise AssertionError("server not listening on port %d after %.0f s" % (self.port, timeout))
            time.sleep(0.05)

    def _pump(self, stream, sink):
        while True:
            chunk = stream.read1(65536)
            with self._cond:
                if not chunk:
                    if sink is self._out:
                        self._eof = True
                    self._cond.notify_all()
                    return
                sink.append(chunk.decode("utf-8", "replace"))
                self._cond.notify_all()

    # -- output ------------------------------------------------------------

    @property
    def output(self):
        """Everything the server wrote to standard output so far."""
        with self._cond:
            return "".join(self._out)

    @property
    def errors(self):
        """Everything the server wrote to standard error so far."""
        with self._cond:
            return "".join(self._err)

    def mark(self):
        """A position in the output; pass it as `start` to wait for text that
        comes after this moment."""
        return len(self.output)

    def wait_for(self, text, timeout=DEFAULT_TIMEOUT, start=0, count=1, stderr=False):
        """Waits until `text` occurs `count` times in the output (standard
        error when `stderr` is set) after position `start`; returns the
        position just past the last one."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                out = "".join(self._err if stderr else self._out)
                pos = start
                found = 0
                while found < count:
                    i = out.find(text, pos)
                    if i < 0:
                        break
                    found += 1
                    pos = i + len(text)
                if found >= count:
                    return pos
                left = deadline - time.monotonic()
                if left <= 0 or (self._eof and self.process.poll() is not None):
                    raise AssertionError("%r seen %d of %d times within %.0f s; output ends:\n%s\nstderr:\n%s"
                                         % (text, found, count, timeout, out[-3000:],
                                            "".join(self._err)[-2000:]))
                self._cond.wait(min(left, 0.5))

    def count(self, text, start=0):
        return self.output[start:].count(text)

    # -- console and ending ------------------------------------------------

    def console(self, line):
        """Types one line at the server's console."""
        self.process.stdin.write(_text(line) + b"\n")
        self.process.stdin.flush()

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the process to end; returns its exit status."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("server still running after %.0f s; output ends:\n%s"
                                 % (timeout, self.output[-3000:]))
        for t in self._threads:
            t.join(5)
        return status

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for t in self._threads:
            t.join(5)

    def close(self):
        """Kills the server if it still runs and removes its directory."""
        self.kill()
        if self.process is not None:
            self._close_pipes()
        self._closed_socket.close()
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------
# The client

OPCODE_CONTINUATION = 0x0
OPCODE_TEXT = 0x1
OPCODE_BINARY = 0x2
OPCODE_CLOSE = 0x8
OPCODE_PING = 0x9
OPCODE_PONG = 0xA


def client_frame(payload, opcode=OPCODE_BINARY, fin=True):
    """One whole client frame: FIN (clear for a fragment that is not the
    last of its message), the opcode, the length, a fresh mask and the
    masked payload."""
    payload = bytes(payload)
    mask = os.urandom(4)
    n = len(payload)
    first = (0x80 if fin else 0) | opcode
    if n < 126:
        header = bytes([first, 0x80 | n])
    elif n < 65536:
        header = bytes([first, 0x80 | 126]) + struct.pack(">H", n)
    else:
        header = bytes([first, 0x80 | 127]) + struct.pack(">Q", n)
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Closed(Exception):
    """The server ended the connection: `code` and `reason` of its close
    frame, or None and None when the socket closed without one."""

    def __init__(self, code, reason):
        super().__init__("connection closed: %r %r" % (code, reason))
        self.code = code
        self.reason = reason


_client_sources = itertools.count()


def fresh_source():
    """A loopback address that no client of this run has had yet. The
    server keeps its budgets per address (chat, logins, log lines), as for
    players on their own links; a test of what clients on one address share
    names that address itself."""
    n = next(_client_sources)
    return "127.1.%d.%d" % (n // 250 % 250, 1 + n % 250)


class Client:
    """A WebSocket game client over a raw socket. Connecting completes the
    upgrade and reads the SERVER_INFO packet into `info`. `client_id` and `name` are set by the login.

    source: the loopback address to connect from; a fresh one of its own
      when not given (fresh_source).

    with_request: bytes sent in the same write as the upgrade request (whole
      frames, say), as some clients and proxies do."""

    def __init__(self, port, host="127.0.0.1", timeout=DEFAULT_TIMEOUT, source=None,
                 with_request=b""):
        self.source = source or fresh_source()
        self.sock = socket.create_connection((host, port), timeout=timeout, source_address=(self.source, 0))
        self.timeout = timeout
        self._buffer = b""
        self.client_id = None
        self.name = None
        self._handshake(host, port, with_request)
        self.info = self.expect(SERVER_INFO)

    # -- WebSocket ---------------------------------------------------------

    def _handshake(self, host, port, with_request):
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host, port, key))
        self.sock.sendall(request.encode() + bytes(with_request))
        while b"\r\n\r\n" not in self._buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Closed(None, None)
            self._buffer += chunk
        head, self._buffer = self._buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        if " 101 " not in lines[0] + " ":
            raise AssertionError("upgrade refused: %r" % head)
        expected = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        headers = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        if headers.get("sec-websocket-accept") != expected:
            raise AssertionError("wrong accept key in %r" % head)

    def send_frame(self, payload, opcode=OPCODE_BINARY, fin=True):
        self.sock.sendall(client_frame(payload, opcode, fin))

    def _read(self, n):
        while len(self._buffer) < n:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise AssertionError("nothing from the server within %.0f s" % self.sock.gettimeout())
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise Closed(None, None)
            self._buffer += chunk
        data, self._buffer = self._buffer[:n], self._buffer[n:]
        return data

    def recv_frame(self, timeout=None):
        """(opcode, payload) of the next whole frame."""
        self.sock.settimeout(timeout or self.timeout)
        b0, b1 = self._read(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        mask = self._read(4) if b1 & 0x80 else None
        payload = self._read(n)
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return b0 & 0x0F, payload

    # -- packets -----------------------------------------------------------

    def send(self, packet):
        """Sends one client packet as one binary message."""
        self.send_frame(packet)

    def next_packet(self, timeout=None):
        """The next packet; raises Closed when the server closes instead."""
        while True:
            opcode, payload = self.recv_frame(timeout)
            if opcode == OPCODE_CLOSE:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                raise Closed(code, payload[2:].decode("utf-8", "replace"))
            if opcode == OPCODE_BINARY:
                return parse_packet(payload)
            # anything else (text, ping, pong) is no game packet

    def expect(self, packet_id, timeout=None):
        """The next packet, which must have this id."""
        p = self.next_packet(timeout)
        if p.id != packet_id:
            raise AssertionError("expected packet 0x%02X, got %r" % (packet_id, p))
        return p

    def wait_until(self, wanted, timeout=None, skipped=None):
        """The first packet for which `wanted(packet)` is true; packets
        before it are appended to `skipped` when given, else dropped. Each
        read waits at most `timeout` (default: the client's); raises Closed
        when the server closes first."""
        while True:
            p = self.next_packet(timeout)
            if wanted(p):
                return p
            if skipped is not None:
                skipped.append(p)

    def wait_packet(self, packet_id, timeout=None, skipped=None):
        """The first packet with this id; packets before it are appended to
        `skipped` when given, else dropped."""
        return self.wait_until(lambda p: p.id == packet_id, timeout, skipped)

    def wait_chat(self, text, timeout=None, skipped=None):
        """Reads up to the CHAT_MESSAGE with exactly this text; packets
        before it are appended to `skipped` when given, else dropped."""
        want = _text(text)
        return self.wait_until(lambda p: p.id == CHAT_MESSAGE and p.text == want, timeout, skipped)

    def until_chat(self, text, timeout=None):
        """The packets received before the CHAT_MESSAGE with this text."""
        before = []
        self.wait_chat(text, timeout, before)
        return before

    def block_updates_until_chat(self, text, timeout=None):
        """The (x, y, z, tile) of every BLOCK_UPDATE received before the
        CHAT_MESSAGE with exactly this text; other packets are dropped. Fast
        enough to keep up with a server that answers a flood packet for
        packet."""
        want = _text(text)
        updates = []
        while True:
            # Cut in place: a BLOCK_UPDATE is always the same 16-byte frame
            # (final, binary, 14 bytes unmasked, id 0x17).
            data, pos = self._buffer, 0
            while len(data) - pos >= 16 and data[pos:pos + 3] == b"\x82\x0e\x17":
                updates.append(struct.unpack_from(">iiiB", data, pos + 3))
                pos += 16
            self._buffer = data[pos:]
            p = self.next_packet(timeout)
            if p.id == BLOCK_UPDATE:
                updates.append((p.x, p.y, p.z, p.tile))
            elif p.id == CHAT_MESSAGE and p.text == want:
                return updates

    def wait_closed(self, timeout=None):
        """Reads until the server closes; returns (code, reason)."""
        try:
            while True:
                self.next_packet(timeout)
        except Closed as closed:
            return closed.code, closed.reason

    # -- the roads of a connection ------------------------------------------

    def login(self, name, key="", version=PROTOCOL_VERSION):
        """Sends LOGIN and returns the LOGIN_ACCEPTED that must answer it;
        sets `client_id` and `name` (bytes) from it."""
        self.send(login(name, key, version))
        accepted = self.expect(LOGIN_ACCEPTED)
        self.client_id = accepted.client_id
        self.name = accepted.name
        return accepted

    def get_level(self):
        """Sends REQUEST_LEVEL; returns (LEVEL_DATA, packets before it)."""
        self.send(request_level())
        before = []
        return self.wait_packet(LEVEL_DATA, skipped=before), before

    def join(self, name, key=""):
        """Login, level and spawn. Returns the ADD_PLAYER packets received
        on the way, in order; the own join line has been read."""
        self.login(name, key)
        _, before = self.get_level()
        self.send(request_spawn())
        self.spawn = self.wait_packet(SPAWN_POSITION, skipped=before)
        self.wait_chat(b"&e" + self.name + b" joined the game", skipped=before)
        return [p for p in before if p.id == ADD_PLAYER]

    def sync(self, tag="sync", others=(), timeout=None):
        """Sends a chat line (this client must have the level) and returns
        the packets this client received before its echo: the server handles
        a client's packets in order and sends synchronously, so whatever the
        earlier packets caused has arrived by then. Each client in `others`
        (with the level) reads up to the same line too; their packets before
        it are in the list `received` of the result's pairs.
        Returns (own packets, [(other, its packets), ...])."""
        marker = "%s-%s" % (tag, os.urandom(4).hex())
        self.send(chat(marker))
        line = self.name + b": " + marker.encode()
        own = self.until_chat(line, timeout)
        return own, [(other, other.until_chat(line, timeout)) for other in others]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def packets_until_close(client):
    """(packets received, close code, close reason) up to the server's close."""
    received = []
    try:
        while True:
            received.append(client.next_packet())
    except Closed as closed:
        return received, closed.code, closed.reason


def raw_connection(port, source=None, timeout=DEFAULT_TIMEOUT):
    """A plain TCP connection to the server on loopback, from the local
    address `source` when given; nothing is sent on it."""
    return socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0) if source else None)


def read_to_end(sock):
    """Everything the server sends on a raw socket until it closes it."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def resident_bytes(pid):
    """The resident memory of process `pid`, from /proc."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS in /proc/%d/status" % pid)
