// The Dravel sink and source, loaded from the plug-in as the host loads
// them: what the sink writes as ROOT itself reads it back, round trips
// through both, files of an independent producer read by the source, and
// the errors of both.
#include "DravelFixture.h"
#include "LogText.h"

#include "VarnexAux/SimpleFrame.h"
#include "VarnexAux/SimpleTrace.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameFilter.h"
#include "VarnexIface/IFrameSource.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/NamedFactory.h"

#include <TH1.h>
#include <TROOT.h>

#include <gmock/gmock.h>

#include <boost/any.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

using namespace Varnex;
using namespace Varnex::Root::Test;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Pair;

namespace {

    struct TraceSpec {
        int channel, tbin;
        std::vector<float> charge;
    };

    // Traces are stored in the order of the specs, so the indices a test passes to tag_traces()
    // are positions in that list and not channel numbers. The result is the concrete SimpleFrame
    // because tests add tags after making it; the time is always 0 and the tick 500.
    std::shared_ptr<Aux::SimpleFrame> make_frame(int ident, const std::vector<TraceSpec>& specs,
                                                 const Waveform::ChannelMaskMap& masks = {})
    {
        ITrace::vector traces;
        for (const auto& s : specs) {
            traces.push_back(std::make_shared<Aux::SimpleTrace>(s.channel, s.tbin, s.charge));
        }
        return std::make_shared<Aux::SimpleFrame>(ident, 0.0, traces, 500.0, masks);
    }

    std::vector<size_t> iota(size_t first, size_t count)
    {
        std::vector<size_t> out;
        for (size_t i = 0; i < count; ++i) {
            out.push_back(first + i);
        }
        return out;
    }

    using Sink = Component<IFrameFilter>;
    using Source = Component<IFrameSource>;

    // A refused overlay throws from here. Tests of bad settings therefore take the component
    // themselves and call configure inside message_of().
    Sink sink(const Configuration& overlay)
    {
        auto s = component<IFrameFilter>("DravelFrameSink");
        s.configure(overlay);
        return s;
    }

    // What one call of the sink gives: its return value, the frame it passes on, its log lines
    // from standard error, and whatever it put on standard output.
    struct SinkRun {
        bool ok;
        IFrame::pointer out;
        std::string err, out_text;
    };

    // Lowers the log level to debug while it lives.
    struct AtDebug {
        AtDebug() { Log::set_level(spdlog::level::debug); }
        // Sets info, not the level found on entry, so tests should expect info outside such an
        // object. Being a destructor, it also runs when the sink throws.
        ~AtDebug() { Log::set_level(spdlog::level::info); }
    };

    // Through the generic call, as the host's graph calls a filter; every
    // line of the sink's down to its bookkeeping.
    SinkRun run(Sink& s, const IFrame::pointer& frame)
    {
        const AtDebug at_debug;
        // The any must hold exactly an IFrame::pointer, which is why the parameter has that type:
        // the cast of the result below goes by exact type, and a null pointer still counts as a
        // held value.
        boost::any in = frame, out;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        bool ok = false;
        try {
            ok = static_cast<IFunctionNodeBase&>(*s.node)(in, out);
        }
        catch (...) {
            // GoogleTest allows one capture of each stream at a time, and starting a second aborts
            // the program. Both must be ended before the exception travels on, or the next run()
            // in the same process would stop there.
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            throw;
        }
        const std::string out_text = testing::internal::GetCapturedStdout();
        const std::string err = Root::Test::log_text(testing::internal::GetCapturedStderr());
        return {ok, boost::any_cast<IFrame::pointer>(out), err, out_text};
    }

    // A null result can mean an empty any or a null frame, so the end of the stream can only be
    // told from an exhausted source through `ok`. Without that pointer the return value of the
    // node is dropped.
    IFrame::pointer call_source(Source& s, bool* ok = nullptr)
    {
        boost::any out;
        const bool res = static_cast<ISourceNodeBase&>(*s.node)(out);
        if (ok) {
            *ok = res;
        }
        return out.empty() ? nullptr : boost::any_cast<IFrame::pointer>(out);
    }

    // Makes a new source for each read and calls it once, so no state of an earlier read can
    // influence the result. Errors from configure and from the call both reach the caller.
    IFrame::pointer read_frame(const Configuration& overlay)
    {
        auto s = component<IFrameSource>("DravelSource");
        s.configure(overlay);
        return call_source(s);
    }

    Configuration sink_cfg(const std::string& fname, const std::string& rest = "{}")
    {
        Configuration cfg = parse_json(rest);
        cfg["output_filename"] = fname;
        // Indexing a missing key gives null, so 8 ticks are filled in only where the test's JSON
        // gives no count. Tests that check a missing "nsamples" cannot use this helper.
        if (cfg["nsamples"].isNull()) {
            cfg["nsamples"] = 8;
        }
        return cfg;
    }

    Configuration source_cfg(const std::string& fname, const std::string& rest = "{}")
    {
        Configuration cfg = parse_json(rest);
        cfg["filename"] = fname;
        return cfg;
    }

    std::vector<float> samples(const IFrame& frame, size_t index)
    {
        return frame.traces()->at(index)->charge();
    }

    std::vector<int> channels(const IFrame& frame)
    {
        std::vector<int> out;
        for (const auto& t : *frame.traces()) {
            out.push_back(t->channel());
        }
        return out;
    }

    // Never fails a test itself: a wrong exception type or none at all becomes a text that the
    // caller's matcher then shows. The handler for Error stands first because it would otherwise
    // be shadowed by the one for std::exception. read_all() relies on the exact text "no error" to
    // mark success.
    template <class Error, class Fn>
    std::string message_of(Fn&& fn)
    {
        try {
            fn();
        }
        catch (const Error& err) {
            return errmsg_of(err);
        }
        catch (const std::exception& err) {
            return std::string("wrong error: ") + err.what();
        }
        return "no error";
    }

}  // namespace

class DravelSink : public DravelTest {};
class DravelSource : public DravelTest {};
class DravelRoundTrip : public DravelTest {};

// ---- sink: what ROOT finds in the file ------------------------------------

TEST_F(DravelSink, EncodesTheTicksOfEachBinAndDropsTheRest)
{
    // 10 ticks from tick 3 into 8 ticks of 2 per bin: bin 1 gets nothing,
    // bins 2..4 get ticks 3, 4-5, 6-7; ticks 8..12 are dropped.
    const std::vector<float> q = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    // Eight ticks at two per bin give the four bins over 0 to 8 checked below. The tag "orig" is
    // written to the branches named raw_*.
    auto s = sink(sink_cfg(path("a.root"), R"({"frames": ["orig"], "nsamples": 8, "nrebin": 2})"));
    auto frame = make_frame(3, {{5, 3, q}, {6, 0, {1, 1}}});
    frame->tag_traces("orig", {0, 1});
    // Whether new histograms attach themselves to the current directory is one switch for the
    // whole process. It is read before the run so that the comparison afterwards shows if the sink
    // put it back.
    const bool add = TH1::AddDirectoryStatus();
    const SinkRun r = run(s, frame);

    EXPECT_TRUE(r.ok);
    // Compares pointers: the sink hands on the very frame it was given, not a copy.
    EXPECT_EQ(r.out, frame);
    EXPECT_EQ(TH1::AddDirectoryStatus(), add) << "a process-wide ROOT setting was left changed";
    EXPECT_THAT(r.err, HasSubstr("DravelFrameSink: opening for output: " + path("a.root") +
                                 " with \"RECREATE\"\n"));
    EXPECT_THAT(r.err, HasSubstr("DravelFrameSink: tag: \"orig\" with 2 traces\n"));
    EXPECT_THAT(r.err, HasSubstr("DravelFrameSink: closing output file " + path("a.root") + "\n"));
    // The file's size on disk, not the bytes one call counted.
    EXPECT_THAT(r.err, HasSubstr(Root::Test::wrote_line(path("a.root"))));
    // Standard output is the command's own.
    EXPECT_THAT(r.err, HasSubstr("channelId size: 2\n"));
    EXPECT_EQ(r.out_text, "");

    EXPECT_THAT(read_ints(path("a.root"), "raw_channelId"), ElementsAre(5, 6));
    const auto hists = read_waveforms(path("a.root"), "raw_wf");
    ASSERT_EQ(hists.size(), 2u);
    const HistView& h = hists[0];
    EXPECT_EQ(h.class_name, "TH1F");
    EXPECT_EQ(h.name, "");
    EXPECT_EQ(h.title, "");
    EXPECT_EQ(h.nbins, 4);
    EXPECT_DOUBLE_EQ(h.xlow, 0.0);
    EXPECT_DOUBLE_EQ(h.xhigh, 8.0);
    // The first and last cells are underflow and overflow, so four bins give six values. The zero
    // at the end shows that ticks 8 to 12 are really dropped and not gathered in the overflow
    // cell.
    EXPECT_THAT(h.contents, ElementsAre(0, 0, 1, 2 + 4, 8 + 16, 0));
    // Both samples of the second trace, at ticks 0 and 1, fall into the first bin and add up to 2.
    EXPECT_THAT(hists[1].contents, ElementsAre(0, 2, 0, 0, 0, 0));
}

