/*
 * Reads blobs entry by entry from ROOT trees and hands them out as blob sets, one per call, each
 * tied to a time slice that carries channel activity. configure() settles which planes a blob must
 * cover and builds dense channel tables; after that operator() drains m_queue and, once it is
 * empty, has fill_queue() load another entry through load_live() or load_dead(). Both loaders
 * gather placeholder marks (and, for live, measured values) while they add the blobs, and write
 * each slice's activity at the end with fill_activity(). A null set in the queue marks the end of
 * a frame.
 */
#include "VarnexRoot/TamrelBlobSource.h"
#include "Settings.h"
#include "TamrelInput.h"
#include "VarnexRoot/TamrelTTrees.h"

#include "VarnexAux/BlobTools.h"
#include "VarnexAux/SimpleFrame.h"
#include "VarnexUtil/NamedFactory.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

VARNEX_FACTORY(TamrelBlobSource, Varnex::Root::TamrelBlobSource, Varnex::INamed,
               Varnex::IBlobSetSource, Varnex::IConfigurable)

using namespace Varnex;

namespace {

    // Channel ident of wire 0 of each plane in the prototype's numbering.
    constexpr int plane_offset[3] = {0, 2400, 4800};
    constexpr const char* plane_letter[3] = {"U", "V", "W"};

    // One way of reading the blobs, keyed in view_table() by a mask with U=1, V=2, W=4. The bodged
    // planes get placeholders where a blob covers them: for live blobs the one plane left out of
    // the views, for dead blobs the two planes inside them.
    struct ViewSetting {
        std::vector<int> bodged;
        int dummy;  // plane outside the views, -1 for none
    };

    // The readings that exist: for live blobs every combination of at
    // least two planes, for dead blobs each pair of planes.
    const std::map<int, ViewSetting>& view_table(const std::string& kind)
    {
        // Views "UW" give 1 | 4 = 5, so plane 1 is bodged. Mask 7 has an empty bodged list, on
        // which load_live() must not call front().
        static const std::map<int, ViewSetting> live = {
            {7, {{}, -1}}, {6, {{0}, -1}}, {5, {{1}, -1}}, {3, {{2}, -1}}};
        // Every dead setting names a dummy plane; dummy_activity() depends on it, as it follows
        // m_dummy without a null check.
        static const std::map<int, ViewSetting> dead = {
            {6, {{1, 2}, 0}}, {5, {{2, 0}, 1}}, {3, {{0, 1}, 2}}};
        // Anything but "live" gets the dead table, so the kind has to be validated before the
        // call.
        return kind == "live" ? live : dead;
    }

    using Entry = std::pair<int, ISlice::value_t>;

    // A slice's activity as it is gathered: the rows' values, in the order
    // read, and the channels that get the placeholder, which win over a
    // row's value. Those are named again by every blob that covers them, so
    // they are bits, one for each channel of the anode from channel0 on.
    struct Gathered {
        ISlice::map_t::sequence_type rows;
        // Stays empty until mark() sets a first bit, so an empty vector means that the slice has
        // no placeholder.
        std::vector<std::uint64_t> bodged;
    };

