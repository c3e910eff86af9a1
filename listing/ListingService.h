#pragma once

// Shared pieces of the two requests to the listing web service: the session
// verification of a login and the heartbeat. Both threads call these freely;
// no function here keeps state of its own.

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>

class Config;

// The built-in listing host, used when server.properties has no
// "listing-host" line or an empty one.
inline constexpr const char* kDefaultListingHost = "list.tumbleroot.net";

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

// One request on an easy handle of its own, made and cleaned up within the
// call. Sets, in this order, the URL, the form body when `postBody` is not
// null (which makes the request a POST; a GET otherwise), a 5-second limit on
// the whole request and CURLWriteCallback appending to `reply`, and nothing
// else, so libcurl's defaults apply (no redirect followed, the certificate
// verified). The HTTP status is fetched but not used: callers judge the body.
// Returns the result of the transfer, CURLE_OK or libcurl's error code (with
// whatever part of the reply arrived left in `reply`); returns no value when
// no easy handle could be made, and then nothing was sent. Logs nothing.
// `postBody` is only borrowed for the call.
std::optional<CURLcode> performListingRequest(const std::string& url, const std::string* postBody,
                                              std::string& reply);
