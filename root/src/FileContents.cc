/*
 * Opens a ROOT file, decides from its top-level keys which of four layouts it has, and gathers its
 * frames, masks, tags and event numbers into one File record. The keys are copied first and then
 * indexed by name and kind. The index holds pointers into that copy, so the key list must keep its
 * size and place while the index is in use. The layout name picks one reader, which marks the keys
 * it understands as used and appends images, events and masks. A file of any other layout comes
 * back with just its name, keys and layout. Histogram layouts map repeated keys to cycles, while
 * the tree layouts read entries.
 */
#include "VarnexRoot/FileContents.h"
#include "VarnexRoot/DravelLayout.h"
#include "VarnexRoot/HistFrameLayout.h"
#include "VarnexRoot/LumrixLayout.h"
#include "VarnexRoot/RootFile.h"
#include "VarnexRoot/TamrelTTrees.h"

#include "VarnexUtil/Raise.h"
#include "VarnexUtil/String.h"

#include <TClass.h>
#include <TClonesArray.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH1.h>
#include <TH2.h>
#include <TH2D.h>
#include <TH2F.h>
#include <TKey.h>
#include <TLeaf.h>
#include <TTree.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>

using namespace Varnex;
using namespace Varnex::Root::Contents;
namespace Dravel = Varnex::Root::Dravel;
namespace HistFrame = Varnex::Root::HistFrame;
namespace Lumrix = Varnex::Root::Lumrix;

namespace {

    // Fills summary slots of channels that have no summary value, so that a gap cannot be taken
    // for a measured zero.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();

    // ROOT lists a key for each cycle, so a name written twice appears twice here, in the order of
    // the file's key list.
    std::vector<Key> top_keys(TFile& file)
    {
        std::vector<Key> keys;
        for (TObject* obj : *file.GetListOfKeys()) {
            auto* key = static_cast<TKey*>(obj);
            keys.push_back({key->GetName(), key->GetClassName(), key->GetTitle(), key->GetCycle()});
        }
        return keys;
    }

    // What a key holds, as far as the layouts care. A viewer file's frame
    // and summary histograms of one tag share their name, so a name's
    // cycles are told apart by kind.
    enum class Kind { image, hist1, tree, other };

    // The keys of the top directory by name and kind, each list oldest cycle
    // first. Classes are looked up once per class name, so that a file of
    // many keys is indexed in one pass.
    class KeyIndex {
       public:
        // Stores pointers to the elements of the given vector, which is why it takes a non-const
        // reference: readers set the used flag through them. Growing or reallocating the vector
        // afterwards would leave the pointers dangling.
        explicit KeyIndex(std::vector<Key>& keys)
        {
            std::map<std::string, Kind> kinds;
            for (auto& key : keys) {
                // Inserts a placeholder and reports whether the class name is new, so the class
                // lookup below runs once per distinct name.
                auto [it, fresh] = kinds.try_emplace(key.class_name, Kind::other);
                if (fresh) {
                    it->second = kind_of(key.class_name);
                }
                // Kept parallel to the key vector: element i is the kind of key i, which is what
                // kind(i) relies on.
                m_kind.push_back(it->second);
                m_cycles[{key.name, it->second}].push_back(&key);
            }
            for (auto& [name, list] : m_cycles) {
                // Ascending cycles make back() the newest key. The readers compare it with the key
                // at hand to handle a name just once.
                std::sort(list.begin(), list.end(),
                          [](const Key* a, const Key* b) { return a->cycle < b->cycle; });
            }
        }

        Kind kind(size_t index) const { return m_kind[index]; }

        const std::vector<Key*>& cycles(const std::string& name, Kind kind) const
        {
            // A static empty list lets the function return a reference for a name that is not
            // there; a local one would be gone on return.
            static const std::vector<Key*> none;
            auto it = m_cycles.find({name, kind});
            return it == m_cycles.end() ? none : it->second;
        }

       private:
        static Kind kind_of(const std::string& class_name)
        {
            // A class name that ROOT has no dictionary for gives null. Such a key counts as other
            // and is not read as a histogram or tree.
            TClass* cls = TClass::GetClass(class_name.c_str());
            if (!cls) {
                return Kind::other;
            }
            // TH2 derives from TH1, so this test must come first; the other way round, every image
            // would be filed as hist1.
            if (cls->InheritsFrom(TH2::Class())) {
                return Kind::image;
            }
            if (cls->InheritsFrom(TH1::Class())) {
                return Kind::hist1;
            }
            return cls->InheritsFrom(TTree::Class()) ? Kind::tree : Kind::other;
        }

        std::vector<Kind> m_kind;
        std::map<std::pair<std::string, Kind>, std::vector<Key*>> m_cycles;
    };

