// Files of the Dravel and viewer layouts as other producers write them with
// ROOT (matrix_writer), read by every reader of the layout and by varnex ls
// and varnex plot. ROOT's own read of the same file is the judge: a reader
// gives what ROOT gives, and refuses, with one error of ours naming the
// file, only what ROOT itself cannot read.
#include "lumrix_fixture.h"

#include "VarnexUtil/Exceptions.h"

#include <TClonesArray.h>
#include <TError.h>
#include <TH1.h>
#include <TH2.h>
#include <TKey.h>
#include <TLeaf.h>
#include <TROOT.h>
#include <TTree.h>

#include <gmock/gmock.h>

#include <sys/wait.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

using namespace Varnex;
using namespace Varnex::Root::Test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

    // ROOT's errors while the judge reads: an object ROOT reads with an
    // error is one it cannot read.
    std::vector<std::string>& root_errors()
    {
        static std::vector<std::string> errors;
        return errors;
    }
    void keep_root_errors(int level, Bool_t abort, const char* location, const char* msg)
    {
        if (level >= kError) {
            root_errors().push_back(std::string(location) + ": " + msg);
        }
        else if (level >= kWarning) {
            DefaultErrorHandler(level, abort, location, msg);
        }
    }

    class RootJudge {
       public:
        explicit RootJudge(const std::string& name)
          : m_previous(SetErrorHandler(keep_root_errors))
        {
            root_errors().clear();
            m_file.reset(TFile::Open(name.c_str(), "READ"));
        }
        ~RootJudge() { SetErrorHandler(m_previous); }
        TFile& file() { return *m_file; }
        bool clean() const { return root_errors().empty(); }

       private:
        ErrorHandlerFunc_t m_previous;
        std::unique_ptr<TFile> m_file;
    };

    // One event of a Dravel file as ROOT reads it.
    struct DravelEvent {
        double event{0};
        int run{0}, subrun{0};
        std::vector<int> channels;
        std::vector<std::vector<float>> samples;
        std::vector<double> thresholds;
        Waveform::ChannelMasks bad;
        long entries{0};
    };

    double leaf_value(TTree& tree, const char* name)
    {
        TLeaf* leaf = tree.GetLeaf(name);
        return leaf ? leaf->GetValue(0) : -1;
    }

    std::optional<DravelEvent> root_dravel(const std::string& name, long entry)
    {
        RootJudge judge(name);
        auto* tree = judge.file().Get<TTree>("Event/Sim");  // owned by the file
        if (!tree || entry >= tree->GetEntries()) {
            return std::nullopt;
        }
        DravelEvent ev;
        ev.entries = tree->GetEntries();
        std::vector<int>*channels = nullptr, *bad_channel = nullptr, *bad_begin = nullptr,
        *bad_end = nullptr;
        std::vector<double>* thresholds = nullptr;
        TClonesArray* waveforms = nullptr;
        tree->SetBranchAddress("raw_channelId", &channels);
        tree->SetBranchAddress("raw_wf", &waveforms);
        tree->SetBranchAddress("channelThreshold", &thresholds);
        tree->SetBranchAddress("badChannel", &bad_channel);
        tree->SetBranchAddress("badBegin", &bad_begin);
        tree->SetBranchAddress("badEnd", &bad_end);
        tree->GetEntry(entry);
        ev.event = leaf_value(*tree, "eventNo");
        ev.run = leaf_value(*tree, "runNo");
        ev.subrun = leaf_value(*tree, "subRunNo");
        ev.channels = *channels;
        ev.thresholds = *thresholds;
        for (int k = 0; k < waveforms->GetEntriesFast(); ++k) {
            auto* hist = static_cast<TH1*>(waveforms->At(k));
            std::vector<float> samples;
            for (int bin = 1; bin <= hist->GetNbinsX(); ++bin) {
                samples.push_back(hist->GetBinContent(bin));
            }
            ev.samples.push_back(samples);
        }
        for (size_t k = 0; k < bad_channel->size(); ++k) {
            ev.bad[(*bad_channel)[k]].emplace_back((*bad_begin)[k], (*bad_end)[k]);
        }
        tree->ResetBranchAddresses();
        // The tree made these for the null addresses and leaves them to us.
        delete channels;
        delete bad_channel;
        delete bad_begin;
        delete bad_end;
        delete thresholds;
        delete waveforms;
        if (!judge.clean()) {
            return std::nullopt;
        }
        return ev;
    }

    // A viewer-format frame as ROOT reads it: the traces of tag raw and
    // the mask bad, as the source makes them.
    struct LumrixFrame {
        int ident{0};
        std::vector<std::vector<float>> traces;
        Waveform::ChannelMasks bad;
    };

    std::optional<LumrixFrame> root_lumrix(const std::string& name)
    {
        RootJudge judge(name);
        LumrixFrame frame;
        if (auto* trun = judge.file().Get<TTree>("Trun")) {  // owned by the file
            trun->GetEntry(0);
            frame.ident = leaf_value(*trun, "eventNo");
        }
        for (const char* hname : {"hu_raw", "hv_raw", "hw_raw"}) {
            std::unique_ptr<TH2> hist(judge.file().Get<TH2>(hname));
            if (!hist) {
                return std::nullopt;
            }
            hist->SetDirectory(nullptr);
            for (int x = 1; x <= hist->GetNbinsX(); ++x) {
                std::vector<float> samples;
                for (int y = 1; y <= hist->GetNbinsY(); ++y) {
                    samples.push_back(hist->GetBinContent(x, y));
                }
                frame.traces.push_back(samples);
            }
        }
        auto* bad = judge.file().Get<TTree>("T_bad");  // owned by the file
        if (!bad) {
            return std::nullopt;
        }
        for (Long64_t entry = 0; entry < bad->GetEntries(); ++entry) {
            bad->GetEntry(entry);
            frame.bad[leaf_value(*bad, "chid")].emplace_back(leaf_value(*bad, "start_time"),
                                                             leaf_value(*bad, "end_time"));
        }
        if (!judge.clean()) {
            return std::nullopt;
        }
        return frame;
    }

    std::vector<float> samples_of(const ITrace& trace)
    {
        return {trace.charge().begin(), trace.charge().end()};
    }

    // The exit status of a command, -1 when a signal ended it.
    int exit_status(const std::string& command)
    {
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string text_of(const std::string& name)
    {
        std::ifstream in(name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    struct Variant {
        Variant(std::string n, std::string t = {}, std::string fault = {})
          : name(std::move(n))
          , tool(std::move(t))
          , tools_fault(std::move(fault))
        {
        }
        std::string name;
        // The file is made from the writer's by ROOT's tools: "hadd" of two
        // files of the variant, "rootcp" of one, or "" for the writer's own.
        std::string tool;
        // varnex ls and plot fail on the file for a fault that is not the
        // readers' (the contents reader of ls and plot): the fault, or "".
        std::string tools_fault;
    };

    class WriterMatrix : public InTempDirWithParam<Variant> {
       protected:
        void SetUp() override
        {
            InTempDirWithParam<Variant>::SetUp();
            make_anode();
            const std::string variant = GetParam().name;
            const std::string& tool = GetParam().tool;
            const std::string writer = std::string(MATRIX_WRITER) + " " + variant + " ";
            m_file = path(variant + (tool.empty() ? "" : "-" + tool) + ".root");
            if (tool.empty()) {
                ASSERT_EQ(exit_status(writer + m_file), 0);
                return;
            }
            const std::string bin = std::string(TROOT::GetBinDir().Data()) + "/";
            ASSERT_EQ(exit_status(writer + path("a.root")), 0);
            if (tool == "hadd") {
                ASSERT_EQ(exit_status(writer + path("b.root")), 0);
                ASSERT_EQ(exit_status(bin + "hadd -f " + m_file + " " + path("a.root") + " " +
                                      path("b.root") + " > tool.txt 2>&1"),
                          0)
                    << text_of("tool.txt");
            }
            else {
                ASSERT_EQ(exit_status(bin + "rootcp -r " + path("a.root") + " " + m_file +
                                      " > tool.txt 2>&1"),
                          0)
                    << text_of("tool.txt");
            }
        }
        std::string path(const std::string& name) const { return (m_dir / name).string(); }
        bool is_dravel() const { return GetParam().name.rfind("dravel", 0) == 0; }

        IFrame::pointer read_source(const std::string& type, const Configuration& cfg)
        {
            auto source = component<IFrameSource>(type);
            source.configure(cfg);
            IFrame::pointer frame;
            EXPECT_TRUE((*source.node)(frame));
            return frame;
        }

        // The sink's output of one frame with the given input settings.
        std::string run_sink(const Configuration& extra)
        {
            auto sink = component<IFrameFilter>("LumrixSink");
            // A tag of its own, so that no histogram of the sink's takes a
            // name of the input's.
            Configuration cfg = parse_json(R"({"output_filename": "out.root", "frames": ["sink"]})");
            cfg["input_filename"] = m_file;
            sink.configure(update(cfg, extra));
            IFrame::pointer out;
            (*sink.node)(make_frame(1, {{0, 0, {1, 2, 3}}}, {{"sink", {{0}, {}}}}), out);
            return path("out.root");
        }

        // The sink's output, or none when the sink refused an input that
        // holds an object ROOT cannot read whole, naming that object: a
        // file may be refused as a whole for it.
        std::optional<std::string> sink_output(const Configuration& extra)
        {
            try {
                return run_sink(extra);
            }
            catch (const IOError& err) {
                const std::string bad = unreadable_object();
                if (bad.empty()) {
                    throw;
                }
                EXPECT_THAT(errmsg_of(err), HasSubstr(m_file));
                EXPECT_THAT(errmsg_of(err), HasSubstr(bad));
                return std::nullopt;
            }
        }

        void check_dravel_source(long entry)
        {
            const auto want = root_dravel(m_file, entry);
            Configuration cfg;
            cfg["filename"] = m_file;
            cfg["entry"] = Json::Int(entry);
            cfg["time_scale"] = 1;
            cfg["in_branch_thresholds"][0] = "channelThreshold";
            if (!want) {
                EXPECT_THROW(read_source("DravelSource", cfg), Exception);
                return;
            }
            testing::internal::CaptureStderr();
            IFrame::pointer frame;
            try {
                frame = read_source("DravelSource", cfg);
            }
            catch (const IOError& err) {
                const std::string err_text = testing::internal::GetCapturedStderr();
                // Of another type: one clear error, ours, and no line of ROOT's.
                EXPECT_THAT(errmsg_of(err), HasSubstr("eventNo")) << errmsg_of(err);
                EXPECT_THAT(err_text, Not(HasSubstr("Error in <"))) << err_text;
                EXPECT_NE(GetParam().name.find("event-"), std::string::npos) << errmsg_of(err);
                return;
            }
            testing::internal::GetCapturedStderr();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->ident(), want->event);
            const auto traces = frame->traces();
            ASSERT_EQ(traces->size(), want->samples.size());
            for (size_t k = 0; k < traces->size(); ++k) {
                EXPECT_EQ(traces->at(k)->channel(), want->channels[k]);
                EXPECT_EQ(samples_of(*traces->at(k)), want->samples[k]) << "channel " << k;
            }
            EXPECT_EQ(frame->trace_summary("orig"), want->thresholds);
            EXPECT_EQ(frame->masks()["bad"], want->bad);
        }

        void check_run_lookup(const DravelEvent& last)
        {
            Configuration extra;
            extra["runinfo"]["eventNo"] = Json::Int(last.event);
            extra["runinfo"]["Dravel"] = 1;
            extra["shunt"][0] = "Event/Sim";
            std::string out;
            try {
                out = run_sink(extra);
            }
            catch (const IOError& err) {
                EXPECT_THAT(errmsg_of(err), HasSubstr("eventNo")) << errmsg_of(err);
                EXPECT_NE(GetParam().name.find("event-"), std::string::npos) << errmsg_of(err);
                return;
            }
            RootJudge judge(out);
            auto* trun = judge.file().Get<TTree>("Trun");  // owned by the file
            ASSERT_TRUE(trun);
            trun->GetEntry(0);
            EXPECT_EQ(leaf_value(*trun, "runNo"), last.run);
            EXPECT_EQ(leaf_value(*trun, "subRunNo"), last.subrun);
            auto* copy = judge.file().Get<TTree>("Sim");  // owned by the file
            ASSERT_TRUE(copy);
            EXPECT_EQ(copy->GetEntries(), last.entries);
            copy->GetEntry(last.entries - 1);
            EXPECT_EQ(leaf_value(*copy, "eventNo"), last.event);
        }

        void check_lumrix_source()
        {
            const auto want = root_lumrix(m_file);
            ASSERT_TRUE(want) << "ROOT reads every frame variant";
            Configuration cfg = parse_json(R"({"frames": ["raw"], "cmmtree": [["bad", "T_bad"]]})");
            cfg["filename"] = m_file;
            IFrame::pointer frame;
            try {
                frame = read_source("LumrixSource", cfg);
            }
            catch (const IOError& err) {
                // A file that holds an object ROOT cannot read whole may be
                // refused as a whole, naming that object.
                const std::string bad = unreadable_object();
                ASSERT_FALSE(bad.empty()) << errmsg_of(err);
                EXPECT_THAT(errmsg_of(err), HasSubstr(m_file));
                EXPECT_THAT(errmsg_of(err), HasSubstr(bad));
                return;
            }
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->ident(), want->ident);
            const auto traces = frame->traces();
            ASSERT_EQ(traces->size(), want->traces.size());
            for (size_t k = 0; k < traces->size(); ++k) {
                EXPECT_EQ(samples_of(*traces->at(k)), want->traces[k]) << "trace " << k;
            }
            EXPECT_EQ(frame->masks()["bad"], want->bad);
        }

        // The first object of the top directory that ROOT reads with an
        // error, or "".
        std::string unreadable_object()
        {
            RootJudge judge(m_file);
            for (TObject* obj : *judge.file().GetListOfKeys()) {
                std::unique_ptr<TObject> read(static_cast<TKey*>(obj)->ReadObj());
                if (auto* hist = dynamic_cast<TH1*>(read.get())) {
                    hist->SetDirectory(nullptr);
                }
                else {
                    read.release();  // a tree or directory stays the file's
                }
                if (!judge.clean()) {
                    return obj->GetName();
                }
            }
            return {};
        }

        // Every object of the file that is a histogram or a tree, copied
        // as ROOT reads it, or an error naming an object ROOT cannot read.
        void check_shunt()
        {
            std::vector<std::string> names;
            {
                RootJudge judge(m_file);
                for (TObject* obj : *judge.file().GetListOfKeys()) {
                    const std::string name = obj->GetName();
                    if (std::find(names.begin(), names.end(), name) == names.end()) {
                        names.push_back(name);
                    }
                }
            }
            for (const auto& name : names) {
                SCOPED_TRACE(name);
                RootJudge judge(m_file);
                std::unique_ptr<TObject> want(judge.file().Get(name.c_str()));
                auto* want_hist = dynamic_cast<TH1*>(want.get());
                if (want_hist) {
                    want_hist->SetDirectory(nullptr);
                }
                else {
                    // A tree or directory stays the file's.
                    want.release();
                }
                const bool readable = judge.clean();
                Configuration extra;
                extra["shunt"][0] = name;
                if (!readable) {
                    try {
                        run_sink(extra);
                        ADD_FAILURE() << "an object ROOT cannot read is copied";
                    }
                    catch (const IOError& err) {
                        EXPECT_THAT(errmsg_of(err), HasSubstr(m_file));
                        EXPECT_THAT(errmsg_of(err), HasSubstr(name));
                    }
                    continue;
                }
                const auto out = sink_output(extra);
                if (!want_hist || !out) {
                    continue;
                }
                RootJudge copy(*out);
                std::unique_ptr<TH1> got(copy.file().Get<TH1>(name.c_str()));
                ASSERT_TRUE(got);
                got->SetDirectory(nullptr);
                ASSERT_EQ(got->GetNcells(), want_hist->GetNcells());
                for (int cell = 0; cell < got->GetNcells(); ++cell) {
                    ASSERT_EQ(got->GetBinContent(cell), want_hist->GetBinContent(cell)) << cell;
                }
            }
        }

        // Each cycle named, as Get takes it, and a cycle past the last,
        // which names nothing.
        void check_shunt_cycles()
        {
            std::map<std::string, int> last;
            {
                RootJudge judge(m_file);
                for (TObject* obj : *judge.file().GetListOfKeys()) {
                    auto* key = static_cast<TKey*>(obj);
                    TClass* cls = TClass::GetClass(key->GetClassName());
                    if (cls && cls->InheritsFrom(TH1::Class())) {
                        last[key->GetName()] = std::max<int>(last[key->GetName()], key->GetCycle());
                    }
                }
            }
            for (const auto& [name, cycles] : last) {
                for (int cycle = 1; cycle <= cycles + 1; ++cycle) {
                    const std::string named = name + ";" + std::to_string(cycle);
                    SCOPED_TRACE(named);
                    RootJudge judge(m_file);
                    std::unique_ptr<TH1> want(judge.file().Get<TH1>(named.c_str()));
                    if (want) {
                        want->SetDirectory(nullptr);
                    }
                    Configuration extra;
                    extra["shunt"][0] = named;
                    if (!judge.clean()) {
                        EXPECT_THROW(run_sink(extra), IOError);
                        continue;
                    }
                    const auto out = sink_output(extra);
                    if (!out) {
                        continue;
                    }
                    RootJudge copy(*out);
                    std::unique_ptr<TH1> got(copy.file().Get<TH1>(name.c_str()));
                    ASSERT_EQ(bool(got), bool(want));
                    if (!got) {
                        continue;
                    }
                    got->SetDirectory(nullptr);
                    EXPECT_EQ(got->Integral(), want->Integral());
                }
            }
        }

        void check_tools(bool has_frame)
        {
            const std::string exe = VARNEX_EXE;
            const int ls = exit_status(exe + " ls " + m_file + " > ls.txt 2>&1");
            const int plot =
                exit_status(exe + " plot -o pictures " + m_file + " > plot.txt 2>&1");
            if (!GetParam().tools_fault.empty()) {
                GTEST_SKIP() << "expected failure of ls/plot: " << GetParam().tools_fault;
            }
            // A file that holds an object ROOT cannot read whole may be
            // refused as a whole, with one error naming that object.
            const std::string bad = unreadable_object();
            if (!bad.empty()) {
                for (const auto& [status, out] : {std::pair{ls, "ls.txt"}, {plot, "plot.txt"}}) {
                    EXPECT_GE(status, 0) << text_of(out);
                    if (status != 0) {
                        EXPECT_THAT(text_of(out), HasSubstr(bad));
                    }
                }
                return;
            }
            EXPECT_EQ(ls, 0) << text_of("ls.txt");
            if (has_frame) {
                EXPECT_EQ(plot, 0) << text_of("plot.txt");
            }
            else {
                EXPECT_GT(plot, 0) << text_of("plot.txt");
            }
        }

        std::string m_file;
    };

    TEST_P(WriterMatrix, EveryReaderReadsWhatRootReads)
    {
        if (is_dravel()) {
            const auto first = root_dravel(m_file, 0);
            check_dravel_source(0);
            if (first) {
                const long last = first->entries - 1;
                check_dravel_source(last);
                check_run_lookup(*root_dravel(m_file, last));
            }
            check_shunt();
            check_tools(first.has_value());
        }
        else {
            check_lumrix_source();
            check_shunt();
            check_shunt_cycles();
            check_tools(true);
        }
    }

    const std::vector<Variant> variants = {
        {"dravel-split0"},
        {"dravel-split1"},
        {"dravel-split99"},
        {"dravel-small-baskets"},
        {"dravel-auto-flush"},
        {"dravel-many-events"},
        {"dravel-none"},
        {"dravel-zlib"},
        {"dravel-lzma"},
        {"dravel-lz4"},
        {"dravel-zstd"},
        {"dravel-update"},
        {"dravel-empty-dir"},
        {"dravel-no-close"},
        {"dravel-event-long"},
        {"dravel-event-short"},
        {"lumrix-th2f"},
        {"lumrix-th2d"},
        {"lumrix-th2i"},
        {"lumrix-th2s"},
        {"lumrix-th2c"},
        {"lumrix-profile2d"},
        {"lumrix-buffered"},
        {"lumrix-buffered-th2d"},
        {"lumrix-none"},
        {"lumrix-zlib"},
        {"lumrix-lzma"},
        {"lumrix-lz4"},
        {"lumrix-zstd"},
        {"lumrix-update"},
        {"lumrix-deleted"},
        {"lumrix-empty-dir"},
        {"lumrix-no-close"},
        {"lumrix-killed"},
        {"dravel-split99", "hadd"},
        {"dravel-split0", "rootcp"},
        {"dravel-many-events", "hadd"},
        {"lumrix-th2f", "hadd"},
        {"lumrix-profile2d", "hadd"},
        {"lumrix-update", "rootcp"},
    };

    INSTANTIATE_TEST_SUITE_P(Variants, WriterMatrix, ::testing::ValuesIn(variants),
                             [](const auto& info) {
                                 std::string name = info.param.name;
                                 if (!info.param.tool.empty()) {
                                     name += "_" + info.param.tool;
                                 }
                                 std::replace(name.begin(), name.end(), '-', '_');
                                 return name;
                             });

}  // namespace
