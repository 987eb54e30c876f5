/*
 * Read-only helpers over a frame: one resolves a trace tag to the traces it selects, the other
 * renders the frame's tags and their sizes as one line of text.
 */
#include "VarnexAux/FrameTools.h"

#include <sstream>

using namespace Varnex;

ITrace::vector Aux::tagged_traces(const IFrame::pointer& frame, const IFrame::tag_t& tag)
{
    ITrace::vector out;
    const auto& all = *frame->traces();
    for (size_t index : frame->tagged_traces(tag)) {
        // An index beyond the frame's traces is dropped silently, so the result can be shorter
        // than the tag's index list.
        if (index < all.size()) {
            out.push_back(all[index]);
        }
    }
    return out;
}

std::string Aux::taginfo(const IFrame::pointer& frame)
{
    std::stringstream ss;
    ss << "frame " << frame->ident() << " with " << frame->traces()->size() << " traces, ftags:[";
    for (const auto& tag : frame->frame_tags()) {
        ss << " " << tag;
    }
    ss << " ], ttags:[";
    for (const auto& tag : frame->trace_tags()) {
        ss << " " << tag << ":" << frame->tagged_traces(tag).size();
        const size_t nsum = frame->trace_summary(tag).size();
        if (nsum) {
            ss << "(+" << nsum << " summary)";
        }
    }
    ss << " ]";
    return ss.str();
}
