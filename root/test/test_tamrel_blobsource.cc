/*
 * Runs a blob source over small ROOT files and checks the stream of blob sets it returns. A
 * typical test shapes content in memory, writes it to f.root, configures a new source and drains
 * it; the file must be on disk before configure, which rejects a missing one. The sets are then
 * checked for blob selection, slice times, activity and the placeholder on the plane left out of a
 * two-plane view. Bad settings raise ValueError at configure, damaged blobs only once the source
 * is read.
 */
#include "PluginTest.h"
#include "TamrelTestData.h"

#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/IBlobSetSource.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexUtil/NamedFactory.h"

#include <gmock/gmock.h>

#include <functional>
#include <limits>
#include <set>

using namespace Varnex;
using namespace Varnex::Root::Test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TamrelBlobSource : public InTempDir {};

namespace {

    // Uncertainty expected beside a zero value on channels that get the placeholder; it is a float
    // so that the pairs compare exactly.
    constexpr float bodge_unc = 1e12f;

    // Two interfaces looked up under one type and name, so configuring through cfg determines what
    // node delivers.
    struct Source {
        std::shared_ptr<IBlobSetSource> node;
        std::shared_ptr<IConfigurable> cfg;
    };

    Source new_source()
    {
        Factory::lookup_tn<IAnodePlane>("AnodePlane");
        const std::string name = fresh_name();
        return {Factory::lookup<IBlobSetSource>("TamrelBlobSource", name),
                Factory::lookup<IConfigurable>("TamrelBlobSource", name)};
    }

    Source configured(const Configuration& overlay)
    {
        Source s = new_source();
        s.cfg->configure(update(s.cfg->default_configuration(), overlay));
        return s;
    }

    // A null views leaves the setting out and the default applies: live blobs are then read as UVW
    // and dead ones as UV.
    Configuration cfg_of(const std::string& input, const std::string& kind = "live",
                         const char* views = nullptr)
    {
        Configuration cfg;
        cfg["input"] = input;
        cfg["kind"] = kind;
        if (views) {
            cfg["views"] = views;
        }
        return cfg;
    }

    // Everything up to the final marker; markers of frame ends as nulls.
    IBlobSet::vector drain(Source& s)
    {
        IBlobSet::vector out;
        IBlobSet::pointer bs;
        // A marker comes as true with a null set, and false follows only after the last one, so
        // the marker of exhausted input is kept as the final element: one frame of ten slices
        // gives 11.
        while ((*s.node)(bs)) {
            out.push_back(bs);
        }
        return out;
    }

    std::vector<int> blob_idents(const IBlobSet::vector& sets)
    {
        std::vector<int> out;
        for (const auto& bs : sets) {
            for (const auto& b : bs ? bs->blobs() : IBlob::vector{}) {
                out.push_back(b->ident());
            }
        }
        return out;
    }

    // Configured with exactly these values, no defaults laid under them.
    std::string message_of_configure(const Configuration& cfg)
    {
        try {
            new_source().cfg->configure(cfg);
        }
        catch (const ValueError& err) {
            return errmsg_of(err);
        }
        return "no error";
    }

    std::string message_of_drain(const Configuration& overlay)
    {
        // Configuring sits outside the try, so a ValueError raised there fails the test: the error
        // must come from reading.
        auto s = configured(overlay);
        try {
            drain(s);
        }
        catch (const ValueError& err) {
            return errmsg_of(err);
        }
        return "no error";
    }

}  // namespace

