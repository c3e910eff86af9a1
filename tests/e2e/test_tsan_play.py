"""Run under ThreadSanitizer: two players play while console commands arrive
(a kick among them; the console thread posts each command to the server
loop, which runs it and so the disconnect) and the level is saved, then
"stop" shuts the server down. Every thread of the server is busy at once;
the run must end with status 0 and no report.

Only meaningful for a ThreadSanitizer build of the server; skipped for any
other build."""

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import runner  # noqa: E402

STOP_TIMEOUT = 300


def is_tsan_build(path):
    with open(path, "rb") as f:
        return b"__tsan_init" in f.read()


class Player:
    """A client that keeps playing on a thread of its own and reads
    everything the server sends, until the connection ends."""

    def __init__(self, port, name, column):
        self.client = h.Client(port)
        self.client.join(name)
        self.column = column
        self.received = 0
        self.stopping = threading.Event()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.writer = threading.Thread(target=self.play, daemon=True)
        self.reader.start()
        self.writer.start()

    def read(self):
        try:
            while True:
                self.client.next_packet(timeout=60)
                self.received += 1
        except (h.Closed, AssertionError, OSError):
            self.stopping.set()

    def play(self):
        x = self.column
        i = 0
        try:
            while not self.stopping.is_set():
                y = 5 + i % 3
                self.client.send(h.block_change(x, y, 10, h.GLASS, i % 2))
                self.client.send(h.position(x + 0.5, y, 10.5, i % 360, 0))
                if i % 10 == 0:
                    self.client.send(h.chat("line %d" % i))
                i += 1
                self.stopping.wait(0.005)  # a steady stream, not a flood
        except OSError:
            pass


class TsanPlayTest(unittest.TestCase):
    def test_play_console_and_saves_under_thread_sanitizer(self):
        binary = h.server_binary()
        if not is_tsan_build(binary):
            self.skipTest("the server at %s is not a ThreadSanitizer build" % binary)
        # A level big enough that each save copies and writes for a while.
        level = h.make_level(256, 256, 32, spawn=(128, 17, 128, 0))
        env = {"TSAN_OPTIONS": "halt_on_error=0 exitcode=66 second_deadlock_stack=1"}
        with h.ServerProcess(level=level, env=env, files={"admins.txt": "Alice\n"},
                             ready_timeout=120) as server:
            alice = Player(server.port, "Alice", 20)
            bob = Player(server.port, "Bob", 40)
            for line in ("/say hello from the console", "/solid", "nosuchcommand", "/say again"):
                server.console(line)
            start = server.mark()
            server.console("/kick Bob")
            server.wait_for("Bob left the game.", start=start, timeout=60)
            bob.stopping.wait(60)
            self.assertTrue(bob.stopping.is_set(), "Bob was not kicked")
            server.wait_for("[TR] [CHAT] <Alice> line 50", timeout=60)

            server.console("stop")  # saves while Alice still plays
            self.assertEqual(server.wait_exit(STOP_TIMEOUT), 0, server.errors[-5000:])
            self.assertNotIn("ThreadSanitizer", server.errors, server.errors[-5000:])
            self.assertGreater(alice.received, 0)
            alice.stopping.set()
            for p in (alice, bob):
                p.writer.join(10)
                p.client.close()


if __name__ == "__main__":
    runner.main()
