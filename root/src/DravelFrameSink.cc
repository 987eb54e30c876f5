/*
 * Writes the tagged waveforms, summary thresholds and channel masks of a frame into one tree of a
 * ROOT file and passes the frame on unchanged. For each frame, operator() builds a Plan from the
 * frame and the stored configuration, then opens the output, finds or makes the tree and hands the
 * plan's lists to an EntryWriter. The writer decides once, from the planned branch names, whether
 * the frame extends the tree's last entry or becomes a new one, so finish must come after the put
 * calls. Branches read through pointers into the plan and the writer, so both must live until
 * finish returns.
 */
#include "VarnexRoot/DravelFrameSink.h"
#include "CompressionSetting.h"
#include "OutputFile.h"
#include "OutputName.h"
#include "Settings.h"
#include "VarnexRoot/DravelLayout.h"
#include "VarnexRoot/RootFile.h"

#include "VarnexAux/FileReport.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"

#include <TBranch.h>
#include <TClonesArray.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH1F.h>
#include <TTree.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

VARNEX_FACTORY(DravelFrameSink, Varnex::Root::DravelFrameSink, Varnex::IFrameFilter,
               Varnex::IConfigurable)

using namespace Varnex;
namespace Dravel = Varnex::Root::Dravel;

namespace {

    // The names come out sorted and without duplicates, so ["b", "a", "b"] gives a, b; the order
    // of the branches follows this and not the configuration. A null value gives an empty set.
    std::set<std::string> cgetset(const Configuration& cfg)
    {
        std::set<std::string> out;
        for (const auto& value : cfg) {
            out.insert(value.asString());
        }
        return out;
    }

    // The traces of a trace tag or, failing that, of a frame tag: all of them.
    ITrace::vector cget_tagged_traces(const IFrame& frame, const std::string& tag)
    {
        const auto all = frame.traces();
        ITrace::vector out;
        // Each index is checked against the trace count here because the error from at() would not
        // name the tag.
        for (size_t index : frame.tagged_traces(tag)) {
            if (index >= all->size()) {
                raise<IndexError>("DravelFrameSink: tag \"%s\" lists trace %d of a frame of %d "
                                  "traces",
                                  tag, index, all->size());
            }
            out.push_back(all->at(index));
        }
        // A trace tag wins over a frame tag of the same name. The fallback is also reached when
        // the trace tag lists nothing, and a tag of neither kind gives an empty vector, which the
        // callers take as nothing to write.
        const auto& ftags = frame.frame_tags();
        if (out.empty() && std::find(ftags.begin(), ftags.end(), tag) != ftags.end()) {
            out = *all;
        }
        return out;
    }

    // Keeps the order of the traces and any repeated channel, so position i here is trace i.
    std::vector<int> channels_of(const ITrace::vector& traces)
    {
        std::vector<int> channels;
        channels.reserve(traces.size());
        for (const auto& trace : traces) {
            channels.push_back(trace->channel());
        }
        return channels;
    }

    // An element of another kind would be read as its text, or fail only
    // when a frame is written.
    void require_list(const Configuration& cfg, const char* key)
    {
        const Configuration& value = cfg[key];
        // A null or absent key passes, and the loop below then has nothing to go through.
        if (!value.isNull() && !value.isArray()) {
            raise<ValueError>("DravelFrameSink: \"%s\" must be a list of names, got %s", key,
                              compact_text(value));
        }
        for (const auto& name : value) {
            if (!name.isString() || name.asString().empty()) {
                raise<ValueError>("DravelFrameSink: \"%s\" must list non-empty names, got %s", key,
                                  compact_text(name));
            }
        }
    }

