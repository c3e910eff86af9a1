"""A WebSocket client that is not ours talks to the transport.

Runs the echo server named by TR_ECHO_SERVER (through the command in
TR_EMULATOR, if any) on a free loopback port and drives it with the
websockets library, which checks the accept key and the framing on its own.
"""
import asyncio
import os
import shlex
import subprocess
import threading
import unittest

import websockets


class ForeignClientTest(unittest.TestCase):
    def setUp(self):
        command = shlex.split(os.environ.get("TR_EMULATOR", "")) + [os.environ["TR_ECHO_SERVER"]]
        self.server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = None
        for line in self.server.stdout:
            if line.startswith("port "):
                self.port = int(line.split()[1])
                break
        self.assertIsNotNone(self.port, "the echo server did not start")
        # The server logs every connection; keep its pipe drained.
        self.drain = threading.Thread(target=self.server.stdout.read, daemon=True)
        self.drain.start()

    def tearDown(self):
        self.server.stdin.close()
        self.assertEqual(self.server.wait(timeout=20), 0)

    def run_client(self, client):
        asyncio.run(asyncio.wait_for(client(f"ws://127.0.0.1:{self.port}/"), timeout=20))

    def test_binary_messages_of_every_length_form_come_back(self):
        async def client(uri):
            # The client offers compression: the server negotiates no
            # extension, so every frame goes uncompressed.
            async with websockets.connect(uri, ping_interval=None) as ws:
                for size in (1, 125, 126, 40000, 65535, 65536):
                    message = bytes([0x10]) + bytes(i % 251 for i in range(size - 1))
                    await ws.send(message)
                    self.assertEqual(await ws.recv(), message, size)

        self.run_client(client)

    def test_pings_are_answered_and_fragmented_messages_come_back_whole(self):
        async def client(uri):
            async with websockets.connect(uri, ping_interval=None, compression=None) as ws:
                # The wait ends only on a pong with the ping's own bytes.
                await asyncio.wait_for(await ws.ping(b"are you there"), 10)
                # A list is sent as one message in fragments, one per item.
                await ws.send([b"\x10frag", b"", b"mented", bytes(range(200))])
                self.assertEqual(await ws.recv(), b"\x10fragmented" + bytes(range(200)))

        self.run_client(client)

    def test_text_messages_are_dropped(self):
        async def client(uri):
            async with websockets.connect(uri, ping_interval=None, compression=None) as ws:
                await ws.send("not a packet")
                await ws.send(b"\x05after")
                self.assertEqual(await ws.recv(), b"\x05after")

        self.run_client(client)

    def test_closes_carry_code_and_reason(self):
        async def client_closes(uri):
            ws = await websockets.connect(uri, ping_interval=None, compression=None)
            await ws.close(code=1001, reason="going")
            self.assertEqual((ws.close_code, ws.close_reason), (1000, "Client closed connection"))

        async def server_closes(uri):
            async with websockets.connect(uri, ping_interval=None, compression=None) as ws:
                await ws.send(b"\xff")
                with self.assertRaises(websockets.ConnectionClosed):
                    await ws.recv()
                self.assertEqual((ws.close_code, ws.close_reason), (1000, "Bye"))

        async def too_big(uri):
            async with websockets.connect(uri, ping_interval=None, compression=None) as ws:
                await ws.send(bytes(64 * 1024 + 1))
                with self.assertRaises(websockets.ConnectionClosed):
                    await ws.recv()
                self.assertEqual((ws.close_code, ws.close_reason), (1009, "Message too big"))

        for client in (client_closes, server_closes, too_big):
            with self.subTest(client.__name__):
                self.run_client(client)


if __name__ == "__main__":
    unittest.main()
