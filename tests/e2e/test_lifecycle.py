"""Start-up, console and shut-down of the real server binary."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

# The shut-down waits out the level-save thread's 120-second pause and the
# heartbeat's 60-second one.
STOP_TIMEOUT = 200


def assert_in_order(test, text, pieces):
    pos = 0
    for piece in pieces:
        i = text.find(piece, pos)
        test.assertGreaterEqual(i, 0, "%r not found after position %d in:\n%s" % (piece, pos, text))
        pos = i + len(piece)


class StartTest(unittest.TestCase):
    def test_start_with_a_loadable_level_logs_its_steps_in_order(self):
        with h.ServerProcess() as server:
            # The worker threads log in no fixed order, each whenever it is
            # first scheduled, and the logger takes no lock, so one thread's
            # tag may land between another's tag and text: their lines are
            # waited for one by one and matched by the text alone.
            for line in ("Server loop running.\n", "Level save thread started.\n", "Saving level...\n",
                         "Server input running.\n", "Input 'stop' to stop...\n"):
                server.wait_for(line)
            port = server.port
            assert_in_order(self, server.output, [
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
                server.start(wait_ready=False)
                self.assertEqual(server.wait_exit(), 1)
                out = server.output
                assert_in_order(self, out, [
                    "[TR] Starting network on port %d...\n" % port,
                    "[ERROR] ",
                    "[ERROR] Failed to start network!\n\n",
                    "[ERROR] Failed to start server\n\n",
                ])
                for absent in ("Input 'stop' to stop...", "Server loop running", "Saving level"):
                    self.assertNotIn(absent, out)
                self.assertEqual(server.read_file("level.dat"), level)
                for name in ("admins.txt", "banned.txt", "banned-ip.txt"):
                    self.assertTrue(os.path.exists(server.path(name)), name)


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
                assert_in_order(self, server.output, [line, "[TR] Loaded server.properties\n"])


class ConsoleTest(unittest.TestCase):
    def test_lines_that_are_not_stop(self):
        with h.ServerProcess() as server:
            server.wait_for("Server input running.\n")  # its tag may be split off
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
            assert_in_order(self, server.output[start:], [
                "[TR] Saving level...\n\n",
                "[TR] Stopping server...\n\n",
                "[TR] Saving level...\n\n",
                "[TR] Server stopped.\n\n",
            ])
            self.assertNotIn("Unknown command", server.output)
            # The transport closed the sockets without close frames.
            self.assertEqual(alice.wait_closed(), (None, None))
            level = h.parse_level(server.read_file("level.dat"))
            self.assertEqual(level[4][h.block_index(level, 3, 6, 3)], h.GLASS)
            alice.close()
            bob.close()


if __name__ == "__main__":
    unittest.main()