    // The cycle of an object that belongs to frame k of n, counted from the
    // oldest: the newest frame takes every name's newest cycle, as ROOT's Get
    // does, and each older frame the cycle before. Null where a name has
    // fewer cycles than there are frames.
    Key* cycle_of_frame(const std::vector<Key*>& cycles, long k, long n)
    {
        // Lines the lists up at their newest end. With n = 3 frames and 2 cycles the index is k -
        // 1: frame 2 gets the newest cycle, frame 1 the older one, and frame 0 gives -1 and thus
        // null.
        const long index = k - (n - static_cast<long>(cycles.size()));
        return index >= 0 && index < static_cast<long>(cycles.size()) ? cycles[index] : nullptr;
    }

    // Reads exactly the given cycle and hands ownership to the caller, or raises IOError when the
    // object is missing or not a T. A tree stays attached to the file, so the returned pointer has
    // to be dropped before the file is closed.
    template <typename T>
    std::unique_ptr<T> read_object(TFile& file, const Key& key)
    {
        // Without the cycle suffix ROOT would return the newest object of that name, and older
        // frames could not be reached.
        const std::string named = key.name + ";" + std::to_string(key.cycle);
        std::unique_ptr<TObject> obj(Root::get_optional(file, named, nullptr, file.GetName()));
        if (auto* hist = dynamic_cast<TH1*>(obj.get())) {
            // Detaches the histogram from the file, which would otherwise also delete it on
            // closing, after the unique_ptr already has.
            hist->SetDirectory(nullptr);
            Root::check_cells(*hist, file.GetName());
        }
        auto* typed = dynamic_cast<T*>(obj.get());
        if (!typed) {
            raise<IOError>("cannot read %s (%s) of %s", named, key.class_name, file.GetName());
        }
        // Ownership is given up only after the cast has succeeded; on the error path above, obj
        // still frees the object.
        obj.release();
        return std::unique_ptr<T>(typed);
    }

    // Collects the evidence over all keys before choosing, so the result does not depend on key
    // order. When several layouts match, the order of the tests below decides: viewer, histogram
    // dump, Dravel, then prototype.
    std::string layout_of(TFile& file, const std::vector<Key>& keys, const KeyIndex& index)
    {
        bool viewer = false, dump = false, activity = false, live = false;
        for (size_t i = 0; i < keys.size(); ++i) {
            const Key& key = keys[i];
            int plane = 0;
            std::string tag;
            // Asks for the kind as well as the name, since a one-dimensional summary may carry the
            // same name as a frame and must not decide the layout by itself.
            const bool hist2 = index.kind(i) == Kind::image;
            viewer |= hist2 && Lumrix::parse_hist_name(key.name, plane, tag);
            dump |= hist2 && HistFrame::parse_hist_name(key.name, plane);
            const bool tree = index.kind(i) == Kind::tree;
            activity |= tree && key.name == Root::Tamrel::activity_tree;
            live |= tree && key.name == Root::Tamrel::live_tree;
        }
        if (viewer) {
            return Lumrix::layout_name;
        }
        if (dump) {
            return HistFrame::layout_name;
        }
        // This looks up the object itself, not a top-level key, because the path leads into a
        // directory. The tree stays in memory, owned by the file, and read_dravel fetches it again
        // by the same path.
        if (dynamic_cast<TTree*>(file.Get(Dravel::tree_path))) {
            return Dravel::layout_name;
        }
        if (activity && live) {
            return Root::Tamrel::layout_name;
        }
        return other_layout;
    }

    // The value of a numeric leaf of the entry last read; none when the
    // tree has no such branch.
    std::optional<int> leaf_value(TTree& tree, const char* name, Long64_t entry,
                                  const std::string& fname)
    {
        // The leaf must bear the same name as its branch. The requested entry of this branch is
        // read below, so callers need no read of the whole tree beforehand.
        TBranch* branch = tree.GetBranch(name);
        TLeaf* leaf = branch ? branch->GetLeaf(name) : nullptr;
        if (!leaf) {
            return std::nullopt;
        }
        if (Root::read_entry(*branch, entry, fname) <= 0) {
            raise<IOError>("cannot read entry %d of branch %s of %s in %s", entry, name,
                           tree.GetName(), fname);
        }
        // A float or a wider integer need not fit an int.
        const double value = leaf->GetValue(0);
        // The bounds are exclusive and one beyond the int range, since the cast truncates:
        // 2147483647.5 passes and becomes 2147483647, while 2147483648 is refused. The test is
        // negated so that NaN, which fails both comparisons, raises too. Casting a value out of
        // range would be undefined.
        if (!(value > INT_MIN - 1.0 && value < INT_MAX + 1.0)) {
            raise<ValueError>("branch %s of %s in %s holds %g, not a 32-bit integer", name,
                              tree.GetName(), fname, value);
        }
        return static_cast<int>(value);
    }

