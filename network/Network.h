#pragma once

#include "common/ThreadRole.h"
#include "network/ClientSession.h"
#include "network/ClientSlots.h"
#include "network/INetworkHandler.h"
#include "platform/Socket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Packet;

// The WebSocket transport: one listening IPv4 socket and CLIENT_SLOTS client
// slots whose index is the client id. Carries one game packet per binary
// message, which a client may send in fragments (MessageAssembler joins
// them), and answers pings with a pong through the outgoing queue. Frames
// that arrive with the upgrade request are decoded right after onConnect.
//
// Threads: the transport belongs to the server loop. Every operation but
// two requires the loop's role (serverLoop, common/ThreadRole.h), and the
// compiler checks each call: wait, which accepts, reads, decodes, writes
// and makes the callbacks, and everything the callbacks may call back.
// Other threads may call only wake and stop. The thread that sets the
// server up plays the loop's role while it constructs, starts and sets the
// limits, before the loop runs; the destructor runs after the loop has
// ended.
//
// Callbacks run on the loop, inside wait and disconnectClient, and may call
// any operation, a disconnect included; after each, the transport checks
// that the connection it was reading is still there before it goes on.
//
// Outgoing data. Every connection has an outgoing queue. A send encodes the
// frame, appends it to the queue and returns at once; it never touches the
// socket. wait writes the queues: at the end of every pass it writes what
// each socket takes without blocking, all that is queued for one connection
// in as few gathered writes as the socket allows, and waits for writability
// where data is left. Frames leave in the order they were queued (state
// frames aside, below). A frame of kShareThreshold bytes or more is
// shared by reference among the queues it goes to (a broadcast encodes it
// once); smaller ones are copied into the connection's own buffers, which
// costs less than a reference and lets a backlog of small frames leave in
// one write. The level (a LEVEL_DATA image and the block updates made since
// it, given by sendLevel) is shared the same way and counted apart (below).
// Every pass also starts by writing what was queued since the last one, so
// nothing waits for a readiness wait to end.
//
// The kernel's share. Every socket keeps at most about kUnsentLimit bytes
// that it has not yet put on the wire (Sockets::setUnsentLimit): the rest of
// a slow connection's data waits in its queue, where a newer position can
// still replace an older one, instead of behind megabytes the kernel holds
// (latency-minded HTTP/2 servers do the same).
//
// State frames. A position says only where a player is now. While a
// connection is behind (part of a level still ahead of it in its queue, or
// kBehindBytes of other frames waiting), a position (broadcastState) is held
// aside, one per sender, and a newer one from the same sender replaces it;
// what is held is queued once the connection has caught up. A connection
// that keeps up sees every position; a slow link gets fewer, fresher ones.
// A frame about the same player that must keep its order with its
// positions (its arrival, its departure) names it as its subject, and what
// is held of that player goes first.
//
// Pacing. A write costs the same few microseconds of kernel time whether it
// carries one small frame or forty, and under a relay load every pass of
// wait would otherwise write one or two frames to every client. So once a
// write has emptied a queue, what is queued after it leaves kWritePacingUs
// later at the earliest, with whatever joins it meanwhile; the wait then
// sleeps no longer than that. A first frame after a quiet spell leaves at
// once, and a backlog the socket takes in parts is written as fast as the
// socket allows.
//
// Waking. A wake pair of sockets sits in every readiness wait. wake puts
// one byte on it, unless a byte is already on its way (wakePending); wait
// drains it. Sends need no wake: the pass they run in writes them at its
// end.
//
// Slow clients cost only themselves, are ended only for their own
// slowness, and what all of them can make the server hold has a ceiling. A
// queue counts its own bytes (everything but the level, at the memory it
// holds: OutgoingQueue::ownBytes) and its level apart, since the level is
// shared by every queue it is in and costs its memory once however many
// hold it. A connection is ended
//   - at once, by the send that takes its own bytes past
//     kOwnBytesHardLimit;
//   - when its own bytes have stayed above kOwnBytesSoftLimit for
//     kOwnBytesSoftMs; dropping to the limit or below starts the count
//     afresh, and so does part of a level still ahead of them: what queues
//     behind a level that is being sent is expected;
//   - at once, when it is given a level while kMaxQueuedImages are still
//     unsent in whole or in part (a client that asks again and again);
//   - when part of a level has been queued for kLevelTakeMs and its peer
//     has acknowledged less than kLevelFloorBytesPerSecond over that time;
//     each such span that moved at the floor rate begins the next one, so a
//     level that keeps moving, however slowly a link takes it, is never cut
//     off, and one that stopped moving is;
//   - when its peer has stopped reading: data waits, the peer's receive
//     window is closed (Sockets::peerWindow; where the OS does not tell it,
//     nothing is in flight: everything sent is acknowledged and nothing
//     more goes out), and it has acknowledged nothing for kSendStallMs;
//   - when its path is dead: data waits, the window is open or unknown,
//     and the peer has acknowledged nothing for kDeadPathMs. A congested
//     path makes TCP back off for seconds at a time with bytes in flight,
//     so this limit is long; where the OS cannot tell what is in flight
//     (Windows: see Sockets::unsentBytes), every peer that takes nothing is
//     judged by it.
//     Progress is the socket taking bytes or the count of bytes it holds
//     unacknowledged falling (Sockets::unacknowledgedBytes). The OS is
//     told to keep unacknowledged bytes for twice as long
//     (kOsUnacknowledgedMs), so that it does not give up first;
//   - when a write fails.
// Each but the last drops what is queued behind the frame being written,
// queues a close frame with kBoundCloseCode and a short reason, hands the
// socket what it takes of that at once and closes it; the next wait logs
// one line that names the client, its address and the rule, reports
// onDisconnect and then frees the slot (ClientSession.h draws the slot's
// states). A close frame cannot cut into a frame already begun, so a client
// ended in the middle of its level image gets the rest of the image first,
// as far as its socket takes it.
//
// The ceiling, with every slot taken and every queue at its fullest:
//   own bytes per connection, at rest                1,024 KiB
//     (kOwnBytesHardLimit: a queue that passes it is dropped at once)
//   what the send that passes it adds first        under    25 KiB
//     (a copy is under kShareThreshold, so at most one buffer of
//     OutgoingQueue::kPieceBytes, the one it grew from and an entry; a
//     shared frame adds only an entry, its bytes being the sender's)
//   the buffer each queue keeps for reuse               16 KiB
//   the table of held positions                   under     5 KiB
//   the deque's end nodes and map, the record     under     2 KiB
//   per connection                                under 1,072 KiB
//   x 128 connections                             under   134.0 MiB
//   four level images of at most 16 MiB + 8 KiB each       64.1 MiB
//     (16 MiB of blocks that deflate cannot shrink came to a
//     16,782,669-byte gzip stream: a 5-byte header per 16 KiB stored
//     block, the chunks' flush markers, the gzip header and trailer; then
//     11 bytes of packet and 10 of frame header)
//   the block updates behind them, 2 MiB + 16 KiB each      8.1 MiB
//   in all                                        under   207 MiB
// which stays below 256 MiB. The transport alone cannot cap the level:
// whoever makes it does (server/LevelTransfer.h: at most four images
// alive, a new one only when one is free, and an image served only while
// the updates behind it are at most 2 MiB), and ends nobody for it. Shared
// frames other than the level count in full in every queue that holds them,
// so the figure is an upper bound. The bytes received from clients are
// bounded apart (kPausedReadLimit and the largest frame a client may send)
// and are not in it; nor is the image the server is making, before it is
// given to any queue.
//
// The budgets fit under the bound that ends a reader. What every client may
// send at once within its budgets (server/Server.h) reaches each reader's
// queue as at most: 512 KiB of chat (twice the burst of the server's share
// for all chat together, whatever each connection's own budget allows, and
// however it is split among them: server/FairShare.h; an operator's lines
// aside, whom nothing limits),
// the burst of 4 positions of each of 127 players (13 KiB; a reader that is
// behind holds one each), the burst of 40 block changes of each of 127
// connections (16 bytes each: 79 KiB; an operator's aside) and the two join
// lines of each connection's spawn budget (under 12 KiB). That is under two
// thirds of kOwnBytesHardLimit, which leaves the rest for the
// level's physics and a reader that pauses for a moment; kOwnBytesSoftLimit,
// the lower bound, is met only by a reader that stays behind for
// kOwnBytesSoftMs.
//
// Refusals. A connection refused at accept (too many from its address, the
// server full) is told why the way a standard client reads it: its upgrade
// request is read and answered, then the close frame with the code and
// reason follows, and the socket is closed once the client has answered
// with its own close (or after kRefusalMs), so that closing does not turn
// into a reset. At most kMaxRefusals wait so at once, each for kRefusalMs at
// most; a refusal beyond them gets the close frame at once, before any
// upgrade, and the socket is closed. Each refusal is logged in one line
// with the address and the reason, as the handler allows
// (INetworkHandler::mayLogRefusal).
//
// Idle connections. A connection that has not completed its upgrade within
// kUpgradeTimeoutMs is closed without a close frame; an upgraded one that the
// handler has not marked with markLoggedIn within kLoginTimeoutMs of its
// upgrade is disconnected with 1008 and "Login timed out". Time-outs,
// stalls and the soft limit's time are checked at the end of every pass, so
// they are as exact as the caller's period of waiting (one tick in the
// server).
//
// Log lines. The transport's lines about one connection (its accept, its
// upgrade, its end and why, its refusal) go out only as the handler allows
// (INetworkHandler::mayLogAbout and mayLogRefusal), so that a peer
// reconnecting at will cannot fill the log. A readiness wait that fails is
// logged with the OS's words for it, and the next wait begins only after a
// pause that doubles with every failure in a row, up to
// kWaitFailurePauseMaxMs, so that a wait that keeps failing neither spins
// the loop nor fills the log.
//
// The transport makes only calls that cannot block, but for the readiness
// wait: non-blocking receives and gathered writes, accepts and closes.
class Network {
public:
    // The connection limits, checked at every accept.
    struct Limits {
        int maxConnections = 3;  // slots one peer address may hold
        int maxPlayers = 16;     // open (upgraded) connections in all
    };

