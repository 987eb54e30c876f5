// Readers of the per-event ROOT files of the prototype reconstruction.
//
// TamrelTTrees holds one open file, binds the branches that are read and
// steps through its events; TamrelTFiles walks a list of such files and
// their entries, skipping what holds no usable event.
//
// Trees (all at the top of the file):
//   "Trun"      one entry per event: header and per-time-slice channel activity
//   "TC"        one entry per event: live blobs
//   "T_bad_ch"  optional, one entry per dead period of a channel, for all events
//   "TDC"       one entry per event: dead blobs (kind "dead")
//   "T_flash"   one entry per optical flash of any event (kind "light")
//   "T_match"   one entry per cluster-flash match of any event (kind "light")
#ifndef VARNEX_ROOT_TAMRELTTREES_H
#define VARNEX_ROOT_TAMRELTTREES_H

#include "VarnexRoot/FileProbe.h"
#include "VarnexRoot/RootFile.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/PointCloud.h"
#include "VarnexUtil/Raise.h"
#include "VarnexUtil/Waveform.h"

#include <TBranch.h>
#include <TBuffer.h>
#include <TClass.h>
#include <TDataType.h>
#include <TFile.h>
#include <TLeaf.h>
#include <TROOT.h>
#include <TTree.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace Varnex::Root {

    namespace Tamrel {
        // How listings call the layout.
        inline constexpr const char* layout_name = "prototype";
        // The two trees every file of the layout holds.
        inline constexpr const char* activity_tree = "Trun";
        inline constexpr const char* live_tree = "TC";
        // The trees that some files hold: dead channels, dead blobs, flashes
        // and cluster-flash matches.
        inline constexpr const char* bad_tree = "T_bad_ch";
        inline constexpr const char* dead_tree = "TDC";
        inline constexpr const char* flash_tree = "T_flash";
        inline constexpr const char* match_tree = "T_match";
    }  // namespace Tamrel

    namespace TamrelDetail {

        // A type as ROOT names it, with its length when it is an array:
        // "int", "double[32]", "int[n]", "vector<int>".
        inline std::string type_name(const TClass* cls, EDataType type, const std::string& len)
        {
            if (cls) {
                return cls->GetName();
            }
            const TDataType* data = TDataType::GetDataType(type);
            return (data ? data->GetName() : "a type ROOT cannot tell") + len;
        }

        // What the branch holds, as type_name names it.
        inline std::string held_type(TBranch& branch)
        {
            const int nleaves = branch.GetListOfLeaves()->GetEntriesFast();
            if (nleaves != 1) {
                return "a list of " + std::to_string(nleaves) + " leaves";
            }
            TClass* cls = nullptr;
            EDataType type = kOther_t;
            if (branch.GetExpectedType(cls, type) != 0) {
                return "a type ROOT cannot tell";
            }
            const auto* leaf = static_cast<TLeaf*>(branch.GetListOfLeaves()->At(0));
            std::string len;
            if (!cls && leaf->GetLeafCount()) {
                len = std::string("[") + leaf->GetLeafCount()->GetName() + "]";
            }
            else if (!cls && leaf->GetLenStatic() != 1) {
                len = "[" + std::to_string(leaf->GetLenStatic()) + "]";
            }
            return type_name(cls, type, len);
        }

        // What an address of T (len of them) is bound to: a pointer stands
        // for the class it points to.
        template <typename T>
        std::string wanted_type(int len)
        {
            if constexpr (std::is_pointer_v<T>) {
                return type_name(TClass::GetClass(typeid(std::remove_pointer_t<T>)), kOther_t, "");
            }
            else {
                return type_name(nullptr, TDataType::GetType(typeid(T)),
                                 len == 1 ? "" : "[" + std::to_string(len) + "]");
            }
        }

        // Bind a branch that must exist to len values of T; a missing
        // branch or one of another type makes the file unusable, as a
        // missing tree does. The type is checked first: ROOT binds a
        // branch of another type with an error line of its own or not at
        // all, and an array longer than the address writes past it.
        template <typename T>
        void bind(TTree& tree, const char* name, T* address, int len = 1)
        {
            const char* fname = tree.GetDirectory() ? tree.GetDirectory()->GetName() : "?";
            TBranch* branch = tree.GetBranch(name);
            if (!branch) {
                raise<IOError>("no branch %s in TTree %s of %s", name, tree.GetName(), fname);
            }
            const std::string held = held_type(*branch), wanted = wanted_type<T>(len);
            if (held != wanted) {
                raise<IOError>("branch %s of TTree %s in %s holds %s, expected %s", name,
                               tree.GetName(), fname, held, wanted);
            }
            if (tree.SetBranchAddress(name, address) < 0) {
                raise<IOError>("cannot bind branch %s of TTree %s in %s", name, tree.GetName(),
                               fname);
            }
        }

        // Gives a list's storage back. Assigning {} would empty it but keep
        // its room, and every reader of the file would hold an event's
        // worth of lists.
        template <typename List>
        void release(List& list)
        {
            List().swap(list);
        }

        using ivec = std::vector<int>;
        using ivecvec = std::vector<std::vector<int>>;
        using dvec = std::vector<double>;

    }  // namespace TamrelDetail

    class TamrelTTrees {
       public:
        // The list pointers below point at lists this reader owns, so ROOT
        // refills them in place and never frees them; the structs therefore
        // neither copy nor move.
        struct NoCopy {
            NoCopy() = default;
            NoCopy(const NoCopy&) = delete;
            NoCopy& operator=(const NoCopy&) = delete;
        };

        struct Header {
            double triggerTime{0};
            int runNo{0}, subRunNo{0}, eventNo{0}, nrebin{0};
            void set_addresses(TTree& tree)
            {
                using TamrelDetail::bind;
                bind(tree, "triggerTime", &triggerTime);
                bind(tree, "runNo", &runNo);
                bind(tree, "subRunNo", &subRunNo);
                bind(tree, "eventNo", &eventNo);
                bind(tree, "nrebin", &nrebin);
            }
        };

        struct Activity : NoCopy {
            TamrelDetail::ivec m_tsid;
            TamrelDetail::ivecvec m_chan, m_charge, m_charge_err;
            TamrelDetail::ivec* timesliceId{&m_tsid};
            TamrelDetail::ivecvec* timesliceChannel{&m_chan};
            TamrelDetail::ivecvec* raw_charge{&m_charge};
            TamrelDetail::ivecvec* raw_charge_err{&m_charge_err};
            void set_addresses(TTree& tree)
            {
                using TamrelDetail::bind;
                bind(tree, "timesliceId", &timesliceId);
                bind(tree, "timesliceChannel", &timesliceChannel);
                bind(tree, "raw_charge", &raw_charge);
                bind(tree, "raw_charge_err", &raw_charge_err);
            }
        };

        struct Blob : NoCopy {
            virtual ~Blob() = default;
            virtual const TamrelDetail::ivec& cluster_ids() const { return *cluster_id_vec; }

            TamrelDetail::ivec m_cluster_id, m_flag[3];
            TamrelDetail::ivecvec m_wind[3];
            TamrelDetail::ivec* cluster_id_vec{&m_cluster_id};
            TamrelDetail::ivec* flag_u_vec{&m_flag[0]};
            TamrelDetail::ivec* flag_v_vec{&m_flag[1]};
            TamrelDetail::ivec* flag_w_vec{&m_flag[2]};
            TamrelDetail::ivecvec* wire_index_u_vec{&m_wind[0]};
            TamrelDetail::ivecvec* wire_index_v_vec{&m_wind[1]};
            TamrelDetail::ivecvec* wire_index_w_vec{&m_wind[2]};
            std::vector<TamrelDetail::ivec*> flag_uvw;
            // Per blob and plane U, V, W: the wire indices its list covers,
            // (lowest, highest + 1), or (0, 0) for an empty list. That is all
            // that is used of the lists, the largest of an event, so each is
            // given back as soon as it is read and turned into these.
            std::vector<std::pair<int, int>> wire_span[3];

            // The plane of a wire-index branch, or -1 for another branch.
            static int wire_plane(const TBranch& branch)
            {
                static constexpr const char* names[3] = {"wire_index_u", "wire_index_v",
                                                         "wire_index_w"};
                for (int p = 0; p < 3; ++p) {
                    if (!std::strcmp(branch.GetName(), names[p])) {
                        return p;
                    }
                }
                return -1;
            }

            // The lists of the branch just read, if it is a wire-index one.
            void take_wire_lists(const TBranch& branch)
            {
                const int plane = wire_plane(branch);
                if (plane < 0) {
                    return;
                }
                auto& lists = m_wind[plane];
                std::vector<std::pair<int, int>> spans;
                spans.reserve(lists.size());
                for (const auto& winds : lists) {
                    if (winds.empty()) {
                        spans.emplace_back(0, 0);
                        continue;
                    }
                    const auto [lo, hi] = std::minmax_element(winds.begin(), winds.end());
                    spans.push_back(span_of(*lo, *hi));
                }
                wire_span[plane] = std::move(spans);
                TamrelDetail::release(lists);
            }

            // The spans of a wire-index entry straight from its stored bytes,
            // without a list made for each blob: ROOT stores a whole
            // std::vector<std::vector<int>> as a byte count (its top bit
            // set), a version, the number of lists, then each list's length
            // and its big-endian ints. False, with nothing taken, for bytes
            // stored any other way or that do not hold what they count; ROOT
            // then reads the entry.
            bool take_stored_spans(int plane, const Root::EntryBytes& stored)
            {
                const unsigned char* at = stored.begin;
                const unsigned char* const end = stored.end;
                auto number = [&] {
                    const auto v = Root::stored_bits<std::uint32_t>(at);
                    at += 4;
                    return v;
                };
                if (!at || end - at < 10) {
                    return false;
                }
                const std::uint32_t count = number();
                const std::uint32_t version = Root::stored_bits<std::uint16_t>(at);
                at += 2;
                const std::uint32_t nlists = number();
                constexpr std::uint32_t has_count = 0x40000000, member_wise = 0x4000;
                if (!(count & has_count) ||
                    (count & ~has_count) != std::uint32_t(end - stored.begin - 4) ||
                    (version & member_wise) || nlists > std::uint32_t(end - at) / 4) {
                    return false;
                }
                std::vector<std::pair<int, int>> spans;
                spans.reserve(nlists);
                for (std::uint32_t k = 0; k < nlists; ++k) {
                    if (end - at < 4) {
                        return false;
                    }
                    const std::uint32_t n = number();
                    if (n > std::uint32_t(end - at) / 4) {
                        return false;
                    }
                    if (n == 0) {
                        spans.emplace_back(0, 0);
                        continue;
                    }
                    int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
                    for (std::uint32_t w = 0; w < n; ++w) {
                        const int wire = static_cast<int>(number());
                        lo = std::min(lo, wire);
                        hi = std::max(hi, wire);
                    }
                    spans.push_back(span_of(lo, hi));
                }
                if (at != end) {
                    return false;
                }
                wire_span[plane] = std::move(spans);
                TamrelDetail::release(m_wind[plane]);
                return true;
            }

           protected:
            // The wires of a list from its lowest to its highest index. No
            // plane has a wire of the largest index, so a span that would
            // end past it may end at it instead.
            static std::pair<int, int> span_of(int lo, int hi)
            {
                return {lo, hi == std::numeric_limits<int>::max() ? hi : hi + 1};
            }

            void set_common(TTree& tree)
            {
                using TamrelDetail::bind;
                bind(tree, "cluster_id", &cluster_id_vec);
                bind(tree, "flag_u", &flag_u_vec);
                bind(tree, "flag_v", &flag_v_vec);
                bind(tree, "flag_w", &flag_w_vec);
                bind(tree, "wire_index_u", &wire_index_u_vec);
                bind(tree, "wire_index_v", &wire_index_v_vec);
                bind(tree, "wire_index_w", &wire_index_w_vec);
                flag_uvw = {flag_u_vec, flag_v_vec, flag_w_vec};
            }
        };

        struct TC : Blob {
            TamrelDetail::ivec m_time_slice, m_parent;
            TamrelDetail::dvec m_q;
            TamrelDetail::ivec* time_slice_vec{&m_time_slice};
            TamrelDetail::dvec* q_vec{&m_q};
            TamrelDetail::ivec* parent_cluster_id_vec{&m_parent};

            const TamrelDetail::ivec& cluster_ids() const override
            {
                return *parent_cluster_id_vec;
            }
            void set_addresses(TTree& tree)
            {
                using TamrelDetail::bind;
                // Files of older passes have no main clusters: each blob is
                // then its own cluster's main cluster.
                if (tree.GetBranch("parent_cluster_id")) {
                    bind(tree, "parent_cluster_id", &parent_cluster_id_vec);
                }
                else {
                    parent_cluster_id_vec = cluster_id_vec;
                }
                set_common(tree);
                bind(tree, "q", &q_vec);
                bind(tree, "time_slice", &time_slice_vec);
            }
        };

        struct TDC : Blob {
            TamrelDetail::ivecvec m_time_slices;
            TamrelDetail::ivecvec* time_slices_vec{&m_time_slices};
            void set_addresses(TTree& tree)
            {
                set_common(tree);
                TamrelDetail::bind(tree, "time_slice", &time_slices_vec);
            }
        };

        struct Bad {
            int chid{0}, plane{0}, tick_beg{0}, tick_end{0};
            // Channel to its dead periods, each (first tick, last tick), both in.
            Waveform::ChannelMasks _masks;
            const Waveform::ChannelMasks& masks() const { return _masks; }
            void set_addresses(TTree& tree)
            {
                using TamrelDetail::bind;
                bind(tree, "chid", &chid);
                bind(tree, "plane", &plane);
                bind(tree, "start_time", &tick_beg);
                bind(tree, "end_time", &tick_end);
            }
        };

        struct Flash : NoCopy {
            static constexpr int nchannels = 32;
            int runNo{0}, subRunNo{0}, eventNo{0}, type{0}, flash_id{0};
            double time{0}, tmin{0}, tmax{0}, qtot{0};
            double light[nchannels]{}, dlight[nchannels]{};
            TamrelDetail::ivec m_channels;
            TamrelDetail::ivec* channels{&m_channels};
            void set_addresses(TTree& tree)
            {
                using TamrelDetail::bind;
                bind(tree, "eventNo", &eventNo);
                bind(tree, "subRunNo", &subRunNo);
                bind(tree, "runNo", &runNo);
                bind(tree, "type", &type);
                bind(tree, "flash_id", &flash_id);
                bind(tree, "time", &time);
                bind(tree, "low_time", &tmin);
                bind(tree, "high_time", &tmax);
                bind(tree, "total_PE", &qtot);
                bind(tree, "PE", light, nchannels);
                bind(tree, "PE_err", dlight, nchannels);
                bind(tree, "fired_channels", &channels);
            }
        };

        struct Match {
            int runNo{0}, subRunNo{0}, eventNo{0}, cluster_id{0}, flash_id{0};
            void set_addresses(TTree& tree)
            {
                using TamrelDetail::bind;
                bind(tree, "eventNo", &eventNo);
                bind(tree, "subRunNo", &subRunNo);
                bind(tree, "runNo", &runNo);
                bind(tree, "tpc_cluster_id", &cluster_id);
                bind(tree, "flash_id", &flash_id);
            }
        };

        // The flash index of a cluster that matches no flash of the event;
        // stored into an int array it becomes -1.
        static constexpr size_t none = std::numeric_limits<size_t>::max();

        // Throws IOError when the file cannot be opened or lacks a tree or
        // branch that the kinds need ("dead" adds "TDC", "light" adds
        // "T_flash" and "T_match"). The kind "clusters" reads of each entry
        // only what grouping blobs by cluster needs: the header, the
        // time-slice ids and the blobs' cluster ids; the other lists stay
        // empty. Warnings about the file's optical data go to the given
        // logger.
        TamrelTTrees(const std::string& filename, const std::vector<std::string>& kinds,
                     Log::logptr_t logger = nullptr)
          : m_filename(filename)
          , m_log(logger ? logger : Log::logger("root/TamrelTTrees"))
        {
            auto has = [&](const char* kind) {
                return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
            };
            m_clusters_only = has("clusters");
            probe_file(filename);
            m_tfile.reset(TFile::Open(filename.c_str(), "READ"));
            if (!m_tfile || m_tfile->IsZombie()) {
                std::error_code ec;
                raise<IOError>("failed to open %s: %s", filename,
                               std::filesystem::exists(filename, ec) ? "not a readable ROOT file"
                                                                     : "no such file");
            }
            m_activity = open_ttree(Tamrel::activity_tree, true);
            size_cache(*m_activity, false);
            m_nentries = m_activity->GetEntries();
            header.set_addresses(*m_activity);
            activity.set_addresses(*m_activity);
            skip_branches(*m_activity, {"timesliceChannel", "raw_charge", "raw_charge_err"});

            m_live = open_ttree(Tamrel::live_tree, true);
            size_cache(*m_live, false);
            live.set_addresses(*m_live);
            skip_branches(*m_live, {"flag_u", "flag_v", "flag_w", "wire_index_u", "wire_index_v",
                                    "wire_index_w", "q", "time_slice"});

            m_bad = open_ttree(Tamrel::bad_tree, false);
            if (m_bad) {
                size_cache(*m_bad, true);
                load_bad();
                // Read once, here.
                m_bad->SetCacheSize(0);
                m_bad->DropBaskets();
            }
            if (has("dead")) {
                m_dead = open_ttree(Tamrel::dead_tree, true);
                size_cache(*m_dead, false);
                dead.set_addresses(*m_dead);
                skip_branches(*m_dead, {"flag_u", "flag_v", "flag_w", "wire_index_u",
                                        "wire_index_v", "wire_index_w", "time_slice"});
            }
            if (has("light")) {
                m_flash = open_ttree(Tamrel::flash_tree, true);
                size_cache(*m_flash, true);
                flash.set_addresses(*m_flash);
                m_match = open_ttree(Tamrel::match_tree, true);
                size_cache(*m_match, true);
                match.set_addresses(*m_match);
            }
        }

        // The file owns the tree. A tree that is there but cannot be read is
        // an error even when optional: it would drop data without a word.
        TTree* open_ttree(const std::string& name, bool required)
        {
            auto* tree = get_optional<TTree>(*m_tfile, name, m_filename);
            if (!tree && required) {
                raise<IOError>("failed to get TTree %s from %s", name, m_filename);
            }
            return tree;
        }

        void next()
        {
            ++m_entry;
            if (m_entry >= m_nentries) {
                raise<IndexError>("attempt to get entry %d past end of TTree with %d", m_entry,
                                  m_nentries);
            }
            read_event(*m_activity, "Trun");
            read_event(*m_live, "TC", &live);
            if (m_dead) {
                read_event(*m_dead, "TDC", &dead);
            }
            check_entry();
            load_clusters();
            if (is_live() && m_flash && m_match) {
                load_optical();
            }
        }

        // Frees the lists of the current entry, once the caller has made
        // what it needs of them: an event of a million blobs holds hundreds
        // of megabytes there. The header, masks, clusters and optical data
        // stay.
        void release_entry()
        {
            using TamrelDetail::release;
            release(activity.m_tsid);
            release(activity.m_chan);
            release(activity.m_charge);
            release(activity.m_charge_err);
            for (Blob* blob : {static_cast<Blob*>(&live), static_cast<Blob*>(&dead)}) {
                release(blob->m_cluster_id);
                for (int p = 0; p < 3; ++p) {
                    release(blob->m_flag[p]);
                    release(blob->m_wind[p]);
                    release(blob->wire_span[p]);
                }
            }
            release(live.m_time_slice);
            release(live.m_parent);
            release(live.m_q);
            release(dead.m_time_slices);
        }

        const Blob& blobs() const { return m_dead ? static_cast<const Blob&>(dead) : live; }
        const Blob& blob(const std::string& name) const
        {
            return name == "live" ? static_cast<const Blob&>(live) : dead;
        }
        bool is_live() const { return !m_dead; }
        int nentries() const { return static_cast<int>(m_nentries); }
        int entry() const { return static_cast<int>(m_entry); }
        const std::string& filename() const { return m_filename; }

        int nslices_data() const { return static_cast<int>(activity.timesliceId->size()); }
        // Only for an entry with time slices.
        int nslices_span() const
        {
            const auto& ids = *activity.timesliceId;
            return *std::max_element(ids.begin(), ids.end());
        }

        void load_clusters()
        {
            cluster_id_index.clear();
            cluster_ids.clear();
            // An event has up to millions of blobs and a few thousand ids,
            // most often close together: marked in a table over their range,
            // they go into the set in order, each at its end without a search.
            const auto& ids = blobs().cluster_ids();
            if (!ids.empty()) {
                const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
                const auto range = static_cast<std::uint64_t>(std::int64_t(*hi) - *lo) + 1;
                if (range <= 4 * ids.size() + 4096) {
                    const std::int64_t first = *lo;
                    std::vector<bool> seen(range);
                    for (int id : ids) {
                        seen[id - first] = true;
                    }
                    for (std::uint64_t at = 0; at < range; ++at) {
                        if (seen[at]) {
                            cluster_ids.insert(cluster_ids.end(),
                                               static_cast<int>(first + std::int64_t(at)));
                        }
                    }
                }
                else {
                    cluster_ids.insert(ids.begin(), ids.end());
                }
            }
            size_t rank = 0;
            for (int id : cluster_ids) {
                cluster_id_index[id] = rank++;
            }
        }

        // The flash arrays hold only this event's flashes: flashes of other
        // events in the file leave no zero-filled rows that would read as
        // flashes at time 0.
        void load_optical()
        {
            optical.clear();
            cluster_flash.clear();
            std::map<int, size_t> flash_index = {{-1, none}};

            std::vector<double> ftime, ftmin, ftmax, fvalue, lident, ltime, lvalue, lerror;
            std::vector<int> fident, ftype, flflash, fllight;
            const Long64_t nflash = m_flash->GetEntries();
            for (Long64_t ind = 0; ind < nflash; ++ind) {
                read_entry(*m_flash, "T_flash", ind);
                if (!this_event(flash.runNo, flash.subRunNo, flash.eventNo)) {
                    continue;
                }
                const int k = static_cast<int>(ftime.size());
                flash_index[flash.flash_id] = k;
                ftime.push_back(flash.time * 1000.0);
                ftmin.push_back(flash.tmin * 1000.0);
                ftmax.push_back(flash.tmax * 1000.0);
                fvalue.push_back(flash.qtot);
                fident.push_back(flash.flash_id);
                ftype.push_back(flash.type);
                for (int chan : *flash.channels) {
                    if (chan < 0 || chan >= Flash::nchannels) {
                        m_log->warn("flash {} of entry {} in {}: optical channel {} is outside "
                                    "0-{}, skipped",
                                    flash.flash_id, m_entry, m_filename, chan,
                                    Flash::nchannels - 1);
                        continue;
                    }
                    flflash.push_back(k);
                    fllight.push_back(static_cast<int>(lident.size()));
                    lident.push_back(chan);
                    ltime.push_back(flash.time * 1000.0);
                    lvalue.push_back(flash.light[chan]);
                    lerror.push_back(flash.dlight[chan]);
                }
            }
            PointCloud::Dataset light, fl, flashlight;
            light.add("ident", PointCloud::Array(lident));
            light.add("time", PointCloud::Array(ltime));
            light.add("value", PointCloud::Array(lvalue));
            light.add("error", PointCloud::Array(lerror));
            fl.add("time", PointCloud::Array(ftime));
            fl.add("tmin", PointCloud::Array(ftmin));
            fl.add("tmax", PointCloud::Array(ftmax));
            fl.add("value", PointCloud::Array(fvalue));
            fl.add("ident", PointCloud::Array(fident));
            fl.add("type", PointCloud::Array(ftype));
            flashlight.add("flash", PointCloud::Array(flflash));
            flashlight.add("light", PointCloud::Array(fllight));
            optical["light"] = std::move(light);
            optical["flash"] = std::move(fl);
            optical["flashlight"] = std::move(flashlight);

            const Long64_t nmatch = m_match->GetEntries();
            for (Long64_t ind = 0; ind < nmatch; ++ind) {
                read_entry(*m_match, "T_match", ind);
                if (!this_event(match.runNo, match.subRunNo, match.eventNo)) {
                    continue;
                }
                auto it = flash_index.find(match.flash_id);
                if (it == flash_index.end()) {
                    // Any index would attach some other flash to the cluster.
                    m_log->warn("cluster {} of entry {} in {} matches flash {}, which is not a "
                                "flash of this event; it is left unmatched",
                                match.cluster_id, m_entry, m_filename, match.flash_id);
                    cluster_flash[match.cluster_id] = none;
                    continue;
                }
                cluster_flash[match.cluster_id] = it->second;
            }
        }

        Header header;
        Activity activity;
        TC live;
        TDC dead;
        Bad bad;
        Flash flash;
        Match match;
        std::map<int, size_t> cluster_id_index;
        std::set<int> cluster_ids;
        std::map<std::string, PointCloud::Dataset> optical;
        std::map<int, size_t> cluster_flash;

       private:
        bool this_event(int run, int subrun, int event) const
        {
            return run == header.runNo && subrun == header.subRunNo && event == header.eventNo;
        }

        // Under "clusters", the lists of an entry that the kind does not
        // read: the largest by far, and the reread of a whole event would
        // unzip them for nothing.
        void skip_branches(TTree& tree, std::initializer_list<const char*> names) const
        {
            if (!m_clusters_only) {
                return;
            }
            for (const char* name : names) {
                tree.SetBranchStatus(name, false);
            }
        }

        // A tree of one entry per event is read an entry at a time, each
        // once: a read-ahead cache would only hold a second copy of it. The
        // trees of all events are scanned whole, and then one read of all
        // their baskets is what a cache is for.
        static void size_cache(TTree& tree, bool scanned)
        {
            tree.SetCacheSize(scanned ? std::max<Long64_t>(tree.GetZipBytes(), 1) : 0);
        }

        // The current entry of a tree of one entry per event. Its lists are
        // ours once read, and ROOT's baskets they came from, as large again,
        // go at once instead of living on beside whatever the caller makes of
        // the lists: a branch at a time, so that only one branch's baskets
        // are ever held, unless ROOT's threads are on to unzip the branches
        // side by side.
        void read_event(TTree& tree, const char* name, Blob* blobs = nullptr)
        {
            if (ROOT::IsImplicitMTEnabled()) {
                read_entry(tree, name);
                for (TObject* obj : *tree.GetListOfBranches()) {
                    auto* branch = static_cast<TBranch*>(obj);
                    drop_buffers(*branch);
                    if (blobs && !branch->TestBit(kDoNotProcess)) {
                        blobs->take_wire_lists(*branch);
                    }
                }
                return;
            }
            Long64_t nbytes = 0;
            for (TObject* obj : *tree.GetListOfBranches()) {
                auto* branch = static_cast<TBranch*>(obj);
                if (branch->TestBit(kDoNotProcess)) {
                    continue;
                }
                // The wire lists, a few ints for each of up to millions of
                // blobs, are only ever spanned: made into lists by ROOT,
                // they would cost an allocation for each blob and plane.
                const int plane = blobs ? Blob::wire_plane(*branch) : -1;
                if (plane >= 0) {
                    const auto stored = Root::entry_bytes(*branch, m_entry, m_filename);
                    if (blobs->take_stored_spans(plane, stored)) {
                        nbytes += stored.end - stored.begin;
                        drop_buffers(*branch);
                        continue;
                    }
                }
                const int got = Root::read_entry(*branch, m_entry, m_filename);
                if (got < 0) {
                    nbytes = got;
                    break;
                }
                nbytes += got;
                drop_buffers(*branch);
                if (blobs) {
                    blobs->take_wire_lists(*branch);
                }
            }
            if (nbytes <= 0) {
                raise<IOError>("failed to read entry %d of TTree %s in %s", m_entry, name,
                               m_filename);
            }
        }

        // A branch's baskets, and the buffer ROOT keeps for the next
        // basket's compressed bytes, as large as the largest it has read:
        // read once an event, it would be held for nothing by every reader
        // of the file.
        static void drop_buffers(TBranch& branch)
        {
            branch.DropBaskets("all");
            if (TBuffer* zipped = branch.GetTransientBuffer(0)) {
                zipped->SetBufferOffset(0);
                zipped->Expand(0);
            }
        }

        void read_entry(TTree& tree, const char* name, Long64_t ind = -1)
        {
            if (Root::read_entry(tree, ind < 0 ? m_entry : ind, m_filename) <= 0) {
                raise<IOError>("failed to read entry %d of TTree %s in %s", ind < 0 ? m_entry : ind,
                               name, m_filename);
            }
        }

        // The lists of one entry are read side by side by position, and a
        // time-slice id sets how many slices are made: lists that disagree
        // or an id no readout can have are refused here, naming the file.
        static constexpr int max_slice_id = 1 << 20;
        void check_entry() const
        {
            auto agree = [&](const char* tree, const char* name, size_t n, const char* ref,
                             size_t nref) {
                if (n != nref) {
                    raise<IOError>("entry %d of TTree %s in %s: \"%s\" has %d elements, \"%s\" "
                                   "has %d",
                                   m_entry, tree, m_filename, name, n, ref, nref);
                }
            };
            const auto& act = activity;
            const size_t nrows = act.timesliceId->size();
            if (!m_clusters_only) {
                agree("Trun", "timesliceChannel", act.timesliceChannel->size(), "timesliceId",
                      nrows);
                agree("Trun", "raw_charge", act.raw_charge->size(), "timesliceId", nrows);
                agree("Trun", "raw_charge_err", act.raw_charge_err->size(), "timesliceId", nrows);
            }
            for (size_t row = 0; row < nrows; ++row) {
                if (!m_clusters_only) {
                    const size_t nchan = (*act.timesliceChannel)[row].size();
                    agree("Trun", "raw_charge row", (*act.raw_charge)[row].size(),
                          "timesliceChannel row", nchan);
                    agree("Trun", "raw_charge_err row", (*act.raw_charge_err)[row].size(),
                          "timesliceChannel row", nchan);
                }
                const int tsid = (*act.timesliceId)[row];
                if (tsid < 0 || tsid > max_slice_id) {
                    raise<IOError>("entry %d of TTree Trun in %s: time slice id %d is outside 0 "
                                   "to %d",
                                   m_entry, m_filename, tsid, max_slice_id);
                }
            }
            const Blob& b = blobs();
            const char* tree = m_dead ? "TDC" : "TC";
            const size_t nblobs = b.cluster_id_vec->size();
            const std::pair<const char*, size_t> lists[] = {
                {"flag_u", b.flag_u_vec->size()},
                {"flag_v", b.flag_v_vec->size()},
                {"flag_w", b.flag_w_vec->size()},
                {"wire_index_u", b.wire_span[0].size()},
                {"wire_index_v", b.wire_span[1].size()},
                {"wire_index_w", b.wire_span[2].size()},
                {"time_slice", m_dead ? dead.time_slices_vec->size() : live.time_slice_vec->size()},
                {"q", m_dead ? nblobs : live.q_vec->size()},
                {"parent_cluster_id", m_dead ? nblobs : live.parent_cluster_id_vec->size()},
            };
            for (const auto& [name, n] : lists) {
                if (!m_clusters_only || !std::strcmp(name, "parent_cluster_id")) {
                    agree(tree, name, n, "cluster_id", nblobs);
                }
            }
        }

        void load_bad()
        {
            bad.set_addresses(*m_bad);
            bad._masks.clear();
            const Long64_t n = m_bad->GetEntries();
            for (Long64_t ind = 0; ind < n; ++ind) {
                read_entry(*m_bad, "T_bad_ch", ind);
                bad._masks[bad.chid].emplace_back(bad.tick_beg, bad.tick_end);
            }
        }

        std::string m_filename;
        Log::logptr_t m_log;
        std::unique_ptr<TFile> m_tfile;
        TTree* m_activity{nullptr};
        TTree *m_live{nullptr}, *m_dead{nullptr}, *m_bad{nullptr}, *m_flash{nullptr},
            *m_match{nullptr};
        std::int64_t m_nentries{0};
        std::int64_t m_entry{-1};
        bool m_clusters_only{false};
    };

    class TamrelTFiles {
       public:
        TamrelTFiles(const std::vector<std::string>& filenames,
                     const std::vector<std::string>& kinds, Log::logptr_t logger)
          : m_names(filenames)
          , m_input(filenames.rbegin(), filenames.rend())
          , m_kinds(kinds)
          , log(std::move(logger))
        {
        }

        // True when trees holds a file whose current entry has time slices;
        // false once every file is used up. Files and entries that hold
        // nothing are stepped over in a loop, however many there are, each
        // with a warning that says why. When no file gives any entry, the
        // input is of no use: IOError naming the files.
        bool next()
        {
            ++m_calls;
            while (true) {
                if (!trees && !open_next()) {
                    if (!m_yielded && !m_names.empty()) {
                        raise<IOError>("no entry with time slices in the input file(s) %s",
                                       names());
                    }
                    return false;
                }
                if (!trees) {
                    continue;
                }
                try {
                    trees->next();
                }
                catch (const IndexError&) {
                    trees.reset();
                    continue;
                }
                if (trees->nslices_data() > 0) {
                    log->debug("read {} slices in entry {} of {}, call={}", trees->nslices_data(),
                               trees->entry(), trees->filename(), m_calls);
                    m_yielded = true;
                    return true;
                }
                log->warn("no slices in entry {} of {}, skipping, call={}", trees->entry(),
                          trees->filename(), m_calls);
            }
        }

        // The input files, as given, for messages.
        std::string names() const
        {
            std::string out;
            for (const auto& name : m_names) {
                out += (out.empty() ? "" : ", ") + name;
            }
            return out;
        }

        std::unique_ptr<TamrelTTrees> trees;

       private:
        // False when no file is left; otherwise trees holds the next file,
        // or stays null when that file is of no use.
        bool open_next()
        {
            if (m_input.empty()) {
                return false;
            }
            const std::string name = m_input.back();
            m_input.pop_back();
            auto skip = [&](const Exception& err) {
                log->warn("skipping {}, call={}: {}", name, m_calls, errmsg_of(err));
                trees.reset();
                return true;
            };
            try {
                trees = std::make_unique<TamrelTTrees>(name, m_kinds, log);
            }
            catch (const IOError& err) {
                return skip(err);
            }
            catch (const IndexError& err) {
                return skip(err);
            }
            if (trees->nentries() == 0) {
                log->warn("no entries {}, skipping, call={}", name, m_calls);
                trees.reset();
                return true;
            }
            log->debug("starting {} with {} entries, call={}", name, trees->nentries(), m_calls);
            return true;
        }

        std::vector<std::string> m_names;
        std::vector<std::string> m_input;
        std::vector<std::string> m_kinds;
        Log::logptr_t log;
        int m_calls{-1};
        bool m_yielded{false};
    };

}  // namespace Varnex::Root

#endif
