"""What an operator can get wrong around the real server binary: a limit on
file sizes, a level.dat that is no file or that the server may not read, a
port or a level that the server cannot honour, a runaway console line. Each
ends in a clear refusal with exit status 1, or in a server that goes on
serving; every test checks the files as they are left."""

import os
import pwd
import resource
import signal
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import runner  # noqa: E402

GENERATION_TIMEOUT = 240
STOP_TIMEOUT = 20

NO_FIFO_ON_WINDOWS = "Windows has no FIFO in its file system, and Wine shows a Windows program none"
POSIX_PERMISSIONS = "a file's POSIX permissions and the user a program runs as are Linux's, not the Windows program's"


def temporary_files(server):
    """The names of the temporary files of saves left in the directory."""
    return sorted(name for name in os.listdir(server.directory) if ".tmp." in name)


class FileSizeLimitTest(unittest.TestCase):
    # Beyond the small files (settings, lists), below the level file.
    LIMIT = 32 * 1024

    def test_saves_beyond_the_limit_fail_whole_and_stop_ends_with_status_1(self):
        level = h.make_level(64, 64, 16, spawn=(32, 9, 32, 0))
        self.assertGreater(len(level), self.LIMIT)
        wine = h.under_wine()

        def limit_file_size():
            # On Linux the server must keep SIGXFSZ from ending it itself:
            # subprocess gives the child the default action, which ends the
            # process. A Windows program has no such signal to ignore, and
            # on Windows the write simply fails; under Wine the test takes
            # the signal away as Windows would.
            if wine:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
            resource.setrlimit(resource.RLIMIT_FSIZE, (self.LIMIT, hard))

        with h.ServerProcess(level=level, preexec=limit_file_size) as server:
            # The first of the periodic saves runs into the limit. (A
            # Windows program ends the line on standard error with CR LF.)
            server.wait_for("Failed to write level.dat.", stderr=True)
            self.assertEqual(server.read_file("level.dat"), level)
            self.assertEqual(temporary_files(server), [])

            # It goes on serving, and plays a change that no save can keep.
            with h.Client(server.port) as alice:
                alice.join("Alice")
                alice.send(h.block_change(3, 8, 3, h.GLASS))
                self.assertEqual(alice.wait_packet(h.BLOCK_UPDATE).tile, h.GLASS)
                start = server.mark()
                server.console("stop")
                self.assertEqual(server.wait_exit(STOP_TIMEOUT), 1)
            h.assert_in_order(self, server.output[start:], [
                "[TR] Saving level...\n",
                "[TR] Stopping server...\n",
                "[TR] Saving level...\n",
                "[ERROR] The level could not be saved; changes since the last save are lost.\n",
                "[TR] Server stopped.\n",
            ])
            # The save of "stop" and the final one failed too.
            self.assertGreaterEqual(server.errors.count("Failed to write level.dat."), 3)
            self.assertEqual(server.read_file("level.dat"), level)
            self.assertEqual(temporary_files(server), [])


class FifoLevelTest(unittest.TestCase):
    def test_fifo_is_moved_aside_unopened_and_a_new_level_is_served(self):
        if h.under_wine():
            self.skipTest(NO_FIFO_ON_WINDOWS)
        with h.ServerProcess(level=None, start=False) as server:
            # No writer ever opens it: an open that waits for one would wait
            # for ever, and the ready line below would never come.
            os.mkfifo(server.path("level.dat"))
            server.start(ready_timeout=GENERATION_TIMEOUT)
            h.assert_in_order(self, server.output, [
                "[TR] Loading level from level.dat\n",
                "[WARNING] Failed to load level, generating new one.\n",
                "[WARNING] Kept the unusable level file as level.dat.bad\n",
                "[TR] [LEVELGEN] Generating level",
            ])
            self.assertIn("File level.dat not found for reading.\n", server.errors)
            self.assertTrue(stat.S_ISFIFO(os.lstat(server.path("level.dat.bad")).st_mode))
            with h.Client(server.port) as alice:
                alice.join("Alice")
                data, _ = alice.get_level()
                self.assertEqual((data.width, data.depth, data.height), (512, 512, 64))
                server.console("stop")
                self.assertEqual(server.wait_exit(STOP_TIMEOUT), 0)
            self.assertTrue(stat.S_ISREG(os.lstat(server.path("level.dat")).st_mode))
            self.assertEqual(h.parse_level(server.read_file("level.dat"))[:3], (512, 512, 64))
            self.assertTrue(stat.S_ISFIFO(os.lstat(server.path("level.dat.bad")).st_mode))