    // What one frame adds to the file, worked out before the file is opened.
    struct WaveformPlan {
        // base is the stem from which the names of both branches are made.
        std::string tag, base;
        ITrace::vector traces;
    };
    struct ThresholdPlan {
        std::string tag;
        // Kept apart from has_summary so that write_thresholds can tell a tag without traces from
        // one without a summary.
        size_t ntraces{0};
        // Empty when the tag is skipped; the reason is told when writing.
        bool has_summary{false};
        std::vector<double> values;
    };
    // rows is what goes to the file, as channels, begins and ends; masks is kept for the log
    // messages in write_mask.
    struct MaskPlan {
        std::string name;
        Waveform::ChannelMasks masks;
        Dravel::DeadChannelRows rows;
    };
    // branches must name exactly the branches that the write functions later put, because
    // EntryWriter chooses between the last entry and a new one from this list alone. A condition
    // changed in make_plan has to change in the matching write function too.
    struct Plan {
        std::vector<WaveformPlan> waveforms;
        std::vector<ThresholdPlan> thresholds;
        std::vector<MaskPlan> masks;
        // Every branch the frame adds, in order.
        std::vector<std::string> branches;
    };

    // Works from the frame and the configuration alone, so a bad trace index or a doubled branch
    // name is raised before operator() has opened the output.
    Plan make_plan(const IFrame& frame, const Configuration& cfg)
    {
        Plan plan;
        for (const auto& tag : cgetset(cfg["frames"])) {
            WaveformPlan wf{tag, Dravel::base_name(tag), cget_tagged_traces(frame, tag)};
            // A tag without traces gets no branches but stays in the plan, so that write_waveforms
            // can warn about it.
            if (!wf.traces.empty()) {
                plan.branches.push_back(Dravel::channel_branch(wf.base));
                plan.branches.push_back(Dravel::waveform_branch(wf.base));
            }
            plan.waveforms.push_back(std::move(wf));
        }
        for (const auto& tag : cgetset(cfg["summaries"])) {
            ThresholdPlan th;
            th.tag = tag;
            const auto traces = cget_tagged_traces(frame, tag);
            th.ntraces = traces.size();
            const auto& summary = frame.trace_summary(tag);
            th.has_summary = !summary.empty();
            if (th.ntraces && th.has_summary) {
                // A tag without an operator reads as null here and leaves replace false, as does
                // any name other than replace_operator.
                const Configuration oper = cfg["summary_operator"][tag];
                const bool replace = !oper.isNull() && oper.asString() == Dravel::replace_operator;
                th.values = Dravel::thresholds(tag, channels_of(traces), summary, replace);
                // This name does not depend on the tag, so two summary tags that both have traces
                // and a summary in one frame end in the error below. If one of them lacks either,
                // the other is written.
                plan.branches.push_back(Dravel::threshold_branch);
            }
            plan.thresholds.push_back(std::move(th));
        }
        const auto frame_masks = frame.masks();
        for (const auto& name : cgetset(cfg["cmmtree"])) {
            auto it = frame_masks.find(name);
            // A mask that this frame lacks is passed over without a message. One that is present
            // but holds no channels still gets its three branches.
            if (it == frame_masks.end()) {
                continue;
            }
            plan.masks.push_back({name, it->second, Dravel::dead_channel_rows(it->second)});
            plan.branches.push_back(Dravel::dead_channel_branch(name));
            plan.branches.push_back(Dravel::dead_begin_branch(name));
            plan.branches.push_back(Dravel::dead_end_branch(name));
        }
        // A second branch of one name could never be read back by name.
        std::set<std::string> seen;
        for (const auto& name : plan.branches) {
            // Two frame tags that share a base name and both have traces are caught here as well.
            if (!seen.insert(name).second) {
                raise<ValueError>("DravelFrameSink: frame %d would write branch \"%s\" twice; "
                                  "only one of the configured tags may give it",
                                  frame.ident(), name);
            }
        }
        return plan;
    }

