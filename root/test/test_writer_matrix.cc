// Files of the Dravel, viewer and prototype layouts as other producers
// write them with ROOT (matrix_writer), read by every reader of the layout
// and by varnex ls and varnex plot. ROOT's own read of the same file is the
// judge: a reader gives what ROOT gives, and refuses, with one error of ours
// naming the file, only what ROOT itself cannot read.
#include "lumrix_fixture.h"

#include "VarnexAux/SimpleBlob.h"
#include "VarnexAux/TensorDM.h"
#include "VarnexIface/IBlobSetSource.h"
#include "VarnexIface/IBlobTensoring.h"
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

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

using namespace Varnex;
using namespace Varnex::Root::Test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

    // ROOT's errors while the judge reads: an object ROOT reads with an
    // error is one it cannot read.
    std::vector<std::string>& root_errors()
    {
        // One list for the whole process, because a ROOT error handler is a plain function and
        // can't carry an object of its own. Every RootJudge writes to it and clears it on
        // construction, so its contents belong to the judge made last.
        static std::vector<std::string> errors;
        return errors;
    }
    // Errors are only recorded, not printed, and the abort flag is not acted on, so the judge can
    // go on and ask clean() afterwards. Warnings still reach ROOT's default handler, and anything
    // below a warning is dropped.
    void keep_root_errors(int level, Bool_t abort, const char* location, const char* msg)
    {
        if (level >= kError) {
            root_errors().push_back(std::string(location) + ": " + msg);
        }
        else if (level >= kWarning) {
            DefaultErrorHandler(level, abort, location, msg);
        }
    }

    // Installs the recording handler for as long as it lives and opens the file under it, so that
    // errors of the opening count too. Judges may nest, as each restores the handler it found, but
    // an inner one empties the shared list: read clean() of the outer judge before any call that
    // may make another.
    class RootJudge {
       public:
        explicit RootJudge(const std::string& name)
          : m_previous(SetErrorHandler(keep_root_errors))
        {
            root_errors().clear();
            m_file.reset(TFile::Open(name.c_str(), "READ"));
        }
        // The handler goes back before the members are destroyed, so whatever ROOT reports while
        // m_file closes goes to the previous handler and not into the list.
        ~RootJudge() { SetErrorHandler(m_previous); }
        // Dereferences the pointer without a test, so it may be used only when TFile::Open
        // returned a file; opened() tells whether it did.
        TFile& file() { return *m_file; }
        // ROOT opened the file, with or without errors.
        bool opened() const { return m_file && !m_file->IsZombie(); }
        // Covers everything reported since the last judge was made, in any file, not just the
        // reads of this object's own file.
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

    // Reads the value held by the leaf after the tree's last GetEntry, converted to double
    // whatever number type the branch was written with. A missing leaf gives -1, so a comparison
    // with a real number fails on it instead of crashing.
    double leaf_value(TTree& tree, const char* name)
    {
        TLeaf* leaf = tree.GetLeaf(name);
        return leaf ? leaf->GetValue(0) : -1;
    }

    // Reads one entry by binding the list branches to null pointers, for which ROOT allocates the
    // objects, and by taking the plain numbers from their leaves. The result is empty when the
    // tree is missing, the entry is past the end (entry 0 of an empty tree included) or ROOT
    // reported any error on the way.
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
            // Histogram bins count from 1 to GetNbinsX(); bin 0 and the one after the last hold
            // underflow and overflow and are no samples.
            for (int bin = 1; bin <= hist->GetNbinsX(); ++bin) {
                samples.push_back(hist->GetBinContent(bin));
            }
            ev.samples.push_back(samples);
        }
        // The three lists run in parallel, one element per bad range, and a channel may occur more
        // than once. Channels {5, 5} with begins {0, 100} and ends {10, 120} give bad[5] = {(0,
        // 10), (100, 120)}, in file order.
        for (size_t k = 0; k < bad_channel->size(); ++k) {
            ev.bad[(*bad_channel)[k]].emplace_back((*bad_begin)[k], (*bad_end)[k]);
        }
        // The tree holds the addresses of the local pointers above, so it must let go of them
        // before the objects are deleted and the function returns.
        tree->ResetBranchAddresses();
        // The tree made these for the null addresses and leaves them to us.
        delete channels;
        delete bad_channel;
        delete bad_begin;
        delete bad_end;
        delete thresholds;
        delete waveforms;
        // Asked only after the deletes, so that a read with errors frees its objects as well.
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

    // Builds the frame the source should give from the three histograms and the mask tree. A
    // missing histogram or mask tree, or any ROOT error, makes the result empty, while a missing
    // Trun only leaves the ident at 0.
    std::optional<LumrixFrame> root_lumrix(const std::string& name)
    {
        RootJudge judge(name);
        LumrixFrame frame;
        if (auto* trun = judge.file().Get<TTree>("Trun")) {  // owned by the file
            trun->GetEntry(0);
            frame.ident = leaf_value(*trun, "eventNo");
        }
        // The order of the names fixes the order of the traces, which are later compared by index.
        // If hu_raw had 2 x bins and hv_raw 3, traces 0 and 1 would come from the first and 2 to 4
        // from the second.
        for (const char* hname : {"hu_raw", "hv_raw", "hw_raw"}) {
            std::unique_ptr<TH2> hist(judge.file().Get<TH2>(hname));
            if (!hist) {
                return std::nullopt;
            }
            // Takes the histogram off the file's list of objects, so that the unique_ptr is its
            // one owner.
            hist->SetDirectory(nullptr);
            // Each x bin becomes one trace and each y bin one of its samples; the underflow and
            // overflow bins on both axes are left out.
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
        // One entry is one bad range, so a channel with several ranges has several entries and its
        // ranges are appended in entry order.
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

    // One event of a prototype file as ROOT reads it through TTreeReader.
    struct TamrelBlob {
        int parent{0};
        std::array<int, 3> flag{};
        std::array<std::vector<int>, 3> wires;
        double q{0};
        int slice{0};  // the first for a dead blob
    };
    struct TamrelEvent {
        int run{0}, subrun{0}, event{0}, nrebin{0};
        // Compared directly with the time of the frame behind each blob set, with no change of
        // unit.
        double trigger{0};
        // time slice -> channel -> (charge, uncertainty as the source gives it)
        std::map<int, std::map<int, std::pair<float, float>>> activity;
        std::vector<TamrelBlob> live, dead;
        // The event's flashes (ident, time) in file order; cluster -> flash
        // ident of its last match.
        std::vector<std::pair<int, double>> flashes;
        std::map<int, int> matches;
    };
    struct TamrelRead {
        std::vector<TamrelEvent> events;
        Waveform::ChannelMasks bad;
    };

    using ivec = std::vector<int>;
    using ivecvec = std::vector<std::vector<int>>;

    // A tree read entry by entry the plain way: numbers from their leaves,
    // lists into objects that ROOT makes for null addresses.
    class RootEntries {
       public:
        // The tree is the file's, so this object must go before the file does. A missing tree is
        // kept as null, which list(), next() and number() do not test for: ask the bool first
        // where a tree is optional, as the loop over T_bad_ch does.
        RootEntries(TFile& file, const char* name)
          : m_tree(file.Get<TTree>(name))  // owned by the file
        {
        }
        // The tree is detached before the lists are freed, otherwise it would keep addresses of
        // freed slots and a later reader of the same tree could write through them.
        ~RootEntries()
        {
            if (m_tree) {
                m_tree->ResetBranchAddresses();
            }
            for (auto& free : m_free) {
                free();
            }
        }
        explicit operator bool() const { return m_tree != nullptr; }
        // The list of the current entry, once next() has read one.
        template <class T>
        T* const& list(const char* name)
        {
            // The slot is on the heap because the tree keeps its address and fills it at each
            // GetEntry; a local would be gone by then. Callers get a reference to the slot, not a
            // copy of the pointer, which is still null here and is set only by the first read.
            auto* slot = new T*(nullptr);
            // Type-erased, so that lists of different element types can be freed from one vector.
            // The object ROOT made is deleted first, then the slot that points to it.
            m_free.push_back([slot] {
                delete *slot;
                delete slot;
            });
            m_tree->SetBranchAddress(name, slot);
            return *slot;
        }
        // Moves to the next entry and reads it. GetEntry returns the bytes read, 0 or a negative
        // number when nothing could be read, so a failed read ends the loop just as the last entry
        // does; the judge's clean() tells the two apart.
        bool next() { return m_entry < m_tree->GetEntries() && m_tree->GetEntry(m_entry++) > 0; }
        double number(const char* name) const { return leaf_value(*m_tree, name); }

       private:
        TTree* m_tree;
        Long64_t m_entry{0};
        std::vector<std::function<void()>> m_free;
    };

    // The blobs of each entry of a blob tree.
    std::vector<std::vector<TamrelBlob>> root_blobs(TFile& file, const char* name, bool live)
    {
        // One outer element per tree entry, in entry order, even for an entry without blobs: the
        // caller pairs them with the events by index. Within an entry the lists run in parallel,
        // element b of each describing blob b.
        RootEntries tree(file, name);
        const auto& parent = tree.list<ivec>(live ? "parent_cluster_id" : "cluster_id");
        // These hold the addresses of the slots, not the lists, since the lists don't exist before
        // the first read. The double dereference in the loop follows the slot anew for each entry.
        const ivec* const* flags[3] = {&tree.list<ivec>("flag_u"), &tree.list<ivec>("flag_v"),
                                       &tree.list<ivec>("flag_w")};
        const ivecvec* const* wires[3] = {&tree.list<ivecvec>("wire_index_u"),
                                          &tree.list<ivecvec>("wire_index_v"),
                                          &tree.list<ivecvec>("wire_index_w")};
        // Live blobs have a charge and one time slice, dead ones a list.
        const std::vector<double>* const* q = live ? &tree.list<std::vector<double>>("q") : nullptr;
        // Both kinds use the branch name time_slice but with different types, a list of numbers
        // for live blobs and a list of lists for dead ones. Only the one that fits the tree is
        // bound; the other pointer stays null and is never followed.
        const ivec* const* slice = live ? &tree.list<ivec>("time_slice") : nullptr;
        const ivecvec* const* slices = live ? nullptr : &tree.list<ivecvec>("time_slice");
        std::vector<std::vector<TamrelBlob>> out;
        while (tree.next()) {
            out.emplace_back();
            for (size_t b = 0; b < parent->size(); ++b) {
                TamrelBlob blob;
                blob.parent = (*parent)[b];
                for (int p = 0; p < 3; ++p) {
                    blob.flag[p] = (**flags[p])[b];
                    blob.wires[p] = (**wires[p])[b];
                }
                blob.q = live ? (**q)[b] : 0;
                // A dead blob is placed by the first of its time slices. The at() throws if that
                // list is empty, so a dead blob without slices ends the test with an exception.
                blob.slice = live ? (**slice)[b] : (**slices)[b].at(0);
                out.back().push_back(blob);
            }
        }
        return out;
    }

    // Reads the event numbers and activity first, then attaches blobs by entry index and flashes
    // and matches by run, sub-run and event number. Five trees must be present, or the result is
    // empty; the bad channel tree may be absent and then gives no masks.
    std::optional<TamrelRead> root_tamrel(const std::string& name)
    {
        RootJudge judge(name);
        if (!judge.opened()) {
            return std::nullopt;
        }
        TFile& file = judge.file();
        for (const char* tree : {"Trun", "TC", "TDC", "T_flash", "T_match"}) {
            if (!file.Get<TTree>(tree)) {  // owned by the file
                return std::nullopt;
            }
        }
        TamrelRead out;
        {
            // The block ends the use of Trun, and with it the bound addresses, before the other
            // trees are read.
            RootEntries trun(file, "Trun");
            const auto& tsid = trun.list<ivec>("timesliceId");
            const auto& chan = trun.list<ivecvec>("timesliceChannel");
            const auto& charge = trun.list<ivecvec>("raw_charge");
            const auto& err = trun.list<ivecvec>("raw_charge_err");
            while (trun.next()) {
                TamrelEvent ev;
                ev.run = trun.number("runNo");
                ev.subrun = trun.number("subRunNo");
                ev.event = trun.number("eventNo");
                ev.nrebin = trun.number("nrebin");
                ev.trigger = trun.number("triggerTime");
                for (size_t row = 0; row < tsid->size(); ++row) {
                    // Rows with the same slice id in one event share one map, and a channel named
                    // twice in a slice keeps its last values. A charge of 120 with an error of -5
                    // is stored as (120, 5), since the sources are held to the magnitude of the
                    // error.
                    auto& slice = ev.activity[(*tsid)[row]];
                    for (size_t k = 0; k < (*chan)[row].size(); ++k) {
                        slice[(*chan)[row][k]] = {float((*charge)[row][k]),
                                                  std::abs(float((*err)[row][k]))};
                    }
                }
                out.events.push_back(ev);
            }
        }
        for (bool live : {true, false}) {
            const auto blobs = root_blobs(file, live ? "TC" : "TDC", live);
            // Entry n of a blob tree belongs to event n of Trun. The smaller size bounds the loop,
            // so events without a blob entry keep empty lists and surplus blob entries are
            // ignored.
            for (size_t entry = 0; entry < std::min(blobs.size(), out.events.size()); ++entry) {
                (live ? out.events[entry].live : out.events[entry].dead) = blobs[entry];
            }
        }
        // Flashes and matches of any event, each given to the events of its numbers.
        auto events_of = [&](const RootEntries& tree) {
            std::vector<TamrelEvent*> found;
            for (auto& ev : out.events) {
                if (ev.run == tree.number("runNo") && ev.subrun == tree.number("subRunNo") &&
                    ev.event == tree.number("eventNo")) {
                    found.push_back(&ev);
                }
            }
            return found;
        };
        RootEntries flashes(file, "T_flash");
        while (flashes.next()) {
            for (auto* ev : events_of(flashes)) {
                ev->flashes.emplace_back(flashes.number("flash_id"), flashes.number("time"));
            }
        }
        RootEntries matches(file, "T_match");
        while (matches.next()) {
            for (auto* ev : events_of(matches)) {
                // Assignment, not insertion, so that a later match of the same cluster replaces an
                // earlier one.
                ev->matches[matches.number("tpc_cluster_id")] = matches.number("flash_id");
            }
        }
        RootEntries bad(file, "T_bad_ch");
        // The bool comes first because this tree was not among those checked above, and next()
        // would follow a null pointer.
        while (bad && bad.next()) {
            out.bad[bad.number("chid")].emplace_back(bad.number("start_time"),
                                                     bad.number("end_time"));
        }
        if (!judge.clean()) {
            return std::nullopt;
        }
        return out;
    }

    // The planes a blob covers as the blob sources' "views" bits: a live
    // blob's flag is 1 on a plane it covers, a dead blob's 0.
    int view_bits(const TamrelBlob& blob, bool live)
    {
        // Bit p stands for plane p, in the order u, v, w. Live flags {1, 1, 0} give 1 + 2 = 3, the
        // views UV; dead flags {1, 0, 0} cover v and w and give 2 + 4 = 6, the views VW.
        int bits = 0;
        for (int p = 0; p < 3; ++p) {
            bits |= (blob.flag[p] == (live ? 1 : 0)) << p;
        }
        return bits;
    }

    // A blob as the sources give it: time slice, charge and the wire
    // bounds [first, last + 1) of each plane.
    using BlobShape = std::tuple<int, float, std::array<std::pair<int, int>, 3>>;

    BlobShape shape_of(const TamrelBlob& blob, bool live)
    {
        std::array<std::pair<int, int>, 3> bounds;
        for (int p = 0; p < 3; ++p) {
            // Only the extremes count, so wires {7, 5, 6} become [5, 8) and a gap inside the list
            // does not show. Each of the three lists must hold at least one wire, also on a plane
            // the blob does not cover, because the iterators are dereferenced at once.
            const auto [lo, hi] = std::minmax_element(blob.wires[p].begin(), blob.wires[p].end());
            bounds[p] = {*lo, *hi + 1};
        }
        // The charge is narrowed to float before the comparison, as the tuple stores a float and
        // the test compares for equality. Dead blobs are compared with a charge of 0.
        return {blob.slice, live ? float(blob.q) : 0.0f, bounds};
    }

    BlobShape shape_of(const IBlob& blob, int slice)
    {
        // Strips 2, 3 and 4 are the ones set against planes u, v and w, and the first two strips
        // are passed over. The slice is the caller's, taken from the blob set.
        const auto& strips = blob.shape().strips();
        return {
            slice, blob.value(), {strips.at(2).bounds, strips.at(3).bounds, strips.at(4).bounds}};
    }

    std::vector<float> samples_of(const ITrace& trace)
    {
        return {trace.charge().begin(), trace.charge().end()};
    }

    // The exit status of a command, -1 when a signal ended it.
    int exit_status(const std::string& command)
    {
        // The status of system() packs the exit code with other bits and must be unpacked. Callers
        // rely on the sign: 0 is success, above 0 an orderly refusal, and -1 fails both kinds of
        // check.
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A file that can't be opened gives an empty string, so a check on the text then fails by
    // itself.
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

    // Each parameter makes one input file in SetUp, under a name that starts with the variant; the
    // checks then compare what a reader gives with what a root_ function reads from that same
    // file. Commands and the sink write to relative names while path() gives names in m_dir, so
    // the test must run with m_dir as its current directory.
    class WriterMatrix : public InTempDirWithParam<Variant> {
       protected:
        void SetUp() override
        {
            InTempDirWithParam<Variant>::SetUp();
            make_anode();
            const std::string variant = GetParam().name;
            const std::string& tool = GetParam().tool;
            if (big()) {
                // Twice the file, for the copy that a reader's check may make.
                const auto space = std::filesystem::space(m_dir);
                // 5ull << 30 is 5 GiB in bytes, with the suffix keeping the shift in 64 bits, and
                // the message shifts by 20 to show MiB. A skip here in SetUp also keeps the test
                // body from running.
                if (space.available < (5ull << 30)) {
                    GTEST_SKIP() << "a file past 2 GiB needs 5 GiB free in " << m_dir << ", "
                                 << (space.available >> 20) << " MiB are";
                }
            }
            const std::string writer = std::string(MATRIX_WRITER) + " " + variant + " ";
            // The tool is part of the name, so dravel-split99 through hadd is
            // dravel-split99-hadd.root. Without a tool the writer makes m_file itself; otherwise
            // it makes a.root, and the tool makes m_file from that.
            m_file = path(variant + (tool.empty() ? "" : "-" + tool) + ".root");
            if (tool.empty()) {
                ASSERT_EQ(exit_status(writer + m_file), 0);
                return;
            }
            const std::string bin = std::string(TROOT::GetBinDir().Data()) + "/";
            // An installation without the tool skips the variant instead of failing it.
            if (!std::filesystem::exists(bin + tool)) {
                GTEST_SKIP() << "ROOT's " << tool << " is not in " << bin;
            }
            ASSERT_EQ(exit_status(writer + path("a.root")), 0);
            if (tool == "hadd") {
                // Events of another part, where the layout numbers them.
                ASSERT_EQ(exit_status(writer + path("b.root") + " 1"), 0);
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
        // rfind with position 0 can match only at the start, so this is a prefix test. A variant
        // that has neither of the two prefixes is handled as a viewer-format file.
        bool is_dravel() const { return GetParam().name.rfind("dravel", 0) == 0; }
        bool is_tamrel() const { return GetParam().name.rfind("tamrel", 0) == 0; }
        // A file past 2 GiB, its first 2.1 GB a filler tree.
        bool big() const { return GetParam().name.find("-big") != std::string::npos; }

        IFrame::pointer read_source(const std::string& type, const Configuration& cfg)
        {
            // Errors of configure and of the read both pass through to the caller, since either
            // may be the place where a source refuses the file. The function returns a value, so
            // it can't use ASSERT; callers must test the frame for null.
            auto source = component<IFrameSource>(type);
            source.configure(cfg);
            IFrame::pointer frame;
            EXPECT_TRUE((*source.node)(frame));
            return frame;
        }

        // The sink's output of one frame with the given input settings.
        std::string run_sink(const Configuration& extra)
        {
            // Runs the sink on a small made-up frame, one trace on channel 0, because the checks
            // look only at what it takes over from the input file. Each run writes the same
            // out.root, so a caller must be done with one output before it asks for the next.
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
                // The refusal counts only if ROOT itself fails on some object of the file. When it
                // reads them all, the exception goes on and fails the test.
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
            // Made before the capture below, and its judge is gone by now, so ROOT's messages
            // during the source's own read go to the normal handler and can be seen on stderr.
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
            // GoogleTest allows one stderr capture at a time, and this check can run twice in a
            // test, so both the refusal and the successful read must end the capture.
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
                // A refusal is accepted only for the variants with "event-" in their name,
                // dravel-event-long and dravel-event-short. The name dravel-many-events does not
                // contain it, so that variant must be read.
                EXPECT_NE(GetParam().name.find("event-"), std::string::npos) << errmsg_of(err);
                return;
            }
            testing::internal::GetCapturedStderr();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->ident(), want->event);
            const auto traces = frame->traces();
            // ASSERT, because the loop indexes the expected samples by the size of the source's
            // traces.
            ASSERT_EQ(traces->size(), want->samples.size());
            for (size_t k = 0; k < traces->size(); ++k) {
                EXPECT_EQ(traces->at(k)->channel(), want->channels[k]);
                EXPECT_EQ(samples_of(*traces->at(k)), want->samples[k]) << "channel " << k;
            }
            EXPECT_EQ(frame->trace_summary("orig"), want->thresholds);
            EXPECT_EQ(frame->masks()["bad"], want->bad);
        }

        // Gives the sink only an event number and checks that it finds the run and sub-run of that
        // event in the input. The event is that of the last entry, so in a file with several
        // entries a lookup that just took the first one would show.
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
            // The tree is asked for by its path Event/Sim but is copied to the top directory of
            // the output, hence the short name here. The entry count and the last entry's number
            // show that the copy goes to the end.
            auto* copy = judge.file().Get<TTree>("Sim");  // owned by the file
            ASSERT_TRUE(copy);
            EXPECT_EQ(copy->GetEntries(), last.entries);
            copy->GetEntry(last.entries - 1);
            EXPECT_EQ(leaf_value(*copy, "eventNo"), last.event);
        }

        void check_lumrix_source()
        {
            // Fails at once if ROOT can't read the frame, since there would be nothing to compare
            // the source with.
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
                // The same rule as in sink_output: without an object that ROOT fails on, the
                // source has no excuse to refuse the file.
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
                // Reads through the key, so older cycles of a name are tried too, not just the one
                // Get would return. The list of errors was empty before this object, as the loop
                // stops at the first one, so the error found belongs to it.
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
                    // The key list has one key per cycle, so hu_raw;1 and hu_raw;2 would give the
                    // same name twice. Get without a cycle takes the highest, and one check per
                    // name is enough.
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
                // Kept in a variable because sink_output may make another judge, which clears the
                // shared list, and because errors during the sink's run would be added to it while
                // this judge lives.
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
                // Only histograms are compared by content. For a tree or directory it is enough
                // that the sink ran, or refused the file for an object ROOT can't read.
                if (!want_hist || !out) {
                    continue;
                }
                RootJudge copy(*out);
                std::unique_ptr<TH1> got(copy.file().Get<TH1>(name.c_str()));
                ASSERT_TRUE(got);
                got->SetDirectory(nullptr);
                // GetNcells counts the underflow and overflow bins too, so a histogram of 2 by 3
                // bins has 4 * 5 = 20 cells, and the loop compares them all. The sizes must agree
                // first, as the loop runs over the copy's cells.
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
                        // Keeps the highest cycle of each histogram name; a name seen for the
                        // first time starts from 0.
                        last[key->GetName()] = std::max<int>(last[key->GetName()], key->GetCycle());
                    }
                }
            }
            for (const auto& [name, cycles] : last) {
                // With a highest cycle of 2 this tries name;1, name;2 and name;3. A cycle missing
                // in between is tried as well: ROOT then gives null, and the sink must copy
                // nothing for it.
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
                    // Asked before the sink runs, while the list holds only the errors of opening
                    // the file and reading this cycle.
                    if (!judge.clean()) {
                        EXPECT_THROW(run_sink(extra), IOError);
                        continue;
                    }
                    const auto out = sink_output(extra);
                    if (!out) {
                        continue;
                    }
                    RootJudge copy(*out);
                    // The copy is looked up without the cycle, because the number in the input is
                    // not kept as part of the name in the output.
                    std::unique_ptr<TH1> got(copy.file().Get<TH1>(name.c_str()));
                    ASSERT_EQ(bool(got), bool(want));
                    if (!got) {
                        continue;
                    }
                    got->SetDirectory(nullptr);
                    // The sum of the bins serves to tell the cycles apart; check_shunt makes the
                    // comparison cell by cell.
                    EXPECT_EQ(got->Integral(), want->Integral());
                }
            }
        }

        // Runs both commands on the file and judges them by exit status. On a file that ROOT reads
        // whole, ls must succeed even when there is no event, while plot must succeed with a frame
        // and end with a positive status without one.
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
                    // -1 would mean that the command did not end by itself, which is not accepted
                    // even for a damaged file. A command that still succeeds is accepted, but one
                    // that refuses must name the object.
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
            if (!is_dravel()) {
                check_listed_mask();
            }
        }

        // ls lists the mask tree once, as ROOT's Get reads it: one cycle
        // of it, not each.
        void check_listed_mask()
        {
            const auto want = root_lumrix(m_file);
            ASSERT_TRUE(want);
            // Channels and ranges are counted apart: ranges (0, 10) and (100, 120) on channel 5
            // and (0, 50) on channel 9 must be listed as 2 channels, 3 tick ranges.
            size_t ranges = 0;
            for (const auto& [chid, list] : want->bad) {
                ranges += list.size();
            }
            std::istringstream listing(text_of("ls.txt"));
            std::vector<std::string> lines;
            for (std::string line; std::getline(listing, line);) {
                if (line.rfind("  T_bad:", 0) == 0) {
                    lines.push_back(line);
                }
            }
            // A single expected element also demands that there is exactly one such line, so a
            // second line for another cycle of the tree fails the check.
            EXPECT_THAT(lines, ::testing::ElementsAre(
                                   "  T_bad: " + std::to_string(want->bad.size()) + " channels, " +
                                   std::to_string(ranges) + " tick ranges"))
                << text_of("ls.txt");
        }

        // The blob sets of one blob source over the whole file, event by
        // event.
        std::vector<IBlobSet::vector> blob_sets(const std::string& kind, const std::string& views)
        {
            auto source = component<IBlobSetSource>("TamrelBlobSource");
            Configuration cfg;
            cfg["input"] = m_file;
            cfg["kind"] = kind;
            cfg["views"] = views;
            cfg["frame_eos"] = true;
            source.configure(cfg);
            // A null ends each event, and one more the input.
            std::vector<IBlobSet::vector> events(1);
            IBlobSet::pointer bs;
            // Each null opens a new list. Two events give sets, null, sets, null and a last null,
            // hence four lists of which the last two are empty.
            while ((*source.node)(bs)) {
                if (bs) {
                    events.back().push_back(bs);
                }
                else {
                    events.emplace_back();
                }
            }
            EXPECT_GE(events.size(), 2u);
            // Drops the two lists opened by the last event's null and by the null that ends the
            // input. The min keeps the subtraction from wrapping below zero when the source gave
            // fewer nulls than expected.
            events.resize(events.size() - std::min<size_t>(events.size(), 2));
            return events;
        }

        // Every blob of the views, with its slice, charge and wires; the
        // frame of each event; for live UVW blobs the activity of every
        // slice, and for live UV blobs the placeholders of dead W channels.
        std::vector<IBlobSet::vector> check_blob_source(const TamrelRead& want, bool live,
                                                        const std::string& views, int bits)
        {
            SCOPED_TRACE((live ? "live " : "dead ") + views);
            const auto events = blob_sets(live ? "live" : "dead", views);
            EXPECT_EQ(events.size(), want.events.size());
            // The size check above does not stop the test, so the loop keeps to the events that
            // both sides have.
            for (size_t e = 0; e < std::min(events.size(), want.events.size()); ++e) {
                const TamrelEvent& ev = want.events[e];
                std::map<int, BlobShape> got, expected;
                for (const auto& bs : events[e]) {
                    const auto frame = bs->slice()->frame();
                    // The low 15 bits of the run go above the low 16 bits of the event, which
                    // leaves the sign bit of an int clear. Run 5 and event 7 give 5 * 65536 + 7 =
                    // 327687.
                    EXPECT_EQ(frame->ident(), ((ev.run & 0x7fff) << 16) | (ev.event & 0xffff));
                    EXPECT_EQ(frame->time(), ev.trigger);
                    for (const auto& blob : bs->blobs()) {
                        // The blob's ident is its index in the event's list in the file, counted
                        // over all views, which is why the expected map below uses k as its key
                        // and not a count of the matching blobs.
                        got[blob->ident()] = shape_of(*blob, bs->ident());
                    }
                    if (live && bits == 7) {
                        check_activity(*bs, ev);
                    }
                    if (live && bits == 3) {
                        check_dead_channels(*bs, ev, want.bad);
                    }
                }
                const auto& blobs = live ? ev.live : ev.dead;
                for (size_t k = 0; k < blobs.size(); ++k) {
                    if (view_bits(blobs[k], live) == bits) {
                        expected[k] = shape_of(blobs[k], live);
                    }
                }
                EXPECT_EQ(got, expected) << "event " << e;
            }
            return events;
        }

        static void check_activity(const IBlobSet& bs, const TamrelEvent& ev)
        {
            // Copied to an ordered map keyed by channel id, so the order in which the slice holds
            // its activity does not matter. A slice that has no row in the event must have no
            // activity.
            std::map<int, std::pair<float, float>> got;
            for (const auto& [chid, value] : bs.slice()->activity()) {
                got[chid] = value;
            }
            const auto row = ev.activity.find(bs.ident());
            EXPECT_EQ(got, row == ev.activity.end() ? decltype(got){} : row->second)
                << "slice " << bs.ident();
        }

        // UV blobs leave the W plane out: its dead channels in the slice's
        // ticks and the W wires of the slice's blobs hold placeholders.
        static void check_dead_channels(const IBlobSet& bs, const TamrelEvent& ev,
                                        const Waveform::ChannelMasks& bad)
        {
            // Channels from here on are taken as the W plane's, and wire w of that plane as
            // channel 4800 + w, so wire 10 is channel 4810.
            const int first_w = 4800;
            // A slice without a row in the event's activity is not checked for placeholders.
            if (!ev.activity.count(bs.ident())) {
                return;
            }
            std::set<int> got, expected;
            for (const auto& [chid, value] : bs.slice()->activity()) {
                if (chid >= first_w) {
                    // A placeholder is a charge of 0 with an uncertainty of 1e12. No channel of
                    // the W plane may hold anything else in a UV slice.
                    EXPECT_EQ(value, std::make_pair(0.0f, 1e12f)) << chid;
                    got.insert(chid);
                }
            }
            // The slice id counts in steps of nrebin ticks. With nrebin 4, slice 10 starts at tick
            // 40; both ends are compared inclusively, so a bad range (44, 60) still touches it and
            // (30, 39) does not.
            const int tick = ev.nrebin * bs.ident();
            for (const auto& [chid, ranges] : bad) {
                for (const auto& [first, last] : ranges) {
                    if (chid >= first_w && last >= tick && first <= tick + ev.nrebin) {
                        expected.insert(chid);
                    }
                }
            }
            for (const auto& blob : bs.blobs()) {
                const auto [lo, hi] = blob->shape().strips().at(4).bounds;
                for (int w = lo; w < hi; ++w) {
                    expected.insert(first_w + w);
                }
            }
            EXPECT_EQ(got, expected) << "slice " << bs.ident();
        }

        // The live blob sets of all four views merged slice by slice, as a
        // job brings them together, then the cluster source: one tree per
        // event, clusters with their blobs and matched flashes.
        void check_cluster_source(const TamrelRead& want,
                                  const std::vector<std::vector<IBlobSet::vector>>& views)
        {
            for (const auto& view : views) {
                // Must hold before the loops below, which index every view by the event numbers of
                // the file.
                ASSERT_EQ(view.size(), want.events.size()) << "events of the blob sources";
            }
            auto node = component<IBlobTensoring>("TamrelClusterSource");
            Configuration cfg;
            cfg["input"] = m_file;
            for (const char* key : {"light", "flash", "flashlight"}) {
                // Each setting gets its own key as its value, so the flash data are found under
                // "flash" in the result below.
                cfg[key] = key;
            }
            node.configure(cfg);
            IBlobTensoring::output_queue outq;
            for (size_t e = 0; e < want.events.size(); ++e) {
                // The first view sets the number of slices, and set k of the other views is merged
                // into set k of the first. This needs the same slices in the same order from each
                // view; the at() throws when a view has fewer.
                for (size_t k = 0; k < views[0][e].size(); ++k) {
                    const auto& first = views[0][e][k];
                    auto merged =
                        std::make_shared<Aux::SimpleBlobSet>(first->ident(), first->slice());
                    for (const auto& view : views) {
                        for (const auto& blob : view[e].at(k)->blobs()) {
                            merged->insert(blob);
                        }
                    }
                    EXPECT_TRUE((*node.node)(merged, outq));
                }
            }
            // The null comes once, after the last event and not between events. Everything must
            // then be in the queue: one tensor set per event and one element more for the end of
            // the input.
            EXPECT_TRUE((*node.node)(nullptr, outq));
            ASSERT_EQ(outq.size(), want.events.size() + 1);
            for (size_t e = 0; e < want.events.size(); ++e) {
                const TamrelEvent& ev = want.events[e];
                const auto tree = Aux::TensorDM::as_pctree(*outq[e]->tensors());
                // cluster -> (blobs, index of its flash in the event's flashes)
                std::map<int, std::pair<size_t, int>> got, expected;
                for (const auto& cluster : tree->children()) {
                    const auto& scalar = cluster->value.local_pcs().at("cluster_scalar");
                    got[scalar.get("ident")->element<int>(0)] = {
                        cluster->children().size(), scalar.get("flash")->element<int>(0)};
                }
                for (const auto& blob : ev.live) {
                    // Starts a new cluster at no blobs and no flash (-1), then counts the blob.
                    // Parents {3, 3, 8} give cluster 3 two blobs and cluster 8 one.
                    expected.try_emplace(blob.parent, 0, -1).first->second.first += 1;
                }
                for (const auto& [cluster, flash_id] : ev.matches) {
                    // A match for a cluster without live blobs is left out, as the tree has no
                    // such cluster. Otherwise the flash id becomes a position in the event's list:
                    // with flashes 4 and 9, a match to 9 gives index 1, and a match to -1 leaves
                    // the cluster at -1.
                    auto it = expected.find(cluster);
                    for (size_t k = 0; it != expected.end() && k < ev.flashes.size(); ++k) {
                        if (flash_id != -1 && ev.flashes[k].first == flash_id) {
                            it->second.second = k;
                        }
                    }
                }
                EXPECT_EQ(got, expected) << "event " << e;
                std::vector<int> idents;
                std::vector<double> times;
                for (const auto& [ident, time] : ev.flashes) {
                    idents.push_back(ident);
                    // The source gives times a thousand times the number in the file, so 2.5
                    // becomes 2500.
                    times.push_back(time * 1000.0);
                }
                const auto& flash = tree->value.local_pcs().at("flash");
                EXPECT_EQ(flash.get("ident")->elements<int>(), idents) << "event " << e;
                EXPECT_EQ(flash.get("time")->elements<double>(), times) << "event " << e;
            }
        }

        void check_tamrel_sources(const TamrelRead& want)
        {
            std::vector<std::vector<IBlobSet::vector>> live;
            // The live sets of all four view choices are kept, since the cluster check needs them
            // together to have every blob. Dead blobs take no part in it and their sets are
            // dropped.
            for (const auto& [views, bits] :
                 {std::pair{"UVW", 7}, {"UV", 3}, {"VW", 6}, {"UW", 5}}) {
                live.push_back(check_blob_source(want, true, views, bits));
            }
            for (const auto& [views, bits] : {std::pair{"VW", 6}, {"UW", 5}, {"UV", 3}}) {
                check_blob_source(want, false, views, bits);
            }
            check_cluster_source(want, live);
        }

        // ROOT cannot read the file's trees: each source refuses it with an
        // error naming the file, and no line of ROOT's.
        void check_tamrel_refused()
        {
            // Runs one reader and wants an exception of ours that names the file. The catch lies
            // between the start and the end of the capture, so that the capture is closed before
            // the next reader opens its own.
            auto refused = [&](const char* who, const std::function<void()>& read) {
                testing::internal::CaptureStderr();
                try {
                    read();
                    ADD_FAILURE() << who << " read a file ROOT cannot read";
                }
                catch (const Exception& err) {
                    EXPECT_THAT(errmsg_of(err), HasSubstr(m_file)) << who;
                }
                const std::string err_text = testing::internal::GetCapturedStderr();
                EXPECT_THAT(err_text, Not(HasSubstr("Error in <"))) << who << ": " << err_text;
            };
            for (const char* kind : {"live", "dead"}) {
                refused(kind, [&] { blob_sets(kind, "UV"); });
            }
            // The end of input is sent at once, without any blob set, so the refusal must come
            // from configure or from this first call.
            refused("TamrelClusterSource", [&] {
                auto node = component<IBlobTensoring>("TamrelClusterSource");
                Configuration cfg;
                cfg["input"] = m_file;
                node.configure(cfg);
                IBlobTensoring::output_queue outq;
                (*node.node)(nullptr, outq);
            });
        }

        // ls lists each event as ROOT reads it; plot has no frame to draw.
        void check_tamrel_tools(const std::optional<TamrelRead>& want)
        {
            const std::string exe = VARNEX_EXE;
            const int ls = exit_status(exe + " ls " + m_file + " > ls.txt 2>&1");
            const int plot =
                exit_status(exe + " plot -o pictures " + m_file + " > plot.txt 2>&1");
            // A positive status is demanded rather than just a nonzero one, because -1 would mean
            // the command did not end by itself.
            EXPECT_GT(plot, 0) << text_of("plot.txt");
            if (!want) {
                EXPECT_GT(ls, 0) << text_of("ls.txt");
                EXPECT_THAT(text_of("ls.txt"), HasSubstr(m_file));
                return;
            }
            EXPECT_EQ(ls, 0) << text_of("ls.txt");
            const std::string listing = text_of("ls.txt");
            for (size_t e = 0; e < want->events.size(); ++e) {
                const TamrelEvent& ev = want->events[e];
                // A cluster is counted once however many blobs it has: parents {3, 3, 8} make 2
                // clusters, 3 blobs.
                std::set<int> clusters;
                for (const auto& blob : ev.live) {
                    clusters.insert(blob.parent);
                }
                std::ostringstream line;
                line << "  " << e << ": run " << ev.run << ", sub-run " << ev.subrun << ", event "
                     << ev.event << ": " << clusters.size() << " clusters, " << ev.live.size()
                     << " blobs\n";
                EXPECT_THAT(listing, HasSubstr(line.str()));
            }
        }

        std::string m_file;
    };

    // The prefix of the variant chooses the layout and with it the checks. Within a layout, ROOT's
    // own read decides whether the readers must give the same content or must refuse the file.
    TEST_P(WriterMatrix, EveryReaderReadsWhatRootReads)
    {
        if (is_dravel()) {
            const auto first = root_dravel(m_file, 0);
            check_dravel_source(0);
            // When ROOT can't give the first event there is no last one to look up, and the check
            // above has already demanded that the source throws.
            if (first) {
                const long last = first->entries - 1;
                check_dravel_source(last);
                check_run_lookup(*root_dravel(m_file, last));
            }
            // The shunt of a 2 GiB filler would be a copy by ROOT itself, and
            // its tree past 2 GiB is the run lookup's.
            if (!big()) {
                check_shunt();
            }
            check_tools(first.has_value());
        }
        else if (is_tamrel()) {
            const auto want = root_tamrel(m_file);
            if (want) {
                check_tamrel_sources(*want);
            }
            else {
                check_tamrel_refused();
            }
            check_tamrel_tools(want);
        }
        else {
            check_lumrix_source();
            if (!big()) {
                check_shunt();
            }
            // Run for big files as well, because it asks only for histograms and so never copies
            // the filler tree.
            check_shunt_cycles();
            check_tools(true);
        }
    }

    // The first word goes to the writer as it is and also steers the test: its prefix selects the
    // layout, "-big" the space check and the skipped shunt, "event-" the accepted refusal. A new
    // variant must fit these patterns. The second word names the ROOT tool that remakes the file.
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
        {"dravel-big"},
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
        {"lumrix-big"},
        {"dravel-split99", "hadd"},
        {"dravel-split0", "rootcp"},
        {"dravel-many-events", "hadd"},
        {"lumrix-th2f", "hadd"},
        {"lumrix-profile2d", "hadd"},
        {"lumrix-update", "rootcp"},
        {"tamrel-split0"},
        {"tamrel-split1"},
        {"tamrel-split99"},
        {"tamrel-small-baskets"},
        {"tamrel-auto-flush"},
        {"tamrel-many-events"},
        {"tamrel-none"},
        {"tamrel-zlib"},
        {"tamrel-lzma"},
        {"tamrel-lz4"},
        {"tamrel-zstd"},
        {"tamrel-update"},
        {"tamrel-no-close"},
        {"tamrel-no-write"},
        {"tamrel-killed"},
        {"tamrel-split99", "hadd"},
        {"tamrel-small-baskets", "hadd"},
        {"tamrel-split0", "rootcp"},
        {"tamrel-update", "rootcp"},
    };

    INSTANTIATE_TEST_SUITE_P(Variants, WriterMatrix, ::testing::ValuesIn(variants),
                             [](const auto& info) {
                                 std::string name = info.param.name;
                                 if (!info.param.tool.empty()) {
                                     name += "_" + info.param.tool;
                                 }
                                 // GoogleTest allows only letters, digits and underscores in these
                                 // names and wants each to be unique, so the tool is added:
                                 // dravel-split99 through hadd becomes dravel_split99_hadd.
                                 std::replace(name.begin(), name.end(), '-', '_');
                                 return name;
                             });

}  // namespace