def others_may_run(path):
    """Whether a user who owns none of them may run the program at path:
    every directory on the way searchable by others, the file executable."""
    path = os.path.abspath(path)
    if not os.stat(path).st_mode & stat.S_IXOTH:
        return False
    directory = os.path.dirname(path)
    while True:
        if not os.stat(directory).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(directory)
        if parent == directory:
            return True
        directory = parent


class UnreadableLevelTest(unittest.TestCase):
    def unprivileged_start(self, server):
        """A preexec function that makes the server run as a user who may not
        read level.dat, with the directory its own otherwise; or a reason to
        skip."""
        if os.geteuid() != 0:
            try:
                with open(server.path("level.dat"), "rb"):
                    return None, "this user reads files that forbid it (a capability)"
            except PermissionError:
                return None, None
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            return None, "there is no user nobody to run the server as"
        if not others_may_run(h.server_binary()):
            return None, "the user nobody may not run %s" % h.server_binary()
        # The directory and every other file become nobody's: the server
        # writes its settings and lists there. level.dat stays root's.
        for name in [""] + [n for n in os.listdir(server.directory) if n != "level.dat"]:
            os.chown(server.path(name), nobody.pw_uid, nobody.pw_gid)

        def as_nobody():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        return as_nobody, None

    def test_level_that_cannot_be_read_stops_the_start_and_stays_in_place(self):
        if h.under_wine():
            self.skipTest(POSIX_PERMISSIONS)
        level = h.make_level()
        with h.ServerProcess(level=level, start=False) as server:
            server.write_files()
            server.level = None  # written: the start must not write it again
            os.chmod(server.path("level.dat"), 0)
            preexec, problem = self.unprivileged_start(server)
            if problem:
                self.skipTest(problem)
            server.preexec = preexec
            h.assert_refused_start(self, server, [
                "[TR] Loading level from level.dat\n",
                "[ERROR] Cannot read level.dat: Permission denied; not starting without the world it may "
                "hold.\n",
                "[ERROR] Failed to start server\n",
            ], absent=("generating new one", "[LEVELGEN]", "Kept the unusable", "Starting network",
                       "Input 'stop' to stop..."))
            self.assertFalse(os.path.exists(server.path("level.dat.bad")))
            info = os.lstat(server.path("level.dat"))
            self.assertEqual(stat.S_IMODE(info.st_mode), 0)
            os.chmod(server.path("level.dat"), 0o600)
            self.assertEqual(server.read_file("level.dat"), level)


