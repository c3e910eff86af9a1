"""Floods of one kind of packet from one connection, against the real binary:
what others receive and what the log takes stay within the budgets of the
connection's address, a client at the game's pace next to the flood is
served in full, and the server keeps serving everyone."""

import os
import re
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import runner  # noqa: E402

FLOOD_SECONDS = 5
# A cell of air that a sender fills to mark a point in its stream: the
# BLOCK_UPDATE reaches everyone with the level behind what came before it.
MARK = (2, 6, 2)
UNKNOWN = 0x30


def mark():
    return h.block_change(*MARK, h.GLASS)


def is_mark(p):
    return p.id == h.BLOCK_UPDATE and (p.x, p.y, p.z) == MARK


def numbered(number):
    return h.position(float(number), 5.0, 8.0)


def flood(sock, data, seconds):
    """Sends data again and again for `seconds`; returns how many times."""
    deadline = time.monotonic() + seconds
    sent = 0
    while time.monotonic() < deadline:
        sock.sendall(data)
        sent += 1
    return sent


# The connections one address may hold: the shares of its budgets.
SHARES = 8
# Log lines of an address written in full in an interval: five a share, of
# which a connection's accept and upgrade take two.
LOG_LINES_IN_FULL = 5 * SHARES - 2


class BudgetTest(unittest.TestCase):
    def setUp(self):
        self.server = h.ServerProcess(properties={"max-connections": SHARES})
        self.addCleanup(self.server.close)

    def joined(self, name):
        client = h.Client(self.server.port)
        self.addCleanup(client.close)
        client.join(name)
        return client

    def settle(self, *clients):
        """Each client (with the level) reads everything sent to it so far."""
        first, rest = clients[0], clients[1:]
        first.sync("settle", rest)
        for i, client in enumerate(rest):
            client.sync("settle", clients[:i + 1] + rest[i + 1:])

    def test_positions_of_a_walker_all_arrive_and_a_flooder_is_bounded(self):
        watcher = self.joined("Watcher")
        walker = self.joined("Walker")
        flooder = self.joined("Flooder")
        self.settle(watcher, walker, flooder)

        walked = 40

        def walk():
            for number in range(1, walked + 1):
                walker.send(numbered(number))
                time.sleep(0.05)  # the game's pace: one a tick

        batch = b"".join(h.client_frame(numbered(-1)) for _ in range(100))
        started = time.monotonic()
        walking = threading.Thread(target=walk, daemon=True)
        walking.start()
        flood(flooder.sock, batch, FLOOD_SECONDS)
        last = 1e6
        flooder.send(numbered(last))
        walking.join()

        walks, floods = [], []
        while not (walks[-1:] == [float(walked)] and floods[-1:] == [last]):
            p = watcher.wait_packet(h.PLAYER_POSITION)
            (walks if p.client_id == walker.client_id else floods).append(p.x)
        elapsed = time.monotonic() - started
        # Every position of the walker, in order.
        self.assertEqual(walks, [float(n) for n in range(1, walked + 1)])
        # At most 50 relays a second of the flooder, the latest last.
        self.assertLessEqual(len(floods), 5 + 50 * elapsed, "%d relays in %.1f s" % (len(floods), elapsed))
        self.assertEqual(floods[-1], last)
        self.assertEqual(self.server.errors, "")
        watcher.sync("alive")

    def test_chat_flood_of_long_lines_is_bounded(self):
        watcher = self.joined("Watcher")
        human = self.joined("Human")
        mallory = self.joined("Mallory")
        self.settle(watcher, human, mallory)
        start = self.server.mark()

        line = "w" * 30000
        frames = h.client_frame(h.chat(line)) * 4
        flooding = threading.Thread(target=flood, args=(mallory.sock, frames, FLOOD_SECONDS), daemon=True)
        flooding.start()
        # A player at a human pace is heard while the flood goes on.
        human.send(h.chat("hello through the flood"))
        received = []
        watcher.wait_chat(b"Human: hello through the flood", skipped=received)
        flooding.join()
        mallory.send(mark())
        watcher.wait_until(is_mark, skipped=received)
        flood_bytes = sum(len(p.text) for p in received if p.id == h.CHAT_MESSAGE and p.text.startswith(b"Mallory: "))
        self.assertGreater(flood_bytes, 0)
        self.assertLessEqual(flood_bytes, 256 * 1024)
        # Mallory is told once that its lines were dropped.
        own = []
        mallory.wait_until(is_mark, skipped=own)
        # Once per run of dropped lines: the server may still be reading the
        # flood when a line has gone through again (a slow machine), and then
        # a new run begins, so between two notices stands a line of its own.
        heard = [b"notice" if p.text.startswith(b"&c") else b"line" for p in own
                 if p.id == h.CHAT_MESSAGE and (p.text.startswith(b"&c") or p.text.startswith(b"Mallory: "))]
        self.assertIn(b"notice", heard)
        self.assertNotIn(b"notice notice", b" ".join(heard), heard)
        # Its chat added a few KiB to the log at most.
        logged = self.server.output[start:]
        self.assertLessEqual(logged.count("[CHAT] <Mallory>"), 2)
        self.assertLess(len(logged), 32 * 1024)
        watcher.sync("alive")

    def test_spawn_flood_is_bounded(self):
        watcher = self.joined("Watcher")
        mallory = self.joined("Mallory")
        self.settle(watcher, mallory)

        started = time.monotonic()
        flood(mallory.sock, h.client_frame(h.request_spawn()) * 100, FLOOD_SECONDS)
        mallory.send(mark())
        received = []
        watcher.wait_until(is_mark, skipped=received)
        elapsed = time.monotonic() - started
        joins = [p for p in received if p.id == h.CHAT_MESSAGE and p.text == b"&eMallory joined the game"]
        self.assertGreaterEqual(len(joins), 1)
        # The address's burst of two a share, then one a second a share.
        self.assertLessEqual(len(joins), SHARES * (2 + elapsed))
        watcher.sync("alive")

    def test_log_floods_are_bounded_and_reported(self):
        watcher = self.joined("Watcher")
        start = self.server.mark()
        # Three connections at once: one that never logs in and sends an
        # unknown id, one logged in that sends LOGIN again, one logged in
        # that sends an unknown id.
        stranger = h.Client(self.server.port)
        self.addCleanup(stranger.close)
        again = h.Client(self.server.port)
        self.addCleanup(again.close)
        again.login("Again")
        unknown = h.Client(self.server.port)
        self.addCleanup(unknown.close)
        unknown.login("Unknown")
        packets = {
            stranger: bytes([UNKNOWN, 1, 2, 3]),
            again: h.login("Again"),
            unknown: bytes([UNKNOWN]),
        }
        sent = {}

        def run(client):
            sent[client] = 100 * flood(client.sock, h.client_frame(packets[client]) * 100, FLOOD_SECONDS)

        threads = [threading.Thread(target=run, args=(c,), daemon=True) for c in packets]
        for t in threads:
            t.start()
        watcher.sync("during")
        for t in threads:
            t.join()
        # An answer to each shows that the server has handled its flood.
        stranger.login("Stranger")
        for client in (again, unknown):
            client.send(h.request_spawn())
            client.wait_packet(h.SPAWN_POSITION)
        ids = {client: client.client_id for client in packets}

        # The count comes once the interval ends, though nothing more is sent.
        summary = re.compile(r"\[WARNING\] Held back (\d+) log lines about (\S+)\n")
        self.server.wait_for("[WARNING] Held back ", start=start)
        for client in packets:
            client.close()

        def held(address):
            log = self.server.output[start:]
            return sum(int(m.group(1)) for m in summary.finditer(log) if m.group(2) == address)

        deadline = time.monotonic() + h.DEFAULT_TIMEOUT
        while any(held(c.source) < sent[c] - LOG_LINES_IN_FULL for c in packets) and time.monotonic() < deadline:
            time.sleep(0.05)
        log = self.server.output[start:]
        for client, name in ((stranger, "stranger"), (again, "Again"), (unknown, "Unknown")):
            with self.subTest(name):
                # The lines in full, the rest counted.
                self.assertEqual(held(client.source), sent[client] - LOG_LINES_IN_FULL)
        self.assertEqual(log.count("Unhandled packet 0x%02X" % UNKNOWN), 2 * LOG_LINES_IN_FULL)
        self.assertEqual(log.count("Ignored a second login"), LOG_LINES_IN_FULL)
        # Hundreds of thousands of packets, a few KiB of log.
        self.assertLess(len(log), 64 * 1024, "%d packets gave %d bytes of log" % (sum(sent.values()), len(log)))
        watcher.sync("alive")


