"""Login end to end: refusals with their close codes and reasons, the name
rule when names are not verified, and the verification refusals that need no
answer from the listing service (local checks, an unreachable service, an
untrusted certificate, a service that never answers).

None of these tests needs the private mount namespace: no request here may
succeed."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import (ADD_PLAYER, CHAT_MESSAGE, LEVEL_DATA, LOGIN, REMOVE_PLAYER,  # noqa: E402
                     WINE_TRUSTS_ANY_CERTIFICATE, Client, ServerProcess, login, make_level,  # noqa: E402
                     new_key, packets_until_close, position, request_level, under_wine)  # noqa: E402
from listing_service import ListingService, silent_port_host  # noqa: E402
import runner  # noqa: E402


# Room for the connections of a test and for closed ones that the server has
# not noticed yet, which still count against the per-address limit.
ROOMY = {"max-connections": 32}


def assert_refused(test, client, packet, expect_code, expect_reason):
    """Sends `packet` on `client` (closed afterwards) and checks that the
    server closes the connection with this code and reason, having sent no
    packet before."""
    with client:
        client.send(packet)
        received, code, reason = packets_until_close(client)
    test.assertEqual((code, reason), (expect_code, expect_reason))
    test.assertEqual(received, [], "a refused login got packets")


def connect(server, **kwargs):
    """A new client and the id that the server gave its connection."""
    mark = server.mark()
    client = Client(server.port, **kwargs)
    server.wait_for("Handshake done for ID ", start=mark)
    match = re.search(r"Handshake done for ID (\d+)", server.output[mark:])
    return client, int(match.group(1))


class LoginRefusalTest(unittest.TestCase):
    """verify-names off; a banned name and a banned address on file."""

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(properties=ROOMY,
                                   files={"banned.txt": "Mallory\n", "banned-ip.txt": "127.0.0.2\n"})

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def refused(self, packet, expect_code, expect_reason, source=None):
        assert_refused(self, Client(self.server.port, source=source), packet, expect_code, expect_reason)

    def test_wrong_protocol_version_is_refused_after_the_request_line(self):
        cases = [
            (login("Bob", version=5), "Login request: Bob (v5)\n"),
            (login("Bob", version=3), "Login request: Bob (v3)\n"),
            # The version byte is a signed number in the log.
            (login("Bob", version=255), "Login request: Bob (v-1)\n"),
            # A login that is only its id reads version 0 and no name.
            (bytes([LOGIN]), "Login request:  (v0)\n"),
        ]
        for packet, line in cases:
            with self.subTest(packet=packet):
                mark = self.server.mark()
                self.refused(packet, 1002, "Incompatible protocol version!")
                self.server.wait_for("[TR] " + line, start=mark)

    def test_banned_address_is_refused_before_the_name_is_looked_at(self):
        mark = self.server.mark()
        self.refused(login("Carol"), 1008, "Banned!", source="127.0.0.2")
        self.server.wait_for("Login request: Carol (v4)\n", start=mark)
        # Another address is still served.
        with Client(self.server.port) as client:
            self.assertEqual(client.login("Carol").name, b"Carol")

    def test_banned_name_is_refused_and_never_announced(self):
        with Client(self.server.port) as watcher:
            watcher.join("Watcher")
            self.refused(login("Mallory"), 1008, "Banned!")
            # Names are compared exactly: another letter case is no ban.
            with Client(self.server.port) as other:
                self.assertEqual(other.login("mallory").name, b"mallory")
                own, _ = watcher.sync()
            announced = [p.name for p in own if p.id == ADD_PLAYER]
            self.assertEqual(announced, [b"mallory"])

    def test_banned_name_is_checked_after_the_name_is_settled(self):
        # "Mallory!" breaks the name rule and becomes Player<id>, which is no ban.
        with Client(self.server.port) as client:
            accepted = client.login("Mallory!")
            self.assertEqual(accepted.name, b"Player%d" % accepted.client_id)

    def test_names_are_settled_by_the_name_rule(self):
        kept = "Ab_9" * 4  # 16 bytes
        cases = [
            ("", False),
            (kept, True),
            ("_", True),
            ("x", True),
            (kept + "x", False),  # 17 bytes
            ("Bob Smith", False),
            ("Bob-Smith", False),
            ("Bob.Smith", False),
            ("Bj\u00f6rn", False),  # a byte of 128 or more
            ("Bob\x00", False),
            ("&cBob", False),
        ]
        for name, stays in cases:
            with self.subTest(name=name):
                mark = self.server.mark()
                with Client(self.server.port) as client:
                    # The key is not looked at when names are not verified.
                    accepted = client.login(name, key="")
                    expected = name.encode() if stays else b"Player%d" % accepted.client_id
                    self.assertEqual(accepted.name, expected)
                if name and "\x00" not in name:
                    # Logged as received, before any replacement.
                    self.server.wait_for("Login request: %s (v4)\n" % name, start=mark)

    def test_a_name_may_be_used_twice(self):
        with Client(self.server.port) as first, Client(self.server.port) as second:
            first.join("Twin")
            added = second.join("Twin")
            self.assertNotEqual(first.client_id, second.client_id)
            self.assertIn((first.client_id, b"Twin"), [(p.client_id, p.name) for p in added])


class AnnouncementTest(unittest.TestCase):
    """LOGIN_ACCEPTED and the ADD_PLAYER exchange, on a server of its own so
    that no other test's players take part."""

    def setUp(self):
        self.server = ServerProcess(properties=ROOMY, level=make_level(spawn=(8, 5, 9, 0)))
        self.addCleanup(self.server.close)

    def test_players_with_the_level_are_exchanged_in_slot_order(self):
        first, waiting, second, newcomer = (Client(self.server.port) for _ in range(4))
        for client in (first, waiting, second, newcomer):
            self.addCleanup(client.close)
        # Logged in before anyone has the level, and never asks for it
        # while the others arrive.
        waiting.login("Waiting")
        self.assertEqual(first.join("First"), [])
        first.send(position(1.5, 2.5, 3.5, 90.0, -45.0))
        second.join("Second")
        first.sync(others=[second])

        accepted = newcomer.login("Newcomer")
        self.assertEqual(accepted.name, b"Newcomer")
        _, skipped = newcomer.get_level()
        added = [p for p in skipped if p.id == ADD_PLAYER]
        # Slot order, the player without the level left out, each with its
        # last reported position and rotation.
        expected = sorted([(first.client_id, b"First", (1.5, 2.5, 3.5, 90.0, -45.0)),
                           (second.client_id, b"Second", (8.0, 5.0, 9.0, 0.0, 0.0))])
        self.assertEqual([(p.client_id, p.name, (p.x, p.y, p.z, p.yaw, p.pitch)) for p in added], expected)

        # The newcomer is announced, at the spawn, to those with the level.
        for client in (first, second):
            own, _ = client.sync()
            about = [(p.client_id, p.name, (p.x, p.y, p.z, p.yaw, p.pitch)) for p in own if p.id == ADD_PLAYER]
            self.assertEqual(about, [(newcomer.client_id, b"Newcomer", (8.0, 5.0, 9.0, 0.0, 0.0))])
        # A player without the level takes part in neither exchange, and
        # getting the level later does not make up for it.
        waiting.send(request_level())
        before = []
        waiting.wait_packet(LEVEL_DATA, skipped=before)
        self.assertEqual([p for p in before if p.id == ADD_PLAYER], [])

    def test_second_login_on_a_connection_is_ignored(self):
        first, second = Client(self.server.port), Client(self.server.port)
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        first.join("First")
        second.join("Second")
        first.sync(others=[second])

        start = self.server.mark()
        first.send(login("Renamed"))
        # Nothing answers it, and nobody hears of a new name.
        own, [(_, others)] = first.sync(others=[second])
        self.assertEqual(own, [])
        self.assertEqual(others, [])
        self.server.wait_for("[WARNING] Ignored a second login from client %d\n" % first.client_id, start=start)
        # By name: the reader of the server's output may still be behind
        # with the line of Second's own login.
        self.assertNotIn("Login request: Renamed", self.server.output)
        # The player keeps its name, and leaves under it.
        first.close()
        received = second.until_chat(b"&eFirst left the game")
        self.assertEqual([(p.id, p.client_id) for p in received], [(REMOVE_PLAYER, first.client_id)])


