#pragma once

#include "common/Mutex.h"
#include "network/ClientSession.h"
#include "network/INetworkHandler.h"
#include "platform/Socket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct Packet;

// The WebSocket transport: one listening IPv4 socket, CLIENT_SLOTS client
// slots whose index is the client id, the number of occupied slots per peer
// address, and one mutex. Carries one game packet per binary message, which
// a client may send in fragments (MessageAssembler joins them), and answers
// every ping with a pong through the outgoing queue. Frames that arrive with
// the upgrade request are decoded right after onConnect.
//
// Threads: the main thread constructs, starts, sets the limits and
// destroys. Only the server loop calls wait, which accepts, reads, decodes,
// writes and makes the onConnect and onPacket callbacks. Any thread may call
// the send operations, disconnectClient, getClientIp, isConnected,
// markLoggedIn, wake and stop.
//
// Outgoing data. Every connection has an outgoing queue. A send, from any
// thread, encodes the frame, appends it to the queue and returns at once; it
// never touches the socket. The server loop writes the queues: at the end of
// every pass of wait it writes what each socket takes without blocking, all
// that is queued for one connection in as few gathered writes as the socket
// allows, and waits for writability where data is left. A send from another
// thread wakes a wait under way, so its frame leaves at once. Frames leave in
// the order they were queued; frames of two senders never interleave.
// A frame of kShareThreshold bytes or more is shared by reference among the
// queues it goes to (a broadcast encodes it once); smaller ones are copied
// into the connection's own buffers, which costs less than a reference and
// lets a backlog of small frames leave in one write. A level image (the
// LEVEL_DATA frame, given by sendLevelImage or fillLevelImage) is shared the
// same way, and is counted apart (below). Every pass also starts by writing
// what was queued since the last one (the server loop's own sends
// between two waits, a tick's block updates say), so nothing waits for a
// readiness wait to end.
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
// Waking. A wake pair of sockets sits in every readiness wait. A send from a
// thread other than the one in wait puts one byte on it, unless a byte is
// already on its way (wakePending); wait drains it. Sends made by the server
// loop itself need no wake: the pass they run in writes them at its end.
//
// Slow clients cost only themselves, and what all of them can make the
// server hold has a ceiling. A queue counts its own bytes (everything but
// level images, at the memory it holds: OutgoingQueue::ownBytes) and its
// level images apart, since an image is shared by every queue it is in and
// costs its memory once however many hold it. A connection is ended
//   - at once, by the send that takes its own bytes past
//     kOwnBytesHardLimit;
//   - when its own bytes have stayed above kOwnBytesSoftLimit for
//     kOwnBytesSoftMs; dropping to the limit or below starts the count
//     afresh;
//   - at once, when it is given a level image (or a place for one) while
//     kMaxQueuedImages are still unsent in whole or in part;
//   - when its socket has taken nothing for kSendStallMs while data waits;
//   - by endConnectionsHolding, while it still holds a given frame.
// Each ends it the way a failed write does: its socket is closed, its queue
// dropped and its address count lowered at once; the next wait reports
// onDisconnect and then frees the slot (ClientSession.h draws the slot's
// states). It gets no close frame.
//
// The ceiling, with every slot taken and every queue at its fullest, and at
// most four level images alive at once (a cap that whoever makes the images
// keeps with endConnectionsHolding; the transport alone cannot):
//   own bytes per connection, at rest                1,024 KiB
//     (kOwnBytesHardLimit: a queue that passes it is dropped at once)
//   what the send that passes it adds first        under    25 KiB
//     (a copy is under kShareThreshold, so at most one buffer of
//     OutgoingQueue::kPieceBytes, the one it grew from and an entry; a
//     shared frame adds only an entry, its bytes being the sender's)
//   the buffer each queue keeps for reuse               16 KiB
//   the deque's end nodes and map, the record     under     2 KiB
//   per connection                                under 1,067 KiB
//   x 128 connections                             under   133.4 MiB
//   four level images of at most 16 MiB + 8 KiB each       64.1 MiB
//     (16 MiB of blocks that deflate cannot shrink came to a
//     16,782,669-byte gzip stream: a 5-byte header per 16 KiB stored
//     block, the chunks' flush markers, the gzip header and trailer; then
//     11 bytes of packet and 10 of frame header)
//   in all                                        under   198 MiB
// which stays below 256 MiB. Shared frames other than images count in full
// in every queue that holds them, so the figure is an upper bound. The bytes
// received from clients are bounded apart (kPausedReadLimit and the largest
// frame a client may send) and are not in it; nor is the image the server is
// making, before it is given to any queue.
//
// Idle connections. A connection that has not completed its upgrade within
// kUpgradeTimeoutMs is closed without a close frame; an upgraded one that the
// handler has not marked with markLoggedIn within kLoginTimeoutMs of its
// upgrade is disconnected with 1008 and "Login timed out". Time-outs,
// stalls and the soft limit's time are checked at the end of every pass, so
// they are as exact as the caller's period of waiting (one tick in the
// server).
//
// Locking: `mutex` guards what the fields below say (the compiler checks
// it), and every field of the ClientSession records in `clients` too, which
// the compiler cannot follow through the references the helpers take. It
// is released before every handler callback (which may take the handler's
// own locks; those come before this one) and is never held while waiting
// for readiness. Under it the transport makes only calls that cannot block:
// non-blocking receives and gathered writes, accepts and closes.
class Network {
public:
    static constexpr int CLIENT_SLOTS = 128;

