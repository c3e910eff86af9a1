"""A foreign caller of the shared world library through ctypes.

The library's path comes from the TR_WORLD_LIBRARY environment variable.
"""
import ctypes
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

EXPORTED = {
    "create_world_generator", "destroy_world_generator", "generate_world",
    "free_world_data", "get_world_data", "set_block", "set_block_changed_callback",
    "tick_world", "save_world_to_file", "load_world_from_file",
    "get_spawn_position", "set_spawn_position",
}

W, D, H = 64, 64, 32
CELLS = W * D * H
WATER, ROCK = 8, 1


class WorldData(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("size", ctypes.c_uint64)]


class SpawnPosition(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int32), ("y", ctypes.c_int32),
                ("z", ctypes.c_int32), ("rot", ctypes.c_int32)]


CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32)
HANDLE = ctypes.c_void_p
I32 = ctypes.c_int32


def load_library(path):
    lib = ctypes.CDLL(path)
    signatures = {
        "create_world_generator": (HANDLE, []),
        "destroy_world_generator": (None, [HANDLE]),
        "generate_world": (WorldData, [HANDLE, I32, I32, I32]),
        "free_world_data": (None, [WorldData]),
        "get_world_data": (WorldData, [HANDLE]),
        "set_block": (ctypes.c_bool, [HANDLE, I32, I32, I32, I32]),
        "set_block_changed_callback": (None, [HANDLE, CALLBACK]),
        "tick_world": (None, [HANDLE]),
        "save_world_to_file": (ctypes.c_bool, [HANDLE, ctypes.c_char_p]),
        "load_world_from_file": (ctypes.c_bool, [HANDLE, ctypes.c_char_p]),
        "get_spawn_position": (SpawnPosition, [HANDLE]),
        "set_spawn_position": (None, [HANDLE, I32, I32, I32, I32]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def at(x, y, z):
    return (y * D + z) * W + x


class CapturedFd:
    """Collects what the library writes to a file descriptor (1 or 2)."""

    def __init__(self, fd):
        self.fd = fd
        self.text = ""

    def __enter__(self):
        sys.stdout.flush()
        sys.stderr.flush()
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(self.fd)
        os.dup2(self.file.fileno(), self.fd)
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved, self.fd)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode()
        self.file.close()
        return False


class CoreApiCtypesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = os.environ["TR_WORLD_LIBRARY"]
        cls.lib = load_library(cls.path)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def take(self, world_data):
        """Copies a WorldData into bytes and frees it."""
        data = ctypes.string_at(world_data.data, world_data.size) if world_data.size else b""
        self.lib.free_world_data(world_data)
        return data

    def new_handle(self):
        handle = self.lib.create_world_generator()
        self.assertTrue(handle)
        self.addCleanup(self.lib.destroy_world_generator, handle)
        return handle

    def test_exports_only_the_twelve_functions(self):
        out = subprocess.run(["nm", "-D", "--defined-only", self.path],
                             capture_output=True, text=True, check=True).stdout
        names = {line.split()[-1] for line in out.splitlines() if line.strip()}
        self.assertEqual(names, EXPORTED)

    def test_null_handle_rules(self):
        lib = self.lib
        lib.destroy_world_generator(None)
        lib.set_spawn_position(None, 1, 2, 3, 4)
        none = lib.get_world_data(None)
        self.assertFalse(none.data)
        self.assertEqual(none.size, 0)
        spawn = lib.get_spawn_position(None)
        self.assertEqual((spawn.x, spawn.y, spawn.z, spawn.rot), (0, 0, 0, 0))
        lib.free_world_data(WorldData(None, 0))
        lib.free_world_data(WorldData(None, 99))

    def test_empty_handle_gives_an_empty_copy_that_can_be_freed(self):
        handle = self.new_handle()
        empty = self.lib.get_world_data(handle)
        self.assertTrue(empty.data)
        self.assertEqual(empty.size, 0)
        self.lib.free_world_data(empty)
        self.assertFalse(self.lib.set_block(handle, 0, 0, 0, ROCK))

    def test_refused_extents_keep_the_world(self):
        lib = self.lib
        handle = self.new_handle()
        with CapturedFd(1):
            before = self.take(lib.generate_world(handle, 16, 16, 8))
        for extents in [(0, 16, 16), (16, -3, 16), (16, 16, 0), (512, 512, 92)]:
            with self.subTest(extents=extents):
                with CapturedFd(2) as err, CapturedFd(1) as out:
                    refused = lib.generate_world(handle, *extents)
                self.assertFalse(refused.data)
                self.assertEqual(refused.size, 0)
                lines = err.text.splitlines()
                self.assertEqual(len(lines), 1, err.text)
                self.assertTrue(lines[0].startswith("generate_world: "), err.text)
                self.assertEqual(out.text, "")
                self.assertEqual(self.take(lib.get_world_data(handle)), before)

    def test_world_round_trip(self):
        lib = self.lib
        handle = self.new_handle()

        with CapturedFd(1) as out:
            first = lib.generate_world(handle, W, D, H)
        self.assertEqual(first.size, CELLS)
        first_bytes = ctypes.string_at(first.data, first.size)
        progress = out.text.splitlines()
        self.assertTrue(all(line.startswith("[LEVELGEN] Generating level : ") for line in progress))
        self.assertIn("[LEVELGEN] Generating level : Raising.. 0%", progress)
        self.assertIn("[LEVELGEN] Generating level : Finalizing.. 50%", progress)
        self.assertEqual(progress[-1], "[LEVELGEN] Generating level : Done 100%")

        # A column away from the side faces whose top eight cells are air.
        x, z = next((x, z) for x in range(2, W - 2) for z in range(2, D - 2)
                    if all(first_bytes[at(x, y, z)] == 0 for y in range(H - 8, H)))
        y = H - 2

        shadow = bytearray(first_bytes)
        heard = []

        def on_change(cx, cy, cz, tile):
            heard.append((cx, cy, cz, tile))
            shadow[at(cx, cy, cz)] = tile

        callback = CALLBACK(on_change)  # kept alive while the library holds it
        lib.set_block_changed_callback(handle, callback)

        self.assertTrue(lib.set_block(handle, x, y, z, WATER))
        self.assertIn((x, y, z, WATER), heard)
        self.assertEqual(first.data[at(x, y, z)], 0)  # the earlier copy is the caller's
        self.assertEqual(self.take(lib.get_world_data(handle))[at(x, y, z)], WATER)
        self.assertFalse(lib.set_block(handle, x, y, z, WATER))
        for cell in [(-1, 0, 0), (W, 0, 0), (0, -1, 0), (0, H, 0), (0, 0, -1), (0, 0, D)]:
            self.assertFalse(lib.set_block(handle, *cell, ROCK), cell)
        self.assertEqual(self.take(lib.get_world_data(handle)), bytes(shadow))
        lib.free_world_data(first)

        # Rock above disturbs the water, which schedules itself; ticking in real
        # time lets it fall. Poll with a deadline.
        self.assertTrue(lib.set_block(handle, x, y + 1, z, ROCK))
        self.assertIn((x, y + 1, z, ROCK), heard)
        heard_before_ticks = len(heard)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            time.sleep(0.01)
            lib.tick_world(handle)
            if self.take(lib.get_world_data(handle))[at(x, y - 1, z)] == WATER:
                break
        now = self.take(lib.get_world_data(handle))
        self.assertEqual(now[at(x, y - 1, z)], WATER)
        self.assertIn((x, y - 1, z, WATER), heard[heard_before_ticks:])
        self.assertEqual(now, bytes(shadow))  # every stored change was heard

        lib.set_block_changed_callback(handle, CALLBACK())
        count = len(heard)
        self.assertTrue(lib.set_block(handle, x, y + 1, z, 0))
        self.assertEqual(len(heard), count)

        lib.set_spawn_position(handle, 7, 40, -2, 1)
        spawn = lib.get_spawn_position(handle)
        self.assertEqual((spawn.x, spawn.y, spawn.z, spawn.rot), (7, 40, -2, 1))

        path = os.path.join(self.tmp.name, "py-world.dat")
        self.assertTrue(lib.save_world_to_file(handle, path.encode()))
        with open(path, "rb") as f:
            saved = f.read()
        self.assertEqual(saved[:8], bytes([0xEF, 0xBE, 0xAD, 0xDE, 1, 0, 0, 0]))
        self.assertEqual(struct.unpack("<7i", saved[8:36]), (W, D, H, 7, 40, -2, 1))
        self.assertEqual(len(saved), 36 + CELLS)
        final = self.take(lib.get_world_data(handle))
        self.assertEqual(saved[36:], final)

        other = self.new_handle()
        self.assertTrue(lib.load_world_from_file(other, path.encode()))
        self.assertEqual(self.take(lib.get_world_data(other)), final)
        spawn = lib.get_spawn_position(other)
        self.assertEqual((spawn.x, spawn.y, spawn.z, spawn.rot), (7, 40, -2, 1))

    def test_failed_load_and_save_keep_the_level(self):
        lib = self.lib
        handle = self.new_handle()
        with CapturedFd(1):
            before = self.take(lib.generate_world(handle, 8, 8, 8))
        bad = os.path.join(self.tmp.name, "bad.dat")
        with open(bad, "wb") as f:
            f.write(bytes([0xEF, 0xBE, 0xAD, 0xDE, 2, 0, 0, 0]) + bytes(28))
        missing = os.path.join(self.tmp.name, "missing.dat")
        cases = [
            (lib.load_world_from_file, missing, "File " + missing + " not found for reading."),
            (lib.load_world_from_file, bad, "Invalid level file format or version."),
            (lib.save_world_to_file, os.path.join(self.tmp.name, "no-dir", "w.dat"), None),
        ]
        for function, path, line in cases:
            with self.subTest(path=path):
                with CapturedFd(2) as err:
                    self.assertFalse(function(handle, path.encode()))
                self.assertEqual(len(err.text.splitlines()), 1, err.text)
                if line is not None:
                    self.assertEqual(err.text, line + "\n")
                self.assertEqual(self.take(lib.get_world_data(handle)), before)
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "no-dir")))


if __name__ == "__main__":
    unittest.main()
