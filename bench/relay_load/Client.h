#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/relay_load/Connection.h"

namespace relay_load {

// What a client is in the run. The measuring players are Player; every other
// kind has an option of its own.
enum class Kind {
    Player,
    NeverReader,
    Trickler,
    Flooder,
    PositionFlooder,
    ChatFlooder,
    SpawnFlooder,
    LimitedReader,
    SlowReader,
    PositionBurst,
    Alternator,
    UnknownFlooder,
    ReloginFlooder,
    PreloginFlooder,
    PingFlooder,
    LevelHoarder,
    BlockChanger,
    Joiner,
    ReconnectFlooder,
    LabPlayer,
    CarrierPlayer,
    Phone,
    PacedChatter,
    Talker,
    BlockFlooder,
};
constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::BlockFlooder) + 1;

// The kind as the report names it ("level hoarder").
const char* kindName(Kind kind);

// Which client thread serves a client: one of the ordinary ones, which share
// the measuring players; one of its own; or one that every client of its
// kind shares. A client that writes as fast as its socket takes gets a
// thread of its own, so the measuring players' threads never wait for it,
// and it never waits for them.
enum class Thread { Ordinary, Own, Shared };

class Worker;
class Report;
struct Client;

// A relayed position as the worker that received it decoded it: a hostile
// client's, or a measuring player's with the moment it was sent.
struct Relay {
    bool hostile = false;
    int sender = 0;  // the sending client's index
    Kind senderKind = Kind::Player;
    int seq = 0;
    int64_t sentAt = 0;
};

// What a client does beyond connecting, upgrading and logging in, and the
// state that takes. The worker calls these on its own thread, which owns the
// client; the report reads the state once every worker has ended.
class Role {
public:
    virtual ~Role() = default;

    // Whether it sends LOGIN; SERVER_INFO is all the others wait for.
    virtual bool logsIn() const { return true; }
    // Whether it asks for the level and its spawn as the join begins, and
    // the join waits for its spawn.
    virtual bool joins() const { return false; }
    // When it connects: before the join (negative), or this long into the
    // play.
    virtual int64_t arrivalNs() const { return -1; }
    virtual Thread thread() const { return Thread::Ordinary; }

    // The join begins; it is connected, and logged in if it logs in. Asks
    // for the level once unless overridden.
    virtual void join(Worker& worker, Client& client, int64_t now);
    // The play begins (for a client connected by then).
    virtual void play(Worker&, Client&) {}
    // A timer it set with Worker::at came due.
    virtual void timer(Worker&, Client&, int /*what*/, int64_t /*dueNs*/, int /*attempt*/) {}
    // Its arrival time came (arrivalNs), or a reconnect it asked for with
    // Worker::arriveAt.
    virtual void arrive(Worker&, Client&, int64_t /*now*/) {}

    // Any packet, before the worker looks at it; true when the role took it
    // and the worker is to do nothing more with it.
    virtual bool packet(Worker&, Client&, uint64_t /*length*/, const std::vector<uint8_t>& /*payload*/,
                        int64_t /*at*/) {
        return false;
    }
    // SERVER_INFO: logs in, or for a client that does not, is settled.
    virtual void upgraded(Worker& worker, Client& client);
    // The first LOGIN_ACCEPTED of this connection.
    virtual void loggedIn(Worker&, Client&, int64_t /*at*/) {}
    // A LEVEL_DATA in full; first: the client's first. Asks for the spawn
    // at the first unless overridden.
    virtual void level(Worker& worker, Client& client, const std::vector<uint8_t>& payload, int64_t at, bool first);
    // The client's first SPAWN_POSITION.
    virtual void spawned(Worker&, Client&, int64_t /*at*/) {}
    // CHAT_MESSAGE, BLOCK_UPDATE and ADD_PLAYER.
    virtual void received(Worker&, Client&, uint64_t /*length*/, const std::vector<uint8_t>& /*payload*/,
                          int64_t /*at*/) {}
    // A relay of a hostile client, or of a measuring player.
    virtual void relay(Worker&, Client&, const Relay&, int64_t /*at*/) {}
    // Its socket is writable. Writes what is queued unless overridden.
    virtual void writable(Worker& worker, Client& client);
    // Its connection ended with `how`; true when the role took that and the
    // client is not to count as gone.
    virtual bool ended(Worker&, Client&, const std::string& /*how*/) { return false; }

    // Whether the report gives it a line of its own among the misbehaving
    // and hostile clients, and what that line says between its name and its
    // fate; the others are reported by kind, together.
    virtual bool hasOwnLine() const { return true; }
    virtual std::string describe(const Report&, const Client&) const { return ""; }
    // A flooder whose flood never began (the report says so instead).
    virtual bool neverBegan() const { return false; }
};

// One client of the run. Its worker thread owns it; the atomics are what
// other threads read while the run goes on (the main thread the milestones,
// the other workers the server id and the send times); everything else is
// read by the main thread only after the workers have been joined.
struct Client {
    int index = 0;
    Kind kind = Kind::Player;
    int ordinal = 0;  // among the clients of its kind
    std::string name;
    in_addr_t source = 0;
    Connection connection;
    std::unique_ptr<Role> role;
    bool handshaking = false;  // holds the turn to connect (Run::nextConnect)
    bool settled = false;      // counted in Run::settled

    std::atomic<int> serverId{-1};
    std::atomic<int64_t> upgradedNs{0};  // SERVER_INFO received
    std::atomic<int64_t> loggedInNs{0};
    std::atomic<int64_t> levelNs{0};  // first LEVEL_DATA received in full
    std::atomic<int64_t> spawnNs{0};
    std::atomic<int64_t> goneNs{0};
    std::string goneHow;

    int64_t levelRequestNs = 0;  // first REQUEST_LEVEL sent
    int levelRequests = 0;
    int levelsReceived = 0;
    int64_t lastLevelNs = 0;
    uint64_t relaysIn = 0;

    // A position sender's send time of each sequence number, 0 until sent;
    // read by every worker that receives the relay. Null for the others.
    std::unique_ptr<std::atomic<int64_t>[]> sendNs;

    // The role's state as R; null when it is another role.
    template <class R>
    R* as() {
        return dynamic_cast<R*>(role.get());
    }
    template <class R>
    const R* as() const {
        return dynamic_cast<const R*>(role.get());
    }
};

}  // namespace relay_load