    // Gives one Event per tree entry, in entry order. A number whose branch is absent stays empty,
    // and the last two fields are left for readers that can fill them.
    std::vector<Event> run_numbers(TTree& tree, const char* run, const char* subrun,
                                   const char* event, const std::string& fname)
    {
        std::vector<Event> events;
        for (Long64_t entry = 0; entry < tree.GetEntries(); ++entry) {
            events.push_back({leaf_value(tree, run, entry, fname),
                              leaf_value(tree, subrun, entry, fname),
                              leaf_value(tree, event, entry, fname), std::nullopt, std::nullopt});
        }
        return events;
    }

    // Takes the title of the z axis, which describes the cell contents of a two-dimensional
    // histogram, and falls back when it is empty.
    std::string axis_quantity(const TH1& hist, const char* fallback)
    {
        const std::string title = hist.GetZaxis()->GetTitle();
        return title.empty() ? fallback : title;
    }

    // ---- viewer files

    // A picture's values, one row of bins per channel, over- and underflow
    // left out, whichever axis holds the channels: from the cell array when
    // it holds the bins' contents, else bin by bin, as the viewer source
    // reads them.
    template <typename Content>
    std::vector<float> channel_rows(const TH2& hist, bool channels_on_x, Content content)
    {
        const int nx = hist.GetNbinsX(), ny = hist.GetNbinsY();
        const int nchannels = channels_on_x ? nx : ny, nbins = channels_on_x ? ny : nx;
        // The size is computed in size_t, as the product of two ints could overflow for a large
        // picture.
        std::vector<float> values(static_cast<size_t>(nchannels) * nbins);
        for (int ch = 1; ch <= nchannels; ++ch) {
            float* row = values.data() + static_cast<size_t>(ch - 1) * nbins;
            for (int bin = 1; bin <= nbins; ++bin) {
                const int x = channels_on_x ? ch : bin, y = channels_on_x ? bin : ch;
                // ROOT numbers cells with x running fastest and two extra cells per row for under-
                // and overflow. With nx = 4, bin x = 2, y = 1 is cell 2 + 6 * 1 = 8. Starting both
                // loops at 1 skips the underflow cells, and stopping at the bin counts skips the
                // overflow.
                row[bin - 1] = static_cast<float>(content(x + (nx + 2) * y));
            }
        }
        return values;
    }
    std::vector<float> channel_rows(const TH2& hist, bool channels_on_x)
    {
        // The pointers refer to the histogram's own storage, so they are valid only while hist
        // lives. At most one lambda is run, and a histogram with neither array goes through
        // GetBinContent.
        const Lumrix::CellArray array = Lumrix::cell_array(hist);
        if (const float* cells = array.floats) {
            return channel_rows(hist, channels_on_x, [cells](int cell) { return cells[cell]; });
        }
        if (const double* cells = array.doubles) {
            return channel_rows(hist, channels_on_x, [cells](int cell) { return cells[cell]; });
        }
        return channel_rows(hist, channels_on_x,
                            [&hist](int cell) { return hist.GetBinContent(cell); });
    }

    // Builds the image of one frame histogram, with channels on x and ticks on y. The key's name
    // must already have passed parse_hist_name, whose result is not checked again here. A null
    // summary leaves the summary fields unset.
    Image viewer_image(TFile& file, const Key& key, const Key* summary, bool samples)
    {
        int plane = 0;
        std::string tag;
        Lumrix::parse_hist_name(key.name, plane, tag);
        auto hist = read_object<TH2>(file, key);
        const TAxis &xa = *hist->GetXaxis(), &ya = *hist->GetYaxis();
        Image img;
        img.tag = tag;
        img.plane = plane;
        img.object = key.name;
        // The axis starts half a channel below its first channel, so a lower edge of 99.5 gives
        // channel 100. Rounding absorbs small errors in the stored edge.
        img.first_channel = static_cast<int>(std::lround(xa.GetXmin() + 0.5));
        img.nchannels = hist->GetNbinsX();
        img.nbins = hist->GetNbinsY();
        img.first_tick = ya.GetXmin();
        // Bins may be several ticks wide: an axis from 0 to 9600 with 2400 bins gives 4 ticks per
        // bin.
        img.ticks_per_bin = (ya.GetXmax() - ya.GetXmin()) / img.nbins;
        img.quantity = axis_quantity(*hist, "signal");
        if (samples) {
            img.values = channel_rows(*hist, true);
        }
        if (!summary) {
            return img;
        }
        // A summary has one bin per channel from its lowest channel on.
        auto sum = read_object<TH1>(file, *summary);
        img.summary = summary->name;
        img.summary_values.assign(img.nchannels, nan);
        // Counted in doubles: the axis may start anywhere a double can.
        const double first = std::floor(sum->GetXaxis()->GetXmin());
        for (int bin = 1; bin <= sum->GetNbinsX(); ++bin) {
            // Turns a summary bin into an offset from the image's first channel. With a summary
            // starting at 100 and an image at 98, bin 1 gives 100 + 1 - 1 - 98 = 2.
            const double ch = first + bin - 1 - img.first_channel;
            // The range is checked while the offset is still a double, so the cast to an index
            // cannot go out of range. Summary bins outside the image are dropped.
            if (ch >= 0 && ch < img.nchannels) {
                img.summary_values[static_cast<size_t>(ch)] = sum->GetBinContent(bin);
            }
        }
        return img;
    }

