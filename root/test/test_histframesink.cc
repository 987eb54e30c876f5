/*
 * Puts frames through the registered "HistFrameSink" component and checks the ROOT files and the
 * log text it leaves behind. The helpers build a frame from short trace descriptions, look the
 * component up under a fresh name, configure it, call it with standard error captured, and open
 * the file it wrote. A sink has to be configured before it takes a frame, and the captured text
 * has to be fetched before the next capture starts. Later tests compare the written histogram cell
 * by cell with one filled through ROOT, and check which file name patterns are taken or refused.
 */
#include "LogText.h"
#include "PluginTest.h"

#include "VarnexAux/SimpleFrame.h"
#include "VarnexAux/SimpleTrace.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameSink.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"

#include <TFile.h>
#include <TH2F.h>
#include <TNamed.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace Varnex;
using Root::Test::InTempDir;
using Root::Test::InTempDirWithParam;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test in a directory of its own.
class HistFrameSink : public InTempDir {};

namespace {

    // One trace in short form: sample i of the charge belongs to tick tbin + i of the channel.
    struct TraceSpec {
        int channel, tbin;
        std::vector<float> charge;
    };

    // With the default tick of 500 and the division by 1000 made for the time axis, two ticks span
    // one microsecond on the histograms.
    IFrame::pointer make_frame(int ident, const std::vector<TraceSpec>& specs, double time = 0.0,
                               double tick = 500.0)
    {
        ITrace::vector traces;
        for (const auto& s : specs) {
            traces.push_back(std::make_shared<Aux::SimpleTrace>(s.channel, s.tbin, s.charge));
        }
        return std::make_shared<Aux::SimpleFrame>(ident, time, traces, tick);
    }

    // Two interfaces looked up under one name. The tests need them to be one object: what is
    // configured through cfg has to show when node is called.
    struct Sink {
        std::shared_ptr<IFrameSink> node;
        std::shared_ptr<IConfigurable> cfg;
    };

    // A new instance, got through the registries as the host gets it.
    Sink new_sink()
    {
        // A name of its own for each call, so that settings made by one test do not reach the sink
        // of another.
        const std::string name = Root::Test::fresh_name();
        return {Factory::lookup<IFrameSink>("HistFrameSink", name),
                Factory::lookup<IConfigurable>("HistFrameSink", name)};
    }

    // Configured as the host does it: defaults with the given values laid over.
    Sink configured_sink(const Configuration& overlay = Configuration())
    {
        Sink sink = new_sink();
        // Values of the overlay win over the defaults: with_units(1.0) replaces the 1e-9 and
        // leaves the file name pattern and the anode as they were.
        sink.cfg->configure(update(sink.cfg->default_configuration(), overlay));
        return sink;
    }

    // Holds the one key and no defaults; configured_sink() supplies the rest when it lays this
    // over them.
    Configuration with_units(double units)
    {
        Configuration cfg;
        cfg["units"] = units;
        return cfg;
    }

    // Meant for calls that succeed. An exception from the node would leave the capture running,
    // and googletest allows one capture of standard error at a time, so the tests of errors call
    // the node themselves.
    std::string run_captured(Sink& sink, const IFrame::pointer& frame)
    {
        testing::internal::CaptureStderr();
        const bool ok = (*sink.node)(frame);
        const std::string err = Root::Test::log_text(testing::internal::GetCapturedStderr());
        EXPECT_TRUE(ok);
        return err;
    }

    // The caller owns the file and has to keep it open while it uses histograms taken from it, as
    // closing it deletes them.
    std::unique_ptr<TFile> read_file(const std::string& name)
    {
        std::unique_ptr<TFile> file(TFile::Open(name.c_str(), "READ"));
        EXPECT_TRUE(file && !file->IsZombie()) << name;
        return file;
    }

    // The histograms of a file belong to it.
    TH2F* plane(TFile& file, const std::string& name)
    {
        // Get gives null both for an absent key and for an object of another class. The check here
        // cannot be a fatal one in a function that returns a value, so callers that use the
        // histogram assert again.
        auto* hist = file.Get<TH2F>(name.c_str());
        EXPECT_NE(hist, nullptr) << name;
        return hist;
    }

}  // namespace

