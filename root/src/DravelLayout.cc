/*
 * Turns traces, summary values and channel masks into the arrays and histograms of a ROOT tree
 * layout, and back again. One table pairs frame tags with base names, and small helpers append
 * suffixes to a base or mask name to form branch names. On the way out, encode() sums a trace's
 * ticks into a histogram held by a TClonesArray; on the way in, both decode() overloads share
 * spread_bins() to stretch bins back into samples. Thresholds are laid out by channel number, and
 * dead channels as three parallel columns.
 */
#include "VarnexRoot/DravelLayout.h"
#include "VarnexRoot/RootFile.h"

#include "VarnexUtil/Raise.h"

#include <TClonesArray.h>
#include <TH1F.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

using namespace Varnex;

namespace {

    // A static inside a function is built on first use, so callers running during static
    // initialization still find it filled.
    const std::vector<std::pair<std::string, std::string>>& tag_bases()
    {
        static const std::vector<std::pair<std::string, std::string>> table = {
            {"gauss", "calibGaussian"},
            {"wiener", "calibWiener"},
            {"orig", "raw"},
        };
        return table;
    }

    // Waveform histograms belong to their array, never to the current
    // directory; ROOT's setting is process-wide, so it is put back after.
    class DetachedHistograms {
       public:
        // The old setting is read before it is changed, so the destructor can put it back even
        // when construction of a histogram throws.
        DetachedHistograms()
          : m_previous(TH1::AddDirectoryStatus())
        {
            TH1::AddDirectory(false);
        }
        ~DetachedHistograms() { TH1::AddDirectory(m_previous); }
        DetachedHistograms(const DetachedHistograms&) = delete;
        DetachedHistograms& operator=(const DetachedHistograms&) = delete;

       private:
        bool m_previous;
    };

}  // namespace

// Tags come in table order, and the reference stays valid because the list is built once and kept.
const std::vector<std::string>& Root::Dravel::known_tags()
{
    static const std::vector<std::string> tags = [] {
        std::vector<std::string> out;
        for (const auto& [tag, base] : tag_bases()) {
            out.push_back(tag);
        }
        return out;
    }();
    return tags;
}

// An unknown tag gives an empty string rather than an error, so callers must check for it.
std::string Root::Dravel::base_name(const std::string& tag)
{
    for (const auto& [known, base] : tag_bases()) {
        if (known == tag) {
            return base;
        }
    }
    return "";
}

// For "gauss" the base is "calibGaussian", so the branches are "calibGaussian_channelId" and
// "calibGaussian_wf".
std::string Root::Dravel::channel_branch(const std::string& base) { return base + "_channelId"; }
std::string Root::Dravel::waveform_branch(const std::string& base) { return base + "_wf"; }
std::string Root::Dravel::dead_channel_branch(const std::string& mask) { return mask + "Channel"; }
std::string Root::Dravel::dead_begin_branch(const std::string& mask) { return mask + "Begin"; }
std::string Root::Dravel::dead_end_branch(const std::string& mask) { return mask + "End"; }

// Whole bins only: 10 samples at nrebin 4 give 2 bins, and ticks 8 and 9 are left to the overflow
// bin. nrebin must not be zero.
int Root::Dravel::waveform_bins(int nsamples, int nrebin) { return nsamples / nrebin; }

TH1F& Root::Dravel::encode(TClonesArray& array, int index, const ITrace& trace, int nsamples,
                           int nrebin)
{
    TH1F* hist = nullptr;
    {
        DetachedHistograms detached;
        // The array owns its elements; placement into its slot is how a
        // TClonesArray is filled.
        hist = new (array[index]) TH1F("", "", waveform_bins(nsamples, nrebin), 0.0, nsamples);
    }
    const auto& charge = trace.charge();
    const int first = trace.tbin();
    // Ticks before 0 or from nsamples on have no bin of their own.
    const long lo = std::max<long>(0, first);
    // When the trace lies wholly outside the window hi is not above lo, so neither loop runs and
    // the histogram stays empty.
    const long hi = std::min<long>(nsamples, static_cast<long>(first) + charge.size());
    // Bins 0 .. nbins+1: one past the last whole bin is the overflow bin,
    // where the tail of a span that is not a multiple of nrebin goes.
    float* bins = hist->GetArray();
    long tick = lo;
    // A bin a tick: one straight pass, with the same float sums.
    if (nrebin == 1) {
        for (; tick < hi; ++tick) {
            bins[tick + 1] += charge[tick - first];
        }
    }
    // Bin after bin from the first tick's, with no division per bin.
    for (long bin = tick / nrebin + 1; tick < hi; ++bin) {
        const long end = std::min<long>(hi, bin * nrebin);
        float sum = bins[bin];
        for (; tick < end; ++tick) {
            sum += charge[tick - first];
        }
        bins[bin] = sum;
    }
    // Writing straight into the array bypasses Fill(), so the entry count is set by hand; it
    // counts ticks, not bins.
    hist->SetEntries(hi > lo ? hi - lo : 0);
    return *hist;
}

