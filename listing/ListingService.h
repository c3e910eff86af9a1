#pragma once

// The requests to the listing web service: the session verification of a
// login and the heartbeat. Everything of the HTTP library (libcurl) stays
// in this folder; callers get plain texts and numbers. The functions keep no
// state of their own, so any thread may call them, once a ListingLibrary
// lives.

#include <cstddef>
#include <string>

class Config;

// The built-in listing host, used when server.properties has no
// "listing-host" line or an empty one.
inline constexpr const char* kDefaultListingHost = "list.tumbleroot.net";

// The HTTP library's process-wide set-up, for as long as the object lives.
// Make one in main before any thread that makes a request starts, and let it
// go after they have all ended: the library's set-up and clean-up are not
// safe beside other threads.
class ListingLibrary {
public:
    ListingLibrary();
    ~ListingLibrary();
    ListingLibrary(const ListingLibrary&) = delete;
    ListingLibrary& operator=(const ListingLibrary&) = delete;
};

// What became of one request.
struct ListingReply {
    enum class Outcome {
        NoHandle,  // the library could not make a handle; nothing was sent
        Failed,    // the transfer failed (no connection, TLS, the time-out)
        Answered,  // a response came, whatever its HTTP status
    };
    Outcome outcome = Outcome::NoHandle;
    // The reply's body as received (Answered), or the part of it that came
    // before the failure (Failed).
    std::string body;
    long httpStatus = 0;  // the response's HTTP status; 0 when none came
    std::string error;    // the library's text for the failure (Failed only)
};

// The libcurl write callback of every request to the listing web service
// (CURLOPT_WRITEFUNCTION). `userp` points to the std::string that collects
// the reply (CURLOPT_WRITEDATA); each received piece is appended whole and
// size * nmemb is returned, so the callback never aborts a transfer.
size_t CURLWriteCallback(void* contents, size_t size, size_t nmemb, void* userp);

// Returns "https://" + host + path, where host is the "listing-host" setting
// ("name" or "name:port") or kDefaultListingHost when that setting is absent
// or empty. `path` starts with "/" and may carry a query that the caller has
// already percent-encoded. Reads the setting under Config's own lock.
std::string listingUrl(Config& config, const std::string& path);

// Percent-encodes every byte other than an ASCII letter, an ASCII digit, "-",
// ".", "_" or "~" as "%" and two upper-case hex digits, for query values.
std::string percentEncode(const std::string& value);

// One request on a handle of its own, made and cleaned up within the call.
// Sets, in this order, the URL, the form body when `postBody` is not null
// (which makes the request a POST; a GET otherwise), a 5-second limit on the
// whole request and CURLWriteCallback appending to the reply, and nothing
// else, so libcurl's defaults apply (no redirect followed, the certificate
// verified). Logs nothing. `postBody` is only borrowed for the call. Blocks
// for up to the 5 seconds.
ListingReply performListingRequest(const std::string& url, const std::string* postBody);

// The session check of a login: a GET of url (the "/checkserver.jsp" query
// the caller built). True only when the service answered "YES", trailing
// line feeds, carriage returns and blanks aside, whatever the HTTP status;
// the part of a reply that came before a failed transfer counts for
// nothing. Logs "Failed to init curl\n" or "CURL error: %s\n" at ERROR when
// the request could not be made or failed. Blocks for up to 5 seconds.
bool confirmedByListingService(const std::string& url);
