"""Helpers shared by the end-to-end tests of the operator and ban lists, the
slash commands and the heartbeat, built on harness.py."""

import harness


def player(server, name, source=None):
    """A client that has joined as `name` (login, level, spawn), connected
    from the loopback address `source` when given."""
    client = harness.Client(server.port, source=source)
    client.join(name)
    return client


def settle(first, *others):
    """Lets every packet already under way reach the clients, so that a test
    starts from quiet connections."""
    first.sync("settle", others)


def chats(packets):
    """The texts of the CHAT_MESSAGE packets among `packets`, in order."""
    return [p.text for p in packets if p.id == harness.CHAT_MESSAGE]


def command(client, text, others=()):
    """Sends a chat line and returns what `client` and each of `others`
    received because of it: (own packets, [packets of each other client])."""
    client.send(harness.chat(text))
    own, rest = client.sync("after", others)
    return own, [received for _, received in rest]


def check_no_race_report(test, server):
    """Fails `test` when a ThreadSanitizer build of the server reported a data
    race: such a report does not end the process, so it shows only on
    standard error."""
    test.assertNotIn("WARNING: ThreadSanitizer", server.errors)
