"""Players on slow links, against the real binary, in a network namespace of
the test's own whose TCP send buffers grow to 256 KiB at most, as on a real
slow path (loopback's own let the kernel hold megabytes the server never
sees). A player whose link takes less than the game sends gets fewer, fresher
positions and its chat at once, and stays; a peer that stops reading is
ended for that, with a line in the log that says so.

The script runs itself again inside `unshare -n` where it may; where it may
not (no permission, no unshare or ip command, a Windows build under Wine,
whose sockets have no limit on unsent bytes), every test is skipped with the
reason."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import runner  # noqa: E402

SEND_BUFFERS = "4096 16384 262144"
NETWORK = h.PrivateNetwork(
    "TR_SLOW_LINK_NAMESPACE", "ip link set lo up && echo '%s' > /proc/sys/net/ipv4/tcp_wmem" % SEND_BUFFERS,
    commands=("ip",),
    wine_reason="the Windows build's sockets keep no limit on unsent bytes (see platform/Socket.h)")


class LimitedClient(h.Client):
    """A game client whose link takes at most `rate` bytes a second: it
    reads that much in steps of 10 ms, with a receive buffer of a quarter
    second of it, so that few bytes wait between the server and it, as on a
    slow link."""

    def __init__(self, port, rate):
        self.rate = rate
        self.allowance = 0.0
        self.last = time.monotonic()
        super().__init__(port)
        self.sock.setsockopt(h.socket.SOL_SOCKET, h.socket.SO_RCVBUF, max(4096, rate // 4))

    def _read(self, n):
        while len(self._buffer) < n:
            now = time.monotonic()
            self.allowance = min(self.rate / 50, self.allowance + (now - self.last) * self.rate)
            self.last = now
            if self.allowance < 1:
                time.sleep(0.01)
                continue
            try:
                chunk = self.sock.recv(int(self.allowance))
            except h.socket.timeout:
                raise AssertionError("nothing from the server within %.0f s" % self.sock.gettimeout())
            if not chunk:
                raise h.Closed(None, None)
            self.allowance -= len(chunk)
            self._buffer += chunk
        data, self._buffer = self._buffer[:n], self._buffer[n:]
        return data


class SlowLinkTest(unittest.TestCase):
    def setUp(self):
        problem = NETWORK.problem()
        if problem:
            self.skipTest(problem)
        self.server = h.ServerProcess(properties={"max-players": 40})
        self.addCleanup(self.server.close)

    def test_a_slow_link_gets_fresh_positions_and_its_chat_at_once_and_stays(self):
        # Twenty-four walkers send a reader 24 x 40 relays a second, 24 KB/s;
        # the slow link takes 20 KB/s. Queued one after the other, the
        # relays would fall 4 KB further behind every second.
        walkers = h.Walkers(self.server.port, 24)
        self.addCleanup(walkers.close)
        slow = LimitedClient(self.server.port, 20000)
        self.addCleanup(slow.close)
        slow.join("Slow")
        echoes = []
        relays = 0
        numbers = {}  # of each walker's positions that came, by its id
        for second in range(12):
            sent = time.monotonic()
            own, _ = slow.sync("echo-%d" % second, timeout=30)
            echoes.append(time.monotonic() - sent)
            relays += sum(1 for p in own if p.id == h.PLAYER_POSITION)
            for p in own:
                if p.id == h.PLAYER_POSITION:
                    numbers.setdefault(p.client_id, []).append(p.x)
            time.sleep(max(0.0, 1.0 - (time.monotonic() - sent)))
        # What stands before a line: a few KiB queued, the held positions,
        # 16 KiB unsent in the kernel and the reader's buffer, about 1.5 s
        # of this link; a queue of every relay would grow by 4 KB a second.
        self.assertLess(max(echoes[2:]), 3.0, "chat echoes took %s s" % ["%.2f" % e for e in echoes])
        self.assertLess(relays, 12 * 40 * 24, "fewer positions than were relayed to the others")
        # The link's own rate keeps that count under the figure, held or
        # queued; the numbers tell them apart. Queued, every number of a
        # walker's run would come; held, a newer position replaces the one
        # not yet sent, and as the link takes at most 20 of the 24 KB/s, a
        # sixth of them at least never comes, however slowly the reader runs.
        spanned = sum(max(xs) - min(xs) + 1 for xs in numbers.values())
        self.assertLess(relays, 0.9 * spanned,
                        "of %d positions in the walkers' runs, %d came: queued, not held" % (spanned, relays))
        # Once the walkers stop, what the slow link gets last of each walker
        # is its latest position.
        walkers.stop()
        last = float(walkers.sent)
        latest = {}
        deadline = time.monotonic() + 30
        while len(latest) < len(walkers.clients) or any(x != last for x in latest.values()):
            self.assertLess(time.monotonic(), deadline, "latest positions never came: %r" % latest)
            p = slow.next_packet(timeout=30)
            if p.id == h.PLAYER_POSITION:
                latest[p.client_id] = p.x
        self.assertNotIn("Closed connection ID %d " % slow.client_id, self.server.output)

    def test_a_peer_that_stops_reading_is_ended_and_the_log_says_why(self):
        walkers = h.Walkers(self.server.port, 10)
        self.addCleanup(walkers.close)
        stopped = h.Client(self.server.port)
        self.addCleanup(stopped.close)
        stopped.sock.setsockopt(h.socket.SOL_SOCKET, h.socket.SO_RCVBUF, 4096)
        stopped.join("Stopped")
        # It reads nothing more: its buffers fill and its window closes, and
        # five seconds after it acknowledged its last byte it is let go.
        line = "Closed connection ID %d from %s: stopped reading: its window stayed closed for 5 s\n" % (
            stopped.client_id, stopped.source)
        self.server.wait_for(line, timeout=30)
        self.server.wait_for("[TR] Stopped left the game.\n")
        # The others are served as ever.
        with h.Client(self.server.port) as newcomer:
            newcomer.join("Newcomer")
            newcomer.sync()


if __name__ == "__main__":
    NETWORK.enter()
    runner.main()
