"""Helpers shared by the end-to-end tests of the operator and ban lists, the
slash commands and the heartbeat, built on harness.py."""

import harness


def player(server, name, source=None):
    """A client that has joined as `name` (login, level, spawn), connected
    from the loopback address `source` when given."""
    client = harness.Client(server.port, source=source)
    client.join(name)
    return client


def players_on_own_server(test, first, second, files=None, second_source=None):
    """Starts a server for `test` with `files` in its directory, on which
    `first` joins, then `second` (from the loopback address `second_source`
    when given); the clean-up closes all three and checks for race reports.
    Returns (server, first client, second client), their connections quiet."""
    server = harness.ServerProcess(files=files)
    test.addCleanup(server.close)
    test.addCleanup(check_no_race_report, test, server)
    one = player(server, first)
    test.addCleanup(one.close)
    two = player(server, second, source=second_source)
    test.addCleanup(two.close)
    settle(one, two)
    # The log runs through a pipe and may trail the clients' traffic; once the
    # settling line is in it, so is everything the joins logged before it.
    # The console thread logs its start whenever it is first scheduled.
    server.wait_for("[CHAT] <%s> settle-" % first)
    server.wait_for("Server input running.")
    # The heartbeat's first post, to the closed port the harness names as the
    # listing host, fails whenever its thread gets that far (libcurl starts
    # slowly in a sanitizer build on a busy machine); its line must not land
    # in the log that a test reads.
    server.wait_for("[ERROR] CURL (post) error: ")
    return server, one, two


def refused_login(server, name, source=None):
    """Logs in as `name` on a new connection, from the loopback address
    `source` when given; returns the (code, reason) that closed it."""
    with harness.Client(server.port, source=source) as client:
        client.send(harness.login(name))
        return client.wait_closed()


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
