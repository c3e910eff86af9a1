#pragma once

#include <filesystem>
#include <memory>
#include <string>

class AdminServer;
class BackgroundWriter;
class Config;
class StopSignal;

// Announces the running server to the listing web service: a form POST to
// "/heartbeat.jsp" on the listing host at once and then 60 seconds after each
// attempt, while the server runs. A reply that differs from the previous one
// is logged and written to "externalurl.txt" in the server's folder by the
// server's writer (common/BackgroundWriter.h), which the attempt waits for.
//
// Threads: heartbeatThreadMain runs on the heartbeat thread alone, which holds
// a share of this object for its whole life; externalUrl is touched by that
// thread only. The settings are read under Config's own lock.
class Heartbeat {
public:
    // Builds the URL from the "listing-host" setting and keeps the
    // back-pointer and the writer (neither owned; both outlive the thread),
    // a share of the settings and the folder of externalurl.txt (the empty
    // path: the working directory). Makes no request.
    Heartbeat(AdminServer* server, std::shared_ptr<Config> config, std::filesystem::path folder,
              BackgroundWriter& writer);
    // Releases the strings; does nothing else.
    ~Heartbeat() = default;

    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // The heartbeat thread's body: an attempt at once and then 60 seconds
    // after each attempt, until stop is raised. Returns once it finds stop
    // raised, at the latest when the attempt under way ends (a request takes
    // at most 5 seconds); the pause between attempts ends when it is raised.
    void heartbeatThreadMain(const StopSignal& stop);

private:
    // One attempt: the POST, and its answer logged and kept. May throw (a
    // formatter error); the thread's loop logs it and goes on.
    void announce();

    std::string url;          // "https://" + listing host + "/heartbeat.jsp"
    AdminServer* server;      // not owned: player count and salt
    std::shared_ptr<Config> config;
    const std::filesystem::path folder;  // where externalurl.txt lives
    BackgroundWriter& writer;            // not owned
    std::string externalUrl;  // last reply that differed from the one before
};
