#include "common/LogChannel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

LogChannel::LogChannel(LogSink& sink, std::size_t capacity, std::string streamName)
    : sink(sink),
      capacity(std::max(capacity, kMinCapacity)),
      streamName(std::move(streamName)),
      ring(new char[this->capacity]),
      writer(&LogChannel::writerMain, this) {}

LogChannel::~LogChannel() {
    {
        MutexLock lock(mutex);
        stopping = true;
    }
    textArrived.notifyAll();
    writer.join();
}

bool LogChannel::append(std::string_view text) {
    bool wake = false;
    {
        MutexLock lock(mutex);
        // The report goes before this text, where the gap is; while there is
        // no room for both, this text joins the dropped ones.
        char report[kMinCapacity];
        const std::size_t reportSize = dropped > 0 ? formatDropReport(report) : 0;
        if (reportSize + text.size() > freeBytes()) {
            ++dropped;
            return false;
        }
        if (reportSize > 0) putDropReport(std::string_view(report, reportSize));
        copyIn(text);
        wake = writerWaiting;
        writerWaiting = false;
    }
    if (wake) textArrived.notifyOne();
    return true;
}

bool LogChannel::flush(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex);
    if (dropped > 0 && reportDropsIfRoom() && writerWaiting) {
        writerWaiting = false;
        textArrived.notifyOne();
    }
    uint64_t target = head;
    // Drops that the buffer has no room to report yet: their report, put
    // in by the writer once it has made room, is part of what to wait for.
    bool reportPending = dropped > 0;
    for (;;) {
        if (reportPending && dropped == 0) {
            target = std::max(target, reportEnd);
            reportPending = false;
        }
        if (!reportPending && tail >= target) return true;
        if (!textWritten.waitUntil(mutex, deadline) && std::chrono::steady_clock::now() >= deadline) {
            return !reportPending && tail >= target;
        }
    }
}

void LogChannel::writerMain() {
    MutexLock lock(mutex);
    for (;;) {
        while (head == tail && !stopping) {
            writerWaiting = true;
            textArrived.wait(mutex);
        }
        writerWaiting = false;
        if (head == tail) return;  // stopping, and everything is written
        const std::size_t at = static_cast<std::size_t>(tail % capacity);
        const std::size_t length = static_cast<std::size_t>(std::min<uint64_t>(head - tail, capacity - at));
        const char* text = ring.get() + at;
        lock.unlock();
        std::size_t written = sink.write(text, length);
        // A stream that cannot be written takes nothing ever again; its
        // bytes are dropped rather than retried for ever.
        if (written == 0 || written > length) written = length;
        lock.lock();
        tail += written;
        if (dropped > 0) reportDropsIfRoom();
        textWritten.notifyAll();
    }
}

void LogChannel::copyIn(std::string_view text) {
    if (text.empty()) return;  // an empty view may hold no pointer at all, which memcpy must not get
    const std::size_t at = static_cast<std::size_t>(head % capacity);
    const std::size_t first = std::min(text.size(), capacity - at);
    std::memcpy(ring.get() + at, text.data(), first);
    std::memcpy(ring.get(), text.data() + first, text.size() - first);
    head += text.size();
}

std::size_t LogChannel::formatDropReport(char (&report)[kMinCapacity]) const {
    const int length =
        std::snprintf(report, sizeof report, "[WARNING] Dropped %llu log %s: %s was not being read\n",
                      static_cast<unsigned long long>(dropped), dropped == 1 ? "line" : "lines", streamName.c_str());
    return length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof report - 1);
}

void LogChannel::putDropReport(std::string_view report) {
    copyIn(report);
    dropped = 0;
    reportEnd = head;
}

bool LogChannel::reportDropsIfRoom() {
    char report[kMinCapacity];
    const std::size_t size = formatDropReport(report);
    if (size > freeBytes()) return false;
    putDropReport(std::string_view(report, size));
    return true;
}