    // The tree belongs to its directory in the file; an existing one (mode
    // "UPDATE") keeps its entries and gets no run information again.
    TTree& find_or_make_tree(TFile& file, const std::string& fname)
    {
        if (auto* tree = Root::get_optional<TTree>(file, Dravel::writer_tree_path, fname)) {
            return *tree;
        }
        // The directory may exist without the tree, so it is looked up before mkdir is tried.
        auto* dir = Root::get_optional<TDirectory>(file, Dravel::directory_name, fname);
        if (!dir) {
            dir = file.mkdir(Dravel::directory_name);
        }
        if (!dir) {
            raise<IOError>("DravelFrameSink: cannot make directory \"%s\" in output file \"%s\"",
                           Dravel::directory_name, fname);
        }
        // A new TTree attaches to the current directory, which then owns it, so nothing here
        // deletes the tree. The context makes dir current and restores the earlier directory on
        // return.
        TDirectory::TContext here(dir);
        auto* tree = new TTree(Dravel::tree_name, Dravel::tree_title, Dravel::tree_split_level);
        int zero[3] = {0, 0, 0};
        tree->Branch(Dravel::run_branch, &zero[0], (std::string(Dravel::run_branch) + "/I").c_str(),
                     Dravel::scalar_buffer_size);
        tree->Branch(Dravel::subrun_branch, &zero[1],
                     (std::string(Dravel::subrun_branch) + "/I").c_str(),
                     Dravel::scalar_buffer_size);
        tree->Branch(Dravel::event_branch, &zero[2],
                     (std::string(Dravel::event_branch) + "/I").c_str(),
                     Dravel::scalar_buffer_size);
        // Gives the new tree one entry of zeros. EntryWriter then finds one entry and none of the
        // frame's branches, and so adds the first frame's lists to this entry.
        tree->Fill();
        // The branches point at the local array zero, which ends with this function while the tree
        // lives on.
        tree->ResetBranchAddresses();
        return *tree;
    }

    bool is_run_branch(const std::string& name)
    {
        return name == Dravel::run_branch || name == Dravel::subrun_branch ||
               name == Dravel::event_branch;
    }

    // Puts one frame's lists into the tree. A tree that holds none of the
    // frame's branches yet (a new tree, or one another sink's frame went
    // into) gets them as branches of its last entry; otherwise the frame is
    // a new entry, with every branch that it lacks left empty there. Each
    // frame of a job writing in mode "UPDATE" so keeps an entry of its own.
    class EntryWriter {
       public:
        EntryWriter(TTree& tree, const Plan& plan, const std::string& fname)
          : m_tree(tree)
          , m_fname(fname)
          , m_entries(tree.GetEntries())
        {
            // One planned branch that already exists is enough to make the frame a new entry,
            // since that branch has its value for the last entry. With an empty plan m_new_entry
            // stays false and finish does nothing.
            for (const auto& name : plan.branches) {
                m_new_entry = m_new_entry || m_tree.GetBranch(name.c_str());
            }
        }
        // The tree holds addresses into this object's deques while it is being filled, so a copy
        // would not be what the branches read.
        EntryWriter(const EntryWriter&) = delete;
        EntryWriter& operator=(const EntryWriter&) = delete;

        // Attaches value to the named branch, making the branch first if needed, and then fills it
        // at once or leaves that to finish, depending on m_new_entry. The branch reads value
        // through a pointer, so for a new entry value must live until finish returns: a list from
        // make or one in the plan does, a local of the calling function would not.
        template <class T>
        void put(const std::string& name, T& value, int bufsize, int split)
        {
            m_put.insert(name);
            TBranch* branch = m_tree.GetBranch(name.c_str());
            if (!branch) {
                // The earlier entries hold nothing of this branch.
                T& empty = make<T>();
                // A local pointer is enough, as only the fills in this block read through it: bind
                // gives the branch another address before it is filled again.
                T* address = &empty;
                branch = m_tree.Branch(name.c_str(), &address, bufsize, split);
                // The branch has to catch up with the entry this frame goes into. In a tree of 3
                // entries, a new entry needs 3 empty fills here and finish adds the fourth;
                // otherwise 2 are made and the fill below is the third. In a tree just made, with
                // 1 entry, the count is 0.
                const Long64_t before = m_new_entry ? m_entries : m_entries - 1;
                for (Long64_t entry = 0; entry < before; ++entry) {
                    branch->Fill();
                }
            }
            bind(name, &value);
            // Filling the branch alone leaves the tree's own entry count as it is. The address is
            // dropped afterwards because the tree outlives value.
            if (!m_new_entry) {
                branch->Fill();
                m_tree.ResetBranchAddress(branch);
            }
        }