    // Recognises a mask tree by its three branches, as its name is free and serves as the name of
    // the mask.
    bool is_mask_tree(TTree& tree)
    {
        return tree.GetBranch(Lumrix::mask_channel_branch) &&
               tree.GetBranch(Lumrix::mask_start_branch) && tree.GetBranch(Lumrix::mask_end_branch);
    }

    // The names of a viewer file's frame histograms, in the file's order,
    // and how many frames they hold: the most cycles of any.
    long viewer_frames(const KeyIndex& index, File& out, std::vector<std::string>& names)
    {
        // A set, because planes of one tag repeat it; the tags come out sorted and without
        // duplicates.
        std::set<std::string> tags;
        long nframes = 0;
        for (size_t i = 0; i < out.keys.size(); ++i) {
            const Key& key = out.keys[i];
            int plane = 0;
            std::string tag;
            if (index.kind(i) != Kind::image || !Lumrix::parse_hist_name(key.name, plane, tag)) {
                continue;
            }
            const auto& cycles = index.cycles(key.name, Kind::image);
            // A name written in several cycles has several keys. Acting at the newest one lists
            // the name once; comparing addresses works because the index was built on out.keys
            // itself.
            if (cycles.back() != &key) {
                continue;
            }
            names.push_back(key.name);
            tags.insert(tag);
            nframes = std::max(nframes, static_cast<long>(cycles.size()));
            for (Key* k : cycles) {
                k->used = true;
            }
            // Summaries share the name of their frame and are claimed with it, in all their
            // cycles, even those that no frame ends up using.
            for (Key* k : index.cycles(key.name, Kind::hist1)) {
                k->used = true;
            }
        }
        out.tags.assign(tags.begin(), tags.end());
        return nframes;
    }

    // One event a frame, from the run information written with it.
    void viewer_events(TFile& file, const KeyIndex& index, File& out, long nframes)
    {
        const auto& runs = index.cycles(Lumrix::runinfo_tree, Kind::tree);
        for (long k = 0; k < nframes; ++k) {
            // A frame with no run information keeps this empty event, so element k of out.events
            // still belongs to frame k.
            Event ev;
            if (const Key* key = cycle_of_frame(runs, k, nframes)) {
                auto tree = read_object<TTree>(file, *key);
                const auto events = run_numbers(*tree, Lumrix::run_branch, Lumrix::subrun_branch,
                                                Lumrix::event_branch, out.name);
                // Only the first entry counts, as a tree here describes a single frame; a tree
                // without entries leaves the event empty.
                ev = events.empty() ? ev : events.front();
            }
            out.events.push_back(ev);
        }
        for (Key* key : runs) {
            key->used = true;
        }
    }

    // The masks of one frame: the trees whose newest cycle is a mask tree,
    // each at the cycle of that frame.
    void viewer_masks(TFile& file, const KeyIndex& index, File& out, long entry, long nframes)
    {
        for (size_t i = 0; i < out.keys.size(); ++i) {
            const Key& newest = out.keys[i];
            if (index.kind(i) != Kind::tree || newest.name == Lumrix::runinfo_tree) {
                continue;
            }
            const auto& cycles = index.cycles(newest.name, Kind::tree);
            // The short circuit matters: a tree is read from the file only at its newest cycle,
            // and that one decides for the older cycles too.
            if (cycles.back() != &newest || !is_mask_tree(*read_object<TTree>(file, newest))) {
                continue;
            }
            for (Key* key : cycles) {
                key->used = true;
            }
            // A mask tree with fewer cycles than there are frames has none for the oldest of them,
            // and the mask is then left out of those frames.
            if (const Key* key = cycle_of_frame(cycles, entry, nframes)) {
                Mask mask{key->name, {}};
                Lumrix::read_mask_tree(*read_object<TTree>(file, *key), mask.channels);
                out.masks.push_back(std::move(mask));
            }
        }
    }

