#include "VarnexRoot/LumrixSink.h"
#include "CompressionSetting.h"
#include "OutputFile.h"
#include "OutputName.h"
#include "Settings.h"
#include "VarnexRoot/DravelLayout.h"
#include "VarnexRoot/RootFile.h"

#include "VarnexAux/FileReport.h"
#include "VarnexAux/FrameTools.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Outputs.h"
#include "VarnexUtil/Raise.h"

#include <TBranchElement.h>
#include <TBranchObject.h>
#include <TClass.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH1.h>
#include <TH1F.h>
#include <TH2F.h>
#include <TKey.h>
#include <TLeaf.h>
#include <TStreamerElement.h>
#include <TTree.h>
#include <TVirtualCollectionProxy.h>
#include <TVirtualStreamerInfo.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

VARNEX_FACTORY(LumrixSink, Varnex::Root::LumrixSink, Varnex::IFrameFilter, Varnex::IConfigurable)

using namespace Varnex;
namespace Lumrix = Varnex::Root::Lumrix;
namespace Dravel = Varnex::Root::Dravel;

namespace {

    using string_set_t = std::set<std::string>;

    // Each element as a string, each once. The order of the set is fixed,
    // so that the order of objects in the file is too.
    string_set_t getset(const Configuration& cfg, const std::string& key)
    {
        string_set_t out;
        for (const auto& value : cfg[key]) {
            out.insert(value.asString());
        }
        return out;
    }

    // A list of names, none empty: each names a tag or an object of a file.
    void check_string_list(const Configuration& cfg, const std::string& key)
    {
        const Configuration& list = cfg[key];
        const bool ok = list.isNull() ||
                        (list.isArray() && std::all_of(list.begin(), list.end(), [](const auto& v) {
                             return v.isString() && !v.asString().empty();
                         }));
        if (!ok) {
            raise<ValueError>("LumrixSink: \"%s\" must be a list of non-empty names, got %s", key,
                              compact_text(list));
        }
    }

    // [mask name, tree name] pairs; a later pair of a mask replaces an earlier one.
    std::map<std::string, std::string> mask_trees(const Configuration& cmmtree)
    {
        std::map<std::string, std::string> out;
        for (const auto& pair : cmmtree) {
            out[pair[0].asString()] = pair[1].asString();
        }
        return out;
    }

    void check_mask_trees(const Configuration& cmmtree)
    {
        auto good = [](const Configuration& pair) {
            return pair.isArray() && pair.size() == 2 && pair[0].isString() && pair[1].isString() &&
                   !pair[1].asString().empty();
        };
        if (!cmmtree.isNull() &&
            !(cmmtree.isArray() && std::all_of(cmmtree.begin(), cmmtree.end(), good))) {
            raise<ValueError>("LumrixSink: \"cmmtree\" must be a list of [mask name, tree name] "
                              "pairs of strings, the tree name not empty");
        }
    }

    // ROOT reads any other option as "READ" and then writes nothing; "NEW"
    // and "CREATE" refuse the file that configure has made.
    bool writable_mode(std::string mode)
    {
        std::transform(mode.begin(), mode.end(), mode.begin(), ::toupper);
        return mode == "RECREATE" || mode == "UPDATE";
    }

    // Without trace tags, the traces of the empty tag; a frame that tags
    // none with it means all of its traces.
    ITrace::vector untagged_traces(const IFrame::pointer& frame)
    {
        ITrace::vector traces = Aux::tagged_traces(frame, "");
        if (traces.empty()) {
            traces = *frame->traces();
        }
        return traces;
    }

    std::string json_text(const Configuration& value)
    {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return Json::writeString(builder, value);
    }