class LocalVerificationRefusalTest(unittest.TestCase):
    """verify-names on; the listing host is a loopback port that refuses
    connections, so the only way through is a request that fails."""

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(properties=dict(ROOMY, **{"verify-names": "true"}))

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def refused(self, name, key, expect_reason):
        mark = self.server.mark()
        client, client_id = connect(self.server)
        assert_refused(self, client, login(name, key), 1002, expect_reason)
        return mark, client_id

    def test_empty_key_needs_authentication(self):
        for name in ("Alice", ""):
            with self.subTest(name=name):
                mark, client_id = self.refused(name, "", "Authentication required.")
                self.server.wait_for("[TR] Username or session is empty on the client with id %d\n" % client_id,
                                     start=mark)
                self.assertNotIn("CURL error", self.server.output[mark:])

    def test_key_under_sixteen_bytes_is_refused_without_a_request(self):
        for key in ("x", "k" * 15, " " * 15):
            with self.subTest(key=key):
                mark, client_id = self.refused("Alice", key, "Invalid session")
                self.server.wait_for(
                    "[TR] Login failed: missing username or session, clietId: %d\n" % client_id, start=mark)
                self.assertNotIn("CURL error", self.server.output[mark:])

    def test_unreachable_service_refuses_after_the_transfer_error(self):
        # A key of exactly 16 bytes goes to the service.
        mark, _ = self.refused("Alice", "k" * 16, "Invalid session.")
        error = self.server.wait_for("[ERROR] CURL error: Couldn't connect to server\n", start=mark)
        self.server.wait_for("[TR] Login failed: Invalid session for Alice\n", start=error)

    def test_service_refusal_leaves_no_record(self):
        # The refused login's key is free again: were a record left behind,
        # the next login with that key under another name would be refused
        # locally with "Session ID is already in use by another player.".
        key = new_key()
        self.refused("Alice", key, "Invalid session.")
        mark, _ = self.refused("Bob", key, "Invalid session.")
        self.server.wait_for("Login failed: Invalid session for Bob\n", start=mark)
        self.assertNotIn("Finded, lol", self.server.output[mark:])


