#include "VarnexUtil/String.h"

#include <gtest/gtest.h>

using Varnex::String::closest;

TEST(Closest, SuggestsOnlyANearWord)
{
    const std::vector<std::string> keys = {"filename", "anode", "units", "frames", "nrebin"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"filname", "filename"},   // a letter missing
        {"fileName", "filename"},  // letter case
        {"flienmae", "filename"},  // two swaps
        {"annode", "anode"},       // a letter extra
        {"untis", "units"},        // a swap in a short word
        {"frame", "frames"},
        {"nrebins", "nrebin"},
        {"output_filename", ""},  // too far from every key
        {"x", ""},                // a one-letter word is never a typo of another
        {"uv", ""},
        {"", ""},
    };
    for (const auto& [word, want] : cases) {
        EXPECT_EQ(closest(word, keys), want) << word;
    }
    EXPECT_EQ(closest("histframesink", {"HistFrameSink", "DravelFrameSink"}), "HistFrameSink");
    EXPECT_EQ(closest("anything", {}), "");
}
