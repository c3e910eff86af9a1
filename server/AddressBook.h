#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/ChatBudget.h"
#include "server/LogBudget.h"
#include "server/TokenBucket.h"

// What one connection may say and ask for: its chat budget, its block
// changes, its spawn requests and its level requests. It belongs to the
// connection while it lasts, and to its address afterwards (AddressBudgets),
// so that the next connection from there takes it over as it was left.
struct ConnectionShare {
    // A player asks for its spawn once per join, and once more if it asks
    // before its level: one a second, two at once. An answer announces the
    // player to everyone.
    static constexpr double kSpawnsPerSecond = 1;
    static constexpr double kSpawnBurst = 2;
    // A player asks for the level once per join. Each answer sends the whole
    // level (0.8 MB for a generated one), which a client that asks again as
    // soon as it has read it would have sent as fast as it reads: two at
    // once, then one every two seconds; a request beyond that waits its
    // turn, with the client's reading paused, rather than being dropped.
    static constexpr double kLevelsPerSecond = 0.5;
    static constexpr double kLevelBurst = 2;
    // Every block change is sent to every player. A player who digs or
    // builds as fast as a hand can click makes 5 to 20 changes a second;
    // a client can send 32 a tick (640 a second, the per-tick bound of
    // Server::kBlockChangesPerTick). Forty a second, with a burst of forty,
    // is twice the fastest hand, while six clients at their budget send a
    // joiner on a 256 kbit/s link an eighth of what that link takes
    // (network/Network.h counts the burst in its bound on a reader).
    static constexpr double kBlockChangesPerSecond = 40;
    static constexpr double kBlockChangeBurst = 40;

    ChatBudget chat;
    TokenBucket blockChanges{kBlockChangesPerSecond, kBlockChangeBurst};
    TokenBucket spawns{kSpawnsPerSecond, kSpawnBurst};
    TokenBucket levels{kLevelsPerSecond, kLevelBurst};

    // Every budget full again by nowNanos: a share made afresh would judge
    // everything the same.
    bool full(int64_t nowNanos) {
        return chat.full(nowNanos) && blockChanges.full(nowNanos) && spawns.full(nowNanos) &&
               levels.full(nowNanos);
    }
};

// What the connections of one peer address may make the server do, kept
// after they end, so that reconnecting refills nothing. Each connection has
// a share of its own (ConnectionShare), so that players behind one address
// are served as if each had its own link; a connection that ends leaves its
// share here, spent as it is, and the next connection takes over the most
// spent one left, until shares that have filled up again are forgotten. So
// an address never has more than its connections at once would have, however
// often it reconnects.
//
// Logins are rationed by seat: an address has a seat for each connection it
// may hold (the max-connections setting), and each seat may log in again at
// once when its connection ends, then once every kSecondsPerSeatLogin. The
// seats' logins are pooled: a burst of one per seat, refilled at one per
// seat per kSecondsPerSeatLogin. So a lab of forty behind one address that
// loses its link for a moment comes back together; a phone that drops
// every few seconds behind a carrier's address is never held back while
// the address has other seats at rest; and an address that reconnects in
// a loop gets its seats' worth and no more: with the default 3 seats, a
// login every 1.7 s, each announced to every player and logged. The log
// lines about the address have a share per seat too.
struct AddressBudgets {
    // A seat whose player loses its link comes back at once; one that comes
    // back more often than every five seconds for long is reconnecting on
    // purpose, or on a link too poor to play over.
    static constexpr double kSecondsPerSeatLogin = 5;

    // allowed: the connections an address may hold (max-connections), its
    // seats.
    explicit AddressBudgets(int allowed);

    // A connection of the address begins: its share, the most spent one
    // left by an ended connection, or a fresh one.
    ConnectionShare connected(int64_t nowNanos);
    // A connection of the address has ended, leaving its share.
    void disconnected(ConnectionShare share, int64_t nowNanos);

    TokenBucket logins;
    LogBudget log;
    // A refusal of the address has been logged: the first always is, the
    // others as the log budget allows.
    bool refusalLogged = false;
    // Connections that hold a share of this record (from connected to
    // disconnected): the record must stay while any does.
    int holders = 0;
    int64_t lastUsedNanos = 0;  // the budgets' clock when the record was last looked up

    // No holder, no share left that is not full again, and every other
    // budget full again by nowNanos: a record made afresh would judge
    // everything the same, so this one may go.
    bool expired(int64_t nowNanos);

private:
    // Shares of ended connections that are not yet full again; as many as
    // the address had connections at once, at most.
    std::vector<ConnectionShare> left;
};

// The records of the addresses that have connected lately, at most
// kCapacity of them (like the shared zone of a web server's request
// limits, keyed by address). A record lives while the address has a
// connection, and after that until its budgets are full again; when the
// table is full, the records that have expired go first, then the one used
// least recently among those that no connection holds. So an address keeps its
// budgets across reconnects, and only a peer with thousands of addresses
// can make one forget.
//
// The server loop's alone; no lock.
class AddressBook {
public:
    static constexpr std::size_t kCapacity = 4096;

    // allowed: the max-connections setting (at least 1 is used). onForget is
    // told the address and the log lines a record held back when the
    // record goes, so that they are still counted in the log.
    AddressBook(int allowed, std::function<void(const std::string&, int64_t)> onForget,
                std::size_t capacity = kCapacity);

    // The record of address, made when there is none (which may make room
    // by forgetting another). Stays valid while it has holders, and
    // otherwise until the next call that may forget records.
    AddressBudgets& at(const std::string& address, int64_t nowNanos);
    // Forgets the records that have expired by nowNanos.
    void sweep(int64_t nowNanos);
    // Runs f on every record with its address.
    void forEach(const std::function<void(const std::string&, AddressBudgets&)>& f);
    std::size_t size() const { return records.size(); }

private:
    void forget(std::unordered_map<std::string, AddressBudgets>::iterator it);

    int allowed;
    std::function<void(const std::string&, int64_t)> onForget;
    std::size_t capacity;
    std::unordered_map<std::string, AddressBudgets> records;
};