    // A frame as it goes on the wire, shared by every queue that holds it.
    using SharedFrame = std::shared_ptr<const std::vector<uint8_t>>;
    // The first bytes of a shared block of frames (see OutgoingQueue).
    using Slice = OutgoingQueue::Slice;
    // No subject: the frame keeps its order with every other frame but the
    // held positions.
    static constexpr int kNoSubject = -1;

    // Below this a frame is copied into each queue; at or above it a
    // reference is cheaper than the copy. Every frame of play is far below
    // it, the level data far above.
    static constexpr std::size_t kShareThreshold = 1024;
    // Received bytes a paused client may have waiting; a login or a level
    // request waits with a few dozen.
    static constexpr std::size_t kPausedReadLimit = 64 * 1024;
    // Own bytes no honest client comes near: 65,536 block updates (16 bytes
    // each on the wire) or 16 seconds of a full server's relays (127 players
    // x 20 positions a second x 25 bytes = 64 KB/s) waiting at once; and a
    // client that falls behind holds one position per player, not a queue
    // of them. A lake flooding a cave of 9,300 cells would add 149 KB if
    // every cell changed in one tick. 128 queues this full stay within the
    // ceiling above.
    static constexpr std::size_t kOwnBytesHardLimit = 1024 * 1024;
    // A client that keeps up drains any of those bursts within a second. One
    // whose own bytes stay above a quarter of the hard limit (four seconds
    // of a full server's relays) for ten seconds takes less than it is sent
    // and only falls further behind; ending it then frees its memory sooner
    // than the hard limit would, on a quiet server minutes sooner.
    static constexpr std::size_t kOwnBytesSoftLimit = 256 * 1024;
    static constexpr int64_t kOwnBytesSoftMs = 10000;
    // An honest client asks for the level once and not again while it is
    // arriving, so it holds one image at a time; the second is a margin. A
    // client that asks over and over is ended at its third request, whatever
    // the image's size.
    static constexpr std::size_t kMaxQueuedImages = 2;
    // A generated level's image is about 0.8 MB: a 256 kbit/s link takes
    // it in 25 s, a 48 kbit/s one in over two minutes. A level is judged
    // over spans of kLevelTakeMs: one whose peer acknowledged less than the
    // floor rate in a span has stopped moving. The floor, 8 kbit/s, is far
    // below the slowest link a player plays over, and it bounds how long a
    // reader can keep an image alive: 0.8 MB at the floor takes 13 minutes,
    // an image that deflate cannot shrink (16 MiB) at most 4.5 hours, and
    // then only by acknowledging every byte at the floor.
    static constexpr int64_t kLevelTakeMs = 120000;
    static constexpr int64_t kLevelFloorBytesPerSecond = 1024;
    // With 127 clients relaying positions at 20 Hz (2,520 frames a second
    // to each client) this gathers about two frames into each write, for
    // well under a millisecond of delay; see the pacing above. Measured with
    // bench/relay_load: 1000 us added 0.4 ms of delay to save a few per cent
    // of a core, 500 us took 0.15 ms off for ten per cent more.
    static constexpr int64_t kWritePacingUs = 700;
    // A peer whose receive window stays closed this long while data waits
    // has stopped reading; one that reads, however slowly, restarts the
    // count with every byte it acknowledges.
    static constexpr int64_t kSendStallMs = 5000;
    // A path that delivers nothing this long while bytes are in flight is
    // dead. TCP on a congested path retransmits after 0.2 s, 0.4 s, 0.8 s
    // and so on, so a few segments lost in a row leave a live path silent
    // for ten seconds and more; a minute is beyond what such a path costs
    // and what a player waits before giving up.
    static constexpr int64_t kDeadPathMs = 60000;
    // How long the OS may leave bytes unacknowledged before it gives up on a
    // connection itself (Sockets::setUnacknowledgedLimit): past the
    // dead-path rule, so that the rule ends a dead path first, with its
    // close frame and its line in the log.
    static constexpr int kOsUnacknowledgedMs = static_cast<int>(2 * kDeadPathMs);
    // How often a socket that has taken nothing is asked what its peer has
    // acknowledged meanwhile: rarely enough to cost nothing, often enough
    // for the stall's count.
    static constexpr int64_t kProgressProbeMs = 1000;
    // What the kernel may hold unsent: 16 ms at 1 MB/s, a quarter second at
    // 512 kbit/s, so a position waits little behind it, yet enough for the
    // kernel to keep a fast link busy between two passes of wait.
    static constexpr int kUnsentLimit = 16 * 1024;
    // Bytes waiting in a queue (the level aside) from which a connection
    // counts as behind, so that positions are held for it. A connection
    // whose socket takes what it is given holds at most a pacing interval's
    // frames (a few hundred bytes), so only one that does not keep up comes
    // here.
    static constexpr std::size_t kBehindBytes = 4 * 1024;
    // The close code of a connection ended by one of the rules above.
    static constexpr uint16_t kBoundCloseCode = 1008;
    // A standard client sends its upgrade request at once and answers a close
    // frame at once; five seconds leave room for a slow network. Sixteen
    // refusals waiting at once cover a lab reconnecting together; a flood
    // of connections beyond them costs no more than a close each.
    static constexpr std::size_t kMaxRefusals = 16;
    static constexpr int64_t kRefusalMs = 5000;
    // The longest pause after failed readiness waits (see Log lines).
    static constexpr int kWaitFailurePauseMaxMs = 1000;
    // A browser sends its upgrade request at once; ten seconds leave room for
    // a slow network, not for a connection held open to take a slot.
    static constexpr int64_t kUpgradeTimeoutMs = 10000;
    // A client sends its LOGIN right after the upgrade; thirty seconds leave
    // room for a slow machine or network. The verification of a session
    // that follows the LOGIN has its own time-out.
    static constexpr int64_t kLoginTimeoutMs = 30000;

