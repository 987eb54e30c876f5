#ifndef VARNEX_ROOT_DRAVELSOURCE_H
#define VARNEX_ROOT_DRAVELSOURCE_H

#include "VarnexAux/Logger.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameSource.h"
#include "VarnexUtil/Waveform.h"

#include <map>
#include <string>

namespace Varnex::Root {

    // Starts a graph from one event of a Dravel file: the first call reads
    // the configured entry into one frame (each configured signal kind's
    // waveforms as traces under its tag, thresholds as their summaries, the
    // dead channels as the mask "bad"), the second gives the end-of-stream
    // marker and every later call gives nothing. The file is opened afresh
    // for each part of the read and never stays open between calls.
    class DravelSource : public Aux::Logger, public IFrameSource, public IConfigurable {
       public:
        DravelSource();

        bool operator()(IFrame::pointer& out) override;
        Configuration default_configuration() const override;
        // Rejects a missing "filename" and a "time_scale" below 1.
        void configure(const Configuration& cfg) override;

       private:
        using tagged_indices_t = std::map<IFrame::tag_t, IFrame::trace_list_t>;
        using tagged_thresholds_t = std::map<IFrame::tag_t, IFrame::trace_summary_t>;

        // Appends the traces of one signal kind, their indices under
        // frametag and, when br_name_threshold names a branch of the tree,
        // their thresholds.
        bool read_traces(ITrace::vector& all_traces, tagged_indices_t& tagged_traces,
                         tagged_thresholds_t& tagged_threshold, const std::string& fname,
                         const std::string& br_name, const std::string& br_name_threshold,
                         const std::string& frametag, unsigned entry, int time_scale);
        // Adds the entry's dead-channel rows to cmm.
        bool read_cmm(Waveform::ChannelMaskMap& cmm, const std::string& fname, unsigned entry);

        Configuration m_cfg;
        int m_calls{0};
    };

}  // namespace Varnex::Root

#endif
