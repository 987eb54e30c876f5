// The viewer-format layout, sink and source, loaded from the plug-in as the
// host loads them: what the sink writes as ROOT itself reads it back, files
// of an independent producer read by the source, round trips through both,
// and the errors of both.
#include "DamagedFile.h"
#include "lumrix_fixture.h"
#include "LogText.h"

#include "VarnexRoot/FileContents.h"
#include "VarnexRoot/LumrixLayout.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/Logging.h"

#include <ROOT/TIOFeatures.hxx>
#include <TBufferFile.h>
#include <TH1F.h>
#include <TH2D.h>
#include <TH2F.h>
#include <TKey.h>
#include <TLeaf.h>
#include <TProfile2D.h>
#include <TROOT.h>
#include <TTree.h>

#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>

using namespace Varnex;
using namespace Varnex::Root::Test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace Lumrix = Varnex::Root::Lumrix;

namespace {

    using Sink = Component<IFrameFilter>;
    using Source = Component<IFrameSource>;

    // Gives each test a directory, an anode for the sink to look up, and debug logging, since many
    // expected lines are checked in the log text.
    class LumrixTest : public InTempDir {
       protected:
        void SetUp() override
        {
            InTempDir::SetUp();
            make_anode();
            Log::set_level(spdlog::level::debug);
        }
        void TearDown() override
        {
            // The level belongs to the whole process; tests that run later expect the quieter one.
            Log::set_level(spdlog::level::info);
            InTempDir::TearDown();
        }
    };

    // The smallest working configuration with the extra keys laid over it. A key named in both
    // takes the extra value, so a test can replace "frames" or the output name.
    Configuration sink_cfg(const std::string& extra = "{}")
    {
        Configuration cfg = parse_json(R"({"output_filename": "out.root", "frames": ["raw"]})");
        return update(cfg, parse_json(extra));
    }

    // Configuring already creates the output file, so a test that needs something else at that
    // path has to put it there afterwards.
    Sink configured_sink(const Configuration& cfg = sink_cfg())
    {
        Sink sink = component<IFrameFilter>("LumrixSink");
        sink.configure(cfg);
        return sink;
    }

    // Runs the filter, checks it passes the frame on, and gives what it
    // wrote to standard error, the logger's lines included.
    std::string run(Sink& sink, const IFrame::pointer& frame)
    {
        testing::internal::CaptureStderr();
        IFrame::pointer out;
        bool ok = false;
        try {
            ok = (*sink.node)(frame, out);
        }
        catch (...) {
            // Ends the capture and drops its text before the exception goes on; a capture still
            // open would break the next one.
            testing::internal::GetCapturedStderr();
            throw;
        }
        const std::string err = Root::Test::log_text(testing::internal::GetCapturedStderr());
        EXPECT_TRUE(ok);
        // Compares pointers: the filter has to hand on the very same frame, and null for null at
        // the end of the stream.
        EXPECT_EQ(out, frame);
        return err;
    }

    // Gives null after recording a failure. Objects fetched from the file belong to it and go when
    // the returned pointer does.
    std::unique_ptr<TFile> open_read(const std::string& name)
    {
        std::unique_ptr<TFile> file(TFile::Open(name.c_str(), "READ"));
        if (!file || file->IsZombie()) {
            ADD_FAILURE() << "cannot read " << name;
            return nullptr;
        }
        return file;
    }

    // Names of the file's keys, each cycle once, in the file's order.
    std::vector<std::string> keys(const std::string& name)
    {
        std::vector<std::string> out;
        auto file = open_read(name);
        for (TObject* key : *file->GetListOfKeys()) {
            out.push_back(key->GetName() + std::string(";") +
                          std::to_string(static_cast<TKey*>(key)->GetCycle()));
        }
        // Sorted as plain strings, so capitals come before small letters: "T_bad;1" stands before
        // "hu_raw;1" in the expectations.
        std::sort(out.begin(), out.end());
        return out;
    }

    // All tick bins of one channel bin, with the underflow in front and the overflow at the end:
    // five ticks give seven values.
    std::vector<float> row_of(const TH2& hist, int x)
    {
        std::vector<float> out;
        for (int y = 0; y <= hist.GetNbinsY() + 1; ++y) {
            out.push_back(hist.GetBinContent(x, y));
        }
        return out;
    }

    // The value is held as a double whatever the branch type; the type name is kept beside it so
    // tests can tell Int_t from Float_t.
    struct Leaf {
        std::string name, type;
        double value;
    };

    // Every leaf of the entries of a tree, in branch order.
    std::vector<std::vector<Leaf>> tree_rows(TTree& tree)
    {
        std::vector<std::vector<Leaf>> rows;
        for (Long64_t entry = 0; entry < tree.GetEntries(); ++entry) {
            // Loading an entry overwrites the buffers of the leaves, so the values are copied out
            // before the next one is read.
            tree.GetEntry(entry);
            std::vector<Leaf> row;
            for (TObject* obj : *tree.GetListOfLeaves()) {
                auto* leaf = static_cast<TLeaf*>(obj);
                // Takes the first element of a leaf, which is the whole of it for the scalar
                // branches compared here.
                row.push_back({leaf->GetName(), leaf->GetTypeName(), leaf->GetValue(0)});
            }
            rows.push_back(row);
        }
        return rows;
    }

    // The bytes ROOT would store for an object: two histograms are the same
    // histogram when these are equal.
    std::string streamed(TObject& obj)
    {
        TBufferFile buf(TBuffer::kWrite);
        obj.Streamer(buf);
        // Built with the length because the bytes contain zeros.
        return std::string(buf.Buffer(), buf.Length());
    }

}  // namespace

// ---------------------------------------------------------------- layout

struct FillCase {
    const char* name;
    // Ticks that share one bin of the histogram.
    int nrebin;
    std::vector<TraceSpec> traces;
};

// Samples whose float sums round differently in another order.
std::vector<float> ramp(int n, float first)
{
    std::vector<float> out;
    for (int k = 0; k < n; ++k) {
        // Steps of 0.1 have no exact binary form, so a sum taken in another order can end in a
        // different last bit.
        out.push_back(first + 0.1f * k);
    }
    return out;
}

// Needs no directory of its own: the histograms are made and compared in memory.
class LumrixFrameHist : public ::testing::TestWithParam<FillCase> {};

// The layout writes cells directly; the result must be what setting each
// bin to its content plus the sample, sample by sample, gives, to the byte.
TEST_P(LumrixFrameHist, IsTheHistogramOfSetBinContentPerSample)
{
    const FillCase& fc = GetParam();
    ITrace::vector traces;
    // The start values lie beyond any real channel or tick, so the first trace sets all four.
    // Channels are kept inclusive and the end of the ticks exclusive, as the two binning calls
    // below expect them.
    int chmin = INT_MAX, chmax = INT_MIN, tmin = INT_MAX, tmax = INT_MIN;
    for (const auto& s : fc.traces) {
        traces.push_back(std::make_shared<Aux::SimpleTrace>(s.channel, s.tbin, s.charge));
        chmin = std::min(chmin, s.channel), chmax = std::max(chmax, s.channel);
        // A trace without samples still counts with its start and its channel: in
        // "EmptyTraceBeside" channel 9 gets a bin although nothing is put into it.
        tmin = std::min(tmin, s.tbin), tmax = std::max(tmax, s.tbin + int(s.charge.size()));
    }
    const Binning chans = Lumrix::channel_binning(chmin, chmax);
    const Binning ticks = Lumrix::tick_binning(tmin, tmax);
    // A null directory leaves the histogram with the caller, so that the smart pointer is its one
    // owner.
    std::unique_ptr<TH2F> made(
        Lumrix::make_frame_hist(nullptr, "h", traces, chans, ticks, fc.nrebin));

    // Made outside any directory too: joining one leaves a mark in the object.
    TDirectory::TContext nowhere(nullptr);
    TH2F want("h", "h", chans.nbins(), chans.min(), chans.max(),
              Lumrix::tick_bins(ticks, fc.nrebin), ticks.min(), ticks.max());
    for (const auto& s : fc.traces) {
        for (size_t k = 0; k < s.charge.size(); ++k) {
            // Integer division puts nrebin ticks into a bin. With ten ticks and nrebin 3 the tick
            // at offset 9 gives 9 / 3 + 1 = 4, which is the overflow bin of three.
            const int x = s.channel - chmin + 1, y = (s.tbin - tmin + int(k)) / fc.nrebin + 1;
            // The sum is rounded to float after each sample, so the order of the traces matters.
            // Each SetBinContent also counts as an entry, and the count is among the bytes
            // compared.
            want.SetBinContent(x, y, want.GetBinContent(x, y) + s.charge[k]);
        }
    }
    // Still in no directory, which would otherwise also claim to own it.
    EXPECT_EQ(made->GetDirectory(), nullptr);
    EXPECT_EQ(streamed(*made), streamed(want));
}

