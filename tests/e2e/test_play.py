"""The server's play relay end to end: the real binary on loopback, a raw
WebSocket client, verify-names off (the session verification has tests of
its own)."""

import gzip
import struct
import sys
import os
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import runner  # noqa: E402


# A level whose cells only hold ids that never change on their own (rock,
# cobblestone, planks and ids without a tile behaviour), so what the server
# sends can be compared byte for byte with the file.
W, D, H = 24, 16, 12
UNBREAKABLE_CELL = (5, 3, 5)


def fill(x, y, z):
    if (x, y, z) == UNBREAKABLE_CELL:
        return h.UNBREAKABLE
    if y < 4:
        return (h.ROCK, 4, 5, 42, 200, 255)[(x + 2 * z + 3 * y) % 6]
    return 0


LEVEL = h.make_level(W, D, H, spawn=(7, -100, 9, 3), fill=fill)
BLOCKS = h.parse_level(LEVEL)[4]


def wait_added(client, name):
    """Reads up to the ADD_PLAYER that announces `name`."""
    while True:
        p = client.wait_packet(h.ADD_PLAYER)
        if p.name == name:
            return p


class PlayTest(unittest.TestCase):
    def setUp(self):
        # Room for the six connections of the slot-order test from one address.
        self.server = h.ServerProcess(level=LEVEL, files=self.files(), properties={"max-connections": 8})
        self.addCleanup(self.server.close)
        self.clients = []

    def files(self):
        return {"admins.txt": "Op\n"}

    def connect(self):
        c = h.Client(self.server.port)
        self.clients.append(c)
        self.addCleanup(c.close)
        return c

    def joined(self, name):
        c = self.connect()
        c.join(name)
        return c

    def restart(self, **kwargs):
        """Replaces the server of setUp with one started with these
        arguments, closed at clean-up like the first."""
        self.server.close()
        self.server = h.ServerProcess(**kwargs)
        self.addCleanup(self.server.close)

    def test_server_info_on_connect(self):
        self.restart(level=LEVEL, properties={"server-name": "A", "motd": ""})
        c = self.connect()
        self.assertEqual(c.info.raw, bytes([0x11, 0x04, 0x00, 0x01, 0x41, 0x00, 0x00]))

    def test_names_are_replaced_when_verification_is_off(self):
        cases = [
            (b"", None),
            (b"Valid_Name_16chr", b"Valid_Name_16chr"),
            (b"Seventeen_chars_x", None),
            (b"with blank", None),
            (b"with-hyphen", None),
            (b"caf\xc3\xa9", None),
            (b"a", b"a"),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                c = self.connect()
                accepted = c.login(name)
                want = expected if expected is not None else b"Player%d" % accepted.client_id
                self.assertEqual(accepted.name, want)
                c.close()

    def test_add_player_exchange_in_slot_order(self):
        slots = [self.connect() for _ in range(6)]
        self.assertEqual(sorted(c.info is not None for c in slots), [True] * 6)
        two, waiting, newcomer, five = slots[2], slots[1], slots[3], slots[5]
        two.join("Two")
        two.send(h.position(1.0, 2.0, 3.0, 45.0, -10.0))
        two.sync()
        five.join("Five")
        waiting.login("Waiting")  # logged in, but without the level
        self.assertEqual([waiting.expect(h.ADD_PLAYER).name for _ in range(2)], [b"Two", b"Five"])

        newcomer.send(h.login("Three"))
        accepted = newcomer.expect(h.LOGIN_ACCEPTED)
        self.assertEqual((accepted.client_id, accepted.name), (3, b"Three"))
        self.assertEqual((two.client_id, five.client_id), (2, 5))
        first = newcomer.expect(h.ADD_PLAYER)
        second = newcomer.expect(h.ADD_PLAYER)
        self.assertEqual([(first.client_id, first.name), (second.client_id, second.name)],
                         [(two.client_id, b"Two"), (five.client_id, b"Five")])
        self.assertEqual((first.x, first.y, first.z, first.yaw, first.pitch), (1.0, 2.0, 3.0, 45.0, -10.0))
        # The newcomer announced to those with the level, at the spawn.
        for other in (two, five):
            added = wait_added(other, b"Three")
            self.assertEqual(added.client_id, 3)
            self.assertEqual((added.x, added.y, added.z, added.yaw, added.pitch), (7.0, -100.0, 9.0, 0.0, 0.0))
        # The player without the level took part in neither exchange.
        waiting.send(h.request_level())
        self.assertEqual(waiting.next_packet().id, h.LEVEL_DATA)

    def test_level_data_is_the_gzip_stream_of_the_level_blocks(self):
        c = self.connect()
        c.login("Reader")
        for attempt in range(2):  # a repeated request sends the whole level again
            with self.subTest(attempt=attempt):
                level, before = c.get_level()
                self.assertEqual(before, [])
                self.assertEqual((level.width, level.depth, level.height), (W, D, H))
                self.assertEqual(level.raw[1:7], struct.pack(">HHH", W, D, H))
                self.assertEqual(level.length, len(level.stream))
                self.assertEqual(level.stream[:10], bytes.fromhex("1f8b0800000000000003"))
                self.assertEqual(level.stream[-4:], struct.pack("<I", W * D * H))
                self.assertEqual(gzip.decompress(level.stream), BLOCKS)
        self.server.wait_for("[TR] Compressing level data...\n\n", count=2)
        self.server.wait_for("[TR] Sent level data (%d bytes compressed)\n" % level.length, count=2)

    def test_spawn_position_and_join_line(self):
        alice = self.joined("Alice")
        self.assertEqual(alice.spawn.raw, bytes.fromhex("23" "00000007" "ff9c" "00000009" "00000003"))

        bob = self.connect()
        bob.login("Bob")
        bob.expect(h.ADD_PLAYER)
        wait_added(alice, b"Bob")
        # Before its level: the spawn, and a join line that names the
        # player but does not reach the requester.
        bob.send(h.request_spawn())
        self.assertEqual(bob.expect(h.SPAWN_POSITION).y, -100)
        self.assertEqual(alice.expect(h.CHAT_MESSAGE).text, b"&eBob joined the game")
        bob.send(h.request_level())
        self.assertEqual(bob.next_packet().id, h.LEVEL_DATA)
        # After it: everyone with the level, the requester included.
        bob.send(h.request_spawn())
        self.assertEqual(bob.expect(h.SPAWN_POSITION).raw, alice.spawn.raw)
        self.assertEqual(bob.expect(h.CHAT_MESSAGE).text, b"&eBob joined the game")
        self.assertEqual(alice.expect(h.CHAT_MESSAGE).text, b"&eBob joined the game")

    def test_spawn_y_goes_out_as_its_low_16_bits(self):
        self.restart(level=h.make_level(spawn=(1, 65636, 2, -7)))
        c = self.connect()
        c.join("Alice")
        self.assertEqual((c.spawn.x, c.spawn.y, c.spawn.z, c.spawn.rot), (1, 100, 2, -7))

    def test_block_changes_reach_everyone_with_the_level(self):
        alice = self.joined("Alice")
        bob = self.joined("Bob")
        alice.wait_packet(h.ADD_PLAYER)
        alice.until_chat(b"&eBob joined the game")
        waiting = self.connect()
        waiting.login("Waiting")
        for who in (alice, bob):
            wait_added(who, b"Waiting")

        cases = [
            ("place glass", h.block_change(3, 6, 3, h.GLASS, 1), (3, 6, 3, h.GLASS)),
            ("mode 0 clears", h.block_change(3, 6, 3, h.GLASS, 0), (3, 6, 3, 0)),
            ("id without behaviour", h.block_change(4, 6, 4, 99, 1), (4, 6, 4, 99)),
            ("other mode clears", h.block_change(4, 6, 4, 99, 2), (4, 6, 4, 0)),
            ("missing mode clears", h.block_change(1, 1, 1, 0, 0)[:-1], (1, 1, 1, 0)),
        ]
        for name, packet, expected in cases:
            with self.subTest(name):
                alice.send(packet)
                for who in (alice, bob):
                    update = who.expect(h.BLOCK_UPDATE)
                    self.assertEqual((update.x, update.y, update.z, update.tile), expected)
        # Outside the level nothing changes and nothing is sent.
        alice.send(h.block_change(W, 1, 1, h.GLASS))
        alice.send(h.block_change(-1, 1, 1, h.GLASS))
        own, others = alice.sync(others=[bob])
        self.assertEqual(own, [])
        self.assertEqual(others[0][1], [])
        # The player without the level heard none of it, yet the level it
        # gets has it: the image, then the changes made since it.
        level, before = waiting.get_level()
        self.assertEqual([(p.id, p.name) for p in before], [(h.ADD_PLAYER, b"Alice"), (h.ADD_PLAYER, b"Bob")])
        blocks = bytearray(gzip.decompress(level.stream))
        parsed = (W, D, H)
        after, _ = waiting.sync()
        updates = [p for p in after if p.id == h.BLOCK_UPDATE]
        self.assertEqual([(u.x, u.y, u.z, u.tile) for u in updates], [expected for _, _, expected in cases])
        h.apply_updates(blocks, updates, W, D)
        self.assertEqual(blocks[h.block_index(parsed, 1, 1, 1)], 0)
        self.assertEqual(blocks[h.block_index(parsed, 4, 6, 4)], 0)
        self.assertEqual(blocks[h.block_index(parsed, 3, 6, 3)], 0)

    def test_unbreakable_cell_is_kept_from_non_operators(self):
        x, y, z = UNBREAKABLE_CELL
        alice = self.joined("Alice")
        op = self.joined("Op")
        alice.until_chat(b"&eOp joined the game")
        for packet in (h.block_change(x, y, z, 0, 0), h.block_change(x, y, z, h.GLASS, 1)):
            alice.send(packet)
        own, others = alice.sync(others=[op])
        # The sender, which shows its change already, is told what the cell
        # still holds; nobody else hears of it.
        self.assertEqual([(p.id, p.x, p.y, p.z, p.tile) for p in own],
                         [(h.BLOCK_UPDATE, x, y, z, h.UNBREAKABLE)] * 2)
        self.assertEqual(others[0][1], [])
        level, _ = alice.get_level()
        self.assertEqual(gzip.decompress(level.stream)[h.block_index((W, D, H), x, y, z)], h.UNBREAKABLE)
        # An operator breaks it, and everyone with the level hears of it.
        op.send(h.block_change(x, y, z, 0, 0))
        for who in (op, alice):
            update = who.expect(h.BLOCK_UPDATE)
            self.assertEqual((update.x, update.y, update.z, update.tile), (x, y, z, 0))

    def test_positions_go_to_the_others_only_with_their_bits_intact(self):
        alice = self.joined("Alice")
        bob = self.joined("Bob")
        alice.until_chat(b"&eBob joined the game")
        cases = [
            ("plain", h.POSITION, (0x3F800000, 0x40000000, 0xC0400000, 0x42340000, 0x00000000)),
            ("NaN payloads", h.POSITION, (0x7FC00001, 0x7F800001, 0xFFBADBAD, 0x7FFFFFFF, 0x80000000)),
            ("id 0x21", h.PLAYER_POSITION, (0x7F800000, 0xFF800000, 0x00000001, 0x3F000000, 0x12345678)),
        ]
        for name, packet_id, bits in cases:
            with self.subTest(name):
                alice.send(h.position_bits(bits, packet_id))
                relay = bob.expect(h.PLAYER_POSITION)
                self.assertEqual((relay.client_id, relay.kind, relay.bits),
                                 (alice.client_id, h.POSITION_RELAY, bits))
        own, _ = alice.sync()
        self.assertEqual(own, [])
        # The last position is stored: a newcomer's ADD_PLAYER carries it.
        carol = self.connect()
        carol.login("Carol")
        added = {p.client_id: p for p in (carol.expect(h.ADD_PLAYER), carol.expect(h.ADD_PLAYER))}
        a = added[alice.client_id]
        self.assertEqual(a.raw[-20:], struct.pack(">IIIII", *cases[-1][2]))

    def test_short_position_stores_missing_values_as_zero(self):
        alice = self.joined("Alice")
        bob = self.joined("Bob")
        alice.until_chat(b"&eBob joined the game")
        alice.send(bytes([h.POSITION, 0, 0]) + struct.pack(">ff", 1.5, 2.5))
        relay = bob.expect(h.PLAYER_POSITION)
        self.assertEqual((relay.x, relay.y, relay.z, relay.yaw, relay.pitch), (1.5, 2.5, 0.0, 0.0, 0.0))

    def test_chat_is_relayed_to_everyone_with_the_level_and_logged(self):
        alice = self.joined("Alice")
        bob = self.joined("Bob")
        alice.until_chat(b"&eBob joined the game")
        waiting = self.connect()
        waiting.login("Waiting")
        alice.send(h.chat("hello"))
        for who in (alice, bob):
            self.assertEqual(who.wait_packet(h.CHAT_MESSAGE).text, b"Alice: hello")
        self.server.wait_for("[TR] [CHAT] <Alice> hello\n")
        # A player without the level: logged and relayed, not echoed.
        waiting.send(h.chat("from afar"))
        self.assertEqual(bob.wait_packet(h.CHAT_MESSAGE).text, b"Waiting: from afar")
        self.server.wait_for("[TR] [CHAT] <Waiting> from afar\n")
        _, before = waiting.get_level()
        self.assertEqual([(p.id, p.name) for p in before], [(h.ADD_PLAYER, b"Alice"), (h.ADD_PLAYER, b"Bob")])

    def test_packets_before_login_are_ignored(self):
        alice = self.joined("Alice")
        early = self.connect()
        start = self.server.mark()
        for packet in (h.block_change(3, 6, 3, h.GLASS), h.block_change(*UNBREAKABLE_CELL, 0, 0),
                       h.position(1, 2, 3), h.chat("too early"), h.request_level(), h.request_spawn()):
            early.send(packet)
        # LOGIN_ACCEPTED comes first: the requests before it got no answer;
        # and what the early packets caused for others would reach Alice
        # before the newcomer's ADD_PLAYER.
        accepted = early.login("Late")
        self.assertEqual(accepted.name, b"Late")
        before = []
        alice.wait_packet(h.ADD_PLAYER, skipped=before)
        self.assertEqual(before, [])
        level, before = early.get_level()
        self.assertEqual([(p.id, p.name) for p in before], [(h.ADD_PLAYER, b"Alice")])
        self.assertEqual(gzip.decompress(level.stream), BLOCKS)
        self.assertNotIn("too early", self.server.output[start:])
        # The level can arrive before the output reader has taken the line
        # that preceded it; a compression for the early request would have
        # come before this one.
        self.server.wait_for("Compressing level data", start=start)
        self.assertEqual(self.server.count("Compressing level data", start), 1)

    def test_unknown_ids_are_logged_and_the_connection_kept(self):
        alice = self.joined("Alice")
        ids = (0x03, 0x10, 0x11, 0x12, 0x17, 0x20, 0x22, 0x23, 0x30, 0x32, 0xFF)
        # One connection has only its first few such lines written in full
        # (Alice's level request took two), so the ids are spread over three;
        # the two others have not logged in.
        early = [self.connect(), self.connect()]
        for client, chunk in ((alice, ids[:3]), (early[0], ids[3:7]), (early[1], ids[7:])):
            for pid in chunk:
                with self.subTest(pid=pid):
                    client.send(bytes([pid, 1, 2, 3]))
                    self.server.wait_for("[WARNING] Unhandled packet 0x%02X\n" % pid)
        own, _ = alice.sync()
        self.assertEqual(own, [])
        for i, client in enumerate(early):
            self.assertEqual(client.login("Late%d" % i).name, b"Late%d" % i)
        self.assertNotIn("Held back", self.server.output)

    def test_leaving_player_is_announced_to_those_with_the_level(self):
        alice = self.joined("Alice")
        bob = self.joined("Bob")
        alice.until_chat(b"&eBob joined the game")
        waiting = self.connect()
        waiting.login("Waiting")
        wait_added(alice, b"Waiting")
        # Without the level: no line and nothing logged, but those told of
        # its arrival are told of its departure.
        waiting.close()
        self.assertEqual(alice.expect(h.REMOVE_PLAYER).client_id, waiting.client_id)
        bob.close()
        removed = alice.expect(h.REMOVE_PLAYER)
        self.assertEqual(removed.client_id, bob.client_id)
        self.assertEqual(alice.expect(h.CHAT_MESSAGE).text, b"&eBob left the game")
        self.server.wait_for("[TR] Bob left the game.\n")
        self.assertNotIn("Waiting left the game", self.server.output)
        own, _ = alice.sync()
        self.assertEqual(own, [])


if __name__ == "__main__":
    runner.main()
