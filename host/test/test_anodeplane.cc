/*
 * Checks how an anode plane maps a channel number to its plane, face and anode ident, first with
 * the built-in layout, then with configured ones, and that a refused configuration leaves the old
 * layout in use. Tables of expected planes go through one helper, which asks for a channel both by
 * plane id and as an object, so that the two lookups must agree. The last test reaches the anode
 * by name through the plug-in manager and the factory instead of constructing it.
 */
#include "VarnexHost/AnodePlane.h"

#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <sstream>

using namespace Varnex;

namespace {

    // When index is negative, face and apa are not looked at.
    struct PlaneCase {
        int channel;
        int index, face, apa;  // index -1: not on the anode
    };

    // ASSERT_NE returns from this helper only: a null channel skips the remaining cases, but the
    // calling test goes on.
    void check_planes(const Host::AnodePlane& anode, const std::vector<PlaneCase>& cases)
    {
        for (const auto& c : cases) {
            SCOPED_TRACE("channel " + std::to_string(c.channel));
            const WirePlaneId got = anode.planeid(c.channel);
            // A channel off the anode gives an invalid id and a null channel, not an exception, so
            // the checks below that dereference it have to be skipped.
            if (c.index < 0) {
                EXPECT_FALSE(got.valid());
                EXPECT_LT(got.ident(), 0);
                EXPECT_EQ(anode.channel(c.channel), nullptr);
                continue;
            }
            EXPECT_EQ(got, WirePlaneId(c.index, c.face, c.apa));
            auto chan = anode.channel(c.channel);
            ASSERT_NE(chan, nullptr);
            EXPECT_EQ(chan->ident(), c.channel);
            EXPECT_EQ(chan->planeid(), got);
        }
    }

}  // namespace

TEST(AnodePlane, DefaultLayoutRightAfterConstruction)
{
    Host::AnodePlane anode;
    // The planes have 2400, 2400 and 3456 channels in one run, so the second starts at 2400, the
    // third at 4800, and 4800 + 3456 = 8256 is the first number past the end. Both edges of each
    // plane are tried.
    check_planes(anode, {{0, 0, 0, 0},
                         {2399, 0, 0, 0},
                         {2400, 1, 0, 0},
                         {4799, 1, 0, 0},
                         {4800, 2, 0, 0},
                         {8255, 2, 0, 0},
                         {8256, -1, 0, 0},
                         {-1, -1, 0, 0}});
    // Asserted rather than expected, because the next line indexes the list.
    ASSERT_EQ(anode.faces().size(), 1u);
    const auto& planes = anode.faces()[0]->planes();
    ASSERT_EQ(planes.size(), 3u);
    EXPECT_EQ(planes[0]->channels().size(), 2400u);
    EXPECT_EQ(planes[2]->channels().size(), 3456u);
    EXPECT_EQ(anode.channels().size(), 8256u);
}

TEST(AnodePlane, ConfiguredTwoFacesWithSingleChannelsAndRanges)
{
    Host::AnodePlane anode;
    // A plane's list mixes closed ranges with single numbers: [[0, 9]] is ten channels, [10, 12]
    // is only two, and [[200, 200]] is one. An empty list is accepted.
    anode.configure(parse_json(R"({"ident": 3, "faces": [
        {"ident": 0, "planes": [{"channels": [[0, 9]]}, {"channels": [10, 12]}, {"channels": []}]},
        {"ident": 1, "planes": [{"channels": [[100, 101], 105]}, {"channels": [[200, 200]]},
                                {"channels": [[300, 309]]}]}]})"));
    check_planes(anode, {{0, 0, 0, 3},
                         {9, 0, 0, 3},
                         {10, 1, 0, 3},
                         {11, -1, 0, 0},  // between two single channels
                         {12, 1, 0, 3},
                         {105, 0, 1, 3},
                         {104, -1, 0, 0},
                         {200, 1, 1, 3},
                         {309, 2, 1, 3},
                         // default channels are gone after configuration
                         {4800, -1, 0, 0}});
    EXPECT_EQ(anode.ident(), 3);
    ASSERT_EQ(anode.faces().size(), 2u);
    EXPECT_EQ(anode.faces()[1]->ident(), 1);
    EXPECT_TRUE(anode.faces()[0]->planes()[2]->channels().empty());
    // The list runs over both faces in ascending order: 10 + 2 + 0 + 3 + 1 + 10 = 26 numbers, with
    // none for the empty plane.
    EXPECT_EQ(anode.channels(),
              (std::vector<int>{0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  12,  100,
                                101, 105, 200, 300, 301, 302, 303, 304, 305, 306, 307, 308, 309}));
}

