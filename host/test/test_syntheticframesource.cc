/*
 * Checks a frame source through its configure-then-call cycle: JSON settings go in, and each call
 * hands back a frame until a null frame marks the end of the stream. Most tests go through
 * drain(), which configures the source and collects that whole sequence, and samples() flattens a
 * frame so its charge can be compared or averaged. The tests cover stream ending, frame contents,
 * repeatability by seed, amplitudes, defaults and the messages for rejected settings.
 */
#include "VarnexHost/SyntheticFrameSource.h"

#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/Units.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <cmath>
#include <sstream>

using namespace Varnex;

namespace {

    // The null end marker is kept as the last element, so "nframes": 2 yields a vector of size 3.
    // Callers must not dereference that last entry.
    std::vector<IFrame::pointer> drain(Host::SyntheticFrameSource& src, const std::string& text)
    {
        // Configuring restarts the sequence, which is what lets a test drain the same source more
        // than once.
        src.configure(parse_json(text));
        std::vector<IFrame::pointer> frames;
        IFrame::pointer frame;
        while (src(frame)) {
            frames.push_back(frame);
            if (!frame) {
                break;
            }
        }
        return frames;
    }

    // Charges are joined in trace order, so two results are equal only if every sample matches in
    // the same position. The frame must not be null.
    std::vector<float> samples(const IFrame::pointer& frame)
    {
        std::vector<float> all;
        for (const auto& trace : *frame->traces()) {
            all.insert(all.end(), trace->charge().begin(), trace->charge().end());
        }
        return all;
    }

}  // namespace

TEST(SyntheticFrameSource, FramesThenOneEndOfStreamThenNothing)
{
    Host::SyntheticFrameSource src;
    src.configure(parse_json(R"({"channels": [0, 3], "ticks": 10, "nframes": 2})"));
    IFrame::pointer frame;
    ASSERT_TRUE(src(frame));
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(src(frame));
    ASSERT_NE(frame, nullptr);
    // The end of the stream counts as a successful call: it returns true with a null frame. Only
    // the calls after it return false.
    ASSERT_TRUE(src(frame));
    EXPECT_EQ(frame, nullptr);
    for (int again = 0; again < 3; ++again) {
        EXPECT_FALSE(src(frame));
    }
    // No frames at all still ends the stream properly.
    Host::SyntheticFrameSource empty;
    auto frames = drain(empty, R"({"channels": [0, 3], "ticks": 10, "nframes": 0})");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], nullptr);
}

TEST(SyntheticFrameSource, ShapeIdentsTimesTagsAndMasks)
{
    Host::SyntheticFrameSource src;
    // Channel ranges include both ends, so [10, 12] and [20, 21] give five traces. Mask ranges are
    // half-open bins instead, and their channel keys are strings in the JSON but integers in the
    // frame.
    auto frames = drain(src, R"({"channels": [[10, 12], [20, 21]], "ticks": 50, "tick": 250,
        "time": 1000, "ident": 7, "nframes": 2, "tags": ["orig", "raw"], "summaries": true,
        "masks": {"bad": {"11": [[0, 5], [40, 50]]}}})");
    ASSERT_EQ(frames.size(), 3u);
    for (int k = 0; k < 2; ++k) {
        const auto& frame = frames[k];
        EXPECT_EQ(frame->ident(), 7 + k);
        EXPECT_DOUBLE_EQ(frame->tick(), 250);
        // Each frame starts where the previous one ends: 50 ticks of 250 put the second frame at
        // 1000 + 12500 = 13500.
        EXPECT_DOUBLE_EQ(frame->time(), 1000 + k * 50 * 250);
        std::vector<int> chans;
        for (const auto& trace : *frame->traces()) {
            chans.push_back(trace->channel());
            EXPECT_EQ(trace->tbin(), 0);
            EXPECT_EQ(trace->charge().size(), 50u);
        }
        EXPECT_EQ(chans, (std::vector<int>{10, 11, 12, 20, 21}));
        for (const std::string tag : {"orig", "raw"}) {
            EXPECT_EQ(frame->tagged_traces(tag), (IFrame::trace_list_t{0, 1, 2, 3, 4}));
            ASSERT_EQ(frame->trace_summary(tag).size(), 5u);
            // Both tags list traces 0 to 4 in order, so summary entry 3 belongs to trace 3, which
            // is channel 20.
            const auto& q = frame->traces()->at(3)->charge();
            double ss = 0;
            for (float v : q) {
                ss += v * v;
            }
            // The summary is the root mean square about zero; no mean is subtracted first.
            EXPECT_NEAR(frame->trace_summary(tag)[3], std::sqrt(ss / q.size()), 1e-4);
        }
        const auto masks = frame->masks();
        EXPECT_EQ(masks.at("bad").at(11), (Waveform::BinRangeList{{0, 5}, {40, 50}}));
    }
}

