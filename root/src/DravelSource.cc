#include "VarnexRoot/DravelSource.h"
#include "HistogramArray.h"
#include "TaskPool.h"
#include "VarnexRoot/DravelLayout.h"
#include "VarnexRoot/RootFile.h"

#include "VarnexAux/FrameTools.h"
#include "VarnexAux/SimpleFrame.h"
#include "VarnexAux/SimpleTrace.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"

#include <TBranch.h>
#include <TBranchElement.h>
#include <TClass.h>
#include <TClonesArray.h>
#include <TDataType.h>
#include <TFile.h>
#include <TH1.h>
#include <TTree.h>

#include <iterator>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <vector>

VARNEX_FACTORY(DravelSource, Varnex::Root::DravelSource, Varnex::INamed, Varnex::IFrameSource,
               Varnex::IConfigurable)

using namespace Varnex;
namespace Dravel = Varnex::Root::Dravel;

namespace {

    // The tree belongs to the file and goes when the file closes.
    TTree& event_tree(TFile& file, const std::string& fname)
    {
        auto* tree = Root::get_optional<TTree>(file, Dravel::tree_path, fname);
        if (!tree) {
            raise<IOError>("No tree: %s in input file \"%s\"", Dravel::tree_path, fname);
        }
        return *tree;
    }

    // The branches one read binds. Every binding is undone before the
    // buffers it points to go, so the tree never holds a dangling address.
    class Bindings {
       public:
        Bindings(TTree& tree, const std::string& fname)
          : m_tree(tree)
          , m_fname(fname)
        {
            // One entry is read once: a read-ahead cache would only hold a
            // second copy of the waveforms.
            m_tree.SetCacheSize(0);
        }
        ~Bindings() { m_tree.ResetBranchAddresses(); }
        Bindings(const Bindings&) = delete;
        Bindings& operator=(const Bindings&) = delete;

        bool has(const std::string& name) const
        {
            return !name.empty() && m_tree.GetBranch(name.c_str()) != nullptr;
        }

        // ROOT refuses an address of the wrong type rather than write past
        // it, with an error line of its own; the type is compared first, so
        // that a branch of another type, or a missing one, gives one error,
        // naming both.
        template <class T>
        void bind(const std::string& name, T* address, const char* type)
        {
            m_branches.push_back(&check(name, address, type));
        }

        // The branch, bound to address once its type is checked, for the
        // caller to read.
        template <class T>
        TBranch& check(const std::string& name, T* address, const char* type)
        {
            if (!has(name)) {
                raise<IOError>("input file \"%s\": %s has no branch \"%s\"", m_fname,
                               Dravel::tree_path, name);
            }
            TBranch* branch = m_tree.GetBranch(name.c_str());
            const std::string held = held_type<T>(*branch);
            if (!held.empty() || m_tree.SetBranchAddress(name.c_str(), address) < 0) {
                raise<IOError>("input file \"%s\": branch \"%s\" of %s does not hold %s%s",
                               m_fname, name, Dravel::tree_path, type,
                               held.empty() ? "" : " (it holds " + held + ")");
            }
            // An object branch deletes the object at its address before each
            // read unless told not to; ours live in the buffers.
            branch->SetAutoDelete(false);
            return *branch;
        }

        // Reads the entry of each bound branch only: the tree's other
        // branches may hold whole frames that this read has no use for.
        // Gives the bytes read, or -1 when some bound branch read none.
        long read(Long64_t entry)
        {
            long total = 0;
            for (TBranch* branch : m_branches) {
                const int nbytes = Root::read_entry(*branch, entry, m_fname);
                if (nbytes <= 0) {
                    return -1;
                }
                total += nbytes;
            }
            return total;
        }

        long read_or_throw(Long64_t entry)
        {
            const long nbytes = read(entry);
            if (nbytes < 0) {
                raise<RuntimeError>("Failed loading entry! (entry %d of %s in input file \"%s\")",
                                    entry, Dravel::tree_path, m_fname);
            }
            // The objects are made; their serialised form is not needed again.
            for (TBranch* branch : m_branches) {
                branch->DropBaskets("all");
            }
            return nbytes;
        }

        bool empty() const { return m_branches.empty(); }

       private:
        // What the branch holds when that is not a T (a pointer type
        // standing for the class it points to), or "" when it is.
        template <class T>
        static std::string held_type(TBranch& branch)
        {
            TClass* cls = nullptr;
            EDataType type = kOther_t;
            if (branch.GetExpectedType(cls, type) != 0) {
                return "a type ROOT cannot tell";
            }
            if constexpr (std::is_pointer_v<T>) {
                if (cls && cls == TClass::GetClass(typeid(std::remove_pointer_t<T>))) {
                    return {};
                }
            }
            else if (!cls && type == TDataType::GetType(typeid(T))) {
                return {};
            }
            if (cls) {
                return cls->GetName();
            }
            TDataType* data = TDataType::GetDataType(type);
            return data ? data->GetName() : "a type ROOT cannot tell";
        }

