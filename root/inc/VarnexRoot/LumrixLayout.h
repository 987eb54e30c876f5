// The viewer file layout: for every frame tag one channel-versus-tick
// histogram per wire plane, per-plane summary histograms, a one-entry
// run-information tree and one tree per channel mask, all in the top
// directory. The sink and the source take every name and every binning
// rule from here, so that the two cannot drift apart.
#ifndef VARNEX_ROOT_LUMRIXLAYOUT_H
#define VARNEX_ROOT_LUMRIXLAYOUT_H

#include "VarnexRoot/RootFile.h"

#include "VarnexIface/ITrace.h"
#include "VarnexUtil/Binning.h"
#include "VarnexUtil/Configuration.h"
#include "VarnexUtil/Waveform.h"

#include <string>
#include <utility>
#include <vector>

class TDirectory;
class TH1F;
class TH2;
class TH2F;
class TTree;

namespace Varnex::Root::Lumrix {

    // How listings call the layout.
    inline constexpr const char* layout_name = "viewer";

    // Wire planes u, v, w by their index within a face.
    inline constexpr int nplanes = 3;
    inline char plane_letter(int plane) { return static_cast<char>('u' + plane); }

    // Frame and summary histograms share this naming: "h" + letter + "_" + tag.
    std::string hist_name(int plane, const std::string& tag);
    // The plane and tag of a name made by hist_name(); false for any other name.
    bool parse_hist_name(const std::string& name, int& plane, std::string& tag);

    // Every branch of the layout's trees.
    inline constexpr int buffer_size = 32000;

    // Run information: one entry per frame written.
    inline constexpr const char* runinfo_tree = "Trun";
    inline constexpr const char* event_branch = "eventNo";
    inline constexpr const char* nticks_branch = "total_time_bin";
    inline constexpr const char* run_branch = "runNo";
    inline constexpr const char* subrun_branch = "subRunNo";
    // A run-information member that switches on the run-number lookup.
    inline constexpr const char* lookup_member = "Dravel";

    // Channel-mask trees: one entry per masked tick range.
    inline constexpr const char* mask_channel_branch = "chid";
    inline constexpr const char* mask_plane_branch = "plane";
    inline constexpr const char* mask_start_branch = "start_time";
    inline constexpr const char* mask_end_branch = "end_time";

    // The summary operator that replaces a bin's content instead of adding.
    inline constexpr const char* replace_operator = "set";

    // One unit-wide bin centred on each channel of [chmin, chmax].
    Binning channel_binning(int chmin, int chmax);
    // One bin per tick of [tmin, tmax).
    Binning tick_binning(int tmin, int tmax);
    // Y bins of a frame histogram: nrebin ticks each, the remainder of the
    // window going to the overflow row. An axis needs at least one bin, so a
    // window shorter than nrebin gets one, as ROOT would make it.
    int tick_bins(const Binning& ticks, int nrebin);

    // A frame histogram of one plane and tag, attached to dir (detached when
    // dir is null, and then the caller's). Sample k of a trace with first
    // tick t on channel c is added to bin (c - chmin + 1,
    // (t + k - tmin) / nrebin + 1), and the entry count grows by one per
    // sample: the histogram that setting each bin to its content plus the
    // sample, sample after sample, would give. The traces must lie inside
    // the binnings; nrebin >= 1.
    TH2F* make_frame_hist(TDirectory* dir, const std::string& name, const ITrace::vector& traces,
                          const Binning& channels, const Binning& ticks, int nrebin);

    // A summary histogram of (channel, value) pairs: one bin per channel from
    // the lowest to the highest, the axis running from chmin to chmax + 1.
    // With replace the last value of a channel wins, otherwise values add up
    // as weighted fills. Attached to dir (detached when dir is null, and then
    // the caller's); needs at least one pair.
    TH1F* make_summary_hist(TDirectory* dir, const std::string& name,
                            const std::vector<std::pair<int, double>>& values, bool replace);

    // One value of the run-information tree: an int ("/I") or a float ("/F").
    struct RunValue {
        std::string name;
        bool is_float{false};
        int ival{0};
        float fval{0};
    };
    // What a run-information configuration object gives.
    struct RunInfo {
        std::vector<RunValue> values;
        // The event number whose run numbers the lookup finds.
        int frame_number{0};
        // Non-zero: look the run numbers up in the input file.
        int lookup{0};
        // Members that make no branch (booleans, nulls, arrays, objects).
        std::vector<std::string> skipped;
    };
    // Members in the order the JSON library lists them. A number with an
    // integral value in the 32-bit range is an int, any other number a float,
    // a string the decimal integer it begins with. Raises ValueError, naming
    // the member, for a string without such an integer, an "eventNo" or
    // lookup switch that is no 32-bit integer, a member name that is not a
    // plain identifier (it becomes a leaf list), and for a value that is
    // neither null nor an object.
    RunInfo parse_runinfo(const Configuration& runinfo);
    // True when a run-information value asks for a tree at all.
    bool has_runinfo(const Configuration& runinfo);
    // The tree of one entry holding the values, in order, attached to dir.
    TTree* make_runinfo_tree(TDirectory& dir, const std::vector<RunValue>& values);

    // The frame number and tick count of entry 0 of a run-information tree;
    // 0 for a branch the tree lacks. Raises ValueError for a value that is
    // not a 32-bit integer.
    struct RunHeader {
        int ident{0}, nticks{0};
    };
    RunHeader read_runinfo(TTree& tree);

    // One entry of a channel-mask tree.
    struct MaskRow {
        int chid{0}, plane{0}, start{0}, end{0};
    };
    // A mask tree named and titled name, attached to dir, one entry per row.
    TTree* make_mask_tree(TDirectory& dir, const std::string& name,
                          const std::vector<MaskRow>& rows);
    // Appends every entry of a mask tree to masks, in entry order. Raises
    // IOError naming the tree and branch when "chid", "start_time" or
    // "end_time" is missing or is not an int branch.
    void read_mask_tree(TTree& tree, Waveform::ChannelMasks& masks);

    // The cells of a histogram in memory when they hold each bin's content
    // as ROOT's GetBinContent gives it: those of a TH2F or a TH2D, its fill
    // buffer empty. Null for any other histogram, whose bins are then read
    // one by one through GetBinContent.
    struct CellArray {
        const float* floats{nullptr};
        const double* doubles{nullptr};
    };
    CellArray cell_array(const TH2& hist);

    // One trace per X bin of a frame histogram, channels numbered from
    // first_channel, each starting at tick 0 with one sample per Y bin
    // (over- and underflow left out). Returns the sum of the contents read,
    // in double precision. The contents are the stored cells when given,
    // as a HistogramReader gives them, and the histogram's own otherwise.
    double read_frame_hist(const TH2& hist, int first_channel, ITrace::vector& traces,
                           const StoredCells& cells = {});

}  // namespace Varnex::Root::Lumrix

#endif