class SeatsTest(unittest.TestCase):
    """Logins are rationed by seat: forty players behind one address that
    may hold forty connections all lose their link at once and all come
    back at once."""

    SEATS = 40
    # What a seat waits after a login before it may log in again at once.
    SECONDS_PER_SEAT_LOGIN = 5

    def test_a_lab_behind_one_address_comes_back_together_after_a_blip(self):
        with h.ServerProcess(properties={"max-connections": self.SEATS, "max-players": self.SEATS + 1}) as server:
            watcher = h.Client(server.port)
            self.addCleanup(watcher.close)
            watcher.join("Watcher")
            lab = [h.Client(server.port, source="127.0.9.1") for _ in range(self.SEATS)]
            for i, client in enumerate(lab):
                client.login("Lab%d" % i)
            # The blip comes a seat's time after they joined, as it may in
            # any lesson: each connection ends in a reset, as a client's
            # that is gone.
            time.sleep(self.SECONDS_PER_SEAT_LOGIN)
            for client in lab:
                client.sock.setsockopt(h.socket.SOL_SOCKET, h.socket.SO_LINGER, struct.pack("ii", 1, 0))
                client.close()
            back = []
            for i in range(self.SEATS):
                client = h.Client(server.port, source="127.0.9.1")
                self.addCleanup(client.close)
                client.login("Lab%d" % i)
                back.append(client)
            self.assertEqual(server.count("Refused a login from 127.0.9.1"), 0)
            self.assertEqual(server.count("Refused a connection"), 0)


if __name__ == "__main__":
    runner.main()