        TTree& m_tree;
        std::string m_fname;
        std::vector<TBranch*> m_branches;
    };

    // Buffers of one signal kind, bound by address; not to be moved while bound.
    struct WaveformBuffers {
        std::vector<int> channels;
        std::vector<int>* channels_address{&channels};
        // No element class yet: the file says which TH1 its array holds.
        TClonesArray waveforms;
        TClonesArray* waveforms_address{&waveforms};
        std::vector<double> thresholds;
        std::vector<double>* thresholds_address{&thresholds};

        // A split array branch fills the elements member by member into an
        // array that must already be of their class; an unsplit one reads
        // the class name with the array. ROOT crashes reading a split
        // branch into an array without an element class.
        void hold_elements_of(TBranchElement& branch, const std::string& fname)
        {
            const std::string name = branch.GetClonesName();
            if (name.empty()) {
                return;
            }
            TClass* cls = TClass::GetClass(name.c_str());
            if (!cls || !cls->InheritsFrom(TH1::Class())) {
                raise<IOError>("input file \"%s\": branch \"%s\" of %s holds %s, not "
                               "histograms",
                               fname, branch.GetName(), Dravel::tree_path, name);
            }
            waveforms.SetClass(cls);
        }
    };

    struct DeadChannelBuffers {
        Dravel::DeadChannelRows rows;
        std::vector<int>* channels_address{&rows.channels};
        std::vector<int>* begins_address{&rows.begins};
        std::vector<int>* ends_address{&rows.ends};
    };

    struct RunInfo {
        int run{0}, subrun{0}, event{0};
    };

    // What the histogram's bins held, from its samples.
    double signal_integral(const ITrace::ChargeSequence& samples)
    {
        double sum = 0;
        for (float q : samples) {
            sum += q;
        }
        return sum;
    }

    std::string string_at(const Configuration& array, unsigned index)
    {
        return array.isArray() && index < array.size() ? array[index].asString() : std::string();
    }

    // A list element of another kind would be read as its text or fail on
    // the read; an empty base name or tag names no branch and no traces.
    void check_names(const Configuration& cfg, const char* key, bool empty_ok)
    {
        const Configuration& list = cfg[key];
        if (list.isNull()) {
            return;
        }
        if (!list.isArray()) {
            raise<ValueError>("DravelSource: \"%s\" must be a list of names, got %s", key,
                              compact_text(list));
        }
        for (const auto& name : list) {
            if (!name.isString() || (!empty_ok && name.asString().empty())) {
                raise<ValueError>("DravelSource: \"%s\" must list %snames, got %s", key,
                                  empty_ok ? "" : "non-empty ", compact_text(name));
            }
        }
    }

}  // namespace

Root::DravelSource::DravelSource()
  : Aux::Logger("DravelSource", "root")
{
}

Configuration Root::DravelSource::default_configuration() const
{
    Configuration cfg;
    cfg["filename"] = "";
    cfg["entry"] = 0;
    cfg["in_branch_base_names"].append("raw");
    cfg["out_trace_tags"].append("orig");
    cfg["in_branch_thresholds"].append("");
    cfg["time_scale"] = 4;
    return cfg;
}

void Root::DravelSource::configure(const Configuration& cfg)
{
    if (get<std::string>(cfg, "filename", "").empty()) {
        VARNEX_THROW(ValueError(),
                     "DravelSource: must supply input \"filename\" configuration item.");
    }
    // Each histogram bin expands into time_scale samples, each divided by it.
    const int time_scale = get<int>(cfg, "time_scale", 4);
    if (time_scale < 1) {
        raise<ValueError>("DravelSource: \"time_scale\" must be at least 1, got %d", time_scale);
    }
    const int entry = get<int>(cfg, "entry", 0);
    if (entry < 0) {
        raise<ValueError>("DravelSource: \"entry\" must not be negative, got %d", entry);
    }
    check_names(cfg, "in_branch_base_names", false);
    check_names(cfg, "out_trace_tags", false);
    check_names(cfg, "in_branch_thresholds", true);
    m_cfg = cfg;
}

