/*
 * Checks how a frame keeps trace tags, per-tag summaries and channel masks, both through its own
 * methods and through helpers that take it as an IFrame. A tag holds positions in the frame's
 * trace list, not channel numbers, and the helper turns these back into traces. Unknown tags give
 * empty results.
 */
#include "VarnexAux/FrameTools.h"
#include "VarnexAux/SimpleFrame.h"
#include "VarnexAux/SimpleTrace.h"

#include <gtest/gtest.h>

using namespace Varnex;

namespace {
    std::shared_ptr<Aux::SimpleFrame> three_traces()
    {
        ITrace::vector traces;
        for (int ch : {5, 6, 7}) {
            // Parentheses make four samples of 1.0; braces would make two, 4 and 1.
            traces.push_back(
                std::make_shared<Aux::SimpleTrace>(ch, 10, ITrace::ChargeSequence(4, 1.0f)));
        }
        return std::make_shared<Aux::SimpleFrame>(3, 1.5, traces, 500.0);
    }
}  // namespace

TEST(SimpleFrame, TagsAndSummaries)
{
    auto frame = three_traces();
    EXPECT_TRUE(frame->tagged_traces("gauss").empty());
    EXPECT_TRUE(frame->trace_summary("gauss").empty());
    frame->tag_traces("gauss", {2, 0}, {0.5, 0.25});
    frame->tag_traces("wiener", {1});
    // Both the indices and the summary are replaced, not appended to.
    frame->tag_traces("gauss", {1}, {9.0});  // replaces
    EXPECT_EQ(frame->tagged_traces("gauss"), (IFrame::trace_list_t{1}));
    EXPECT_EQ(frame->trace_summary("gauss"), (IFrame::trace_summary_t{9.0}));
    EXPECT_TRUE(frame->trace_summary("wiener").empty());
    EXPECT_EQ(frame->trace_tags(), (IFrame::tag_list_t{"gauss", "wiener"}));
    EXPECT_TRUE(frame->frame_tags().empty());

    const IFrame::pointer cframe = frame;
    const auto got = Aux::tagged_traces(cframe, "gauss");
    ASSERT_EQ(got.size(), 1u);
    // Index 1 is the second trace, made with channel 6.
    EXPECT_EQ(got[0]->channel(), 6);
    EXPECT_TRUE(Aux::tagged_traces(cframe, "orig").empty());
    EXPECT_NE(Aux::taginfo(cframe).find("gauss:1"), std::string::npos);
}

TEST(SimpleFrame, FrameWithoutTracesAndWithMasks)
{
    const Aux::SimpleFrame empty(4, 0.0, 500.0);
    EXPECT_EQ(empty.ident(), 4);
    // Stops here on null, since the next line dereferences it.
    ASSERT_TRUE(empty.traces());
    EXPECT_TRUE(empty.traces()->empty());
    EXPECT_TRUE(empty.masks().empty());

    const Waveform::ChannelMaskMap masks{{"bad", {{17, {{0, 10}, {20, 30}}}}}};
    const Aux::SimpleFrame masked(1, 0.0, ITrace::vector{}, 500.0, masks);
    EXPECT_EQ(masked.masks(), masks);
}