TEST(AnodePlane, PartialConfigurationKeepsDefaultFaces)
{
    Host::AnodePlane anode;
    // The faces stay as they were by default, yet their plane ids must carry the new ident 2.
    anode.configure(parse_json(R"({"ident": 2})"));
    EXPECT_EQ(anode.planeid(4800), WirePlaneId(2, 0, 2));
}

TEST(AnodePlane, BadLayoutIsRejectedAndLeavesTheOldOne)
{
    // Each pair is a configuration and a piece of the message it must cause. Duplicates are looked
    // for across planes and inside ranges: channel 1 of the first plane is also within [0, 3] of
    // the second.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"ident": -1})", "must not be negative"},
        {R"({"faces": []})", "one or two faces"},
        {R"({"faces": [{"planes": [{"channels": [1]}]}]})", "three planes"},
        {R"({"faces": [{"ident": 2, "planes": [{}, {}, {}]}]})", "must be 0 or 1"},
        {R"({"faces": [{"planes": [{"channels": [1]}, {"channels": [[0, 3]]}, {}]}]})",
         "channel 1 is given twice"},
        {R"({"faces": [{"planes": [{"channels": [[5, 4]]}, {}, {}]}]})", "ends before"},
        {R"({"faces": [{"planes": [{"channels": [[1, 2, 3]]}, {}, {}]}]})", "[first, last]"},
        {R"({"faces": [{"planes": [{"channels": ["7"]}, {}, {}]}]})", "must be an integer"},
        {R"({"faces": [{"planes": [{"channels": [-3]}, {}, {}]}]})", "must not be negative"},
        {R"({"faces": [{"planes": [{"channels": [[-2, 4]]}, {}, {}]}]})", "must not be negative"},
        {R"({"faces": [{"planes": [{"channels": 7}, {}, {}]}]})", "must be a list"},
    };
    for (const auto& [text, expect] : cases) {
        SCOPED_TRACE(text);
        Host::AnodePlane anode;
        // Only ValueError is caught, so an error of another type fails the test. ADD_FAILURE,
        // unlike FAIL, lets the check below and the other cases still run.
        try {
            anode.configure(parse_json(text));
            ADD_FAILURE() << "accepted";
        }
        catch (const ValueError& err) {
            EXPECT_NE(errmsg_of(err).find(expect), std::string::npos) << errmsg_of(err);
        }
        // Channel 4800 is in none of the layouts above, so finding it in plane 2 with anode ident
        // 0 shows that nothing of the refused one was applied.
        EXPECT_EQ(anode.planeid(4800), WirePlaneId(2, 0, 0));
    }
}

TEST(AnodePlane, FoundThroughTheLoadedPlugin)
{
    PluginManager::instance().add("VarnexHost");
    auto first = Factory::lookup_tn<IAnodePlane>("AnodePlane");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->planeid(0), WirePlaneId(0, 0, 0));
    // The same name gives the same instance, not a second anode, so a change made through one
    // pointer is seen through the other.
    EXPECT_EQ(Factory::lookup_tn<IAnodePlane>("AnodePlane"), first);
    EXPECT_NE(Factory::lookup<IConfigurable>("AnodePlane", ""), nullptr);
}
