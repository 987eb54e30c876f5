#include "VarnexRoot/LumrixLayout.h"
#include "VarnexRoot/RootFile.h"

#include "VarnexAux/SimpleTrace.h"
#include "VarnexUtil/Raise.h"

#include <TBranch.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH1F.h>
#include <TH2D.h>
#include <TH2F.h>
#include <TLeaf.h>
#include <TTree.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

using namespace Varnex;
namespace Lumrix = Varnex::Root::Lumrix;

namespace {

    std::string file_name(TTree& tree)
    {
        TFile* file = tree.GetCurrentFile();
        return file ? file->GetName() : std::string("(no file)");
    }

    // Trees are made in their directory, never in whatever ROOT's current one is.
    TTree* new_tree(TDirectory& dir, const std::string& name)
    {
        TDirectory::TContext in_dir(&dir);
        // Owned by dir, which writes and deletes it.
        auto* tree = new TTree(name.c_str(), name.c_str());
        tree->SetDirectory(&dir);
        return tree;
    }

    // Binds int branches of a tree to slots it owns for as long as it lives,
    // so the tree never reads into memory that is gone.
    class IntBranches {
       public:
        explicit IntBranches(TTree& tree)
          : m_tree(tree)
        {
        }
        ~IntBranches() { m_tree.ResetBranchAddresses(); }
        IntBranches(const IntBranches&) = delete;
        IntBranches& operator=(const IntBranches&) = delete;

        // A missing optional branch leaves the slot as it is.
        void bind(const char* name, int& slot, bool required)
        {
            TBranch* branch = m_tree.GetBranch(name);
            if (!branch) {
                if (required) {
                    raise<IOError>("tree \"%s\" has no branch \"%s\"", m_tree.GetName(), name);
                }
                return;
            }
            TLeaf* leaf = branch->GetLeaf(name);
            if (!leaf || std::string(leaf->GetTypeName()) != "Int_t") {
                raise<IOError>("branch \"%s\" of tree \"%s\" holds %s, not Int_t", name,
                               m_tree.GetName(),
                               leaf ? leaf->GetTypeName() : "no leaf of its name");
            }
            m_tree.SetBranchAddress(name, &slot);
        }

       private:
        TTree& m_tree;
    };

    bool is_identifier(const std::string& name)
    {
        if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) {
            return false;
        }
        return std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        });
    }

    // The decimal integer a text begins with, after white space and a sign.
    int leading_int(const std::string& text, const std::string& member)
    {
        try {
            return std::stoi(text);
        }
        catch (const std::logic_error&) {
            raise<ValueError>("run information \"%s\" = \"%s\" must begin with a 32-bit decimal "
                              "integer",
                              member, text);
        }
    }

    // A number or a string read as the frame number to look for.
    int frame_number_of(const Configuration& value, const std::string& member)
    {
        if (value.isString()) {
            return leading_int(value.asString(), member);
        }
        // A real counts by its integral part.
        if (value.isNumeric() && value.asDouble() > INT_MIN - 1.0 &&
            value.asDouble() < INT_MAX + 1.0) {
            return static_cast<int>(std::trunc(value.asDouble()));
        }
        raise<ValueError>("run information \"%s\" must be a 32-bit integer, a number or a string "
                          "beginning with one",
                          member);
    }

    // The cells of a histogram are laid out a row of channels per tick, a
    // trace is one channel's ticks. A band of rows small enough for the
    // second-level cache is turned a few channels at a time through a tile
    // in the first-level cache, so that rows are read and traces written in
    // runs of whole cache lines, and no trace is zeroed before it is filled.
    // The band's rows are more streams than the processor follows on its
    // own, so each row's next lines are fetched a few tiles ahead.
    // Cells in memory, and cells as the file stores them: big-endian.
    template <typename Cell>
    struct InMemory {
        const Cell* cells;
        double operator()(size_t index) const { return cells[index]; }
        const void* at(size_t index) const { return cells + index; }
    };
    template <typename Cell, typename Bits>
    struct BigEndian {
        const unsigned char* bytes;
        double operator()(size_t index) const
        {
            Bits bits;
            std::memcpy(&bits, bytes + sizeof(Bits) * index, sizeof(Bits));
            bits = sizeof(Bits) == 4 ? __builtin_bswap32(bits) : __builtin_bswap64(bits);
            Cell cell;
            std::memcpy(&cell, &bits, sizeof(Cell));
            return cell;
        }
        const void* at(size_t index) const { return bytes + sizeof(Bits) * index; }
    };

    // The cells of a histogram are laid out a row of channels per tick, a
    // trace is one channel's ticks. A band of rows small enough for the
    // second-level cache is turned a few channels at a time through a tile
    // in the first-level cache, so that rows are read and traces written in
    // runs of whole cache lines, and no trace is zeroed before it is filled.
    // The band's rows are more streams than the processor follows on its
    // own, so each row's next lines are fetched a few tiles ahead.
    template <typename Cells>
    double read_contiguous(const Cells& cell, int nx, int ny, int first_channel,
                           ITrace::vector& traces)
    {
        constexpr int nchan = 16, nticks = 64, ahead = 4 * nchan;
        const size_t stride = nx + 2;
        std::vector<ITrace::ChargeSequence> samples(nx);
        for (auto& s : samples) {
            s.reserve(ny);
        }
        // Per channel, the contents in tick order: the channels' totals,
        // added in channel order, make the plane's.
        std::vector<double> column_total(nx, 0.0);
        float tile[nchan][nticks];
        for (int y0 = 0; y0 < ny; y0 += nticks) {
            const int height = std::min(nticks, ny - y0);
            for (int x0 = 0; x0 < nx; x0 += nchan) {
                const int width = std::min(nchan, nx - x0);
                double* totals = column_total.data() + x0;
                for (int dy = 0; dy < height; ++dy) {
                    const size_t row = stride * (y0 + dy + 1) + 1 + x0;
                    __builtin_prefetch(cell.at(row + ahead));
                    for (int dx = 0; dx < width; ++dx) {
                        const double content = cell(row + dx);
                        tile[dx][dy] = static_cast<float>(content);
                        totals[dx] += content;
                    }
                }
                for (int dx = 0; dx < width; ++dx) {
                    auto& trace = samples[x0 + dx];
                    trace.insert(trace.end(), tile[dx], tile[dx] + height);
                }
            }
        }
        double total = 0;
        for (int x = 0; x < nx; ++x) {
            total += column_total[x];
            traces.push_back(
                std::make_shared<Aux::SimpleTrace>(first_channel + x, 0, std::move(samples[x])));
        }
        return total;
    }

}  // namespace

