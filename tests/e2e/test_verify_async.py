"""Session verification never holds up the server loop: while logins wait
for a slow listing service, everyone else is served, and each waiting
client's packets are handled once its login is done, in order."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import (ADD_PLAYER, LEVEL_DATA, LOGIN_ACCEPTED, Client, ServerProcess, login,  # noqa: E402
                     new_key, request_level)
from listing_service import ListingService, unshare_problem  # noqa: E402
import runner  # noqa: E402

CHECK = "/checkserver.jsp"
PROBLEM = unshare_problem()


@unittest.skipIf(PROBLEM, "needs a private mount namespace for the test CA: %s" % PROBLEM)
class SlowServiceTest(unittest.TestCase):
    def setUp(self):
        self.service = ListingService().start()
        self.addCleanup(self.service.stop)
        self.service.set_reply(CHECK, 200, "YES")
        self.server = ServerProcess(properties={"verify-names": "true", "listing-host": self.service.host,
                                                "max-connections": 8},
                                    command_prefix=self.service.command_prefix())
        self.addCleanup(self.server.close)

    def connect(self):
        client = Client(self.server.port)
        self.addCleanup(client.close)
        return client

    def test_others_are_served_while_logins_wait(self):
        watcher = self.connect()
        watcher.join("Watcher", new_key())
        before = len(self.service.requests(CHECK))

        self.service.hold(CHECK)
        waiting = [self.connect() for _ in range(3)]
        for i, client in enumerate(waiting):
            client.send(login("Waiting%d" % i, new_key()))
        # All three requests are out at once: none waits for another.
        self.service.wait_for_request(CHECK, count=before + 3)
        # The watcher's chat comes back while they wait.
        watcher.sync()
        # A client that asks for the level right behind its login.
        eager = self.connect()
        eager.send(login("Eager", new_key()))
        eager.send(request_level())
        self.service.wait_for_request(CHECK, count=before + 4)
        watcher.sync()
        self.service.release(CHECK)

        accepted = eager.next_packet()
        self.assertEqual((accepted.id, accepted.name), (LOGIN_ACCEPTED, b"Eager"))
        skipped = []
        eager.wait_packet(LEVEL_DATA, skipped=skipped)
        self.assertEqual({p.id for p in skipped} - {ADD_PLAYER}, set())
        for i, client in enumerate(waiting):
            self.assertEqual(client.expect(LOGIN_ACCEPTED).name, b"Waiting%d" % i)

    def test_connection_that_ends_while_its_login_waits_is_forgotten(self):
        self.service.hold(CHECK)
        before = len(self.service.requests(CHECK))
        gone = self.connect()
        gone.send(login("Gone", new_key()))
        self.service.wait_for_request(CHECK, count=before + 1)
        gone.close()
        # A newcomer logs in while the check of the one gone is still out.
        newcomer = self.connect()
        newcomer.send(login("Newcomer", new_key()))
        self.service.wait_for_request(CHECK, count=before + 2)
        self.service.release(CHECK)
        accepted = newcomer.expect(LOGIN_ACCEPTED)
        self.assertEqual(accepted.name, b"Newcomer")
        newcomer.client_id, newcomer.name = accepted.client_id, accepted.name
        # The players already there are announced before the level.
        _, announced = newcomer.get_level()
        own, _ = newcomer.sync()
        self.assertNotIn(b"Gone", [p.name for p in announced + own if p.id == ADD_PLAYER])
        self.assertEqual(self.server.count("Login request: Gone"), 1)


if __name__ == "__main__":
    runner.main()
