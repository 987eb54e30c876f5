/*
 * Holds a frame's traces together with tags that name groups of them by index, so that one trace
 * can stand under several tags without being copied. The traces are given at construction, while
 * frame tags and trace tags are added afterwards through the concrete type.
 */
#ifndef VARNEX_AUX_SIMPLEFRAME_H
#define VARNEX_AUX_SIMPLEFRAME_H

#include "VarnexIface/IFrame.h"

#include <map>

namespace Varnex::Aux {

    // A frame built by a producer, which tags its traces before handing it on.
    class SimpleFrame : public IFrame {
       public:
        SimpleFrame(int ident, double time, const ITrace::vector& traces, double tick,
                    const Waveform::ChannelMaskMap& masks = {});
        SimpleFrame(int ident, double time, ITrace::shared_vector traces, double tick,
                    const Waveform::ChannelMaskMap& masks = {});
        // Takes no traces; with the defaults, an ident alone is enough to make a frame.
        SimpleFrame(int ident, double time = 0.0, double tick = 500.0);

        int ident() const override { return m_ident; }
        double time() const override { return m_time; }
        double tick() const override { return m_tick; }
        ITrace::shared_vector traces() const override { return m_traces; }
        // The tag lists are references into the frame: they last only as long as it does, and tags
        // added later show through them.
        const tag_list_t& frame_tags() const override { return m_frame_tags; }
        const tag_list_t& trace_tags() const override { return m_trace_tags; }
        const trace_list_t& tagged_traces(const tag_t& tag) const override;
        const trace_summary_t& trace_summary(const tag_t& tag) const override;
        Waveform::ChannelMaskMap masks() const override { return m_masks; }

        void tag_frame(const tag_t& tag);
        // Set or replace the indices and summary of a tag.
        void tag_traces(const tag_t& tag, const trace_list_t& indices,
                        const trace_summary_t& summary = {});

       private:
        int m_ident;
        double m_time, m_tick;
        ITrace::shared_vector m_traces;
        Waveform::ChannelMaskMap m_masks;
        tag_list_t m_frame_tags, m_trace_tags;
        std::map<tag_t, trace_list_t> m_tagged;
        std::map<tag_t, trace_summary_t> m_summaries;
    };

}  // namespace Varnex::Aux

#endif
