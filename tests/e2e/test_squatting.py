"""Connections that hold slots without playing: ones that never finish the
upgrade and ones that upgrade but never log in are let go after their time,
so newcomers get in again."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import runner  # noqa: E402

UPGRADE_TIMEOUT = 10  # seconds, as the transport has it
LOGIN_TIMEOUT = 30
BATCH = 8  # connections opened at once; 112 is a multiple


def addresses():
    """Loopback source addresses, three connections each (the default
    per-address limit)."""
    n = 2
    while True:
        for _ in range(3):
            yield "127.0.0.%d" % n
        n += 1


def refusal(port, source):
    """(code, reason) of the close frame that follows the upgrade of a
    connection refused at accept."""
    try:
        h.Client(port, source=source).close()
    except h.Closed as closed:
        return closed.code, closed.reason
    raise AssertionError("a connection from %s was let in" % source)


class SquattingTest(unittest.TestCase):
    @unittest.skipIf(h.under_wine(), "Wine's socket layer takes seconds to accept a hundred connections, longer "
                     "than the upgrade time-out, so the table never fills there; the transport's own tests check "
                     "both time-outs under Wine")
    def test_idle_connections_are_let_go_and_newcomers_get_in(self):
        # The defaults: 16 players, 3 connections per address.
        with h.ServerProcess() as server:
            baseline = h.resident_bytes(server.process.pid)
            source = addresses()
            # 112 that send nothing after connecting, and then 16 that
            # upgrade and never log in: every one of the 128 slots is held.
            # In batches the listen backlog (10) takes whole: a connection
            # beyond it waits a second or more for its SYN to be sent again,
            # and on a busy machine the first ones would time out before the
            # last is in.
            silent = []
            for first in range(0, 112, BATCH):
                for _ in range(BATCH):
                    silent.append(h.raw_connection(server.port, next(source), UPGRADE_TIMEOUT + 30))
                    self.addCleanup(silent[-1].close)
                server.wait_for("New connection ID %d," % (first + BATCH - 1))
            started = time.monotonic()
            idle = []
            for _ in range(16):
                client = h.Client(server.port, source=next(source), timeout=LOGIN_TIMEOUT + 30)
                self.addCleanup(client.close)
                idle.append(client)
            self.assertEqual(refusal(server.port, next(source)), (1013, "Server Full"))

            # Those that never upgraded go first, without a close frame.
            for sock in silent:
                self.assertEqual(h.read_to_end(sock), b"")
            # The slots are free, but the idle players still fill the
            # player limit.
            self.assertEqual(refusal(server.port, next(source)), (1013, "Server Full"))
            self.assertLess(time.monotonic() - started, LOGIN_TIMEOUT - 5, "the test itself is too slow")

            # Then the ones that never logged in, with a close frame.
            for client in idle:
                self.assertEqual(client.wait_closed(), (1008, "Login timed out"))
            with h.Client(server.port, source=next(source)) as newcomer:
                newcomer.join("Newcomer")
                newcomer.sync()
            # Holding the slots cost the server little memory.
            self.assertLess(h.resident_bytes(server.process.pid) - baseline, 64 << 20)


if __name__ == "__main__":
    runner.main()