    // handler may be null (then no callback is made); it is not owned and
    // must outlive the transport. sockets is the OS layer to use; tests pass
    // a fake, everyone else takes the default.
    Network(int port, INetworkHandler* handler,
            platform::Sockets& sockets = platform::defaultSockets());
    // Closes whatever is still open; no close frames, no callbacks. After
    // the server loop has ended, when no other thread calls wake any more.
    ~Network();

    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Listens on every local IPv4 address on port. Returns true when the
    // socket listens; false after logging "Failed to create socket\n",
    // "Bind failed. Port might be in use.\n" or "Listen failed\n" at ERROR.
    bool start() REQUIRES(serverLoop);

    // Replaces the connection limits; until called they are the defaults of
    // Limits.
    void setLimits(const Limits& limits) REQUIRES(serverLoop);

    // Logs and reports with onDisconnect the connections ended by a rule (a
    // failed write, a queue limit, a stall, a level not taken) since the
    // last call; waits at most timeoutMs for readiness over the listening
    // socket, every occupied slot and every refusal (or until woken; no
    // longer than kWritePacingUs, rounded up to a whole millisecond, while
    // paced frames wait, not at all while resumed packets wait); receives
    // once from each ready client and runs the upgrade, the frame decoding
    // and the callbacks; serves the refusals; accepts at most one
    // connection, after the clients, so that what a client's reset frees
    // (its slot, its place among its address's connections) is free for it;
    // then writes the queues and ends the connections that overran a limit
    // or a time-out. A failed readiness wait is logged and followed by a
    // pause (see Log lines).
    // Once stop has been called it only closes (see close) and returns, and
    // a wait under way returns as soon as its readiness wait does.
    void wait(int timeoutMs) REQUIRES(serverLoop);