    // A run-information value that its branch does not hold as given: text
    // around a string's integer, a real stored as an int, a real that a
    // float rounds. Said once, at configure.
    void warn_lossy_runinfo(const Configuration& truncfg, const Lumrix::RunInfo& info,
                            spdlog::logger& log)
    {
        for (const auto& rv : info.values) {
            const Configuration& value = truncfg[rv.name];
            std::string stored;
            if (rv.is_float) {
                const std::string shown = fmt::format("{}", rv.fval);
                if (std::strtod(shown.c_str(), nullptr) != value.asDouble()) {
                    stored = "the float " + shown;
                }
            }
            else if (value.isString() ? value.asString() != std::to_string(rv.ival)
                                      : value.type() == Json::realValue) {
                stored = "the int " + std::to_string(rv.ival);
            }
            if (!stored.empty()) {
                log.warn("LumrixSink: run information \"{}\" is {}, but its branch holds {}",
                         rv.name, json_text(value), stored);
            }
        }
    }

    struct TagHists {
        std::string tag;
        std::array<ITrace::vector, Lumrix::nplanes> byplane;
        std::array<Binning, Lumrix::nplanes + 1> bins;
    };

    // Splits traces by plane; binnings 0-2 are the planes' channels, 3 the
    // common tick window. An empty list leaves its binning all zero.
    std::array<Binning, 4> collate_byplane(const ITrace::vector& traces, const IAnodePlane& anode,
                                           std::array<ITrace::vector, 3>& byplane,
                                           spdlog::logger& log)
    {
        std::array<std::vector<int>, 4> uvwt;
        for (const auto& trace : traces) {
            const int ch = trace->channel();
            const int plane = anode.planeid(ch).index();
            if (plane < 0 || plane >= Lumrix::nplanes) {
                VARNEX_THROW(RuntimeError(), "Illegal wpid");
            }
            uvwt[plane].push_back(ch);
            byplane[plane].push_back(trace);
            uvwt[3].push_back(trace->tbin());
            uvwt[3].push_back(trace->tbin() + static_cast<int>(trace->charge().size()));
        }
        std::array<Binning, 4> bins;
        for (int ind = 0; ind < 4; ++ind) {
            if (uvwt[ind].empty()) {
                log.debug("[qex] plane: {} has not traces.", ind);
                continue;
            }
            const auto [lo, hi] = std::minmax_element(uvwt[ind].begin(), uvwt[ind].end());
            bins[ind] =
                ind == 3 ? Lumrix::tick_binning(*lo, *hi) : Lumrix::channel_binning(*lo, *hi);
        }
        return bins;
    }

    struct SummaryHists {
        std::string tag;
        bool replace{true};
        std::array<std::vector<std::pair<int, double>>, Lumrix::nplanes> byplane;
    };

    struct MaskTree {
        std::string name;
        std::vector<Lumrix::MaskRow> rows;
    };

    // Everything one frame writes, gathered before the file is opened.
    struct FrameOutput {
        std::vector<TagHists> frames;
        std::vector<SummaryHists> summaries;
        std::vector<MaskTree> masks;
    };