std::string Lumrix::hist_name(int plane, const std::string& tag)
{
    return std::string("h") + plane_letter(plane) + "_" + tag;
}

bool Lumrix::parse_hist_name(const std::string& name, int& plane, std::string& tag)
{
    if (name.size() < 3 || name[0] != 'h' || name[2] != '_') {
        return false;
    }
    const int p = name[1] - 'u';
    if (p < 0 || p >= nplanes) {
        return false;
    }
    plane = p;
    tag = name.substr(3);
    return true;
}

Binning Lumrix::channel_binning(int chmin, int chmax)
{
    return Binning(chmax - chmin + 1, chmin - 0.5, chmax + 0.5);
}

Binning Lumrix::tick_binning(int tmin, int tmax) { return Binning(tmax - tmin, tmin, tmax); }

int Lumrix::tick_bins(const Binning& ticks, int nrebin)
{
    return std::max(1, ticks.nbins() / nrebin);
}

TH2F* Lumrix::make_frame_hist(TDirectory* dir, const std::string& name,
                              const ITrace::vector& traces, const Binning& channels,
                              const Binning& ticks, int nrebin)
{
    if (nrebin < 1) {
        raise<ValueError>("frame histogram \"%s\": %d ticks per bin; at least 1 is needed", name,
                          nrebin);
    }
    const int nx = channels.nbins();
    const int ny = tick_bins(ticks, nrebin);
    TH2F* hist = nullptr;
    {
        TDirectory::TContext in_dir(dir);
        // Owned by dir, or by the caller when dir is null.
        hist = new TH2F(name.c_str(), name.c_str(), nx, channels.min(), channels.max(), ny,
                        ticks.min(), ticks.max());
    }
    hist->SetDirectory(dir);

    // Written into the cell array: a bin search and a virtual call per
    // sample would dominate. Float sums in trace and sample order round
    // exactly as the float-double-float round trip of SetBinContent does.
    float* cells = hist->GetArray();
    const size_t stride = nx + 2;
    const int chmin = static_cast<int>(std::lround(channels.min() + 0.5));
    const int tmin = static_cast<int>(std::lround(ticks.min()));
    const int tmax = static_cast<int>(std::lround(ticks.max()));
    double nsamples = 0;
    for (const auto& trace : traces) {
        const int n = trace->charge().size();
        const int x = trace->channel() - chmin + 1;
        const int t = trace->tbin();
        if (x < 1 || x > nx || (n > 0 && (t < tmin || t + n > tmax))) {
            raise<ValueError>("frame histogram \"%s\": trace on channel %d at ticks [%d, %d) lies "
                              "outside channels [%d, %d] and ticks [%d, %d)",
                              name, trace->channel(), t, t + n, chmin, chmin + nx - 1, tmin, tmax);
        }
        nsamples += n;
    }
    // A trace's samples lie a row of cells apart, so a trace written whole
    // touches a new page with every sample. Rows are written a band at a
    // time instead, each band taken from every trace in turn, so that the
    // band stays in cache while the traces pass; a cell still sums its
    // samples in trace and sample order. The last row is the overflow row
    // that the ticks past the last whole bin go to.
    constexpr int band = 256;
    const int last_row = tmax > tmin ? (tmax - tmin - 1) / nrebin + 1 : 0;
    for (int row0 = 1; row0 <= last_row; row0 += band) {
        const int row1 = std::min(last_row + 1, row0 + band);
        for (const auto& trace : traces) {
            const auto& charge = trace->charge();
            // Ticks from the histogram's first, of the trace's first sample
            // and of the band's rows.
            const int start = trace->tbin() - tmin;
            const int kbegin = std::max(0, (row0 - 1) * nrebin - start);
            const int kend = std::min<int>(charge.size(), (row1 - 1) * nrebin - start);
            float* column = cells + (trace->channel() - chmin + 1);
            int y = (start + kbegin) / nrebin + 1;
            int in_bin = (start + kbegin) % nrebin;
            for (int k = kbegin; k < kend; ++k) {
                column[stride * y] += charge[k];
                if (++in_bin == nrebin) {
                    in_bin = 0;
                    ++y;
                }
            }
        }
    }
    hist->SetEntries(nsamples);
    return hist;
}

