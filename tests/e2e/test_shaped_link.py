"""Players behind a real shaped link, against the real binary: the server
runs in a network namespace of its own, the test's clients in another,
joined by veth pairs, and what the server sends to the players crosses a
token bucket (tc's tbf) of a set rate and queue. On such a link TCP loses
segments and backs off for seconds at a time while the link is busy; that
is congestion, and nobody is ended for it. A path that has gone dead is
ended, but only after the dead-path limit.

The script runs itself again inside `unshare -n` (the clients' namespace),
and each test starts the server under `unshare -n` of its own and links the
two; the links vanish with the namespaces, whatever way the script ends.
Where the namespaces cannot be made (no permission, a command missing, a
Windows build under Wine, no veth or tbf in the kernel), every test is
skipped with the reason."""

import gzip
import os
import random
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import runner  # noqa: E402

# The clients' namespace; each test's server has one of its own.
NETWORK = h.PrivateNetwork("TR_SHAPED_LINK_NAMESPACE", "ip link set lo up", commands=("nsenter", "ip", "tc"),
                           wine_reason="the server under Wine cannot be put in a Linux network namespace of its own")

# The shaped link, and a plain one for players whose own path is not the
# subject. The server is .1 on each; the clients take the addresses after it,
# one each, as players on links of their own.
SHAPED_NET = "10.77.1."
PLAIN_NET = "10.77.2."
SERVER_HOST = SHAPED_NET + "1"
PLAIN_SERVER_HOST = PLAIN_NET + "1"

# The shaped link: 64,000 bytes a second and a queue of 300 ms. Transfers
# that start together overrun that queue many times over, and one whose
# first segments and their retransmissions are all lost hears nothing back
# for seconds while TCP backs off.
LINK_RATE = 64000
SHAPING = "rate %dbit burst 8kb latency 300ms" % (LINK_RATE * 8)

# Ids from 128 up have no tile, so nothing in this level changes on its own,
# and random ones leave deflate little to take: the image is about 129 KB of
# the 147 KB of blocks.
W, D, HEIGHT = 64, 64, 36
_NO_TILE = bytes(128 | i for i in range(256))
NOISY = h.make_level(W, D, HEIGHT, spawn=(32, HEIGHT, 32, 0),
                     blocks=random.Random(5).randbytes(W * D * HEIGHT).translate(_NO_TILE))

CLOSED = "Closed connection"


class SetUpFailed(Exception):
    pass


def run(*command):
    """Runs a set-up command; raises SetUpFailed with its words when it fails."""
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise SetUpFailed("%s failed: %s" % (" ".join(command), done.stderr.strip()))


class Links:
    """The veth pairs between this namespace and the server's, which is
    that of process `pid`: `shaped` carries what the server sends through
    `tbf` (tc's words, as SHAPING), `plain` leaves it as it is. Each side
    gets `clients` addresses for players. Raises SetUpFailed when a step
    fails; delete() removes what was made."""

    def __init__(self, pid, tbf, clients):
        self.pid = str(pid)
        self.made = []
        try:
            for name, net, shaping in (("shaped", SHAPED_NET, tbf), ("plain", PLAIN_NET, None)):
                ours, theirs = "tr-%s-c" % name, "tr-%s-s" % name
                run("ip", "link", "add", ours, "type", "veth", "peer", "name", theirs, "netns", self.pid)
                self.made.append(ours)
                for i in range(clients):
                    run("ip", "addr", "add", "%s%d/24" % (net, 2 + i), "dev", ours)
                run("ip", "link", "set", ours, "up")
                self.in_server("ip", "addr", "add", net + "1/24", "dev", theirs)
                self.in_server("ip", "link", "set", theirs, "up")
                if shaping:
                    self.in_server("tc", "qdisc", "add", "dev", theirs, "root", "tbf", *shaping.split())
            # The server's heartbeat goes to a closed loopback port, refused
            # at once rather than unreachable.
            self.in_server("ip", "link", "set", "lo", "up")
        except SetUpFailed:
            self.delete()
            raise

    def in_server(self, *command):
        run("nsenter", "-t", self.pid, "-n", *command)

    def cut(self):
        """Takes the client side of the shaped link down for good: what the
        server sends into it is lost, and nothing comes back."""
        run("ip", "link", "set", "tr-shaped-c", "down")

    def delete(self):
        # Deleting one end of a pair deletes both; the server's namespace
        # may outlive its process for a moment, and the next test reuses
        # the names.
        for name in self.made:
            subprocess.run(["ip", "link", "del", name], capture_output=True)