        // A list that lives until the frame's entry is filled.
        template <class T>
        T& make()
        {
            // A deque does not move its elements when it grows at the end, so references handed
            // out earlier stay valid through later calls; a vector would break them. A type other
            // than the first two has to be std::vector<double>, or the last return does not
            // compile.
            if constexpr (std::is_same_v<T, TClonesArray>) {
                return m_arrays.emplace_back(Dravel::waveform_class,
                                             Dravel::waveform_array_capacity);
            }
            else if constexpr (std::is_same_v<T, std::vector<int>>) {
                return m_ints.emplace_back();
            }
            else {
                return m_doubles.emplace_back();
            }
        }

        // Fills the new entry, when the frame is one.
        void finish()
        {
            // Here put has already filled the branches one by one, and filling the tree would add
            // an entry too many.
            if (!m_new_entry) {
                return;
            }
            auto& no_ints = make<std::vector<int>>();
            auto& no_doubles = make<std::vector<double>>();
            auto& no_waveforms = make<TClonesArray>();
            int zero[3] = {0, 0, 0};
            int nzero = 0;
            // Filling the tree fills all its branches, so those the frame did not put need an
            // address as well: the lists share one empty object of each kind, and the run numbers
            // get zeros.
            for (TObject* obj : *m_tree.GetListOfBranches()) {
                const std::string name = obj->GetName();
                if (m_put.count(name)) {
                    continue;
                }
                const std::string cls = static_cast<TBranch*>(obj)->GetClassName();
                // The run numbers are plain integers, so their branches have no class name. The
                // bound on nzero keeps the index inside zero.
                if (is_run_branch(name) && cls.empty() && nzero < 3) {
                    m_tree.SetBranchAddress(name.c_str(), &zero[nzero++]);
                }
                else if (cls == "vector<int>") {
                    bind(name, &no_ints);
                }
                else if (cls == "vector<double>") {
                    bind(name, &no_doubles);
                }
                else if (cls == "TClonesArray") {
                    bind(name, &no_waveforms);
                }
                else {
                    // Raised before the tree is filled, so the entry is not added with a branch
                    // that has nothing set to read from.
                    raise<RuntimeError>("DravelFrameSink: cannot add an entry to %s of output "
                                        "file \"%s\": its branch \"%s\" is of no kind this sink "
                                        "writes",
                                        Dravel::writer_tree_path, m_fname, name);
                }
            }
            m_tree.Fill();
            // zero ends with this function and the lists end with the writer, while the tree still
            // has to be written to the file.
            m_tree.ResetBranchAddresses();
        }

       private:
        // ROOT takes the address of a pointer for an object branch, so the pointer itself needs a
        // place that does not move. std::get picks the deque by its type, one for each kind of
        // list.
        template <class T>
        void bind(const std::string& name, T* object)
        {
            // The branch reads the object through this pointer when filled.
            T** address = &std::get<std::deque<T*>>(m_addresses).emplace_back(object);
            if (m_tree.SetBranchAddress(name.c_str(), address) < 0) {
                raise<RuntimeError>("DravelFrameSink: output file \"%s\" has branch \"%s\" in %s "
                                    "of another type than this sink writes",
                                    m_fname, name, Dravel::writer_tree_path);
            }
        }

