#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "server/ChatBudget.h"
#include "server/LogBudget.h"
#include "server/TokenBucket.h"

// What the connections of one peer address may make the server do together,
// kept after they end, so that reconnecting refills nothing: the chat and
// spawn budgets, the rate of logins and the log lines about them. Chat and
// spawns hold one share per connection the address has now (at least one),
// so that players behind one address are served as if each had its own,
// while a client that reconnects over and over has no more than its
// connections at once would; a share a connection adds fills at its rate.
// Logins come in a burst of one per connection the address may hold (the
// max-connections setting), then at kLoginsPerSecond; the log lines have
// that many shares too.
struct AddressBudgets {
    // A player asks for its spawn once per join, and once more if it asks
    // before its level: one a second, two at once, per connection. An
    // answer announces the player to everyone.
    static constexpr double kSpawnsPerSecond = 1;
    static constexpr double kSpawnBurst = 2;
    // A player that loses its link and comes back logs in again at once;
    // one that does it every two seconds is reconnecting on purpose. An
    // admitted login is announced to every player and logged.
    static constexpr double kLoginsPerSecond = 0.5;

    // allowed: the connections an address may hold (max-connections).
    explicit AddressBudgets(int allowed);

    // A connection of the address has come or gone: the chat and spawn
    // budgets change their shares from nowNanos on.
    void connected(int64_t nowNanos);
    void disconnected(int64_t nowNanos);

    ChatBudget chat;
    TokenBucket spawns;
    TokenBucket logins;
    LogBudget log;
    int connections = 0;     // upgraded connections from the address now
    int64_t lastUsedNanos = 0;  // the budgets' clock when the record was last looked up

    // No connection, and every budget full again by nowNanos: a record made
    // afresh would judge everything the same, so this one may go.
    bool expired(int64_t nowNanos);
};

// The records of the addresses that have connected lately, at most
// kCapacity of them (like the shared zone of a web server's request
// limits, keyed by address). A record lives while the address has a
// connection, and after that until its budgets are full again; when the
// table is full, the records that have expired go first, then the one used
// least recently among those without a connection. So an address keeps its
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
    // by forgetting another). Stays valid while its connections are above
    // 0, and otherwise until the next call that may forget records.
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