TEST_F(TamrelBlobSource, SettingsThatHaveNoReadingAreRejectedAtConfigure)
{
    write_tamrel("f.root", small_content());
    struct Case {
        Configuration cfg;
        const char* message;
    };
    Configuration no_input = cfg_of("f.root");
    no_input.removeMember("input");
    Configuration non_string = cfg_of("f.root");
    non_string["views"] = 7;
    // The bits show how letters are read: case does not matter, so uvw gives 7, and letters that
    // name no plane add nothing, so xy gives 0. A single plane is no reading of live blobs, and
    // all three are none of dead ones.
    const Case cases[] = {
        {cfg_of("f.root", "both"), "\"kind\" must be \"live\" or \"dead\", got \"both\""},
        {cfg_of("f.root", "live", "U"), "views \"U\" (bits 1) are not a reading of live blobs"},
        {cfg_of("f.root", "dead", "uvw"), "views \"uvw\" (bits 7) are not a reading of dead"},
        {cfg_of("f.root", "live", "xy"), "views \"xy\" (bits 0)"},
        {non_string, "\"views\" must be a string of plane letters, got 7"},
        {no_input, "TamrelBlobSource: input is required"},
        {cfg_of("nosuch.root"), "file not found: nosuch.root"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(message_of_configure(c.cfg), HasSubstr(c.message)) << c.cfg.toStyledString();
    }
}

TEST_F(TamrelBlobSource, ViewsSelectBlobsByTheirPlaneFlags)
{
    write_tamrel("f.root", small_content());
    struct Case {
        const char* views;
        // A blob is taken only if its planes equal the views exactly: uv gives blob 1 but not
        // blobs 0 and 2, which also have W. UW is a valid reading that no blob here matches.
        std::vector<int> idents;
    };
    // Flags of blobs 0-3: UVW, UV, UVW, VW.
    for (const auto& c : {Case{nullptr, {0, 2}}, Case{"UVW", {0, 2}}, Case{"wvuX", {0, 2}},
                          Case{"uv", {1}}, Case{"vw", {3}}, Case{"UW", {}}}) {
        auto s = configured(cfg_of("f.root", "live", c.views));
        EXPECT_EQ(blob_idents(drain(s)), c.idents) << (c.views ? c.views : "null");
    }
}

TEST_F(TamrelBlobSource, LiveSetsPerSliceWithFrameSlicesAndShapes)
{
    auto content = small_content();
    // Bit 15 of the run and bit 16 of the event are dropped before both are packed into the frame
    // ident, which becomes 5 * 65536 + 7 = 327687.
    content.events[0].run = 0x8005;     // keeps 5
    content.events[0].event = 0x10007;  // keeps 7
    write_tamrel("f.root", content);
    auto s = configured(cfg_of("f.root"));
    const auto sets = drain(s);
    // Ten sets for slices 0-9, then the marker of exhausted input.
    ASSERT_EQ(sets.size(), 11u);
    EXPECT_EQ(sets.back(), nullptr);
    for (int tsid = 0; tsid < 10; ++tsid) {
        const auto& bs = sets[tsid];
        EXPECT_EQ(bs->ident(), tsid);
        EXPECT_EQ(bs->slice()->ident(), tsid);
        // A slice spans 4 ticks of 500 each, so slice 2 starts at 4000 and lasts 2000.
        EXPECT_DOUBLE_EQ(bs->slice()->start(), tsid * 4 * 500.0);
        EXPECT_DOUBLE_EQ(bs->slice()->span(), 4 * 500.0);
        EXPECT_EQ(bs->slice()->frame()->ident(), (5 << 16) | 7);
        EXPECT_DOUBLE_EQ(bs->slice()->frame()->time(), 1234.5);
    }
    ASSERT_EQ(sets[2]->blobs().size(), 1u);
    const auto blob = sets[2]->blobs()[0];
    EXPECT_EQ(blob->ident(), 0);
    EXPECT_FLOAT_EQ(blob->value(), 10);
    EXPECT_EQ(blob->slice(), sets[2]->slice());
    const auto& strips = blob->shape().strips();
    ASSERT_EQ(strips.size(), 5u);
    // Bounds are half-open, from the lowest index to one past the highest, so the unsorted list
    // 1200, 1199, 1201 below gives 1199 to 1202.
    EXPECT_EQ(strips[0].bounds, std::make_pair(0, 1));
    EXPECT_EQ(strips[1].bounds, std::make_pair(0, 1));
    EXPECT_EQ(strips[2].bounds, std::make_pair(1199, 1202));  // from {1200, 1199, 1201}
    EXPECT_EQ(strips[4].bounds, std::make_pair(1727, 1730));
    EXPECT_TRUE(blob->shape().valid());
    // Activity as stored, uncertainties without their sign.
    const auto& act = sets[5]->slice()->activity();
    EXPECT_EQ(act.size(), 3u);
    EXPECT_EQ(act.at(channel_of(0, 1200)), std::make_pair(105.0f, 10.0f));
    EXPECT_EQ(act.at(channel_of(2, 1728)), std::make_pair(305.0f, 30.0f));
    // A slice without blobs or activity still yields a set, which keeps the index in sets equal to
    // the slice ident.
    EXPECT_TRUE(sets[0]->blobs().empty());
    EXPECT_TRUE(sets[0]->slice()->activity().empty());
}

TEST_F(TamrelBlobSource, MissingPlaneAndDeadChannelsGetThePlaceholder)
{
    auto content = small_content();
    // dead_w lies on the plane left out of the views and dead_u on one of the two kept, so just
    // the first may get the placeholder. Its period of 12 to 12 meets slice 2 at the end tick
    // alone, which still counts as touching.
    const int dead_w = channel_of(2, 50), dead_u = channel_of(0, 60);
    // Slice 2 covers ticks 8-12: the first period touches it, the second does not.
    content.bad = {{dead_w, 2, 12, 12}, {dead_w, 2, 100, 200}, {dead_u, 0, 0, 99999}};
    write_tamrel("f.root", content);
    auto s = configured(cfg_of("f.root", "live", "UV"));
    const auto sets = drain(s);
    const auto& act = sets[2]->slice()->activity();
    // W is the bodged plane: its stored activity is dropped, the blob's W
    // wires and the dead W channel get the placeholder, the dead U does not.
    for (int w : {1727, 1728, 1729}) {
        EXPECT_EQ(act.at(channel_of(2, w)), std::make_pair(0.0f, bodge_unc)) << w;
    }
    EXPECT_EQ(act.at(dead_w), std::make_pair(0.0f, bodge_unc));
    EXPECT_EQ(act.count(dead_u), 0u);
    EXPECT_EQ(act.at(channel_of(0, 1200)), std::make_pair(102.0f, 10.0f));
    EXPECT_EQ(sets[5]->slice()->activity().count(dead_w), 0u);  // ticks 20-24
}

TEST_F(TamrelBlobSource, FrameEndMarkersAndExhaustion)
{
    write_tamrel("f.root", small_content(2));
    Configuration cfg = cfg_of("f.root");
    // Each frame now ends in its own null, which does not replace the final marker of exhausted
    // input: sets at 0-9, null at 10, sets at 11-20, nulls at 21 and 22.
    cfg["frame_eos"] = true;
    auto s = configured(cfg);
    const auto sets = drain(s);
    ASSERT_EQ(sets.size(), 23u);  // 10 + marker, 10 + marker, final marker
    EXPECT_EQ(sets[10], nullptr);
    EXPECT_EQ(sets[21], nullptr);
    EXPECT_EQ(sets[22], nullptr);
    EXPECT_EQ(sets[11]->slice()->frame()->ident(), (5 << 16) | 8);
    IBlobSet::pointer bs;
    EXPECT_FALSE((*s.node)(bs));

    Configuration none;
    // An empty list of inputs is accepted and still yields the one final marker before the source
    // reports false.
    none["input"] = Configuration(Json::arrayValue);
    auto empty = configured(none);
    EXPECT_TRUE((*empty.node)(bs));
    EXPECT_EQ(bs, nullptr);
    EXPECT_FALSE((*empty.node)(bs));
}

TEST_F(TamrelBlobSource, DeadBlobsShareTheSliceTheyStartIn)
{
    auto content = small_content();
    content.write_dead = true;
    DeadBlob a, b, other;
    // A flag of 1 marks a plane the blob lacks, so setting the last slot means no W.
    a.flag = b.flag = {0, 0, 1};  // UV
    other.flag = {1, 0, 0};       // VW
    a.wind = b.wind = other.wind = mid_wires();
    a.tslices = {4, 5, 6};
    b.tslices = {4, 5, 6, 7, 8};
    other.tslices = {1};
    // The position in this list becomes the ident. The VW blob in the middle takes 1 and is
    // filtered out, which leaves 0 and 2.
    content.events[0].dead = {a, other, b};
    write_tamrel("f.root", content);
    auto s = configured(cfg_of("f.root", "dead"));
    const auto sets = drain(s);
    ASSERT_EQ(sets.size(), 2u);
    const auto& bs = sets[0];
    EXPECT_EQ(bs->ident(), 4);
    EXPECT_DOUBLE_EQ(bs->slice()->start(), 4 * 4 * 500.0);
    // The slice lasts as long as the three slices of a, 6000, not the five of b, although both
    // blobs sit in it.
    EXPECT_DOUBLE_EQ(bs->slice()->span(), 3 * 4 * 500.0);
    EXPECT_EQ(blob_idents(sets), (std::vector<int>{0, 2}));
    // Both blobs have the same wires, so each wire counts once: 3456 + 3 + 3 = 3462 channels.
    const auto& act = bs->slice()->activity();
    // Every W channel (the plane outside the views) and the blobs' U and V wires.
    EXPECT_EQ(act.size(), 3456u + 3 + 3);
    EXPECT_EQ(act.at(channel_of(2, 0)), std::make_pair(0.0f, bodge_unc));
    EXPECT_EQ(act.at(channel_of(0, 1199)), std::make_pair(0.0f, bodge_unc));
    EXPECT_EQ(act.at(channel_of(1, 1201)), std::make_pair(0.0f, bodge_unc));
    EXPECT_EQ(bs->blobs()[0]->value(), 0.0f);
}

TEST_F(TamrelBlobSource, ChannelsTheAnodeLacksAreLoggedAndSkipped)
{
    auto content = small_content();
    content.events[0].rows[0].chan[1] = 9999;
    // Channel 9998 is listed as dead on W, which matters once W is outside the views; hence its
    // message is expected for UV alone.
    content.bad = {{9998, 2, 0, 100}};
    write_tamrel("f.root", content);
    for (const char* views : {"UVW", "UV"}) {
        auto s = configured(cfg_of("f.root", "live", views));
        ::testing::internal::CaptureStderr();
        const auto sets = drain(s);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr("channel 9999 is not a channel of the anode"));
        EXPECT_EQ(sets[2]->slice()->activity().count(9999), 0u);
        EXPECT_EQ(sets[2]->slice()->activity().count(channel_of(0, 1200)), 1u);
        if (std::string(views) == "UV") {
            EXPECT_THAT(log, HasSubstr("channel 9998 is not a channel of the anode"));
        }
    }
    // A damaged wire list of the bodged plane W can span billions of
    // indices: the wires the anode has are marked, the rest named once.
    constexpr int most = std::numeric_limits<int>::max(), least = std::numeric_limits<int>::min();
    for (const std::vector<int>& winds : {std::vector<int>{1727, most}, {least, 1729}}) {
        auto damaged = small_content();
        damaged.events[0].live[1].wind[2] = winds;  // the UV blob of slice 2
        write_tamrel("f.root", damaged);
        auto s = configured(cfg_of("f.root", "live", "UV"));
        ::testing::internal::CaptureStderr();
        const auto sets = drain(s);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr("of plane W are not all wires of the anode"));
        const auto& act = sets[2]->slice()->activity();
        // W has wires 0 to 3455, so the first list marks 1727 to 3455 and the second 0 to 1729.
        // Wire 1727 lies in both and is checked along with the far end.
        const int wire = winds[0] == 1727 ? 3455 : 0;  // the far end of what is marked
        for (int w : {1727, wire}) {
            EXPECT_EQ(act.at(channel_of(2, w)), std::make_pair(0.0f, bodge_unc)) << w;
        }
    }
}