        TTree& m_tree;
        std::string m_fname;
        // The count from before this frame; put works out its empty fills from it.
        Long64_t m_entries;
        bool m_new_entry{false};
        // The branches that carry the frame's own data, which finish must not bind to empty lists.
        std::set<std::string> m_put;
        std::tuple<std::deque<std::vector<int>*>, std::deque<std::vector<double>*>,
                   std::deque<TClonesArray*>>
            m_addresses;
        std::deque<std::vector<int>> m_ints;
        std::deque<std::vector<double>> m_doubles;
        std::deque<TClonesArray> m_arrays;
    };

    void write_waveforms(spdlog::logger& log, EntryWriter& tree, const WaveformPlan& wf,
                         int nsamples, int nrebin)
    {
        if (wf.traces.empty()) {
            log.warn("DravelFrameSink: no tagged traces for\"{}\"", wf.tag);
            return;
        }
        log.debug("DravelFrameSink: tag: \"{}\" with {} traces", wf.tag, wf.traces.size());
        auto& channels = tree.make<std::vector<int>>();
        auto& waveforms = tree.make<TClonesArray>();
        // Both lists get their element for trace k in the same pass, so channels and waveforms
        // stay in the same order.
        for (size_t k = 0; k < wf.traces.size(); ++k) {
            channels.push_back(wf.traces[k]->channel());
            Dravel::encode(waveforms, k, *wf.traces[k], nsamples, nrebin);
        }
        log.debug("channelId size: {}", channels.size());
        tree.put(Dravel::channel_branch(wf.base), channels, Dravel::list_buffer_size,
                 Dravel::list_split_level);
        // The array is one entry in one basket. A basket made about as large
        // as the entry is not grown by doubling on the way, each time copied
        // into fresh memory: the cells and a kilobyte a histogram for the rest.
        const double entry_bytes =
            double(wf.traces.size()) *
            ((Dravel::waveform_bins(nsamples, nrebin) + 2) * sizeof(float) + 1024);
        // With 1500 bins and 2560 traces the estimate is 2560 * ((1500 + 2) * 4 + 1024) = 18001920
        // bytes, where the 2 stands for a histogram's underflow and overflow cells. The lower
        // bound keeps small frames at the usual buffer size, and the upper one keeps the value
        // within an int for the cast.
        const int bufsize =
            static_cast<int>(std::clamp(entry_bytes, double(Dravel::waveform_buffer_size), 1e9));
        tree.put(Dravel::waveform_branch(wf.base), waveforms, bufsize,
                 Dravel::waveform_split_level);
    }

    // th is not const because put binds the branch to th.values itself. Traces are tested first,
    // so a tag that lacks both traces and summary is reported as having no traces.
    void write_thresholds(spdlog::logger& log, EntryWriter& tree, ThresholdPlan& th)
    {
        if (!th.ntraces) {
            log.warn("DravelFrameSink: no traces tagged with \"{}\", skipping summary", th.tag);
            return;
        }
        if (!th.has_summary) {
            log.warn("DravelFrameSink: empty summary tagged with \"{}\", skipping summary", th.tag);
            return;
        }
        log.debug("DravelFrameSink: summary tag: \"{}\" with {} traces", th.tag, th.ntraces);
        tree.put(Dravel::threshold_branch, th.values, Dravel::list_buffer_size,
                 Dravel::list_split_level);
    }