    // A viewer file written again in UPDATE mode holds a frame per cycle of
    // its histograms: entry k of n is the k-th oldest, and its run
    // information and masks are the cycles of the same age. Without an
    // entry the newest is read, the frame that ROOT's Get gives.
    void read_viewer(TFile& file, const KeyIndex& index, File& out, long entry, bool samples)
    {
        std::vector<std::string> names;
        const long nframes = viewer_frames(index, out, names);
        // The viewer layout is chosen only if at least one frame histogram exists, so nframes is 1
        // or more and the default entry is never negative.
        entry = entry < 0 ? nframes - 1 : entry;
        if (entry >= nframes) {
            raise<IndexError>("%s: no entry %d: %s", out.name, entry,
                              nframes > 1 ? String::format("it holds %d frames as cycles (entries "
                                                           "0 to %d)",
                                                           nframes, nframes - 1)
                                          : std::string("it holds one frame (entry 0)"));
        }
        // With a single frame the entry is reported as -1, whether the caller asked for entry 0 or
        // for none.
        out.entry = nframes > 1 ? entry : -1;
        for (const auto& name : names) {
            if (const Key* key = cycle_of_frame(index.cycles(name, Kind::image), entry, nframes)) {
                // Taken with the same entry and nframes as the image, so that a summary is never
                // paired with a frame of another age. It may be null, and viewer_image then goes
                // without.
                const Key* sum = cycle_of_frame(index.cycles(name, Kind::hist1), entry, nframes);
                out.images.push_back(viewer_image(file, *key, sum, samples));
            }
        }
        // Events are gathered for all frames, while images and masks belong to the chosen entry
        // alone.
        viewer_events(file, index, out, nframes);
        viewer_masks(file, index, out, entry, nframes);
    }

    // ---- histogram dumps

    void read_dump(TFile& file, const KeyIndex& index, File& out, bool samples)
    {
        for (size_t i = 0; i < out.keys.size(); ++i) {
            Key& key = out.keys[i];
            int ident = 0;
            if (index.kind(i) != Kind::image || !HistFrame::parse_hist_name(key.name, ident) ||
                index.cycles(key.name, Kind::image).back() != &key) {
                continue;
            }
            key.used = true;
            auto hist = read_object<TH2>(file, key);
            const TAxis &xa = *hist->GetXaxis(), &ya = *hist->GetYaxis();
            Image img;
            // Identifiers that differ by a multiple of 3 share a plane, so 4 is treated like 1. A
            // negative one yields plane -1, which plane_label shows as "all".
            img.plane = ident >= 0 ? WirePlaneId(ident % 3).index() : -1;
            img.plane_ident = ident;
            img.object = key.name;
            img.first_channel = static_cast<int>(std::lround(ya.GetXmin()));
            img.nchannels = hist->GetNbinsY();
            img.nbins = hist->GetNbinsX();
            // One bin per tick, the axis in microseconds.
            img.tick = (xa.GetXmax() - xa.GetXmin()) / img.nbins * 1000;
            // The axis start counted in ticks: with a tick of 500, a start at 100 microseconds is
            // 100000 / 500 = 200. The guard avoids dividing by zero on an axis without extent.
            img.first_tick = img.tick > 0 ? xa.GetXmin() * 1000 / img.tick : 0;
            img.quantity = axis_quantity(*hist, "signal");
            if (samples) {
                img.values = channel_rows(*hist, false);
            }
            out.images.push_back(std::move(img));
        }
    }

    // ---- Dravel files

    // Branch buffers that ROOT fills in place; they outlive every read.
    struct DravelBuffers {
        // ROOT wants the address of a pointer for object branches, hence a pointer beside each
        // buffer. The pointers aim at members of this very struct, so it must not be moved or
        // copied once made.
        std::vector<int> channels;
        std::vector<int>* channels_ptr{&channels};
        std::unique_ptr<TClonesArray> waveforms;
        // Starts as null so that ROOT allocates the array on reading; read_dravel then passes it
        // to the unique_ptr above, which frees it.
        TClonesArray* waveforms_ptr{nullptr};
        std::vector<double> thresholds;
        std::vector<double>* thresholds_ptr{&thresholds};
    };

    // Binds a branch to the caller's pointer and returns it. The binding outlasts this call: the
    // pointer and its target must live until the addresses are reset. SetBranchAddress reports a
    // mismatch of types by a negative value, which is raised here and not left to spoil a later
    // read.
    template <typename T>
    TBranch& read_branch_setup(TTree& tree, const std::string& name, T** address,
                               const std::string& fname)
    {
        TBranch* branch = tree.GetBranch(name.c_str());
        if (!branch || tree.SetBranchAddress(name.c_str(), address) < 0) {
            raise<IOError>("cannot bind branch %s of tree %s in %s", name, tree.GetName(), fname);
        }
        return *branch;
    }

    // Binds and reads in one step. Zero bytes read counts as failure just as a negative result
    // does, so callers never go on with an unfilled buffer.
    template <typename T>
    void read_branch(TTree& tree, const std::string& name, T** address, Long64_t entry,
                     const std::string& fname)
    {
        TBranch& branch = read_branch_setup(tree, name, address, fname);
        if (Root::read_entry(branch, entry, fname) <= 0) {
            raise<IOError>("cannot read entry %d of branch %s of tree %s in %s", entry, name,
                           tree.GetName(), fname);
        }
    }

