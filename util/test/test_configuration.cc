/*
 * Pins down how JSON configuration is read, merged and printed, and how text is formatted and
 * split. The configuration tests parse literal JSON, hand the value to get, branch, update or
 * styled_text, and compare the outcome with a value or message written out beside it. Wrong kinds
 * of value must throw, while absent ones quietly give the default. The tests share no state, so
 * they can run in any order.
 */
#include "VarnexUtil/Configuration.h"
#include "VarnexUtil/String.h"

#include <gtest/gtest.h>

#include <limits>

#include <functional>

using namespace Varnex;

TEST(Configuration, GetGivesDefaultForMissingOrNull)
{
    struct Case {
        const char* json;
        double want;
    };
    // An explicit null counts as absent: the first, second and last case fall back to 1.0, and
    // just the third reads its own 2.0.
    for (const auto& c : {Case{"{}", 1.0}, Case{R"({"units": null})", 1.0},
                          Case{R"({"units": 2})", 2.0}, Case{R"({"other": 5})", 1.0}}) {
        EXPECT_DOUBLE_EQ(get<double>(parse_json(c.json), "units", 1.0), c.want) << c.json;
    }
}

TEST(Configuration, GetFollowsDottedPaths)
{
    const auto cfg = parse_json(R"({"a": {"b": {"c": 3}}, "s": "text", "t": true})");
    EXPECT_EQ(get<int>(cfg, "a.b.c", 0), 3);
    // The path breaks at "x", which gives the default 9 rather than an error.
    EXPECT_EQ(get<int>(cfg, "a.x.c", 9), 9);
    EXPECT_EQ(get<std::string>(cfg, "s", ""), "text");
    EXPECT_TRUE(get<bool>(cfg, "t", false));
    // Here the path goes one step beyond the number 3. Stepping into a value that is not an object
    // gives null, as does starting from a null configuration.
    EXPECT_TRUE(branch(cfg, "a.b.c.d").isNull());
    EXPECT_TRUE(branch(Configuration(), "a").isNull());
}

TEST(Configuration, GetRejectsValuesOfAnotherKindNamingTheKey)
{
    // Each reader asks for its own type, so the call is stored as a function. The message must
    // hold the whole dotted key, as in "a.n", and the offending value as JSON, with quotes around
    // strings.
    const struct {
        const char* json;
        std::function<void(const Configuration&)> read;
        const char* message;
    } cases[] = {
        {R"({"n": "many"})", [](const Configuration& c) { get<int>(c, "n", 0); },
         R"(configuration key "n" must be an integer, not "many")"},
        {R"({"n": 2.5})", [](const Configuration& c) { get<int>(c, "n", 0); },
         R"(configuration key "n" must be an integer, not 2.5)"},
        {R"({"a": {"n": [1]}})", [](const Configuration& c) { get<std::string>(c, "a.n", ""); },
         R"(configuration key "a.n" must be a string, not [1])"},
        {R"({"n": 3})", [](const Configuration& c) { get<std::string>(c, "n", ""); },
         R"(configuration key "n" must be a string, not 3)"},
        {R"({"n": "yes"})", [](const Configuration& c) { get<bool>(c, "n", false); },
         R"(configuration key "n" must be true or false, not "yes")"},
        {R"({"n": true})", [](const Configuration& c) { get<double>(c, "n", 0.0); },
         R"(configuration key "n" must be a number, not true)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            c.read(parse_json(c.json));
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted";
        }
        catch (const ValueError& err) {
            EXPECT_EQ(errmsg_of(err), c.message);
        }
    }
    // What counts is the value, not how it is spelled: 4.0 reads as the integer 4, while 2.5 was
    // rejected above.
    EXPECT_EQ(get<int>(parse_json(R"({"n": 4.0})"), "n", 0), 4) << "a whole number is an integer";
    EXPECT_EQ(get<double>(parse_json(R"({"n": 4})"), "n", 0.0), 4.0);
}

