#ifndef VARNEX_ROOT_HISTFRAMESINK_H
#define VARNEX_ROOT_HISTFRAMESINK_H

#include "VarnexAux/Logger.h"
#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameSink.h"

#include <optional>
#include <string>

namespace Varnex::Root {

    // A diagnostic dump: every frame becomes one ROOT file holding one
    // time-versus-channel histogram per wire plane, plus a summary line per
    // plane on its log. Nothing is passed on or kept between frames.
    class HistFrameSink : public Aux::Logger, public IFrameSink, public IConfigurable {
       public:
        HistFrameSink();
        bool operator()(const IFrame::pointer& frame) override;
        // Rejects a "filename" pattern that is not exactly one integer
        // conversion (besides "%%") before it looks anything up.
        void configure(const Configuration& cfg) override;
        Configuration default_configuration() const override;

       private:
        std::string m_filepat{"histframe-%02d.root"};
        std::string m_anode_tn{"AnodePlane"};
        IAnodePlane::pointer m_anode;
        double m_units{1.0};
        // ROOT's compression setting; empty for ROOT's default.
        std::optional<int> m_compression;
        // Whether the per-cell sums of squared weights are written.
        bool m_errors{true};
    };

}  // namespace Varnex::Root

#endif