    void write_mask(spdlog::logger& log, EntryWriter& tree, MaskPlan& mask)
    {
        log.debug("DravelFrameSink: saving channel mask \"{}\"", mask.name);
        // Each range has a row of its own, so none is lost: several ranges
        // are bookkeeping. A channel without any has no row, and so is lost.
        for (const auto& [channel, ranges] : mask.masks) {
            if (ranges.size() > 1) {
                log.debug("DravelFrameSink: channel mask: {} has >1 dead period [begin, end]",
                          channel);
            }
            else if (ranges.empty()) {
                log.warn("DravelFrameSink: channel mask \"{}\": channel {} has no dead period "
                         "[begin, end] and is not stored",
                         mask.name, channel);
            }
        }
        // A mask without rows still puts its three lists, empty, because make_plan has named their
        // branches.
        tree.put(Dravel::dead_channel_branch(mask.name), mask.rows.channels,
                 Dravel::list_buffer_size, Dravel::list_split_level);
        tree.put(Dravel::dead_begin_branch(mask.name), mask.rows.begins, Dravel::list_buffer_size,
                 Dravel::list_split_level);
        tree.put(Dravel::dead_end_branch(mask.name), mask.rows.ends, Dravel::list_buffer_size,
                 Dravel::list_split_level);
    }

    // Quotes the tags and joins them with commas for the error text in configure: tags a and b
    // come out as "a", "b".
    std::string known_tag_list()
    {
        std::string out;
        for (const auto& tag : Dravel::known_tags()) {
            out += (out.empty() ? "\"" : ", \"") + tag + "\"";
        }
        return out;
    }

}  // namespace

Root::DravelFrameSink::DravelFrameSink()
  : Aux::Logger("DravelFrameSink", "root")
{
}

Configuration Root::DravelFrameSink::default_configuration() const
{
    Configuration cfg;
    cfg["anode"] = "AnodePlane";
    cfg["output_filename"] = "";
    cfg["frames"] = Json::arrayValue;
    cfg["cmmtree"] = Json::arrayValue;
    cfg["root_file_mode"] = "RECREATE";
    // configure refuses 0, so this value has to be given.
    cfg["nsamples"] = 0;
    cfg["nrebin"] = 1;
    cfg["summaries"] = Json::arrayValue;
    cfg["summary_operator"] = Json::objectValue;
    // Null leaves the choice of compression to ROOT.
    cfg["compression"] = Configuration();
    return cfg;
}

// The checks come first and the members are set at the end, so a configuration that fails a check
// leaves the earlier one in force.
void Root::DravelFrameSink::configure(const Configuration& cfg)
{
    if (get<std::string>(cfg, "output_filename", "").empty()) {
        VARNEX_THROW(ValueError(), "Must provide output filename to DravelFrameSink");
    }
    Root::local_output(get<std::string>(cfg, "output_filename", ""), "DravelFrameSink",
                       "output_filename");
    const Root::OutputName name(get<std::string>(cfg, "output_filename", ""), "DravelFrameSink",
                                "output_filename");
    const auto mode = Root::output_mode(cfg, "DravelFrameSink", "root_file_mode", "RECREATE");
    // Called for its error alone; operator() works the value out again for each file it opens.
    Root::compression_setting(cfg, "DravelFrameSink");
    // A list of the wrong kind is named before any missing number is.
    for (const char* key : {"frames", "summaries", "cmmtree"}) {
        require_list(cfg, key);
    }
    const int nsamples = get<int>(cfg, "nsamples", 0);
    if (nsamples == 0) {
        VARNEX_THROW(ValueError(), "nsamples has to be configured");
    }
    if (nsamples < 0) {
        raise<ValueError>("DravelFrameSink: \"nsamples\" must be positive, got %d", nsamples);
    }
    const int nrebin = get<int>(cfg, "nrebin", m_nrebin);
    if (nrebin < 1) {
        raise<ValueError>("DravelFrameSink: \"nrebin\" must be at least 1, got %d", nrebin);
    }
    // A histogram needs at least one bin.
    if (nrebin > nsamples) {
        raise<ValueError>("DravelFrameSink: \"nrebin\" %d exceeds \"nsamples\" %d, which gives "
                          "no histogram bin",
                          nrebin, nsamples);
    }
    for (const auto& tag : cgetset(cfg["frames"])) {
        // Stopping a tag without a base name here lets make_plan build branch names from it
        // without a test of its own.
        if (Dravel::base_name(tag).empty()) {
            raise<ValueError>("DravelFrameSink: \"frames\" tag \"%s\" has no branches; known "
                              "tags are %s",
                              tag, known_tag_list());
        }
    }
    const Configuration& opers = cfg["summary_operator"];
    if (!opers.isNull() && !opers.isObject()) {
        raise<ValueError>("DravelFrameSink: \"summary_operator\" must map tags to operators, "
                          "got %s",
                          compact_text(opers));
    }
    // Only the kind of each operator is tested here; make_plan compares its name with
    // replace_operator.
    for (const auto& tag : opers.isObject() ? opers.getMemberNames() : std::vector<std::string>{}) {
        const Configuration& oper = opers[tag];
        if (!oper.isString()) {
            raise<ValueError>("DravelFrameSink: \"summary_operator\" of \"%s\" must be an "
                              "operator name, got %s",
                              tag, compact_text(oper));
        }
    }

    // Told now rather than at the first frame.
    if (!name.per_frame()) {
        // A name that varies by frame has no single file to test yet. For a fixed name the frame
        // number does not matter, so 0 serves.
        Root::check_replaceable(name.for_frame(0), mode);
    }
    m_anode =
        Root::named_component<IAnodePlane>(cfg, "DravelFrameSink", "anode", "AnodePlane", true);
    m_nsamples = nsamples;
    // operator() takes a null m_cfg as the sign that no configure has succeeded, so this is set
    // only after the checks and the lookup of the anode.
    m_cfg = cfg;
    m_nrebin = nrebin;
}