    bool ends_with(const std::string& text, const std::string& tail)
    {
        // The comparison is strict: a name that is nothing but the tail does not match, so the
        // part before it is never empty.
        return text.size() > tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }

    // The signal kinds of a tree, as tags: a known kind by the tag the
    // reader gives it, any other by its base name.
    std::vector<std::pair<std::string, std::string>> dravel_kinds(TTree& tree)
    {
        std::vector<std::pair<std::string, std::string>> kinds;
        // Taken from the naming function itself, so that the search here follows the same rule as
        // the branch names built from a base.
        const std::string suffix = Dravel::channel_branch("");
        for (TObject* obj : *tree.GetListOfBranches()) {
            const std::string name = obj->GetName();
            if (!ends_with(name, suffix)) {
                continue;
            }
            const std::string base = name.substr(0, name.size() - suffix.size());
            // A channel list is of no use without its waveforms, so a kind needs both branches.
            if (!tree.GetBranch(Dravel::waveform_branch(base).c_str())) {
                continue;
            }
            std::string tag = base;
            for (const auto& known : Dravel::known_tags()) {
                if (Dravel::base_name(known) == base) {
                    tag = known;
                }
            }
            kinds.emplace_back(tag, base);
        }
        return kinds;
    }

    std::vector<Mask> dravel_masks(TTree& tree, Long64_t entry, const std::string& fname)
    {
        std::vector<Mask> masks;
        const std::string suffix = Dravel::dead_channel_branch("");
        // A mask is spread over three parallel branches, and a name missing one of them is passed
        // over.
        for (TObject* obj : *tree.GetListOfBranches()) {
            const std::string name = obj->GetName();
            // For a name shorter than the suffix the unsigned subtraction wraps round and substr
            // returns the whole name; ends_with, tested first below, then rejects it.
            const std::string mask = name.substr(0, name.size() - suffix.size());
            if (!ends_with(name, suffix) ||
                !tree.GetBranch(Dravel::dead_begin_branch(mask).c_str()) ||
                !tree.GetBranch(Dravel::dead_end_branch(mask).c_str())) {
                continue;
            }
            Dravel::DeadChannelRows rows;
            auto *channels = &rows.channels, *begins = &rows.begins, *ends = &rows.ends;
            read_branch(tree, Dravel::dead_channel_branch(mask), &channels, entry, fname);
            read_branch(tree, Dravel::dead_begin_branch(mask), &begins, entry, fname);
            read_branch(tree, Dravel::dead_end_branch(mask), &ends, entry, fname);
            // The tree outlives this loop pass but rows does not. Without the reset the tree would
            // keep pointers into destroyed vectors.
            tree.ResetBranchAddresses();
            Waveform::ChannelMaskMap cmm;
            Dravel::add_dead_channels(rows, cmm);
            // The map is new for each mask, and operator[] creates the element if no row was
            // added, so a mask without dead channels is still listed, empty.
            masks.push_back({mask, cmm[Dravel::dead_mask_name]});
        }
        return masks;
    }