TEST_F(HistFrameSink, DefaultConfigurationListsItsKeys)
{
    const Configuration cfg = new_sink().cfg->default_configuration();
    // JSON member names come back sorted, so the expected list is in alphabetical order and not in
    // the order the keys were set.
    EXPECT_EQ(cfg.getMemberNames(),
              (std::vector<std::string>{"anode", "compression", "errors", "filename", "units"}));
    // Null and yet among the member names above: the key is present without a value.
    EXPECT_TRUE(cfg["compression"].isNull());
    EXPECT_TRUE(cfg["errors"].asBool());
    EXPECT_EQ(cfg["filename"].asString(), "histframe-%02d.root");
    EXPECT_EQ(cfg["anode"].asString(), "AnodePlane");
    EXPECT_DOUBLE_EQ(cfg["units"].asDouble(), 1e-9);
}

TEST_F(HistFrameSink, PrintsItsConfiguredLine)
{
    // Configured by hand and not through configured_sink(), because the line is printed by
    // configure itself and the capture has to be running by then.
    Sink sink = new_sink();
    testing::internal::CaptureStderr();
    sink.cfg->configure(sink.cfg->default_configuration());
    EXPECT_EQ(Root::Test::log_text(testing::internal::GetCapturedStderr()),
              "Root::HistFrameSink: configured with: file:histframe-%02d.root, units:1e-09, "
              "anode:AnodePlane\n");
}

// Its line is bookkeeping, at debug level.
TEST_F(HistFrameSink, EndOfStreamWritesNoFile)
{
    // A null frame marks the end of the stream. The call still has to return true, which
    // run_captured() checks.
    Sink sink = configured_sink();
    EXPECT_EQ(run_captured(sink, nullptr), "");
    EXPECT_TRUE(files().empty());
}

TEST_F(HistFrameSink, NamesTheFileByFrameIdent)
{
    Sink sink = configured_sink();
    run_captured(sink, make_frame(7, {{10, 0, {1.0f}}}));
    // Comparing the whole directory also shows that no second file is left beside the expected
    // one.
    EXPECT_EQ(files(), std::vector<std::string>{"histframe-07.root"});
}

TEST_F(HistFrameSink, ReplacesTheFileOfAFrameWithoutTraces)
{
    {
        // A file of the same name with one key in it; if the sink opened it for update, "stale"
        // would still be counted at the end.
        std::unique_ptr<TFile> old(TFile::Open("histframe-03.root", "RECREATE"));
        TNamed("stale", "from an earlier job").Write();
        old->Close();
    }
    Sink sink = configured_sink();
    // Only the report of the file, with its size on disk.
    const std::string err = run_captured(sink, make_frame(3, {}));
    // A search backwards from position 0 can match only there, so this says that the text starts
    // with the line.
    EXPECT_EQ(err.rfind(Root::Test::wrote_line("histframe-03.root"), 0), 0u) << err;
    // One line break means one line: without traces there is no plane and so no summary line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    auto file = read_file("histframe-03.root");
    EXPECT_EQ(file->GetListOfKeys()->GetSize(), 0);
}

// Channels 10 and 12 of plane U, ticks 100 to 104: every tick and channel
// between gets its own bin, the row of channel 11 stays empty.
TEST_F(HistFrameSink, BinsByTickAndChannel)
{
    // Units of 1 make the bin contents equal to the charges given below.
    Sink sink = configured_sink(with_units(1.0));
    const std::vector<float> q10{1, 2, 3, 4, 5}, q12{-1, 0, 0, 0, 6};
    const std::string err =
        run_captured(sink, make_frame(1, {{10, 100, q10}, {12, 100, q12}}, 2000.0, 500.0));
    // Sums by hand: 15 from channel 10 and 5 from channel 12 give qtot 20. The time axis runs from
    // (100 * 500 + 2000) / 1000 = 52 to (105 * 500 + 2000) / 1000 = 54.5, and the channel axis
    // from 10 to one past 12.
    EXPECT_THAT(err, StartsWith("0 ntraces:2  nsamples:10  qtot:20  qunit:1  integ:20 min:-1 "
                                "max:6 chan:3[10,13]  time:5[52,54.5]us\n" +
                                Root::Test::wrote_line("histframe-01.root")));

    auto file = read_file("histframe-01.root");
    // A single key: the planes without traces get no histogram.
    EXPECT_EQ(file->GetListOfKeys()->GetSize(), 1);
    TH2F* hist = plane(*file, "plane0");
    ASSERT_NE(hist, nullptr);
    EXPECT_STREQ(hist->GetTitle(), "Plane 0");
    EXPECT_STREQ(hist->GetXaxis()->GetTitle(), "time [us]");
    EXPECT_STREQ(hist->GetYaxis()->GetTitle(), "channel");
    EXPECT_EQ(hist->GetNbinsX(), 5);
    EXPECT_DOUBLE_EQ(hist->GetXaxis()->GetXmin(), (100 * 500.0 + 2000.0) / 1000);
    // The upper edge is the end of the last tick, hence 105 for samples at ticks 100 to 104.
    EXPECT_DOUBLE_EQ(hist->GetXaxis()->GetXmax(), (105 * 500.0 + 2000.0) / 1000);
    EXPECT_EQ(hist->GetNbinsY(), 3);
    EXPECT_DOUBLE_EQ(hist->GetYaxis()->GetXmin(), 10);
    EXPECT_DOUBLE_EQ(hist->GetYaxis()->GetXmax(), 13);
    // ROOT numbers bins from 1, so tick 100 is bin 1 and takes element 0 of the charges; rows 1, 2
    // and 3 are channels 10, 11 and 12.
    for (int ix = 1; ix <= 5; ++ix) {
        EXPECT_EQ(hist->GetBinContent(ix, 1), q10[ix - 1]) << ix;
        EXPECT_EQ(hist->GetBinContent(ix, 2), 0.0) << ix;
        EXPECT_EQ(hist->GetBinContent(ix, 3), q12[ix - 1]) << ix;
    }
}

