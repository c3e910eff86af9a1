#include "server/AddressBook.h"

#include <algorithm>

AddressBudgets::AddressBudgets(int allowed)
    : chat(1), spawns(kSpawnsPerSecond, kSpawnBurst), logins(kLoginsPerSecond, std::max(allowed, 1)), log(allowed) {}

void AddressBudgets::connected(int64_t nowNanos) {
    ++connections;
    chat.setShares(connections, nowNanos);
    spawns.resize(kSpawnsPerSecond * connections, kSpawnBurst * connections, nowNanos);
}

void AddressBudgets::disconnected(int64_t nowNanos) {
    connections = std::max(connections - 1, 0);
    const int shares = std::max(connections, 1);
    chat.setShares(shares, nowNanos);
    spawns.resize(kSpawnsPerSecond * shares, kSpawnBurst * shares, nowNanos);
}

bool AddressBudgets::expired(int64_t nowNanos) {
    return connections == 0 && chat.full(nowNanos) && spawns.full(nowNanos) && logins.full(nowNanos) &&
           log.idle(nowNanos);
}

AddressBook::AddressBook(int allowed, std::function<void(const std::string&, int64_t)> onForget,
                         std::size_t capacity)
    : allowed(std::max(allowed, 1)), onForget(std::move(onForget)), capacity(std::max<std::size_t>(capacity, 1)) {}

AddressBudgets& AddressBook::at(const std::string& address, int64_t nowNanos) {
    auto found = records.find(address);
    if (found == records.end()) {
        if (records.size() >= capacity) sweep(nowNanos);
        if (records.size() >= capacity) {
            // Nothing has expired: the one used least recently of those
            // without a connection goes, with what its budgets had spent.
            auto oldest = records.end();
            for (auto it = records.begin(); it != records.end(); ++it) {
                if (it->second.connections == 0 &&
                    (oldest == records.end() || it->second.lastUsedNanos < oldest->second.lastUsedNanos)) {
                    oldest = it;
                }
            }
            if (oldest != records.end()) forget(oldest);
        }
        found = records.try_emplace(address, allowed).first;
    }
    found->second.lastUsedNanos = nowNanos;
    return found->second;
}

void AddressBook::sweep(int64_t nowNanos) {
    for (auto it = records.begin(); it != records.end();) {
        auto next = std::next(it);
        if (it->second.expired(nowNanos)) forget(it);
        it = next;
    }
}

void AddressBook::forEach(const std::function<void(const std::string&, AddressBudgets&)>& f) {
    for (auto& [address, record] : records) f(address, record);
}

void AddressBook::forget(std::unordered_map<std::string, AddressBudgets>::iterator it) {
    const int64_t held = it->second.log.takeHeld();
    if (held > 0 && onForget) onForget(it->first, held);
    records.erase(it);
}
