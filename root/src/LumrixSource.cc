#include "VarnexRoot/LumrixSource.h"
#include "TaskPool.h"
#include "VarnexRoot/LumrixLayout.h"
#include "VarnexRoot/RootFile.h"

#include "VarnexAux/SimpleFrame.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"
#include "VarnexUtil/Units.h"

#include <TClass.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH2.h>
#include <TKey.h>
#include <TROOT.h>
#include <TTree.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <vector>

VARNEX_FACTORY(LumrixSource, Varnex::Root::LumrixSource, Varnex::IFrameSource,
               Varnex::IConfigurable)

using namespace Varnex;
namespace Lumrix = Varnex::Root::Lumrix;

namespace {

    bool is_pair_of_strings(const Configuration& pair)
    {
        return pair.isArray() && pair.size() == 2 && pair[0].isString() && pair[1].isString();
    }

    Waveform::ChannelMaskMap read_masks(spdlog::logger& log, TFile& file,
                                        const Configuration& cmmtree)
    {
        Waveform::ChannelMaskMap cmm;
        for (const auto& pair : cmmtree) {
            const std::string mask = pair[0].asString(), tree_name = pair[1].asString();
            // Owned by the file.
            auto* tree =
                dynamic_cast<TTree*>(Root::get_optional(file, tree_name, nullptr, file.GetName()));
            if (!tree) {
                raise<IOError>("LumrixSource: failed to find tree. (\"%s\" in %s)", tree_name,
                               file.GetName());
            }
            log.debug("LumrixSource: loading channel mask \"{}\" from tree \"{}\"", mask, tree_name);
            try {
                Lumrix::read_mask_tree(*tree, cmm[mask]);
            }
            catch (const IOError& err) {
                raise<IOError>("LumrixSource: %s in %s", errmsg_of(err), file.GetName());
            }
        }
        return cmm;
    }

    // The latest cycle of a frame histogram. A summary of the same tag shares
    // its name, so cycles that are no 2-D histogram are passed over. Null
    // when the name is absent; IOError when it names only other objects.
    TKey* frame_key(TFile& file, const std::string& name)
    {
        TKey* best = nullptr;
        bool named = false;
        for (TObject* obj : *file.GetListOfKeys()) {
            auto* key = static_cast<TKey*>(obj);
            if (name != key->GetName()) {
                continue;
            }
            named = true;
            TClass* cls = TClass::GetClass(key->GetClassName());
            if (cls && cls->InheritsFrom(TH2::Class()) &&
                (!best || key->GetCycle() > best->GetCycle())) {
                best = key;
            }
        }
        if (named && !best) {
            raise<IOError>("LumrixSource: \"%s\" in %s is not a 2-D histogram", name,
                           file.GetName());
        }
        return best;
    }

    // One frame histogram read into the traces of its plane.
    struct PlaneRead {
        PlaneRead(std::string tag_, int plane_)
          : tag(std::move(tag_))
          , plane(plane_)
          , name(Lumrix::hist_name(plane, tag))
        {
        }
        std::string tag;
        int plane;
        std::string name;
        // What read() gives.
        std::unique_ptr<TH2> hist;
        Root::StoredCells cells;
        std::exception_ptr error;
        // What fill() is given and gives.
        int first_channel{0};
        ITrace::vector traces;
        double qtot{0};

        // The key's histogram through reader, whose buffers hold its cells
        // until the reader's next read; no histogram when the file has none
        // of this name. An error is kept for the caller to raise in turn.
        void read(TFile& file, Root::HistogramReader& reader, const std::string& fname)
        {
            try {
                TKey* key = frame_key(file, name);
                if (!key) {
                    return;
                }
                // A 2-D histogram, as frame_key chose it by class, holding
                // every cell that its binning gives.
                hist.reset(static_cast<TH2*>(reader.read(*key, fname, &cells).release()));
            }
            catch (...) {
                hist.reset();
                error = std::current_exception();
            }
        }

        void fill()
        {
            if (hist) {
                qtot = Lumrix::read_frame_hist(*hist, first_channel, traces, cells);
            }
        }
    };

}  // namespace

Configuration Root::LumrixSource::default_configuration() const
{
    Configuration cfg;
    cfg["filename"] = "";
    cfg["frames"].append("raw");
    cfg["cmmtree"] = Configuration(Json::arrayValue);
    return cfg;
}

void Root::LumrixSource::configure(const Configuration& cfg)
{
    const Configuration& filename = cfg["filename"];
    if (filename.empty() || (filename.isString() && filename.asString().empty())) {
        raise<ValueError>("LumrixSource: must supply input \"filename\" configuration item.");
    }
    if (!filename.isString()) {
        raise<ValueError>("LumrixSource: \"filename\" must be a file name, not %s",
                          compact_text(filename));
    }
    const Configuration& frames = cfg["frames"];
    // An empty tag names no histogram.
    if (!frames.isNull() && !(frames.isArray() && std::all_of(frames.begin(), frames.end(),
                                                              [](const Configuration& tag) {
                                                                  return tag.isString() &&
                                                                         !tag.asString().empty();
                                                              }))) {
        raise<ValueError>("LumrixSource: \"frames\" must be a list of frame tags, got %s",
                          compact_text(frames));
    }
    const Configuration& cmmtree = cfg["cmmtree"];
    if (!cmmtree.isNull() &&
        !(cmmtree.isArray() && std::all_of(cmmtree.begin(), cmmtree.end(), is_pair_of_strings))) {
        raise<ValueError>("LumrixSource: \"cmmtree\" must be a list of [mask name, tree name] "
                          "pairs of strings, got %s",
                          compact_text(cmmtree));
    }
    m_cfg = cfg;
}

