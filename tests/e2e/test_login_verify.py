"""Session verification end to end against a local HTTPS listing service.

The server runs in a private mount namespace in which the system CA bundle
also holds the test CA, so its libcurl trusts the service with no option of
its own. Where such a namespace is not permitted the tests are skipped."""

import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import (ADD_PLAYER, LEVEL_DATA, LOGIN_ACCEPTED, Client, Closed, ServerProcess, login,  # noqa: E402
                     new_key, packets_until_close, request_level)
from listing_service import ListingService, unshare_problem  # noqa: E402
import runner  # noqa: E402

CHECK = "/checkserver.jsp"
PROBLEM = unshare_problem()


def rfc3986(text):
    return urllib.parse.quote(text.encode(), safe="")


@unittest.skipIf(PROBLEM, "needs a private mount namespace for the test CA: %s" % PROBLEM)
class SessionVerificationTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.service = ListingService().start()
        try:
            cls.server = ServerProcess(properties={"verify-names": "true", "listing-host": cls.service.host},
                                       command_prefix=cls.service.command_prefix())
        except BaseException:
            cls.service.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.service.stop()

    def setUp(self):
        self.service.set_reply(CHECK, 200, "YES")

    def verified(self, name, key):
        """Logs in on a new connection; returns (client, the LOGIN_ACCEPTED
        or None, (code, reason) or None, the request the service saw)."""
        before = len(self.service.requests(CHECK))
        client = Client(self.server.port)
        client.send(login(name, key))
        try:
            first = client.next_packet()
            self.assertEqual(first.id, LOGIN_ACCEPTED)
            accepted, closed = first, None
        except Closed as c:
            accepted, closed = None, (c.code, c.reason)
        request = self.service.wait_for_request(CHECK, count=before + 1)
        return client, accepted, closed, request

    def test_reply_is_judged_by_its_body_after_trailing_breaks_and_blanks(self):
        cases = [
            (200, "YES", True),
            (200, "YES\n", True),
            (200, "YES\r\n", True),
            (200, "YES \r\n \n\r  ", True),
            # The status is not looked at.
            (500, "YES", True),
            (404, "YES\n", True),
            (200, "NO", False),
            (200, "yes", False),
            (200, "Yes\n", False),
            (200, " YES", False),
            (200, "\nYES", False),
            (200, "YES!", False),
            (200, "YES\tx", False),
            (200, "YES\t", False),
            (200, "YESYES", False),
            (200, "YES\x00", False),
            (200, "", False),
            (500, "", False),
        ]
        for status, body, accepts in cases:
            with self.subTest(status=status, body=body):
                self.service.set_reply(CHECK, status, body)
                mark = self.server.mark()
                client, accepted, closed, _ = self.verified("Vera", new_key())
                with client:
                    if accepts:
                        self.assertIsNotNone(accepted, "refused with %r" % (closed,))
                        self.assertEqual(accepted.name, b"Vera")
                    else:
                        self.assertEqual(closed, (1002, "Invalid session."))
                        self.server.wait_for("[TR] Login failed: Invalid session for Vera\n", start=mark)
                        self.assertNotIn("CURL error", self.server.output[mark:])

    def test_name_and_key_arrive_percent_encoded_as_the_two_query_keys(self):
        awkward = "a&b=c#d%e/f?g h+i;j"
        cases = [
            ("Alice", new_key()),
            (awkward, "k&e=y#1%2/3?4 5+6;7"),
            # The name rule does not apply when names are verified: a long
            # name with blanks and non-ASCII letters goes through unchanged.
            ("The Quick Brown Fox J\u00fcmps Over Th Lazy", "&serverId=forged&user=x"),
            ("user=Mallory&serverId=", new_key() + "&user=Mallory"),
        ]
        for name, key in cases:
            with self.subTest(name=name, key=key):
                client, accepted, closed, request = self.verified(name, key)
                with client:
                    self.assertIsNone(closed)
                    self.assertEqual(accepted.name, name.encode())
                self.assertEqual(request.method, "GET")
                self.assertEqual(request.query, "user=%s&serverId=%s" % (rfc3986(name), rfc3986(key)))
                self.assertEqual(request.params, {"user": [name], "serverId": [key]})

    def test_empty_name_is_verified_as_player_and_the_client_id(self):
        client, accepted, closed, request = self.verified("", new_key())
        with client:
            self.assertIsNone(closed)
            expected = "Player%d" % accepted.client_id
            self.assertEqual(accepted.name, expected.encode())
            self.assertEqual(request.params["user"], [expected])

    def test_key_in_use_under_another_name_is_refused_locally(self):
        key = new_key()
        first, accepted, _, _ = self.verified("Alice", key)
        with first:
            self.assertIsNotNone(accepted)
            for with_level in (False, True):
                with self.subTest(first_has_level=with_level):
                    if with_level:
                        first.get_level()
                    before = len(self.service.requests(CHECK))
                    mark = self.server.mark()
                    with Client(self.server.port) as second:
                        second.send(login("Bob", key))
                        received, code, reason = packets_until_close(second)
                    self.assertEqual((code, reason), (1002, "Session ID is already in use by another player."))
                    self.assertEqual(received, [])
                    found = self.server.wait_for("[DEBUG] Finded, lol\n", start=mark)
                    self.server.wait_for("[TR] Login failed: missing username or session, clietId: ", start=found)
                    self.assertEqual(len(self.service.requests(CHECK)), before, "a refused key was sent")
            # Letter case counts: "alice" is another name.
            with Client(self.server.port) as third:
                third.send(login("alice", key))
                self.assertEqual(packets_until_close(third)[1:],
                                 (1002, "Session ID is already in use by another player."))
            # A second login on a connection that has logged in is ignored:
            # nothing is verified and nothing answers it.
            before = len(self.service.requests(CHECK))
            mark = self.server.mark()
            first.send(login("Alice", key))
            self.server.wait_for("[WARNING] Ignored a second login from client %d\n" % accepted.client_id, start=mark)
            first.send(request_level())
            self.assertEqual(first.next_packet().id, LEVEL_DATA)
            self.assertEqual(len(self.service.requests(CHECK)), before)

    def test_refused_verification_announces_nothing(self):
        with Client(self.server.port) as watcher:
            watcher.join("Watcher", new_key())
            self.service.set_reply(CHECK, 200, "NO")
            client, accepted, closed, _ = self.verified("Eve", new_key())
            with client:
                self.assertIsNone(accepted)
                self.assertEqual(closed, (1002, "Invalid session."))
            own, _ = watcher.sync()
            self.assertNotIn(b"Eve", [p.name for p in own if p.id == ADD_PLAYER])

    def test_accepted_login_logs_no_session_key(self):
        key = "SecretKey-" + new_key()
        mark = self.server.mark()
        client, accepted, _, _ = self.verified("Quinn", key)
        with client:
            self.assertIsNotNone(accepted)
            client.get_level()
        self.server.wait_for("Login request: Quinn (v4)\n", start=mark)
        self.assertNotIn(key, self.server.output)
        self.assertNotIn(rfc3986(key), self.server.output)


if __name__ == "__main__":
    runner.main()
