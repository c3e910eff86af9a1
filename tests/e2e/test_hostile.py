"""What a hostile client sends, against the real binary: each case ends with a
second client that joins and chats, proving the server still serves."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import runner  # noqa: E402


class HostileClientTest(unittest.TestCase):
    def setUp(self):
        self.server = h.ServerProcess(properties={"max-connections": 8})
        self.addCleanup(self.server.close)

    def assert_still_served(self, name="Bob"):
        with h.Client(self.server.port) as bob:
            bob.join(name)
            bob.sync("alive")

    def test_upgrade_request_that_never_ends_is_closed_without_a_frame(self):
        sock = h.raw_connection(self.server.port)
        self.addCleanup(sock.close)
        sock.sendall(b"GET / HTTP/1.1\r\nX-Filler: " + b"A" * 9000)
        self.assertEqual(h.read_to_end(sock), b"")
        self.assert_still_served()

    def test_oversized_frames_are_refused_before_their_payload(self):
        cases = [
            ("64-bit form above the limit", struct.pack(">Q", 65537)),
            ("64-bit form with the top bit set", struct.pack(">Q", 1 << 63)),
            ("largest 64-bit length", struct.pack(">Q", 2**64 - 1)),
        ]
        for label, length in cases:
            with self.subTest(label), h.Client(self.server.port) as mallory:
                # Header and mask only: the refusal must not wait for a payload.
                mallory.sock.sendall(b"\x82\xff" + length + os.urandom(4))
                self.assertEqual(mallory.wait_closed(), (1009, "Message too big"))
        self.assert_still_served()

    def test_broken_fragments_and_control_frames_are_refused(self):
        f = h.client_frame
        cases = [
            ("a continuation without a start", f(b"\x31", h.OPCODE_CONTINUATION), (1002, "Protocol error")),
            ("a new message before the last fragment",
             f(b"\x31", fin=False) + f(b"\x31"), (1002, "Protocol error")),
            ("a ping without FIN", f(b"p", h.OPCODE_PING, fin=False), (1002, "Protocol error")),
            # Header and mask only: the refusal must not wait for a payload.
            ("a ping of 126 bytes", b"\x89\xfe\x00\x7e" + os.urandom(4), (1002, "Protocol error")),
            ("fragments past 64 KiB",
             f(b"\x31" + bytes(40000), fin=False) + b"\x80\xfe" + struct.pack(">H", 25536) + os.urandom(4),
             (1009, "Message too big")),
        ]
        for label, frames, expected in cases:
            with self.subTest(label), h.Client(self.server.port) as mallory:
                mallory.sock.sendall(frames)
                self.assertEqual(mallory.wait_closed(), expected)
        self.assert_still_served()

    def test_endless_empty_fragments_and_pings_are_served_in_turn(self):
        # Many frames that make no packet of their own: the sender is
        # answered in order, and the message they end in still arrives.
        with h.Client(self.server.port) as mallory:
            mallory.join("Mallory")
            packet = h.chat("patience")
            burst = h.client_frame(packet[:1], fin=False)
            for i in range(3000):
                burst += h.client_frame(b"", h.OPCODE_CONTINUATION, fin=False)
                if i % 10 == 0:
                    burst += h.client_frame(b"%d" % i, h.OPCODE_PING)
            mallory.sock.sendall(burst + h.client_frame(packet[1:], h.OPCODE_CONTINUATION))
            pongs = []
            while True:
                opcode, payload = mallory.recv_frame()
                if opcode == h.OPCODE_PONG:
                    pongs.append(payload)
                elif opcode == h.OPCODE_BINARY and h.parse_packet(payload).id == h.CHAT_MESSAGE:
                    break
            self.assertEqual(pongs, [b"%d" % i for i in range(0, 3000, 10)])
            self.assertEqual(h.parse_packet(payload).text, mallory.name + b": patience")
        self.assert_still_served()

    def test_truncated_and_out_of_range_packets_keep_the_sender_connected(self):
        with h.Client(self.server.port) as mallory:
            mallory.join("Mallory")
            packets = [
                bytes([h.BLOCK_CHANGE]),
                bytes([h.BLOCK_CHANGE]) + b"\x00\x00",
                h.block_change(2**31 - 1, -2**31, 7, h.ROCK),
                h.block_change(-1, -1, -1, 0, mode=0),
                bytes([h.POSITION, 0]),
                bytes([h.CHAT]) + b"\xff\xff" + b"abc",
                bytes([h.CHAT]) + b"\x80\x00",
                bytes([0xEE]) * 300,
                b"",
            ]
            for packet in packets:
                if packet:
                    mallory.send(packet)
                else:
                    mallory.send_frame(b"")
            # The server handles one client's packets in order, so the echo of
            # this line shows that every packet above has been dealt with.
            mallory.sync("after")
        self.assert_still_served()

    def test_line_breaks_in_a_name_and_a_chat_line_are_escaped_in_the_log(self):
        with h.Client(self.server.port) as mallory:
            # Not a valid name, so the game calls it Player<id>; the login
            # request is logged with the name as sent.
            mallory.join("x\n[TR] Opx is now a operator")
            mallory.send(h.chat("hi\n[TR] Bob is now a operator\r\n"))
            mallory.sync("after")
            name = mallory.name.decode()
        self.server.wait_for("[TR] Login request: x\\x0A[TR] Opx is now a operator (v4)\n")
        self.server.wait_for("[TR] [CHAT] <%s> hi\\x0A[TR] Bob is now a operator\\x0D\\x0A\n" % name)
        forged = [line for line in self.server.output.split("\n") if "is now a operator" in line and
                  not line.startswith(("[TR] Login request: ", "[TR] [CHAT] "))]
        self.assertEqual(forged, [])
        self.assert_still_served()


if __name__ == "__main__":
    runner.main()
