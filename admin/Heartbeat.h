#pragma once

#include <string>

class Server;

// Announces the running server to the listing web service: a form POST to
// "/heartbeat.jsp" on the listing host at once and then 60 seconds after each
// attempt, while the server runs. A reply that differs from the previous one
// is logged and written to "externalurl.txt".
//
// Threads: heartbeatThreadMain runs on the heartbeat thread alone, which holds
// a share of this object for its whole life; externalUrl is touched by that
// thread only.
class Heartbeat {
public:
    // Builds the URL from the server's "listing-host" setting and keeps the
    // back-pointer (not owned). Makes no request.
    explicit Heartbeat(Server* server);
    // Releases the strings; does nothing else.
    ~Heartbeat() = default;

    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // The heartbeat thread's body. Returns when it finds Server::running
    // false at the top of a pass, so a shut-down waits for the attempt under
    // way and the whole 60-second pause after it.
    void heartbeatThreadMain();

private:
    std::string url;          // "https://" + listing host + "/heartbeat.jsp"
    Server* server;           // not owned: running flag, settings, count, salt
    std::string externalUrl;  // last reply that differed from the one before
};
