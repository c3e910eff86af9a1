"""Start-up, console and shut-down of the real server binary."""

import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import listing_service  # noqa: E402
import runner  # noqa: E402

# The shut-down wakes the heartbeat from its minute's pause and saves the
# level at once rather than at the next periodic save (every two minutes),
# so it takes about a second. The bound leaves room for sanitizer builds and
# stays well below that pause: a shut-down that waited for the heartbeat or
# for the periodic save would miss it.
STOP_TIMEOUT = 20


class StartTest(unittest.TestCase):
    def test_start_with_a_loadable_level_logs_its_steps_in_order(self):
        with h.ServerProcess() as server:
            # The worker threads log in no fixed order, each whenever it is
            # first scheduled: their lines are waited for one by one.
            for line in ("Server loop running.\n", "Level save thread started.\n", "Saving level...\n",
                         "Server input running.\n", "Input 'stop' to stop...\n"):
                server.wait_for(line)
            port = server.port
            h.assert_in_order(self, server.output, [
                "[TR] Starting server on port %d...\n" % port,
                "[TR] Initializing level...\n\n",
                "[TR] Loading level from level.dat\n",
                "[TR] Starting network on port %d...\n" % port,
            ])
            self.assertNotIn("[LEVELGEN]", server.output)

    def test_port_in_use_ends_with_status_1(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            level = h.make_level()
            with h.ServerProcess(properties={"port": port}, level=level, start=False) as server:
                h.assert_refused_start(self, server, [
                    "[TR] Starting network on port %d...\n" % port,
                    "[ERROR] ",
                    "[ERROR] Failed to start network!\n\n",
                    "[ERROR] Failed to start server\n\n",
                ], absent=("Input 'stop' to stop...", "Server loop running", "Saving level"))
                self.assertEqual(server.read_file("level.dat"), level)
                for name in ("admins.txt", "banned.txt", "banned-ip.txt"):
                    self.assertTrue(os.path.exists(server.path(name)), name)

    def test_unusable_level_is_moved_aside_under_the_first_free_name(self):
        files = {"level.dat.bad": b"an earlier keeper"}
        with h.ServerProcess(level=b"not a level file", files=files) as server:
            server.wait_for("[WARNING] Kept the unusable level file as level.dat.bad.1\n")
            self.assertEqual(server.read_file("level.dat.bad"), b"an earlier keeper")
            self.assertEqual(server.read_file("level.dat.bad.1"), b"not a level file")
            server.console("stop")
            self.assertEqual(server.wait_exit(STOP_TIMEOUT), 0)
            h.parse_level(server.read_file("level.dat"))  # a new, whole level

    def test_level_that_cannot_be_moved_aside_stops_the_start(self):
        # Every keeper's name is taken.
        files = {"level.dat.bad": b"x"}
        files.update({"level.dat.bad.%d" % i: b"x" for i in range(1, 1000)})
        with h.ServerProcess(level=None, files=files, start=False) as server:
            os.mkdir(server.path("level.dat"))
            h.assert_refused_start(self, server, [
                "[WARNING] Failed to load level, generating new one.\n",
                "[ERROR] Cannot move the unusable level.dat aside; not starting on a world that could not "
                "be saved.\n",
                "[ERROR] Failed to start server\n",
            ], absent=("[LEVELGEN]", "Starting network", "Input 'stop' to stop..."))
            self.assertTrue(os.path.isdir(server.path("level.dat")))

    def test_level_whose_rename_fails_stops_the_start(self):
        problem = listing_service.unshare_problem()
        if problem:
            self.skipTest(problem)
        if h.under_wine():
            self.skipTest("Wine renames files in its wineserver, which runs outside the test's mount "
                          "namespace, where level.dat is no mount point: the rename succeeds")
        # A mount point cannot be renamed: the server runs in a private mount
        # namespace in which level.dat, a directory, is mounted on itself.
        prefix = ["unshare", "-m", "sh", "-c", 'mount --bind level.dat level.dat && exec "$@"', "sh"]
        with h.ServerProcess(level=None, command_prefix=prefix, start=False) as server:
            os.mkdir(server.path("level.dat"))
            h.assert_refused_start(self, server, [
                "[ERROR] rename(level.dat, level.dat.bad): ",
                "[ERROR] Cannot move the unusable level.dat aside",
                "[ERROR] Failed to start server\n",
            ])
            self.assertFalse(os.path.exists(server.path("level.dat.bad")))


class LeftoverTest(unittest.TestCase):
    def test_temporary_files_left_by_a_killed_save_are_removed_at_start(self):
        # Named as the write-then-replace helper names the temporary files of
        # the server's own files.
        stale = ["level.dat.tmp.Ab3dE9", "server.properties.tmp.q1W2e3", "banned-ip.txt.tmp.ZZZZZZ"]
        # Files that only look alike.
        kept = ["level.dat.tmp.Ab3dE", "level.dat.tmp.Ab3dE9.old", "notes.txt.tmp.Ab3dE9", "level.dat.bad"]
        files = {name: b"x" * 4096 for name in stale + kept}
        with h.ServerProcess(files=files) as server:
            for name in stale:
                self.assertFalse(os.path.exists(server.path(name)), name)
            for name in kept:
                self.assertEqual(server.read_file(name), files[name], name)
            removed = ["[TR] Removed leftover temporary file %s\n" % name for name in stale]
            for line in removed:
                self.assertEqual(server.output.count(line), 1, line)
            self.assertEqual(server.output.count("Removed leftover"), len(stale))
            # Before anything is written: the settings are loaded and saved
            # only afterwards.
            for line in removed:
                h.assert_in_order(self, server.output, [line, "[TR] Loaded server.properties\n"])


class ConsoleTest(unittest.TestCase):
    def test_lines_that_are_not_stop(self):
        with h.ServerProcess() as server:
            server.wait_for("Server input running.\n")
            cases = [
                ("STOP", "[ERROR] Unknown command STOP\n"),
                ("stop now", "[ERROR] Unknown command stop now\n"),
                ("\tnosuchcommand  ", "[ERROR] Unknown command nosuchcommand\n"),
            ]
            for line, expected in cases:
                with self.subTest(line=line):
                    start = server.mark()
                    server.console(" \t  ")  # blanks and tabs only: nothing runs
                    server.console(line)
                    server.wait_for(expected, start=start)
                    # The heartbeat may log its own error meanwhile; the
                    # blank line must have run nothing.
                    self.assertEqual(server.output[start:].count("Unknown command"), 1)
                    self.assertNotIn("Command error", server.output[start:])
            self.assertIsNone(server.process.poll())


def replace_with_directory(test, path):
    """Puts a directory where the file at path is. A save under way may
    rename its new file there between the removal and the mkdir; then the
    two are tried again. Once the directory stands, every save fails."""
    deadline = time.monotonic() + h.DEFAULT_TIMEOUT
    while time.monotonic() < deadline:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
        try:
            os.mkdir(path)
            return
        except FileExistsError:
            continue
    test.fail("%s kept coming back" % path)


class StopTest(unittest.TestCase):
    def test_stop_saves_the_level_and_ends_with_status_0(self):
        with h.ServerProcess() as server:
            alice = h.Client(server.port)
            alice.join("Alice")
            bob = h.Client(server.port)
            bob.join("Bob")
            alice.send(h.block_change(3, 6, 3, h.GLASS))
            self.assertEqual(alice.wait_packet(h.BLOCK_UPDATE).tile, h.GLASS)
            self.assertEqual(bob.wait_packet(h.BLOCK_UPDATE).tile, h.GLASS)

            start = server.mark()
            # The last line without a line break, then the end of input: it
            # still runs, with the blanks and the tab trimmed.
            server.process.stdin.write(b"  stop\t")
            server.process.stdin.close()
            self.assertEqual(server.wait_exit(STOP_TIMEOUT), 0)
            h.assert_in_order(self, server.output[start:], [
                "[TR] Saving level...\n\n",
                "[TR] Stopping server...\n\n",
                "[TR] Saving level...\n\n",
                "[TR] Server stopped.\n\n",
            ])
            self.assertNotIn("Unknown command", server.output)
            self.assertEqual(server.count("Server stopped."), 1)
            # The transport closed the sockets without close frames.
            self.assertEqual(alice.wait_closed(), (None, None))
            level = h.parse_level(server.read_file("level.dat"))
            self.assertEqual(level[4][h.block_index(level, 3, 6, 3)], h.GLASS)
            alice.close()
            bob.close()


    def test_save_that_fails_at_stop_ends_with_a_nonzero_status(self):
        with h.ServerProcess() as server:
            server.wait_for("Saving level...")
            # A directory where the file should go: every save now fails.
            replace_with_directory(self, server.path("level.dat"))
            server.console("stop")
            self.assertEqual(server.wait_exit(STOP_TIMEOUT), 1)
            h.assert_in_order(self, server.output, [
                "[TR] Server stopped.\n",
            ])
            self.assertIn("[ERROR] The level could not be saved; changes since the last save are lost.\n",
                          server.output)


# Wine turns SIGINT into the console's Ctrl+C event for a Windows program,
# but ends the process on SIGTERM itself: Windows has no such signal.
WINE_ENDS_ON_SIGTERM = "Wine ends a Windows program on SIGTERM before the program can see it"


class SignalTest(unittest.TestCase):
    """A service manager's stop (SIGTERM) and Ctrl+C (SIGINT) end the server
    as "stop" does."""

    def test_signal_saves_the_level_and_ends_with_status_0(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name):
                if number == signal.SIGTERM and h.under_wine():
                    self.skipTest(WINE_ENDS_ON_SIGTERM)
                with h.ServerProcess() as server:
                    with h.Client(server.port) as alice:
                        alice.join("Alice")
                        alice.send(h.block_change(4, 6, 4, h.GLASS))
                        self.assertEqual(alice.wait_packet(h.BLOCK_UPDATE).tile, h.GLASS)
                        start = server.mark()
                        server.process.send_signal(number)
                        self.assertEqual(server.wait_exit(STOP_TIMEOUT), 0)
                    h.assert_in_order(self, server.output[start:], [
                        "[TR] Saving level...\n",
                        "[TR] Stopping server...\n",
                        "[TR] Saving level...\n",
                        "[TR] Server stopped.\n",
                    ])
                    level = h.parse_level(server.read_file("level.dat"))
                    self.assertEqual(level[4][h.block_index(level, 4, 6, 4)], h.GLASS)


def context_switches(pid):
    """Voluntary context switches of each of the process's threads."""
    counts = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        counts[tid] = int(line.split()[1])
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return counts


class ClosedInputTest(unittest.TestCase):
    def test_server_runs_on_quietly_when_standard_input_ends(self):
        with h.ServerProcess() as server:
            server.wait_for("Server input running.\n")
            server.process.stdin.close()
            with h.Client(server.port) as alice:
                alice.join("Alice")
                alice.sync()
            # Once input has ended no thread should wake up for it. The
            # server loop wakes about 20 times a second for its ticks; a
            # console thread polling for input would wake hundreds of times.
            # Under Wine the server loop's waits come to about 120 switches
            # a second, and a thread that polls every 2 ms to about 470.
            before = context_switches(server.process.pid)
            time.sleep(1.0)
            after = context_switches(server.process.pid)
            busiest = max(after[tid] - before.get(tid, 0) for tid in after)
            self.assertLess(busiest, 250 if h.under_wine() else 100, (before, after))
            self.assertNotIn("Unknown command", server.output)
            self.assertIsNone(server.process.poll())
            server.process.send_signal(h.stop_signal())
            self.assertEqual(server.wait_exit(STOP_TIMEOUT), 0)


if __name__ == "__main__":
    runner.main()
