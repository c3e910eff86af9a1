/*
 * Tests the listing helpers. percentEncode escapes every byte outside letters, digits and -._~ as
 * % and two uppercase digits. CURLWriteCallback appends size times count bytes to a string.
 * listingUrl builds an https address from the listing-host setting, or from a built-in host when
 * that is unset or empty. The last two tests point a request at the fixture's closed port and
 * check that a failed transfer comes back as text and that a session check is refused.
 */
#include "listing/ListingService.h"

#include <gtest/gtest.h>

#include <string>

#include "common/Config.h"
#include "tests/common/LogCapture.h"
#include "tests/support/BoundSocket.h"

namespace {

TEST(ListingServiceTest, PercentEncodingKeepsOnlyUnreservedBytes) {
    static const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"Alice_01", "Alice_01"},
        {"a-b.c_d~e", "a-b.c_d~e"},
        // Every byte that could end or split a query value must be escaped.
        {"a&b=c#d%e/f?g h", "a%26b%3Dc%23d%25e%2Ff%3Fg%20h"},
        {"+", "%2B"},
        {";,:@$!*'()[]", "%3B%2C%3A%40%24%21%2A%27%28%29%5B%5D"},
        {"\r\n\t", "%0D%0A%09"},
        {std::string("a\0b", 3), "a%00b"},
        {"\x7f\x80\xff", "%7F%80%FF"},
        {"\xc3\xa9", "%C3%A9"},
        // Already-escaped text is escaped again, not passed through.
        {"%41", "%2541"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentEncode(c.in), c.out) << "input: \"" << c.in << "\"";
    }
}

// Encoding all 256 byte values and decoding them by hand shows that no byte is lost, merged or
// escaped in lowercase.
TEST(ListingServiceTest, PercentEncodingOfEveryByteDecodesBack) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    std::string encoded = percentEncode(all);
    std::string decoded;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%') {
            // Two characters must follow each '%' within the encoded text.
            ASSERT_LE(i + 2, encoded.size() - 1);
            std::string hex = encoded.substr(i + 1, 2);
            ASSERT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
            decoded.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
            i += 2;
        } else {
            decoded.push_back(encoded[i]);
        }
    }
    EXPECT_EQ(decoded, all);
    // 66 unreserved bytes stay single, the other 190 take three characters.
    EXPECT_EQ(encoded.size(), 66u + 190u * 3u);
}

TEST(ListingServiceTest, WriteCallbackAppendsEveryPieceWhole) {
    std::string reply = "Y";
    const char piece[] = {'E', 'S', '\0', '\n'};
    // The return value is the number of bytes taken, and a zero and a newline in the data are kept
    // as they are.
    EXPECT_EQ(CURLWriteCallback(const_cast<char*>(piece), 1, 4, &reply), 4u);
    EXPECT_EQ(reply, std::string("YES\0\n", 5));
    // libcurl passes size 1, but the product is what counts.
    const char more[] = "abcdef";
    EXPECT_EQ(CURLWriteCallback(const_cast<char*>(more), 2, 3, &reply), 6u);
    EXPECT_EQ(reply, std::string("YES\0\nabcdef", 11));
    // A count of 0 takes nothing and leaves the reply unchanged.
    EXPECT_EQ(CURLWriteCallback(const_cast<char*>(more), 1, 0, &reply), 0u);
    EXPECT_EQ(reply.size(), 11u);
}

TEST(ListingServiceTest, UrlUsesTheListingHostSettingOrTheBuiltInHost) {
    static const struct {
        bool set;
        std::string host;
        std::string url;
    } cases[] = {
        {false, "", "https://list.tumbleroot.net/heartbeat.jsp"},
        {true, "", "https://list.tumbleroot.net/heartbeat.jsp"},
        {true, "127.0.0.1:4443", "https://127.0.0.1:4443/heartbeat.jsp"},
        {true, "listing.example", "https://listing.example/heartbeat.jsp"},
    };
    for (const auto& c : cases) {
        Config config;
        if (c.set) {
            config.set("listing-host", c.host);
        }
        // An empty host is treated like an unset one and falls back to the built-in host.
        EXPECT_EQ(listingUrl(config, "/heartbeat.jsp"), c.url) << "listing-host: \"" << c.host << "\"";
    }
    Config config;
    config.set("listing-host", "127.0.0.1:9");
    // A path with a query goes in verbatim: listingUrl does not escape %26 again.
    EXPECT_EQ(listingUrl(config, "/checkserver.jsp?user=a%26b&serverId=k"),
              "https://127.0.0.1:9/checkserver.jsp?user=a%26b&serverId=k");
}

// SetUp asserts that the port is above 0, so no request is ever aimed at port 0.
class ListingRequestTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_GT(closed.port, 0); }
    std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(closed.port) + path; }

    ListingLibrary library;
    ClosedPort closed;
};

// The POST with a body and the GET without one both fail alike: outcome Failed, the transfer's
// error text, status 0 and an empty body.
TEST_F(ListingRequestTest, AFailedTransferComesBackAsPlainText) {
    const std::string body = "name=x&users=0";
    const std::string* bodies[] = {&body, nullptr};  // the heartbeat's POST, the session check's GET
    for (const std::string* postBody : bodies) {
        const ListingReply reply = performListingRequest(url("/heartbeat.jsp"), postBody);
        EXPECT_EQ(reply.outcome, ListingReply::Outcome::Failed);
        EXPECT_EQ(reply.error, "Couldn't connect to server");
        EXPECT_EQ(reply.httpStatus, 0);
        EXPECT_EQ(reply.body, "");
    }
}

// An unreachable service means the session is not confirmed, and exactly one ERROR line with the
// transfer's error is logged.
TEST_F(ListingRequestTest, ASessionCheckThatCannotReachTheServiceRefusesAndLogsWhy) {
    const logtest::LogCapture capture;
    const bool confirmed = confirmedByListingService(url("/checkserver.jsp?user=Al&serverId=0123456789abcdef"));
    EXPECT_EQ(capture.text(), "[ERROR] CURL error: Couldn't connect to server\n");
    EXPECT_FALSE(confirmed);
}

}  // namespace