TEST_F(HistFrameSink, SingleTraceHasOneChannelBinInDefaultUnits)
{
    Sink sink = configured_sink();
    const std::string err = run_captured(sink, make_frame(2, {{4801, 3, {2e-9f, -1e-9f}}}));
    // The line starts with the plane's number: channel 4801 lies on plane 2, hence also "plane2"
    // below.
    EXPECT_THAT(err, StartsWith("2 ntraces:1  nsamples:2 "));
    EXPECT_THAT(err, HasSubstr(" qunit:1e-09 "));
    EXPECT_THAT(err, HasSubstr(" chan:1[4801,4802] "));

    auto file = read_file("histframe-02.root");
    TH2F* hist = plane(*file, "plane2");
    ASSERT_NE(hist, nullptr);
    EXPECT_EQ(hist->GetNbinsY(), 1);
    // Charge divided by units, 2e-9 / 1e-9 = 2. Neither number is exact in binary, so the
    // comparison allows a few units in the last place.
    EXPECT_FLOAT_EQ(hist->GetBinContent(1, 1), 2.0f);
    EXPECT_FLOAT_EQ(hist->GetBinContent(2, 1), -1.0f);
}

// Numbers of the summary in their shortest exact form: the bin contents
// are floats, 10.7 and not 10.699999809265137.
TEST_F(HistFrameSink, SummaryNumbersAreExactAndShort)
{
    Sink sink = configured_sink(with_units(1.0));
    // Two ticks of 500 from tick 0 on end at 2 * 500 / 1000 = 1, the upper end of the time range
    // in the line.
    const std::string err = run_captured(sink, make_frame(4, {{10, 0, {0.1f, 10.7f}}}));
    EXPECT_THAT(err, HasSubstr(" min:0.1 max:10.7 chan:1[10,11]  time:2[0,1]us\n")) << err;
}

TEST_F(HistFrameSink, DumpsChannelsOffTheAnodeUnderTheIllegalPlane)
{
    Sink sink = configured_sink(with_units(1.0));
    // Channel 9000 is on no plane and is filed under -1; 2400 lies on plane 1. The stray channel
    // must not cost the frame its good histogram.
    const std::string err = run_captured(sink, make_frame(5, {{9000, 0, {3, 4}}, {2400, 0, {1}}}));
    EXPECT_THAT(err, StartsWith("Channel 9000 has illegal wire plane ident: "));
    EXPECT_THAT(err, HasSubstr("\n-1 ntraces:1  nsamples:2 "));
    // The line break in front matters: without it this text would also be found inside the line of
    // plane -1.
    EXPECT_THAT(err, HasSubstr("\n1 ntraces:1  nsamples:1 "));

    auto file = read_file("histframe-05.root");
    EXPECT_EQ(file->GetListOfKeys()->GetSize(), 2);
    TH2F* illegal = plane(*file, "plane-1");
    ASSERT_NE(illegal, nullptr);
    EXPECT_STREQ(illegal->GetTitle(), "Plane -1");
    EXPECT_DOUBLE_EQ(illegal->GetYaxis()->GetXmin(), 9000);
    EXPECT_EQ(illegal->GetBinContent(1, 1), 3.0);
    EXPECT_EQ(illegal->GetBinContent(2, 1), 4.0);
    EXPECT_NE(plane(*file, "plane1"), nullptr);
}

