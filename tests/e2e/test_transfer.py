"""The level transfer and slow clients end to end: a joining player gets the
exact level while others build, and a client that stops reading costs only
itself."""

import gzip
import os
import random
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import runner  # noqa: E402

# Rock below, air above: nothing in it changes on its own, so every change of
# the level comes from the builder and reaches players as a BLOCK_UPDATE.
# Large enough that an image takes the server a while to make, so that joins
# meet images under way.
W, D, HEIGHT = 256, 256, 48
BUILD_Y = 16  # the first layer of air
LEVEL = h.make_level(W, D, HEIGHT, spawn=(128, 17, 128, 0),
                     blocks=bytes([h.ROCK]) * (W * D * BUILD_Y) + bytes(W * D * (HEIGHT - BUILD_Y)))

# A level the transfer can hardly shrink: random ids that never change on
# their own (rock, cobblestone, planks and ids without a tile behaviour).
_RNG = random.Random(7)
NOISY = h.make_level(96, 96, 64, spawn=(48, 64, 48, 0),
                     blocks=bytes(_RNG.choice((1, 4, 5, 42, 200, 255)) for _ in range(96 * 96 * 64)))


class Builder(threading.Thread):
    """Places and clears glass in the first layer of air as fast as the
    server echoes it, until stopped."""

    def __init__(self, client):
        super().__init__(daemon=True)
        self.client = client
        self.halt = threading.Event()
        self.changes = 0
        self.failure = None

    def run(self):
        rng = random.Random(11)
        try:
            while not self.halt.is_set():
                x, z = rng.randrange(W), rng.randrange(D)
                self.client.send(h.block_change(x, BUILD_Y, z, h.GLASS, rng.choice((0, 1))))
                self.changes += 1
                if self.changes % 50 == 0:
                    # Keeps the echoes flowing so the builder never fills its
                    # own socket.
                    self.client.sync("builder")
        except BaseException as e:  # reported by the test
            self.failure = e


class JoinWhileBuildingTest(unittest.TestCase):
    def test_joiners_end_up_with_exactly_the_level_the_server_saves(self):
        with h.ServerProcess(level=LEVEL, properties={"max-connections": 8}) as server:
            builder_client = h.Client(server.port)
            self.addCleanup(builder_client.close)
            builder_client.join("Builder")
            builder = Builder(builder_client)
            builder.start()

            joiners = []
            for i in range(6):
                while builder.changes < 100 * (i + 1) and builder.is_alive():
                    time.sleep(0.005)
                c = h.Client(server.port)
                self.addCleanup(c.close)
                c.login("Joiner%d" % i)
                c.send(h.request_level())
                # A second request right behind the first, while the level
                # changes: each LEVEL_DATA must be followed by exactly the
                # changes after its state.
                c.send(h.request_level())
                joiners.append(c)

            builder.halt.set()
            builder.join(60)
            self.assertIsNone(builder.failure)
            self.assertGreaterEqual(builder.changes, 600)

            # Each joiner's second LEVEL_DATA, which may have waited for an
            # image of a later state, is queued before the line that marks
            # the end; everything the builder caused reaches the joiner
            # before that line.
            received = {}
            for c in joiners:
                received[c] = []
                while sum(p.id == h.LEVEL_DATA for p in received[c]) < 2:
                    received[c].append(c.next_packet())
            marker = b"Builder: done"
            builder_client.send(h.chat("done"))
            for c in joiners:
                level_data, blocks, updates = None, None, []
                packets = iter(received[c])
                while True:
                    p = next(packets, None) or c.next_packet()
                    if p.id == h.LEVEL_DATA:
                        # A later LEVEL_DATA starts over from its own state.
                        level_data = p
                        blocks = bytearray(gzip.decompress(p.stream))
                        updates = []
                    elif p.id == h.BLOCK_UPDATE:
                        self.assertIsNotNone(level_data, "a block update came before the level")
                        updates.append(p)
                    elif p.id == h.CHAT_MESSAGE and p.text == marker:
                        break
                h.apply_updates(blocks, updates, W, D)
                c.final = bytes(blocks)

            server.console("stop")
            self.assertEqual(server.wait_exit(30), 0)
            saved = h.parse_level(server.read_file("level.dat"))[4]
            changed = sum(a != b for a, b in zip(saved, h.parse_level(LEVEL)[4]))
            self.assertGreater(changed, 0)
            for i, c in enumerate(joiners):
                self.assertEqual(c.final, saved, "joiner %d differs from the saved level" % i)