namespace {

    // Each bin's content divided by time_scale, computed in double, stored
    // as float, time_scale times.
    template <class Content>
    ITrace::ChargeSequence spread_bins(int count, int time_scale, Content content)
    {
        // A count of bins read from a file may be anything.
        const int nbins = std::max(count, 0);
        const int scale = std::max(time_scale, 1);
        ITrace::ChargeSequence samples(static_cast<size_t>(nbins) * scale);
        float* out = samples.data();
        // Bins count from 1, so underflow and overflow are not read. A content of 6 at scale 3
        // becomes 2, 2, 2, which keeps the sum.
        for (int bin = 1; bin <= nbins; ++bin) {
            const float value = static_cast<float>(content(bin) / double(scale));
            out = std::fill_n(out, scale, value);
        }
        return samples;
    }

    // Copying the bytes reinterprets the bits as Value without breaking aliasing rules; Bits must
    // be as wide as Value.
    template <class Value, class Bits>
    double stored_value(const unsigned char* at)
    {
        const Bits bits = Root::stored_bits<Bits>(at);
        Value value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

}  // namespace

ITrace::ChargeSequence Root::Dravel::decode(const TH1& hist, int time_scale)
{
    const int nbins = hist.GetNbinsX();
    // Only an exact TH1F is read straight from its float array; other classes, derived ones
    // included, go through the virtual GetBinContent().
    if (hist.IsA() == TH1F::Class()) {
        const float* contents = static_cast<const TH1F&>(hist).GetArray();
        return spread_bins(nbins, time_scale, [&](int bin) { return double(contents[bin]); });
    }
    return spread_bins(nbins, time_scale, [&](int bin) { return hist.GetBinContent(bin); });
}

// cells starts at the underflow bin, so bin 1 is one width in and the buffer must hold at least
// nbins + 1 cells. Any width but 4 is read as 8-byte doubles.
ITrace::ChargeSequence Root::Dravel::decode(const unsigned char* cells, int width, int nbins,
                                            int time_scale)
{
    if (width == 4) {
        return spread_bins(nbins, time_scale, [&](int bin) {
            return stored_value<float, std::uint32_t>(cells + 4 * size_t(bin));
        });
    }
    return spread_bins(nbins, time_scale, [&](int bin) {
        return stored_value<double, std::uint64_t>(cells + 8 * size_t(bin));
    });
}

// summary[i] belongs to channels[i], but the result is indexed by channel number. Channels {2, 0,
// 2} with values {1, 5, 3} give {5, 0, 3} with replace and {5, 0, 4} without; a channel not listed
// stays 0.
std::vector<double> Root::Dravel::thresholds(const std::string& tag,
                                             const std::vector<int>& channels,
                                             const IFrame::trace_summary_t& summary, bool replace)
{
    const size_t ntot = channels.size();
    if (summary.size() < ntot) {
        raise<ValueError>("summary tag \"%s\" has %d values for %d traces: \"%s\" needs one "
                          "value per trace",
                          tag, summary.size(), ntot, threshold_branch);
    }
    std::vector<double> out(ntot, 0.0);
    for (size_t i = 0; i < ntot; ++i) {
        const int chid = channels[i];
        if (chid < 0 || static_cast<size_t>(chid) >= ntot) {
            raise<ValueError>("summary tag \"%s\": channel %d has no position in \"%s\" of "
                              "length %d (positions are channel numbers 0 to %d)",
                              tag, chid, threshold_branch, ntot, static_cast<long>(ntot) - 1);
        }
        if (replace) {
            out[chid] = summary[i];
        }
        else {
            out[chid] += summary[i];
        }
    }
    return out;
}

// One row per range, so a channel with two ranges appears twice and one with no ranges leaves no
// row.
Root::Dravel::DeadChannelRows Root::Dravel::dead_channel_rows(const Waveform::ChannelMasks& masks)
{
    DeadChannelRows rows;
    for (const auto& [channel, ranges] : masks) {
        for (const auto& [begin, end] : ranges) {
            rows.channels.push_back(channel);
            rows.begins.push_back(begin);
            rows.ends.push_back(end);
        }
    }
    return rows;
}

void Root::Dravel::add_dead_channels(const DeadChannelRows& rows, Waveform::ChannelMaskMap& cmm)
{
    const size_t nrows = rows.channels.size();
    // Checked before cmm is touched, so a mismatch leaves the map as it was.
    if (rows.begins.size() != nrows || rows.ends.size() != nrows) {
        VARNEX_THROW(RuntimeError(), "Length doesn't match");
    }
    for (size_t k = 0; k < nrows; ++k) {
        // Ranges are appended to those already there, without merging; missing mask and channel
        // entries are created on the way.
        cmm[dead_mask_name][rows.channels[k]].emplace_back(rows.begins[k], rows.ends[k]);
    }
}