// The sink writes bins and statistics itself; the result must be what
// filling the histogram one sample at a time gives, bit for bit.
struct FillCase {
    // Becomes the end of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    // The charges are divided by units; time and tick place the samples on the time axis.
    double units, time, tick;
    std::vector<TraceSpec> traces;
};

// Each case runs in its own directory, so the two fixed file names of the test can be used again
// by the next case.
class HistFrameSinkAsFill : public InTempDirWithParam<FillCase> {};

// With "errors" false the same, but with no squared weights at all.
TEST_P(HistFrameSinkAsFill, GivesTheHistogramOfFillPerSample)
{
    // Two sinks get the same traces. The frame numbers 0 and 1 serve only to send the results to
    // histframe-00.root, with errors, and histframe-01.root, without.
    const FillCase& fc = GetParam();
    const double tick = fc.tick;
    Sink sink = configured_sink(with_units(fc.units));
    const std::string summary = run_captured(sink, make_frame(0, fc.traces, fc.time, tick));
    Configuration no_errors = with_units(fc.units);
    no_errors["errors"] = false;
    Sink bare = configured_sink(no_errors);
    run_captured(bare, make_frame(1, fc.traces, fc.time, tick));

    // The upper limits are one past the last channel and the last tick. In the first case channels
    // 5 to 7 and ticks 8 to 21 give chmax 8 and tmax 22, so 14 time bins by 3 channel bins.
    int chmin = fc.traces[0].channel, chmax = chmin, tmin = fc.traces[0].tbin, tmax = tmin;
    for (const auto& t : fc.traces) {
        chmin = std::min(chmin, t.channel);
        chmax = std::max(chmax, t.channel + 1);
        tmin = std::min(tmin, t.tbin);
        tmax = std::max(tmax, t.tbin + int(t.charge.size()));
    }
    TH2F ref("ref", "ref", tmax - tmin, (tmin * tick + fc.time) / 1000,
             (tmax * tick + fc.time) / 1000, chmax - chmin, chmin, chmax);
    // The histogram lives on the stack while files are opened and closed below; detached, it is in
    // no directory's list.
    ref.SetDirectory(nullptr);
    for (const auto& t : fc.traces) {
        for (size_t i = 0; i < t.charge.size(); ++i) {
            // Filled at the middle of the tick and of the channel, so that rounding of an edge
            // cannot move a sample into the neighbouring bin.
            ref.Fill(((t.tbin + int(i) + 0.5) * tick + fc.time) / 1000, t.channel + 0.5,
                     t.charge[i] / fc.units);
        }
    }

    // The summary line gives what ROOT's own Integral, GetMinimum and
    // GetMaximum give.
    EXPECT_THAT(summary, HasSubstr(fmt::format("integ:{} min:{} max:{} ", ref.Integral(),
                                               static_cast<float>(ref.GetMinimum()),
                                               static_cast<float>(ref.GetMaximum()))));

    for (const bool errors : {true, false}) {
        SCOPED_TRACE(errors ? "errors" : "no errors");
        auto file = read_file(errors ? "histframe-00.root" : "histframe-01.root");
        TH2F* hist = plane(*file, "plane0");
        ASSERT_NE(hist, nullptr);
        // Cells include the underflow and overflow ones, (14 + 2) * (3 + 2) = 80 in the first
        // case. A fatal check, because the loop below uses one index for both histograms.
        ASSERT_EQ(hist->GetNcells(), ref.GetNcells());
        // With errors on the count may still be 0: ROOT starts keeping squared weights at the
        // first weight other than 1, so the case of unit weights has none.
        EXPECT_EQ(hist->GetSumw2N(), errors ? ref.GetSumw2N() : 0);
        for (int bin = 0; bin < ref.GetNcells(); ++bin) {
            EXPECT_EQ(hist->GetBinContent(bin), ref.GetBinContent(bin)) << "bin " << bin;
            // Compared only with errors on. Without squared weights ROOT gives the root of the
            // content instead, which differs from the reference as soon as weights are not 1.
            if (errors) {
                EXPECT_EQ(hist->GetBinError(bin), ref.GetBinError(bin)) << "bin " << bin;
            }
        }
        // Cleared first, because a two-dimensional histogram sets only some of these places and
        // the loop compares the full length.
        double got[TH1::kNstat] = {}, want[TH1::kNstat] = {};
        hist->GetStats(got);
        ref.GetStats(want);
        for (int i = 0; i < TH1::kNstat; ++i) {
            EXPECT_EQ(got[i], want[i]) << "stat " << i;
        }
        // Zero samples count as entries as well: the first case has 8 + 7 + 5 + 2 = 22.
        EXPECT_EQ(hist->GetEntries(), ref.GetEntries());
    }
}

