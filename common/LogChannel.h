#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/Mutex.h"

// Where a LogChannel's writer thread puts the text: standard output or
// standard error in the program, a fake in tests.
class LogSink {
public:
    virtual ~LogSink() = default;

    // Writes the first bytes of data[0, size), size > 0, and returns how
    // many were written, at least 1; may block for as long as the stream
    // takes nothing. Returns 0 when the stream cannot be written and will
    // not be: the channel drops those bytes. Called on the writer thread
    // only, without the channel's lock.
    virtual std::size_t write(const char* data, std::size_t size) = 0;
};

// A bounded buffer of log text between the threads that log and a stream
// that may stall, emptied by a writer thread of its own. A thread that logs
// only copies its text in under one short lock and never waits for the
// stream, so a terminal that is paused or a pipe that nobody drains holds up
// no game thread; what it costs is log lines. Each text handed to append is
// a whole unit (a line, or a console reply that has no line break): it goes
// into the buffer whole or not at all, and the stream receives the units in
// the order their appends took the lock.
//
// When a text does not fit, it is dropped and counted. Once there is room
// again, a line in their place says how many were dropped:
//   "[WARNING] Dropped 1234 log lines: standard output was not being read\n"
// (with the stream name given to the constructor), before any text handed
// over after it. A text longer than the whole buffer never fits and is
// counted the same way.
//
// Threads: append and flush from any thread; the sink runs on the writer
// thread alone. The program's channels are never destroyed (see Logger), so
// their writer may still be blocked in a write when the process exits.
class LogChannel {
public:
    // Starts the writer thread. capacity is the buffer's size in bytes (at
    // least kMinCapacity; a smaller figure is raised to it). The sink is
    // borrowed and must outlive the channel. streamName names the stream in
    // the line that reports dropped text.
    LogChannel(LogSink& sink, std::size_t capacity, std::string streamName);
    // Writes what is left and ends the writer thread; blocks for as long as
    // the sink does.
    ~LogChannel();

    LogChannel(const LogChannel&) = delete;
    LogChannel& operator=(const LogChannel&) = delete;

    // Room for the report of dropped text, whatever the count.
    static constexpr std::size_t kMinCapacity = 128;

    // Copies text into the buffer for the writer. True when it was taken;
    // false when there was no room and it was dropped (and counted). Never
    // waits for the stream. Any thread.
    bool append(std::string_view text) EXCLUDES(mutex);

    // Waits until every text taken before the call, and the report of any
    // text dropped before it, has been written, or until timeout has
    // passed. True when all of it was written. Any thread but the writer.
    bool flush(std::chrono::milliseconds timeout) EXCLUDES(mutex);

private:
    void writerMain() EXCLUDES(mutex);
    std::size_t freeBytes() const REQUIRES(mutex) { return capacity - static_cast<std::size_t>(head - tail); }
    void copyIn(std::string_view text) REQUIRES(mutex);
    // The line that reports the dropped texts, written into report; returns
    // its length. A stream name too long for it cuts the line short.
    std::size_t formatDropReport(char (&report)[kMinCapacity]) const REQUIRES(mutex);
    // Puts that line, which fits, into the buffer; the count starts again.
    void putDropReport(std::string_view report) REQUIRES(mutex);
    // Puts the report into the buffer when it fits; returns whether it did.
    bool reportDropsIfRoom() REQUIRES(mutex);

    LogSink& sink;
    const std::size_t capacity;
    const std::string streamName;
    // A ring: byte n of the stream's text is at ring[n % capacity]. Bytes
    // [tail, head) wait for the writer, which reads them without the lock:
    // nothing writes there until tail has passed them. The rest is free, and
    // only appends write there, under the lock.
    const std::unique_ptr<char[]> ring;

    Mutex mutex;
    CondVar textArrived;  // the writer waits on it while it has nothing to write
    CondVar textWritten;  // flush waits on it
    uint64_t head GUARDED_BY(mutex) = 0;  // bytes taken since the start
    uint64_t tail GUARDED_BY(mutex) = 0;  // bytes written (or dropped by the sink) since the start
    uint64_t dropped GUARDED_BY(mutex) = 0;    // texts dropped since the last report
    uint64_t reportEnd GUARDED_BY(mutex) = 0;  // head just after the last report
    bool writerWaiting GUARDED_BY(mutex) = false;  // so appends wake it only when it sleeps
    bool stopping GUARDED_BY(mutex) = false;

    // Last: started once everything above is in place.
    std::thread writer;
};
