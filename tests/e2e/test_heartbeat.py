"""The heartbeat's first post against the local HTTPS listing service."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import listing_service  # noqa: E402
import runner  # noqa: E402

PATH = "/heartbeat.jsp"
SUCCESS = "[TR] Heartbeat sent successfully.\n"
SALT = r"(0|-?[1-9][0-9]{0,9})"


def body_pattern(name, users, max_players, public, port):
    return re.compile(re.escape("name=%s&users=%s&max=%s&public=%s&port=%s&salt="
                                % (name, users, max_players, public, port))
                      + SALT + re.escape("&version=4"))


class HeartbeatTest(unittest.TestCase):
    def setUp(self):
        problem = listing_service.unshare_problem()
        if problem:
            self.skipTest(problem)
        self.service = listing_service.ListingService().start()
        self.addCleanup(self.service.stop)

    def start_server(self, properties=None, trusted=True):
        settings = {"listing-host": self.service.host}
        settings.update(properties or {})
        server = harness.ServerProcess(
            properties=settings, command_prefix=self.service.command_prefix() if trusted else None)
        self.addCleanup(server.close)
        return server

    def test_first_post_carries_the_default_settings_and_stores_a_new_address(self):
        self.service.set_reply(PATH, 200, "tumbleroot://127.0.0.1/play/abc")
        server = self.start_server()
        request = self.service.wait_for_request(PATH)
        self.assertEqual((request.method, request.query), ("POST", ""))
        body = request.body.decode()
        self.assertTrue(body_pattern("Tumbleroot Server", 0, 16, "true", server.port).fullmatch(body), body)

        end = server.wait_for(SUCCESS)
        announced = "[TR] To connect directly to this server, surf to: tumbleroot://127.0.0.1/play/abc\n"
        self.assertEqual(server.count(announced), 1)
        self.assertLess(server.output.index(announced), end)
        self.assertEqual(server.read_file("externalurl.txt"), b"tumbleroot://127.0.0.1/play/abc\n")

    def test_settings_go_into_the_body_as_stored(self):
        port = harness.free_port()
        server = self.start_server({"server-name": "Fun & Games = Blocks", "public": "Yes",
                                    "max-players": "7 players", "port": "%dxyz" % port})
        body = self.service.wait_for_request(PATH).body.decode()
        self.assertTrue(body_pattern("Fun & Games = Blocks", 0, 7, "Yes", port).fullmatch(body), body)
        # Nothing was announced yet, and an empty reply equals the empty start.
        server.wait_for(SUCCESS)
        self.assertNotIn("surf to", server.output)
        self.assertFalse(os.path.exists(server.path("externalurl.txt")))

    def test_body_of_an_http_error_is_taken_as_the_address(self):
        self.service.set_reply(PATH, 404, "lost-and-found\n")
        server = self.start_server()
        server.wait_for(SUCCESS)
        # The log escapes the line break that came from outside, so the
        # line ends at its own.
        self.assertIn("[TR] To connect directly to this server, surf to: lost-and-found\\x0A\n", server.output)
        # The file keeps the reply as received, its own line break included.
        self.assertEqual(server.read_file("externalurl.txt"), b"lost-and-found\n\n")

    @unittest.skipIf(harness.under_wine(), harness.WINE_TRUSTS_ANY_CERTIFICATE)
    def test_untrusted_certificate_fails_the_post(self):
        self.service.set_reply(PATH, 200, "should-not-be-stored")
        server = self.start_server(trusted=False)
        server.wait_for("[ERROR] CURL (post) error: SSL peer certificate or SSH remote key was not OK\n")
        self.assertNotIn(SUCCESS, server.output)
        self.assertFalse(os.path.exists(server.path("externalurl.txt")))


class UnreachableServiceTest(unittest.TestCase):
    def test_unreachable_service_logs_the_transfer_error(self):
        # The harness points listing-host at a loopback port that refuses.
        with harness.ServerProcess() as server:
            end = server.wait_for("[ERROR] CURL (post) error: Couldn't connect to server\n")
            self.assertNotIn(SUCCESS, server.output)
            self.assertNotIn("surf to", server.output[:end])
            self.assertFalse(os.path.exists(server.path("externalurl.txt")))


if __name__ == "__main__":
    runner.main()
