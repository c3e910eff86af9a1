"""Readers that are not ours inflate the parallel gzip stream.

Runs the program named by TR_PARALLEL_GZIP (through the command in
TR_EMULATOR, if any) on inputs made here and on a generated level, and reads
every stream with Python's gzip module (which checks the header, the CRC-32
and the length itself) and with the gzip program (which inflates with its
own decoder, not zlib's).
"""
import gzip
import os
import random
import shlex
import subprocess
import tempfile
import unittest

CHUNK = 256 * 1024
HEADER = bytes([0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03])


class ParallelGzipReadersTest(unittest.TestCase):
    def setUp(self):
        self.tool = shlex.split(os.environ.get("TR_EMULATOR", "")) + [os.environ["TR_PARALLEL_GZIP"]]
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def check_stream(self, stream_path, expected):
        with open(stream_path, "rb") as f:
            stream = f.read()
        self.assertEqual(stream[:10], HEADER)
        self.assertEqual(gzip.decompress(stream), expected)
        unpacked = subprocess.run(["gzip", "-dc"], input=stream, stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(unpacked, expected)

    def test_inputs_around_the_chunk_size(self):
        rng = random.Random(5)
        motif = rng.randbytes(5000)
        def patterned(size):
            return (motif * (size // len(motif) + 1))[:size]
        cases = [
            ("one byte", b"x", CHUNK),
            ("smaller than one chunk", patterned(CHUNK - 1), CHUNK),
            ("exactly one chunk", patterned(CHUNK), CHUNK),
            ("three chunks and a ragged tail", patterned(3 * CHUNK + 12345), CHUNK),
            ("noise over two chunks and a tail", rng.randbytes(2 * CHUNK + 777), CHUNK),
            ("chunks smaller than the window", patterned(100000), 1000),
        ]
        for name, data, chunk in cases:
            with self.subTest(name):
                with open(self.path("in"), "wb") as f:
                    f.write(data)
                subprocess.run(self.tool + ["compress", self.path("in"), self.path("out.gz"), str(chunk)], check=True)
                self.check_stream(self.path("out.gz"), data)

    def test_generated_level(self):
        subprocess.run(self.tool + ["level", self.path("level.raw"), self.path("level.gz")], check=True)
        with open(self.path("level.raw"), "rb") as f:
            level = f.read()
        self.assertEqual(len(level), 512 * 512 * 64)
        self.check_stream(self.path("level.gz"), level)


if __name__ == "__main__":
    unittest.main()