TH1F* Lumrix::make_summary_hist(TDirectory* dir, const std::string& name,
                                const std::vector<std::pair<int, double>>& values, bool replace)
{
    const auto [lo, hi] =
        std::minmax_element(values.begin(), values.end(),
                            [](const auto& a, const auto& b) { return a.first < b.first; });
    const int chmin = lo->first, chmax = hi->first;
    TH1F* hist = nullptr;
    {
        TDirectory::TContext in_dir(dir);
        // Owned by dir, or by the caller when dir is null.
        hist = new TH1F(name.c_str(), name.c_str(), chmax - chmin + 1, chmin, chmax + 1.0);
    }
    hist->SetDirectory(dir);
    for (const auto& [channel, value] : values) {
        if (replace) {
            hist->SetBinContent(channel - chmin + 1, value);
        }
        else {
            // At the bin centre, which no rounding moves into a neighbour.
            hist->Fill(channel + 0.5, value);
        }
    }
    return hist;
}

bool Lumrix::has_runinfo(const Configuration& runinfo) { return !runinfo.empty(); }

Lumrix::RunInfo Lumrix::parse_runinfo(const Configuration& runinfo)
{
    RunInfo info;
    if (!has_runinfo(runinfo)) {
        return info;
    }
    if (!runinfo.isObject()) {
        raise<ValueError>("\"runinfo\" must be an object of run-information values, not %s",
                          compact_text(runinfo));
    }
    for (const auto& name : runinfo.getMemberNames()) {
        const Configuration& value = runinfo[name];
        if (!is_identifier(name)) {
            raise<ValueError>("run information member \"%s\" must be a plain name (letters, "
                              "digits, underscores), as it names a branch",
                              name);
        }
        if (name == event_branch) {
            info.frame_number = frame_number_of(value, name);
        }
        if (name == lookup_member) {
            if (!value.isConvertibleTo(Json::intValue)) {
                raise<ValueError>("run information \"%s\" must be a 32-bit integer switch", name);
            }
            info.lookup = value.asInt();
            continue;
        }
        RunValue rv;
        rv.name = name;
        if (value.isNumeric() && value.isInt()) {
            rv.ival = value.asInt();
        }
        else if (value.isNumeric()) {
            rv.is_float = true;
            rv.fval = static_cast<float>(value.asDouble());
        }
        else if (value.isString()) {
            rv.ival = leading_int(value.asString(), name);
        }
        else {
            info.skipped.push_back(name);
            continue;
        }
        info.values.push_back(rv);
    }
    return info;
}

TTree* Lumrix::make_runinfo_tree(TDirectory& dir, const std::vector<RunValue>& values)
{
    TTree* tree = new_tree(dir, runinfo_tree);
    // Each branch reads its value from here when the entry is filled; the
    // vector is never resized, so the addresses hold until then.
    std::vector<RunValue> store = values;
    for (auto& rv : store) {
        if (rv.is_float) {
            tree->Branch(rv.name.c_str(), &rv.fval, (rv.name + "/F").c_str(), buffer_size);
        }
        else {
            tree->Branch(rv.name.c_str(), &rv.ival, (rv.name + "/I").c_str(), buffer_size);
        }
    }
    tree->Fill();
    tree->ResetBranchAddresses();
    return tree;
}