    // Puts the gathered activity into the slice's map at its final size and
    // frees what was gathered; the map takes the rows, or the rows merged
    // with the placeholders, as they are.
    // Assigned a channel at a time, the map would move its tail on every
    // channel that is not its last and keep up to twice the room it needs.
    void fill_activity(ISlice::map_t& activity, Gathered& gathered, int channel0,
                       ISlice::value_t bodge)
    {
        // Example: rows (5,a), (3,b), (5,c) with channel 3 marked are sorted to (3,b), (5,a),
        // (5,c). The merge drops b for the placeholder and a for the later c, which leaves
        // (3,bodge), (5,c).
        auto& rows = gathered.rows;
        auto by_channel = [](const Entry& a, const Entry& b) { return a.first < b.first; };
        if (!std::is_sorted(rows.begin(), rows.end(), by_channel)) {
            // The sort must be stable: equal channels have to stay in reading order, since the
            // merge takes the last of them as the valid one.
            std::stable_sort(rows.begin(), rows.end(), by_channel);
        }
        auto repeated = [](const Entry& a, const Entry& b) { return a.first == b.first; };
        if (gathered.bodged.empty() &&
            std::adjacent_find(rows.begin(), rows.end(), repeated) == rows.end()) {
            // Rows alone, each channel once: the map takes them as they are.
            if (rows.capacity() > rows.size()) {
                rows.shrink_to_fit();
            }
            // The range tag promises ascending keys without repeats, which the sort and the search
            // for repeats above have established.
            activity.adopt_sequence(boost::container::ordered_unique_range, std::move(rows));
            gathered = Gathered{};
            return;
        }
        std::vector<int> bodged;
        for (size_t word = 0; word < gathered.bodged.size(); ++word) {
            // Each round takes the lowest set bit and then clears it, so the channels come out
            // ascending and once each. With channel0 2400, bit 3 of word 1 is channel 2400 + 64 +
            // 3 = 2467.
            for (std::uint64_t bits = gathered.bodged[word]; bits; bits &= bits - 1) {
                bodged.push_back(channel0 + static_cast<int>(64 * word) + __builtin_ctzll(bits));
            }
        }

        ISlice::map_t::sequence_type merged;
        merged.reserve(rows.size() + bodged.size());
        auto bit = bodged.begin();
        for (size_t ind = 0; ind < rows.size(); ++ind) {
            const Entry& row = rows[ind];
            // A channel listed again keeps its last value.
            if (ind + 1 < rows.size() && rows[ind + 1].first == row.first) {
                continue;
            }
            for (; bit != bodged.end() && *bit < row.first; ++bit) {
                merged.emplace_back(*bit, bodge);
            }
            // The marked channel is not consumed here. It is written before the next larger row,
            // or by the loop after the last row, so it still lands in its sorted place.
            if (bit != bodged.end() && *bit == row.first) {
                continue;
            }
            merged.push_back(row);
        }
        for (; bit != bodged.end(); ++bit) {
            merged.emplace_back(*bit, bodge);
        }
        // The rows are let go before the shrink below, which may need a second copy of the merged
        // list for a moment.
        gathered = Gathered{};
        // Channels listed twice leave room unused, which goes.
        if (merged.capacity() > merged.size()) {
            merged.shrink_to_fit();
        }
        activity.adopt_sequence(boost::container::ordered_unique_range, std::move(merged));
    }

}  // namespace

Root::TamrelBlobSource::TamrelBlobSource()
  : Aux::Logger("TamrelBlobSource", "root")
{
}

Root::TamrelBlobSource::~TamrelBlobSource() = default;

Configuration Root::TamrelBlobSource::default_configuration() const
{
    Configuration cfg;
    cfg["anode"] = "AnodePlane";
    cfg["input"] = Configuration(Json::arrayValue);
    cfg["kind"] = m_kind;
    cfg["views"] = Configuration();
    cfg["frame_eos"] = m_frame_eos;
    return cfg;
}

