/*
 * Announces the server to the listing service from the heartbeat thread. heartbeatThreadMain runs
 * announce, logs anything it throws and goes on, then waits on the stop signal for the period.
 * announce posts the settings, the player count and the salt as a form. When the reply body
 * changes, it remembers the body, logs it, and has the writer replace the external URL file,
 * waiting for that write before it logs success.
 */
#include "admin/Heartbeat.h"

#include <chrono>
#include <string>
#include <utility>

#include "admin/AdminServer.h"
#include "common/BackgroundWriter.h"
#include "common/CaughtException.h"
#include "common/Config.h"
#include "common/DataFiles.h"
#include "common/Format.h"
#include "common/Logger.h"
#include "common/Protocol.h"
#include "common/StopSignal.h"
#include "listing/ListingService.h"
#include "platform/AtomicFile.h"

namespace {

constexpr auto kPeriod = std::chrono::seconds(60);

}  // namespace

Heartbeat::Heartbeat(AdminServer* server, std::shared_ptr<Config> config, std::filesystem::path folder,
                     BackgroundWriter& writer)
    : url(listingUrl(*config, "/heartbeat.jsp")),
      server(server),
      config(std::move(config)),
      folder(std::move(folder)),
      writer(writer) {}

void Heartbeat::heartbeatThreadMain(const StopSignal& stop) {
    // Checked before each attempt, so a stop raised during a request ends the loop once that
    // request returns.
    while (!stop.raised()) {
        try {
            announce();
        } catch (...) {
            logCaught("Heartbeat error: %s\n", "Unknown heartbeat error.\n");
        }
        // Returns early when stop is raised, so shutdown does not wait out the 60 seconds.
        stop.waitFor(kPeriod);
    }
}

void Heartbeat::announce() {
    Config& config = *this->config;
    std::string name = config.getString("server-name");
    int maxPlayers = config.getInt("max-players");
    // What the server loop last published: no lock of the game's is taken.
    int users = server->getPlayersCount();
    std::string isPublic = config.getString("public");
    int port = config.getInt("port");
    std::string salt = server->getSalt();
    // The numbers are turned into strings to fill %s slots; only the protocol version goes through
    // %i.
    std::string body = format("name=%s&users=%s&max=%s&public=%s&port=%s&salt=%s&version=%i", name,
                              std::to_string(users), std::to_string(maxPlayers), isPublic, std::to_string(port),
                              salt, Protocol::VERSION);

    const ListingReply answer = performListingRequest(url, &body);
    const std::string& reply = answer.body;
    // Only a completed request reaches the else branch, so a failed attempt keeps the last address
    // and writes nothing.
    if (answer.outcome == ListingReply::Outcome::NoHandle) {
        Logger::logf(Logger::ERROR, "Failed to init curl\n");
    } else if (answer.outcome == ListingReply::Outcome::Failed) {
        Logger::logf(Logger::ERROR, "CURL (post) error: %s\n", answer.error.c_str());
    } else {
        // Any HTTP status counts: the body is the address either way.
        if (reply != externalUrl) {
            // externalUrl starts empty, so the first non-empty reply is always logged and written,
            // and an unchanged reply is neither.
            externalUrl = reply;
            Logger::logf(Logger::INFO, "To connect directly to this server, surf to: %s\n", reply.c_str());
            // The write runs on the writer thread, and the drain that follows makes this thread
            // wait for it.
            writer.post(BackgroundWriter::Kind::ExternalUrl,
                        [path = dataFiles::pathIn(folder, dataFiles::kExternalUrl), contents = reply + "\n"] {
                            if (!platform::replaceFile(path, contents)) {
                                // As Logger::log writes it: an empty line follows.
                                Logger::logf(Logger::ERROR, "Failed to write %s\n\n", dataFiles::kExternalUrl);
                            }
                        });
            // Its line, should it fail, comes before the attempt's last.
            writer.drain(BackgroundWriter::Kind::ExternalUrl);
        }
        // Logged only for a completed request, after any write error line.
        Logger::logf(Logger::INFO, "Heartbeat sent successfully.\n");
    }
}