Lumrix::RunHeader Lumrix::read_runinfo(TTree& tree)
{
    // Read through the leaf, so that a float branch is taken too.
    auto value = [&tree](const char* name) {
        TBranch* branch = tree.GetBranch(name);
        if (!branch || tree.GetEntries() < 1) {
            return 0;
        }
        if (Root::read_entry(*branch, 0, file_name(tree)) <= 0) {
            raise<IOError>("tree \"%s\": cannot read branch \"%s\" of entry 0", tree.GetName(),
                           name);
        }
        TLeaf* leaf = branch->GetLeaf(name);
        if (!leaf) {
            return 0;
        }
        const double v = leaf->GetValue(0);
        if (!(v > INT_MIN - 1.0 && v < INT_MAX + 1.0)) {
            raise<ValueError>("branch \"%s\" of tree \"%s\" holds %g, not a 32-bit integer", name,
                              tree.GetName(), v);
        }
        return static_cast<int>(v);
    };
    RunHeader header;
    header.ident = value(event_branch);
    header.nticks = value(nticks_branch);
    tree.ResetBranchAddresses();
    return header;
}

TTree* Lumrix::make_mask_tree(TDirectory& dir, const std::string& name,
                              const std::vector<MaskRow>& rows)
{
    TTree* tree = new_tree(dir, name);
    MaskRow row;
    tree->Branch(mask_channel_branch, &row.chid, "chid/I", buffer_size);
    tree->Branch(mask_plane_branch, &row.plane, "plane/I", buffer_size);
    tree->Branch(mask_start_branch, &row.start, "start_time/I", buffer_size);
    tree->Branch(mask_end_branch, &row.end, "end_time/I", buffer_size);
    for (const auto& r : rows) {
        row = r;
        tree->Fill();
    }
    tree->ResetBranchAddresses();
    return tree;
}

void Lumrix::read_mask_tree(TTree& tree, Waveform::ChannelMasks& masks)
{
    MaskRow row;
    IntBranches bound(tree);
    bound.bind(mask_channel_branch, row.chid, true);
    bound.bind(mask_plane_branch, row.plane, false);
    bound.bind(mask_start_branch, row.start, true);
    bound.bind(mask_end_branch, row.end, true);
    const Long64_t n = tree.GetEntries();
    for (Long64_t entry = 0; entry < n; ++entry) {
        if (Root::read_entry(tree, entry, file_name(tree)) <= 0) {
            raise<IOError>("tree \"%s\": cannot read entry %d", tree.GetName(), entry);
        }
        masks[row.chid].emplace_back(row.start, row.end);
    }
}

Lumrix::CellArray Lumrix::cell_array(const TH2& hist)
{
    // Only these classes keep each bin's content in their cells; a profile
    // derived from them keeps sums there, and gives means. Fills still in
    // the fill buffer are not in the cells yet.
    if (hist.GetBufferLength() > 0) {
        return {};
    }
    if (hist.IsA() == TH2F::Class()) {
        return {static_cast<const TH2F&>(hist).GetArray(), nullptr};
    }
    if (hist.IsA() == TH2D::Class()) {
        return {nullptr, static_cast<const TH2D&>(hist).GetArray()};
    }
    return {};
}

double Lumrix::read_frame_hist(const TH2& hist, int first_channel, ITrace::vector& traces,
                               const StoredCells& cells)
{
    const int nx = hist.GetNbinsX(), ny = hist.GetNbinsY();
    if (cells.bytes && cells.width == 4) {
        return read_contiguous(BigEndian<float, std::uint32_t>{cells.bytes}, nx, ny,
                               first_channel, traces);
    }
    if (cells.bytes && cells.width == 8) {
        return read_contiguous(BigEndian<double, std::uint64_t>{cells.bytes}, nx, ny,
                               first_channel, traces);
    }
    const CellArray array = cell_array(hist);
    if (array.floats) {
        return read_contiguous(InMemory<float>{array.floats}, nx, ny, first_channel, traces);
    }
    if (array.doubles) {
        return read_contiguous(InMemory<double>{array.doubles}, nx, ny, first_channel, traces);
    }
    // Other classes are rare enough to be read bin by bin, as ROOT gives
    // each bin's content.
    double total = 0;
    for (int x = 1; x <= nx; ++x) {
        ITrace::ChargeSequence samples(ny);
        for (int y = 1; y <= ny; ++y) {
            const double content = hist.GetBinContent(x, y);
            samples[y - 1] = static_cast<float>(content);
            total += content;
        }
        traces.push_back(
            std::make_shared<Aux::SimpleTrace>(first_channel + x - 1, 0, std::move(samples)));
    }
    return total;
}