    // Queues packet.data as one binary frame for an open client. A client id
    // outside 0..127, a free slot or a client whose upgrade is pending: the
    // packet is dropped without a word. The caller is never told whether the
    // bytes reach the client. A subject (a client id) puts the frame behind
    // any position of that player held for the client.
    void sendPacket(int clientId, const Packet& packet, int subject = kNoSubject) REQUIRES(serverLoop);
    // The same packet to each open client among clientIds, in that order;
    // the frame is encoded once. Ids that are not open are skipped.
    void broadcastPacket(const std::vector<int>& clientIds, const Packet& packet, int subject = kNoSubject)
        REQUIRES(serverLoop);
    // A position of subject (a client id), to each open client among
    // clientIds: queued like broadcastPacket for a client that keeps up;
    // held instead, replacing the one held before, for a client that is
    // behind (see State frames above).
    void broadcastState(const std::vector<int>& clientIds, int subject, const Packet& packet) REQUIRES(serverLoop);
    // The binary frame of a packet, encoded once for any number of sends.
    static SharedFrame encodeFrame(const Packet& packet);
    // The size of packet's binary frame, and the frame appended to out.
    static std::size_t frameSize(const Packet& packet);
    static void appendFrame(const Packet& packet, std::vector<uint8_t>& out);
    // Queues a level image, encoded once by encodeFrame, and the slices of
    // frames that follow it (the block updates made since the image), for
    // an open client, skipping the same clients as sendPacket. All of it is
    // held by reference and counted as level, not as own bytes, but for an
    // image under kShareThreshold, which is copied like any small frame. An
    // image that would be the client's third unsent one ends the connection
    // instead. A null image queues nothing.
    void sendLevel(int clientId, const SharedFrame& image, const std::vector<Slice>& backlog) REQUIRES(serverLoop);