    // The connection limits, checked at every accept.
    struct Limits {
        int maxConnections = 3;  // slots one peer address may hold
        int maxPlayers = 16;     // open (upgraded) connections in all
    };

    // A frame as it goes on the wire, shared by every queue that holds it.
    using SharedFrame = std::shared_ptr<const std::vector<uint8_t>>;

    // A place held in one client's queue for a frame that is not ready yet
    // (the level image while it is compressed). Frames queued for the client
    // afterwards wait behind it. Made by reserveLevelImage, filled by
    // fillLevelImage.
    class Reservation;

    // Below this a frame is copied into each queue; at or above it a
    // reference is cheaper than the copy. Every frame of play is far below
    // it, the level data far above.
    static constexpr std::size_t kShareThreshold = 1024;
    // Received bytes a paused client may have waiting; a login or a level
    // request waits with a few dozen.
    static constexpr std::size_t kPausedReadLimit = 64 * 1024;
    // Own bytes no honest client comes near: 65,536 block updates (16 bytes
    // each on the wire) or 16 seconds of a full server's relays (127 players
    // x 20 positions a second x 25 bytes = 64 KB/s) waiting at once. A
    // player on a 1 MB/s link holds about 51 KB of relays behind a generated
    // level's 0.8 MB image (which is not own bytes), and a lake flooding a
    // cave of 9,300 cells would add 149 KB if every cell changed in one
    // tick. 128 queues this full stay within the ceiling above.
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
    // With 127 clients relaying positions at 20 Hz (2,520 frames a second
    // to each client) this gathers about two frames into each write, for
    // well under a millisecond of delay; see the pacing above. Measured with
    // bench/relay_load: 1000 us added 0.4 ms of delay to save a few per cent
    // of a core, 500 us took 0.15 ms off for ten per cent more.
    static constexpr int64_t kWritePacingUs = 700;
    // A socket that takes nothing for this long while data waits belongs to
    // a peer that stopped reading or vanished; one that reads, however
    // slowly, restarts the count with every byte it takes.
    static constexpr int64_t kSendStallMs = 5000;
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
    // Closes whatever stop has not closed; no close frames, no callbacks.
    ~Network();

    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Listens on every local IPv4 address on port. Returns true when the
    // socket listens; false after logging "Failed to create socket\n",
    // "Bind failed. Port might be in use.\n" or "Listen failed\n" at ERROR.
    bool start();

    // Replaces the connection limits; until called they are the defaults of
    // Limits.
    void setLimits(const Limits& limits);

    // Server loop only. Reports with onDisconnect the connections ended
    // without a word (a failed write, a queue limit, a stall,
    // endConnectionsHolding) since the last call; waits at
    // most timeoutMs for readiness over the listening socket and every
    // occupied slot (or until woken; no longer than kWritePacingUs, rounded
    // up to a whole millisecond, while paced frames wait, not at all while
    // resumed packets wait); accepts at most one connection, receives once
    // from each ready client and runs the upgrade, the frame decoding and
    // the callbacks; then writes the queues and ends the connections that
    // overran a limit or a time-out.
    // Returns at once when the transport is not running.
    void wait(int timeoutMs) EXCLUDES(mutex);

