#ifndef VARNEX_AUX_FRAMETOOLS_H
#define VARNEX_AUX_FRAMETOOLS_H

#include "VarnexIface/IFrame.h"

#include <string>

namespace Varnex::Aux {

    // The traces that carry the tag, in tag order; empty when none.
    ITrace::vector tagged_traces(const IFrame::pointer& frame, const IFrame::tag_t& tag);

    // A one-line description of a frame's tags, for the log.
    std::string taginfo(const IFrame::pointer& frame);

}  // namespace Varnex::Aux

#endif