bool Root::DravelSource::operator()(IFrame::pointer& out)
{
    out = nullptr;
    ++m_calls;
    if (m_calls > 2) {
        SPDLOG_LOGGER_DEBUG(log, "past EOS at call={}", m_calls - 1);
        return false;
    }
    if (m_calls == 2) {
        SPDLOG_LOGGER_DEBUG(log, "EOS at call={}", m_calls - 1);
        return true;
    }

    const std::string fname = get<std::string>(m_cfg, "filename", "");
    const unsigned entry = m_cfg["entry"].isNull() ? 0u : m_cfg["entry"].asUInt();
    const int time_scale = get<int>(m_cfg, "time_scale", 4);
    RunInfo info;
    {
        auto file = open_file(fname, "READ");
        TTree& tree = event_tree(*file, fname);
        Bindings bindings(tree, fname);
        bindings.bind(Dravel::event_branch, &info.event, "an int");
        bindings.bind(Dravel::run_branch, &info.run, "an int");
        bindings.bind(Dravel::subrun_branch, &info.subrun, "an int");
        if (entry >= tree.GetEntries()) {
            raise<ValueError>("entry number out of range: entry %d, %s in input file \"%s\" has %d",
                              entry, Dravel::tree_path, fname, tree.GetEntries());
        }
        // A header that cannot be read would give the frame a made-up ident.
        const long nbytes = bindings.read_or_throw(entry);
        SPDLOG_LOGGER_DEBUG(
            log, "frame_ident:{} size:{} runNo:{}, subrunNo:{}, eventNo:{}, time_scale:{}, ent:{}",
            info.event, nbytes, info.run, info.subrun, info.event, time_scale, entry);
    }

    const Configuration bases = m_cfg["in_branch_base_names"];
    const Configuration tags = m_cfg["out_trace_tags"];
    if (bases.size() != tags.size()) {
        VARNEX_THROW(ValueError(), "#in_branch_base_names != #out_trace_tags");
    }
    // With ROOT's threads on, the signal kinds are read side by side, each
    // into a part of its own; the parts join the frame in configuration
    // order, as a read of one kind after another makes it.
    struct Part {
        ITrace::vector traces;
        tagged_indices_t indices;
        tagged_thresholds_t thresholds;
    };
    std::vector<Part> parts(bases.size());
    Root::on_pool(parts.size(), [&](size_t slot) {
        const unsigned i = slot;
        Part& part = parts[i];
        read_traces(part.traces, part.indices, part.thresholds, fname, bases[i].asString(),
                    string_at(m_cfg["in_branch_thresholds"], i), tags[i].asString(), entry,
                    time_scale);
    });
    ITrace::vector traces;
    tagged_indices_t indices;
    tagged_thresholds_t thresholds;
    for (Part& part : parts) {
        for (const auto& [tag, list] : part.indices) {
            auto& into = indices[tag];
            for (const auto index : list) {
                into.push_back(traces.size() + index);
            }
        }
        for (const auto& [tag, list] : part.thresholds) {
            auto& into = thresholds[tag];
            into.insert(into.end(), list.begin(), list.end());
        }
        traces.insert(traces.end(), std::make_move_iterator(part.traces.begin()),
                      std::make_move_iterator(part.traces.end()));
        part = Part{};
    }
    Waveform::ChannelMaskMap cmm;
    read_cmm(cmm, fname, entry);

    auto frame = std::make_shared<Aux::SimpleFrame>(info.event, 0.0, traces, 500.0, cmm);
    for (const auto& [tag, tagged] : indices) {
        frame->tag_traces(tag, tagged, thresholds[tag]);
    }
    out = frame;
    SPDLOG_LOGGER_DEBUG(log, "output: {}", Aux::taginfo(out));
    return true;
}