void Root::TamrelBlobSource::configure(const Configuration& cfg)
{
    const std::string anode_tn = get<std::string>(cfg, "anode", "AnodePlane");
    auto anode =
        Root::named_component<IAnodePlane>(cfg, "TamrelBlobSource", "anode", "AnodePlane", false);
    // The first face that exists serves for all blobs: its planes, its ray grid and the face
    // stored in each blob.
    IAnodeFace::pointer iface;
    for (const auto& face : anode->faces()) {
        if (face) {
            iface = face;
            break;
        }
    }
    if (!iface) {
        log->critical("anode {} has no face", anode_tn);
        raise<ValueError>("TamrelBlobSource: anode face is required");
    }
    const auto inputs = input_names(cfg["input"], "TamrelBlobSource", log);

    // Every setting is checked before anything of the old one is replaced.
    const std::string kind = get<std::string>(cfg, "kind", m_kind);
    if (kind != "live" && kind != "dead") {
        raise<ValueError>("TamrelBlobSource: \"kind\" must be \"live\" or \"dead\", got \"%s\"",
                          kind);
    }
    int views = 0;
    const Configuration jviews = cfg["views"];
    // Without a setting, live blobs must cover all three planes and dead blobs U and V.
    if (jviews.isNull()) {
        views = kind == "live" ? 7 : 3;
    }
    else if (!jviews.isString()) {
        raise<ValueError>("TamrelBlobSource: \"views\" must be a string of plane letters, got %s",
                          compact_text(jviews));
    }
    else {
        for (char c : jviews.asString()) {
            // Lower case letters are moved to upper case, 'u' (117) to 'U' (85). Other characters
            // add no bit and a repeated letter changes nothing, so "uvu" reads as 3; the table
            // lookup then decides whether the mask is usable.
            if (c > 'Z') {
                c -= 32;
            }
            views |= c == 'U' ? 1 : c == 'V' ? 2 : c == 'W' ? 4 : 0;
        }
    }
    const auto& table = view_table(kind);
    auto setting = table.find(views);
    if (setting == table.end()) {
        raise<ValueError>("TamrelBlobSource: views \"%s\" (bits %d) are not a reading of %s "
                          "blobs: %s",
                          jviews.isNull() ? "" : jviews.asString(), views, kind,
                          kind == "live" ? "UVW, UV, VW or UW" : "UV, VW or UW");
    }
    const auto& planes = iface->planes();
    // The dummy plane is picked by an index of up to 2 from this list.
    if (planes.size() < 3) {
        raise<ValueError>("TamrelBlobSource: the face of anode %s has %d planes, 3 are needed",
                          anode_tn, planes.size());
    }

    // Dense by ident: an anode's channel idents are few and close.
    const auto idents = anode->channels();
    // Idents 10, 11 and 13 give channel0 10 and four places; the place of 12 keeps a null channel
    // and plane -1. Both tables share this index, which is also the bit index of the placeholder
    // marks.
    IChannel::vector channels;
    std::vector<signed char> plane_of;
    int channel0 = 0;
    if (!idents.empty()) {
        const auto [lo, hi] = std::minmax_element(idents.begin(), idents.end());
        channel0 = *lo;
        channels.resize(static_cast<size_t>(*hi - *lo) + 1);
        plane_of.assign(channels.size(), -1);
        for (int ident : idents) {
            auto& ch = channels[ident - channel0];
            ch = anode->channel(ident);
            if (ch) {
                plane_of[ident - channel0] = static_cast<signed char>(ch->planeid().index());
            }
        }
    }

    m_anode = anode;
    m_channels = std::move(channels);
    m_planes = std::move(plane_of);
    m_channel0 = channel0;
    m_iface = iface;
    m_kind = kind;
    m_files = std::make_unique<TamrelTFiles>(inputs, std::vector<std::string>{m_kind}, log);
    m_views = views;
    m_bodged = setting->second.bodged;
    m_dummy = setting->second.dummy < 0 ? nullptr : planes[setting->second.dummy];
    m_frame_eos = get<bool>(cfg, "frame_eos", m_frame_eos);
    log->debug("loading {} blobs of views bits: {}", m_kind, m_views);
}

// Whether the blob covers exactly the planes of m_views. The match is exact, so sources set to
// different views of the same kind never deliver the same blob: a live blob with flags 1, 1, 0 has
// bits 3 and goes to "UV" alone.
bool Root::TamrelBlobSource::in_views(size_t bind) const
{
    const auto& trees = *m_files->trees;
    const bool live = trees.is_live();
    // The flag's sense depends on the kind: a covered plane is flagged 1 for live blobs and 0 for
    // dead ones.
    const int covered = live ? 1 : 0;
    const auto& flags =
        (live ? static_cast<const TamrelTTrees::Blob&>(trees.live) : trees.blobs()).flag_uvw;
    int bits = 0;
    for (int p = 0; p < 3; ++p) {
        if (flags[p]->at(bind) == covered) {
            bits |= 1 << p;
        }
    }
    return bits == m_views;
}

// Passes on a blob's wire range, first index included and second excluded. Equal ends mean a range
// without wires, which is refused with the blob and entry named.
std::pair<int, int> Root::TamrelBlobSource::make_strip(const std::pair<int, int>& span,
                                                       size_t bind) const
{
    if (span.first == span.second) {
        const auto& trees = *m_files->trees;
        raise<ValueError>("TamrelBlobSource: %s blob %d of entry %d in %s has an empty "
                          "wire-index list",
                          m_kind, bind, trees.entry(), trees.filename());
    }
    return span;
}

// Finds a channel by its offset from m_channel0. An ident out of range or in a gap gives null and
// an error in the log, so callers must test the result. The subtraction is done in long, so that a
// wild ident cannot overflow int.
const IChannel* Root::TamrelBlobSource::get_channel(int chid) const
{
    const long at = static_cast<long>(chid) - m_channel0;
    const IChannel* ch =
        at >= 0 && at < static_cast<long>(m_channels.size()) ? m_channels[at].get() : nullptr;
    if (!ch) {
        log->error("channel {} is not a channel of the anode, its entry is skipped", chid);
    }
    return ch;
}