    // Stops handing the client's packets to onPacket:
    // what was received stays buffered, in order, until resumeReading.
    // Called from onPacket, it takes effect before the next packet of the
    // same receive. The socket is still read, so a client that leaves
    // meanwhile is noticed, but only until kPausedReadLimit bytes wait;
    // beyond that the client's own sends wait in the network. Nothing
    // happens for a free slot.
    void pauseReading(int clientId) REQUIRES(serverLoop);
    // Hands on the buffered packets, in order, within the
    // next wait (even when the client sends nothing more), then reads the
    // socket again. Nothing happens for a free slot or a client not paused.
    void resumeReading(int clientId) REQUIRES(serverLoop);

    // The handler has accepted the client's login: the login time-out no
    // longer applies to this connection.
    void markLoggedIn(int clientId) REQUIRES(serverLoop);

    // Ends a connection. An open client is sent, in one non-blocking gathered
    // write, what is queued for it as far as the socket takes it and then a
    // close frame with code and reason (the reason cut to the longest valid
    // UTF-8 prefix that fits a control frame); its socket is closed and the
    // slot freed, and onDisconnect runs before this returns. A pending
    // client is only closed. An id outside 0..127 or a free slot: nothing
    // happens.
    void disconnectClient(int clientId, const std::string& reason, uint16_t code) REQUIRES(serverLoop);

    // The dotted IPv4 address of the occupied slot clientId, or "".
    std::string getClientIp(int clientId) REQUIRES(serverLoop);

    // Makes a wait under way return at once, or the next one when none is
    // under way. Any thread; cheap when a wake is already pending.
    void wake();

    // Stops the transport: the wait under way returns at once, and wait
    // closes everything (close) instead of serving. Any thread.
    void stop();

    // Closes the listening socket and every client socket: no close frames,
    // no callbacks; queued data and waiting refusals are dropped. For
    // the server loop as it ends; a stopped wait does it too.
    void close() REQUIRES(serverLoop);

