// Writes one Dravel file with our sink, loaded as the host loads it, for
// check_dravel_uproot.py to read with uproot. The frame is small and its
// values follow simple rules that the script repeats.
#include "VarnexAux/SimpleFrame.h"
#include "VarnexAux/SimpleTrace.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameFilter.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/PluginManager.h"

#include <filesystem>
#include <iostream>

using namespace Varnex;

// Configures the sink, passes it one frame built in memory and reports the outcome through the
// exit code: 0 on success, 1 when an exception was caught, 2 for a wrong argument count.
int main(int argc, char* argv[])
{
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: " << argv[0] << " OUTPUT.root [COMPRESSION]\n";
        return 2;
    }
    try {
        PluginManager::instance().add("VarnexHost");
        PluginManager::instance().add("VarnexRoot");
        // Both lookups use the same type and instance name, so the settings given through cfg
        // apply to the node that is run below.
        auto node = Factory::lookup<IFrameFilter>("DravelFrameSink", "uproot");
        auto cfg = Factory::lookup<IConfigurable>("DravelFrameSink", "uproot");
        Configuration overlay;
        overlay["output_filename"] = argv[1];
        overlay["nsamples"] = 6;
        overlay["nrebin"] = 2;
        overlay["frames"].append("orig");
        overlay["frames"].append("gauss");
        overlay["summaries"].append("orig");
        overlay["cmmtree"].append("bad");
        if (argc == 3) {
            overlay["compression"] = argv[2];
        }
        // The overlay is laid over the sink's defaults, so settings not named above keep their
        // default values.
        cfg->configure(update(cfg->default_configuration(), overlay));

        // Channel ch, tick t holds 10 ch + t.
        ITrace::vector traces;
        // Values run from 0 to 35, all exact in float; channel 2 at tick 3 holds 23.
        for (int ch = 0; ch < 4; ++ch) {
            std::vector<float> q;
            for (int t = 0; t < 6; ++t) {
                q.push_back(10 * ch + t);
            }
            traces.push_back(std::make_shared<Aux::SimpleTrace>(ch, 0, q));
        }
        Waveform::ChannelMaskMap masks;
        // The key has to match the name given in cmmtree. Channel 3 has two separate ranges, while
        // channels 0 and 2 have none.
        masks["bad"][1] = {{3, 5}};
        masks["bad"][3] = {{0, 2}, {4, 6}};
        auto frame = std::make_shared<Aux::SimpleFrame>(5, 0.0, traces, 500.0, masks);
        frame->tag_traces("orig", {0, 1, 2, 3}, {0.5, 1.5, 2.5, 3.5});
        // These are trace indices, which equal the channel numbers here because the traces were
        // made in channel order. This tag carries no summary.
        frame->tag_traces("gauss", {2, 3});

        std::filesystem::create_directories(std::filesystem::path(argv[1]).parent_path());
        IFrame::pointer out;
        (*node)(frame, out);
    }
    catch (const std::exception& err) {
        std::cerr << err.what() << "\n";
        return 1;
    }
    return 0;
}
