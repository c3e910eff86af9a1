"""The heartbeat's second post, a minute after the first, against the local
HTTPS listing service. Kept apart from the quick heartbeat tests because it
waits for the thread's 60-second pause."""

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
ANNOUNCED = "[TR] To connect directly to this server, surf to: addr-one\n"
WRITE_FAILED = "[ERROR] Failed to write externalurl.txt\n\n"
PERIOD_TIMEOUT = 120.0  # the 60-second pause, with room for a sanitizer build


def field(body, key):
    return re.search(r"(?:^|&)%s=([^&]*)" % key, body.decode()).group(1)


class HeartbeatRepeatTest(unittest.TestCase):
    def test_unwritable_address_file_keeps_the_address_and_a_same_reply_is_not_written(self):
        problem = listing_service.unshare_problem()
        if problem:
            self.skipTest(problem)
        with listing_service.ListingService() as service:
            service.set_reply(PATH, 200, "addr-one")
            server = harness.ServerProcess(properties={"listing-host": service.host},
                                           command_prefix=service.command_prefix(), start=False)
            self.addCleanup(server.close)
            os.mkdir(server.path("externalurl.txt"))
            server.start()

            first = service.wait_for_request(PATH)
            end = server.wait_for(SUCCESS)
            out = server.output
            self.assertLess(out.index(ANNOUNCED), out.index(WRITE_FAILED))
            self.assertLess(out.index(WRITE_FAILED), end)
            self.assertEqual(field(first.body, "users"), "0")

            # Out of the file's way; the next pass must not write it, since the
            # reply equals the stored address. A player who has logged in but
            # not asked for the level is counted.
            os.rmdir(server.path("externalurl.txt"))
            waiting = harness.Client(server.port)
            self.addCleanup(waiting.close)
            waiting.login("Waiting")

            second = service.wait_for_request(PATH, count=2, timeout=PERIOD_TIMEOUT)
            server.wait_for(SUCCESS, count=2, timeout=PERIOD_TIMEOUT)
            self.assertEqual(field(second.body, "users"), "1")
            self.assertEqual(field(second.body, "salt"), field(first.body, "salt"))
            self.assertEqual(server.count(ANNOUNCED), 1)
            self.assertEqual(server.count(WRITE_FAILED), 1)
            self.assertFalse(os.path.exists(server.path("externalurl.txt")))
            # The failed replacement left no temporary file behind either.
            self.assertEqual([n for n in os.listdir(server.directory) if n.startswith("externalurl")], [])


if __name__ == "__main__":
    runner.main()