    FrameOutput plan_frame(const IFrame::pointer& frame, const Configuration& cfg,
                           const IAnodePlane& anode, const Log::logptr_t& log)
    {
        FrameOutput plan;
        for (const auto& tag : getset(cfg, "frames")) {
            ITrace::vector traces;
            if (get<bool>(cfg, "trace_has_tag", true)) {
                traces = Aux::tagged_traces(frame, tag);
            }
            else {
                log->debug("LumrixSink: set desired trace tag to \"\" as cfg::trace_has_tag=false");
                traces = untagged_traces(frame);
            }
            if (traces.empty()) {
                log->warn("LumrixSink: no tagged traces for \"{}\"", tag);
                continue;
            }
            log->debug("LumrixSink: tag: \"{}\" with {} traces", tag, traces.size());
            TagHists th;
            th.tag = tag;
            th.bins = collate_byplane(traces, anode, th.byplane, *log);
            plan.frames.push_back(std::move(th));
        }

        for (const auto& tag : getset(cfg, "summaries")) {
            const ITrace::vector traces = Aux::tagged_traces(frame, tag);
            if (traces.empty()) {
                log->warn("LumrixSink: no traces tagged with \"{}\", skipping summary", tag);
                continue;
            }
            const auto& summary = frame->trace_summary(tag);
            if (summary.empty()) {
                log->warn("LumrixSink: empty summary tagged with \"{}\", skipping "
                          "summary",
                          tag);
                continue;
            }
            if (summary.size() < traces.size()) {
                raise<ValueError>("LumrixSink: summary tagged with \"%s\" holds %d values for %d "
                                  "traces",
                                  tag, summary.size(), traces.size());
            }
            SummaryHists sh;
            sh.tag = tag;
            const auto op =
                get<std::string>(cfg["summary_operator"], tag, Lumrix::replace_operator);
            sh.replace = op == Lumrix::replace_operator;
            log->debug("LumrixSink: saving summaries tagged with \"{}\" into per-plane hists", tag);
            for (size_t ind = 0; ind < traces.size(); ++ind) {
                const int ch = traces[ind]->channel();
                const int plane = anode.planeid(ch).index();
                if (plane < 0 || plane >= Lumrix::nplanes) {
                    VARNEX_THROW(RuntimeError(), "Illegal wpid");
                }
                sh.byplane[plane].emplace_back(ch, summary[ind]);
            }
            plan.summaries.push_back(std::move(sh));
        }

        const auto trees = mask_trees(cfg["cmmtree"]);
        for (const auto& [mask, channels] : frame->masks()) {
            auto it = trees.find(mask);
            if (it == trees.end()) {
                log->warn("LumrixSink: found channel mask \"{}\", but no tree configured "
                          "to accept it",
                          mask);
                continue;
            }
            log->debug("LumrixSink: saving channel mask \"{}\" to tree \"{}\"", mask, it->second);
            MaskTree mt{it->second, {}};
            for (const auto& [ch, ranges] : channels) {
                const int plane = anode.planeid(ch).index();
                for (const auto& range : ranges) {
                    mt.rows.push_back({ch, plane, range.first, range.second});
                }
            }
            plan.masks.push_back(std::move(mt));
        }
        return plan;
    }

    // Histograms are written the moment they are filled and freed: a frame
    // histogram and a summary of one tag share a name, and a directory
    // holding both in memory would drop the first. Trees stay with the file,
    // which writes them at the end. Returns the bytes written.
    int write_frame(TFile& file, const FrameOutput& plan, int nrebin, const Log::logptr_t& log)
    {
        int nbytes = 0;
        for (const auto& th : plan.frames) {
            const Binning& ticks = th.bins[3];
            for (int plane = 0; plane < Lumrix::nplanes; ++plane) {
                if (th.byplane[plane].empty()) {
                    continue;
                }
                const Binning& chans = th.bins[plane];
                std::stringstream line;
                line << "LumrixSink:"
                     << " cbin:" << chans.nbins() << "[" << chans.min() << "," << chans.max() << "]"
                     << " tbin:" << ticks.nbins() << "[" << ticks.min() << "," << ticks.max()
                     << "]";
                log->debug(line.str());
                std::unique_ptr<TH2F> hist(
                    Lumrix::make_frame_hist(nullptr, Lumrix::hist_name(plane, th.tag),
                                            th.byplane[plane], chans, ticks, nrebin));
                nbytes += file.WriteTObject(hist.get());
            }
        }
        for (const auto& sh : plan.summaries) {
            for (int plane = 0; plane < Lumrix::nplanes; ++plane) {
                if (!sh.byplane[plane].empty()) {
                    std::unique_ptr<TH1F> hist(Lumrix::make_summary_hist(
                        nullptr, Lumrix::hist_name(plane, sh.tag), sh.byplane[plane], sh.replace));
                    nbytes += file.WriteTObject(hist.get());
                }
            }
        }
        for (const auto& mt : plan.masks) {
            Lumrix::make_mask_tree(file, mt.name, mt.rows);
        }
        return nbytes;
    }

