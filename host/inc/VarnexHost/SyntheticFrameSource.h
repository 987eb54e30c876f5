// A frame source for tests and benchmarks: gaussian noise on every channel
// and a few straight tracks crossing the channel-tick plane, all drawn from a
// seeded generator so that one seed always gives the same frames.
//
// Configuration (defaults in default_configuration()):
//   "channels"  one inclusive [first, last] range or a list of such ranges
//   "ticks"     samples per trace;  "tick" sampling period (ns)
//   "time"      time of the first frame; later frames follow without gap
//   "ident"     ident of the first frame; later ones count up
//   "nframes"   frames to make before the end-of-stream marker
//   "seed"      generator seed (non-negative integer)
//   "noise"     noise RMS in millivolts;  "tracks" tracks per frame
//   "signal"    pulse peak in millivolts
// Samples are in the toolkit's units (millivolt = 1e-9), as HistFrameSink's
// default "units" expects.
//   "tags"      trace tags, each applied to all traces
//   "summaries" when true, each tag carries the RMS of every trace
//   "masks"     {"<mask name>": {"<channel>": [[first, end), ...]}}
#ifndef VARNEX_HOST_SYNTHETICFRAMESOURCE_H
#define VARNEX_HOST_SYNTHETICFRAMESOURCE_H

#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameSource.h"

#include <random>
#include <string>
#include <vector>

namespace Varnex::Host {

    class SyntheticFrameSource : public IFrameSource, public IConfigurable {
       public:
        SyntheticFrameSource();

        Configuration default_configuration() const override;
        void configure(const Configuration& cfg) override;

        // nframes frames, then one null with true, then false.
        bool operator()(IFrame::pointer& frame) override;

       private:
        IFrame::pointer make_frame();
        void add_track(std::vector<std::vector<float>>& charges);

        std::vector<int> m_channels;
        int m_ticks{0}, m_ident{0}, m_nframes{0}, m_ntracks{0};
        // In the toolkit's units.
        double m_tick{0}, m_time{0}, m_noise{0}, m_signal{0};
        std::vector<std::string> m_tags;
        bool m_summaries{false};
        Waveform::ChannelMaskMap m_masks;

        std::mt19937_64 m_rng;
        int m_count{0};
        bool m_eos_sent{false};
    };

}  // namespace Varnex::Host

#endif