// Sets the placeholder bit of a channel; marking it again has no effect. With m_channel0 2400,
// channel 2467 is at 67, so bit 3 of word 1 is set, which fill_activity() turns back into 2467.
void Root::TamrelBlobSource::mark(std::vector<std::uint64_t>& bodged, const IChannel& ch) const
{
    const long at = static_cast<long>(ch.ident()) - m_channel0;
    if (at < 0 || at >= static_cast<long>(m_channels.size())) {
        raise<ValueError>("TamrelBlobSource: channel %d of the anode is not among its channels",
                          ch.ident());
    }
    if (bodged.empty()) {
        // Sized on first use and rounded up to whole words: 65 channels take two.
        bodged.assign((m_channels.size() + 63) / 64, 0);
    }
    bodged[at / 64] |= std::uint64_t(1) << (at % 64);
}

// Marks the wires under a blob on each bodged plane. The wire ranges are clipped to the table
// first: with channels 0 to 4999, plane 1 (offset 2400) has room for indices below 2600, so bounds
// 2590 to 2610 mark wires 2590 to 2599 and log one error. A range wholly outside leaves lo >= hi
// and marks nothing.
void Root::TamrelBlobSource::bodge_activity(std::vector<std::uint64_t>& bodged,
                                            const RayGrid::Blob& blob) const
{
    const auto& strips = blob.strips();
    // Only wires whose idents fall among the anode's channels can be
    // marked; the rest of a strip is named once, not wire by wire, since a
    // damaged list can span billions of indices.
    const long first_channel = m_channel0;
    const long end_channel = first_channel + static_cast<long>(m_channels.size());
    for (int p : m_bodged) {
        // Strips 0 and 1 are the two fixed layers that make_blob() adds, so plane p is found at p
        // + 2.
        const auto& bounds = strips.at(p + 2).bounds;
        const long lo = std::max<long>(bounds.first, first_channel - plane_offset[p]);
        const long hi = std::min<long>(bounds.second, end_channel - plane_offset[p]);
        if (lo > bounds.first || hi < bounds.second) {
            log->error("wires {} to {} of plane {} are not all wires of the anode: only "
                       "those of channels {} to {} are marked",
                       bounds.first, bounds.second - 1, plane_letter[p], first_channel,
                       end_channel - 1);
        }
        for (long w = lo; w < hi; ++w) {
            if (const auto* ch = get_channel(static_cast<int>(w + plane_offset[p]))) {
                mark(bodged, *ch);
            }
        }
    }
}

// Marks the whole plane that lies outside the views, wherever the slice's blobs are. load_dead()
// calls it once per slice.
void Root::TamrelBlobSource::dummy_activity(std::vector<std::uint64_t>& bodged) const
{
    for (const auto& ch : m_dummy->channels()) {
        mark(bodged, *ch);
    }
}

IFrame::pointer Root::TamrelBlobSource::gen_frame() const
{
    const auto& header = m_files->trees->header;
    // 15 bits of the run above 16 bits of the event keep the ident non-negative: run 5, event 10
    // gives 5 * 65536 + 10 = 327690. TamrelClusterSource tells events apart by the frame ident and
    // uses a negative value for "not yet known".
    const int ident = ((header.runNo & 0x7fff) << 16) | (header.eventNo & 0xffff);
    return std::make_shared<Aux::SimpleFrame>(ident, header.triggerTime, m_tick);
}

// Builds the shape from five layers: two with the fixed range 0 to 1, then the wire ranges of U, V
// and W in that order. bodge_activity() counts on this order.
RayGrid::Blob Root::TamrelBlobSource::make_blob(size_t bind) const
{
    const auto& src = m_files->trees->blob(m_kind);
    const auto& coords = m_iface->raygrid();
    RayGrid::Blob blob;
    blob.add(coords,
             {{0, {0, 1}},
              {1, {0, 1}},
              {2, make_strip(src.wire_span[0].at(bind), bind)},
              {3, make_strip(src.wire_span[1].at(bind), bind)},
              {4, make_strip(src.wire_span[2].at(bind), bind)}},
             0.0);
    return blob;
}