class TransportFailureTest(unittest.TestCase):
    """The service is there but cannot be trusted or never answers."""

    def login_refused(self, server, name):
        assert_refused(self, Client(server.port), login(name, new_key()), 1002, "Invalid session.")

    @unittest.skipIf(under_wine(), WINE_TRUSTS_ANY_CERTIFICATE)
    def test_certificate_of_an_unknown_authority_is_not_trusted(self):
        # The server runs without the test CA in its bundle, so the handshake
        # must fail before any request is made.
        with ListingService() as service:
            service.set_reply("/checkserver.jsp", 200, "YES")
            with ServerProcess(properties={"verify-names": "true", "listing-host": service.host}) as server:
                self.login_refused(server, "Alice")
                error = server.wait_for("[ERROR] CURL error: ", start=0)
                self.assertRegex(server.output[error:].splitlines()[0], r"(?i)SSL|certificate")
                server.wait_for("[TR] Login failed: Invalid session for Alice\n", start=error)
            self.assertEqual(service.requests("/checkserver.jsp"), [])

    def test_service_that_never_answers_times_out(self):
        host, sock = silent_port_host()
        try:
            with ServerProcess(properties={"verify-names": "true", "listing-host": host}) as server:
                # Without the request's own time-out the client's read of
                # the refusal would give up first.
                self.login_refused(server, "Alice")
                error = server.wait_for("[ERROR] CURL error: Timeout was reached\n")
                server.wait_for("[TR] Login failed: Invalid session for Alice\n", start=error)
                # The server loop is free again.
                with Client(server.port) as client:
                    client.send(login("Bob", ""))
                    self.assertEqual(packets_until_close(client)[1:], (1002, "Authentication required."))
        finally:
            sock.close()


if __name__ == "__main__":
    runner.main()