class PortTest(unittest.TestCase):
    def test_port_outside_the_tcp_range_ends_the_start_before_anything_listens(self):
        for port in (70000, -1, 65536):
            with self.subTest(port=port):
                level = h.make_level()
                with h.ServerProcess(properties={"port": port}, level=level, start=False) as server:
                    h.assert_refused_start(self, server, [
                        "[ERROR] Invalid port %d in server.properties: it must be 0 to 65535.\n" % port,
                    ], absent=("Starting server on port", "Initializing level", "Starting network",
                               "WebSocket Server started", "Input 'stop' to stop..."))
                    # The settings file is rewritten as at every start, the
                    # value kept for the operator to mend.
                    properties = server.read_file("server.properties").decode()
                    self.assertTrue(properties.startswith("#Tumbleroot server properties\n"), properties)
                    self.assertIn("\nport=%d\n" % port, properties)
                    self.assertEqual(server.read_file("level.dat"), level)
                    self.assertEqual(temporary_files(server), [])

    def test_port_0_listens_on_a_free_port(self):
        if h.under_wine():
            self.skipTest("the listening port is read from Linux's /proc, where the Windows program under Wine "
                          "shows no listening socket of its own")
        with h.ServerProcess(properties={"port": 0}) as server:
            self.assertIn("[TR] Starting server on port 0...\n", server.output)
            port = listening_port(server.process.pid)
            self.assertNotEqual(port, 0)
            with h.Client(port) as alice:
                alice.join("Alice")
            server.console("stop")
            self.assertEqual(server.wait_exit(STOP_TIMEOUT), 0)


def listening_port(pid):
    """The TCP port of the one IPv4 socket that process pid listens on."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = []
    with open("/proc/%d/net/tcp" % pid) as table:
        next(table)
        for line in table:
            fields = line.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state == "0A" and inode in inodes:  # LISTEN
                ports.append(int(local.split(":")[1], 16))
    if len(ports) != 1:
        raise AssertionError("process %d listens on %r" % (pid, ports))
    return ports[0]


class LevelTooLargeTest(unittest.TestCase):
    def test_level_the_protocol_cannot_describe_ends_the_start_and_stays(self):
        for extents in ((70000, 1, 1), (1, 70000, 1), (1, 1, 70000)):
            with self.subTest(extents=extents):
                width, depth, height = extents
                level = h.make_level(width, depth, height, spawn=(0, 1, 0, 0),
                                     blocks=bytes(width * depth * height))
                with h.ServerProcess(level=level, start=False) as server:
                    h.assert_refused_start(self, server, [
                        "[TR] Loading level from level.dat\n",
                        "[ERROR] level.dat is %d x %d x %d blocks (width x depth x height); clients can be "
                        "sent at most 65535 along each.\n" % extents,
                        "[ERROR] Failed to start server\n",
                    ], absent=("generating new one", "[LEVELGEN]", "Starting network", "Saving level"))
                    self.assertEqual(server.read_file("level.dat"), level)
                    self.assertFalse(os.path.exists(server.path("level.dat.bad")))

    def test_level_of_the_largest_width_is_served_with_it(self):
        level = h.make_level(65535, 1, 2, spawn=(100, 1, 0, 0), blocks=bytes([h.ROCK]) * 65535 + bytes(65535))
        with h.ServerProcess(level=level) as server:
            with h.Client(server.port) as alice:
                alice.login("Alice")
                data, _ = alice.get_level()
                self.assertEqual((data.width, data.depth, data.height), (65535, 1, 2))


class LongConsoleLineTest(unittest.TestCase):
    def test_runaway_line_is_cut_with_a_warning_and_the_next_command_runs(self):
        with h.ServerProcess() as server:
            server.wait_for("Server input running.\n")
            with h.Client(server.port) as alice:
                alice.join("Alice")
                start = server.mark()
                # More than 64 MiB in one line, as a paste or a pipe gone
                # wrong gives it, then a command.
                server.process.stdin.write(b"y" * (64 * 1024 * 1024 + 4096) + b"\n/say after the long line\n")
                server.process.stdin.flush()
                alice.wait_chat(b"&eafter the long line ")
            out = server.output[start:]
            self.assertEqual(out.count("[WARNING] Console line too long: cut to its first 65536 bytes, the rest "
                                       "of it skipped.\n"), 1)
            # The cut part ran as a line; the rest of it never came.
            self.assertEqual(out.count("[ERROR] Unknown command yyy"), 1)
            self.assertEqual(out.count("Unknown command"), 1)
            server.console("stop")
            self.assertEqual(server.wait_exit(STOP_TIMEOUT), 0)


if __name__ == "__main__":
    runner.main()