// Turns the current entry into one blob set per time slice. Slices and sets are made first, since
// activity rows and blobs refer to them by number; the activity is written last, because blobs
// still add placeholder marks to it.
void Root::TamrelBlobSource::load_live()
{
    const auto& trees = *m_files->trees;
    const auto frame = gen_frame();
    const int nrebin = trees.header.nrebin;
    const double span = nrebin * m_tick;
    const int nspan = trees.nslices_span();

    std::vector<std::shared_ptr<Aux::SimpleSlice>> slices;
    std::vector<std::shared_ptr<Aux::SimpleBlobSet>> sets;
    // The upper end is included, so there are nspan + 1 slices and a slice's number is its index.
    // A slice without blobs still yields a set.
    for (int tsid = 0; tsid <= nspan; ++tsid) {
        slices.push_back(std::make_shared<Aux::SimpleSlice>(frame, tsid, tsid * span, span));
        sets.push_back(std::make_shared<Aux::SimpleBlobSet>(tsid, slices.back()));
    }

    const auto& act = trees.activity;
    // True exactly when one plane is left out, and then m_bodged holds one plane. It has to be
    // tested before each use of m_bodged.front().
    const bool bodging = m_views < 7;
    std::map<int, std::set<int>> dead_channels;
    std::vector<Gathered> gathered(slices.size());
    for (int row = 0; row < trees.nslices_data(); ++row) {
        const int tsid = act.timesliceId->at(row);
        if (tsid < 0) {
            raise<ValueError>("TamrelBlobSource: activity row %d of entry %d in %s has time "
                              "slice %d",
                              row, trees.entry(), trees.filename(), tsid);
        }
        const auto& charge = act.raw_charge->at(row);
        const auto& charge_err = act.raw_charge_err->at(row);
        const auto& chans = act.timesliceChannel->at(row);
        auto& rows = gathered[tsid].rows;
        rows.reserve(rows.size() + chans.size());
        for (size_t ind = 0; ind < chans.size(); ++ind) {
            const long at = channel_place(chans[ind]);
            // Measured values on the bodged plane are dropped; its channels get an entry through
            // the marks alone.
            if (at < 0 || (bodging && m_planes[at] == m_bodged.front())) {
                continue;
            }
            // The uncertainty is stored without its sign.
            rows.emplace_back(chans[ind],
                              ISlice::value_t{static_cast<float>(charge.at(ind)),
                                              std::abs(static_cast<float>(charge_err.at(ind)))});
        }
        if (!bodging) {
            continue;
        }
        for (const auto& [chid, ranges] : trees.bad.masks()) {
            const auto* ch = get_channel(chid);
            if (!ch || ch->planeid().index() != m_bodged.front()) {
                continue;
            }
            dead_channels[ch->planeid().index()].insert(chid);
            for (const auto& [first, last] : ranges) {
                // Masks are in ticks and slices in groups of nrebin ticks. With nrebin 4, slice 2
                // starts at tick 8, so a mask ending at 7 misses it and one ending at 8 touches
                // it.
                if (last >= nrebin * tsid && first <= nrebin * tsid + nrebin) {
                    mark(gathered[tsid].bodged, *ch);
                }
            }
        }
    }
    for (const auto& [plane, chans] : dead_channels) {
        log->debug("plane {} has {} dead channels", plane, chans.size());
    }

    const auto& blobs = trees.live;
    size_t nblobs = 0;
    for (size_t bind = 0; bind < blobs.cluster_id_vec->size(); ++bind) {
        if (!in_views(bind)) {
            continue;
        }
        auto shape = make_blob(bind);
        const float charge = static_cast<float>(blobs.q_vec->at(bind));
        const int tsid = blobs.time_slice_vec->at(bind);
        if (tsid < 0 || tsid > nspan) {
            raise<ValueError>("TamrelBlobSource: live blob %d of entry %d in %s has time slice "
                              "%d, outside 0 to %d",
                              bind, trees.entry(), trees.filename(), tsid, nspan);
        }
        // Has to read the shape before it is moved into the blob below.
        if (bodging) {
            bodge_activity(gathered[tsid].bodged, shape);
        }
        // The blob's ident is its index in the entry's lists, not a count of the blobs kept.
        // TamrelClusterSource uses it to look up the blob's cluster.
        sets[tsid]->insert(std::make_shared<Aux::SimpleBlob>(
            static_cast<int>(bind), charge, 0.0f, std::move(shape), slices[tsid], m_iface));
        ++nblobs;
    }
    for (size_t tsid = 0; tsid < slices.size(); ++tsid) {
        fill_activity(slices[tsid]->activity(), gathered[tsid], m_channel0, m_bodge);
    }
    m_queue.insert(m_queue.end(), sets.begin(), sets.end());
    if (m_frame_eos) {
        m_queue.push_back(nullptr);
    }
    log->debug("live: loaded {} blobs in {} sets from entry {} of {}", nblobs, sets.size(),
               trees.entry(), trees.nentries());
}

