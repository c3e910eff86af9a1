"""A client that floods block changes over water, against the real binary:
the server's memory stays bounded, another client still joins and chats,
and the flooder is told what each cell it was refused really holds."""

import gzip
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import runner  # noqa: E402

W, D, H = 16, 16, 8
DIRT = 3
WATER = 8
# In the middle of the water, so every change there wakes the six liquid
# cells around it.
CELL = (8, 2, 8)
FLOOD_SECONDS = 5
# Changes sent per burst, a burst every BURST_SECONDS: about 40,000 a second,
# over sixty times what the server takes from one connection. Paced so that
# the flooder can read the answer to each of them.
BURST = 800
BURST_SECONDS = 0.02
# Generous: the server needs a small part of it, sanitizer builds included;
# a flood that is not bounded grows past it.
MEMORY_GROWTH_LIMIT = 256 << 20


def fill(x, y, z):
    if y == 0:
        return h.ROCK
    return WATER if y <= 3 else 0


LEVEL = h.make_level(W, D, H, spawn=(8, 5, 8, 0), fill=fill)


class Reader(threading.Thread):
    """Collects a client's BLOCK_UPDATEs of CELL up to a chat line."""

    def __init__(self, client, line):
        super().__init__(daemon=True)
        self.client = client
        self.line = line
        self.tiles = None
        self.error = None
        self.start()

    def run(self):
        try:
            updates = self.client.block_updates_until_chat(self.line)
            self.tiles = [tile for x, y, z, tile in updates if (x, y, z) == CELL]
        except Exception as error:  # reported by the test thread
            self.error = error

    def result(self, test):
        self.join(h.DEFAULT_TIMEOUT)
        test.assertFalse(self.is_alive(), "no chat line %r" % self.line)
        if self.error is not None:
            raise self.error
        return self.tiles


def collapse(tiles):
    """The tiles with runs of one value cut to one."""
    return [t for i, t in enumerate(tiles) if i == 0 or t != tiles[i - 1]]


class FloodTest(unittest.TestCase):
    def test_block_change_flood_over_water(self):
        with h.ServerProcess(level=LEVEL, properties={"max-connections": 8}) as server:
            watcher = h.Client(server.port)
            self.addCleanup(watcher.close)
            watcher.join("Watcher")
            mallory = h.Client(server.port)
            self.addCleanup(mallory.close)
            mallory.join("Mallory")
            baseline = h.resident_bytes(server.process.pid)

            end_line = b"Mallory: flood over"
            readers = [Reader(mallory, end_line), Reader(watcher, end_line)]
            frames = b"".join(h.client_frame(h.block_change(*CELL, DIRT if i % 2 == 0 else h.ROCK))
                              for i in range(BURST))
            done = threading.Event()

            def flood():
                deadline = time.monotonic() + FLOOD_SECONDS
                while time.monotonic() < deadline:
                    mallory.sock.sendall(frames)
                    time.sleep(BURST_SECONDS)
                done.set()

            flooder = threading.Thread(target=flood, daemon=True)
            flooder.start()
            peak = baseline
            with h.Client(server.port) as bob:
                # Served in the middle of the flood.
                bob.join("Bob")
                bob.sync("during")
                while not done.wait(0.2):
                    peak = max(peak, h.resident_bytes(server.process.pid))
                flooder.join()
                mallory.send(h.chat("flood over"))
                flooded, watched = (reader.result(self) for reader in readers)
                bob.wait_chat(end_line)
                level, _ = bob.get_level()
                # The level comes as its newest image, then the changes made
                # since it.
                behind, _ = bob.sync("after")

            self.assertLess(peak - baseline, MEMORY_GROWTH_LIMIT)
            self.assertTrue(watched, "no change was let through")
            # Every change let through reached both; every refused one was
            # answered to the flooder alone with what the cell held then, so
            # it only repeats the value before it.
            self.assertEqual(collapse(flooded), watched)
            self.assertGreater(len(flooded), len(watched))
            blocks = bytearray(gzip.decompress(level.stream))
            h.apply_updates(blocks, behind, W, D)
            self.assertEqual(blocks[h.block_index((W, D, H), *CELL)], watched[-1])
            self.assertEqual(server.errors, "")
            server.wait_for("[TR] [CHAT] <Mallory> flood over\n")


if __name__ == "__main__":
    runner.main()
