#ifndef VARNEX_IFACE_IFRAME_H
#define VARNEX_IFACE_IFRAME_H

#include "VarnexIface/ITrace.h"
#include "VarnexUtil/Waveform.h"

#include <string>
#include <vector>

namespace Varnex {

    // A readout frame: traces, their tags with optional per-trace summaries,
    // frame tags and channel masks.
    class IFrame : public IData<IFrame> {
       public:
        using tag_t = std::string;
        using tag_list_t = std::vector<tag_t>;
        using trace_list_t = std::vector<size_t>;
        using trace_summary_t = std::vector<double>;

        virtual int ident() const = 0;
        virtual double time() const = 0;
        virtual double tick() const = 0;
        virtual ITrace::shared_vector traces() const = 0;
        virtual const tag_list_t& frame_tags() const = 0;
        virtual const tag_list_t& trace_tags() const = 0;
        // Indices into traces(); empty when the tag is unknown.
        virtual const trace_list_t& tagged_traces(const tag_t& tag) const = 0;
        // One value per tagged trace, in the same order, or empty.
        virtual const trace_summary_t& trace_summary(const tag_t& tag) const = 0;
        virtual Waveform::ChannelMaskMap masks() const { return {}; }
    };

}  // namespace Varnex

#endif
