/*
 * Tests Config's loading, lookups, trimming and saving against a server.properties file in a
 * temporary directory of each test's own. The fixture writes raw bytes and loads them while
 * capturing what is logged. keyLines rebuilds the expected rewrite: the nine known keys in their
 * fixed order, any values read replacing the defaults, then the extra keys. splitRewrite checks
 * the header and separates the '#' time line that load writes, so the key lines after it can be
 * compared exactly.
 */
#include "common/Config.h"

#include <gtest/gtest.h>

#include "tests/common/LogCapture.h"
#include "tests/support/FileSizeLimit.h"

#include <unistd.h>

#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every rewrite starts with this line. save puts the key lines right after it, while load puts a
// '#' time line between them.
const char* const kHeader = "#Tumbleroot server properties\n";

// The nine known keys with their defaults, in file order.
const std::vector<std::pair<std::string, std::string>> kDefaults = {
    {"server-name", "Tumbleroot Server"},
    {"motd", "A Tumbleroot Server"},
    {"port", "25565"},
    {"public", "true"},
    {"verify-names", "true"},
    {"max-players", "16"},
    {"max-connections", "3"},
    {"enable-random-ticks", "true"},
    {"level-width", "256"},
};

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep the directories of concurrent runs and of
        // different tests apart. remove_all clears whatever an earlier run that crashed left
        // behind.
        dir_ = fs::temp_directory_path() / ("config-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "server.properties").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode writes "\r\n" unchanged on Windows too, which the CR LF case relies on.
    void write(const std::string& contents) { std::ofstream(path_, std::ios::binary) << contents; }

    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Loads path_ into config and returns what it logged.
    std::string load(Config& config) {
        // The capture lives only around this call, so only load's own lines are returned.
        const logtest::LogCapture capture;
        config.load(path_);
        return capture.text();
    }

    // The key lines of a rewrite: the known keys in order with the given
    // values replacing the defaults, then extra as it is.
    static std::string keyLines(const std::vector<std::pair<std::string, std::string>>& overrides,
                                const std::string& extra) {
        // Worked example: overrides {{"port","1234"}} give "port=1234" as the third line in place
        // of 25565. An override whose key is not among the nine, such as "foo", matches nothing
        // here, so such keys must also appear in extra. If a key is given twice, the later
        // override wins.
        std::string out;
        for (const auto& [key, value] : kDefaults) {
            std::string v = value;
            for (const auto& [k, o] : overrides) {
                if (k == key) v = o;
            }
            out += key + "=" + v + "\n";
        }
        return out + extra;
    }

    // Splits a rewritten file into its time line and what follows it, after
    // checking the header.
    static std::pair<std::string, std::string> splitRewrite(const std::string& file) {
        EXPECT_EQ(file.substr(0, std::string(kHeader).size()), kHeader);
        // The std::min keeps substr from throwing std::out_of_range when the file is shorter than
        // the header. The EXPECT above has already reported that case.
        std::string rest = file.substr(std::min(file.size(), std::string(kHeader).size()));
        std::size_t end = rest.find('\n');
        // With no line feed, the whole rest counts as the time line and no key lines follow.
        if (end == std::string::npos) return {rest, ""};
        return {rest.substr(0, end), rest.substr(end + 1)};
    }

    size_t entries() const {
        // One entry means that no temporary or other file was left beside server.properties.
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(ConfigTest, MissingFileIsCreatedWithDefaults) {
    Config config;
    // The time line must hold a second count from std::time that falls between these two readings.
    long long before = static_cast<long long>(std::time(nullptr));
    std::string logged = load(config);
    long long after = static_cast<long long>(std::time(nullptr));

    EXPECT_EQ(logged, "[WARNING] File " + path_ + " not found, creating default.\n[TR] Saved " + path_ + "\n");
    auto [timeLine, keys] = splitRewrite(read());
    // Requires '#' and at least one more character, since stoll throws on an empty string.
    ASSERT_GE(timeLine.size(), 2u);
    EXPECT_EQ(timeLine[0], '#');
    long long written = std::stoll(timeLine.substr(1));
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
    EXPECT_EQ(keys, keyLines({}, ""));
    EXPECT_EQ(config.getInt("port"), 25565);
    // The default file is created without any file left beside it.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(ConfigTest, LoadAppliesLinesAndRewritesThemNormalised) {
    static const struct Case {
        const char* name;
        std::string file;
        std::vector<std::pair<std::string, std::string>> values;  // expected getString results
        std::string extra;                                         // expected lines after the known keys
    } cases[] = {
        {"blanks around the equals sign", "port = 1234\n", {{"port", "1234"}}, ""},
        {"unknown keys after the known ones in byte order", "foo=1\nabc=2\n", {{"foo", "1"}, {"abc", "2"}},
         "abc=2\nfoo=1\n"},
        {"listing-host is kept", "listing-host=127.0.0.1:9\n", {{"listing-host", "127.0.0.1:9"}},
         "listing-host=127.0.0.1:9\n"},
        {"a prefix key sorts first", "ab=1\na=2\nB=3\n", {{"a", "2"}}, "B=3\na=2\nab=1\n"},
        {"duplicate key: the last line wins", "motd=first\nmotd=second\n", {{"motd", "second"}}, ""},
        {"the empty key", "=x\n", {{"", "x"}}, "=x\n"},
        {"value holding an equals sign", "motd=a=b = c\n", {{"motd", "a=b = c"}}, ""},
        {"CR LF lines", "motd=hello\r\nport=7\r\n", {{"motd", "hello"}, {"port", "7"}}, ""},
        {"last line without line feed", "port=8", {{"port", "8"}}, ""},
        {"comments, blank lines and lines without equals dropped",
         "# a comment\n\n   \t\nnonsense\n  #port=1\nport=2\n", {{"port", "2"}}, ""},
        {"empty value", "motd=\n", {{"motd", ""}}, ""},
        {"values kept byte for byte", "motd=&eWelcome \xC3\xA9\n", {{"motd", "&eWelcome \xC3\xA9"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file);
        Config config;
        std::string logged = load(config);
        EXPECT_EQ(logged, "[TR] Loaded " + path_ + "\n[TR] Saved " + path_ + "\n");
        for (const auto& [key, value] : c.values) EXPECT_EQ(config.getString(key), value) << "key " << key;
        auto [timeLine, keys] = splitRewrite(read());
        // Only the '#' is checked here; the time itself is checked in the missing-file test.
        EXPECT_EQ(timeLine[0], '#');
        EXPECT_EQ(keys, keyLines(c.values, c.extra));
    }
}

// The second load keeps neither the first file's motd nor its unknown foo: each load starts over
// from the defaults rather than merging into the earlier values.
TEST_F(ConfigTest, LoadStartsFromTheDefaultsAgain) {
    Config config;
    write("motd=first\nfoo=1\n");
    load(config);
    write("port=9\n");
    load(config);
    EXPECT_EQ(config.getString("motd"), "A Tumbleroot Server");
    EXPECT_EQ(config.getString("foo"), "");
    EXPECT_EQ(config.getInt("port"), 9);
}

TEST_F(ConfigTest, GetStringOfAbsentKeys) {
    Config config;
    // Before load the defaults already answer.
    EXPECT_EQ(config.getString("server-name"), "Tumbleroot Server");
    // A key with no default, listing-host among them, reads as the empty string.
    EXPECT_EQ(config.getString("listing-host"), "");
    write("port=1\n");
    load(config);
    EXPECT_EQ(config.getString("motd"), "A Tumbleroot Server");
    EXPECT_EQ(config.getString("no-such-key"), "");
    EXPECT_EQ(config.getString(""), "");
    // Asking never adds a key.
    EXPECT_EQ(splitRewrite(read()).second, keyLines({{"port", "1"}}, ""));
}

// Only an optional sign followed by decimal digits counts, after leading whitespace; reading stops
// at the first other character. A value beyond the int32 range gives 0 rather than being clamped
// or wrapped: 2147483648 and 4294967296 both read as 0.
TEST(ConfigReadTest, GetIntReadsTheLeadingDecimalInteger) {
    static const struct {
        const char* value;
        int32_t expected;
    } cases[] = {
        {"25565", 25565},
        {"-5", -5},
        {"+7", 7},
        {"0", 0},
        {"007", 7},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"- 5", 0},
        {"0x10", 0},
        {" \t\n\v\f\r42", 42},
        {"3.9", 3},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", 0},
        {"-2147483649", 0},
        {"99999999999999999999999", 0},
        {"4294967296", 0},
    };
    Config config;
    for (const auto& c : cases) {
        // set alone, with no file, is enough for getInt to read the value.
        config.set("port", c.value);
        EXPECT_EQ(config.getInt("port"), c.expected) << "value \"" << c.value << "\"";
    }
}

TEST(ConfigReadTest, GetBoolIsTrueOnlyForTrueInAnyCase) {
    static const struct {
        const char* value;
        bool expected;
    } cases[] = {
        {"true", true}, {"TRUE", true}, {"tRuE", true}, {"yes", false}, {"1", false},
        {"false", false}, {"", false}, {"true ", false}, {"truee", false},
    };
    Config config;
    for (const auto& c : cases) {
        config.set("verify-names", c.value);
        EXPECT_EQ(config.getBool("verify-names"), c.expected) << "value \"" << c.value << "\"";
    }
    // The default "true" of enable-random-ticks reads as true, while an absent key reads as "" and
    // so as false.
    EXPECT_TRUE(Config().getBool("enable-random-ticks"));
    EXPECT_FALSE(Config().getBool("not-a-key"));
}

TEST(ConfigReadTest, TrimRemovesBlanksTabsAndLineEndsAtBothEnds) {
    static const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"  a b \t", "a b"},
        {"\r\n\tx\r\n", "x"},
        {"a", "a"},
        {"   ", "   "},
        {"\t\r\n", "\t\r\n"},
        {"", ""},
        {"\va\v", "\va\v"},
        {std::string(" a\0b ", 5), std::string("a\0b", 3)},
    };
    // Only space, tab, CR and LF are trimmed, and \v is not. Input made only of those characters
    // comes back unchanged rather than empty. The embedded zero byte shows that trim works on the
    // string's full length.
    for (const auto& c : cases) EXPECT_EQ(Config::trim(c.in), c.out) << "input \"" << c.in << "\"";
}

TEST_F(ConfigTest, FailedRewriteKeepsTheOldFile) {
    // The rewrite, with all the defaults, exceeds the size limit below,
    // which makes writing fail as a full disk or a crash midway would. The
    // file written before stays within it, as under Wine the limit holds
    // for the whole run.
    std::string original = "# operator's notes\nserver-name=Mine\nmotd=Welcome\nport=4000\nfoo=bar\n";
    write(original);
    Config config;
    {
        // Skipped before the limit is set, so an unsupported OS changes nothing. The block ends
        // the limit before the checks below.
        if (!FileSizeLimit::supported()) GTEST_SKIP() << "this OS has no file size limit";
        FileSizeLimit limit(128);
        ASSERT_TRUE(limit.active());
        config.load(path_);
    }

    EXPECT_EQ(read(), original);
    // The failed rewrite leaves no partly written file beside the old one.
    EXPECT_EQ(entries(), 1u);
    // The values read stay in memory even though the rewrite failed.
    EXPECT_EQ(config.getString("server-name"), "Mine");
}

TEST_F(ConfigTest, UnwritableFileIsSkippedByLoadAndReportedBySave) {
    // The parent directory is never created, so every write to this path fails. load then logs
    // only its warning, with no "Saved" line and no error, while save reports the error.
    path_ = (dir_ / "missing-dir" / "server.properties").string();
    Config config;
    std::string logged = load(config);
    EXPECT_EQ(logged, "[WARNING] File " + path_ + " not found, creating default.\n");
    EXPECT_EQ(config.getInt("port"), 25565);

    const logtest::LogCapture capture;
    config.save();
    EXPECT_EQ(capture.text(), "[ERROR] Failed to save " + path_ + "\n");
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ConfigTest, SaveRewritesWithoutTimeLine) {
    write("motd=hi\nzzz=1\n");
    Config config;
    load(config);
    config.set("port", "1");
    config.set("new", "x");
    const logtest::LogCapture capture;
    config.save();
    EXPECT_EQ(capture.text(), "[TR] Saved " + path_ + "\n");
    // save writes no time line, and the keys outside the nine ("new", "zzz") follow the known ones
    // in byte order.
    EXPECT_EQ(read(), kHeader + keyLines({{"motd", "hi"}, {"port", "1"}}, "new=x\nzzz=1\n"));
}

}  // namespace
