"""Commands typed at the server console (standard input) and the list files
as the running server keeps them."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from admin_support import chats, player, players_on_own_server, refused_login  # noqa: E402
import runner  # noqa: E402


# Lines of the heartbeat and the periodic level saves, which may fall
# anywhere.
BACKGROUND_LINES = re.compile(
    r"\[TR\] Level save thread started\.\n|\[TR\] Saving level\.\.\.\n\n|"
    r"\[ERROR\] CURL \(post\) error: [^\n]*\n|\[TR\] Heartbeat sent successfully\.\n")


class ConsoleTest(unittest.TestCase):
    """Alice joins first and so holds slot 0, the slot that the console's
    notices go to; Bob joins second."""

    def setUp(self):
        self.server, self.alice, self.bob = players_on_own_server(self, "Alice", "Bob")
        self.assertEqual((self.alice.client_id, self.bob.client_id), (0, 1))

    def console(self, line):
        """Types a line, then a marker command ("/op" of a fresh name) whose
        reply shows in the log once the line has run; returns the log written
        in between."""
        start = self.server.mark()
        self.server.console(line)
        marker = "console-%s" % os.urandom(4).hex()
        self.previous_marker = marker
        self.server.console("/op " + marker)
        end = self.server.wait_for("[TR] %s is now a operator" % marker, start=start)
        log = self.server.output[start:end]
        log = log[:log.rindex("[TR] %s" % marker)]
        # The chat log of the players' own traffic may still be on its way
        # when the mark is taken, and the heartbeat and the level saves
        # log on their own schedule (their first lines come at start, when a
        # loaded machine may not have run them yet); none of it is part of
        # the console's answer.
        log = re.sub(r"\[TR\] \[CHAT\] <[^>\n]*> [^\n]*\n", "", log)
        return BACKGROUND_LINES.sub("", log)

    def test_say_reaches_every_player_and_logs_nothing(self):
        self.assertEqual(self.console("/say hello   from the console"), "")
        own, ((_, bobs),) = self.alice.sync("after", [self.bob])
        self.assertEqual(chats(own), [b"&ehello from the console "])
        self.assertEqual(chats(bobs), [b"&ehello from the console "])

    def test_kick_sends_its_notices_to_the_player_in_slot_0(self):
        log = self.console("/kick Bob away")
        self.assertEqual(self.bob.wait_closed(), (1000, "away"))
        self.assertNotIn("[ERROR]", log)
        own, _ = self.alice.sync("after")
        self.assertEqual(chats(own), [b"&eBob left the game", b"&eBob was kicked", b"&eReason: away"])

    def test_kick_reason_too_long_for_a_close_frame_is_cut(self):
        # A close frame carries at most 123 bytes of reason; the kick still
        # happens and the notice names the whole reason.
        reason = "\u00e9" * 10000  # two bytes each, so a cut inside one would be no UTF-8
        self.console("/kick Bob " + reason)
        self.assertEqual(self.bob.wait_closed(), (1000, "\u00e9" * 61))
        own, _ = self.alice.sync("after")
        self.assertIn(("&eReason: " + reason).encode(), chats(own))

    def test_kick_of_the_player_in_slot_0_leaves_the_notices_undelivered(self):
        self.console("/kick Alice")
        self.assertEqual(self.alice.wait_closed(), (1000, "Kicked from server"))
        own, _ = self.bob.sync("after")
        self.assertEqual(chats(own), [b"&eAlice left the game"])

    def test_ban_and_op_from_the_console_log_their_replies(self):
        self.assertEqual(self.console("/ban Bob"), "[TR] Bob left the game.\n[TR] Bob was banned")
        self.assertEqual(self.bob.wait_closed(), (1000, "Banned from server"))
        self.assertEqual(self.server.wait_file("banned.txt", b"Bob\n"), b"Bob\n")
        self.assertEqual(self.console("/ban Ghost"), "[TR] &cGhost is already banned or has a bad username")
        self.assertEqual(self.console("  /op\tAlice  "), "[TR] Alice is now a operator")
        self.assertIn(b"Alice", self.server.wait_file("admins.txt", lambda content: b"Alice" in content.split(b"\n"))
                      .split(b"\n"))
        # The console needs no operator entry of its own for /solid.
        self.assertEqual(self.console("/solid"), "[TR] Now placing unbreakable stone")

    def test_setspawn_is_refused_and_the_previous_reply_logged_again(self):
        self.console("/solid")
        previous = self.previous_marker
        log = self.console("/setspawn")
        self.assertEqual(log, "[TR] Can't set spawn from console!\n[TR] %s is now a operator" % previous)
        own, _ = self.alice.sync("after")
        self.assertEqual([p for p in own if p.id == harness.SPAWN_POSITION], [])

    def test_teleport_is_refused_and_then_unknown(self):
        for line in ("/tp Alice", "/teleport Alice"):
            with self.subTest(line=line):
                log = self.console(line)
                self.assertEqual(log, "[TR] Can't teleport from console!\n[ERROR] Unknown command %s\n" % line)
        own, _ = self.alice.sync("after")
        self.assertEqual([p for p in own if p.id == harness.PLAYER_POSITION], [])

    def test_lines_that_are_no_command_are_unknown(self):
        for line in ("/say", "/SAY hi", "hello", "/ban a b", "/kick", "Stop", "stop now", "\v"):
            with self.subTest(line=line):
                # The log writes control characters escaped, the vertical tab as \x0B.
                logged = line.replace("\v", "\\x0B")
                self.assertEqual(self.console(line), "[ERROR] Unknown command %s\n" % logged)


class ListFileTest(unittest.TestCase):
    """The list files as a started server reads and rewrites them."""

    def test_start_rewrites_the_lists_and_creates_a_missing_one(self):
        with harness.ServerProcess(files={"admins.txt": "# operators\n\n  Alice  \nBob\r\n   ",
                                          "banned.txt": "Mallory\n"}) as server:
            self.assertIn("[WARNING] File banned-ip.txt not found, creating default...\n", server.output)
            self.assertIn("[TR] Loaded admins.txt\n", server.output)
            self.assertIn("[TR] Loaded banned.txt\n", server.output)
            self.assertEqual(server.read_file("admins.txt"), b"Alice\nBob\n   \n")
            self.assertEqual(server.read_file("banned.txt"), b"Mallory\n")
            self.assertEqual(server.read_file("banned-ip.txt"), b"")

            # A listed operator has no rights before the level is sent.
            alice = harness.Client(server.port)
            with alice:
                alice.login("Alice")
                alice.send(harness.chat("/solid"))
                level, before = alice.get_level()
                self.assertEqual([p for p in before if p.id == harness.CHAT_MESSAGE], [])
                alice.send(harness.request_spawn())
                alice.wait_chat(b"&eAlice joined the game")
                own, _ = alice.sync("after")
                self.assertEqual(chats(own), [])
                alice.send(harness.chat("/solid"))
                alice.wait_chat(b"&eNow placing unbreakable stone")

            self.assertEqual(refused_login(server, "Mallory"), (1008, "Banned!"))

    def test_deop_of_a_name_listed_twice_leaves_it_an_operator(self):
        with harness.ServerProcess(files={"admins.txt": "Alice\nAlice\n"}) as server:
            with player(server, "Alice") as alice:
                server.console("/deop Alice")
                alice.wait_chat(b"You are no longer an operator")
                self.assertEqual(server.wait_file("admins.txt", b"Alice\n"), b"Alice\n")
                alice.send(harness.chat("/solid"))
                alice.wait_chat(b"&eNow placing unbreakable stone")


if __name__ == "__main__":
    runner.main()