// In "OverlapAddsInFloat" the first tick gets 1e8 and later 0.3. Floats near 1e8 are 8 apart, so
// the 0.3 must vanish there just as it does when adding one by one.
INSTANTIATE_TEST_SUITE_P(
    Cases, LumrixFrameHist,
    ::testing::Values(
        FillCase{"OneTrace", 1, {{100, 10, {1, 2, 3, 4, 5}}}},
        FillCase{"GapChannels", 1, {{3, 0, {1, -2}}, {7, 1, {0.1f, 0.2f, 0.3f}}}},
        FillCase{"OverlapAddsInFloat",
                 1,
                 {{5, 0, {1e8f, 1.0f, 0.1f}}, {5, 1, {3.0f, 0.7f, 1e-3f}}, {5, 0, {0.3f}}}},
        FillCase{"RebinWithRemainder", 3, {{0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}},
        FillCase{"RebinOffsetStarts",
                 4,
                 {{2, 1, {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}}, {4, 6, {7, 8, 9}}}},
        FillCase{"WindowShorterThanRebin", 8, {{1, 3, {1, 2}}, {1, 4, {5}}}},
        FillCase{"EmptyTraceBeside", 1, {{9, 2, {}}, {10, 0, {1, 2, 3}}}},
        // The cells are written some hundred rows at a time.
        FillCase{"TracesAcrossRowBands",
                 1,
                 {{0, 0, ramp(700, 1e4f)}, {1, 250, ramp(300, 0.3f)}, {0, 600, ramp(50, 3e-3f)}}},
        FillCase{"RebinAcrossRowBands",
                 3,
                 {{0, 1, ramp(1000, 1e4f)}, {2, 760, ramp(20, 7.7f)}, {0, 0, ramp(900, 0.1f)}}}),
    [](const auto& info) { return info.param.name; });

TEST(LumrixLayout, NamesHistogramsByPlaneLetterAndTag)
{
    // Letter u, v or w for plane 0, 1 or 2, then an underscore and the tag. The underscore stays
    // when the tag is empty.
    EXPECT_EQ(Lumrix::hist_name(0, "raw"), "hu_raw");
    EXPECT_EQ(Lumrix::hist_name(2, ""), "hw_");
    // Starts at a value that is no plane, so the checks below show that the parser wrote it.
    int plane = -1;
    std::string tag;
    ASSERT_TRUE(Lumrix::parse_hist_name("hv_gauss", plane, tag));
    EXPECT_EQ(plane, 1);
    EXPECT_EQ(tag, "gauss");
    // Each misses one part of the form: x is no plane letter, "hu" and "huraw" have no underscore,
    // and a capital H does not count.
    for (const char* other : {"hx_raw", "h", "hu", "huraw", "Trun", "Hu_raw"}) {
        EXPECT_FALSE(Lumrix::parse_hist_name(other, plane, tag)) << other;
    }
}

TEST(LumrixLayout, TypesRunInformationMembers)
{
    // One member of each kind. "Dravel" ends up in lookup and not among the values.
    const auto info = Lumrix::parse_runinfo(parse_json(
        R"({"scale": 2.0, "label": " 7x", "gain": 1.5, "eventNo": 12, "big": 3000000000,
            "flag": true, "none": null, "list": [1], "Dravel": 1})"));
    std::vector<std::string> names;
    for (const auto& v : info.values) {
        names.push_back(v.name);
    }
    // Sorted by name; the indices used below rely on it.
    EXPECT_EQ(names, (std::vector<std::string>{"big", "eventNo", "gain", "label", "scale"}));
    // 3000000000 is more than the 2147483647 an int can hold, so it is kept as a float.
    EXPECT_TRUE(info.values[0].is_float);
    EXPECT_FLOAT_EQ(info.values[0].fval, 3e9f);
    EXPECT_FALSE(info.values[1].is_float);
    EXPECT_EQ(info.values[1].ival, 12);
    EXPECT_TRUE(info.values[2].is_float);
    EXPECT_EQ(info.values[2].fval, 1.5f);
    EXPECT_FALSE(info.values[3].is_float);
    // Text is read for the integer it starts with: the blank before the 7 and the x after it are
    // passed over.
    EXPECT_EQ(info.values[3].ival, 7);
    EXPECT_FALSE(info.values[4].is_float);
    // 2.0 has no fraction and becomes an int, unlike 1.5.
    EXPECT_EQ(info.values[4].ival, 2);
    // Booleans, lists and null are set aside by name, so the caller can report them, and do not
    // fail the whole.
    EXPECT_EQ(info.skipped, (std::vector<std::string>{"flag", "list", "none"}));
    EXPECT_EQ(info.frame_number, 12);
    EXPECT_EQ(info.lookup, 1);

    // The event number is read more loosely than a refused one might suggest: text after the
    // digits is dropped, and a fraction is cut off and not rounded, 7.9 to 7.
    EXPECT_EQ(Lumrix::parse_runinfo(parse_json(R"({"eventNo": "-4 apples"})")).frame_number, -4);
    EXPECT_EQ(Lumrix::parse_runinfo(parse_json(R"({"eventNo": 7.9})")).frame_number, 7);
}

TEST(LumrixLayout, RejectsRunInformationItCannotStore)
{
    // Text that starts with no number, numbers too large for an int where one is needed, and names
    // with "/" or ":", which ROOT reads as separators in a leaf description. The last three are no
    // JSON objects at all.
    for (const char* text :
         {R"({"label": "x7"})", R"({"label": "99999999999"})", R"({"eventNo": 1e20})",
          R"({"eventNo": true})", R"({"a/F": 1})", R"({"a:b": 1})", R"({"Dravel": "yes"})",
          R"("text")", R"([1, 2])", "3"}) {
        EXPECT_THROW(Lumrix::parse_runinfo(parse_json(text)), ValueError) << text;
    }
    // Empty in each of these forms means that no run information was asked for, and no error,
    // although a list with elements is refused above.
    for (const char* empty : {"null", "{}", "[]"}) {
        EXPECT_FALSE(Lumrix::has_runinfo(parse_json(empty))) << empty;
        EXPECT_TRUE(Lumrix::parse_runinfo(parse_json(empty)).values.empty());
    }
}

// ---------------------------------------------------------------- sink

using LumrixSink = LumrixTest;

TEST_F(LumrixSink, DefaultConfigurationListsItsKeys)
{
    const Configuration cfg = component<IFrameFilter>("LumrixSink").cfg->default_configuration();
    // Compared as a whole, so a new key or a changed default has to be entered here too. "runinfo"
    // is null, which counts as none given, and "nrebin" 1 keeps one bin per tick.
    EXPECT_EQ(cfg, parse_json(R"({"anode": "AnodePlane", "input_filename": "", "shunt": [],
        "output_filename": "", "frames": [], "trace_has_tag": true, "cmmtree": [],
        "root_file_mode": "RECREATE", "runinfo": null, "nrebin": 1, "summaries": [],
        "summary_operator": {}, "compression": null})"));
}

struct BadSinkConfig {
    const char* name;
    // JSON laid over a configuration that would otherwise be accepted, so the refusal comes from
    // these keys.
    const char* overlay;
    // A part of the error text that shows which check refused the configuration.
    const char* message;
};

// Built on the base class with a parameter, so the anode that the sink looks up is made here
// again.
class LumrixSinkConfig : public InTempDirWithParam<BadSinkConfig> {
   protected:
    void SetUp() override
    {
        InTempDirWithParam<BadSinkConfig>::SetUp();
        make_anode();
    }
};

// A rejected configuration creates no file and leaves the earlier one in force.
TEST_P(LumrixSinkConfig, IsRejectedBeforeAnySideEffect)
{
    // This configuration is valid and creates first.root; the sink has to go on using it after the
    // refusal below.
    Sink sink = configured_sink(sink_cfg(R"({"output_filename": "first.root"})"));
    const BadSinkConfig& bc = GetParam();
    // Three layers, the later ones winning: the defaults, a valid configuration that names
    // second.root, and the case's own values.
    const Configuration cfg =
        update(sink.cfg->default_configuration(),
               update(sink_cfg(R"({"output_filename": "second.root"})"), parse_json(bc.overlay)));
    testing::internal::CaptureStderr();
    try {
        sink.cfg->configure(cfg);
        ADD_FAILURE() << "accepted " << bc.overlay;
    }
    catch (const ValueError& err) {
        EXPECT_THAT(errmsg_of(err), HasSubstr(bc.message));
    }
    // The text is of no interest, but the capture must end before run() starts the next one.
    testing::internal::GetCapturedStderr();
    // second.root does not exist, so the values were checked before the output was created.
    EXPECT_EQ(files(), std::vector<std::string>{"first.root"});
    // The sink still takes a frame, and writes it to the file of the first configuration.
    run(sink, make_frame(1, {{10, 0, {1}}}, {{"raw", {{0}, {}}}}));
    EXPECT_THAT(keys("first.root"), ElementsAre("hu_raw;1"));
}

// Some cases fail on a value alone, others on two keys together: "shunt" or a "Dravel" lookup
// without an input file, or input and output naming the same file.
INSTANTIATE_TEST_SUITE_P(
    Cases, LumrixSinkConfig,
    ::testing::Values(
        BadSinkConfig{"ShuntWithoutInput", R"({"shunt": ["x"]})",
                      "LumrixSink: must provide input filename to shunt objects to output"},
        BadSinkConfig{"NoOutput", R"({"output_filename": ""})",
                      "Must provide output filename to LumrixSink"},
        BadSinkConfig{"NoRebin", R"({"nrebin": 0})", "\"nrebin\" is 0"},
        BadSinkConfig{"NegativeRebin", R"({"nrebin": -3})", "\"nrebin\" is -3"},
        BadSinkConfig{"ReadMode", R"({"root_file_mode": "READ"})", "\"root_file_mode\" is"},
        // Both refuse the file that configure has just made.
        BadSinkConfig{"NewMode", R"({"root_file_mode": "NEW"})",
                      "\"root_file_mode\" is \"NEW\"; RECREATE or UPDATE is needed"},
        BadSinkConfig{"CreateMode", R"({"root_file_mode": "create"})",
                      "\"root_file_mode\" is \"create\"; RECREATE or UPDATE is needed"},
        BadSinkConfig{"RunInfoNotANumber", R"({"runinfo": {"run": "abc"}})",
                      "run information \"run\""},
        BadSinkConfig{"RunInfoNotAnObject", R"({"runinfo": "run 5"})", "\"runinfo\" must be"},
        BadSinkConfig{"LookupWithoutInput", R"({"runinfo": {"Dravel": 1}})",
                      "no \"input_filename\""},
        BadSinkConfig{"MaskPairNotPair", R"({"cmmtree": [["bad"]]})", "\"cmmtree\""},
        BadSinkConfig{"FramesNotStrings", R"({"frames": [{"tag": 1}]})", "\"frames\""},
        BadSinkConfig{"InputIsOutput",
                      R"({"input_filename": "first.root", "output_filename": "first.root"})",
                      "are the same file"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LumrixSink, ShuntWithoutInputIsLoggedAsError)
{
    Sink sink = component<IFrameFilter>("LumrixSink");
    testing::internal::CaptureStderr();
    // The job sees both: a line in the log and the exception, each with its own wording.
    EXPECT_THROW(sink.configure(sink_cfg(R"({"shunt": ["x"]})")), ValueError);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("LumrixSink: asked to shunt but not given input file name"));
}

TEST_F(LumrixSink, NeedsAConfiguredAnode)
{
    Sink sink = component<IFrameFilter>("LumrixSink");
    testing::internal::CaptureStderr();
    // The class is known but no instance of that name was made. The lookup fails before the output
    // is created, so the directory stays empty.
    EXPECT_THROW(sink.configure(sink_cfg(R"({"anode": "AnodePlane:never-made"})")),
                 FactoryException);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(files().empty());
}

TEST_F(LumrixSink, ConfigureTruncatesTheOutput)
{
    // Fills the output path with a file that has content, so that an untouched file could be told
    // from an emptied one.
    write_input("out.root", {{1, 2, 3}});
    configured_sink();
    // The file is there and opens as a ROOT file, but has no keys: configuring replaced it before
    // a frame arrived.
    EXPECT_TRUE(keys("out.root").empty());
}

TEST_F(LumrixSink, PassesEndOfStreamAndEmptyFramesWithoutTouchingTheFile)
{
    Sink sink = configured_sink(sink_cfg(R"({"cmmtree": [["bad", "T_bad"]]})"));
    // Taken after configure, which writes the file itself; from here on neither call may change
    // it.
    const auto before = std::filesystem::last_write_time("out.root");
    EXPECT_THAT(run(sink, nullptr), HasSubstr("LumrixSink: EOS"));
    // The frame carries a mask that has a tree configured for it. Without traces it is passed on
    // all the same and the mask is not written.
    EXPECT_THAT(run(sink, make_frame(4, {}, {}, {{"bad", {{5, {{0, 10}}}}}})),
                HasSubstr("LumrixSink: passing through empty frame ID 4"));
    EXPECT_EQ(std::filesystem::last_write_time("out.root"), before);
    EXPECT_TRUE(keys("out.root").empty());
}

// One trace on channel 100 from tick 10: one X bin around the channel,
// one Y bin per tick; planes without traces get no histogram.
TEST_F(LumrixSink, BinsChannelsAndTicksOfEachPlane)
{
    // "raw" is listed twice and must still give one histogram per plane, not a second cycle.
    Sink sink = configured_sink(sink_cfg(R"({"frames": ["raw", "raw", "gauss"]})"));
    // All traces are tagged "raw" and the second one "gauss" as well. The "raw" ticks run from 10,
    // where the first trace starts, to 15, one past the last sample.
    const auto frame = make_frame(3,
                                  {{100, 10, {1, 2, 3, 4, 5}},
                                   {4803, 12, {7, 8}},
                                   {4807, 11, {-1}},
                                   {4803, 13, {0.5f, 0.25f}}},
                                  {{"raw", {{0, 1, 2, 3}, {}}}, {"gauss", {{1}, {}}}});
    const std::string err = run(sink, frame);
    EXPECT_THAT(err, HasSubstr("LumrixSink: opening for output: out.root with mode RECREATE"));
    EXPECT_THAT(err, HasSubstr("LumrixSink: tag: \"raw\" with 4 traces"));
    // Channels 100 and 4803 lie on planes 0 and 2, so plane 1 is reported and gets no histogram.
    EXPECT_THAT(err, HasSubstr("[qex] plane: 1 has not traces.\n"));
    EXPECT_THAT(err, HasSubstr("LumrixSink: cbin:1[99.5,100.5] tbin:5[10,15]"));
    // Five channel bins from 4803 to 4807, each centred on its channel. The tick range is the one
    // of the tag over all planes: plane 2 alone would start at 11.
    EXPECT_THAT(err, HasSubstr("LumrixSink: cbin:5[4802.5,4807.5] tbin:5[10,15]"));
    EXPECT_THAT(err, HasSubstr("LumrixSink: closing output file out.root, wrote "));
    EXPECT_THAT(keys("out.root"), ElementsAre("hu_raw;1", "hw_gauss;1", "hw_raw;1"));

    auto file = open_read("out.root");
    auto* hu = file->Get<TH2F>("hu_raw");
    ASSERT_NE(hu, nullptr);
    EXPECT_STREQ(hu->GetTitle(), "hu_raw");
    EXPECT_EQ(hu->GetNbinsX(), 1);
    EXPECT_EQ(hu->GetXaxis()->GetXmin(), 99.5);
    EXPECT_EQ(hu->GetXaxis()->GetXmax(), 100.5);
    EXPECT_EQ(hu->GetNbinsY(), 5);
    EXPECT_EQ(hu->GetYaxis()->GetXmin(), 10);
    EXPECT_EQ(hu->GetYaxis()->GetXmax(), 15);
    // The zeros at the ends are the underflow and overflow bins.
    EXPECT_EQ(row_of(*hu, 1), (std::vector<float>{0, 1, 2, 3, 4, 5, 0}));

    auto* hw = file->Get<TH2F>("hw_raw");
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->GetNbinsX(), 5);
    // Channel 4803 has two traces: 7 and 8 from tick 12, and 0.5 and 0.25 from tick 13. They add
    // up to 7, 8.5 and 0.25 in bins 3, 4 and 5.
    EXPECT_EQ(row_of(*hw, 1), (std::vector<float>{0, 0, 0, 7, 8.5f, 0.25f, 0}));
    // Channels 4804 to 4806 have no trace but do have bins, and these stay empty.
    for (int x : {2, 3, 4}) {
        EXPECT_EQ(row_of(*hw, x), std::vector<float>(7, 0.0f)) << x;
    }
    EXPECT_EQ(row_of(*hw, 5), (std::vector<float>{0, 0, -1, 0, 0, 0, 0}));

    // A tag's tick window is its own.
    auto* gauss = file->Get<TH2F>("hw_gauss");
    ASSERT_NE(gauss, nullptr);
    // Two samples from tick 12 on, although the "raw" window starts at 10.
    EXPECT_EQ(gauss->GetNbinsY(), 2);
    EXPECT_EQ(gauss->GetYaxis()->GetXmin(), 12);
}

TEST_F(LumrixSink, RebinsTicksAndKeepsTheRemainderInTheOverflowRow)
{
    std::vector<float> ramp(6000);
    for (size_t i = 0; i < ramp.size(); ++i) {
        // Small whole numbers add up exactly in float, so the sums below can be compared for
        // equality.
        ramp[i] = i % 7;
    }
    std::vector<float> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // 6000 ticks divide evenly into 1500 bins of four. Ten ticks make three bins of three and
    // leave one over, while the axis still ends at 10.
    for (const auto& [nrebin, charge, ny, yhi] :
         {std::tuple{4, ramp, 1500, 6000.0}, std::tuple{3, ten, 3, 10.0}}) {
        Sink sink = configured_sink(sink_cfg(R"({"nrebin": )" + std::to_string(nrebin) + "}"));
        run(sink, make_frame(1, {{2500, 0, charge}}, {{"raw", {{0}, {}}}}));
        auto file = open_read("out.root");
        auto* hv = file->Get<TH2F>("hv_raw");
        ASSERT_NE(hv, nullptr);
        EXPECT_EQ(hv->GetNbinsY(), ny);
        EXPECT_EQ(hv->GetYaxis()->GetXmax(), yhi);
        // Goes one bin past the last to reach the overflow.
        for (int y = 1; y <= ny + 1; ++y) {
            float want = 0;
            // The upper limit is cut at the number of samples: for ten ticks and bin 4 only t = 9
            // remains and 10 is wanted; for 6000 ticks the overflow sum is empty and 0 is wanted.
            for (size_t t = (y - 1) * nrebin; t < std::min(charge.size(), size_t(y * nrebin));
                 ++t) {
                want += charge[t];
            }
            ASSERT_EQ(hv->GetBinContent(1, y), want) << nrebin << " " << y;
        }
    }
}

TEST_F(LumrixSink, WithoutTraceTagsWritesTheUntaggedTracesUnderEveryTag)
{
    // The names in "frames" serve here for naming the histograms and no longer for choosing
    // traces.
    Sink sink = configured_sink(sink_cfg(R"({"frames": ["a", "b"], "trace_has_tag": false})"));
    const std::string err =
        run(sink, make_frame(2, {{7, 0, {1, 2}}, {8, 0, {3}}}, {{"", {{0, 1}, {}}}}));
    EXPECT_THAT(err, HasSubstr("set desired trace tag to \"\" as cfg::trace_has_tag=false"));
    auto file = open_read("out.root");
    auto *a = file->Get<TH2F>("hu_a"), *b = file->Get<TH2F>("hu_b");
    ASSERT_TRUE(a && b);
    // Both histograms come from the same untagged traces, so they agree in each channel.
    EXPECT_EQ(row_of(*a, 1), row_of(*b, 1));
    EXPECT_EQ(row_of(*a, 2), row_of(*b, 2));
    // Channel bin 1 is channel 7, tick bin 2 its second sample.
    EXPECT_EQ(a->GetBinContent(1, 2), 2);
}

// Without trace tags the traces of the empty tag are taken; a frame that
// tags none with it gives all of its traces.
TEST_F(LumrixSink, WithoutTraceTagsAFrameWithoutEmptyTagGivesAllItsTraces)
{
    struct Case {
        const char* name;
        std::map<std::string, TagSpec> tags;
        // How many channel bins the histogram should have, which tells whether one trace or both
        // went in.
        int nchannels;
        double first_channel;
    };
    // The traces lie on channels 7 and 8. Only in the last case is the empty tag set, on the
    // second trace, so channel 7 has to drop out.
    const std::vector<Case> cases = {
        {"no tags at all", {}, 2, 7},
        {"another tag only", {{"raw", {{0}, {}}}}, 2, 7},
        {"the empty tag on one trace", {{"", {{1}, {}}}}, 1, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink = configured_sink(sink_cfg(R"({"frames": ["a"], "trace_has_tag": false})"));
        run(sink, make_frame(2, {{7, 0, {1, 2}}, {8, 0, {3}}}, c.tags));
        auto file = open_read("out.root");
        auto* hist = file->Get<TH2F>("hu_a");
        ASSERT_TRUE(hist);
        EXPECT_EQ(hist->GetNbinsX(), c.nchannels);
        // Bins are centred on channels, so the axis starts half a channel below the first.
        EXPECT_EQ(hist->GetXaxis()->GetXmin(), c.first_channel - 0.5);
    }
}

TEST_F(LumrixSink, WarnsOfATagWithoutTraces)
{
    Sink sink = configured_sink(sink_cfg(R"({"frames": ["raw", "missing"]})"));
    // A missing tag is a warning and no failure: run() requires the call to succeed, and the other
    // tag is written.
    EXPECT_THAT(run(sink, make_frame(1, {{1, 0, {1}}}, {{"raw", {{0}, {}}}})),
                HasSubstr("LumrixSink: no tagged traces for \"missing\""));
    EXPECT_THAT(keys("out.root"), ElementsAre("hu_raw;1"));
}

// A frame the anode cannot place, or whose summary is short, is refused
// before the file of the earlier frame is touched.
TEST_F(LumrixSink, RefusesABadFrameAndKeepsTheEarlierFile)
{
    // The first frame has no "thr" tag, so its summary is skipped and the file gets the frame
    // histogram.
    Sink sink = configured_sink(sink_cfg(R"({"summaries": ["thr"]})"));
    run(sink, make_frame(1, {{1, 0, {1}}}, {{"raw", {{0}, {}}}}));
    const auto good = keys("out.root");

    // Channel 9000 is on no plane of the anode.
    const auto off_anode = make_frame(2, {{9000, 0, {1}}}, {{"raw", {{0}, {}}}});
    // Here the traces of "raw" are good and only the summary reaches the stray channel, so
    // checking the frame tags alone would let this one through.
    const auto summary_off_anode = make_frame(3, {{1, 0, {1}}, {9000, 0, {1}}},
                                              {{"raw", {{0}, {}}}, {"thr", {{0, 1}, {1, 2}}}});
    // Two tagged traces with a single summary value.
    const auto short_summary =
        make_frame(4, {{1, 0, {1}}, {2, 0, {1}}}, {{"raw", {{0}, {}}}, {"thr", {{0, 1}, {1}}}});
    for (const auto& frame : {off_anode, summary_off_anode}) {
        try {
            run(sink, frame);
            ADD_FAILURE() << "frame " << frame->ident() << " accepted";
        }
        catch (const RuntimeError& err) {
            EXPECT_EQ(errmsg_of(err), "Illegal wpid");
        }
    }
    EXPECT_THROW(run(sink, short_summary), ValueError);
    // In RECREATE mode an opened file would have lost its keys, so these show that the checks ran
    // first.
    EXPECT_EQ(keys("out.root"), good);
}

TEST_F(LumrixSink, SummariesReplaceOrAddPerOperator)
{
    // Summary values go with the traces of the tag in order. Channel 3 appears twice, with 2 and
    // 3; channel 6 gets 4 and channel 2401, on the next plane, gets 5.
    const auto frame = make_frame(1, {{3, 0, {1}}, {3, 0, {1}}, {6, 0, {1}}, {2401, 0, {1}}},
                                  {{"thr", {{0, 1, 2, 3}, {2, 3, 4, 5}}}, {"raw", {{0}, {}}}});
    // Without an operator the later value replaces the earlier and bin 1 holds 3; with "add" it
    // holds 2 + 3 = 5.
    for (const auto& [op, bin3] : {std::pair{"", 3.0}, std::pair{R"({"thr": "add"})", 5.0}}) {
        const std::string ops = *op ? op : "{}";
        Sink sink =
            configured_sink(sink_cfg(R"({"summaries": ["thr"], "summary_operator": )" + ops + "}"));
        EXPECT_THAT(run(sink, frame),
                    HasSubstr("saving summaries tagged with \"thr\" into per-plane hists"));
        auto file = open_read("out.root");
        auto* hu = file->Get<TH1F>("hu_thr");
        ASSERT_NE(hu, nullptr);
        // One bin for each channel from 3 to 6.
        EXPECT_EQ(hu->GetNbinsX(), 4);
        // The edges of a summary histogram are the channel numbers themselves; frame histograms
        // start half a channel lower.
        EXPECT_EQ(hu->GetXaxis()->GetXmin(), 3);
        EXPECT_EQ(hu->GetBinContent(1), bin3) << ops;
        // Channel 4 has no trace and keeps 0.
        EXPECT_EQ(hu->GetBinContent(2), 0);
        EXPECT_EQ(hu->GetBinContent(4), 4);
        auto* hv = file->Get<TH1F>("hv_thr");
        ASSERT_NE(hv, nullptr);
        // Each plane has its own channel range: one bin for the single channel 2401.
        EXPECT_EQ(hv->GetNbinsX(), 1);
        EXPECT_EQ(hv->GetBinContent(1), 5);
        // A plane without summary values gets no histogram.
        EXPECT_EQ(file->Get("hw_thr"), nullptr);
    }
}

// Both share the name; ROOT keeps them as two cycles, and the source finds
// the frame histogram among them.
TEST_F(LumrixSink, KeepsAFrameAndASummaryOfOneTag)
{
    Sink sink = configured_sink(sink_cfg(R"({"summaries": ["raw"]})"));
    run(sink, make_frame(6, {{1, 0, {1, 2}}}, {{"raw", {{0}, {4.5}}}}));
    // The frame histogram is written first and gets cycle 1, the summary gets cycle 2.
    EXPECT_THAT(keys("out.root"), ElementsAre("hu_raw;1", "hu_raw;2"));
    {
        auto file = open_read("out.root");
        EXPECT_NE(file->Get<TH2F>("hu_raw;1"), nullptr);
        // A name without a cycle means the highest one in ROOT, which here is the summary, so both
        // are asked for by number.
        auto* summary = file->Get<TH1F>("hu_raw;2");
        ASSERT_NE(summary, nullptr);
        EXPECT_EQ(summary->GetBinContent(1), 4.5);
    }
    Source source = component<IFrameSource>("LumrixSource");
    source.configure(parse_json(R"({"filename": "out.root"})"));
    IFrame::pointer frame;
    // The capture keeps the source's lines out of the test output; its text is dropped.
    testing::internal::CaptureStderr();
    (*source.node)(frame);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->traces()->size(), 1u);
    // The samples of the frame, and not the summary value 4.5, although the summary has the later
    // cycle.
    EXPECT_EQ(frame->traces()->at(0)->charge(), (std::vector<float>{1, 2}));
}

TEST_F(LumrixSink, SkipsSummariesItCannotMake)
{
    // Two kinds of nothing: no trace carries "none", while "raw" has a trace but no summary
    // values. Each is logged in its own words and neither fails the frame.
    Sink sink = configured_sink(sink_cfg(R"({"summaries": ["none", "raw"]})"));
    const std::string err = run(sink, make_frame(1, {{1, 0, {1}}}, {{"raw", {{0}, {}}}}));
    EXPECT_THAT(err, HasSubstr("no traces tagged with \"none\", skipping summary"));
    EXPECT_THAT(err, HasSubstr("LumrixSink: empty summary tagged with \"raw\", skipping summary"));
    EXPECT_THAT(keys("out.root"), ElementsAre("hu_raw;1"));
}

TEST_F(LumrixSink, WritesConfiguredMasksRangeByRange)
{
    // Each pair gives the name of a mask and the name of the tree that takes it.
    Sink sink = configured_sink(sink_cfg(R"({"cmmtree": [["bad", "T_bad"]]})"));
    // The ranges of channel 5 are out of order on purpose of the check, and channel 9000 is on no
    // plane.
    const Waveform::ChannelMaskMap masks{
        {"bad", {{9000, {{1, 2}}}, {5, {{20, 30}, {0, 10}}}, {2400, {{3, 4}}}}},
        {"noisy", {{1, {{0, 1}}}}}};
    const std::string err = run(sink, make_frame(1, {{1, 0, {1}}}, {{"raw", {{0}, {}}}}, masks));
    EXPECT_THAT(err, HasSubstr("saving channel mask \"bad\" to tree \"T_bad\""));
    EXPECT_THAT(err, HasSubstr("LumrixSink: found channel mask \"noisy\", but no tree configured "
                               "to accept it"));
    EXPECT_THAT(keys("out.root"), ElementsAre("T_bad;1", "hu_raw;1"));
    auto file = open_read("out.root");
    auto* tree = file->Get<TTree>("T_bad");
    ASSERT_NE(tree, nullptr);
    EXPECT_STREQ(tree->GetTitle(), "T_bad");
    std::vector<std::vector<double>> values;
    for (const auto& row : tree_rows(*tree)) {
        std::vector<double> v;
        for (const auto& leaf : row) {
            // All branches are plain ints, the form readers of these trees find.
            EXPECT_EQ(leaf.type, "Int_t");
            v.push_back(leaf.value);
        }
        values.push_back(v);
    }
    // One row per range with channel, plane, start and end. Channels ascend but the ranges of
    // channel 5 keep the order they were given in. Channel 9000 is stored with plane -1, whereas a
    // trace on it would have the frame refused.
    EXPECT_EQ(values, (std::vector<std::vector<double>>{
                          {5, 0, 20, 30}, {5, 0, 0, 10}, {2400, 1, 3, 4}, {9000, -1, 1, 2}}));
    // 32000 bytes is the basket size ROOT gives a branch by default.
    EXPECT_EQ(tree->GetBranch("chid")->GetBasketSize(), 32000);
}

// The two frames lie on different planes, so the key names tell which frame is in the file.
TEST_F(LumrixSink, RecreateKeepsTheLastFrameUpdateKeepsThemAll)
{
    for (const auto& [mode, want] :
         {std::pair{"RECREATE", std::vector<std::string>{"hv_raw;1"}},
          std::pair{"UPDATE", std::vector<std::string>{"hu_raw;1", "hv_raw;1"}}}) {
        // The second round finds the file of the first, which holds hv_raw. That the result has
        // hv_raw;1 and no cycle 2 shows that configuring starts an empty file in UPDATE mode as
        // well.
        Sink sink =
            configured_sink(sink_cfg(std::string(R"({"root_file_mode": ")") + mode + R"("})"));
        run(sink, make_frame(1, {{1, 0, {1}}}, {{"raw", {{0}, {}}}}));
        run(sink, make_frame(2, {{2401, 0, {1}}}, {{"raw", {{0}, {}}}}));
        EXPECT_EQ(keys("out.root"), want) << mode;
    }
}

TEST_F(LumrixSink, AnOutputItCannotOpenRaisesIOErrorAndLeavesNoFileOpen)
{
    Sink sink = configured_sink(sink_cfg());
    // What configure made is no file by the time the frame comes (ROOT
    // would remove an empty directory in its place).
    std::filesystem::remove("out.root");
    std::filesystem::create_directory("out.root");
    // A file inside, so that the directory is not empty and stays where it is.
    std::ofstream("out.root/kept") << "x";
    const auto frame = make_frame(1, {{1, 0, {1}}}, {{"raw", {{0}, {}}}});
    try {
        run(sink, frame);
        ADD_FAILURE() << "a directory opened as the output file";
    }
    catch (const IOError& err) {
        EXPECT_THAT(errmsg_of(err), HasSubstr("out.root"));
    }
    EXPECT_TRUE(std::filesystem::is_directory("out.root"));
    // ROOT lists each open file here; the failed open must not leave one behind.
    EXPECT_EQ(gROOT->GetListOfFiles()->GetSize(), 0);
}

// ------------------------------------------------ run information, copies

TEST_F(LumrixSink, TypesRunInformationBranches)
{
    Sink sink = configured_sink(sink_cfg(
        R"({"runinfo": {"eventNo": 12, "gain": 1.5, "label": "7x", "scale": 2.0, "on": true}})"));
    const std::string err = run(sink, make_frame(1, {{1, 0, {1}}}, {{"raw", {{0}, {}}}}));
    // The listing in the log shows all members in order of name, also "on", which gets no branch.
    EXPECT_THAT(err, HasSubstr("LumrixSink: making Tree RunInfo:\n\teventNo = 12\n\tgain = 1.5\n"
                               "\tlabel = \"7x\"\n\ton = true\n\tscale = 2.0\n"));
    EXPECT_THAT(err, HasSubstr("LumrixSink: got unknown type for run info entry: "
                               "\"on\" = true"));
    auto file = open_read("out.root");
    auto* trun = file->Get<TTree>("Trun");
    ASSERT_NE(trun, nullptr);
    EXPECT_STREQ(trun->GetTitle(), "Trun");
    const auto rows = tree_rows(*trun);
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> got;
    for (const auto& leaf : rows[0]) {
        // std::to_string prints six decimals, hence the trailing zeros in the expected texts.
        got.push_back(leaf.name + ":" + leaf.type + "=" + std::to_string(leaf.value));
    }
    // "label" became the 7 at its start, the whole number 2.0 an int, and the boolean is missing.
    EXPECT_THAT(got, ElementsAre("eventNo:Int_t=12.000000", "gain:Float_t=1.500000",
                                 "label:Int_t=7.000000", "scale:Int_t=2.000000"));
}

TEST_F(LumrixSink, AddsTheRunNumbersOfTheMatchingInputEvent)
{
    // Each event is its number, its run and its subrun. Event 7 is the second of three, so neither
    // the first nor the last entry would do.
    write_input("in.root", {{5, 100, 1}, {7, 200, 2}, {9, 300, 3}});
    // With "Dravel" set to 1 the sink looks the event number up in the input file.
    const std::string cfg = R"({"input_filename": "in.root", "runinfo": {"eventNo": 7,
        "Dravel": 1}})";
    Sink sink = configured_sink(sink_cfg(cfg));
    run(sink, make_frame(1, {{1, 0, {1}}}, {{"raw", {{0}, {}}}}));
    auto file = open_read("out.root");
    const auto rows = tree_rows(*file->Get<TTree>("Trun"));
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 3u);
    EXPECT_EQ(rows[0][0].name, "eventNo");
    // The numbers found in the input follow the configured members as two more branches.
    EXPECT_EQ(rows[0][1].name, "runNo");
    EXPECT_EQ(rows[0][1].value, 200);
    EXPECT_EQ(rows[0][2].name, "subRunNo");
    EXPECT_EQ(rows[0][2].value, 2);
    EXPECT_EQ(rows[0][2].type, "Int_t");
}