    void read_dravel(TFile& file, File& out, long entry, const IAnodePlane* anode, bool samples)
    {
        // Not checked for null, as this reader runs only after layout_of has found a tree at the
        // same path.
        auto* tree = file.Get<TTree>(Dravel::tree_path);  // owned by the file
        for (auto& key : out.keys) {
            key.used |= key.name == Dravel::directory_name;
        }
        out.events = run_numbers(*tree, Dravel::run_branch, Dravel::subrun_branch,
                                 Dravel::event_branch, out.name);
        const Long64_t nentries = tree->GetEntries();
        const auto kinds = dravel_kinds(*tree);
        // A file of no events is a sound file: it is listed with its kinds.
        if (entry < 0 && nentries == 0) {
            for (const auto& kind : kinds) {
                out.tags.push_back(kind.first);
            }
            return;
        }
        // No entry means the first one here, unlike viewer files, where it means the newest.
        entry = std::max(entry, 0L);
        if (entry >= nentries) {
            raise<IndexError>("%s: no entry %d in %s, which has %s", out.name, entry,
                              Dravel::tree_path,
                              nentries ? String::format("%d (0 to %d)", nentries, nentries - 1)
                                       : std::string("none"));
        }
        out.entry = entry;
        out.masks = dravel_masks(*tree, entry, out.name);
        std::optional<std::vector<double>> thresholds;
        if (tree->GetBranch(Dravel::threshold_branch)) {
            std::vector<double> values, *ptr = &values;
            read_branch(*tree, Dravel::threshold_branch, &ptr, entry, out.name);
            // The local vector ends with this block, so the tree has to let go of it first; the
            // values are then copied out.
            tree->ResetBranchAddresses();
            thresholds = values;
        }
        for (const auto& [tag, base] : kinds) {
            out.tags.push_back(tag);
            // New buffers for each kind; their addresses are reset before the pass ends, so the
            // tree never holds on to the previous set.
            DravelBuffers buf;
            read_branch(*tree, Dravel::channel_branch(base), &buf.channels_ptr, entry, out.name);
            read_branch(*tree, Dravel::waveform_branch(base), &buf.waveforms_ptr, entry, out.name);
            // Takes ownership of the array ROOT allocated, before the checks below can raise.
            buf.waveforms.reset(buf.waveforms_ptr);
            tree->ResetBranchAddresses();
            const auto& chans = buf.channels;
            // Channel k and waveform k belong together by position alone, so unequal counts would
            // attach waveforms to wrong channels.
            if (!buf.waveforms ||
                chans.size() != static_cast<size_t>(buf.waveforms->GetEntriesFast())) {
                raise<IOError>("%s: entry %d of %s: %d channels in %s but %d waveforms in %s",
                               out.name, entry, Dravel::tree_path, chans.size(),
                               Dravel::channel_branch(base),
                               buf.waveforms ? buf.waveforms->GetEntriesFast() : 0,
                               Dravel::waveform_branch(base));
            }
            // The reader's rule: the threshold of channel entry k is element k.
            const bool summarised = thresholds && thresholds->size() == chans.size();
            std::map<int, std::vector<size_t>> byplane;
            for (size_t k = 0; k < chans.size(); ++k) {
                const int plane = anode ? anode->planeid(chans[k]).index() : -1;
                // Without an anode, all channels fall into one image of plane -1, as do channels
                // whose plane index is outside 0 to 2. The map is ordered, so that image comes
                // before planes 0, 1 and 2. A list exists only once something is pushed, which
                // lets front() below be called unchecked.
                byplane[plane >= 0 && plane < 3 ? plane : -1].push_back(k);
            }
            for (const auto& [plane, entries] : byplane) {
                Image img;
                img.tag = tag;
                img.plane = plane;
                img.object = Dravel::waveform_branch(base);
                int lo = chans[entries.front()], hi = lo;
                const TH1* first_hist = nullptr;
                for (size_t k : entries) {
                    lo = std::min(lo, chans[k]);
                    hi = std::max(hi, chans[k]);
                    const auto* hist = dynamic_cast<const TH1*>(buf.waveforms->At(k));
                    if (hist) {
                        Root::check_cells(*hist, out.name);
                        // Waveforms may differ in length; the image is made as wide as the
                        // longest, and shorter ones leave zeros at the end of their row.
                        img.nbins = std::max(img.nbins, hist->GetNbinsX());
                        first_hist = first_hist ? first_hist : hist;
                    }
                }
                img.first_channel = lo;
                // The image spans the whole range, gaps included: channels 5, 7 and 9 give 5 rows,
                // of which those for 6 and 8 stay zero.
                img.nchannels = hi - lo + 1;
                if (first_hist) {
                    const TAxis& xa = *first_hist->GetXaxis();
                    img.first_tick = xa.GetXmin();
                    // Tick start and width come from the first readable waveform and are applied
                    // to the whole image.
                    img.ticks_per_bin = (xa.GetXmax() - xa.GetXmin()) / first_hist->GetNbinsX();
                }
                img.quantity = "signal";
                if (samples) {
                    img.values.assign(static_cast<size_t>(img.nchannels) * img.nbins, 0.0f);
                    for (size_t k : entries) {
                        const auto* hist = dynamic_cast<const TH1*>(buf.waveforms->At(k));
                        if (!hist) {
                            continue;
                        }
                        const auto wave = Dravel::decode(*hist, 1);
                        // Rows are laid end to end: with lo = 5 and 100 bins, channel 7 starts at
                        // element (7 - 5) * 100 = 200.
                        float* row =
                            img.values.data() + static_cast<size_t>(chans[k] - lo) * img.nbins;
                        // The second bound keeps a decoded waveform longer than the image from
                        // running into the next channel's row.
                        for (size_t b = 0; b < wave.size() && b < size_t(img.nbins); ++b) {
                            // Added, not assigned, so several waveforms of one channel are summed.
                            row[b] += wave[b];
                        }
                    }
                }
                if (summarised) {
                    img.summary = Dravel::threshold_branch;
                    img.summary_values.assign(img.nchannels, nan);
                    for (size_t k : entries) {
                        // Where a channel occurs more than once the last threshold stands, while
                        // channels in the gaps keep NaN.
                        img.summary_values[chans[k] - lo] = (*thresholds)[k];
                    }
                }
                out.images.push_back(std::move(img));
            }
        }
    }

    // ---- prototype reconstruction files