bool Root::DravelFrameSink::operator()(const IFrame::pointer& frame, IFrame::pointer& out_frame)
{
    // Set before anything can raise, so the caller has the frame even when writing it fails. A
    // null frame, the end of the stream, is passed on too and needs no configuration.
    out_frame = frame;
    if (!frame) {
        log->debug("DravelFrameSink: EOS");
        return true;
    }
    if (m_cfg.isNull()) {
        VARNEX_THROW(RuntimeError(), "DravelFrameSink: called without a successful configure");
    }
    // Declared before the writer, and so destroyed after it: the branches read the thresholds and
    // mask rows directly from the plan.
    Plan plan = make_plan(*frame, m_cfg);

    const std::string fname = OutputName(get<std::string>(m_cfg, "output_filename", ""),
                                         "DravelFrameSink", "output_filename")
                                  .for_frame(frame->ident());
    const std::string mode = output_mode(m_cfg, "DravelFrameSink", "root_file_mode", "RECREATE");
    const Aux::FileReport report;
    log->debug("DravelFrameSink: opening for output: {} with \"{}\"", fname, mode);
    OutputFile out(fname, mode);
    note_frame_output(*log, "DravelFrameSink", fname, frame->ident(), out.replaces());
    TFile& file = out.file();
    // Must come before the tree is made, because a branch takes its compression from the file at
    // the time it is created.
    set_compression(file, compression_setting(m_cfg, "DravelFrameSink"));
    EntryWriter tree(find_or_make_tree(file, fname), plan, fname);
    for (const auto& wf : plan.waveforms) {
        write_waveforms(*log, tree, wf, m_nsamples, m_nrebin);
    }
    for (auto& th : plan.thresholds) {
        write_thresholds(*log, tree, th);
    }
    for (auto& mask : plan.masks) {
        write_mask(*log, tree, mask);
    }
    // Needed after the last put: a frame that makes a new entry has had none of its lists filled
    // into that entry until now.
    tree.finish();

    log->debug("DravelFrameSink: closing output file {}", fname);
    // One cycle of the tree in the file: an updated tree replaces the old one.
    file.Write(nullptr, TObject::kOverwrite);
    // Comes after Write, so an exception raised on the way leaves this function without a commit.
    out.commit();
    report.written(*log, fname);
    return true;
}
