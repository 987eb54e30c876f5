/*
 * Holds a frame in memory: its traces, channel masks and tags, where a trace tag selects traces by
 * their index. The constructors all end in the one that takes a shared trace vector.
 */
#include "VarnexAux/SimpleFrame.h"

#include <algorithm>

using namespace Varnex;

Aux::SimpleFrame::SimpleFrame(int ident, double time, const ITrace::vector& traces, double tick,
                              const Waveform::ChannelMaskMap& masks)
  : SimpleFrame(ident, time, std::make_shared<ITrace::vector>(traces), tick, masks)
{
}

// A null vector is replaced by an empty one, so that traces can be counted without a null check.
Aux::SimpleFrame::SimpleFrame(int ident, double time, ITrace::shared_vector traces, double tick,
                              const Waveform::ChannelMaskMap& masks)
  : m_ident(ident)
  , m_time(time)
  , m_tick(tick)
  , m_traces(traces ? std::move(traces) : std::make_shared<ITrace::vector>())
  , m_masks(masks)
{
}

Aux::SimpleFrame::SimpleFrame(int ident, double time, double tick)
  : SimpleFrame(ident, time, ITrace::shared_vector(), tick)
{
}

const IFrame::trace_list_t& Aux::SimpleFrame::tagged_traces(const tag_t& tag) const
{
    // Static, so that the reference returned for an unknown tag outlives the call.
    static const trace_list_t none;
    auto it = m_tagged.find(tag);
    return it == m_tagged.end() ? none : it->second;
}

const IFrame::trace_summary_t& Aux::SimpleFrame::trace_summary(const tag_t& tag) const
{
    static const trace_summary_t none;
    auto it = m_summaries.find(tag);
    return it == m_summaries.end() ? none : it->second;
}

void Aux::SimpleFrame::tag_frame(const tag_t& tag)
{
    if (std::find(m_frame_tags.begin(), m_frame_tags.end(), tag) == m_frame_tags.end()) {
        m_frame_tags.push_back(tag);
    }
}

void Aux::SimpleFrame::tag_traces(const tag_t& tag, const trace_list_t& indices,
                                  const trace_summary_t& summary)
{
    // The tag is listed once, on first use; tagging again replaces its indices and summary.
    if (!m_tagged.count(tag)) {
        m_trace_tags.push_back(tag);
    }
    m_tagged[tag] = indices;
    m_summaries[tag] = summary;
}