Root::LumrixSource::LumrixSource()
  : Aux::Logger("LumrixSource", "root")
{
}

bool Root::LumrixSource::operator()(IFrame::pointer& out)
{
    out = nullptr;
    ++m_calls;
    log->debug("LumrixSource: called {} times", m_calls);
    if (m_calls > 2) {
        log->debug("LumrixSource: past EOS");
        return false;
    }
    if (m_calls == 2) {
        log->debug("LumrixSource: EOS");
        return true;
    }

    const std::string fname = m_cfg["filename"].asString();
    // Opening makes the file ROOT's current directory; give the caller's back.
    TDirectory::TContext keep_current;
    std::unique_ptr<TFile> file;
    try {
        file = Root::open_file(fname, "READ");
    }
    catch (const IOError& err) {
        // Keep what was wrong with it: the file may exist and be damaged.
        raise<IOError>("LumrixSource: cannot open input file \"%s\": %s", fname, errmsg_of(err));
    }

    Lumrix::RunHeader header;
    // Owned by the file.
    if (auto* trun = Root::get_optional<TTree>(*file, Lumrix::runinfo_tree, fname)) {
        try {
            header = Lumrix::read_runinfo(*trun);
        }
        catch (const Exception& err) {
            raise<IOError>("LumrixSource: %s in %s", errmsg_of(err), fname);
        }
    }
    else {
        log->warn("No tree: {} in input file {}", Lumrix::runinfo_tree, fname);
    }
    log->debug("LumrixSource: frame ident={}, time=0, nticks={}", header.ident, header.nticks);

    const Waveform::ChannelMaskMap cmm = read_masks(*log, *file, m_cfg["cmmtree"]);

    // Every plane of every tag, in the order their traces go into the frame.
    std::vector<PlaneRead> reads;
    for (const auto& jtag : m_cfg["frames"]) {
        for (int plane = 0; plane < Lumrix::nplanes; ++plane) {
            reads.emplace_back(jtag.asString(), plane);
        }
    }
    // With ROOT's threads on, as many planes as ROOT has threads are read
    // and unzipped side by side, each through a reader of its own, and then
    // made into traces side by side; everything else happens in plane order
    // on the caller's thread, so that the frame and the log are those of a
    // read of one plane after another.
    const size_t width = Root::pool_width();
    std::vector<Root::HistogramReader> readers(std::min(width, std::max<size_t>(reads.size(), 1)));
    ITrace::vector traces;
    std::map<std::string, IFrame::trace_list_t> tagged;
    int channel = 0, missing = 0;
    for (size_t first = 0; first < reads.size(); first += readers.size()) {
        const size_t count = std::min(readers.size(), reads.size() - first);
        Root::on_pool(count,
                      [&](size_t slot) { reads[first + slot].read(*file, readers[slot], fname); });
        // Each tag numbers its channels from 0.
        for (size_t ind = first; ind < first + count; ++ind) {
            PlaneRead& rd = reads[ind];
            channel = rd.plane == 0 ? 0 : channel;
            rd.first_channel = channel;
            channel += rd.hist ? rd.hist->GetNbinsX() : 0;
        }
        Root::on_pool(count, [&](size_t slot) { reads[first + slot].fill(); });
        for (size_t ind = first; ind < first + count; ++ind) {
            PlaneRead& rd = reads[ind];
            auto& indices = tagged[rd.tag];
            missing = rd.plane == 0 ? 0 : missing;
            log->debug("LumrixSource: loading {}", rd.name);
            if (rd.error) {
                std::rethrow_exception(rd.error);
            }
            // A plane without traces of the tag has no histogram.
            if (!rd.hist) {
                log->info("LumrixSource: no histogram \"{}\" in {}: plane {} gives no traces",
                          rd.name, fname, rd.plane);
                ++missing;
            }
            else {
                for (auto& trace : rd.traces) {
                    indices.push_back(traces.size());
                    traces.push_back(std::move(trace));
                }
                log->info("LumrixSource: plane {}: {} X {} qtot={}", rd.plane,
                          rd.hist->GetNbinsX(), rd.hist->GetNbinsY(), rd.qtot);
                rd.hist.reset();
            }
            if (rd.plane == Lumrix::nplanes - 1 && missing == Lumrix::nplanes) {
                raise<IOError>("LumrixSource: no frame histogram of tag \"%s\" (%s, %s, %s) in %s",
                               rd.tag, Lumrix::hist_name(0, rd.tag), Lumrix::hist_name(1, rd.tag),
                               Lumrix::hist_name(2, rd.tag), fname);
            }
        }
    }

    auto frame = std::make_shared<Aux::SimpleFrame>(header.ident, 0.0, traces,
                                                    0.5 * units::microsecond, cmm);
    for (const auto& [tag, indices] : tagged) {
        frame->tag_traces(tag, indices);
        log->debug("LumrixSource: tag {} traces as: \"{}\"", indices.size(), tag);
    }
    out = frame;
    return true;
}