TEST_F(TamrelBlobSource, BlobsWithoutASliceOrStripAreErrorsNamingThem)
{
    struct Case {
        std::function<void(TamrelContent&)> spoil;
        const char* kind;
        const char* message;
    };
    // Ten slices make 0 to 9 the valid range, and 10 and -1 are the nearest values outside it.
    // Blobs and entries are counted from zero, so live[2] is reported as blob 2.
    const Case cases[] = {
        {[](TamrelContent& c) { c.events[0].live[2].tslice = 10; }, "live",
         "live blob 2 of entry 0 in f.root has time slice 10, outside 0 to 9"},
        {[](TamrelContent& c) { c.events[0].live[2].tslice = -1; }, "live",
         "live blob 2 of entry 0 in f.root has time slice -1"},
        {[](TamrelContent& c) { c.events[0].live[0].wind[1].clear(); }, "live",
         "live blob 0 of entry 0 in f.root has an empty wire-index list"},
        {[](TamrelContent& c) {
             c.write_dead = true;
             // tslices stays empty, which leaves the dead blob without a slice to start in.
             DeadBlob d;
             d.flag = {0, 0, 1};
             d.wind = mid_wires();
             c.events[0].dead = {d};
         },
         "dead", "dead blob 0 of entry 0 in f.root has an empty time_slice list"},
    };
    for (const auto& c : cases) {
        auto content = small_content();
        c.spoil(content);
        write_tamrel("f.root", content);
        EXPECT_THAT(message_of_drain(cfg_of("f.root", c.kind)), HasSubstr(c.message));
    }
}