TEST_F(LumrixSink, AMissingEventRaisesBeforeTheOutputIsTouched)
{
    write_input("in.root", {{5, 100, 1}, {7, 200, 2}, {9, 300, 3}});
    Sink sink = configured_sink(
        sink_cfg(R"({"input_filename": "in.root", "runinfo": {"eventNo": 8, "Dravel": 1}})"));
    try {
        run(sink, make_frame(1, {{1, 0, {1}}}, {{"raw", {{0}, {}}}}));
        ADD_FAILURE() << "event 8 found";
    }
    catch (const ValueError& err) {
        // Events 5, 7 and 9 are there; the text names the number sought, the tree and the file.
        EXPECT_EQ(errmsg_of(err), "LumrixSink: event number out of range! (no event 8 in "
                                  "/Event/Sim of input file in.root)");
    }
    // The empty file made by configure is unchanged, as the lookup comes before the output is
    // opened for the frame.
    EXPECT_TRUE(keys("out.root").empty());
    // The input has been closed as well, although the call ended in an exception.
    EXPECT_EQ(gROOT->GetListOfFiles()->GetSize(), 0);
}

// An input object that is there but cannot be read is no absent one: the run
// numbers the job asked for, or the copy, would be missing without a word.
TEST_F(LumrixSink, AnUnreadableInputObjectIsAnErrorNamingFileAndObject)
{
    write_input("in.root", {{5, 100, 1}});
    damage_record("in.root", "Event/Sim");
    struct Case {
        const char* cfg;
        // The path as the message quotes it: the lookup uses one with a slash in front, the copy
        // the one from the configuration.
        const char* path;
        // The run numbers are looked up before the output is opened.
        bool output_untouched;
    };
    for (const Case& c :
         {Case{R"({"input_filename": "in.root", "runinfo": {"eventNo": 5, "Dravel": 1}})",
               "\"/Event/Sim\"", true},
          Case{R"({"input_filename": "in.root", "shunt": ["Event/Sim"]})", "\"Event/Sim\"",
               false}}) {
        Sink sink = configured_sink(sink_cfg(c.cfg));
        try {
            run(sink, make_frame(1, {{1, 0, {1}}}, {{"raw", {{0}, {}}}}));
            ADD_FAILURE() << c.cfg;
        }
        catch (const IOError& err) {
            // Compared in full, so the wording is the same for both ways of reaching the object.
            EXPECT_EQ(errmsg_of(err), std::string("ROOT file \"in.root\" is damaged: its object ") +
                                          c.path + " cannot be read");
        }
        // Nothing is said of the output in the other case: copying happens with the output already
        // open.
        if (c.output_untouched) {
            EXPECT_TRUE(keys("out.root").empty()) << c.cfg;
        }
    }
}