bool Root::DravelSource::read_traces(ITrace::vector& all_traces, tagged_indices_t& tagged_traces,
                                     tagged_thresholds_t& tagged_threshold,
                                     const std::string& fname, const std::string& br_name,
                                     const std::string& br_name_threshold,
                                     const std::string& frametag, unsigned entry, int time_scale)
{
    auto file = open_file(fname, "READ");
    TTree& tree = event_tree(*file, fname);
    WaveformBuffers buffers;
    Bindings bindings(tree, fname);
    const bool has_thresholds = bindings.has(br_name_threshold);
    bindings.bind(Dravel::channel_branch(br_name), &buffers.channels_address, "a vector<int>");
    const std::string wf_name = Dravel::waveform_branch(br_name);
    if (auto* branch = dynamic_cast<TBranchElement*>(tree.GetBranch(wf_name.c_str()))) {
        buffers.hold_elements_of(*branch, fname);
    }
    TBranch& wf = bindings.check(wf_name, &buffers.waveforms_address, "a TClonesArray");
    // Read by hand where it can be, so that ROOT never holds the whole
    // entry in three forms at once; otherwise by ROOT.
    const auto array = Root::HistogramArray::open(wf, entry, fname);
    if (!array) {
        bindings.bind(wf_name, &buffers.waveforms_address, "a TClonesArray");
    }
    if (has_thresholds) {
        bindings.bind(br_name_threshold, &buffers.thresholds_address, "a vector<double>");
    }
    bindings.read_or_throw(entry);

    const auto& channels = buffers.channels;
    TClonesArray& waveforms = buffers.waveforms;
    const size_t nchannels = channels.size();
    const int nwaveforms = array ? array->size() : waveforms.GetEntriesFast();
    SPDLOG_LOGGER_DEBUG(log, "loading frame \"{}\", nchannels={}, thresholds={}, ticks={}",
                        frametag, nchannels, buffers.thresholds.size(), nwaveforms);
    if (nchannels != static_cast<size_t>(nwaveforms) ||
        (has_thresholds && nchannels != buffers.thresholds.size())) {
        raise<RuntimeError>("nchannels != channel_threshold->size() || nchannels != "
                            "esignal->GetSize() (%s: %d channels, %d histograms, %d thresholds; "
                            "entry %d in input file \"%s\")",
                            br_name, nchannels, nwaveforms, buffers.thresholds.size(), entry,
                            fname);
    }

    // Each histogram's trace in its slot, as the array may be decoded on
    // several threads at once; an empty slot stays null.
    std::vector<ITrace::pointer> slots(nwaveforms);
    auto decode = [&](int k, const TH1& hist, const Root::ArrayCells& cells) {
        ITrace::ChargeSequence samples;
        if (cells.width) {
            Root::check_cells(hist, cells.count, fname);
            samples = Dravel::decode(cells.bytes, cells.width, hist.GetNbinsX(), time_scale);
        }
        else {
            Root::check_cells(hist, fname);
            samples = Dravel::decode(hist, time_scale);
        }
        slots[k] = std::make_shared<Aux::SimpleTrace>(channels[k], 0, std::move(samples));
    };
    auto log_first = [&] {
        if (nwaveforms > 0 && slots[0]) {
            SPDLOG_LOGGER_DEBUG(log, "branch {} channel number: {}, signal integral: {}", br_name,
                                channels[0], signal_integral(slots[0]->charge()));
        }
    };
    try {
        if (array) {
            array->visit(decode);
        }
        for (int k = 0; !array && k < nwaveforms; ++k) {
            if (const auto* hist = dynamic_cast<const TH1*>(waveforms.UncheckedAt(k))) {
                decode(k, *hist, {});
                // Each histogram goes once decoded, so the frame's samples and
                // the file's histograms are never all in memory at once.
                waveforms.RemoveAt(k);
            }
        }
    }
    catch (...) {
        // What a read one histogram after another has said before it fails.
        log_first();
        throw;
    }
    log_first();

    auto& indices = tagged_traces[frametag];
    for (int k = 0; k < nwaveforms; ++k) {
        if (!slots[k]) {
            continue;
        }
        indices.push_back(all_traces.size());
        all_traces.push_back(std::move(slots[k]));
        if (has_thresholds) {
            tagged_threshold[frametag].push_back(
                Dravel::read_threshold(buffers.thresholds[k], time_scale));
        }
    }
    // A signal kind that gave no trace gives no tag.
    if (indices.empty()) {
        tagged_traces.erase(frametag);
    }
    return true;
}

bool Root::DravelSource::read_cmm(Waveform::ChannelMaskMap& cmm, const std::string& fname,
                                  unsigned entry)
{
    auto file = open_file(fname, "READ");
    TTree& tree = event_tree(*file, fname);
    DeadChannelBuffers buffers;
    Bindings bindings(tree, fname);
    // Files without dead channels have none of these lists.
    const std::string mask = Dravel::dead_mask_name;
    const std::pair<std::string, std::vector<int>**> lists[] = {
        {Dravel::dead_channel_branch(mask), &buffers.channels_address},
        {Dravel::dead_begin_branch(mask), &buffers.begins_address},
        {Dravel::dead_end_branch(mask), &buffers.ends_address},
    };
    for (const auto& [name, address] : lists) {
        if (bindings.has(name)) {
            bindings.bind(name, address, "a vector<int>");
        }
    }
    if (!bindings.empty()) {
        bindings.read_or_throw(entry);
    }
    const auto& rows = buffers.rows;
    if (rows.begins.size() != rows.channels.size() || rows.ends.size() != rows.channels.size()) {
        raise<RuntimeError>("Length doesn't match (%s %d, %s %d, %s %d rows; entry %d in input "
                            "file \"%s\")",
                            lists[0].first, rows.channels.size(), lists[1].first,
                            rows.begins.size(), lists[2].first, rows.ends.size(), entry, fname);
    }
    Dravel::add_dead_channels(rows, cmm);
    return true;
}
