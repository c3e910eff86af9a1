/*
 * Checks BackgroundWriter's queue: each kind has at most one waiting job, a newer post replaces
 * the waiting job of its kind, and the waiting kinds run in the order each was first posted. It
 * also checks that a job that throws is logged without stopping the writer, and that destruction
 * runs what is still waiting. Journal records job names under a mutex because the jobs run on the
 * writer's thread. Blocker keeps the writer inside one job, so later posts must wait.
 */
#include "common/BackgroundWriter.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/LogCapture.h"

namespace {

using Kind = BackgroundWriter::Kind;

// What the jobs did, in the order they ran, on the writer's thread.
class Journal {
public:
    // The job captures this, so the Journal must outlive every job that runs.
    std::function<void()> job(const std::string& name) {
        return [this, name] {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(name);
        };
    }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }

private:
    std::mutex mutex;
    std::vector<std::string> ran;
};

// Holds the writer in a job of kind until released, so that what is posted
// meanwhile waits.
struct Blocker {
    std::promise<void> started;
    std::promise<void> gate;

    // Returns only once the job is running, so busy(kind) is true and later posts wait behind it.
    // The future is shared because std::function needs a copyable callable.
    void hold(BackgroundWriter& writer, Kind kind) {
        std::shared_future<void> open = gate.get_future().share();
        writer.post(kind, [this, open] {
            started.set_value();
            open.wait();
        });
        started.get_future().wait();
    }
    void release() { gate.set_value(); }
};

// Level is running. "lists 1" and then "address" wait; "lists 2" takes the place of "lists 1",
// ahead of "address"; and "level 2" waits, because the running Level job is not replaced.
TEST(BackgroundWriterTest, ANewerJobTakesTheWaitingOnesPlaceAndKindsRunInTheOrderFirstPosted) {
    BackgroundWriter writer;
    Journal journal;
    Blocker blocker;
    blocker.hold(writer, Kind::Level);
    EXPECT_TRUE(writer.busy(Kind::Level));
    EXPECT_FALSE(writer.busy(Kind::Lists));

    writer.post(Kind::Lists, journal.job("lists 1"));
    writer.post(Kind::ExternalUrl, journal.job("address"));
    writer.post(Kind::Lists, journal.job("lists 2"));  // in the place of lists 1
    writer.post(Kind::Level, journal.job("level 2"));  // the running one is not replaced
    EXPECT_TRUE(writer.busy(Kind::Lists));
    blocker.release();
    writer.drain();

    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"lists 2", "address", "level 2"}));
    for (Kind kind : {Kind::Level, Kind::Lists, Kind::ExternalUrl}) EXPECT_FALSE(writer.busy(kind));
}

TEST(BackgroundWriterTest, AJobThatThrowsIsLoggedAndTheWriterGoesOn) {
    BackgroundWriter writer;
    Journal journal;
    const logtest::LogCapture log;
    writer.post(Kind::Level, [] { throw std::runtime_error("disk on fire"); });
    writer.drain(Kind::Level);
    writer.post(Kind::Lists, [] { throw 42; });
    writer.drain(Kind::Lists);
    writer.post(Kind::Level, journal.job("after"));
    writer.drain(Kind::Level);

    EXPECT_EQ(log.text(), "[ERROR] Background write error: disk on fire\n[ERROR] Unknown background write error.\n\n");
    EXPECT_EQ(journal.entries(), std::vector<std::string>{"after"});
}

// The writer is destroyed while both jobs wait, and its destructor runs them in order before
// returning.
TEST(BackgroundWriterTest, TheEndRunsWhatWaits) {
    Journal journal;
    {
        BackgroundWriter writer;
        Blocker blocker;
        blocker.hold(writer, Kind::ExternalUrl);
        writer.post(Kind::Level, journal.job("level"));
        writer.post(Kind::Lists, journal.job("lists"));
        blocker.release();
    }
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"level", "lists"}));
}

}  // namespace
