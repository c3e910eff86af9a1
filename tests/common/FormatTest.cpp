/*
 * Tests format, which fills %i, %s and %f with the arguments in order. An unknown directive, or a
 * '%' that ends the text, is copied as it is yet uses up an argument, while "%%" writes one '%'.
 * Leaving one argument unused passes, two or more throw, as does a wrong type for a directive.
 * Every error is a std::runtime_error carrying the message checked below.
 */
#include "common/Format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

TEST(FormatTest, FillsDirectivesInOrder) {
    // A non-const char array must also be accepted as text by %s.
    char mutableText[] = "mutable";
    const char* nullText = nullptr;
    // %i takes integers of any width and signedness, printing INT64_MIN and UINT64_MAX exactly. %f
    // prints six decimals for float and double alike. Zero bytes in the format are copied, even
    // right after a '%'.
    static const struct Case {
        const char* name;
        std::function<std::string()> run;
        std::string expected;
    } cases[] = {
        {"three integers", [] { return format("%i, %i, %i", 1, -2, 30); }, "1, -2, 30"},
        {"double percent, one argument left over", [] { return format("100%%", 5); }, "100%"},
        {"unknown directive uses its argument", [] { return format("%d", 5); }, "%d"},
        {"unknown directive, then %i", [] { return format("%x%i", 5, 6); }, "%x6"},
        {"std::string", [] { return format("<%s>", std::string("abc")); }, "<abc>"},
        {"literal", [] { return format("%s!", "hi"); }, "hi!"},
        {"mixed", [] { return format("%s has %i", std::string("Bob"), 3); }, "Bob has 3"},
        {"percent in an argument is copied", [] { return format("Kicked %s", "a%sb%"); }, "Kicked a%sb%"},
        {"text without directive, one argument", [] { return format("plain", 1); }, "plain"},
        {"int minimum", [] { return format("%i", INT_MIN); }, "-2147483648"},
        {"64-bit minimum", [] { return format("%i", INT64_MIN); }, "-9223372036854775808"},
        {"unsigned maximum", [] { return format("%i", UINT64_MAX); }, "18446744073709551615"},
        {"zero", [] { return format("%i", 0); }, "0"},
        {"float", [] { return format("%f", 1.5); }, "1.500000"},
        {"float of single precision", [] { return format("%f", -0.25f); }, "-0.250000"},
        {"trailing percent uses its argument", [] { return format("a%", 1); }, "a%"},
        {"embedded zero byte kept", [] { return format(std::string("a\0%i", 4), 7); }, std::string("a\0" "7", 3)},
        {"zero byte as an unknown directive letter", [] { return format(std::string("%\0%i!", 5), 1, 2); },
         std::string("%\0" "2!", 4)},
        {"heartbeat body",
         [] {
             // The numbers here are passed as text for %s; only the version goes through %i.
             return format("name=%s&users=%s&max=%s&public=%s&port=%s&salt=%s&version=%i", "Srv", "0", "16",
                           "true", "25565", "-42", 4);
         },
         "name=Srv&users=0&max=16&public=true&port=25565&salt=-42&version=4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.name;
    }
    EXPECT_EQ(format("[%s]", mutableText), "[mutable]");
    // A null text would crash the stream; it is written as nothing instead.
    EXPECT_EQ(format("[%s]", nullText), "[]");
}

// "%i%" with one argument fails because the trailing '%' wants an argument of its own. "%s %s"
// with "a", 2 shows that the type check applies to each argument in turn.
TEST(FormatTest, ReportsErrorsWithTheirTexts) {
    static const struct Case {
        const char* name;
        std::function<std::string()> run;
        const char* error;
    } cases[] = {
        {"no directive, two arguments", [] { return format("plain", 1, 2); }, "format: too many arguments"},
        {"one directive, three arguments", [] { return format("%i", 1, 2, 3); }, "format: too many arguments"},
        {"two %i, one integer", [] { return format("%i %i", 1); }, "format: not enough arguments"},
        {"trailing percent after the last argument", [] { return format("%i%", 1); },
         "format: not enough arguments"},
        {"%s with an integer", [] { return format("%s", 5); },
         "format: %s requires string type (std::string or const char*)"},
        {"%i with a text", [] { return format("%i", "five"); }, "format: %i requires integral type"},
        {"%i with a float", [] { return format("%i", 1.5); }, "format: %i requires integral type"},
        {"%f with an integer", [] { return format("%f", 5); }, "format: %f requires floating point type"},
        {"%f with a text", [] { return format("%f", std::string("x")); }, "format: %f requires floating point type"},
        {"second argument wrong", [] { return format("%s %s", "a", 2); },
         "format: %s requires string type (std::string or const char*)"},
    };
    for (const Case& c : cases) {
        // A call that returns counts as a failure. An exception of any other type escapes the test
        // body, which GoogleTest reports as a failure too.
        try {
            std::string result = c.run();
            ADD_FAILURE() << c.name << ": no error, returned \"" << result << "\"";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
    }
}

}  // namespace