TEST_F(DravelSink, NewTreeHoldsZeroRunInformationAndNothingElseByDefault)
{
    auto s = sink(sink_cfg(path("a.root")));
    run(s, make_frame(9, {{1, 0, {1}}}));
    EXPECT_THAT(branch_names(path("a.root")), ElementsAre("runNo", "subRunNo", "eventNo"));
    EXPECT_EQ(tree_entries(path("a.root")), 1);
    // With both lists empty the source reads no signal kind, so the file needs nothing but the run
    // information.
    const IFrame::pointer back =
        read_frame(source_cfg(path("a.root"), R"({"in_branch_base_names": [],
        "out_trace_tags": []})"));
    // The frame was made with ident 9, but the sink writes 0 as event number, and the source takes
    // the ident from there.
    EXPECT_EQ(back->ident(), 0);
    EXPECT_TRUE(back->traces()->empty());
}

TEST_F(DravelSink, FrameTagStandsForAllTracesAndTagsAreWrittenOnce)
{
    auto s = sink(sink_cfg(path("a.root"), R"({"frames": ["orig", "gauss", "gauss"]})"));
    auto frame = make_frame(1, {{4, 0, {1}}, {2, 0, {2}}});
    // A frame tag has no list of traces, so the sink writes all of them, channels 4 and 2 in the
    // frame's order. The "gauss" tag lists index 1 only, which is channel 2.
    frame->tag_frame("orig");
    frame->tag_traces("gauss", {1});
    const SinkRun r = run(s, frame);
    // "gauss" is configured twice but gives one pair of branches. The order of the branches is the
    // sink's own: "gauss" precedes "orig" although the setting lists them the other way round.
    EXPECT_THAT(branch_names(path("a.root")),
                ElementsAre("runNo", "subRunNo", "eventNo", "calibGaussian_channelId",
                            "calibGaussian_wf", "raw_channelId", "raw_wf"));
    EXPECT_THAT(read_ints(path("a.root"), "raw_channelId"), ElementsAre(4, 2));
    EXPECT_THAT(read_ints(path("a.root"), "calibGaussian_channelId"), ElementsAre(2));
}

TEST_F(DravelSink, TagWithoutTracesIsSkippedWithALine)
{
    auto s = sink(sink_cfg(path("a.root"), R"({"frames": ["wiener"], "summaries": ["wiener"],
        "cmmtree": ["bad"]})"));
    // The frame has neither tags nor masks. Signal and summary each log a line, and the mask "bad"
    // that the settings ask for adds no branches.
    const SinkRun r = run(s, make_frame(1, {{0, 0, {1}}}));
    EXPECT_THAT(r.err, HasSubstr("DravelFrameSink: no tagged traces for\"wiener\"\n"));
    EXPECT_THAT(r.err, HasSubstr("DravelFrameSink: no traces tagged with \"wiener\", "
                                 "skipping summary\n"));
    EXPECT_THAT(branch_names(path("a.root")), ElementsAre("runNo", "subRunNo", "eventNo"));
}

TEST_F(DravelSink, EndOfStreamIsPassedOnWithoutTouchingAFile)
{
    auto s = sink(sink_cfg(path("a.root")));
    const SinkRun r = run(s, nullptr);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, nullptr);
    // The whole log is compared, so nothing but this line may be written, even at debug level.
    EXPECT_EQ(r.err, "DravelFrameSink: EOS\n");
    EXPECT_FALSE(std::filesystem::exists(path("a.root")));
}

struct ThresholdCase {
    const char* name;
    const char* oper;
    std::vector<double> expected;
};