// A process that asks every new histogram for squared weights does not
// override "errors" false.
TEST_F(HistFrameSink, WithoutErrorsWritesNoSquaredWeightsEvenWhenTheyAreTheDefault)
{
    // The default holds for the whole process, so it is remembered here and put back before the
    // first fatal check could leave the test early.
    const bool before = TH1::GetDefaultSumw2();
    TH1::SetDefaultSumw2(true);
    Configuration cfg = with_units(0.5);
    cfg["errors"] = false;
    Sink sink = configured_sink(cfg);
    run_captured(sink, make_frame(2, {{10, 0, {1, 2, 3}}}));
    TH1::SetDefaultSumw2(before);
    auto file = read_file("histframe-02.root");
    TH2F* hist = plane(*file, "plane0");
    ASSERT_NE(hist, nullptr);
    EXPECT_EQ(hist->GetSumw2N(), 0);
    // Sample 2 divided by units of 0.5.
    EXPECT_EQ(hist->GetBinContent(2, 1), 4.0);
}

// The cases differ in what makes a sum or an error go astray: samples that share a bin, zeros and
// negative values, weights that are all 1, and a weight other than 1 that comes after several of
// 1.
INSTANTIATE_TEST_SUITE_P(
    HistFrameSink, HistFrameSinkAsFill,
    ::testing::Values(
        // Overlapping traces on one channel, a zero and negative samples.
        FillCase{"overlap_zero_negative",
                 0.3,
                 1234.567,
                 433.3,
                 {{5, 10, {1.5f, 0.0f, -2.25f, 3.1f, 4.0f, 0.125f, 9.7f, -0.3f}},
                  {5, 13, {1.0f, -1.0f, 2.7f, 7.0f, 0.0f, 1.1f, 5.5f}},
                  {7, 8, {0.5f, 0.5f, 0.7f, -2.9f, 3.3f}},
                  {6, 20, {-3.0f, 17.1f}}}},
        // Every weight 1: no squared weights are kept, errors are sqrt(content).
        FillCase{"unit_weights", 1.0, 0.0, 500.0, {{3, 0, {1, 1, 1}}, {3, 1, {1, 1}}, {4, 2, {1}}}},
        // Squared weights switch on in the middle of the fills.
        FillCase{"unit_then_other",
                 1.0,
                 -700.0,
                 500.0,
                 {{3, 0, {1, 1, 1}}, {3, 1, {1, 2.5f}}, {2, 0, {1}}}},
        FillCase{"default_units",
                 1e-9,
                 0.0,
                 500.0,
                 {{100, 50, {1.2e-9f, -0.7e-9f, 3.3e-9f}}, {101, 49, {0.1e-9f, 0.0f}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A pattern that printf would read anything but one int with, or that
// names no frame at all, is refused before the anode is looked up (the
// anode here does not exist) and before anything is printed.
class HistFrameSinkRejectedPattern : public InTempDirWithParam<std::string> {};

// The order of the checks shows in the type of the exception: one about the unknown anode would
// not be caught as a ValueError and would fail the test.
TEST_P(HistFrameSinkRejectedPattern, RaisesValueError)
{
    Sink sink = new_sink();
    Configuration cfg;
    cfg["filename"] = GetParam();
    cfg["anode"] = "NoSuchAnodeType";
    testing::internal::CaptureStderr();
    try {
        sink.cfg->configure(cfg);
        ADD_FAILURE() << "accepted \"" << GetParam() << "\"";
    }
    catch (const ValueError& err) {
        // The message has to quote the pattern whole, also the one with a zero byte inside.
        EXPECT_THAT(errmsg_of(err), HasSubstr("\"" + GetParam() + "\""));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// "%d%d" and "%*d" would read a second argument, and "%%d" prints a percent sign and a d but no
// number. "%.3d" and "%99999d" take a single int and are refused all the same. The last pattern
// gives its length, since the text would otherwise end at the zero byte.
INSTANTIATE_TEST_SUITE_P(HistFrameSink, HistFrameSinkRejectedPattern,
                         ::testing::Values("%s", "%d%d", "no-directive.root", "%n", "%ld", "%lld",
                                           "%hhd", "%.*d", "%*d", "%.3d", "%f", "%p", "%c", "%5%",
                                           "h-%d-%", "%", "%99999d", "", "%%d",
                                           std::string("a\0%d", 4)));

// A pattern, the frame number put into it, and the one file expected in the directory.
struct AcceptedPattern {
    std::string pattern;
    int ident;
    std::string file;
};

class HistFrameSinkAcceptedPattern : public InTempDirWithParam<AcceptedPattern> {};

TEST_P(HistFrameSinkAcceptedPattern, NamesTheFile)
{
    Configuration cfg;
    cfg["filename"] = GetParam().pattern;
    Sink sink = configured_sink(cfg);
    run_captured(sink, make_frame(GetParam().ident, {{0, 0, {1.0f}}}));
    EXPECT_EQ(files(), std::vector<std::string>{GetParam().file});
}

// Flags, width and the integer conversions follow printf: "%+04d" makes "+005" of 5, "%-5i" pads 7
// with four blanks on the right, and "%%" leaves one percent sign.
INSTANTIATE_TEST_SUITE_P(HistFrameSink, HistFrameSinkAcceptedPattern,
                         ::testing::Values(AcceptedPattern{"%02d", 7, "07"},
                                           AcceptedPattern{"x%%y%d.root", 7, "x%y7.root"},
                                           AcceptedPattern{"%-5i.root", 7, "7    .root"},
                                           AcceptedPattern{"h%+04d.root", 5, "h+005.root"},
                                           AcceptedPattern{"h%x.root", 255, "hff.root"},
                                           AcceptedPattern{"h%#X.root", 255, "h0XFF.root"},
                                           AcceptedPattern{"h%o.root", 8, "h10.root"},
                                           AcceptedPattern{"h%u.root", 12, "h12.root"}));

TEST_F(HistFrameSink, KeepsItsSettingsWhenARefusedConfigurationComes)
{
    Configuration good;
    good["filename"] = "good-%d.root";
    Sink sink = configured_sink(good);
    Configuration bad;
    bad["filename"] = "bad-%s.root";
    // Given without defaults beneath; the refusal must leave the pattern accepted before it in
    // place, as the file name below shows.
    EXPECT_THROW(sink.cfg->configure(bad), ValueError);
    run_captured(sink, make_frame(1, {{0, 0, {1.0f}}}));
    EXPECT_EQ(files(), std::vector<std::string>{"good-1.root"});
}

TEST_F(HistFrameSink, RefusesValuesWithoutAMeaning)
{
    Sink sink = new_sink();
    testing::internal::CaptureStderr();
    // Zero units would be a divisor. As this configuration fails, the sink is still unconfigured
    // when the next line gives it a frame.
    EXPECT_THROW(sink.cfg->configure(with_units(0.0)), ValueError);
    EXPECT_THROW((*sink.node)(make_frame(1, {{0, 0, {1.0f}}})), RuntimeError);  // not configured
    testing::internal::GetCapturedStderr();

    Sink ready = configured_sink();
    // With a tick of 0 all time bin edges fall on the same value, so no axis can be made; the
    // frame is refused before a file is created.
    EXPECT_THROW((*ready.node)(make_frame(1, {{0, 0, {1.0f}}}, 0.0, 0.0)), ValueError);
    EXPECT_TRUE(files().empty());
}

// The file cannot be made: an IOError naming it and the mode, and nothing
// is written anywhere.
TEST_F(HistFrameSink, RaisesIOErrorForAnUncreatableFile)
{
    std::ofstream("plain-file") << "not a directory";
    // Two ways for a path to fail: its directory does not exist, or its parent is an ordinary
    // file.
    for (const std::string where : {"no-such-dir", "plain-file"}) {
        Configuration cfg;
        cfg["filename"] = where + "/h%d.root";
        Sink sink = configured_sink(cfg);
        testing::internal::CaptureStderr();
        try {
            (*sink.node)(make_frame(7, {{0, 0, {1.0f}}}));
            ADD_FAILURE() << "no error for " << where;
        }
        catch (const IOError& err) {
            // The message names the path with the frame number already filled in.
            EXPECT_THAT(errmsg_of(err), HasSubstr(where + "/h7.root"));
            EXPECT_THAT(errmsg_of(err), HasSubstr("in mode \"RECREATE\": "));
        }
        // No summary line for a histogram that is not going to be stored. Fetching the text also
        // ends the capture, which the next round needs.
        EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("ntraces:")));
    }
    EXPECT_EQ(files(), std::vector<std::string>{"plain-file"});
}
