#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/relay_load/Wire.h"

namespace relay_load {

enum class Link { Idle, Connecting, Upgrading, Open, Gone };

// One client's socket: what it has to write, the frames it reads, and what a
// client that holds back its reading can still tell of it. The client thread
// that serves the client owns it; the epoll set and the state machine around
// it are the thread's (Worker).
struct Connection {
    Connection() = default;
    ~Connection() { close(false); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens a non-blocking socket from source (port chosen by the system)
    // and starts connecting it to target:port. Returns an empty string, or
    // what failed; the socket, if any, stays open for the caller to close.
    std::string open(in_addr_t source, in_addr_t target, int port);

    // Writes what is queued as far as the socket takes it. A failed send on
    // a connection that is still read drops what is queued and is noted in
    // sendFailure: a server that ends a client tends to say why in a close
    // frame, which may still wait to be read. Returns false, with `failure`
    // set, when it failed on a connection that is not read.
    bool write(std::string& failure);

    // Closes the socket, which also takes it out of any epoll set; with
    // reset, the peer sees a reset instead of an orderly end (SO_LINGER 0).
    void close(bool reset);

    // Makes it ready for a fresh connection: nothing queued, nothing read,
    // no failure. The tallies of bytes stay.
    void renew();

    // How the connection ended, told by `how`, with the failed send before
    // it, if any.
    std::string endText(const std::string& how) const {
        return sendFailure.empty() ? how : how + " (after a " + sendFailure + ")";
    }

    // Looks at the socket without reading it: the TCP state and the bytes
    // that wait unread.
    void watch(int64_t now);

    // Reads, after the end, what waited unread behind a client that held
    // back, to learn whether and how the server ended the connection; notes
    // it in drainedHow. Only the frames' kinds are looked at: the figures of
    // the play stay as they were at its end. A connection the server has
    // ended may still have bytes on the way, which the reading lets out (a
    // full window holds back even the end of the stream), so it stops only
    // after a short while without any. buffer: scratch space.
    void drain(uint8_t* buffer, std::size_t size);

    int fd = -1;
    Link link = Link::Idle;
    bool reading = true;       // false once a misbehaving client stops reading its socket
    bool registered = false;   // in its worker's epoll set
    bool loggedIn = false;     // LOGIN_ACCEPTED came on this connection
    int slot = -1;             // the slot that LOGIN_ACCEPTED gave it
    uint32_t interest = 0;
    std::string upgrade;       // the HTTP answer while it arrives
    FrameReader frames;
    std::vector<uint8_t> out;
    std::size_t outSent = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;     // bytes the socket took
    uint64_t pongs = 0;        // WebSocket pongs received
    // Set when a send failed on a connection still read: nothing is sent
    // any more, and what is read tells how the connection ended.
    std::string sendFailure;

    // Asked for before each connect: the receive buffer (0: the system's),
    // so that the window offered from the start fits; and whether connect
    // may pick a port still in TIME_WAIT towards another peer port.
    int receiveBuffer = 0;
    bool reusePorts = false;

    // A client that holds back reads at most paceBytes every pacePeriodNs,
    // with room for one turn's worth: what it does not take in its turn is
    // lost, as on a link of that rate.
    double paceBytes = 0;
    int64_t pacePeriodNs = 0;
    double allowance = 0;

    // What watch() saw last.
    int tcpState = 0;
    int64_t tcpChangedNs = 0;
    int unreadBytes = 0;
    // What drain() found after the end; empty when the connection was
    // still open behind the bytes that waited.
    std::string drainedHow;
};

}  // namespace relay_load