TEST_F(LumrixSink, RunInformationEdgeCases)
{
    write_input("in.root", {{5, 100, 1}});
    InputObjects no_events;
    no_events.event_tree = false;
    // A sound input without the tree of events, to tell an absent tree from an unreadable one.
    write_input("noevents.root", {}, no_events);
    {
        // Another writer's file whose "Event" is an event tree, no folder.
        auto file = std::make_unique<TFile>("eventtree.root", "RECREATE");
        int run = 7;
        auto* tree = new TTree("Event", "events");  // owned by the file
        tree->Branch("run", &run, "run/I");
        tree->Fill();
        file->Write();
    }
    struct Case {
        const char* cfg;
        const char* log;
        // The leaves the tree should have, in branch order; an empty list still requires the tree
        // itself.
        std::vector<std::string> leaves;
    };
    // The second and third case lack the event tree, which is logged and leaves out the run
    // numbers but does not fail the frame. In the last one the event number is text, and the
    // lookup still finds event 5.
    for (const Case& c : std::vector<Case>{
             {R"({"runinfo": {"Dravel": 0}})", "making Tree RunInfo", {}},
             {R"({"input_filename": "noevents.root", "runinfo": {"Dravel": 1, "eventNo": 5}})",
              "LumrixSink: runinfo: no tree: /Event/Sim in input file noevents.root\n",
              {"eventNo"}},
             {R"({"input_filename": "eventtree.root", "runinfo": {"Dravel": 1, "eventNo": 5}})",
              "LumrixSink: runinfo: no tree: /Event/Sim in input file eventtree.root\n",
              {"eventNo"}},
             {R"({"input_filename": "in.root", "runinfo": {"Dravel": 1, "eventNo": "5"}})",
              "making Tree RunInfo",
              {"eventNo", "runNo", "subRunNo"}}}) {
        Sink sink = configured_sink(sink_cfg(c.cfg));
        EXPECT_THAT(run(sink, make_frame(1, {{1, 0, {1}}}, {{"raw", {{0}, {}}}})),
                    HasSubstr(c.log));
        auto file = open_read("out.root");
        auto* trun = file->Get<TTree>("Trun");
        ASSERT_NE(trun, nullptr) << c.cfg;
        // One entry also for the first case, whose tree has no branches.
        EXPECT_EQ(trun->GetEntries(), 1) << c.cfg;
        std::vector<std::string> names;
        for (TObject* leaf : *trun->GetListOfLeaves()) {
            names.push_back(leaf->GetName());
        }
        EXPECT_EQ(names, c.leaves) << c.cfg;
    }
}

