#ifndef VARNEX_ROOT_LUMRIXSOURCE_H
#define VARNEX_ROOT_LUMRIXSOURCE_H

#include "VarnexAux/Logger.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameSource.h"

namespace Varnex::Root {

    // Starts a graph from a viewer-format file: the first call reads the
    // configured tags' per-plane histograms into one frame (one trace per
    // channel bin, channels numbered from 0 per tag, every trace from tick
    // 0), with the configured channel masks and the frame number of the
    // run-information tree; the second call gives the end-of-stream marker,
    // later calls give nothing. Progress goes to its log.
    class LumrixSource : public Aux::Logger, public IFrameSource, public IConfigurable {
       public:
        LumrixSource();
        bool operator()(IFrame::pointer& out) override;
        Configuration default_configuration() const override;
        // Rejects a missing "filename" and malformed "frames" or "cmmtree";
        // the file is not opened.
        void configure(const Configuration& cfg) override;

       private:
        Configuration m_cfg;
        int m_calls{0};
    };

}  // namespace Varnex::Root

#endif
