#ifndef VARNEX_ROOT_DRAVELFRAMESINK_H
#define VARNEX_ROOT_DRAVELFRAMESINK_H

#include "VarnexAux/Logger.h"
#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameFilter.h"

namespace Varnex::Root {

    // Leaves a graph's frames in Dravel files while passing each frame on
    // unchanged: per frame, the waveforms of the configured tags become
    // histogram arrays, the configured summaries a per-channel threshold
    // list and the configured masks dead-channel lists. The file is opened,
    // written and closed within each call; progress goes to its log.
    class DravelFrameSink : public Aux::Logger, public IFrameFilter, public IConfigurable {
       public:
        DravelFrameSink();
        // Everything that can be wrong with a frame is found before the
        // output file is opened, so a rejected frame destroys no earlier file.
        bool operator()(const IFrame::pointer& frame, IFrame::pointer& out_frame) override;
        // Checks every setting before it looks up the anode.
        void configure(const Configuration& cfg) override;
        Configuration default_configuration() const override;

       private:
        Configuration m_cfg;
        IAnodePlane::pointer m_anode;
        int m_nsamples{0};
        int m_nrebin{1};
    };

}  // namespace Varnex::Root

#endif