TEST_F(LumrixSink, AnInputItCannotOpenRaisesIOErrorNamingIt)
{
    for (const char* cfg : {R"({"input_filename": "absent.root", "runinfo": {"Dravel": 1}})",
                            R"({"input_filename": "absent.root", "shunt": ["Tcopy"]})"}) {
        // Outside the try block on purpose of the order: configuring with an absent input
        // succeeds, and the error comes with the first frame that needs it.
        Sink sink = configured_sink(sink_cfg(cfg));
        try {
            run(sink, make_frame(1, {{1, 0, {1}}}, {{"raw", {{0}, {}}}}));
            ADD_FAILURE() << cfg;
        }
        catch (const IOError& err) {
            EXPECT_THAT(errmsg_of(err), HasSubstr("absent.root"));
        }
        // The input is opened before the output for the copy too, so a missing input costs nothing
        // already written.
        EXPECT_TRUE(keys("out.root").empty());
    }
}

// Copies must be the originals: every entry of a tree, every bin of a histogram.
TEST_F(LumrixSink, CopiesNamedObjectsUnchanged)
{
    write_input("in.root", {{5, 100, 1}});
    // The list mixes trees and histograms with a name the sink makes itself, an object it has no
    // copy for, a name that is not there, and a tree inside a folder.
    Sink sink = configured_sink(sink_cfg(R"({"input_filename": "in.root",
        "shunt": ["Tcopy", "hu_orig", "h2copy", "Trun", "note", "absent", "Event/Sim"],
        "runinfo": {"eventNo": 5}})"));
    const std::string err = run(sink, make_frame(1, {{1, 0, {1}}}, {{"raw", {{0}, {}}}}));
    EXPECT_THAT(err, HasSubstr("LumrixSink: sneaking peaks into input file: in.root"));
    EXPECT_THAT(err, HasSubstr("LumrixSink: copying tree: \"Tcopy\""));
    EXPECT_THAT(err, HasSubstr("LumrixSink: copying hist: \"hu_orig\""));
    EXPECT_THAT(err, HasSubstr("LumrixSink: not copying object of unknown type: \"note\""));
    const std::string missing =
        "LumrixSink: failed to find input object: \"absent\" for copying to output";
    EXPECT_THAT(err, HasSubstr(missing));
    // First and last position agree, so the line is printed once.
    EXPECT_EQ(err.find(missing), err.rfind(missing));
    // The tree from the folder lands at the top level under its last name, "Sim". Trun has one
    // cycle, so the input's was not copied beside the new one, and "note" is left out.
    EXPECT_THAT(keys("out.root"),
                ElementsAre("Sim;1", "Tcopy;1", "Trun;1", "h2copy;1", "hu_orig;1", "hu_raw;1"));

    auto in = open_read("in.root"), out = open_read("out.root");
    for (const char* name : {"hu_orig", "h2copy"}) {
        auto *a = in->Get<TH1>(name), *b = out->Get<TH1>(name);
        ASSERT_TRUE(a && b) << name;
        // Compares the stored form, which takes in errors, statistics and axis settings along with
        // the contents.
        EXPECT_EQ(streamed(*a), streamed(*b)) << name;
    }
    // Name in the input and name in the output, which differ for the tree from the folder.
    for (const auto& [iname, oname] :
         {std::pair{"Tcopy", "Tcopy"}, std::pair{"Event/Sim", "Sim"}}) {
        auto *a = in->Get<TTree>(iname), *b = out->Get<TTree>(oname);
        ASSERT_TRUE(a && b) << iname;
        EXPECT_EQ(b->GetEntries(), a->GetEntries());
        // Null pointers let ROOT allocate the vectors on the first read; the test then owns them
        // and deletes them below.
        std::vector<double>*va = nullptr, *vb = nullptr;
        if (a->GetBranch("v")) {
            a->SetBranchAddress("v", &va);
            b->SetBranchAddress("v", &vb);
        }
        // Read from the end, so an entry is never what the last read left.
        for (Long64_t entry = a->GetEntries() - 1; entry >= 0; --entry) {
            a->GetEntry(entry);
            b->GetEntry(entry);
            for (TObject* obj : *a->GetListOfLeaves()) {
                // The vector branch is compared as a whole after this loop, since a leaf's first
                // value would tell little of it.
                if (std::string(obj->GetName()) == "v") {
                    continue;
                }
                // Looked up by name, so the copy need not have its branches in the same order.
                TLeaf* lb = b->GetLeaf(obj->GetName());
                ASSERT_NE(lb, nullptr) << obj->GetName();
                EXPECT_EQ(static_cast<TLeaf*>(obj)->GetValue(0), lb->GetValue(0));
            }
            if (va) {
                EXPECT_EQ(*va, *vb) << entry;
            }
        }
        // The trees outlive the vectors and must let go of their addresses before these are
        // deleted.
        a->ResetBranchAddresses();
        b->ResetBranchAddresses();
        delete va;
        delete vb;
    }
    // The run information is this job's, not the input's.
    EXPECT_EQ(tree_rows(*out->Get<TTree>("Trun"))[0][0].value, 5);
}

TEST_F(LumrixSink, CopiesTheInputsRunInformationWhenItMakesNone)
{
    write_input("in.root", {{5, 100, 1}});
    Sink sink = configured_sink(sink_cfg(R"({"input_filename": "in.root", "shunt": ["Trun"]})"));
    run(sink, make_frame(1, {{1, 0, {1}}}, {{"raw", {{0}, {}}}}));
    auto out = open_read("out.root");
    // 99 is the event number in the input's own tree, so the tree was copied and not made by the
    // sink.
    EXPECT_EQ(tree_rows(*out->Get<TTree>("Trun"))[0][0].value, 99);
}