    // Binds the run-information branches of the Dravel event tree to slots
    // that live as long as the binding.
    class RunNumberBranches {
       public:
        RunNumberBranches(TTree& tree, const std::string& fname)
          : m_tree(tree)
        {
            m_tree.SetBranchStatus("*", false);
            bind(Dravel::event_branch, m_event, fname);
            bind(Dravel::run_branch, m_run, fname);
            bind(Dravel::subrun_branch, m_subrun, fname);
        }
        // The tree stays in the input's memory, where a copy would take
        // only the branches left on.
        ~RunNumberBranches()
        {
            m_tree.ResetBranchAddresses();
            m_tree.SetBranchStatus("*", true);
        }
        RunNumberBranches(const RunNumberBranches&) = delete;
        RunNumberBranches& operator=(const RunNumberBranches&) = delete;

        int m_event{0}, m_run{0}, m_subrun{0};

       private:
        void bind(const char* name, int& slot, const std::string& fname)
        {
            TBranch* branch = m_tree.GetBranch(name);
            TLeaf* leaf = branch ? branch->GetLeaf(name) : nullptr;
            if (!leaf || std::string(leaf->GetTypeName()) != "Int_t") {
                raise<IOError>("LumrixSink: \"%s\" in input file %s has no int branch \"%s\"",
                               Dravel::tree_path, fname, name);
            }
            m_tree.SetBranchStatus(name, true);
            m_tree.SetBranchAddress(name, &slot);
        }
        TTree& m_tree;
    };

    // The run and sub-run numbers of the input's event frame_number; none
    // when the input has no Dravel event tree.
    std::optional<std::pair<int, int>> lookup_run_numbers(TFile& input, int frame_number,
                                                          const Log::logptr_t& log)
    {
        // Owned by the input file.
        auto* tree = Root::get_optional<TTree>(input, Dravel::tree_path, input.GetName());
        if (!tree) {
            log->warn("LumrixSink: runinfo: no tree: /Event/Sim in input file {}", input.GetName());
            return std::nullopt;
        }
        RunNumberBranches bound(*tree, input.GetName());
        // The event numbers alone are read until the event is found; the
        // run numbers of that event only.
        auto read = [&](const char* name, Long64_t entry) {
            // An unreadable entry is no proof that the event is absent.
            if (Root::read_entry(*tree->GetBranch(name), entry, input.GetName()) <= 0) {
                raise<IOError>("LumrixSink: cannot read entry %d of %s in input file %s", entry,
                               Dravel::tree_path, input.GetName());
            }
        };
        const Long64_t n = tree->GetEntries();
        for (Long64_t entry = 0; entry < n; ++entry) {
            read(Dravel::event_branch, entry);
            if (bound.m_event == frame_number) {
                read(Dravel::run_branch, entry);
                read(Dravel::subrun_branch, entry);
                return std::make_pair(bound.m_run, bound.m_subrun);
            }
        }
        raise<ValueError>("LumrixSink: event number out of range! (no event %d in %s of input "
                          "file %s)",
                          frame_number, Dravel::tree_path, input.GetName());
    }

    // The key of a name as TDirectory::Get takes it, "dir/sub/name" with an
    // optional ";cycle", found without reading the object; null when absent.
    TKey* find_key(TDirectory& top, const std::string& path, const std::string& fname)
    {
        TDirectory* dir = &top;
        std::string name = path;
        const auto slash = path.rfind('/');
        if (slash != std::string::npos) {
            // Owned by the file, as every directory read from it.
            dir = Root::get_optional<TDirectory>(top, path.substr(0, slash), fname);
            name = path.substr(slash + 1);
        }
        if (!dir) {
            return nullptr;
        }
        const auto semi = name.rfind(';');
        if (semi == std::string::npos) {
            return dir->GetKey(name.c_str());
        }
        int cycle = 0;
        try {
            cycle = std::stoi(name.substr(semi + 1));
        }
        catch (const std::logic_error&) {
            return nullptr;
        }
        name.resize(semi);
        // That cycle only, as Get takes it: GetKey would give an older one
        // in place of a cycle that is gone.
        for (TObject* obj : *dir->GetListOfKeys()) {
            auto* key = static_cast<TKey*>(obj);
            if (name == key->GetName() && key->GetCycle() == cycle) {
                return key;
            }
        }
        return nullptr;
    }