TEST(SyntheticFrameSource, SameSeedSameFramesOtherSeedOtherFrames)
{
    // The JSON is left open after "seed" so that each use can append a number and the closing
    // brace.
    const std::string base = R"({"channels": [0, 99], "ticks": 300, "nframes": 2, "seed": )";
    Host::SyntheticFrameSource one, two, three;
    auto a = drain(one, base + "5}");
    auto b = drain(two, base + "5}");
    auto c = drain(three, base + "6}");
    EXPECT_EQ(samples(a[0]), samples(b[0]));
    EXPECT_EQ(samples(a[1]), samples(b[1]));
    // Frames within one run must differ too, so the seed may not be reapplied for every frame.
    EXPECT_NE(samples(a[0]), samples(a[1]));
    EXPECT_NE(samples(a[0]), samples(c[0]));
    // Reconfiguring starts the sequence over.
    auto again = drain(one, base + "5}");
    EXPECT_EQ(samples(again[0]), samples(a[0]));
}

// "noise" and "signal" are in millivolts; the samples in the toolkit's units.
TEST(SyntheticFrameSource, NoiseHasTheConfiguredRmsAndTracksStandOut)
{
    Host::SyntheticFrameSource src;
    auto quiet = drain(src, R"({"channels": [0, 199], "ticks": 1000, "tracks": 0, "noise": 2.5})");
    double sum = 0, ss = 0;
    const auto q = samples(quiet[0]);
    for (float v : q) {
        sum += v / units::mV;
        ss += double(v / units::mV) * (v / units::mV);
    }
    // With 200 * 1000 = 200000 independent samples, the mean has a standard error of about 2.5 /
    // sqrt(200000) = 0.0056, so 0.02 leaves room for chance.
    EXPECT_NEAR(sum / q.size(), 0.0, 0.02);
    EXPECT_NEAR(std::sqrt(ss / q.size()), 2.5, 0.025);

    // Zero noise leaves the tracks as the only source of charge, so the peak measures them alone.
    auto loud = drain(src, R"({"channels": [0, 199], "ticks": 1000, "tracks": 3, "noise": 0,
                               "signal": 20})");
    const auto s = samples(loud[0]);
    const float peak = *std::max_element(s.begin(), s.end()) / units::mV;
    EXPECT_GT(peak, 10.0f);
    // Three tracks of 20 add up to 60 at most; the extra 1 is margin.
    EXPECT_LT(peak, 61.0f);  // three overlapping tracks at most
}

TEST(SyntheticFrameSource, DefaultFrameIsTheFullDetector)
{
    // configure() is deliberately not called, so this pins the built-in defaults: channels 0 to
    // 8255 and 9600 ticks.
    Host::SyntheticFrameSource src;
    IFrame::pointer frame;
    ASSERT_TRUE(src(frame));
    ASSERT_EQ(frame->traces()->size(), 8256u);
    EXPECT_EQ(frame->traces()->at(8255)->channel(), 8255);
    EXPECT_EQ(frame->traces()->at(0)->charge().size(), 9600u);
}

TEST(SyntheticFrameSource, BadSettingsAreRejected)
{
    // Each case pairs a setting with text its error must contain. Omitted settings keep their
    // defaults, which is why channel 9000 and bin end 9601 are out of range; changing the default
    // size can affect those cases.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"channels": []})", "\"channels\""},
        {R"({"channels": [5, 4]})", "ends before"},
        {R"({"channels": [[0, 4], [4, 6]]})", "channel 4 is given twice"},
        {R"({"channels": [-2, 4]})", "\"channels\" must not be negative, got -2"},
        {R"({"tracks": -1})", "\"tracks\" must not be negative, got -1"},
        {R"({"noise": -0.5})", "\"noise\" must not be negative, got -0.5"},
        {R"({"ticks": 0})", "\"ticks\" must be at least 1, got 0"},
        {R"({"nframes": -1})", "\"nframes\" must not be negative, got -1"},
        {R"({"tick": 0})", "\"tick\" must be positive, got 0"},
        {R"({"seed": -3})", "\"seed\""},
        {R"({"ticks": "many"})", "\"ticks\" must be an integer"},
        {R"({"tags": ["ok", 3]})", "\"tags\""},
        {R"({"masks": {"bad": {"x1": [[0, 1]]}}})", "is not a channel"},
        {R"({"masks": {"bad": {"9000": [[0, 1]]}}})", "channel 9000 is not among"},
        {R"({"masks": {"bad": {"1": [[5, 5]]}}})", "range [5, 5)"},
        {R"({"masks": {"bad": {"1": [[0, 9601]]}}})", "range [0, 9601)"},
    };
    for (const auto& [text, expect] : cases) {
        SCOPED_TRACE(text);
        Host::SyntheticFrameSource src;
        try {
            src.configure(parse_json(text));
            // This records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        }
        catch (const ValueError& err) {
            EXPECT_NE(errmsg_of(err).find(expect), std::string::npos) << errmsg_of(err);
        }
    }
}