TEST_F(LumrixSink, WarnsOfAnInputWithNothingToCopy)
{
    write_input("in.root", {{5, 100, 1}});
    Sink sink = configured_sink(sink_cfg(R"({"input_filename": "in.root"})"));
    // Two frames, because the warning has to come with each one and not just with the first.
    for (int frame = 0; frame < 2; ++frame) {
        EXPECT_THAT(run(sink, make_frame(frame, {{1, 0, {1}}}, {{"raw", {{0}, {}}}})),
                    HasSubstr("LumrixSink: no objects to copy but given input: in.root"));
    }
    EXPECT_THAT(keys("out.root"), ElementsAre("hu_raw;1"));
}

// ---------------------------------------------------------------- source

using LumrixSource = LumrixTest;

namespace {

    Source configured_source(const std::string& cfg)
    {
        Source source = component<IFrameSource>("LumrixSource");
        source.configure(parse_json(cfg));
        return source;
    }

    // Returns null at the end of the stream, where the call still counts as successful. A call
    // past the end gives false and cannot be made through this helper.
    IFrame::pointer read_frame(Source& source, std::string* err = nullptr)
    {
        testing::internal::CaptureStderr();
        IFrame::pointer frame;
        bool ok = false;
        try {
            ok = (*source.node)(frame);
        }
        catch (...) {
            // The log text is handed over also when the node throws, since tests check what was
            // said before the error; the exception then goes on to the caller.
            const std::string text = Root::Test::log_text(testing::internal::GetCapturedStderr());
            if (err) {
                *err = text;
            }
            throw;
        }
        const std::string text = Root::Test::log_text(testing::internal::GetCapturedStderr());
        if (err) {
            *err = text;
        }
        EXPECT_TRUE(ok);
        return frame;
    }

    // A viewer-format file as another program would write it: per plane a
    // TH2F of nx channel bins and ny tick bins, contents 100 * plane + 10 * x + y.
    void write_viewer_file(const std::string& path, const std::string& tag,
                           const std::vector<int>& nxs, int ny, int event = -1,
                           bool mask_tree = false)
    {
        // Opening a file makes it ROOT's current directory; this puts the earlier one back when
        // the function returns.
        TDirectory::TContext keep_current;
        std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "RECREATE"));
        for (size_t p = 0; p < nxs.size(); ++p) {
            // A width of 0 leaves out the plane's histogram, for tests of a missing plane.
            if (!nxs[p]) {
                continue;
            }
            const std::string name = std::string("h") + char('u' + p) + "_" + tag;
            // The axis limits match neither channel numbers nor ticks from 0, so a source that
            // took its numbers from the axes would be caught.
            TH2F hist(name.c_str(), name.c_str(), nxs[p], 1000, 2000, ny, 5, 50);
            for (int x = 1; x <= nxs[p]; ++x) {
                // Fills the underflow and overflow bins as well, which must not turn up in the
                // traces.
                for (int y = 0; y <= ny + 1; ++y) {
                    hist.SetBinContent(x, y, 100 * p + 10 * x + y);
                }
            }
            hist.Write();
        }
        // A negative number leaves out the tree with the run information, so the source finds no
        // event number in the file.
        if (event >= 0) {
            TTree trun("Trun", "Trun");
            // 77 differs from the histograms' own tick count, so the log line shows which of them
            // was used.
            int ev = event, nticks = 77;
            trun.Branch("eventNo", &ev, "eventNo/I");
            trun.Branch("total_time_bin", &nticks, "total_time_bin/I");
            trun.Fill();
            trun.Write();
        }
        if (mask_tree) {
            TTree tree("T_bad", "T_bad");
            int chid = 0, start = 0, end = 0;
            // Three branches and no plane, unlike the trees the sink writes; the source has to do
            // with these.
            tree.Branch("chid", &chid, "chid/I");
            tree.Branch("start_time", &start, "start_time/I");
            tree.Branch("end_time", &end, "end_time/I");
            // Two rows for channel 5, which the source has to gather into one list of ranges.
            for (auto [c, s, e] : {std::tuple{5, 0, 10}, {5, 20, 30}, {9, 3, 4}}) {
                chid = c, start = s, end = e;
                tree.Fill();
            }
            tree.Write();
        }
        file->Close();
    }

}  // namespace

TEST_F(LumrixSource, DefaultConfigurationListsItsKeys)
{
    EXPECT_EQ(component<IFrameSource>("LumrixSource").cfg->default_configuration(),
              parse_json(R"({"filename": "", "frames": ["raw"], "cmmtree": []})"));
}

TEST_F(LumrixSource, NeedsAFileName)
{
    // Absent, null and empty values of several types all count as no file name and get the same
    // message.
    for (const char* cfg : {"{}", R"({"filename": null})", R"({"filename": ""})",
                            R"({"filename": []})", R"({"filename": {}})"}) {
        Source source = component<IFrameSource>("LumrixSource");
        try {
            source.cfg->configure(parse_json(cfg));
            ADD_FAILURE() << cfg;
        }
        catch (const ValueError& err) {
            EXPECT_EQ(errmsg_of(err),
                      "LumrixSource: must supply input \"filename\" configuration item.");
        }
    }
    Source source = component<IFrameSource>("LumrixSource");
    // The file name is given here, so the refusal is about "cmmtree", whose entries have to be
    // pairs.
    EXPECT_THROW(source.configure(parse_json(R"({"filename": "x.root", "cmmtree": ["bad"]})")),
                 ValueError);
}