    // The first collection that a class holds, itself or through its bases
    // and members, which ROOT emulates without a dictionary; "" when none.
    std::string emulated_collection(TClass* cls, std::set<TClass*>& seen)
    {
        if (!cls || !seen.insert(cls).second) {
            return {};
        }
        if (TVirtualCollectionProxy* proxy = cls->GetCollectionProxy()) {
            if (!cls->IsLoaded()) {
                return cls->GetName();
            }
            return emulated_collection(proxy->GetValueClass(), seen);
        }
        if (cls->IsLoaded()) {
            // Compiled code streams it, and its members are compiled too.
            return {};
        }
        TVirtualStreamerInfo* info = cls->GetStreamerInfo();
        if (!info) {
            return {};
        }
        for (TObject* obj : *info->GetElements()) {
            auto* element = static_cast<TStreamerElement*>(obj);
            std::string found = emulated_collection(element->GetClassPointer(), seen);
            if (!found.empty()) {
                return found;
            }
        }
        return {};
    }

    // Why ROOT cannot copy a tree, or "" when it can: a copy sets up every
    // branch for streaming, and ROOT aborts the process when that meets a
    // collection it emulates without a dictionary.
    std::string uncopyable_branch(TTree& tree)
    {
        std::vector<TBranch*> branches;
        for (TObject* obj : *tree.GetListOfBranches()) {
            branches.push_back(static_cast<TBranch*>(obj));
        }
        std::set<TClass*> seen;
        while (!branches.empty()) {
            TBranch* branch = branches.back();
            branches.pop_back();
            for (TObject* obj : *branch->GetListOfBranches()) {
                branches.push_back(static_cast<TBranch*>(obj));
            }
            auto* element = dynamic_cast<TBranchElement*>(branch);
            if (!element) {
                continue;
            }
            for (const char* cname : {element->GetClassName(), element->GetClonesName()}) {
                if (!cname || !*cname) {
                    continue;
                }
                TClass* cls = TClass::GetClass(cname);
                if (!cls) {
                    return std::string("ROOT knows no class ") + cname + " of branch \"" +
                           branch->GetName() + "\"";
                }
                const std::string found = emulated_collection(cls, seen);
                if (!found.empty()) {
                    return std::string("branch \"") + branch->GetName() + "\" holds a collection " +
                           found + " that ROOT has no dictionary for";
                }
            }
        }
        return {};
    }

}  // namespace

Root::LumrixSink::LumrixSink()
  : m_log(Log::logger("lumrix"))
{
}

Configuration Root::LumrixSink::default_configuration() const
{
    Configuration cfg;
    cfg["anode"] = "AnodePlane";
    cfg["input_filename"] = "";
    cfg["shunt"] = Configuration(Json::arrayValue);
    cfg["output_filename"] = "";
    cfg["frames"] = Configuration(Json::arrayValue);
    cfg["trace_has_tag"] = true;
    cfg["cmmtree"] = Configuration(Json::arrayValue);
    cfg["root_file_mode"] = "RECREATE";
    cfg["runinfo"] = Configuration();
    cfg["nrebin"] = 1;
    cfg["summaries"] = Configuration(Json::arrayValue);
    cfg["summary_operator"] = Configuration(Json::objectValue);
    cfg["compression"] = Configuration();
    return cfg;
}

