"""Level generation at start-up: with no level file, and with one that cannot
be loaded (kept as level.dat.bad). Each test generates a full-size level."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import runner  # noqa: E402

GENERATION_TIMEOUT = 240
FULL_SIZE = 36 + 512 * 512 * 64
PROGRESS = re.compile(r"\[TR\] \[LEVELGEN\] Generating level : ([^\n]*) (-?\d+)%\n")


def wait_for_file_size(server, name, size, timeout):
    """Polls until the file exists with exactly `size` bytes (it is renamed
    into place whole, so a partial file is never seen)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if os.path.getsize(server.path(name)) == size:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise AssertionError("%s did not reach %d bytes within %.0f s" % (name, size, timeout))


class GenerationTest(unittest.TestCase):
    def check_generated(self, server):
        server.wait_for("Level save thread started.\n", timeout=GENERATION_TIMEOUT)
        wait_for_file_size(server, "level.dat", FULL_SIZE, GENERATION_TIMEOUT)
        width, depth, height, spawn, blocks = h.parse_level(server.read_file("level.dat"))
        self.assertEqual((width, depth, height), (512, 512, 64))
        self.assertGreater(len(set(blocks[:512 * 512 * 8])), 2)  # not an empty or flat level

        out = server.output
        progress = PROGRESS.findall(out)
        self.assertTrue(progress, out[-2000:])
        self.assertEqual([p for _, p in progress if int(p) % 10 != 0], [])
        self.assertIn(("Raising..", "10"), progress)
        self.assertEqual(progress[-1][1], "100")
        # The level comes before the network; no progress line after it.
        self.assertLess(out.rfind("[LEVELGEN]"), out.find("Starting network on port"))
        # A client gets the generated level.
        c = h.Client(server.port)
        c.login("Viewer")
        level, _ = c.get_level()
        self.assertEqual((level.width, level.depth, level.height), (512, 512, 64))
        self.assertEqual(level.raw[:7], bytes([0x12, 0x02, 0x00, 0x02, 0x00, 0x00, 0x40]))
        self.assertEqual(level.stream[-4:], bytes([0, 0, 0, 1]))
        c.close()

    def test_first_start_without_a_level_file_generates_one(self):
        with h.ServerProcess(level=None, ready_timeout=GENERATION_TIMEOUT) as server:
            self.check_generated(server)
            self.assertNotIn("Loading level from", server.output)
            self.assertNotIn("level.dat.bad", server.output)
            self.assertFalse(os.path.exists(server.path("level.dat.bad")))

    def test_unusable_level_file_is_kept_under_the_first_free_name(self):
        # A world damaged in a small way: its last block bytes are missing.
        damaged = h.make_level()[:-10]
        older = b"an older unusable file"
        with h.ServerProcess(level=damaged, files={"level.dat.bad": older},
                             ready_timeout=GENERATION_TIMEOUT) as server:
            self.check_generated(server)
            # The earlier keeper is not overwritten.
            self.assertEqual(server.read_file("level.dat.bad"), older)
            self.assertEqual(server.read_file("level.dat.bad.1"), damaged)
            out = server.output
            warning = out.find("[WARNING] Failed to load level, generating new one.\n\n")
            kept = out.find("[WARNING] Kept the unusable level file as level.dat.bad.1\n\n")
            self.assertGreater(warning, out.find("[TR] Loading level from level.dat\n"))
            self.assertGreater(kept, warning)
            self.assertLess(kept, out.find("[LEVELGEN]"))
            self.assertIn("Invalid level file format or version.", server.errors)


if __name__ == "__main__":
    runner.main()
