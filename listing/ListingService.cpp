/*
 * Makes HTTP requests to the listing service through libcurl. ListingLibrary ties the library's
 * global set-up to an object's lifetime. listingUrl and percentEncode build the address.
 * performListingRequest runs one request on its own handle and reports what happened.
 * confirmedByListingService reduces a GET to a yes or no.
 */
#include "listing/ListingService.h"

#include <curl/curl.h>

#include "common/Config.h"
#include "common/Logger.h"

namespace {

// Whole-request limit: a shut-down waits this long at most for a request to
// a silent service that is under way.
constexpr long kTimeoutSeconds = 5;

}  // namespace

// Paired with curl_global_cleanup in the destructor, so the library stays set up exactly as long
// as the object lives.
ListingLibrary::ListingLibrary() { curl_global_init(CURL_GLOBAL_DEFAULT); }

ListingLibrary::~ListingLibrary() { curl_global_cleanup(); }

size_t CURLWriteCallback(void* contents, size_t size, size_t nmemb, void* userp) {
    size_t total = size * nmemb;
    static_cast<std::string*>(userp)->append(static_cast<const char*>(contents), total);
    return total;
}

std::string listingUrl(Config& config, const std::string& path) {
    std::string host = config.getString("listing-host");
    if (host.empty()) {
        host = kDefaultListingHost;
    }
    return "https://" + host + path;
}

std::string percentEncode(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three bytes per input byte is the worst case, so the output never has to reallocate.
    out.reserve(value.size() * 3);
    for (unsigned char c : value) {
        // Any other byte is encoded as two hex digits. For a space (0x20), c >> 4 is 2 and c &
        // 0x0F is 0, which gives "%20".
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

ListingReply performListingRequest(const std::string& url, const std::string* postBody) {
    ListingReply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return reply;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (postBody != nullptr) {
        // libcurl does not copy this body. It only needs to stay alive through curl_easy_perform,
        // which runs inside this call.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->c_str());
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CURLWriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    const CURLcode result = curl_easy_perform(curl);
    // This is read before cleanup, while the handle still exists. When no response came,
    // httpStatus stays 0.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.httpStatus);
    curl_easy_cleanup(curl);
    if (result == CURLE_OK) {
        reply.outcome = ListingReply::Outcome::Answered;
    } else {
        reply.outcome = ListingReply::Outcome::Failed;
        reply.error = curl_easy_strerror(result);
    }
    return reply;
}

bool confirmedByListingService(const std::string& url) {
    ListingReply reply = performListingRequest(url, nullptr);
    if (reply.outcome == ListingReply::Outcome::NoHandle) {
        Logger::logf(Logger::ERROR, "Failed to init curl\n");
    } else if (reply.outcome == ListingReply::Outcome::Failed) {
        Logger::logf(Logger::ERROR, "CURL error: %s\n", reply.error.c_str());
        // Cleared so that a "YES" received before a failed transfer cannot confirm the session.
        reply.body.clear();
    }
    std::string& text = reply.body;
    // Only the end is trimmed. "YES\r\n" passes, but " YES" does not.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text == "YES";
}