void Root::LumrixSink::configure(const Configuration& cfg)
{
    // A list of the wrong kind is named before what it would be used for.
    for (const char* key : {"frames", "summaries", "shunt"}) {
        check_string_list(cfg, key);
    }
    const auto input = get<std::string>(cfg, "input_filename", "");
    if (input.empty() && !cfg["shunt"].empty()) {
        m_log->error("LumrixSink: asked to shunt but not given input file name");
        raise<ValueError>("LumrixSink: must provide input filename to shunt objects to output");
    }
    const auto output = get<std::string>(cfg, "output_filename", "");
    if (output.empty()) {
        raise<ValueError>("Must provide output filename to LumrixSink");
    }
    Root::local_output(output, "LumrixSink", "output_filename");
    const OutputName name(output, "LumrixSink", "output_filename");
    const int nrebin = get<int>(cfg, "nrebin", m_nrebin);
    if (nrebin < 1) {
        raise<ValueError>("LumrixSink: \"nrebin\" is %d; at least 1 tick per bin is needed",
                          nrebin);
    }
    const auto mode = get<std::string>(cfg, "root_file_mode", "RECREATE");
    if (!writable_mode(mode)) {
        raise<ValueError>("LumrixSink: \"root_file_mode\" is \"%s\"; RECREATE or UPDATE is "
                          "needed, as the file is made at configure",
                          mode);
    }
    check_mask_trees(cfg["cmmtree"]);
    Root::compression_setting(cfg, "LumrixSink");
    get<bool>(cfg, "trace_has_tag", true);
    if (!cfg["summary_operator"].isNull() && !cfg["summary_operator"].isObject()) {
        raise<ValueError>("LumrixSink: \"summary_operator\" must map summary tags to operators");
    }
    Lumrix::RunInfo runinfo;
    try {
        runinfo = Lumrix::parse_runinfo(cfg["runinfo"]);
    }
    catch (const ValueError& err) {
        raise<ValueError>("LumrixSink: %s", errmsg_of(err));
    }
    for (const char* filled : {Lumrix::run_branch, Lumrix::subrun_branch}) {
        if (runinfo.lookup && cfg["runinfo"].isMember(filled)) {
            raise<ValueError>("LumrixSink: run information \"%s\" is also filled by the \"%s\" "
                              "lookup in the input file; give one or the other",
                              filled, Lumrix::lookup_member);
        }
    }
    warn_lossy_runinfo(cfg["runinfo"], runinfo, *m_log);
    if (runinfo.lookup && input.empty()) {
        raise<ValueError>("LumrixSink: run information \"%s\" asks for run numbers, but no "
                          "\"input_filename\" is given to look them up in",
                          Lumrix::lookup_member);
    }
    // Truncating the output would destroy the input before it is read.
    std::error_code ec;
    if (!input.empty() && std::filesystem::equivalent(input, output, ec)) {
        raise<ValueError>("LumrixSink: \"input_filename\" and \"output_filename\" are the same "
                          "file, %s",
                          output);
    }
    auto anode =
        Root::named_component<IAnodePlane>(cfg, "LumrixSink", "anode", "AnodePlane", false);

    // A file per frame is made when its frame comes.
    if (!name.per_frame()) {
        check_replaceable(output, "RECREATE");
        check_replaceable(output, mode);
        create_file(name.for_frame(0));
    }
    m_cfg = cfg;
    m_anode = anode;
    m_nrebin = nrebin;
}

void Root::LumrixSink::create_file(const std::string& name)
{
    TDirectory::TContext keep_current;
    std::error_code ec;
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(name, ec));
    auto file = open_file(name, "RECREATE");
    file->Close("R");
    if (!existed) {
        Outputs::made(name);
    }
}

