/*
 * Splits a shared rate among the connections drawing on it. Each Account repays what it drew at
 * its part of the rate; allows checks that debt against its part of the burst and the whole
 * bucket, and take charges both.
 */
#include "server/FairShare.h"

#include <algorithm>

namespace {

constexpr double kNanosPerSecond = 1e9;

}  // namespace

bool FairShare::Account::paidOff(int64_t nowNanos) const {
    // A clock reading behind updatedNanos counts as no time passed.
    const double elapsed = static_cast<double>(std::max<int64_t>(nowNanos - updatedNanos, 0));
    return used - elapsed * paidPerSecond / kNanosPerSecond <= 0;
}

FairShare::FairShare(double ratePerSecond, double burst)
    : ratePerSecond(ratePerSecond), burst(burst), whole(ratePerSecond, 2 * burst) {}

void FairShare::payOff(Account& account, int64_t nowNanos, int drawing) const {
    if (nowNanos > account.updatedNanos) {
        const double elapsed = static_cast<double>(nowNanos - account.updatedNanos);
        account.used = std::max(0.0, account.used - elapsed * account.paidPerSecond / kNanosPerSecond);
    }
    account.updatedNanos = std::max(account.updatedNanos, nowNanos);
    // Example: a rate of 1024 with 4 drawing repays 256 a second until the next update.
    account.paidPerSecond = ratePerSecond / std::max(drawing, 1);
}

bool FairShare::allows(Account& account, double cost, int64_t nowNanos, int drawing) {
    payOff(account, nowNanos, drawing);
    return account.used + cost <= burst / std::max(drawing, 1) && whole.allows(cost, nowNanos);
}

void FairShare::take(Account& account, double cost, int64_t nowNanos, int drawing) {
    payOff(account, nowNanos, drawing);
    account.used += cost;
    account.lastDrawNanos = nowNanos;
    whole.take(cost, nowNanos);
}