    void read_prototype(TFile& file, File& out)
    {
        namespace Tamrel = Root::Tamrel;
        // Owned by the file. The layout is told by the keys' names: a key of
        // that name may still hold something else, or nothing readable.
        auto tree = [&](const char* name) {
            // get_optional gives null where there is no such tree; raising here lets the code
            // below use both trees unchecked.
            auto* found = Root::get_optional<TTree>(file, name, out.name);
            if (!found) {
                raise<IOError>("ROOT file \"%s\" has no tree %s", out.name, name);
            }
            return found;
        };
        TTree* activity = tree(Tamrel::activity_tree);
        TTree* live = tree(Tamrel::live_tree);
        for (auto& key : out.keys) {
            for (const char* tree : {Tamrel::activity_tree, Tamrel::live_tree, Tamrel::bad_tree,
                                     Tamrel::dead_tree, Tamrel::flash_tree, Tamrel::match_tree}) {
                // Claims the optional trees too, though only the activity and live trees are read.
                // The |= keeps a match from being undone by the names tried after it.
                key.used |= key.name == tree;
            }
        }
        // Blobs of a main cluster count once, as the cluster source groups them.
        const char* id_branch =
            live->GetBranch("parent_cluster_id") ? "parent_cluster_id" : "cluster_id";
        std::vector<int> ids, *ids_ptr = &ids;
        // Bound once before the loop; each read then refills ids with the numbers of that entry.
        read_branch_setup(*live, id_branch, &ids_ptr, out.name);
        for (Long64_t entry = 0; entry < live->GetEntries(); ++entry) {
            Event ev;
            // Entries of the two trees are paired by number. A live tree longer than the activity
            // tree still gives an event for its extra entries, without run numbers.
            if (entry < activity->GetEntries()) {
                ev.run = leaf_value(*activity, "runNo", entry, out.name);
                ev.subrun = leaf_value(*activity, "subRunNo", entry, out.name);
                ev.event = leaf_value(*activity, "eventNo", entry, out.name);
            }
            if (Root::read_entry(*live->GetBranch(id_branch), entry, out.name) <= 0) {
                raise<IOError>("cannot read entry %d of %s in %s", entry, Root::Tamrel::live_tree,
                               out.name);
            }
            ev.blobs = static_cast<long>(ids.size());
            // The set drops repeats: ids 3, 3, 7 count as 3 blobs and 2 clusters.
            ev.clusters = static_cast<long>(std::set<int>(ids.begin(), ids.end()).size());
            out.events.push_back(ev);
        }
        // The file owns the tree, which thus outlives the local ids vector it was bound to.
        live->ResetBranchAddresses();
    }

}  // namespace

// Any number outside the known planes, such as the -1 of an image with no single plane, gives
// "all".
std::string Root::Contents::plane_label(int plane)
{
    return plane >= 0 && plane < Lumrix::nplanes ? std::string(1, Lumrix::plane_letter(plane))
                                                 : "all";
}

std::string Root::Contents::layout_of(const std::string& filename)
{
    // Opening a file makes it ROOT's current directory. Declared before the file, this guard is
    // destroyed after it and puts the caller's directory back even when something raises.
    TDirectory::TContext keep_current;
    auto file = open_file(filename, "READ");
    auto keys = top_keys(*file);
    // The leading :: is needed: inside this function the plain name finds the public layout_of of
    // this namespace, which hides the helper above.
    return ::layout_of(*file, keys, KeyIndex(keys));
}

// A negative entry means none was chosen. The entry is ignored for dumps and prototype files, and
// the anode, which may be null, matters to the Dravel reader alone. Without samples the images
// carry geometry and summaries but no values.
File Root::Contents::read(const std::string& filename, long entry, const IAnodePlane* anode,
                          bool samples)
{
    TDirectory::TContext keep_current;
    auto file = open_file(filename, "READ");
    File out;
    out.name = filename;
    out.keys = top_keys(*file);
    // Built on out.keys and not on a copy, since marking keys through the index has to show in the
    // result. It must follow the assignment above.
    const KeyIndex index(out.keys);
    out.layout = ::layout_of(*file, out.keys, index);
    try {
        if (out.layout == Lumrix::layout_name) {
            read_viewer(*file, index, out, entry, samples);
        }
        else if (out.layout == HistFrame::layout_name) {
            read_dump(*file, index, out, samples);
        }
        else if (out.layout == Dravel::layout_name) {
            read_dravel(*file, out, entry, anode, samples);
        }
        else if (out.layout == Root::Tamrel::layout_name) {
            read_prototype(*file, out);
        }
    }
    catch (const IndexError&) {
        throw;
    }
    catch (const Exception& err) {
        const std::string msg = errmsg_of(err);
        // A message that already names the file goes on with its own type; any other is raised
        // again as IOError with file name and layout in front, so that the user learns which file
        // failed.
        if (msg.find(filename) != std::string::npos) {
            throw;
        }
        raise<IOError>("%s (a %s file): %s", filename, out.layout, msg);
    }
    return out;
}