bool Root::LumrixSink::operator()(const IFrame::pointer& in, IFrame::pointer& out)
{
    out = in;
    if (!in) {
        m_log->debug("LumrixSink: EOS");
        return true;
    }
    if (!in->traces() || in->traces()->empty()) {
        m_log->debug("LumrixSink: passing through empty frame ID {}", in->ident());
        return true;
    }
    if (!m_anode) {
        raise<RuntimeError>("LumrixSink: frame %d arrived before configure()", in->ident());
    }
    const auto fname =
        OutputName(get<std::string>(m_cfg, "output_filename", ""), "LumrixSink", "output_filename")
            .for_frame(in->ident());
    const auto mode = output_mode(m_cfg, "LumrixSink", "root_file_mode", "RECREATE");
    const Aux::FileReport report;
    m_log->debug("LumrixSink: opening for output: {} with mode {}", fname, mode);
    const auto input_name = get<std::string>(m_cfg, "input_filename", "");
    std::error_code ec;
    if (!input_name.empty() && std::filesystem::equivalent(input_name, fname, ec)) {
        raise<ValueError>("LumrixSink: \"input_filename\" and the output file of frame %d are "
                          "the same file, %s",
                          in->ident(), fname);
    }

    // Opening files makes them ROOT's current directory; give the caller's back.
    TDirectory::TContext keep_current;
    const FrameOutput plan = plan_frame(in, m_cfg, *m_anode, m_log);

    // The run information and the input are read before the output is
    // touched: a missing event or an unreadable input then costs nothing.
    Shunt shunt;
    const Configuration& truncfg = m_cfg["runinfo"];
    shunt.runinfo = Lumrix::has_runinfo(truncfg);
    std::unique_ptr<TFile> input;
    if (shunt.runinfo) {
        const Lumrix::RunInfo info = Lumrix::parse_runinfo(truncfg);
        std::stringstream listing;
        listing << "LumrixSink: making Tree RunInfo:\n";
        for (const auto& name : truncfg.getMemberNames()) {
            listing << "\t" << name << " = " << json_text(truncfg[name]) << "\n";
        }
        for (const auto& name : info.skipped) {
            m_log->warn("LumrixSink: got unknown type for run info entry: \"{}\" = {}", name,
                        json_text(truncfg[name]));
        }
        m_log->debug(listing.str());
        shunt.values = info.values;
        if (info.lookup) {
            input = open_file(input_name, "READ");
            if (auto numbers = lookup_run_numbers(*input, info.frame_number, m_log)) {
                shunt.values.push_back({Lumrix::run_branch, false, numbers->first, 0});
                shunt.values.push_back({Lumrix::subrun_branch, false, numbers->second, 0});
            }
        }
    }
    if (!input_name.empty()) {
        shunt.names = getset(m_cfg, "shunt");
        // An input given only to look the run numbers up in is no mistake.
        if (shunt.names.empty() && !input) {
            m_log->warn("LumrixSink: no objects to copy but given input: {}", input_name);
        }
        else if (!input) {
            input = open_file(input_name, "READ");
        }
    }
    shunt.input = shunt.names.empty() ? nullptr : input.get();

    OutputFile output(fname, mode);
    TFile& file = output.file();
    set_compression(file, compression_setting(m_cfg, "LumrixSink"));
    if (!file.IsWritable()) {
        raise<IOError>("LumrixSink: output file %s opened with mode %s cannot be written", fname,
                       mode);
    }
    note_frame_output(*m_log, "LumrixSink", fname, in->ident(), output.replaces());
    int nbytes = write_frame(file, plan, m_nrebin, m_log);
    do_shunt(file, shunt);
    nbytes += file.Write();
    m_log->debug("LumrixSink: closing output file {}, wrote {} bytes", fname, nbytes);
    output.commit();
    report.written(*m_log, fname);
    return true;
}