    // Queues packet.data as one binary frame for an open client. A client id
    // outside 0..127, a free slot or a client whose upgrade is pending: the
    // packet is dropped without a word. The caller is never told whether the
    // bytes reach the client.
    void sendPacket(int clientId, const Packet& packet);
    // The same packet to each open client among clientIds, in that order;
    // the frame is encoded once. Ids that are not open are skipped.
    void broadcastPacket(const std::vector<int>& clientIds, const Packet& packet);
    // The binary frame of a packet, encoded once for any number of sends.
    static SharedFrame encodeFrame(const Packet& packet);
    // Queues a level image, encoded once by encodeFrame, for an open client,
    // skipping the same clients as sendPacket. One of kShareThreshold bytes
    // or more is held by reference and counts as an image, not as own bytes;
    // a smaller one is copied like any small frame. An image that would be
    // the client's third unsent one ends the connection instead.
    void sendLevelImage(int clientId, const SharedFrame& frame);

    // Holds a place for a level image in an open client's queue; it counts
    // as an image from now on. Returns null (nothing held) for a client that
    // sendPacket would skip, and when the place would be the client's third
    // image, which ends the connection.
    std::shared_ptr<Reservation> reserveLevelImage(int clientId);
    // Puts the image into the held place; the queue behind it may then leave.
    // A null or empty frame gives the place up. Any thread; wakes the server
    // loop. Does nothing when the connection has ended meanwhile, and for a
    // reservation already filled.
    void fillLevelImage(const std::shared_ptr<Reservation>& reservation, SharedFrame frame);

    // Ends, the way a failed write does (see above), every connection whose
    // queue still holds frame, unsent in whole or in part (a held place
    // filled with it included). A connection that has already written it
    // all is left alone. Any thread. A null frame ends nothing.
    void endConnectionsHolding(const SharedFrame& frame) EXCLUDES(mutex);

    // Server loop only. Stops handing the client's packets to onPacket:
    // what was received stays buffered, in order, until resumeReading.
    // Called from onPacket, it takes effect before the next packet of the
    // same receive. The socket is still read, so a client that leaves
    // meanwhile is noticed, but only until kPausedReadLimit bytes wait;
    // beyond that the client's own sends wait in the network. Nothing
    // happens for a free slot.
    void pauseReading(int clientId);
    // Server loop only. Hands on the buffered packets, in order, within the
    // next wait (even when the client sends nothing more), then reads the
    // socket again. Nothing happens for a free slot or a client not paused.
    void resumeReading(int clientId);

    // The handler has accepted the client's login: the login time-out no
    // longer applies to this connection.
    void markLoggedIn(int clientId);

    // Ends a connection. An open client is sent, in one non-blocking gathered
    // write, what is queued for it as far as the socket takes it and then a
    // close frame with code and reason (the reason cut to the longest valid
    // UTF-8 prefix that fits a control frame); its socket is closed and
    // onDisconnect runs on the calling thread, without the mutex. A pending
    // client is only closed. An id outside 0..127 or a free slot: nothing
    // happens.
    void disconnectClient(int clientId, const std::string& reason, uint16_t code) EXCLUDES(mutex);

    // The dotted IPv4 address of the occupied slot clientId, or "".
    std::string getClientIp(int clientId);

    // True while slot clientId holds a connection that has completed its
    // upgrade and has not ended; false for an id outside 0..127, a free
    // slot, a pending client and a connection ended by a write.
    //
    // onPacket runs without the mutex, so a disconnect from another thread
    // can finish, onDisconnect included, between the moment a frame is cut
    // and the moment its packet is handed over. A handler that serialises
    // its callbacks and its disconnects under one lock of its own can ask
    // this under that lock to drop such a late packet.
    bool isConnected(int clientId);

    // Makes a wait under way return at once, or the next one when none is
    // under way. Any thread; cheap when a wake is already pending.
    void wake();

    // Closes the listening socket and every client socket: no close frames,
    // no address counts changed, no callbacks; queued data is dropped. wait
    // does nothing afterwards.
    void stop();

    // The port the listening socket is bound to (useful when it was started
    // on port 0), or -1 when not listening.
    int listeningPort();

private:
    // A record found ready by one readiness wait; serial identifies the
    // connection, which may have ended since.
    struct Polled {
        ClientSession* client;
        uint64_t serial;
        bool resume;  // owed a decoding pass without new data
    };