    // The port the listening socket is bound to (useful when it was started
    // on port 0), or -1 when not listening.
    int listeningPort() REQUIRES(serverLoop);

private:
    // A record found ready by one readiness wait; serial identifies the
    // connection, which may have ended since.
    struct Polled {
        ClientSession* client;
        uint64_t serial;
        bool resume;  // owed a decoding pass without new data
    };

    // A refusal at accept that waits for the client's upgrade request, or,
    // once answered, for the client's close.
    struct Refusal {
        platform::SocketHandle socket = platform::kInvalidSocket;
        const char* reason = "";
        uint16_t code = 0;
        int64_t sinceMs = 0;           // Sockets::nowMs of the accept
        std::vector<uint8_t> request;  // received bytes of the upgrade request
        bool answered = false;         // the upgrade response and the close frame went out
    };

    void reportEndedConnections() REQUIRES(serverLoop);
    void handleNewConnections() REQUIRES(serverLoop);
    // Refuses a connection just accepted: logs it, and keeps it to answer
    // its upgrade while there is room among the refusals, else sends the
    // close frame at once and closes it.
    void refuseAtAccept(platform::SocketHandle socket, const std::string& address, const char* reason,
                        uint16_t code) REQUIRES(serverLoop);
    // One receive for a waiting refusal: answers the upgrade request with
    // the response and the close frame once it is whole; closes the socket
    // when the client has answered, closed, or sent what is no request.
    // Returns whether the refusal is done (its socket closed).
    bool handleRefusal(Refusal& refusal) REQUIRES(serverLoop);
    // Closes a connection just accepted whose socket the OS would not set up
    // as the transport needs it, with a line that names what failed.
    void closeUnusable(platform::SocketHandle socket, const std::string& address, const char* what);
    // Empties the wake pair (see Waking).
    void drainWake() REQUIRES(serverLoop);
    // The connections from address that hold a slot, pending or open.
    int connectionsFrom(const std::string& address) REQUIRES(serverLoop);
    // After a failed readiness wait: logs it and pauses (see Log lines).
    void pauseAfterFailedWait() REQUIRES(serverLoop);
    // What the peer of client has acknowledged of the bytes its socket took:
    // all of them where the OS cannot tell.
    uint64_t acknowledgedBytes(const ClientSession& client) REQUIRES(serverLoop);
    // One receive when receive is set, then the upgrade or the decoding of
    // what is buffered.
    void handleClientData(ClientSession& client, uint64_t serial, bool receive) REQUIRES(serverLoop);
    // A refusal at accept beyond kMaxRefusals, or one whose client sent no
    // upgrade request in time: one close frame on a raw connection, in a
    // single send whose result is not examined.
    void createCloseFrame(platform::SocketHandle socket, const std::string& reason, uint16_t code);
    // Writes the queues, then ends the connections that stalled or timed
    // out. The end of every pass.
    void finishPass() REQUIRES(serverLoop);

    // sendPacket, broadcastPacket and broadcastState. A state frame is held
    // for the recipients that are behind.
    void queuePacket(const int* clientIds, std::size_t count, const Packet& packet, int subject, bool state)
        REQUIRES(serverLoop);