// Makes sets just for the time slices at which a selected dead blob starts, unlike load_live().
// The maps are ordered by slice number, so the sets are queued in time order.
void Root::TamrelBlobSource::load_dead()
{
    const auto& trees = *m_files->trees;
    const auto frame = gen_frame();
    const double live_span = trees.header.nrebin * m_tick;
    std::map<int, std::shared_ptr<Aux::SimpleSlice>> slices;
    std::map<int, std::shared_ptr<Aux::SimpleBlobSet>> sets;
    std::map<int, Gathered> gathered;

    const auto& blobs = trees.dead;
    size_t nblobs = 0;
    for (size_t bind = 0; bind < blobs.cluster_id_vec->size(); ++bind) {
        if (!in_views(bind)) {
            continue;
        }
        const auto& tsvec = blobs.time_slices_vec->at(bind);
        if (tsvec.empty() || tsvec.front() < 0) {
            raise<ValueError>("TamrelBlobSource: dead blob %d of entry %d in %s has %s", bind,
                              trees.entry(), trees.filename(),
                              tsvec.empty() ? std::string("an empty time_slice list")
                                            : "time slice " + std::to_string(tsvec.front()));
        }
        // The first number places the blob and the length of the list gives its duration: a list
        // 12, 13, 14 starts at 12 live spans and lasts 3. Blobs with the same first number share a
        // slice, made from the first of them.
        const int tsid = tsvec.front();
        auto& slice = slices[tsid];
        if (!slice) {
            slice = std::make_shared<Aux::SimpleSlice>(frame, tsid, tsid * live_span,
                                                       tsvec.size() * live_span);
            dummy_activity(gathered[tsid].bodged);
            sets[tsid] = std::make_shared<Aux::SimpleBlobSet>(tsid, slice);
        }
        auto shape = make_blob(bind);
        // The marks are taken while the shape is still whole; the next statement moves it away.
        bodge_activity(gathered[tsid].bodged, shape);
        sets[tsid]->insert(std::make_shared<Aux::SimpleBlob>(static_cast<int>(bind), 0.0f, 0.0f,
                                                             std::move(shape), slice, m_iface));
        ++nblobs;
    }
    for (const auto& [tsid, set] : sets) {
        fill_activity(slices[tsid]->activity(), gathered[tsid], m_channel0, m_bodge);
        m_queue.push_back(set);
    }
    if (m_frame_eos) {
        m_queue.push_back(nullptr);
    }
    log->debug("dead: loaded {} blobs in {} sets from entry {} of {}", nblobs, sets.size(),
               trees.entry(), trees.nentries());
}

void Root::TamrelBlobSource::fill_queue()
{
    if (!m_files->next()) {
        return;
    }
    if (m_kind == "live") {
        load_live();
    }
    else {
        load_dead();
    }
    // The blob sets hold all that is needed of the entry.
    m_files->trees->release_entry();
}

// Gives one set per call. True with a null set signals an end, of a frame or of the whole stream;
// false means there is nothing to give, as before configure() or after the final end.
bool Root::TamrelBlobSource::operator()(IBlobSet::pointer& out)
{
    out = nullptr;
    if (m_done || !m_files) {
        return false;
    }
    if (m_queue.empty()) {
        fill_queue();
    }
    if (m_queue.empty()) {
        log->debug("EOS due to input exhaustion at call={}", m_calls++);
        m_done = true;
        return true;
    }
    out = m_queue.front();
    m_queue.pop_front();
    if (out) {
        SPDLOG_LOGGER_TRACE(log, "blob set call={}: {}", m_calls, Aux::dumps(out));
        // Counted outside the trace call, since that macro can be compiled out together with its
        // arguments.
        ++m_calls;
    }
    else {
        log->debug("EOS due to frame end at call={}", m_calls++);
    }
    return true;
}