def shaped_address(i):
    return "%s%d" % (SHAPED_NET, 2 + i)


def plain_address(i):
    return "%s%d" % (PLAIN_NET, 2 + i)


class ShapedLinkTest(unittest.TestCase):
    def start(self, tbf, clients, **server_args):
        """Starts the server in a namespace of its own and links it to this
        one (see Links); skips the test when the links cannot be made."""
        problem = NETWORK.problem()
        if problem:
            self.skipTest(problem)
        self.server = h.ServerProcess(command_prefix=["unshare", "-n"], **server_args)
        self.addCleanup(self.server.close)
        try:
            links = Links(self.server.process.pid, tbf, clients)
        except SetUpFailed as e:
            self.skipTest("cannot link the server's network namespace to the clients': %s" % e)
        self.addCleanup(links.delete)
        return links

    def logged_within(self, text, seconds, start):
        """Whether `text` comes in the log within `seconds`, the server
        running all along."""
        try:
            self.server.wait_for(text, timeout=seconds, start=start)
        except AssertionError:
            self.assertIsNone(self.server.process.poll(), "the server ended:\n%s" % self.server.output[-3000:])
            return False
        return True

    def test_honest_players_on_a_congested_link_get_the_level_and_stay(self):
        # Twelve images of 129 KB take the link over twenty seconds. The
        # transfers start at once, which mostly leaves a few of them five
        # seconds and more without an acknowledgement.
        players = 12
        self.start(SHAPING, players, level=NOISY)
        _, _, _, _, blocks = h.parse_level(NOISY)
        clients = []
        for i in range(players):
            client = h.Client(self.server.port, host=SERVER_HOST, source=shaped_address(i), timeout=60)
            self.addCleanup(client.close)
            client.login("Player%d" % i)
            clients.append(client)
        levels, failures = {}, {}

        def take_level(client):
            try:
                levels[client], _ = client.get_level()
                client.send(h.request_spawn())
                client.wait_packet(h.SPAWN_POSITION)
            except BaseException as e:  # reported below
                failures[client.name] = e

        began = time.monotonic()
        threads = [threading.Thread(target=take_level, args=(c,), daemon=True) for c in clients]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(240)
        took = time.monotonic() - began
        self.assertEqual(failures, {}, "players failed on the way in; the log ends:\n%s" % self.server.output[-3000:])
        self.assertEqual(len(levels), players)
        # Without congestion the test proves nothing: the images must have
        # taken the link most of the time its rate allows.
        sent = sum(len(p.raw) for p in levels.values())
        self.assertGreater(took, 0.8 * sent / LINK_RATE, "%d bytes in %.1f s: the link was not shaped" % (sent, took))
        for client, level in levels.items():
            self.assertEqual(gzip.decompress(level.stream), blocks, "%r got another level" % client.name)
        for client in clients:
            client.sync()
        self.assertNotIn(CLOSED, self.server.output)

    def test_a_dead_path_is_ended_after_a_minute_not_before(self):
        links = self.start(SHAPING, 8)
        far = h.Client(self.server.port, host=SERVER_HOST, source=shaped_address(0))
        self.addCleanup(far.close)
        far.join("Far")
        walkers = h.Walkers(self.server.port, 4, host=PLAIN_SERVER_HOST, source=plain_address)
        self.addCleanup(walkers.close)
        # Far hears the walkers: the server has positions to send it.
        far.wait_packet(h.PLAYER_POSITION)
        mark = self.server.mark()
        links.cut()
        cut = time.monotonic()
        line = "%s ID %d from %s: acknowledged nothing for 60 s\n" % (CLOSED, far.client_id, far.source)
        # A window of time by nature: a path silent for half a minute may
        # still be a congested one.
        self.assertFalse(self.logged_within("%s ID %d " % (CLOSED, far.client_id), 30, mark),
                         "Far was ended %.0f s after its link went down:\n%s"
                         % (time.monotonic() - cut, self.server.output[mark:]))
        self.server.wait_for(line, timeout=90 - (time.monotonic() - cut), start=mark)
        self.server.wait_for("[TR] Far left the game.\n", start=mark)
        # The others are served as ever.
        with h.Client(self.server.port, host=PLAIN_SERVER_HOST, source=plain_address(7)) as newcomer:
            newcomer.join("Newcomer")
            newcomer.sync()


if __name__ == "__main__":
    NETWORK.enter()
    runner.main()