class DravelThresholds : public DravelTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(DravelThresholds, SlotOfEachChannelIsReplacedOrSummed)
{
    const auto& c = GetParam();
    // The operator is a JSON object given as text and spliced into the overlay, so "{}" stands for
    // a tag without an operator.
    auto s = sink(sink_cfg(path("a.root"), std::string(R"({"summaries": ["wiener"],
        "summary_operator": )") + c.oper + "}"));
    // Two of the three traces are on channel 1, so their values 2 and 4 meet in one slot: "set"
    // keeps the later one, 4, and "sum" gives 6.
    auto frame = make_frame(1, {{0, 0, {1}}, {1, 0, {1}}, {1, 0, {1}}});
    frame->tag_traces("wiener", {0, 1, 2}, {1.5, 2.0, 4.0});
    const SinkRun r = run(s, frame);
    EXPECT_THAT(r.err, HasSubstr("DravelFrameSink: summary tag: \"wiener\" with 3 traces\n"));
    // The array has one slot for each tagged trace and is indexed by channel number. Three traces
    // give slots 0 to 2, and the last stays 0 because no trace is on channel 2.
    EXPECT_THAT(read_doubles(path("a.root"), "channelThreshold"), ElementsAreArray(c.expected));
}

// The third case shows that a tag without an operator is summed, not replaced.
INSTANTIATE_TEST_SUITE_P(
    Operators, DravelThresholds,
    ::testing::Values(ThresholdCase{"set", R"({"wiener": "set"})", {1.5, 4.0, 0.0}},
                      ThresholdCase{"sum", R"({"wiener": "sum"})", {1.5, 6.0, 0.0}},
                      ThresholdCase{"unlisted", "{}", {1.5, 6.0, 0.0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DravelSink, MaskRowsKeepEveryRangeInChannelOrder)
{
    Waveform::ChannelMaskMap masks;
    masks["bad"][8] = {{1, 2}};
    masks["bad"][3] = {{10, 20}, {30, 40}};
    // A channel without a range has nothing to put in a row, so it is left out of the file and
    // only named in the log.
    masks["bad"][5] = {};
    // Present in the frame but not in "cmmtree", so it must not be written; "absent" is the
    // opposite case, asked for but not in the frame, and gives no error.
    masks["noisy"][1] = {{0, 5}};
    auto s = sink(sink_cfg(path("a.root"), R"({"cmmtree": ["bad", "absent"]})"));
    const SinkRun r = run(s, make_frame(1, {{0, 0, {1}}}, masks));
    EXPECT_THAT(r.err, HasSubstr("DravelFrameSink: saving channel mask \"bad\"\n"));
    EXPECT_THAT(r.err, HasSubstr("DravelFrameSink: channel mask: 3 has >1 dead period "
                                 "[begin, end]\n"));
    EXPECT_THAT(r.err, HasSubstr("DravelFrameSink: channel mask \"bad\": channel 5 has no dead "
                                 "period [begin, end] and is not stored\n"));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("channel mask: 8 ")));
    // The three arrays are parallel: values at one index make one range. Channel 3 has two ranges
    // and takes two rows, and channel 3 comes before 8 although 8 was entered first.
    EXPECT_THAT(read_ints(path("a.root"), "badChannel"), ElementsAre(3, 3, 8));
    EXPECT_THAT(read_ints(path("a.root"), "badBegin"), ElementsAre(10, 30, 1));
    EXPECT_THAT(read_ints(path("a.root"), "badEnd"), ElementsAre(20, 40, 2));
    EXPECT_THAT(branch_names(path("a.root")), ::testing::Not(::testing::Contains("noisyChannel")));
}

// ---- sink: errors ------------------------------------------------------------

struct ConfigCase {
    const char* name;
    const char* overlay;
    std::vector<std::string> message_parts;
};

class DravelSinkConfig : public DravelTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(DravelSinkConfig, BadSettingIsRejectedAndNoFileIsTouched)
{
    const auto& c = GetParam();
    {
        // Eight bytes that are no ROOT file stand in the way of the sink. The inner scope closes
        // the stream, so they are on disk before the size is taken, and opening the file in the
        // default mode "RECREATE" would change them.
        std::ofstream keep(path("a.root"));
        keep << "precious";
    }
    Configuration cfg = parse_json(c.overlay);
    // Only an absent name is filled in. The case "no_filename" gives an empty string, which is not
    // null and so reaches the sink. The count of ticks is not filled in either, which is why this
    // test does not use sink_cfg().
    if (cfg["output_filename"].isNull()) {
        cfg["output_filename"] = path("a.root");
    }
    auto s = component<IFrameFilter>("DravelFrameSink");
    const std::string msg = message_of<ValueError>([&] { s.configure(cfg); });
    for (const auto& part : c.message_parts) {
        EXPECT_THAT(msg, HasSubstr(part));
    }
    EXPECT_EQ(std::filesystem::file_size(path("a.root")), 8u);
    // Nothing was kept: a frame is refused, not written with half a setting.
    EXPECT_THAT(message_of<RuntimeError>([&] {
                    run(s, make_frame(1, {{0, 0, {1}}}));
                }),
                HasSubstr("without a successful configure"));
}

// Each case checks pieces of the message, mostly the name of the setting and the offending value.
// "nrebin_past_nsamples" sets 9 ticks per bin for 8 ticks, which would leave not even one full
// bin.
INSTANTIATE_TEST_SUITE_P(
    Cases, DravelSinkConfig,
    ::testing::Values(
        ConfigCase{"no_filename",
                   R"({"output_filename": "", "nsamples": 8})",
                   {"Must provide output filename to DravelFrameSink"}},
        ConfigCase{"no_nsamples", R"({})", {"nsamples has to be configured"}},
        ConfigCase{"negative_nsamples", R"({"nsamples": -5})", {"\"nsamples\"", "-5"}},
        ConfigCase{"zero_nrebin", R"({"nsamples": 8, "nrebin": 0})", {"\"nrebin\"", "got 0"}},
        ConfigCase{"nrebin_past_nsamples",
                   R"({"nsamples": 8, "nrebin": 9})",
                   {"\"nrebin\" 9", "\"nsamples\" 8"}},
        ConfigCase{"unknown_tag",
                   R"({"nsamples": 8, "frames": ["orig", "decon"]})",
                   {"\"decon\"", "\"gauss\", \"wiener\", \"orig\""}},
        ConfigCase{"frames_not_a_list",
                   R"({"nsamples": 8, "frames": "orig"})",
                   {"\"frames\" must be a list"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FrameErrorCase {
    const char* name;
    const char* overlay;
    // A function and not a frame, so that the frame is built when the test runs and not while the
    // cases are being listed.
    std::function<IFrame::pointer()> frame;
    std::vector<std::string> message_parts;
};

class DravelSinkFrameError : public DravelTest,
                             public ::testing::WithParamInterface<FrameErrorCase> {};

// A frame that cannot be written is refused before the file is opened, so
// the file of the previous frame survives even in mode "RECREATE".
TEST_P(DravelSinkFrameError, IsRaisedBeforeTheFileIsOpened)
{
    const auto& c = GetParam();
    auto s = sink(sink_cfg(path("a.root"), c.overlay));
    // This frame must pass in every case. Its tag has no summary values, and that is accepted even
    // where the overlay asks for a summary of "orig"; only a list that is neither empty nor as
    // long as the traces is refused, as in "short_summary".
    auto good = make_frame(1, {{0, 0, {7}}});
    good->tag_traces("orig", {0});
    run(s, good);
    const std::string msg = message_of<ValueError>([&] { run(s, c.frame()); });
    for (const auto& part : c.message_parts) {
        EXPECT_THAT(msg, HasSubstr(part));
    }
    // The file still holds channel 0 of the good frame. Had the sink opened it for the bad frame,
    // "RECREATE" would have emptied it.
    EXPECT_THAT(read_ints(path("a.root"), "raw_channelId"), ElementsAre(0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DravelSinkFrameError,
    ::testing::Values(FrameErrorCase{"channel_without_slot",
                                     R"({"frames": ["orig"], "summaries": ["orig"]})",
                                     [] {
                                         // Two traces make a threshold array with slots 0 and 1,
                                         // so channel 7 has no place in it.
                                         auto f = make_frame(2, {{0, 0, {1}}, {7, 0, {1}}});
                                         f->tag_traces("orig", {0, 1}, {1.0, 2.0});
                                         return f;
                                     },
                                     {"channel 7", "\"channelThreshold\" of length 2", "\"orig\""}},
                      FrameErrorCase{"negative_channel",
                                     R"({"frames": ["orig"], "summaries": ["orig"]})",
                                     [] {
                                         // With one trace the only slot is 0; a negative channel
                                         // has to be caught apart from one that is too large.
                                         auto f = make_frame(2, {{-1, 0, {1}}});
                                         f->tag_traces("orig", {0}, {1.0});
                                         return f;
                                     },
                                     {"channel -1", "of length 1"}},
                      FrameErrorCase{"short_summary",
                                     R"({"frames": ["orig"], "summaries": ["orig"]})",
                                     [] {
                                         auto f = make_frame(2, {{0, 0, {1}}, {1, 0, {1}}});
                                         f->tag_traces("orig", {0, 1}, {1.0});
                                         return f;
                                     },
                                     {"\"orig\" has 1 values for 2 traces"}},
                      FrameErrorCase{"index_past_traces",
                                     R"({"frames": ["orig"]})",
                                     [] {
                                         // Index 3 is past the end of a frame with a single trace.
                                         auto f = make_frame(2, {{0, 0, {1}}});
                                         f->tag_traces("orig", {0, 3});
                                         return f;
                                     },
                                     {"tag \"orig\" lists trace 3 of a frame of 1 traces"}},
                      FrameErrorCase{"two_summaries_one_branch",
                                     R"({"frames": ["orig"], "summaries": ["orig", "gauss"]})",
                                     [] {
                                         // Both summaries are complete in themselves, but "orig"
                                         // and "gauss" go to the same branch name, which one entry
                                         // cannot hold twice.
                                         auto f = make_frame(2, {{0, 0, {1}}});
                                         f->tag_traces("orig", {0}, {1.0});
                                         f->tag_traces("gauss", {0}, {2.0});
                                         return f;
                                     },
                                     {"branch \"channelThreshold\" twice"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DravelSink, OutputThatCannotBeOpenedIsAnIOErrorNamingIt)
{
    // The directory does not exist and the sink is not expected to make it.
    const std::string bad = path("no-such-dir/a.root");
    auto s = sink(sink_cfg(bad));
    const std::string msg = message_of<IOError>([&] { run(s, make_frame(1, {{0, 0, {1}}})); });
    EXPECT_THAT(msg, AllOf(HasSubstr(bad), HasSubstr("RECREATE")));

    // Mode "NEW" refuses an existing file, which stays as it was.
    auto first = sink(sink_cfg(path("b.root")));
    run(first, make_frame(1, {{0, 0, {1}}}));
    const auto size = std::filesystem::file_size(path("b.root"));
    auto refusing = sink(sink_cfg(path("b.root"), R"({"root_file_mode": "NEW"})"));
    EXPECT_THAT(message_of<IOError>([&] {
                    run(refusing, make_frame(2, {{0, 0, {1}}}));
                }),
                AllOf(HasSubstr(path("b.root")), HasSubstr("NEW")));
    // The size is compared with the one taken after the first run, so a refused "NEW" may not even
    // append to the file.
    EXPECT_EQ(std::filesystem::file_size(path("b.root")), size);
}

// Each later frame written in mode "UPDATE" is an entry of its own; a
// branch one frame lacks is empty in its entry, and a branch first written
// by a later frame is empty in the entries before.
TEST_F(DravelSink, UpdateGivesEachLaterFrameAnEntryOfItsOwn)
{
    // One sink takes all three frames, and in mode "UPDATE" its first frame makes the file that is
    // not there yet.
    auto s = sink(sink_cfg(
        path("a.root"), R"({"frames": ["orig"], "cmmtree": ["bad"], "root_file_mode": "UPDATE"})"));
    auto first = make_frame(1, {{0, 0, {1, 2}}});
    first->tag_traces("orig", {0});
    Waveform::ChannelMaskMap masks;
    // Only the second frame has a mask, so the mask branches first appear when the tree already
    // has an entry, and the third frame lacks them again.
    masks["bad"][4] = {{2, 5}};
    auto second = make_frame(2, {{3, 0, {3}}, {4, 0, {4}}}, masks);
    second->tag_traces("orig", {0, 1});
    auto third = make_frame(3, {{1, 0, {5}}});
    third->tag_traces("orig", {0});
    for (const auto& frame : {first, second, third}) {
        ASSERT_TRUE(run(s, frame).ok);
    }

    EXPECT_EQ(tree_entries(path("a.root")), 3);
    EXPECT_THAT(branch_names(path("a.root")),
                ElementsAre("runNo", "subRunNo", "eventNo", "raw_channelId", "raw_wf", "badChannel",
                            "badBegin", "badEnd"));
    EXPECT_THAT(read_ints(path("a.root"), "raw_channelId", 0), ElementsAre(0));
    EXPECT_THAT(read_ints(path("a.root"), "raw_channelId", 1), ElementsAre(3, 4));
    EXPECT_THAT(read_ints(path("a.root"), "raw_channelId", 2), ElementsAre(1));
    // An entry written before the branch existed must read as an empty list. Without an entry
    // filled in for it, row 0 of this branch would hold the second frame's mask.
    EXPECT_THAT(read_ints(path("a.root"), "badChannel", 0), ElementsAre());
    EXPECT_THAT(read_ints(path("a.root"), "badChannel", 1), ElementsAre(4));
    EXPECT_THAT(read_ints(path("a.root"), "badEnd", 1), ElementsAre(5));
    EXPECT_THAT(read_ints(path("a.root"), "badChannel", 2), ElementsAre());

    // Entry 1 is read through the source as well, which shows that signal and mask branches still
    // line up after the late start of the mask branches.
    const IFrame::pointer back =
        read_frame(source_cfg(path("a.root"), R"({"entry": 1, "time_scale": 1})"));
    EXPECT_THAT(channels(*back), ElementsAre(3, 4));
    EXPECT_EQ(samples(*back, 1).at(0), 4);
    EXPECT_EQ(back->masks().at("bad").at(4), (std::vector<Waveform::BinRange>{{2, 5}}));
}

// ---- round trips ---------------------------------------------------------------

TEST_F(DravelRoundTrip, WithoutRebinningGivesBackTheFrame)
{
    const int nticks = 6;
    std::vector<TraceSpec> specs;
    for (int ch = 0; ch < 5; ++ch) {
        std::vector<float> q(nticks);
        for (int t = 0; t < nticks; ++t) {
            // Every value is a multiple of 1/8 and small, so float holds it exactly and the
            // samples can be compared with ==. Channel 1 at tick 2 is 0.25 - 3 + 0.125, or -2.625.
            q[t] = 0.25f * ch - 1.5f * t + 0.125f;
        }
        specs.push_back({ch, 0, q});
    }
    Waveform::ChannelMaskMap masks;
    masks["bad"][4] = {{0, 3}, {5, 6}};
    masks["bad"][1] = {{2, 4}};
    // This channel is missing from the masks expected at the end, because the sink stores no row
    // for a channel without ranges.
    masks["bad"][2] = {};
    auto frame = make_frame(11, specs, masks);
    frame->tag_traces("wiener", {0, 1, 2, 3, 4}, {0.5, 1.5, 2.5, 3.5, 4.5});
    // The indices are out of order on purpose: the traces must come back as channels 3 and 1, not
    // sorted.
    frame->tag_traces("gauss", {3, 1});

    auto s = sink(sink_cfg(path("a.root"), R"({"frames": ["wiener", "gauss"], "nsamples": 6,
        "summaries": ["wiener"], "cmmtree": ["bad"]})"));
    run(s, frame);
    const IFrame::pointer back = read_frame(source_cfg(path("a.root"), R"({
        "in_branch_base_names": ["calibWiener", "calibGaussian"],
        "out_trace_tags": ["wiener", "gauss"],
        "in_branch_thresholds": ["channelThreshold"], "time_scale": 1})"));

    ASSERT_TRUE(back);
    EXPECT_EQ(back->ident(), 0) << "the sink writes event number 0";
    EXPECT_DOUBLE_EQ(back->tick(), 500.0);
    // The two kinds are appended in the order they are configured: five traces of "wiener", then
    // two of "gauss". A channel with both tags therefore comes back as two traces, and the indices
    // of the second tag start at 5.
    EXPECT_THAT(channels(*back), ElementsAre(0, 1, 2, 3, 4, 3, 1));
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(back->traces()->at(i)->tbin(), 0);
        EXPECT_EQ(samples(*back, i), specs[i].charge) << "trace " << i;
    }
    EXPECT_EQ(samples(*back, 5), specs[3].charge);
    EXPECT_EQ(samples(*back, 6), specs[1].charge);
    // The tags come back in alphabetical order, although "wiener" was read first.
    EXPECT_THAT(back->trace_tags(), ElementsAre("gauss", "wiener"));
    EXPECT_THAT(back->tagged_traces("wiener"), ElementsAreArray(iota(0, 5)));
    EXPECT_THAT(back->tagged_traces("gauss"), ElementsAre(5, 6));
    EXPECT_THAT(back->trace_summary("wiener"), ElementsAre(0.5, 1.5, 2.5, 3.5, 4.5));
    // The list of thresholds has one name for two kinds; the kind without a partner gets no
    // summary and raises no error.
    EXPECT_TRUE(back->trace_summary("gauss").empty());
    Waveform::ChannelMaskMap expected;
    expected["bad"][1] = {{2, 4}};
    expected["bad"][4] = {{0, 3}, {5, 6}};
    EXPECT_EQ(back->masks(), expected);
}

TEST_F(DravelRoundTrip, RebinnedTicksComeBackAsBinMeans)
{
    // Written 2 ticks per bin over 8 ticks from a trace starting at tick 3,
    // read with time scale 2: tick 0 on, two samples per bin, each half of
    // its bin; a threshold is divided by the time scale too.
    auto frame = make_frame(1, {{0, 3, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512}}});
    frame->tag_traces("orig", {0}, {3.0});
    auto s = sink(sink_cfg(path("a.root"), R"({"frames": ["orig"], "summaries": ["orig"],
        "nsamples": 8, "nrebin": 2})"));
    run(s, frame);
    const IFrame::pointer back = read_frame(source_cfg(path("a.root"), R"({
        "in_branch_thresholds": ["channelThreshold"], "time_scale": 2})"));
    ASSERT_EQ(back->traces()->size(), 1u);
    EXPECT_EQ(back->traces()->at(0)->tbin(), 0);
    // The four bins hold 0, 1, 6 and 24. Each is divided by 2 and repeated twice, so 6 becomes 3,
    // 3, and the sum over the ticks of a bin is kept while its shape is not.
    EXPECT_THAT(samples(*back, 0), ElementsAre(0, 0, 0.5, 0.5, 3, 3, 12, 12));
    EXPECT_THAT(back->trace_summary("orig"), ElementsAre(1.5));
}

TEST_F(DravelRoundTrip, UpdateAddsASecondTagAndKeepsTheFirst)
{
    auto first = make_frame(1, {{0, 0, {1, 2, 3, 4}}, {1, 0, {5, 6, 7, 8}}});
    first->tag_traces("orig", {0, 1});
    auto second = make_frame(2, {{1, 0, {-1, -2, -3, -4}}});
    second->tag_traces("gauss", {0});
    auto s1 = sink(sink_cfg(path("a.root"), R"({"frames": ["orig"], "nsamples": 4})"));
    auto s2 = sink(sink_cfg(path("a.root"), R"({"frames": ["gauss"], "nsamples": 4,
        "root_file_mode": "UPDATE"})"));
    run(s1, first);
    const SinkRun r = run(s2, second);
    EXPECT_THAT(r.err, HasSubstr("with \"UPDATE\""));
    // The first frame of the second sink brings branches the tree does not have, and they join the
    // entry already there. Later frames of one and the same sink get entries of their own, as
    // UpdateGivesEachLaterFrameAnEntryOfItsOwn shows.
    EXPECT_EQ(tree_entries(path("a.root")), 1);

    const IFrame::pointer back = read_frame(source_cfg(path("a.root"), R"({
        "in_branch_base_names": ["raw", "calibGaussian"], "out_trace_tags": ["orig", "gauss"],
        "time_scale": 1})"));
    // Channel 1 appears once for each tag: index 1 has the samples of the first frame and index 2
    // those of the second.
    EXPECT_THAT(channels(*back), ElementsAre(0, 1, 1));
    EXPECT_THAT(samples(*back, 1), ElementsAre(5, 6, 7, 8));
    EXPECT_THAT(samples(*back, 2), ElementsAre(-1, -2, -3, -4));
    EXPECT_THAT(back->tagged_traces("orig"), ElementsAre(0, 1));
    EXPECT_THAT(back->tagged_traces("gauss"), ElementsAre(2));
}

// ---- source: files of an independent producer -------------------------------

namespace {

    // Three events. Event 20 has a hole in its waveform array and two dead
    // periods on one channel; event 30 has no channels and no dead ones.
    std::vector<FixtureEvent> fixture_events()
    {
        FixtureEvent a;
        a.run = 7;
        a.subrun = 3;
        a.event = 10;
        a.channels = {100, 101};
        // Multiples of the values expected with the default time scale 4, so that 4, 8, 12 come
        // back as 1, 2, 3 without rounding.
        a.bins = {{4, 8, 12}, {-2, 0, 2}};
        a.thresholds = {8, 16};
        a.bad_channel = {7};
        a.bad_begin = {100};
        a.bad_end = {200};

        FixtureEvent b;
        b.run = 7;
        b.subrun = 3;
        b.event = 20;
        b.channels = {5, 6, 9};
        // The empty list is the hole: channel 6 keeps its number and its threshold of 40, but has
        // no histogram in its slot.
        b.bins = {{1}, {}, {3}};
        b.thresholds = {4, 40, 400};
        // The two ranges of channel 5 are not next to each other, so a reader that joins only
        // neighbouring rows would lose one.
        b.bad_channel = {5, 2, 5};
        b.bad_begin = {10, 0, 30};
        b.bad_end = {20, 1, 40};

        FixtureEvent c;
        c.run = 8;
        c.event = 30;
        return {a, b, c};
    }

}  // namespace

struct ProducerCase {
    const char* name;
    FixtureOptions options;
};

class DravelProducer : public DravelTest, public ::testing::WithParamInterface<ProducerCase> {};

TEST_P(DravelProducer, EntriesAreReadRightInAnyOrder)
{
    FixtureOptions options = GetParam().options;
    options.base = "calibWiener";
    options.threshold_branch = "wienerThreshold";
    write_fixture(path("p.root"), fixture_events(), options);
    auto read = [&](int entry) {
        Configuration cfg = source_cfg(path("p.root"), R"({
            "in_branch_base_names": ["calibWiener"], "out_trace_tags": ["wiener"],
            "in_branch_thresholds": ["wienerThreshold"]})");
        cfg["entry"] = entry;
        return read_frame(cfg);
    };

    // The last entry is read first and each read uses a new source, so no entry may depend on
    // another having been loaded before it.
    const IFrame::pointer e2 = read(2), e0 = read(0), e1 = read(1);

    EXPECT_EQ(e0->ident(), 10);
    EXPECT_THAT(channels(*e0), ElementsAre(100, 101));
    // time_scale 4 by default: each bin is four samples of a quarter of it.
    EXPECT_THAT(samples(*e0, 0), ElementsAre(1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3));
    EXPECT_THAT(samples(*e0, 1),
                ElementsAre(-0.5, -0.5, -0.5, -0.5, 0, 0, 0, 0, 0.5, 0.5, 0.5, 0.5));
    EXPECT_THAT(e0->tagged_traces("wiener"), ElementsAre(0, 1));
    EXPECT_THAT(e0->trace_summary("wiener"), ElementsAre(2, 4));

    EXPECT_EQ(e1->ident(), 20);
    EXPECT_THAT(channels(*e1), ElementsAre(5, 9)) << "the empty slot gives no trace";
    EXPECT_THAT(samples(*e1, 1), ElementsAre(0.75, 0.75, 0.75, 0.75));
    // The threshold 40 belongs to the empty slot and goes with it. The others are divided by 4, so
    // 4 and 400 give 1 and 100; keeping 40 would shift the summary against the traces.
    EXPECT_THAT(e1->trace_summary("wiener"), ElementsAre(1, 100));

    EXPECT_EQ(e2->ident(), 30);
    EXPECT_TRUE(e2->traces()->empty());
    EXPECT_TRUE(e2->trace_tags().empty()) << "a kind without channels gives no tag";
    EXPECT_TRUE(e2->masks().empty());

    if (options.dead_lists) {
        Waveform::ChannelMaskMap m0, m1;
        m0["bad"][7] = {{100, 200}};
        m1["bad"][5] = {{10, 20}, {30, 40}};
        m1["bad"][2] = {{0, 1}};
        EXPECT_EQ(e0->masks(), m0);
        EXPECT_EQ(e1->masks(), m1);
    }
    else {
        // A file without the dead-channel branches is read normally and gives a frame without
        // masks.
        EXPECT_TRUE(e0->masks().empty());
        EXPECT_TRUE(e1->masks().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Producers, DravelProducer,
                         ::testing::Values(ProducerCase{"th1f", {}},
                                           ProducerCase{"th1d",
                                                        [] {
                                                            FixtureOptions o;
                                                            o.hist_class = "TH1D";
                                                            return o;
                                                        }()},
                                           ProducerCase{"no_dead_lists",
                                                        [] {
                                                            FixtureOptions o;
                                                            o.dead_lists = false;
                                                            return o;
                                                        }()}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files as other programs save them: with every compression ROOT offers,
// with the last basket of each branch flushed to disk or left inside the
// tree, and with enough entries for many baskets.
struct StorageCase {
    const char* name;
    int compression;
    bool unflushed;
};

class DravelStorage : public DravelTest, public ::testing::WithParamInterface<StorageCase> {};

TEST_P(DravelStorage, EntriesOfEveryBasketAreReadRight)
{
    const int n = 12000;
    std::vector<FixtureEvent> events(n);
    for (int k = 0; k < n; ++k) {
        FixtureEvent& ev = events[k];
        ev.run = 4;
        ev.event = k;
        // All values of an entry follow from its number, so a read from the wrong basket or offset
        // shows. The two channels never coincide, as the first stays below 100 and the second
        // starts at 200, and every number here is small enough for float to hold exactly.
        ev.channels = {k % 100, 200 + k % 7};
        ev.bins = {{double(k), 1}, {2, double(-k)}};
        ev.bad_channel = {k % 50};
        ev.bad_begin = {k};
        ev.bad_end = {k + 3};
    }
    FixtureOptions options;
    options.compression = GetParam().compression;
    options.unflushed = GetParam().unflushed;
    write_fixture(path("many.root"), events, options);
    // With too few baskets the entries picked below could all lie in the same one, and the test
    // would prove little.
    ASSERT_GT(basket_layout(path("many.root"), "raw_wf").on_disk, 4) << "too few baskets";
    const BasketLayout layout = basket_layout(path("many.root"), "eventNo");
    ASSERT_GE(layout.on_disk, 1);
    // Checks the fixture itself: entries are left inside the tree exactly when the case asks for
    // it.
    ASSERT_EQ(layout.in_tree > 0, GetParam().unflushed);

    // Entries held in the tree are the last ones, so the entry before them ends the last basket on
    // disk. With 500 in the tree this is 12000 - 500 - 1 = 11499; with none it is the last entry
    // itself.
    const int last_on_disk = n - static_cast<int>(layout.in_tree) - 1;
    for (int entry : {0, 1, 4321, last_on_disk, n - 2, n - 1}) {
        Configuration cfg = source_cfg(path("many.root"), R"({"time_scale": 1})");
        cfg["entry"] = entry;
        const IFrame::pointer frame = read_frame(cfg);
        ASSERT_TRUE(frame) << "entry " << entry;
        EXPECT_EQ(frame->ident(), entry);
        EXPECT_THAT(channels(*frame), ElementsAre(entry % 100, 200 + entry % 7));
        EXPECT_THAT(samples(*frame, 0), ElementsAre(float(entry), 1));
        EXPECT_THAT(samples(*frame, 1), ElementsAre(2, float(-entry)));
        Waveform::ChannelMaskMap masks;
        masks["bad"][entry % 50] = {{entry, entry + 3}};
        EXPECT_EQ(frame->masks(), masks) << "entry " << entry;
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, DravelStorage,
                         ::testing::Values(StorageCase{"uncompressed", 0, false},
                                           StorageCase{"zlib", 101, false},
                                           StorageCase{"lzma", 207, false},
                                           StorageCase{"lz4", 404, false},
                                           StorageCase{"zstd", 505, false},
                                           StorageCase{"uncompressed_unflushed", 0, true},
                                           StorageCase{"zlib_unflushed", 101, true},
                                           StorageCase{"lzma_unflushed", 207, true},
                                           StorageCase{"lz4_unflushed", 404, true},
                                           StorageCase{"zstd_unflushed", 505, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The waveform array of an entry that has a basket of its own is read from
// the basket by hand: every way ROOT stores the array gives the samples of
// ROOT's own read, cell for cell, from entries before and after others, and
// from baskets larger than one compressed block (16 MiB).
struct ArrayCase {
    const char* name;
    int compression;
    bool member_wise;
    const char* hist_class;
    int nchannels, nbins;
};

class DravelArray : public DravelTest, public ::testing::WithParamInterface<ArrayCase> {};

TEST_P(DravelArray, SamplesAreThoseOfROOTsOwnRead)
{
    const ArrayCase& c = GetParam();
    std::vector<FixtureEvent> events(3);
    for (int e = 0; e < 3; ++e) {
        events[e].event = 100 + e;
        for (int k = 0; k < c.nchannels; ++k) {
            events[e].channels.push_back(3 * k + e);
            std::vector<double> bins(c.nbins);
            for (int b = 0; b < c.nbins; ++b) {
                // Each channel, bin and event has a different phase, so a swapped histogram or
                // shifted cell shows. The tiny last term gives TH1D cells digits that float cannot
                // hold, so the rounding to float is tested too.
                bins[b] = 100 * std::sin(0.37 * k + 0.011 * b + e) + 1e-9 * b;
            }
            events[e].bins.push_back(bins);
        }
    }
    FixtureOptions options;
    options.compression = c.compression;
    options.member_wise = c.member_wise;
    options.hist_class = c.hist_class;
    write_fixture(path("a.root"), events, options);
    // The reading by hand applies to entries with a basket of their own. If two entries shared
    // one, the test would still pass but check ROOT's ordinary read instead.
    ASSERT_EQ(basket_layout(path("a.root"), "raw_wf").on_disk, 3) << "a basket an entry";

    // On ROOT's task pool as well: blocks unzipped and histograms decoded
    // side by side give the same samples.
    for (const unsigned threads : {0u, 4u}) {
        SCOPED_TRACE(threads ? "with ROOT's threads" : "on one thread");
        if (threads) {
            ROOT::EnableImplicitMT(threads);
        }
        for (int entry : {2, 1}) {
            const std::vector<HistView> hists = read_waveforms(path("a.root"), "raw_wf", entry);
            // Dividing by 3 is seldom exact, so the source must round as the expected values below
            // do; a scale of 1 shows the cells unchanged.
            for (int time_scale : {1, 3}) {
                Configuration cfg = source_cfg(path("a.root"));
                cfg["entry"] = entry;
                cfg["time_scale"] = time_scale;
                const IFrame::pointer frame = read_frame(cfg);
                ASSERT_EQ(frame->traces()->size(), hists.size());
                EXPECT_EQ(frame->ident(), 100 + entry);
                for (size_t k = 0; k < hists.size(); ++k) {
                    std::vector<float> want;
                    // Cells 1 to nbins are the bins proper; cell 0 is underflow and cell nbins + 1
                    // overflow, and the source must leave both out.
                    for (int b = 1; b <= hists[k].nbins; ++b) {
                        // Each bin becomes as many equal samples as the time scale. The division
                        // comes before the cast to float, and the comparison is exact, so the
                        // order matters.
                        want.insert(want.end(), time_scale,
                                    static_cast<float>(hists[k].contents[b] / time_scale));
                    }
                    // An ASSERT, so that a wrong decoding stops at the first trace and does not
                    // print thousands of samples for each of the others.
                    ASSERT_EQ(samples(*frame, k), want) << "entry " << entry << ", trace " << k;
                    ASSERT_EQ(frame->traces()->at(k)->channel(), int(3 * k) + entry);
                }
            }
        }
        ROOT::DisableImplicitMT();
    }
}

// The "blocks" cases need more than 16 MiB in one entry: 480 channels by 9600 bins of 4 bytes are
// 18432000 bytes, and 16 MiB is 16777216. The others stay far below, with 40 by 2000 floats making
// 320000 bytes. Making the large cases smaller would quietly lose the test of several blocks.
INSTANTIATE_TEST_SUITE_P(
    Arrays, DravelArray,
    ::testing::Values(ArrayCase{"member_wise_uncompressed", 0, true, "TH1F", 40, 2000},
                      ArrayCase{"member_wise_zlib", 101, true, "TH1F", 40, 2000},
                      ArrayCase{"member_wise_lzma", 207, true, "TH1F", 40, 2000},
                      ArrayCase{"member_wise_lz4", 404, true, "TH1F", 40, 2000},
                      ArrayCase{"member_wise_th1d", 505, true, "TH1D", 40, 1000},
                      ArrayCase{"member_wise_blocks", 505, true, "TH1F", 480, 9600},
                      ArrayCase{"object_wise_zstd", 505, false, "TH1F", 40, 2000},
                      ArrayCase{"object_wise_th1d", 505, false, "TH1D", 40, 1000},
                      ArrayCase{"object_wise_blocks", 505, false, "TH1F", 480, 9600}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DravelSource, DefaultsReadRawAsOrigWithoutSummary)
{
    write_fixture(path("p.root"), fixture_events());
    auto s = component<IFrameSource>("DravelSource");
    EXPECT_EQ(s.cfg->default_configuration(),
              parse_json(R"({"filename": "", "entry": 0, "in_branch_base_names": ["raw"],
                       "out_trace_tags": ["orig"], "in_branch_thresholds": [""],
                       "time_scale": 4})"));
    s.configure(source_cfg(path("p.root")));
    bool ok = false;
    const IFrame::pointer frame = call_source(s, &ok);
    EXPECT_TRUE(ok);
    ASSERT_TRUE(frame);
    EXPECT_THAT(frame->trace_tags(), ElementsAre("orig"));
    EXPECT_TRUE(frame->trace_summary("orig").empty());
    // Three bins, each repeated four times by the default time scale.
    EXPECT_EQ(samples(*frame, 0).size(), 12u);

    // The source gives its frame, then a null frame with a true return as the end of the stream,
    // and from then on false.
    EXPECT_EQ(call_source(s, &ok), nullptr);
    EXPECT_TRUE(ok) << "the second call is the end of stream";
    EXPECT_EQ(call_source(s, &ok), nullptr);
    EXPECT_FALSE(ok);
}

TEST_F(DravelSource, TwoKindsUnderOneTagAreIndexedInOrder)
{
    write_fixture(path("p.root"), fixture_events());
    // The same branches are read twice under one tag, so the second reading must continue the
    // indices at 2. A threshold name that the file lacks only means no summary, whereas a missing
    // signal branch is an error.
    const IFrame::pointer frame = read_frame(source_cfg(path("p.root"), R"({
        "in_branch_base_names": ["raw", "raw"], "out_trace_tags": ["orig", "orig"],
        "in_branch_thresholds": ["", "no_such_branch"], "time_scale": 1})"));
    EXPECT_THAT(channels(*frame), ElementsAre(100, 101, 100, 101));
    EXPECT_THAT(frame->tagged_traces("orig"), ElementsAre(0, 1, 2, 3));
    EXPECT_TRUE(frame->trace_summary("orig").empty());
}

namespace {

    // All of a frame that a read gives, or the error it raised.
    struct FrameRead {
        int ident{0};
        std::vector<int> channels;
        std::vector<std::vector<float>> samples;
        std::map<std::string, std::vector<size_t>> tagged;
        std::map<std::string, std::vector<double>> summaries;
        Waveform::ChannelMaskMap masks;
        std::string error;
        // Compares every field exactly, floating-point samples included, since a read on several
        // threads must give the same bits of data and the same message.
        bool operator==(const FrameRead& o) const
        {
            return ident == o.ident && channels == o.channels && samples == o.samples &&
                   tagged == o.tagged && summaries == o.summaries && masks == o.masks &&
                   error == o.error;
        }
    };

    FrameRead read_all(const Configuration& cfg)
    {
        FrameRead out;
        IFrame::pointer frame;
        // Stores the message, or "no error" on success. After a failure the frame is still null
        // and the other fields keep their empty defaults, so two failed reads are equal when their
        // messages are.
        out.error = message_of<Exception>([&] { frame = read_frame(cfg); });
        if (!frame) {
            return out;
        }
        out.ident = frame->ident();
        out.channels = channels(*frame);
        for (size_t k = 0; k < frame->traces()->size(); ++k) {
            out.samples.push_back(samples(*frame, k));
        }
        for (const auto& tag : frame->trace_tags()) {
            const auto& list = frame->tagged_traces(tag);
            out.tagged[tag].assign(list.begin(), list.end());
            const auto& summary = frame->trace_summary(tag);
            out.summaries[tag].assign(summary.begin(), summary.end());
        }
        out.masks = frame->masks();
        return out;
    }

}  // namespace

// With ROOT's threads on the signal kinds are read side by side: the frame,
// and, when several kinds fail, the error of the first, are those of one
// thread, read after read.
TEST_F(DravelSource, KindsReadSideBySideGiveWhatOneThreadGives)
{
    FixtureOptions options;
    options.threshold_branch = "th";
    write_fixture(path("p.root"), fixture_events(), options);
    // The first case uses tag "a" for kinds one and three, so its indices have a gap where "b"
    // lies. In the second case two kinds fail, the second for a missing branch and the third
    // because "eventNo" holds no list of doubles.
    const char* const cases[] = {
        R"({"in_branch_base_names": ["raw", "raw", "raw"], "out_trace_tags": ["a", "b", "a"],
            "in_branch_thresholds": ["th", "", "th"], "entry": 1})",
        R"({"in_branch_base_names": ["raw", "calibGaussian", "raw"],
            "out_trace_tags": ["a", "b", "c"], "in_branch_thresholds": ["", "", "eventNo"]})",
    };
    std::vector<FrameRead> one;
    for (const char* overlay : cases) {
        one.push_back(read_all(source_cfg(path("p.root"), overlay)));
    }
    EXPECT_THAT(one[0].channels, ElementsAre(5, 9, 5, 9, 5, 9));
    // Event 20 gives two traces for each kind, because its empty slot is skipped: indices 0 and 1,
    // then 2 and 3 for "b", then 4 and 5.
    EXPECT_THAT(one[0].tagged["a"], ElementsAre(0, 1, 4, 5));
    EXPECT_THAT(one[0].tagged["b"], ElementsAre(2, 3));
    EXPECT_THAT(one[0].summaries["a"], ElementsAre(1, 100, 1, 100));
    EXPECT_TRUE(one[0].summaries["b"].empty());
    EXPECT_EQ(one[0].error, "no error");
    // The error of the second kind is reported, not that of the third; the reads on several
    // threads below must make the same choice whichever fails first in time.
    EXPECT_THAT(one[1].error, HasSubstr("no branch \"calibGaussian_channelId\""));

    ROOT::EnableImplicitMT(4);
    // Threads may finish in a different order each time, so a result that depends on the order
    // could pass once. Repeating makes it more likely to show.
    for (int again = 0; again < 8; ++again) {
        for (size_t c = 0; c < std::size(cases); ++c) {
            SCOPED_TRACE(cases[c]);
            EXPECT_TRUE(read_all(source_cfg(path("p.root"), cases[c])) == one[c]);
        }
    }
    ROOT::DisableImplicitMT();
}

struct SourceErrorCase {
    const char* name;
    // Writes the input at the path; the file is not made when null.
    std::function<void(const std::string&)> make;
    const char* overlay;
    // Selects the exception type expected. The type is a template argument of message_of() and
    // cannot be picked at run time, hence the switch in the test.
    enum { io, value, runtime } kind;
    std::vector<std::string> message_parts;
};

class DravelSourceError : public DravelTest,
                          public ::testing::WithParamInterface<SourceErrorCase> {};

TEST_P(DravelSourceError, FirstCallFailsThenTheStreamEnds)
{
    const auto& c = GetParam();
    const std::string file = path("in.root");
    if (c.make) {
        c.make(file);
    }
    auto s = component<IFrameSource>("DravelSource");
    // Configuring succeeds even when the file is missing or damaged; such errors belong to the
    // first call.
    s.configure(source_cfg(file, c.overlay));
    std::string msg;
    switch (c.kind) {
    case SourceErrorCase::io:
        msg = message_of<IOError>([&] { call_source(s); });
        break;
    case SourceErrorCase::value:
        msg = message_of<ValueError>([&] { call_source(s); });
        break;
    case SourceErrorCase::runtime:
        msg = message_of<RuntimeError>([&] { call_source(s); });
        break;
    }
    // Taken by value because "FILE" is replaced here. The path of the test's directory is not
    // known when the cases are listed, so they use this word for it.
    for (std::string part : c.message_parts) {
        if (part == "FILE") {
            part = file;
        }
        EXPECT_THAT(msg, HasSubstr(part));
    }
    // After the error the next call is an ordinary end of stream, with a null frame and true, so a
    // caller that goes on does not meet the same error again.
    bool ok = false;
    EXPECT_EQ(call_source(s, &ok), nullptr);
    EXPECT_TRUE(ok);
}

namespace {

    // The change is copied into the function returned, which starts from new options and events on
    // every call, so no case sees the alterations of another.
    auto fixture_with(std::function<void(FixtureOptions&, std::vector<FixtureEvent>&)> change)
    {
        return [change](const std::string& file) {
            FixtureOptions options;
            auto events = fixture_events();
            change(options, events);
            write_fixture(file, events, options);
        };
    }

    // An uncompressed event of four histograms of 50 bins stored member by
    // member, with the second one's cell count (52) made `count`.
    void write_with_cell_count(const std::string& file, int count)
    {
        FixtureEvent ev;
        ev.channels = {0, 1, 2, 3};
        ev.bins.assign(4, std::vector<double>(50, 1.5));
        FixtureOptions options;
        // Uncompressed, so the counts stand in the file as plain bytes and can be found and
        // altered in place.
        options.compression = 0;
        options.member_wise = true;
        write_fixture(file, {ev}, options);
        std::string bytes;
        {
            std::ifstream in(file, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        // ROOT writes integers with the high byte first, so 50 bins and the two outer cells, 52 in
        // all, are the bytes 0, 0, 0 and 0x34. The length is given because the text contains NUL
        // characters and would otherwise end at the first one.
        const std::string counts = std::string("\0\0\0\x34", 4) + std::string("\0\0\0\x34", 4) +
                                   std::string("\0\0\0\x34", 4) + std::string("\0\0\0\x34", 4);
        // The last such run: the histograms' own cell counts (fNcells) come first.
        const size_t at = bytes.rfind(counts);
        // Without a match nothing would be damaged and the cases would fail for a misleading
        // reason.
        if (at == std::string::npos) {
            throw std::runtime_error("no cell counts in " + file);
        }
        for (int k = 0; k < 4; ++k) {
            // Skips the first count and overwrites the second, high byte first: 10 becomes 0, 0,
            // 0, 10, and 1 << 28 becomes 0x10, 0, 0, 0. The file keeps its length, so the
            // positions ROOT has recorded still hold.
            bytes[at + 4 + k] = char(static_cast<unsigned>(count) >> (24 - 8 * k));
        }
        // The unnamed stream is closed at the end of the statement, so the bytes are on disk
        // before the source opens the file.
        std::ofstream(file, std::ios::binary) << bytes;
    }

}  // namespace

// The changes are made to the first event because entry 0 is the default. Entry 3 is the first one
// out of range, as the fixture has entries 0 to 2. The two "cells" cases claim far more cells than
// the basket has and fewer than were stored, so a count must be checked in both directions.
INSTANTIATE_TEST_SUITE_P(
    Cases, DravelSourceError,
    ::testing::Values(
        SourceErrorCase{"missing_file", nullptr, "{}", SourceErrorCase::io, {"FILE", "READ"}},
        SourceErrorCase{"not_root",
                        [](const std::string& f) { std::ofstream(f) << "text"; },
                        "{}",
                        SourceErrorCase::io,
                        {"FILE"}},
        SourceErrorCase{"no_tree",
                        write_file_without_tree,
                        "{}",
                        SourceErrorCase::io,
                        {"No tree: /Event/Sim in input file"}},
        SourceErrorCase{"no_runNo",
                        fixture_with([](auto& o, auto&) { o.omit_branch = "runNo"; }),
                        "{}",
                        SourceErrorCase::io,
                        {"FILE", "no branch \"runNo\""}},
        SourceErrorCase{"no_subRunNo",
                        fixture_with([](auto& o, auto&) { o.omit_branch = "subRunNo"; }),
                        "{}",
                        SourceErrorCase::io,
                        {"FILE", "no branch \"subRunNo\""}},
        SourceErrorCase{"no_eventNo",
                        fixture_with([](auto& o, auto&) { o.omit_branch = "eventNo"; }),
                        "{}",
                        SourceErrorCase::io,
                        {"FILE", "no branch \"eventNo\""}},
        SourceErrorCase{"float_runNo",
                        fixture_with([](auto& o, auto&) { o.run_type = 'F'; }),
                        "{}",
                        SourceErrorCase::io,
                        {"FILE", "\"runNo\"", "does not hold an int"}},
        SourceErrorCase{"cells_past_the_basket",
                        [](const std::string& f) { write_with_cell_count(f, 1 << 28); },
                        R"({"time_scale": 1})",
                        SourceErrorCase::io,
                        {"FILE", "is damaged"}},
        SourceErrorCase{"cells_fewer_than_stored",
                        [](const std::string& f) { write_with_cell_count(f, 10); },
                        R"({"time_scale": 1})",
                        SourceErrorCase::io,
                        {"FILE", "is damaged"}},
        SourceErrorCase{"entry_past_end",
                        fixture_with([](auto&, auto&) {}),
                        R"({"entry": 3})",
                        SourceErrorCase::value,
                        {"entry number out of range"}},
        SourceErrorCase{"bases_and_tags_differ",
                        fixture_with([](auto&, auto&) {}),
                        R"({"out_trace_tags": ["orig", "gauss"]})",
                        SourceErrorCase::value,
                        {"#in_branch_base_names != #out_trace_tags"}},
        SourceErrorCase{"kind_not_in_file",
                        fixture_with([](auto&, auto&) {}),
                        R"({"in_branch_base_names": ["calibGaussian"]})",
                        SourceErrorCase::io,
                        {"FILE", "no branch \"calibGaussian_channelId\""}},
        SourceErrorCase{"threshold_not_doubles",
                        fixture_with([](auto&, auto&) {}),
                        R"({"in_branch_thresholds": ["eventNo"]})",
                        SourceErrorCase::io,
                        {"FILE", "\"eventNo\"", "does not hold a vector<double>"}},
        SourceErrorCase{"channels_and_waveforms_differ",
                        fixture_with([](auto&, auto& ev) { ev[0].channels.push_back(102); }),
                        "{}",
                        SourceErrorCase::runtime,
                        {"nchannels != channel_threshold->size() || nchannels != "
                         "esignal->GetSize()"}},
        SourceErrorCase{"thresholds_too_short",
                        fixture_with([](auto& o, auto& ev) {
                            // The branch has to be named here and again in the overlay. One
                            // threshold then faces the two channels of the first event.
                            o.threshold_branch = "th";
                            ev[0].thresholds = {1};
                        }),
                        R"({"in_branch_thresholds": ["th"]})",
                        SourceErrorCase::runtime,
                        {"nchannels != channel_threshold->size()"}},
        SourceErrorCase{"dead_lists_differ",
                        fixture_with([](auto&, auto& ev) { ev[0].bad_end.push_back(9); }),
                        "{}",
                        SourceErrorCase::runtime,
                        {"Length doesn't match"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SourceConfigCase {
    const char* name;
    const char* overlay;
    std::vector<std::string> message_parts;
};

class DravelSourceConfig : public DravelTest,
                           public ::testing::WithParamInterface<SourceConfigCase> {};

TEST_P(DravelSourceConfig, BadSettingIsAValueError)
{
    const auto& c = GetParam();
    auto s = component<IFrameSource>("DravelSource");
    // The overlay is passed without source_cfg(), which would always supply a file name. "x.root"
    // is not there, yet the message is about the time scale, so the settings are checked without
    // opening the file.
    const std::string msg = message_of<ValueError>([&] { s.configure(parse_json(c.overlay)); });
    for (const auto& part : c.message_parts) {
        EXPECT_THAT(msg, HasSubstr(part));
    }
}

// Samples are divided by the time scale and each bin is repeated that often, so neither 0 nor a
// negative number has a meaning. A null file name counts as none given.
INSTANTIATE_TEST_SUITE_P(
    Cases, DravelSourceConfig,
    ::testing::Values(
        SourceConfigCase{"no_filename",
                         "{}",
                         {"DravelSource: must supply input \"filename\" configuration item."}},
        SourceConfigCase{"null_filename", R"({"filename": null})", {"must supply input"}},
        SourceConfigCase{"zero_time_scale",
                         R"({"filename": "x.root", "time_scale": 0})",
                         {"\"time_scale\"", "got 0"}},
        SourceConfigCase{"negative_time_scale",
                         R"({"filename": "x.root", "time_scale": -2})",
                         {"\"time_scale\"", "got -2"}}),
    [](const auto& info) { return std::string(info.param.name); });
