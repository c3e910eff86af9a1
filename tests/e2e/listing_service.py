"""A stand-in for the listing web service, for end-to-end tests.

ListingService is an HTTPS server on 127.0.0.1 (a free port) whose
certificate comes from a throw-away test CA made with the openssl command
line. It records every request (method, path, raw query, parsed query, body)
and answers each path with a configurable status and body.

The server under test uses libcurl with its default certificate checks, so it
trusts only the system bundle. `command_prefix()` gives a wrapper that runs
the server in a private mount namespace in which the system bundle file is
replaced by the bundle plus the test CA; `unshare_problem()` tells whether
that wrapper can run here, so tests can skip with a clear message.

    with ListingService() as service:
        service.set_reply("/checkserver.jsp", 200, "YES\\n")
        ... start the server with listing-host = service.host and the
            command prefix service.command_prefix() ...
        request = service.wait_for_request("/checkserver.jsp")
        request.params  # {"user": [...], "serverId": [...]}
"""

import http.server
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


class Request:
    """One request as the service saw it."""

    def __init__(self, method, path, query, body):
        self.method = method
        self.path = path
        self.query = query  # the raw query text, exactly as sent
        self.params = urllib.parse.parse_qs(query, keep_blank_values=True)
        self.body = body  # bytes

    def __repr__(self):
        return "Request(%s %s?%s body=%r)" % (self.method, self.path, self.query, self.body)


def _run_openssl(args, cwd):
    result = subprocess.run(["openssl"] + args, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], result.stderr))


def make_test_ca(directory):
    """Makes a CA and a certificate for 127.0.0.1 and localhost signed by it.

    Returns (ca_cert, server_cert, server_key) paths inside `directory`.
    """
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _run_openssl(["req", "-x509"] + ec + [
        "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
        "-subj", "/CN=Login Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign"], directory)
    _run_openssl(["req"] + ec + [
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"], directory)
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid\n")
    _run_openssl(["x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                  "-CAcreateserial", "-out", "server.crt", "-days", "2",
                  "-extfile", "server.ext"], directory)
    return tuple(os.path.join(directory, name) for name in ("ca.crt", "server.crt", "server.key"))


_unshare_checked = None


def unshare_problem():
    """Returns None when the bundle-replacing wrapper works here, else why not."""
    global _unshare_checked
    if _unshare_checked is None:
        if shutil.which("unshare") is None:
            _unshare_checked = "the unshare command is not installed"
        elif not os.path.exists(SYSTEM_BUNDLE):
            _unshare_checked = "there is no system CA bundle at " + SYSTEM_BUNDLE
        else:
            probe = subprocess.run(
                ["unshare", "-m", "sh", "-c",
                 "mount --bind \"$1\" \"$1\" && exec true", "sh", SYSTEM_BUNDLE],
                capture_output=True, text=True)
            if probe.returncode == 0:
                _unshare_checked = ""
            else:
                _unshare_checked = ("a private mount namespace is not permitted here (%s)"
                                    % probe.stderr.strip())
    return _unshare_checked or None


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10  # a stuck client must not hold a handler thread for ever

    def _serve(self):
        service = self.server.service
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        service._record(Request(self.command, path, query, body))
        service._wait_until_released(path)
        status, reply = service._reply_for(path)
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(reply)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply)
        self.close_connection = True

    do_GET = _serve
    do_POST = _serve

    def log_message(self, format, *args):
        pass


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Failed handshakes are expected in the tests of certificate checks.
        pass


class ListingService:
    """The HTTPS stand-in; use as a context manager or call start/stop."""

    def __init__(self):
        self._dir = tempfile.mkdtemp(prefix="tr-listing-")
        self.ca_cert, self._cert, self._key = make_test_ca(self._dir)
        self.bundle = os.path.join(self._dir, "bundle.crt")
        with open(self.bundle, "wb") as out:
            with open(SYSTEM_BUNDLE, "rb") as f:
                out.write(f.read())
            out.write(b"\n")
            with open(self.ca_cert, "rb") as f:
                out.write(f.read())
        self._lock = threading.Condition()
        self._requests = []
        self._replies = {}
        self._held = set()
        self._default = (404, b"")
        self._httpd = None
        self._thread = None

    # -- configuration ---------------------------------------------------

    def set_reply(self, path, status=200, body=b""):
        """Answers requests for `path` (no query) with `status` and `body`."""
        if isinstance(body, str):
            body = body.encode()
        with self._lock:
            self._replies[path] = (status, body)

    def hold(self, path):
        """Requests for `path` are recorded at once but answered only after
        release(path): a service that answers slowly, for as long as the test
        wants."""
        with self._lock:
            self._held.add(path)

    def release(self, path):
        with self._lock:
            self._held.discard(path)
            self._lock.notify_all()

    # -- lifecycle -------------------------------------------------------

    def start(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self._cert, self._key)
        self._httpd = _Server(("127.0.0.1", 0), _Handler)
        self._httpd.service = self
        # The handshake runs on the handler thread at its first read, so a
        # client that never speaks TLS does not block the accept loop.
        self._httpd.socket = context.wrap_socket(
            self._httpd.socket, server_side=True, do_handshake_on_connect=False)
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._thread.join()
            self._httpd = None
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def host(self):
        """The value for the server's listing-host setting."""
        return "127.0.0.1:%d" % self.port

    def command_prefix(self):
        """Argument list to put before the server command so that its libcurl
        trusts the test CA: a private mount namespace in which the system
        bundle file shows the bundle plus the test CA."""
        return ["unshare", "-m", "sh", "-c",
                "mount --bind \"$0\" " + SYSTEM_BUNDLE + " && exec \"$@\"", self.bundle]

    # -- what arrived ----------------------------------------------------

    def requests(self, path=None):
        with self._lock:
            return [r for r in self._requests if path is None or r.path == path]

    def wait_for_request(self, path, count=1, timeout=15.0):
        """Waits until `count` requests for `path` arrived; returns the last."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                matching = [r for r in self._requests if r.path == path]
                if len(matching) >= count:
                    return matching[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no request #%d for %s within %.0f s; saw %r"
                                         % (count, path, timeout, self._requests))
                self._lock.wait(left)

    def _record(self, request):
        with self._lock:
            self._requests.append(request)
            self._lock.notify_all()

    def _wait_until_released(self, path):
        with self._lock:
            self._lock.wait_for(lambda: path not in self._held, timeout=30)

    def _reply_for(self, path):
        with self._lock:
            return self._replies.get(path, self._default)


def silent_port_host():
    """Returns (host text, socket) for a loopback port that accepts TCP
    connections (the kernel completes them from the backlog) but never
    answers a byte, so a client waits until its own time-out."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    return "127.0.0.1:%d" % sock.getsockname()[1], sock