TEST(Configuration, UpdateReplacesMembersAndMergesObjects)
{
    const auto base = parse_json(R"({"a": 1, "o": {"x": 1, "y": 2}, "l": [1, 2]})");
    const auto over = parse_json(R"({"a": 5, "o": {"y": 7, "z": 8}, "l": [3], "n": "new"})");
    // Objects merge member by member, so "o" keeps x = 1, takes y = 7 and gains z = 8. Arrays are
    // replaced whole: [1, 2] becomes [3], not [3, 2] or [1, 2, 3].
    const auto got = update(base, over);
    EXPECT_EQ(got, parse_json(R"({"a": 5, "o": {"x": 1, "y": 7, "z": 8}, "l": [3], "n": "new"})"));
    EXPECT_EQ(update(base, Configuration()), base) << "a null overlay keeps everything";
}

// Reals in messages: what the value is, not 17 digits of its binary form
// nor 6 digits that lose part of it, unless the format asks for digits.
TEST(String, RealsPrintInTheirShortestExactForm)
{
    // The float 10.7f must be shortened as a float, since widening it to double first would show
    // 10.699999809. The sum 0.1 + 0.2 does need 17 digits to be exact. A precision, or %e, turns
    // the shortening off.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {String::format("%s", 10.7), "10.7"},
        {String::format("%g", 0.1 + 0.2), "0.30000000000000004"},
        {String::format("got %g", 1e-9), "got 1e-09"},
        {String::format("%d", 2.0), "2"},
        {String::format("%s", 10.7f), "10.7"},
        {String::format("%s", 1234567.125), "1234567.125"},
        {String::format("%s", -std::numeric_limits<double>::infinity()), "-inf"},
        {String::format("%.3f", 10.7), "10.700"},
        {String::format("%5.1f", 3.14159), "  3.1"},
        {String::format("%e", 1234.5), "1.234500e+03"},
        {compact_text(parse_json(R"([10.7, 2.0, 3, 1e-9, {"a": 0.1, "b": "x"}, true, null])")),
         R"([10.7,2.0,3,1e-09,{"a":0.1,"b":"x"},true,null])"},
    };
    for (const auto& [got, want] : cases) {
        EXPECT_EQ(got, want);
    }
}

// What `varnex config` shows: the layout people know from the JSON library,
// with reals as they were written.
TEST(Configuration, StyledTextKeepsTheLibraryLayoutWithShortestReals)
{
    const std::vector<std::string> same_as_library = {
        R"({"a": 1, "b": {"c": "x\"y", "d": {}, "e": []}, "f": [1, 2.5, "s", null, true]})",
        R"([{"a": 1}, [], {}, [1, [2]]])",
        R"({"empties": [{}, []], "u": "\u00e9\t"})",
        R"("top")",
        R"(2.0)",
    };
    for (const auto& text : same_as_library) {
        const auto value = parse_json(text);
        EXPECT_EQ(styled_text(value), value.toStyledString()) << text;
    }
    // Members come out sorted by key, so "l" precedes "units" although the input has them the
    // other way round.
    EXPECT_EQ(styled_text(parse_json(R"({"units": 1e-9, "l": [10.7, 0.1]})")),
              "{\n\t\"l\" : \n\t[\n\t\t10.7,\n\t\t0.1\n\t],\n\t\"units\" : 1e-09\n}\n");
}

TEST(String, FormatAndParsePair)
{
    EXPECT_EQ(String::format("histframe-%02d.root", 7), "histframe-07.root");
    EXPECT_EQ(String::format("%s:%d", "a", 3), "a:3");
    EXPECT_EQ(String::format("no directive"), "no directive");
    EXPECT_THROW(String::format("%d %d", 1), boost::io::too_few_args);

    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(String::parse_pair("AnodePlane:other", ":"), P("AnodePlane", "other"));
    // Without a delimiter the second part is empty; with several, the first one splits and the
    // rest stay in the second part.
    EXPECT_EQ(String::parse_pair("AnodePlane", ":"), P("AnodePlane", ""));
    EXPECT_EQ(String::parse_pair("a:b:c", ":"), P("a", "b:c"));
}