void Root::LumrixSink::do_shunt(TFile& output, const Shunt& shunt) const
{
    if (shunt.runinfo) {
        Lumrix::make_runinfo_tree(output, shunt.values);
    }
    if (!shunt.input) {
        return;
    }
    TFile& input = *shunt.input;
    m_log->debug("LumrixSink: sneaking peaks into input file: {}", input.GetName());
    for (const auto& name : shunt.names) {
        if (name == Lumrix::runinfo_tree && shunt.runinfo) {
            continue;
        }
        TKey* key = find_key(input, name, input.GetName());
        if (!key) {
            m_log->warn("LumrixSink: failed to find input object: \"{}\" for copying to "
                        "output (in {})",
                        name, input.GetName());
            continue;
        }
        // Decided from the key's class before anything is read: ROOT
        // streams an object of a class without a dictionary into an
        // emulation that only ROOT can free, and aborts a tree copy that
        // meets a collection it cannot stream.
        TClass* cls = TClass::GetClass(key->GetClassName());
        const bool tree = cls && cls->InheritsFrom(TTree::Class());
        const bool hist = cls && cls->InheritsFrom(TH1::Class());
        if (!tree && !hist) {
            m_log->warn("LumrixSink: not copying object of unknown type: \"{}\"", name);
            continue;
        }
        if (!cls->IsLoaded()) {
            m_log->warn("LumrixSink: not copying \"{}\": ROOT has no dictionary for its "
                        "class {}",
                        name, key->GetClassName());
            continue;
        }
        if (tree) {
            copy_tree(*key, name, output);
        }
        else {
            m_log->debug("LumrixSink: copying hist: \"{}\"", name);
            // Taken from the input and written at once, as our own
            // histograms are, so that none of the same name is dropped.
            // A record that cannot be read whole is an error, never a
            // histogram of the cells that were there.
            std::unique_ptr<TH1> taken = Root::HistogramReader().read(*key, input.GetName());
            output.WriteTObject(taken.get());
        }
    }
}

void Root::LumrixSink::copy_tree(TKey& key, const std::string& name, TFile& output) const
{
    const char* fname = key.GetFile()->GetName();
    Root::check_record(key, fname);
    // Owned by the input file, which keeps the trees it reads.
    auto* tree = key.ReadObject<TTree>();
    if (!tree) {
        raise<IOError>("ROOT file \"%s\" is damaged: its object \"%s\" cannot be read", fname,
                       name);
    }
    const std::string why = uncopyable_branch(*tree);
    if (!why.empty()) {
        m_log->warn("LumrixSink: not copying tree \"{}\": {}", name, why);
        return;
    }
    m_log->debug("LumrixSink: copying tree: \"{}\"", name);
    // A fast copy moves the baskets as they are: check them first.
    Root::check_baskets(*tree, -1, fname);
    // The copy binds every branch of the tree, and ROOT gives an object
    // branch with no address an object, and a holder of its address, that
    // it never deletes: each copy would leave them behind. They are ours,
    // bound before the copy and deleted after it.
    struct Bound {
        std::unique_ptr<TObject> object;
        void* address{nullptr};
    };
    std::list<Bound> bound;
    for (TObject* obj : *tree->GetListOfBranches()) {
        auto* branch = dynamic_cast<TBranchObject*>(obj);
        TClass* cls = branch ? TClass::GetClass(branch->GetClassName()) : nullptr;
        if (!cls || !cls->IsTObject()) {
            continue;
        }
        auto& one = bound.emplace_back();
        one.object.reset(static_cast<TObject*>(cls->New()));
        one.address = one.object.get();
        branch->SetAddress(&one.address);
    }
    TDirectory::TContext in_output(&output);
    // Owned by the output file; its baskets are written there.
    TTree* clone = tree->CloneTree(-1, "fast");
    if (!clone) {
        tree->ResetBranchAddresses();
        raise<IOError>("LumrixSink: cannot copy tree \"%s\" of input file %s", name, fname);
    }
    clone->SetDirectory(&output);
    // The clone shares the original's buffers, which go with the input.
    clone->ResetBranchAddresses();
    tree->ResetBranchAddresses();
}
