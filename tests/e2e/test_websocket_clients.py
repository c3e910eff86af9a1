"""Clients that speak standard WebSocket, as libraries and proxies send it,
against the real binary: keepalive pings, frames sent along with the upgrade
request, and messages in fragments."""

import asyncio
import os
import sys
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import runner  # noqa: E402


class StandardClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = h.ServerProcess(properties={"max-connections": 8})

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_library_client_with_keepalive_pings_stays_and_chats(self):
        async def next_packet(ws, packet_id):
            while True:
                message = await asyncio.wait_for(ws.recv(), h.DEFAULT_TIMEOUT)
                if isinstance(message, bytes) and message and message[0] == packet_id:
                    return h.parse_packet(message)

        async def play(uri):
            # A ping every second, and the connection given up when a pong
            # takes more than two: a server that never answers is left
            # within three seconds.
            async with websockets.connect(uri, ping_interval=1, ping_timeout=2) as ws:
                self.assertEqual((await next_packet(ws, h.SERVER_INFO)).version, h.PROTOCOL_VERSION)
                await ws.send(h.login("Walt"))
                name = (await next_packet(ws, h.LOGIN_ACCEPTED)).name
                await ws.send(h.request_level())
                await next_packet(ws, h.LEVEL_DATA)
                await ws.send(h.request_spawn())
                await next_packet(ws, h.SPAWN_POSITION)
                # A ping of its own, whose pong must carry the same bytes to
                # end the wait.
                await asyncio.wait_for(await ws.ping(b"tumbleroot"), h.DEFAULT_TIMEOUT)
                # Six keepalive rounds go by; this is the time the connection
                # must last, not a wait for something to happen.
                await asyncio.sleep(6)
                await ws.send(h.chat("still here"))
                while (await next_packet(ws, h.CHAT_MESSAGE)).text != name + b": still here":
                    pass

        asyncio.run(asyncio.wait_for(play("ws://127.0.0.1:%d/" % self.server.port), 4 * h.DEFAULT_TIMEOUT))
        self.server.wait_for("[CHAT] <Walt> still here")

    def test_login_sent_with_the_upgrade_request_is_answered_at_once(self):
        # Nothing more is sent after the one write: the answer may not wait
        # for more data, nor for the login time-out that would close it.
        with h.Client(self.server.port, with_request=h.client_frame(h.login("Pia"))) as pia:
            self.assertEqual(pia.expect(h.LOGIN_ACCEPTED).name, b"Pia")

    def test_chat_in_fragments_with_a_ping_between_arrives_as_one_line(self):
        with h.Client(self.server.port) as ann, h.Client(self.server.port) as bob:
            ann.join("Ann")
            bob.join("Bob")
            ann.wait_chat(b"&eBob joined the game")
            packet = h.chat("hello fragmented world")
            ann.send_frame(packet[:5], h.OPCODE_BINARY, fin=False)
            ann.send_frame(b"are you there", h.OPCODE_PING)
            ann.send_frame(packet[5:12], h.OPCODE_CONTINUATION, fin=False)
            ann.send_frame(packet[12:], h.OPCODE_CONTINUATION)

            # Every frame up to Ann's chat line: the pong of the ping, which
            # came before the last fragment, is among them.
            frames = []
            while True:
                opcode, payload = ann.recv_frame()
                frames.append((opcode, payload))
                if opcode == h.OPCODE_BINARY and payload[:1] == bytes([h.CHAT_MESSAGE]) and \
                        h.parse_packet(payload).text.startswith(b"Ann: "):
                    break
            self.assertIn((h.OPCODE_PONG, b"are you there"), frames)
            self.assertEqual(h.parse_packet(frames[-1][1]).text, b"Ann: hello fragmented world")
            self.assertEqual(bob.wait_packet(h.CHAT_MESSAGE).text, b"Ann: hello fragmented world")
        self.server.wait_for("[CHAT] <Ann> hello fragmented world\n")


class RefusalAtAcceptTest(unittest.TestCase):
    """A connection refused at accept is answered in words a standard client
    reads: its upgrade succeeds, then the close frame gives the code and the
    reason; the log has one line for each refusal."""

    def test_a_standard_client_reads_why_it_was_refused(self):
        async def refusal(uri, source):
            async with websockets.connect(uri, local_addr=(source, 0), open_timeout=h.DEFAULT_TIMEOUT) as ws:
                try:
                    await asyncio.wait_for(ws.recv(), h.DEFAULT_TIMEOUT)
                except websockets.exceptions.ConnectionClosed as closed:
                    return closed.code, closed.reason
            raise AssertionError("a message instead of the close")

        with h.ServerProcess(properties={"max-connections": 1, "max-players": 2}) as server:
            uri = "ws://127.0.0.1:%d/" % server.port
            with h.Client(server.port, source="127.0.5.1") as first, h.Client(server.port, source="127.0.5.2"):
                self.assertEqual(asyncio.run(refusal(uri, "127.0.5.1")), (1008, "Too many connections from this IP"))
                self.assertEqual(asyncio.run(refusal(uri, "127.0.5.3")), (1013, "Server Full"))
                server.wait_for("[NET] Refused a connection from 127.0.5.1: Too many connections from this IP\n")
                server.wait_for("[NET] Refused a connection from 127.0.5.3: Server Full\n")
                # The refused ones cost the player already in nothing.
                first.login("Stays")


if __name__ == "__main__":
    runner.main()
