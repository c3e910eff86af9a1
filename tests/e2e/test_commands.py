"""Slash commands typed in chat, through the real server binary."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from admin_support import chats, command, player, players_on_own_server, refused_login, settle  # noqa: E402
import runner  # noqa: E402

REFUSAL = b"&e&cYou cannot use this command."


class CommandTest(unittest.TestCase):
    """Each test runs its own server in which "Op" is listed as an operator;
    Op joins first, then Bob."""

    def setUp(self):
        self.server, self.op, self.bob = players_on_own_server(self, "Op", "Bob", files={"admins.txt": "Op\n"})

    def test_say_sends_the_words_to_everyone_with_the_level(self):
        for word in ("/say", "/broadcast"):
            with self.subTest(word=word):
                own, (bobs,) = command(self.op, word + "   hello \t world  ", [self.bob])
                self.assertEqual(chats(own), [b"&ehello world "])
                self.assertEqual(chats(bobs), [b"&ehello world "])

    def test_kick_closes_with_the_reason_and_notifies_the_issuer(self):
        own, _ = command(self.op, "/kick Bob")
        self.assertEqual(self.bob.wait_closed(), (1000, "Kicked from server"))
        self.assertEqual([p.id for p in own][:1], [harness.REMOVE_PLAYER])
        self.assertEqual(chats(own), [b"&eBob left the game", b"&eBob was kicked"])

    def test_kick_with_a_reason(self):
        own, _ = command(self.op, "/kick Bob griefing")
        self.assertEqual(self.bob.wait_closed(), (1000, "griefing"))
        self.assertEqual(chats(own), [b"&eBob left the game", b"&eBob was kicked", b"&eReason: griefing"])

    def test_kick_of_nobody_connected_fails(self):
        for text, reply in (("/kick bob", b"&e&cbob cannot be kicked"),
                            ("/kick Ghost why", b"&e&cGhost cannot be kicked")):
            with self.subTest(text=text):
                own, (bobs,) = command(self.op, text, [self.bob])
                self.assertEqual(chats(own), [reply])
                self.assertEqual(chats(bobs), [])

    def test_ban_records_the_name_and_refuses_its_next_login(self):
        own, _ = command(self.op, "/ban Bob")
        self.assertEqual(self.bob.wait_closed(), (1000, "Banned from server"))
        self.assertEqual(chats(own), [b"&eBob left the game", b"&eBob was banned"])
        self.assertEqual(self.server.wait_file("banned.txt", b"Bob\n"), b"Bob\n")
        self.assertEqual(self.server.read_file("banned-ip.txt"), b"")

        self.assertEqual(refused_login(self.server, "Bob"), (1008, "Banned!"))
        # Another letter case is another name.
        with player(self.server, "bob") as other:
            self.assertEqual(other.name, b"bob")
        self.op.wait_chat(b"&ebob left the game")

        own, _ = command(self.op, "/ban Ghost")
        self.assertEqual(chats(own), [b"&e&cGhost is already banned or has a bad username"])
        self.assertEqual(self.server.read_file("banned.txt"), b"Bob\n")

    def test_op_and_deop_change_rights_and_tell_the_player(self):
        # Steps in order: who types what, the chat lines the typist and the
        # other player get, and admins.txt afterwards (None: not looked at).
        op, bob = self.op, self.bob
        steps = [
            (op, "/op Bob", [b"&eBob is now a operator"], [b"You are now a operator"], b"Op\nBob\n"),
            (bob, "/solid", [b"&eNow placing unbreakable stone"], [], None),
            (op, "/op Bob", [b"&e&cBob is already a operator"], [], None),
            (op, "/deop Bob", [b"&eBob was deopped"], [b"You are no longer an operator"], b"Op\n"),
            (bob, "/solid", [REFUSAL], [], None),
            (op, "/deop Bob", [b"&e&cBob is not an operator"], [], None),
            # A name nobody plays under is listed all the same, with no notice.
            (op, "/op Carol", [b"&eCarol is now a operator"], [], b"Op\nCarol\n"),
        ]
        for step, (issuer, text, own_chats, other_chats, admins) in enumerate(steps):
            with self.subTest(step=step, text=text):
                own, (others,) = command(issuer, text, [bob if issuer is op else op])
                self.assertEqual(chats(own), own_chats)
                self.assertEqual(chats(others), other_chats)
                if admins is not None:
                    self.assertEqual(self.server.wait_file("admins.txt", admins), admins)

    def test_solid_makes_rock_placed_by_an_operator_unbreakable(self):
        def place(client, x):
            client.send(harness.block_change(x, 6, 3, harness.ROCK))
            own, others = client.sync("placed", [self.bob if client is self.op else self.op])
            updates = [p for p in own if p.id == harness.BLOCK_UPDATE]
            self.assertEqual([(p.x, p.y, p.z) for p in updates], [(x, 6, 3)])
            other_updates = [p for p in others[0][1] if p.id == harness.BLOCK_UPDATE]
            self.assertEqual([p.tile for p in other_updates], [updates[0].tile])
            return updates[0].tile

        own, _ = command(self.op, "/solid")
        self.assertEqual(chats(own), [b"&eNow placing unbreakable stone"])
        self.assertEqual(place(self.op, 1), harness.UNBREAKABLE)
        self.assertEqual(place(self.bob, 2), harness.ROCK)
        own, _ = command(self.op, "/solid")
        self.assertEqual(chats(own), [b"&eNow placing normal stone"])
        self.assertEqual(place(self.op, 3), harness.ROCK)

    def test_setspawn_truncates_toward_zero_and_resends_every_spawn(self):
        self.op.send(harness.position(-3.7, 5.9, 10.2, 90.6, 12.0))
        own, (bobs,) = command(self.op, "/setspawn", [self.bob])

        def spawn_road(packets):
            return [(p.x, p.y, p.z, p.rot) if p.id == harness.SPAWN_POSITION else p.text
                    for p in packets if p.id in (harness.SPAWN_POSITION, harness.CHAT_MESSAGE)]

        spawn = (-3, 5, 10, 90)
        join = {self.op.client_id: b"&eOp joined the game", self.bob.client_id: b"&eBob joined the game"}
        expected = {self.op: [], self.bob: []}
        for client_id in sorted(join):
            for client in (self.op, self.bob):
                if client.client_id == client_id:
                    expected[client].append(spawn)
                expected[client].append(join[client_id])
        self.assertEqual(spawn_road(own), expected[self.op] + [b"&eNew spawn position set to -3, 5, 10"])
        self.assertEqual(spawn_road(bobs), expected[self.bob])

        # A newcomer gets the new spawn too.
        with player(self.server, "Carol") as carol:
            self.assertEqual((carol.spawn.x, carol.spawn.y, carol.spawn.z, carol.spawn.rot), spawn)

    def test_setspawn_from_a_position_beyond_the_integers_keeps_the_server_running(self):
        nan, huge, minus_huge = 0x7FC00000, struct.unpack(">I", struct.pack(">f", 1e30))[0], \
            struct.unpack(">I", struct.pack(">f", -1e30))[0]
        self.op.send(harness.position_bits((nan, huge, minus_huge, nan, 0)))
        own, _ = command(self.op, "/setspawn")
        self.assertEqual(chats(own)[-1], b"&eNew spawn position set to 0, 2147483647, -2147483648")
        spawns = [p for p in own if p.id == harness.SPAWN_POSITION]
        self.assertEqual([(p.x, p.z, p.rot) for p in spawns], [(0, -2147483648, 0)])
        # The server still serves everyone.
        settle(self.bob, self.op)

    def test_teleport_sends_the_targets_position_to_the_issuer_alone(self):
        self.bob.send(harness.position(1.5, 6.25, -2.75, 45.0, 10.0))
        settle(self.bob, self.op)
        for word in ("/tp", "/teleport"):
            with self.subTest(word=word):
                own, (bobs,) = command(self.op, word + " Bob", [self.bob])
                moves = [p for p in own if p.id == harness.PLAYER_POSITION]
                self.assertEqual(len(moves), 1)
                move = moves[0]
                self.assertEqual(len(move.raw), 23)
                self.assertEqual((move.client_id, move.kind), (self.op.client_id, harness.POSITION_TELEPORT))
                self.assertEqual((move.x, move.y, move.z, move.yaw, move.pitch), (1.5, 6.25, -2.75, 45.0, 10.0))
                self.assertEqual(chats(own), [b"&eTeleporting to Bob"])
                self.assertEqual([p for p in bobs if p.id == harness.PLAYER_POSITION], [])
        # Any player may teleport; an unknown name is answered privately.
        own, _ = command(self.bob, "/tp Ghost")
        self.assertEqual(chats(own), [b"&eUnknown player Ghost"])
        own, _ = command(self.bob, "/tp Op")
        self.assertEqual([p.kind for p in own if p.id == harness.PLAYER_POSITION], [harness.POSITION_TELEPORT])

    def test_player_who_is_not_an_operator_is_refused_or_relayed(self):
        for text in ("/ban Op", "/banip Op", "/kick Op", "/kick Op why", "/op Bob", "/deop Op", "/solid"):
            with self.subTest(text=text):
                own, (ops,) = command(self.bob, text, [self.op])
                self.assertEqual(chats(own), [REFUSAL])
                self.assertEqual(chats(ops), [])
        for text in ("/say hi there", "/broadcast hi", "/setspawn"):
            with self.subTest(text=text):
                own, (ops,) = command(self.bob, text, [self.op])
                relay = b"Bob: " + text.encode()
                self.assertEqual(chats(own), [relay])
                self.assertEqual(chats(ops), [relay])
        self.assertEqual(self.server.read_file("banned.txt"), b"")
        self.assertEqual(self.server.read_file("admins.txt"), b"Op\n")

    def test_wrong_token_counts_and_unknown_words_are_relayed_as_chat(self):
        for text in ("/ban", "/ban Bob Carol", "/kick Bob two words", "/say", "/tp", "/tp Bob Op",
                     "/setspawn now", "/solid x", "/SOLID", "/solidx", "/op", ""):
            with self.subTest(text=text):
                own, (bobs,) = command(self.op, text, [self.bob])
                relay = b"Op: " + text.encode()
                self.assertEqual(chats(own), [relay])
                self.assertEqual(chats(bobs), [relay])
        self.assertEqual(self.server.read_file("banned.txt"), b"")


class BanIpTest(unittest.TestCase):
    """Bob plays from another loopback address, 127.0.0.2."""

    def setUp(self):
        self.server, self.op, self.bob = players_on_own_server(self, "Op", "Bob", files={"admins.txt": "Op\n"},
                                                               second_source="127.0.0.2")

    def test_banip_records_the_address_and_refuses_only_that_address(self):
        own, _ = command(self.op, "/banip Bob")
        self.assertEqual(self.bob.wait_closed(), (1000, "Banned from server"))
        self.assertEqual(chats(own), [b"&eBob left the game", b"&eBob banned by ip"])
        self.assertEqual(self.server.wait_file("banned-ip.txt", b"127.0.0.2\n"), b"127.0.0.2\n")
        self.assertEqual(self.server.read_file("banned.txt"), b"")

        self.assertEqual(refused_login(self.server, "Carol", source="127.0.0.2"), (1008, "Banned!"))
        # Bob's name is not banned, and another address is served.
        with player(self.server, "Bob", source="127.0.0.3") as again:
            self.assertEqual(again.name, b"Bob")
            self.op.wait_chat(b"&eBob joined the game")
            own, _ = command(self.op, "/banip Ghost")
            self.assertEqual(chats(own), [b"&e&cGhost is already banned by ip or has a bad username"])
        self.assertEqual(self.server.read_file("banned-ip.txt"), b"127.0.0.2\n")


if __name__ == "__main__":
    runner.main()
