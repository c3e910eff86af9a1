#include "server/AddressBook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = 5'000 * kSecond;

// A server share that never refuses, so that only the connection's own
// budget judges.
FairShare ampleServerShare(1e12, 1e12);

// Lines a share lets through at once, spending them.
int paste(ConnectionShare& share, int lines, int64_t now) {
    int went = 0;
    for (int i = 0; i < lines; ++i) went += share.chat.admit("line", now, {ampleServerShare, 10, 1}) ? 1 : 0;
    return went;
}

// Logins that an address's bucket lets through at now, of count asked.
int logins(AddressBudgets& address, int count, int64_t now) {
    int went = 0;
    for (int i = 0; i < count; ++i) went += address.logins.tryTake(1, now) ? 1 : 0;
    return went;
}

TEST(AddressBookTest, AReconnectTakesOverTheMostSpentShareAndConcurrentConnectionsHaveTheirOwn) {
    AddressBudgets address(3);
    const int burst = static_cast<int>(ChatBudget::kLineBurst);
    ConnectionShare first = address.connected(kStart);
    ConnectionShare second = address.connected(kStart);
    EXPECT_EQ(address.holders, 2);
    EXPECT_EQ(paste(first, burst, kStart), burst);
    EXPECT_EQ(paste(second, burst / 2, kStart), burst / 2);
    address.disconnected(std::move(second), kStart);
    address.disconnected(std::move(first), kStart);
    EXPECT_EQ(address.holders, 0);

    // The most spent first: the reconnecting flooder gets its own back.
    ConnectionShare again = address.connected(kStart);
    EXPECT_EQ(paste(again, 1, kStart), 0);
    ConnectionShare other = address.connected(kStart);
    EXPECT_EQ(paste(other, burst, kStart), burst / 2);
    // None left: a third connection at once has a share of its own.
    ConnectionShare third = address.connected(kStart);
    EXPECT_EQ(paste(third, burst, kStart), burst);
}

TEST(AddressBookTest, LoginsAreRationedBySeat) {
    // A lab of forty behind one address: all log in, lose their link ten
    // seconds later and all come back at once.
    AddressBudgets lab(40);
    EXPECT_EQ(logins(lab, 40, kStart), 40);
    EXPECT_EQ(logins(lab, 1, kStart), 0);
    EXPECT_EQ(logins(lab, 40, kStart + 10 * kSecond), 40);

    // Sixteen seats: eight steady players and four phones that come back
    // every three seconds for ten minutes are never held back.
    AddressBudgets carrier(16);
    EXPECT_EQ(logins(carrier, 12, kStart), 12);
    int refused = 0;
    for (int64_t t = 3 * kSecond; t <= 600 * kSecond; t += 3 * kSecond) refused += 4 - logins(carrier, 4, kStart + t);
    EXPECT_EQ(refused, 0);

    // The default three seats, reconnecting in a loop for a minute: its
    // seats' worth and no more, a burst of three and then one login a seat
    // every kSecondsPerSeatLogin.
    AddressBudgets loop(3);
    int admitted = 0;
    for (int64_t t = 0; t <= 60 * kSecond; t += kSecond / 100) admitted += logins(loop, 1, kStart + t);
    EXPECT_EQ(admitted, 3 + static_cast<int>(60 * 3 / AddressBudgets::kSecondsPerSeatLogin));
}

TEST(AddressBookTest, RecordsStayWhileSpentAndGoOnceFullAgainOrWhenTheTableIsFull) {
    std::vector<std::pair<std::string, int64_t>> forgotten;
    AddressBook book(3, [&](const std::string& address, int64_t held) { forgotten.emplace_back(address, held); }, 3);
    int64_t now = kStart;

    // A spent share and log lines held back keep a record after its end.
    AddressBudgets& spent = book.at("10.0.0.1", now);
    ConnectionShare share = spent.connected(now);
    paste(share, 5, now);
    spent.disconnected(std::move(share), now);
    for (int i = 0; i < 5 * 3 + 2; ++i) spent.log.admit(now);
    // One connected, one idle from the start.
    AddressBudgets& connected = book.at("10.0.0.2", now);
    ConnectionShare kept = connected.connected(now);
    book.at("10.0.0.3", now);
    book.sweep(now);
    EXPECT_EQ(book.size(), 2u) << "the idle one expires";

    // Full: a new address makes room. Nothing has expired, so the one used
    // least recently without a connection goes, its held lines told.
    now += kSecond;
    AddressBudgets& later = book.at("10.0.0.3", now);
    ConnectionShare laterShare = later.connected(now);
    paste(laterShare, 5, now);
    later.disconnected(std::move(laterShare), now);
    now += kSecond;
    book.at("10.0.0.4", now);
    EXPECT_EQ(book.size(), 3u);
    ASSERT_EQ(forgotten.size(), 1u);
    EXPECT_EQ(forgotten[0], std::make_pair(std::string("10.0.0.1"), int64_t{2}));
    // The connected one is never given up.
    book.at("10.0.0.5", now);
    std::vector<std::string> left;
    book.forEach([&](const std::string& address, AddressBudgets&) { left.push_back(address); });
    EXPECT_NE(std::find(left.begin(), left.end(), "10.0.0.2"), left.end());

    // Once its connection has gone and its share filled up again, it goes
    // too.
    connected.disconnected(std::move(kept), now);
    now += 60 * kSecond;
    book.sweep(now);
    EXPECT_EQ(book.size(), 0u);
}

}  // namespace
