/*
 * Keeps rate budgets per peer address. AddressBook::at finds or creates the record for an address,
 * evicting others when the table is at capacity, and forget reports the log lines a record held
 * back to onForget before erasing it. Within a record, connected hands a share to a new connection
 * and disconnected takes it back, so spent budgets outlive the connections that spent them.
 */
#include "server/AddressBook.h"

#include <algorithm>

// Logins refill at one per seat every kSecondsPerSeatLogin, with a burst of one per seat. For
// example, allowed = 3 gives 0.6 logins a second (one every 1.67 s) and a burst of 3.
AddressBudgets::AddressBudgets(int allowed)
    : logins(std::max(allowed, 1) / kSecondsPerSeatLogin, std::max(allowed, 1)), log(allowed) {}

ConnectionShare AddressBudgets::connected(int64_t nowNanos) {
    ++holders;
    // Shares that are full again are dropped first, because a fresh share would judge everything
    // the same way.
    std::erase_if(left, [nowNanos](ConnectionShare& share) { return share.full(nowNanos); });
    if (left.empty()) return ConnectionShare{};
    // The share chosen is the one whose chat.lines(nowNanos) is smallest.
    auto spent = std::min_element(left.begin(), left.end(), [nowNanos](ConnectionShare& a, ConnectionShare& b) {
        return a.chat.lines(nowNanos) < b.chat.lines(nowNanos);
    });
    ConnectionShare share = std::move(*spent);
    left.erase(spent);
    return share;
}

void AddressBudgets::disconnected(ConnectionShare share, int64_t nowNanos) {
    // holders is held at zero or more, so an extra disconnected call cannot make it negative.
    holders = std::max(holders - 1, 0);
    if (!share.full(nowNanos)) left.push_back(std::move(share));
}

bool AddressBudgets::expired(int64_t nowNanos) {
    return holders == 0 && logins.full(nowNanos) && log.idle(nowNanos) &&
           std::all_of(left.begin(), left.end(), [nowNanos](ConnectionShare& share) { return share.full(nowNanos); });
}

AddressBook::AddressBook(int allowed, std::function<void(const std::string&, int64_t)> onForget,
                         std::size_t capacity)
    : allowed(std::max(allowed, 1)), onForget(std::move(onForget)), capacity(std::max<std::size_t>(capacity, 1)) {}

AddressBudgets& AddressBook::at(const std::string& address, int64_t nowNanos) {
    auto found = records.find(address);
    if (found == records.end()) {
        // Expired records are swept only when the table is full. If every remaining record has
        // holders, nothing is evicted and the new record still goes in, so the size can exceed
        // capacity.
        if (records.size() >= capacity) sweep(nowNanos);
        if (records.size() >= capacity) {
            // Nothing has expired: the one used least recently of those
            // that no connection holds goes, with what its budgets had spent.
            auto oldest = records.end();
            for (auto it = records.begin(); it != records.end(); ++it) {
                if (it->second.holders == 0 &&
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
        // The next iterator is taken before forget, because erasing from an unordered_map
        // invalidates only the erased iterator.
        auto next = std::next(it);
        if (it->second.expired(nowNanos)) forget(it);
        it = next;
    }
}

void AddressBook::forEach(const std::function<void(const std::string&, AddressBudgets&)>& f) {
    for (auto& [address, record] : records) f(address, record);
}

void AddressBook::forget(std::unordered_map<std::string, AddressBudgets>::iterator it) {
    // Held log lines are taken before the erase and reported only when there are any and onForget
    // is set.
    const int64_t held = it->second.log.takeHeld();
    if (held > 0 && onForget) onForget(it->first, held);
    records.erase(it);
}
