// The Dravel file layout: one event per entry of the tree "Sim" in the
// directory "Event", holding per-channel waveform histograms of each signal
// kind, a per-channel threshold list and lists of dead channels. Reader and
// writer take every name and every encoding rule from here, so that the two
// cannot drift apart.
#ifndef VARNEX_ROOT_DRAVELLAYOUT_H
#define VARNEX_ROOT_DRAVELLAYOUT_H

#include "VarnexIface/IFrame.h"
#include "VarnexUtil/Waveform.h"

#include <string>
#include <vector>

class TClonesArray;
class TH1;
class TH1F;

namespace Varnex::Root::Dravel {

    // How listings call the layout.
    inline constexpr const char* layout_name = "dravel";

    // Where the event tree lives. Readers use the absolute path, the writer
    // finds or makes the directory and the tree by their names.
    inline constexpr const char* directory_name = "Event";
    inline constexpr const char* tree_name = "Sim";
    inline constexpr const char* tree_path = "/Event/Sim";
    inline constexpr const char* writer_tree_path = "Event/Sim";
    inline constexpr const char* tree_title = "Varnex toolkit simulation output";
    inline constexpr int tree_split_level = 99;

    // Run information: one int each, written once, when the tree is made.
    inline constexpr const char* run_branch = "runNo";
    inline constexpr const char* subrun_branch = "subRunNo";
    inline constexpr const char* event_branch = "eventNo";

    // The writer keeps every summary under this one name.
    inline constexpr const char* threshold_branch = "channelThreshold";

    // The only dead-channel lists the reader takes, filed under this mask.
    inline constexpr const char* dead_mask_name = "bad";

    // Branch creation parameters of the writer.
    inline constexpr int scalar_buffer_size = 32000;
    inline constexpr int list_buffer_size = 32000;
    inline constexpr int list_split_level = 99;
    inline constexpr int waveform_buffer_size = 256000;
    inline constexpr int waveform_split_level = 0;
    inline constexpr int waveform_array_capacity = 1000;
    inline constexpr const char* waveform_class = "TH1F";

    // The signal kinds the writer knows, as frame tags, in a fixed order.
    const std::vector<std::string>& known_tags();
    // The base name of a frame tag's branches; "" for a tag not in known_tags().
    std::string base_name(const std::string& tag);

    std::string channel_branch(const std::string& base);
    std::string waveform_branch(const std::string& base);
    std::string dead_channel_branch(const std::string& mask);
    std::string dead_begin_branch(const std::string& mask);
    std::string dead_end_branch(const std::string& mask);

    // Histogram bins of a waveform spanning nsamples ticks, nrebin per bin.
    int waveform_bins(int nsamples, int nrebin);

    // Make element `index` of `array` (an array of TH1F) as the histogram of
    // a trace: waveform_bins() bins over [0, nsamples), bin t/nrebin + 1
    // holding the sum of the samples at ticks t < nsamples. Ticks past the
    // last whole bin land in the overflow bin, ticks at or past nsamples are
    // dropped. Needs nsamples >= nrebin >= 1.
    TH1F& encode(TClonesArray& array, int index, const ITrace& trace, int nsamples, int nrebin);

    // The samples of a waveform histogram: each bin content divided by
    // time_scale, repeated time_scale times; the trace starts at tick 0.
    // Needs time_scale >= 1, and cells for every bin (check_cells).
    ITrace::ChargeSequence decode(const TH1& hist, int time_scale);
    // The same from the cells of a TH1F (width 4) or TH1D (width 8) as a
    // file stores them: big-endian, flow cells included, nbins + 2 of them.
    ITrace::ChargeSequence decode(const unsigned char* cells, int width, int nbins, int time_scale);

    // The threshold list of one summary tag: one slot per traced channel,
    // indexed by channel number, each value replacing the slot (replace) or
    // added to it. Raises ValueError, naming the tag, for a channel without
    // a slot or a summary shorter than the channel list.
    std::vector<double> thresholds(const std::string& tag, const std::vector<int>& channels,
                                   const IFrame::trace_summary_t& summary, bool replace);
    // The summary operator that replaces instead of adding.
    inline constexpr const char* replace_operator = "set";

    // The threshold of a trace read with time_scale.
    inline double read_threshold(double stored, int time_scale) { return stored / time_scale; }

    // Dead channels as three lists of equal length, one row per tick range,
    // channels ascending; a channel without a range has no row.
    struct DeadChannelRows {
        std::vector<int> channels, begins, ends;
    };
    DeadChannelRows dead_channel_rows(const Waveform::ChannelMasks& masks);
    // File every row under mask dead_mask_name of `cmm`, ranges of one
    // channel in row order. Raises RuntimeError when the lists differ in length.
    void add_dead_channels(const DeadChannelRows& rows, Waveform::ChannelMaskMap& cmm);

}  // namespace Varnex::Root::Dravel

#endif
