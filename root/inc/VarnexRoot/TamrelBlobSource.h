// Reads the live or dead blobs of prototype-reconstruction files and emits
// them as blob sets, one per time slice of each event.
//
// One instance reads the blobs of one kind ("live" or "dead") that cover
// exactly the planes of "views" (letters U, V, W; by default UVW for live
// and UV for dead). Channels of the planes a blob leaves out, and dead
// channels, get the placeholder activity 0 with an uncertainty of 1e12.
// A blob's ident is its index in the event's blob lists, which
// TamrelClusterSource relies on when it rereads the event.
//
// Configuration: "input" (file name or list), "kind", "views", and
// "anode" ("type:name", default "AnodePlane"), "frame_eos" (false).
#ifndef VARNEX_ROOT_TAMRELBLOBSOURCE_H
#define VARNEX_ROOT_TAMRELBLOBSOURCE_H

#include "VarnexAux/Logger.h"
#include "VarnexAux/SimpleBlob.h"
#include "VarnexIface/IBlobSetSource.h"
#include "VarnexIface/IConfigurable.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Varnex::Root {

    class TamrelTFiles;

    class TamrelBlobSource : public Aux::Logger, public IBlobSetSource, public IConfigurable {
       public:
        TamrelBlobSource();
        ~TamrelBlobSource() override;

        // Throws ValueError for a kind other than "live" and "dead", or for
        // views that the kind has no reading of, naming the value.
        void configure(const Configuration& cfg) override;
        Configuration default_configuration() const override;
        bool operator()(IBlobSet::pointer& out) override;

       private:
        bool in_views(size_t bind) const;
        // The place of a channel in m_channels, -1 (with an error logged by
        // get_channel) for an ident the anode lacks.
        long channel_place(int chid) const
        {
            const long at = static_cast<long>(chid) - m_channel0;
            if (at >= 0 && at < static_cast<long>(m_channels.size()) && m_channels[at]) {
                return at;
            }
            get_channel(chid);
            return -1;
        }
        std::pair<int, int> make_strip(const std::pair<int, int>& span, size_t bind) const;
        // The anode's channel, which the anode owns; null, with an error
        // logged, for an ident the anode lacks.
        const IChannel* get_channel(int chid) const;
        // These mark the channels that get the placeholder activity in a
        // slice's bit set of them, a bit for each place in m_channels.
        void bodge_activity(std::vector<std::uint64_t>& bodged, const RayGrid::Blob& blob) const;
        void dummy_activity(std::vector<std::uint64_t>& bodged) const;
        void mark(std::vector<std::uint64_t>& bodged, const IChannel& ch) const;
        IFrame::pointer gen_frame() const;
        RayGrid::Blob make_blob(size_t bind) const;
        void load_live();
        void load_dead();
        void fill_queue();

        std::string m_kind{"live"};
        int m_views{0};
        IWirePlane::pointer m_dummy;
        std::vector<int> m_bodged;
        IAnodePlane::pointer m_anode;
        // The anode's channels by ident, from m_channel0 on: rows, masks and
        // strips name the same few thousand channels over and over.
        IChannel::vector m_channels;
        // The plane index of each of them, -1 for a place without one.
        std::vector<signed char> m_planes;
        int m_channel0{0};
        IAnodeFace::pointer m_iface;
        bool m_frame_eos{false};
        std::deque<IBlobSet::pointer> m_queue;
        size_t m_calls{0};
        std::unique_ptr<TamrelTFiles> m_files;
        bool m_done{false};
        const double m_tick{500.0};
        const ISlice::value_t m_bodge{0.0f, 1e12f};
    };

}  // namespace Varnex::Root

#endif