    // The record of clientId while its slot is occupied, or null (also for
    // an id outside the table).
    ClientSession* occupiedClient(int clientId) REQUIRES(serverLoop);
    // The open record of clientId, or null.
    ClientSession* openClient(int clientId) REQUIRES(serverLoop);
    // Appends a copy of a whole frame, then queueChanged.
    void queueCopy(ClientSession& client, const uint8_t* frame, std::size_t size) REQUIRES(serverLoop);
    // After something was added to client's queue: ends the connection past
    // kOwnBytesHardLimit or kMaxQueuedImages; otherwise starts the stall
    // count when data has become writable and the level's count when a level
    // has become queued, and notes the soft limit.
    void queueChanged(ClientSession& client, bool wasWritable) REQUIRES(serverLoop);
    // Starts the soft limit's count when own bytes are above it and no level
    // is ahead of them, and stops it otherwise.
    void noteSoftLimit(ClientSession& client, int64_t nowMs) REQUIRES(serverLoop);
    // Whether positions are held for client (see State frames above).
    static bool behind(const ClientSession& client);
    // Whether the socket has something to take: queued bytes, or held
    // positions that go out once the client has caught up.
    static bool hasOutput(const ClientSession& client);
    // Writes as much of the queue as the socket takes without blocking,
    // unless pacing holds it back; queues the held positions first when the
    // client is no longer behind.
    void writeQueue(ClientSession& client) REQUIRES(serverLoop);
    // Asks the socket of a client whose data waits what its peer has
    // acknowledged and what is in flight, at most every kProgressProbeMs;
    // more acknowledged than before counts as progress.
    void probeProgress(ClientSession& client, int64_t nowMs) REQUIRES(serverLoop);
    // Ends a connection for one of the rules above: for an open one, drops
    // what is queued behind the frame being written and closes it with the
    // rule's close frame (none after a failed write), then owes the log line
    // and onDisconnect to the next wait; a pending one, whose end concerns
    // nobody else, is closed and its line written at once.
    void endConnection(ClientSession& client, EndCause cause) REQUIRES(serverLoop);
    // Every end of an occupied slot comes here: closeFrame, when not empty,
    // goes behind what is queued, and the socket is handed what it takes
    // of that at once (sendLast); then the socket is closed and the slot's
    // buffers dropped. The caller moves the
    // slot on to its next state.
    void closeConnection(ClientSession& client, const std::vector<uint8_t>& closeFrame) REQUIRES(serverLoop);
    // Drops an occupied slot's buffers.
    void releaseSlot(ClientSession& client) REQUIRES(serverLoop);
    // Hands a socket about to be closed what it takes at once of queue and
    // then closeFrame, past the unsent limit, and reads away what the peer
    // sent unread, so that the close sends the data and a FIN rather than a
    // reset.
    void sendLast(platform::SocketHandle socket, const OutgoingQueue& queue, const std::vector<uint8_t>& closeFrame);
    // The line that says why the connection in slot clientId from address
    // ended, as the handler allows.
    void logEnd(int clientId, const std::string& address, const char* why) REQUIRES(serverLoop);
    // Whether a line about a connection from address may be written now
    // (INetworkHandler::mayLogAbout; always without a handler).
    bool mayLog(const std::string& address) REQUIRES(serverLoop);
    // Ends an occupied slot's connection for a fault of the client's: the
    // line, then disconnectClient with reason and code.
    void refuseClient(int clientId, const char* reason, uint16_t code) REQUIRES(serverLoop);

    platform::Sockets& sockets;
    const int port;
    INetworkHandler* const handler;
    // Cleared by stop, from any thread.
    std::atomic<bool> running{false};
    // The wake pair: made by start, before any thread may wake the loop, and
    // closed by the destructor, after the last has. wake reads wakeWriter
    // from any thread; nothing writes it in between.
    platform::SocketHandle wakeReader = platform::kInvalidSocket;
    platform::SocketHandle wakeWriter = platform::kInvalidSocket;
    std::atomic<bool> wakePending{false};  // a byte is on its way to wakeReader
    Limits limits GUARDED_BY(serverLoop);
    platform::SocketHandle listenSocket GUARDED_BY(serverLoop) = platform::kInvalidSocket;
    // CLIENT_SLOTS records. The records' fields are the loop's too, which
    // the analysis cannot follow through the references the helpers take.
    std::vector<std::unique_ptr<ClientSession>> clients GUARDED_BY(serverLoop);
    // At most kMaxRefusals.
    std::vector<Refusal> refusals GUARDED_BY(serverLoop);
    // The pause after the latest failed readiness wait; 0 after a wait that
    // did not fail.
    int waitFailurePauseMs GUARDED_BY(serverLoop) = 0;
    uint64_t nextSerial GUARDED_BY(serverLoop) = 0;
    bool socketSystemStarted GUARDED_BY(serverLoop) = false;
    // Kept from pass to pass to spare their allocation: the readiness set of
    // the pass under way and the records it covers; the slots whose end is
    // reported and those whose login timed out. Whether pacing held a queue
    // back, so the next wait sleeps no longer.
    std::vector<platform::PollItem> pollItems GUARDED_BY(serverLoop);
    std::vector<Polled> polled GUARDED_BY(serverLoop);
    std::vector<int> reportsOwed GUARDED_BY(serverLoop);
    std::vector<int> loginTimedOut GUARDED_BY(serverLoop);
    bool writesPaced GUARDED_BY(serverLoop) = false;
};
