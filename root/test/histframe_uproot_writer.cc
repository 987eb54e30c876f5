// Writes one frame with HistFrameSink into the folder given as argument,
// together with frame.json, the frame's samples, so that a reader that does
// not use ROOT can check the dump against them. A second argument is the
// sink's "compression" setting.
#include "PluginTest.h"

#include "VarnexAux/SimpleFrame.h"
#include "VarnexAux/SimpleTrace.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameSink.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"

#include <filesystem>
#include <fstream>
#include <iostream>

using namespace Varnex;

int main(int argc, char* argv[])
{
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: " << argv[0] << " OUTPUT_FOLDER [COMPRESSION]\n";
        return 2;
    }
    try {
        Root::Test::load_plugins();
        std::filesystem::create_directories(argv[1]);
        std::filesystem::current_path(argv[1]);

        // Planes U, V and W, two overlapping traces on one channel, a gap
        // channel, zero and negative samples; values exact in float.
        Configuration jframe;
        jframe["ident"] = 4;
        jframe["time"] = 3000.0;
        jframe["tick"] = 500.0;
        jframe["units"] = 0.25;
        jframe["file"] = "histframe-04.root";
        const std::vector<std::tuple<int, int, std::vector<float>>> specs{
            {17, 40, {1, 2, 3, 0, -4}},
            {17, 42, {0.5f, 0.25f, 8, 9}},
            {19, 38, {-1, -2}},
            {2500, 0, {6, 5, 4, 3, 2, 1}},
            {2503, 3, {10}},
            {8000, 100, {0, 0, 7.75f}},
        };
        ITrace::vector traces;
        for (const auto& [ch, tbin, charge] : specs) {
            traces.push_back(std::make_shared<Aux::SimpleTrace>(ch, tbin, charge));
            Configuration jtrace;
            jtrace["channel"] = ch;
            jtrace["tbin"] = tbin;
            for (float q : charge) {
                jtrace["charge"].append(q);
            }
            jframe["traces"].append(jtrace);
        }
        const IFrame::pointer frame = std::make_shared<Aux::SimpleFrame>(
            jframe["ident"].asInt(), jframe["time"].asDouble(), traces, jframe["tick"].asDouble());

        auto cfg = Factory::lookup<IConfigurable>("HistFrameSink", "uproot");
        Configuration overlay;
        overlay["units"] = jframe["units"];
        if (argc == 3) {
            overlay["compression"] = argv[2];
        }
        cfg->configure(update(cfg->default_configuration(), overlay));
        auto sink = Factory::lookup<IFrameSink>("HistFrameSink", "uproot");
        (*sink)(frame);

        std::ofstream("frame.json") << jframe;
        return 0;
    }
    catch (const Exception& err) {
        std::cerr << errmsg_of(err) << "\n";
    }
    catch (const std::exception& err) {
        std::cerr << err.what() << "\n";
    }
    return 1;
}