TEST_F(LumrixSource, MakesOneTracePerChannelBinThenEndsTheStream)
{
    // Three, two and four channel bins of six ticks each, event number 42, and the mask tree.
    write_viewer_file("in.root", "raw", {3, 2, 4}, 6, 42, true);
    Source source = configured_source(
        R"({"filename": "in.root", "frames": ["raw"], "cmmtree": [["bad", "T_bad"]]})");
    std::string err;
    const IFrame::pointer frame = read_frame(source, &err);
    // The total of plane 0 checked by hand: 10 * (1 + 2 + 3) over six ticks is 360, and three
    // times 1 + ... + 6 is 63, together 423. Underflow and overflow are not in it.
    EXPECT_EQ(err, "LumrixSource: called 1 times\n"
                   "LumrixSource: frame ident=42, time=0, nticks=77\n"
                   "LumrixSource: loading channel mask \"bad\" from tree \"T_bad\"\n"
                   "LumrixSource: loading hu_raw\n"
                   "LumrixSource: plane 0: 3 X 6 qtot=423\n"
                   "LumrixSource: loading hv_raw\n"
                   "LumrixSource: plane 1: 2 X 6 qtot=1422\n"
                   "LumrixSource: loading hw_raw\n"
                   "LumrixSource: plane 2: 4 X 6 qtot=5484\n"
                   "LumrixSource: tag 9 traces as: \"raw\"\n");
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->ident(), 42);
    EXPECT_EQ(frame->time(), 0);
    EXPECT_EQ(frame->tick(), 500);
    const auto& traces = *frame->traces();
    ASSERT_EQ(traces.size(), 9u);
    // Plane and channel bin behind each trace in turn, from which the expected samples are worked
    // out.
    const std::vector<std::pair<int, int>> plane_x{{0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 2},
                                                   {2, 1}, {2, 2}, {2, 3}, {2, 4}};
    for (size_t i = 0; i < traces.size(); ++i) {
        // Channels are counted on from plane to plane: 0 to 2, 3 and 4, then 5 to 8. The axis
        // limits of 1000 and 2000 play no part.
        EXPECT_EQ(traces[i]->channel(), int(i));
        EXPECT_EQ(traces[i]->tbin(), 0);
        std::vector<float> want;
        // Bins 1 to 6, without the filled underflow and overflow.
        for (int y = 1; y <= 6; ++y) {
            want.push_back(100 * plane_x[i].first + 10 * plane_x[i].second + y);
        }
        EXPECT_EQ(traces[i]->charge(), want) << i;
    }
    EXPECT_EQ(frame->trace_tags(), std::vector<std::string>{"raw"});
    EXPECT_EQ(frame->tagged_traces("raw"), (IFrame::trace_list_t{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(frame->trace_summary("raw").empty());
    // The two rows of channel 5 have become two ranges under one channel.
    EXPECT_EQ(frame->masks(),
              (Waveform::ChannelMaskMap{{"bad", {{5, {{0, 10}, {20, 30}}}, {9, {{3, 4}}}}}}));

    // One file gives one frame: the second call succeeds with a null frame that marks the end.
    EXPECT_EQ(read_frame(source, &err), nullptr);
    EXPECT_EQ(err, "LumrixSource: called 2 times\nLumrixSource: EOS\n");
    IFrame::pointer after;
    testing::internal::CaptureStderr();
    // The third call returns false, so it goes to the node directly, as read_frame() expects true.
    EXPECT_FALSE((*source.node)(after));
    EXPECT_EQ(Root::Test::log_text(testing::internal::GetCapturedStderr()),
              "LumrixSource: called 3 times\nLumrixSource: past EOS\n");
}

// A mask tree written with ROOT's I/O features (its baskets say so in their
// headers) is a sound file and reads back like any other.
TEST_F(LumrixSource, ReadsMaskTreesWrittenWithIOFeatures)
{
    // Written without its mask tree; the one with the features set is added below.
    write_viewer_file("in.root", "raw", {3, 2, 4}, 6, 42, false);
    {
        TDirectory::TContext keep_current;
        std::unique_ptr<TFile> file(TFile::Open("in.root", "UPDATE"));
        // Owned by the file.
        auto* tree = new TTree("T_feat", "T_feat");
        tree->SetDirectory(file.get());
        ROOT::TIOFeatures features;
        // Takes effect for branches made after the tree has been given the features, so this comes
        // before the Branch calls.
        features.Set(ROOT::Experimental::EIOFeatures::kGenerateOffsetMap);
        tree->SetIOFeatures(features);
        int chid = 0, plane = 0, start = 0, end = 0;
        tree->Branch("chid", &chid, "chid/I");
        tree->Branch("plane", &plane, "plane/I");
        tree->Branch("start_time", &start, "start_time/I");
        tree->Branch("end_time", &end, "end_time/I");
        for (const auto& [c, s, e] : {std::tuple{5, 0, 10}, {5, 20, 30}, {9, 3, 4}}) {
            chid = c, start = s, end = e;
            tree->Fill();
        }
        file->Write();
    }
    Source source = configured_source(
        R"({"filename": "in.root", "frames": ["raw"], "cmmtree": [["bad", "T_feat"]]})");
    const IFrame::pointer frame = read_frame(source);
    ASSERT_NE(frame, nullptr);
    // The rows are those of the plain mask tree in the test before, and so is the result.
    EXPECT_EQ(frame->masks(),
              (Waveform::ChannelMaskMap{{"bad", {{5, {{0, 10}, {20, 30}}}, {9, {{3, 4}}}}}}));
}

TEST_F(LumrixSource, NumbersEachTagsChannelsFromZero)
{
    write_viewer_file("raw.root", "raw", {1, 1, 1}, 2);
    {
        // A second tag in the same file.
        TDirectory::TContext keep_current;
        std::unique_ptr<TFile> file(TFile::Open("raw.root", "UPDATE"));
        for (const char* name : {"hu_gauss", "hv_gauss", "hw_gauss"}) {
            // Each temporary is written to the current directory, the opened file, before it is
            // destroyed at the end of the statement.
            TH2F(name, name, 2, 0, 2, 2, 0, 2).Write();
        }
        file->Close();
    }
    Source source = configured_source(R"({"filename": "raw.root", "frames": ["raw", "gauss"]})");
    std::string err;
    const auto frame = read_frame(source, &err);
    EXPECT_THAT(err, HasSubstr("No tree: Trun in input file raw.root\n"));
    // Without the tree of run information the frame number falls back to 0.
    EXPECT_EQ(frame->ident(), 0);
    ASSERT_EQ(frame->traces()->size(), 9u);
    // Three traces of "raw" come first, so those of "gauss" have the indices 3 to 8 in the frame.
    EXPECT_EQ(frame->tagged_traces("gauss"), (IFrame::trace_list_t{3, 4, 5, 6, 7, 8}));
    // Channel numbers start again with each tag: trace 3 is channel 0 of "gauss", and trace 8 its
    // channel 5.
    EXPECT_EQ(frame->traces()->at(3)->channel(), 0);
    EXPECT_EQ(frame->traces()->at(8)->channel(), 5);

    Source none = configured_source(R"({"filename": "raw.root", "frames": []})");
    // No tags asked for is no error and no end of stream: a frame comes, with nothing in it.
    const auto empty = read_frame(none);
    EXPECT_TRUE(empty->traces()->empty());
    EXPECT_TRUE(empty->trace_tags().empty());
}

namespace {

    // Everything a frame read from a viewer file holds, for comparing reads.
    struct FrameText {
        // Channel, first tick and samples of each trace in the frame's order, so a reordering by
        // threads would show as a difference.
        std::vector<std::tuple<int, int, std::vector<float>>> traces;
        std::vector<std::pair<std::string, IFrame::trace_list_t>> tags;
        bool operator==(const FrameText& other) const
        {
            return traces == other.traces && tags == other.tags;
        }
    };
    FrameText frame_text(const IFrame& frame)
    {
        FrameText text;
        for (const auto& trace : *frame.traces()) {
            text.traces.emplace_back(trace->channel(), trace->tbin(), trace->charge());
        }
        for (const auto& tag : frame.trace_tags()) {
            text.tags.emplace_back(tag, frame.tagged_traces(tag));
        }
        return text;
    }

}  // namespace

// With ROOT's threads on, planes are read side by side: the frame, the log
// and the first error in plane order are those of a read on one thread.
TEST_F(LumrixSource, ReadsTheSameFrameOnROOTsThreads)
{
    {
        TDirectory::TContext keep_current;
        std::unique_ptr<TFile> file(TFile::Open("in.root", "RECREATE"));
        const std::vector<std::string> tags{"gauss", "raw", "wiener", "dnn"};
        for (size_t t = 0; t < tags.size(); ++t) {
            for (int p = 0; p < 3; ++p) {
                // One plane of one tag has no histogram; sizes differ by plane and tag.
                if (t == 1 && p == 1) {
                    continue;
                }
                const std::string name = std::string("h") + char('u' + p) + "_" + tags[t];
                // Large enough, and hard enough to compress, that reads of
                // the file side by side overlap.
                const int nx = 30 + p + int(t), ny = 5000 + 7 * p;
                TH2F hist(name.c_str(), name.c_str(), nx, 0, nx, ny, 0, ny);
                unsigned noise = 12345 + 7 * t + p;
                for (int x = 0; x <= nx + 1; ++x) {
                    for (int y = 0; y <= ny + 1; ++y) {
                        // A fixed recurrence in unsigned arithmetic, which wraps by definition, so
                        // the contents are the same in each run and yet look like noise.
                        noise = noise * 1664525u + 1013904223u;
                        // The shift leaves 20 bits, at most 1048575. With the other terms that
                        // stays below 2^24, so a float holds the value exactly.
                        hist.SetBinContent(x, y, 1000 * t + 100 * p + 10 * x + (noise >> 12));
                    }
                }
                hist.Write();
            }
        }
        // A summary only, under a frame histogram's name.
        TH1F("hv_bad", "hv_bad", 3, 0, 3).Write();
        TH2F("hu_bad", "hu_bad", 2, 0, 2, 2, 0, 2).Write();
        TH2F("hw_bad", "hw_bad", 2, 0, 2, 2, 0, 2).Write();
        file->Close();
    }
    // Gives back the frame, the log and the error text. After an IOError the frame is empty and
    // the log holds what came before it.
    auto read = [](const char* frames, std::string& log, std::string& error) {
        Source source = configured_source(std::string(R"({"filename": "in.root", "frames": )") +
                                          frames + "}");
        try {
            return frame_text(*read_frame(source, &log));
        }
        catch (const IOError& err) {
            error = errmsg_of(err);
        }
        return FrameText{};
    };
    // All tags, one tag twice, a tag with a bad plane between two good ones, and a single tag.
    const char* const cases[] = {R"(["gauss", "raw", "wiener", "dnn"])", R"(["raw", "raw"])",
                                 R"(["gauss", "bad", "raw"])", R"(["dnn"])"};
    // Results of the reads on one thread, kept by case as the measure for the threaded ones.
    std::vector<FrameText> one;
    std::vector<std::string> one_log, one_error;
    for (const char* frames : cases) {
        std::string log, error;
        one.push_back(read(frames, log, error));
        one_log.push_back(log);
        one_error.push_back(error);
    }
    // The sum of channel bins, 30 + plane + tag for each histogram, without the one left out for
    // "raw" plane 1: 93 + 64 + 99 + 102 = 358.
    EXPECT_EQ(one[0].traces.size(), (30 + 31 + 32) + (31 + 33) + (32 + 33 + 34) + (33 + 34 + 35u));
    // A one-dimensional histogram under the expected name is an error, while an absent one merely
    // gives no traces.
    EXPECT_EQ(one_error[2], "LumrixSource: \"hv_bad\" in in.root is not a 2-D histogram");

    ROOT::EnableImplicitMT(4);
    // Repeated, because the order in which threads finish changes from run to run.
    for (int again = 0; again < 8; ++again) {
        for (size_t c = 0; c < std::size(cases); ++c) {
            SCOPED_TRACE(cases[c]);
            std::string log, error;
            EXPECT_TRUE(read(cases[c], log, error) == one[c]);
            EXPECT_EQ(log, one_log[c]);
            EXPECT_EQ(error, one_error[c]);
        }
    }
    // The setting holds for the whole process, so later tests would read with threads too.
    ROOT::DisableImplicitMT();
}

TEST_F(LumrixSource, APlaneWithoutHistogramGivesNoTraces)
{
    // Two channels on plane 0, none on plane 1, one on plane 2.
    write_viewer_file("in.root", "raw", {2, 0, 1}, 3);
    Source source = configured_source(R"({"filename": "in.root"})");
    std::string err;
    const auto frame = read_frame(source, &err);
    EXPECT_THAT(err, HasSubstr("LumrixSource: no histogram \"hv_raw\" in in.root: plane 1 gives "
                               "no traces\n"));
    ASSERT_EQ(frame->traces()->size(), 3u);
    // Plane 2 goes on at 2, straight after channels 0 and 1: the missing plane takes up no
    // numbers.
    EXPECT_EQ(frame->traces()->at(2)->channel(), 2);
    // Content 100 * 2 + 10 * 1 + 1, the first tick of the first channel bin.
    EXPECT_EQ(frame->traces()->at(2)->charge()[0], 211);
}

TEST_F(LumrixSource, ReadsFloatConversionsButTotalsInDouble)
{
    {
        TDirectory::TContext keep_current;
        std::unique_ptr<TFile> file(TFile::Open("big.root", "RECREATE"));
        for (const char* name : {"hu_raw", "hv_raw", "hw_raw"}) {
            TH2D hist(name, name, 1, 0, 1, 1, 0, 1);
            // More than a float can hold, about 3.4e38, but no trouble for a double.
            hist.SetBinContent(1, 1, 1e39);
            hist.Write();
        }
        file->Close();
    }
    Source source = configured_source(R"({"filename": "big.root"})");
    std::string err;
    const auto frame = read_frame(source, &err);
    EXPECT_THAT(err, HasSubstr("plane 0: 1 X 1 qtot=1e+39\n"));
    // As a float sample the same value becomes infinite, so the finite total in the log cannot
    // have been summed from the samples.
    EXPECT_TRUE(std::isinf(frame->traces()->at(0)->charge()[0]));
}

// A histogram larger than one compressed block reads back column by column,
// whatever the file's compression.
TEST_F(LumrixSource, ReadsLargeHistogramsAsRootDoes)
{
    // With the border bins this is 2102 * 2602 cells of 4 bytes, about 21.9 million bytes, so the
    // record is split into two blocks.
    constexpr int nx = 2100, ny = 2600;  // more than one 16 MB block
    // The hundreds give the algorithm and the rest the level: uncompressed, zlib, ZSTD and LZ4.
    for (int compression : {0, 101, 505, 404}) {
        {
            TDirectory::TContext keep_current;
            std::unique_ptr<TFile> file(TFile::Open("large.root", "RECREATE", "", compression));
            for (const char* name : {"hu_raw", "hv_raw", "hw_raw"}) {
                TH2F hist(name, name, nx, 0, nx, ny, 0, ny);
                float* cells = hist.GetArray();
                for (int i = 0; i < hist.GetNcells(); ++i) {
                    // The product passes the range of int within the loop, hence the long long.
                    // The results lie between -500.5 and 511.5 and are exact in float.
                    cells[i] = float((i * 7919LL) % 1013) - 500.5f;
                }
                hist.Write();
            }
            file->Close();
        }
        Source source = configured_source(R"({"filename": "large.root"})");
        const auto frame = read_frame(source);
        ASSERT_EQ(frame->traces()->size(), 3u * nx);
        auto file = open_read("large.root");
        auto* want = file->Get<TH2F>("hv_raw");
        ASSERT_NE(want, nullptr);
        for (int x : {1, 2, 1000, nx}) {
            // The traces of hu_raw fill the first nx places, so channel bin x of hv_raw is at nx +
            // x - 1.
            const auto& got = frame->traces()->at(nx + x - 1)->charge();
            std::vector<float> column;
            for (int y = 1; y <= ny; ++y) {
                column.push_back(want->GetBinContent(x, y));
            }
            ASSERT_EQ(got, column) << "compression " << compression << " x " << x;
        }
    }
}

// A record stored whole whose cell array was cut shorter than its bins: the
// source must not read past the array.
TEST_F(LumrixSource, RefusesAHistogramWithFewerCellsThanItsBins)
{
    {
        TDirectory::TContext keep_current;
        // Uncompressed, so the bytes of the histogram stand in the file as they were streamed and
        // can be changed in place.
        std::unique_ptr<TFile> file(TFile::Open("short.root", "RECREATE", "", 0));
        TH2F hist("hu_raw", "hu_raw", 3, 0, 3, 4, 0, 4);
        hist.Write();
        file->Close();
    }
    // The count of the cell array stands just before its 30 values, at the
    // end of the record.
    Long64_t count_at = 0;
    {
        auto file = open_read("short.root");
        TKey* key = file->GetKey("hu_raw");
        // Holds only for a record stored whole; the offset worked out next would mean nothing in a
        // compressed one.
        ASSERT_EQ(key->GetNbytes(), key->GetKeylen() + key->GetObjlen());
        // Counted back from the end of the record: (3 + 2) * (4 + 2) = 30 cells of 4 bytes and the
        // 4 bytes of the count.
        count_at = key->GetSeekKey() + key->GetNbytes() - 30 * 4 - 4;
        // Makes sure the place found is the count before it is overwritten.
        ASSERT_EQ(get_int("short.root", count_at), 30u);
    }
    // 12 is 3 * 4, the cells without the border bins, so the axes now promise more than the array
    // holds.
    put_int("short.root", count_at, 12);
    Source source = configured_source(R"({"filename": "short.root"})");
    try {
        read_frame(source);
        ADD_FAILURE() << "no error";
    }
    catch (const IOError& err) {
        // The probe reads a record this small whole, and ROOT finds it short
        // before the check of the cells does.
        EXPECT_THAT(
            errmsg_of(err),
            AnyOf(HasSubstr("ROOT file \"short.root\" is damaged: histogram \"hu_raw\" "
                            "holds 12 cells for its 30 bins"),
                  AllOf(HasSubstr("\"short.root\" is damaged"), HasSubstr("\"hu_raw;1\""))));
    }
}

struct SourceFailure {
    const char* name;
    const char* cfg;
    // Expected in the log before the error, and showing how far the call came.
    const char* stderr_line;
    // Expected in the exception and required to be absent from the log.
    const char* message;
};

class LumrixSourceFailure : public InTempDirWithParam<SourceFailure> {};

TEST_P(LumrixSourceFailure, ReportsAndRaisesIOError)
{
    // The file holds the "raw" histograms and neither run information nor a mask tree; the cases
    // ask for what it lacks.
    write_viewer_file("in.root", "raw", {1, 1, 1}, 2);
    const SourceFailure& sf = GetParam();
    Source source = configured_source(sf.cfg);
    std::string err;
    // The lines before the error are bookkeeping.
    Log::set_level(spdlog::level::debug);
    try {
        read_frame(source, &err);
        ADD_FAILURE() << sf.cfg;
    }
    catch (const IOError& e) {
        EXPECT_THAT(errmsg_of(e), HasSubstr(sf.message));
    }
    // Set back before the checks, as the level outlasts the test.
    Log::set_level(spdlog::level::info);
    EXPECT_THAT(err, HasSubstr(sf.stderr_line));
    // The error is not said twice.
    EXPECT_THAT(err, Not(HasSubstr(sf.message))) << err;
    // The frame was used up by the failed call.
    EXPECT_EQ(read_frame(source), nullptr);
}

// The mask cases include a name that exists but is a histogram. The last case differs from a
// single missing plane, which is accepted: here all three histograms of the tag are absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, LumrixSourceFailure,
    ::testing::Values(
        // The error says it all; no line of its own comes before it.
        SourceFailure{"NoFile", R"({"filename": "absent.root"})", "LumrixSource: called 1 times\n",
                      "LumrixSource: cannot open input file \"absent.root\""},
        SourceFailure{
            "NoMaskTree", R"({"filename": "in.root", "cmmtree": [["bad", "T_bad"]]})",
            "LumrixSource: frame ident=0, time=0, nticks=", "LumrixSource: failed to find tree."},
        SourceFailure{
            "MaskTreeNotATree", R"({"filename": "in.root", "cmmtree": [["bad", "hu_raw"]]})",
            "LumrixSource: frame ident=0, time=0, nticks=", "LumrixSource: failed to find tree."},
        SourceFailure{"NoHistogramOfTag", R"({"filename": "in.root", "frames": ["gauss"]})",
                      "LumrixSource: no histogram \"hw_gauss\"",
                      "tag \"gauss\" (hu_gauss, hv_gauss, hw_gauss) in in.root"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- round trip

TEST_F(LumrixTest, RoundTripKeepsSamplesPerChannelBinMasksAndFrameNumber)
{
    // Planes u and w, a gap channel, two tags, overlapping traces, a mask.
    const std::vector<TraceSpec> specs{{10, 4, {1, 2, 3}}, {12, 5, {4, 5}},
                                       {10, 6, {0.5f}},    {4900, 3, {-1, -2, -3, -4}},
                                       {4901, 4, {9}},     {30, 0, {7, 7}}};
    // Channel numbers and ranges have to return unchanged, as a mask tree stores them as they are,
    // unlike the channels of the traces.
    const Waveform::ChannelMaskMap masks{{"bad", {{12, {{1, 3}, {7, 8}}}, {4900, {{0, 2}}}}}};
    const auto frame =
        make_frame(17, specs, {{"raw", {{0, 1, 2, 3, 4}, {}}}, {"gauss", {{5}, {}}}}, masks);
    // The frame number travels in the run information: without "eventNo" the source would have
    // nothing to take 17 from.
    Sink sink = configured_sink(sink_cfg(R"({"frames": ["raw", "gauss"],
        "cmmtree": [["bad", "T_bad"]], "runinfo": {"eventNo": 17}})"));
    run(sink, frame);

    // The tags are asked for in the opposite order to the sink's, so the indices of the traces
    // follow the reader's list.
    Source source = configured_source(R"({"filename": "out.root", "frames": ["gauss", "raw"],
        "cmmtree": [["bad", "T_bad"]]})");
    const auto back = read_frame(source);
    EXPECT_EQ(back->ident(), 17);
    EXPECT_EQ(back->masks(), masks);

    // raw: u channels 10-12 (3 bins) then w 4900-4901; window ticks 3-6.
    const std::vector<std::vector<float>> raw{
        {0, 1, 2, 3.5f}, {0, 0, 0, 0}, {0, 0, 4, 5}, {-1, -2, -3, -4}, {0, 9, 0, 0}};
    const auto& gauss_idx = back->tagged_traces("gauss");
    ASSERT_EQ(gauss_idx.size(), 1u);
    // Channel 30 comes back as 0, because the source numbers the bins of a tag and does not read
    // the axis.
    EXPECT_EQ(back->traces()->at(gauss_idx[0])->channel(), 0);
    EXPECT_EQ(back->traces()->at(gauss_idx[0])->charge(), (std::vector<float>{7, 7}));
    const auto& raw_idx = back->tagged_traces("raw");
    ASSERT_EQ(raw_idx.size(), raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const auto& trace = back->traces()->at(raw_idx[i]);
        // Channels 10 to 12 return as 0 to 2, and 4900 and 4901 as 3 and 4. Channel 11 had no
        // trace and returns as a row of zeros.
        EXPECT_EQ(trace->channel(), int(i));
        // The window started at tick 3, but the source counts from its first bin. So channel 10
        // reads 0, 1, 2, 3.5: nothing at tick 3, and 3 + 0.5 from two traces at tick 6.
        EXPECT_EQ(trace->tbin(), 0);
        EXPECT_EQ(trace->charge(), raw[i]) << i;
    }
}

// The viewer source and the contents reader of ls and plot take each bin as
// ROOT's GetBinContent gives it, whatever class holds the frame: a profile
// derived from TH2D keeps sums of weights in its cells, and a histogram
// written with fills still in its buffer keeps them out of its cells.
TEST_F(LumrixSource, AndTheContentsReaderTakeBinsAsRootGivesThem)
{
    // The last name is no class but a TH2F whose fills are still in its buffer when it is written.
    const char* classes[] = {"TH2F", "TH2D", "TProfile2D", "TH2F-buffered"};
    for (const std::string cls : classes) {
        const std::string fname = cls + ".root";
        {
            TDirectory::TContext keep_current;
            std::unique_ptr<TFile> file(TFile::Open(fname.c_str(), "RECREATE"));
            TH2* hist = nullptr;
            if (cls == "TProfile2D") {
                hist = new TProfile2D("hu_raw", "", 3, -0.5, 2.5, 4, 0, 4);
            }
            else if (cls == "TH2D") {
                hist = new TH2D("hu_raw", "", 3, -0.5, 2.5, 4, 0, 4);
            }
            else {
                hist = new TH2F("hu_raw", "", 3, -0.5, 2.5, 4, 0, 4);
            }
            if (cls == "TH2F-buffered") {
                // Has to come before the fills, and with room for more than the 24 made below, so
                // that they are not moved into the cells on the way.
                hist->SetBuffer(100);
            }
            // Owned by the file, which writes it.
            hist->SetDirectory(file.get());
            // Bins repeat after 12 fills, so each of the 12 gets two, with different weights. The
            // first bin has weights 1 and 3: a TH2 holds 4 there, the profile the mean (10 * 1 +
            // 30 * 3) / 4 = 25, while its cell stores the sum 100.
            for (int k = 0; k < 24; ++k) {
                const double x = k % 3, y = 0.5 + k % 4, w = 1 + k % 5;
                if (auto* profile = dynamic_cast<TProfile2D*>(hist)) {
                    profile->Fill(x, y, 10.0 * w, w);
                }
                else {
                    hist->Fill(x, y, w);
                }
            }
            file->Write();
        }
        std::vector<float> want;
        {
            std::unique_ptr<TFile> file(TFile::Open(fname.c_str()));
            auto* hist = file->Get<TH2>("hu_raw");
            ASSERT_NE(hist, nullptr) << cls;
            for (int x = 1; x <= 3; ++x) {
                for (int y = 1; y <= 4; ++y) {
                    // Read from the written file through ROOT itself, channel by channel with the
                    // ticks inside, the order in which the source makes its traces.
                    want.push_back(static_cast<float>(hist->GetBinContent(x, y)));
                }
            }
        }
        Source source = configured_source(R"({"filename": ")" + fname + R"("})");
        const IFrame::pointer frame = read_frame(source);
        ASSERT_NE(frame, nullptr) << cls;
        // The traces joined end to end, one per channel bin, to compare with the list above.
        std::vector<float> read;
        for (const auto& trace : *frame->traces()) {
            read.insert(read.end(), trace->charge().begin(), trace->charge().end());
        }
        EXPECT_EQ(read, want) << cls << ": LumrixSource";

        const auto contents = Root::Contents::read(fname, -1, nullptr, true);
        // One image for the one histogram in the file, whichever class it has.
        ASSERT_EQ(contents.images.size(), 1u) << cls;
        EXPECT_EQ(contents.images[0].values, want) << cls << ": contents reader";
    }
}
