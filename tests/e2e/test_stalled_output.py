"""A standard output that nobody reads costs log lines, never play, against
the real binary: with the server's output a pipe that the test never reads,
3,000 logins in a row are each accepted and the chat between them echoes
back, a block placed last is saved, and a stop signal ends the server with
status 0. An output whose reader has gone for good costs no more."""

import fcntl
import os
import struct
import sys
import termios
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import runner  # noqa: E402

LOGINS = 3000
CHAT_EVERY = 100
# Names longer than the name rule allows are replaced in the game but
# logged as sent, so each login logs about half a kilobyte: the pipe is full
# within the first hundred logins, and the server's own buffer of a megabyte
# long before the last.
NAME_PADDING = "n" * 400
GLASS_AT = (3, 6, 3)
# A liveness limit, not a measure of speed: the save, the shut-down and the
# few seconds the last log lines are given.
STOP_TIMEOUT = 15


def unread_bytes(pipe):
    """(bytes waiting in the pipe, the pipe's capacity)."""
    waiting = struct.unpack("i", fcntl.ioctl(pipe.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
    return waiting, fcntl.fcntl(pipe.fileno(), fcntl.F_GETPIPE_SZ)


class StalledOutputTest(unittest.TestCase):
    def place_then_stop(self, server, watcher):
        """Places a block, stops the server with a signal and checks that it
        ended with status 0 and that the block is in its level.dat."""
        watcher.send(h.block_change(*GLASS_AT, h.GLASS))
        self.assertEqual(watcher.wait_packet(h.BLOCK_UPDATE).tile, h.GLASS)
        server.process.send_signal(h.stop_signal())
        self.assertEqual(server.wait_exit(STOP_TIMEOUT), 0)
        level = h.parse_level(server.read_file("level.dat"))
        self.assertEqual(level[4][h.block_index(level, *GLASS_AT)], h.GLASS)

    def test_logins_chat_and_a_stop_go_on_while_nobody_reads_the_output(self):
        limits = {"max-connections": 16, "max-players": 16}
        with h.ServerProcess(properties=limits, read_output=False) as server:
            watcher = h.Client(server.port)
            self.addCleanup(watcher.close)
            watcher.join("Watcher")
            for number in range(1, LOGINS + 1):
                with h.Client(server.port) as guest:
                    # login() reads the LOGIN_ACCEPTED that must answer; the
                    # name broke the rule and was replaced.
                    accepted = guest.login(NAME_PADDING + str(number))
                    self.assertEqual(accepted.name, b"Player%d" % accepted.client_id)
                if number % CHAT_EVERY == 0:
                    watcher.sync("after-%d" % number)

            # The test did stall the output: the pipe is full, to within the
            # last write that did not fit.
            waiting, capacity = unread_bytes(server.process.stdout)
            self.assertGreaterEqual(waiting, capacity - 8192, (waiting, capacity))

            self.place_then_stop(server, watcher)

    def test_output_whose_reader_has_gone_costs_lines_not_the_server(self):
        with h.ServerProcess(read_output=False) as server:
            # Nobody will ever read the output again: a write to it fails (on
            # POSIX it would raise SIGPIPE, which ends a process by default).
            server.process.stdout.close()
            server.process.stderr.close()
            watcher = h.Client(server.port)
            self.addCleanup(watcher.close)
            watcher.join("Watcher")
            with h.Client(server.port) as guest:
                guest.join("Guest")
                guest.send(h.chat("is anyone there"))
                guest.wait_chat(b"Guest: is anyone there")
            self.place_then_stop(server, watcher)


if __name__ == "__main__":
    runner.main()