    void reportEndedConnections() EXCLUDES(mutex);
    void handleNewConnections() EXCLUDES(mutex);
    // One receive when receive is set, then the upgrade or the decoding of
    // what is buffered.
    void handleClientData(ClientSession& client, uint64_t serial, bool receive) EXCLUDES(mutex);
    // The refusal at accept: one close frame on a raw connection, in a
    // single send whose result is not examined.
    void createCloseFrame(platform::SocketHandle socket, const std::string& reason, uint16_t code);
    // Writes the queues, then ends the connections that stalled or timed
    // out. The end of every pass.
    void finishPass() EXCLUDES(mutex);

    // sendPacket and broadcastPacket: one lock for all recipients.
    void queuePacket(const int* clientIds, std::size_t count, const Packet& packet) EXCLUDES(mutex);

    // The record of clientId while its slot is occupied, or null (also for
    // an id outside the table).
    ClientSession* occupiedClientLocked(int clientId) REQUIRES(mutex);
    // The open record of clientId, or null.
    ClientSession* openClientLocked(int clientId) REQUIRES(mutex);
    // Appends a copy of a small frame given in two parts (the second may be
    // empty), or a reference to a large one.
    void queueCopyLocked(ClientSession& client, const uint8_t* head, std::size_t headSize, const uint8_t* rest,
                         std::size_t restSize) REQUIRES(mutex);
    void queueSharedLocked(ClientSession& client, const SharedFrame& frame) REQUIRES(mutex);
    // After something was added to client's queue: ends the connection past
    // kOwnBytesHardLimit or kMaxQueuedImages; otherwise starts the stall
    // count when data has become writable, and notes the soft limit.
    void queueChangedLocked(ClientSession& client, bool wasWritable) REQUIRES(mutex);
    // Starts the soft limit's count when own bytes are above it, and stops
    // it when they are not.
    void noteSoftLimitLocked(ClientSession& client, int64_t nowMs) REQUIRES(mutex);
    // Writes as much of the queue as the socket takes without blocking,
    // unless pacing holds it back.
    void writeQueueLocked(ClientSession& client) REQUIRES(mutex);
    // Ends a connection without a close frame: closes the socket and frees
    // the slot, or, for an open one, owes onDisconnect to the next wait.
    void endConnectionLocked(ClientSession& client) REQUIRES(mutex);
    // Drops an occupied slot's buffers and lowers its address count; the
    // caller moves the slot on to its next state.
    void releaseSlotLocked(ClientSession& client) REQUIRES(mutex);
    // Wakes the server loop unless the caller is the server loop.
    void wakeFromSenderLocked() REQUIRES(mutex);
    void wakeLocked() REQUIRES(mutex);
    void closeAllLocked() REQUIRES(mutex);

    platform::Sockets& sockets;
    int port;
    INetworkHandler* handler;
    std::atomic<bool> running{false};
    Mutex mutex;
    Limits limits GUARDED_BY(mutex);
    platform::SocketHandle listenSocket GUARDED_BY(mutex) = platform::kInvalidSocket;
    platform::SocketHandle wakeReader GUARDED_BY(mutex) = platform::kInvalidSocket;
    platform::SocketHandle wakeWriter GUARDED_BY(mutex) = platform::kInvalidSocket;
    bool wakePending GUARDED_BY(mutex) = false;  // a byte is on its way to wakeReader
    std::thread::id loopThread GUARDED_BY(mutex);  // the thread that last entered wait
    std::vector<std::unique_ptr<ClientSession>> clients GUARDED_BY(mutex);  // CLIENT_SLOTS entries
    std::unordered_map<std::string, int> connectionsPerIp GUARDED_BY(mutex);
    uint64_t nextSerial GUARDED_BY(mutex) = 0;
    uint64_t nextTicket GUARDED_BY(mutex) = 0;  // reservation tickets
    bool socketSystemStarted GUARDED_BY(mutex) = false;
    // Server loop only: the readiness set of the pass under way and the
    // records it covers, kept from pass to pass to spare their allocation;
    // whether pacing held a queue back, so the next wait sleeps no longer.
    std::vector<platform::PollItem> pollItems;
    std::vector<Polled> polled;
    bool writesPaced = false;
};
