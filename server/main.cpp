#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/Config.h"
#include "common/DataFiles.h"
#include "common/Logger.h"
#include "listing/ListingService.h"
#include "platform/AtomicFile.h"
#include "platform/Console.h"
#include "server/Server.h"
#include "world/ErrorLines.h"

namespace {

// How long the log lines still waiting at exit may take to come out. The
// level is saved by then; an output that nobody reads must not keep the
// process from ending, so after this it ends regardless.
constexpr std::chrono::milliseconds kLastLinesWait{3000};

// The largest TCP port number.
constexpr int kMaxPort = 65535;

// Runs the server on the files in folder until it is stopped; the exit
// status.
int run(const std::filesystem::path& folder) {
    // A kill during a save leaves the temporary file of that save behind,
    // and nothing else would ever remove it. Nothing writes yet, so every
    // temporary file found now is such a leftover.
    for (const char* file : dataFiles::kReplaced) {
        for (const std::string& leftover : platform::removeLeftovers(dataFiles::pathIn(folder, file))) {
            Logger::logf(Logger::INFO, "Removed leftover temporary file %s\n", leftover.c_str());
        }
    }

    auto config = std::make_shared<Config>();
    config->load(dataFiles::pathIn(folder, dataFiles::kSettings));
    const int port = config->getInt("port");
    // The transport would listen on the number's low 16 bits (4464 for
    // 70000, 65535 for -1) while the log and the heartbeat announce the
    // number as written. 0 is fine: any free port.
    if (port < 0 || port > kMaxPort) {
        Logger::logf(Logger::ERROR, "Invalid port %d in %s: it must be 0 to %d.\n", port, dataFiles::kSettings,
                     kMaxPort);
        return 1;
    }
    Logger::logf(Logger::INFO, "Starting server on port %d...\n", port);

    Server server(config, folder);
    if (!server.start()) {
        Logger::log(Logger::ERROR, "Failed to start server\n");
        return 1;
    }
    Logger::print("Input 'stop' to stop...\n");

    // "stop" at the console, a service manager's stop and Ctrl+C all raise
    // this one request, and this thread alone ends the server.
    while (!platform::stopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // An operator must learn that the world was not kept.
    return server.shutDown() ? 0 : 1;
}

}  // namespace

int main() {
    // The level's error lines take the logger's way to standard error, so
    // a stalled standard error holds up no thread either.
    setErrorLineSink(&Logger::errorLine);
    platform::watchStopRequests();
    // Under a file-size limit (ulimit -f) a save fails like one on a full
    // disk, with its error line, instead of killing the server half-way
    // through the temporary file.
    platform::failWritesPastTheSizeLimit();
    int status;
    {
        // Before any thread exists: the login and the heartbeat thread
        // both make requests.
        ListingLibrary listing;
        // The working directory, as the empty path: a file's path is then
        // its bare name, and so is what the lines that name a path show
        // (the settings', the level file's, the leftovers').
        status = run({});
    }
    Logger::flush(kLastLinesWait);
    return status;
}