class ImageTest(unittest.TestCase):
    def test_a_change_follows_the_same_image(self):
        """Only the bytes: that the image is not compressed again, and when
        a new one is made, is checked by LevelTransferTest in the server's
        own tests."""
        with h.ServerProcess(level=LEVEL) as server:
            with h.Client(server.port) as alice, h.Client(server.port) as bob:
                alice.join("Alice")
                first, _ = alice.get_level()
                bob.login("Bob")
                again, _ = bob.get_level()
                # The same version of the level: the same bytes.
                self.assertEqual(again.stream, first.stream)
                alice.send(h.block_change(3, BUILD_Y, 4, h.GLASS))
                self.assertEqual(alice.wait_packet(h.BLOCK_UPDATE).tile, h.GLASS)
                # A change is not worth an image of its own: the same image
                # comes, and the change right behind it.
                changed, _ = bob.get_level()
                self.assertEqual(changed.stream, first.stream)
                behind, _ = bob.sync()
                updates = [p for p in behind if p.id == h.BLOCK_UPDATE]
                self.assertEqual([(p.x, p.y, p.z, p.tile) for p in updates], [(3, BUILD_Y, 4, h.GLASS)])
                blocks = bytearray(gzip.decompress(changed.stream))
                h.apply_updates(blocks, updates, W, D)
                self.assertEqual(blocks[h.block_index((W, D), 3, BUILD_Y, 4)], h.GLASS)
                server.wait_for("Sent level data (", count=4)
                self.assertEqual(server.count("Compressing level data..."), 4)


class SlowReaderTest(unittest.TestCase):
    def test_client_that_stops_reading_delays_nobody_and_is_let_go(self):
        with h.ServerProcess(level=NOISY) as server:
            alice = h.Client(server.port)
            self.addCleanup(alice.close)
            alice.join("Alice")

            # It reads nothing more while asking for the level, which the
            # transfer can hardly shrink, again and again: far more than the
            # kernel's buffers take, and more level copies than the server
            # queues for one client, which may end it while it still asks.
            lazy = h.Client(server.port)
            self.addCleanup(lazy.close)
            lazy.join("Lazy")
            lazy_id = lazy.client_id
            let_go_while_asking = False
            for _ in range(150):
                try:
                    lazy.send(h.request_level())
                except (BrokenPipeError, ConnectionResetError):
                    let_go_while_asking = True
                    break

            # Alice's chat keeps being echoed at once while the server's queue
            # for the lazy client is stuck, until the server lets it go.
            slowest = 0.0
            received = []
            deadline = time.monotonic() + 60
            gone = False
            while not gone and time.monotonic() < deadline:
                sent = time.monotonic()
                own, _ = alice.sync("ping")
                slowest = max(slowest, time.monotonic() - sent)
                received += own
                gone = any(p.id == h.REMOVE_PLAYER and p.client_id == lazy_id for p in received)
                # Pacing, not waiting: the chat budget drops a player's
                # lines beyond two a second once its burst is spent, and a
                # dropped line would never be echoed.
                if not gone:
                    time.sleep(0.5)
            self.assertTrue(gone, "the lazy client was never let go")
            self.assertIn(b"&eLazy left the game", [p.text for p in received if p.id == h.CHAT_MESSAGE])
            # Generous: an echo on loopback takes about a millisecond; a
            # server waiting on the lazy client took seconds.
            self.assertLess(slowest, 2.0)
            # Its connection was ended for its level requests; the close
            # frame that says so waits behind the rest of the image being
            # sent, which the full socket no longer takes, so it may not
            # arrive at all.
            lazy.sock.settimeout(30)
            try:
                closed = lazy.wait_closed()
            except ConnectionResetError:
                closed = (None, None)
            self.assertIn(closed, [(None, None), (1008, "Too many level requests")],
                          "let go while asking: %s" % let_go_while_asking)
            server.wait_for("Closed connection ID %d from %s: asked for the level a third time before taking it\n"
                            % (lazy_id, lazy.source))
            # And a newcomer is served normally.
            with h.Client(server.port) as bob:
                bob.join("Bob")
                bob.sync()


if __name__ == "__main__":
    runner.main()
