// The numbers of a sink's "wrote FILE (SIZE, TIME)" line, at the edges
// where the unit or the number of decimals changes.
#include "VarnexAux/FileReport.h"

#include <gtest/gtest.h>

using namespace Varnex;

TEST(FileReport, SizesAndDurationsKeepThreeDigits)
{
    // Sizes step by 1000, and the unit is chosen after rounding to three digits: 999499 gives 999
    // kB, but 999500 would round to 1000 kB and so becomes 1.00 MB. TB is the exception, where
    // 3000 keeps four digits.
    const std::vector<std::pair<std::uintmax_t, std::string>> sizes = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1.00 kB"},
        {12345, "12.3 kB"},
        {999499, "999 kB"},
        {999500, "1.00 MB"},
        {7825420, "7.83 MB"},
        {252000000, "252 MB"},
        {1250000000, "1.25 GB"},
        {3000000000000000, "3000 TB"}};
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(Aux::size_text(bytes), text) << bytes;
    }
    // Input is in seconds. 0.9996 s is 999.6 ms, which would round to 1000 ms, so 1.00 s is
    // expected; zero stays in ms.
    const std::vector<std::pair<double, std::string>> times = {{0.0, "0.00 ms"},
                                                               {0.0842, "84.2 ms"},
                                                               {0.9996, "1.00 s"},
                                                               {71.24, "71.2 s"},
                                                               {252.4, "252 s"}};
    for (const auto& [secs, text] : times) {
        EXPECT_EQ(Aux::duration_text(secs), text) << secs;
    }
}
