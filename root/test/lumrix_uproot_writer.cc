// Writes one frame with LumrixSink into the folder given as argument, with
// run numbers looked up in, and objects copied from, an input file written
// by ROOT directly; frame.json beside it holds the frame and the settings,
// so that a reader that does not use ROOT can check the file against them.
#include "lumrix_fixture.h"

#include "VarnexUtil/Exceptions.h"

#include <filesystem>
#include <fstream>
#include <iostream>

using namespace Varnex;
using namespace Varnex::Root::Test;

int main(int argc, char* argv[])
{
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: " << argv[0] << " OUTPUT_FOLDER [COMPRESSION]\n";
        return 2;
    }
    try {
        load_plugins();
        std::filesystem::create_directories(argv[1]);
        std::filesystem::current_path(argv[1]);
        make_anode();
        write_input("input.root", {{3, 11, 1}, {8, 22, 2}, {13, 33, 3}});

        // All three planes, a gap channel, overlapping traces, a remainder
        // of the rebinning in the overflow row, values exact in float.
        Configuration jframe = parse_json(R"({
            "ident": 8,
            "traces": [
                {"channel": 17, "tbin": 40, "charge": [1, 2, 3, 0, -4]},
                {"channel": 17, "tbin": 42, "charge": [0.5, 0.25, 8, 9]},
                {"channel": 19, "tbin": 38, "charge": [-1, -2]},
                {"channel": 2500, "tbin": 39, "charge": [6, 5, 4, 3, 2, 1]},
                {"channel": 2503, "tbin": 44, "charge": [10]},
                {"channel": 8000, "tbin": 41, "charge": [0, 0, 7.75]}],
            "tags": {"raw": [0, 1, 2, 3, 4, 5], "gauss": [3, 4]},
            "summary": {"tag": "raw", "values": [1, 2, 3, 4, 5, 6]},
            "masks": {"bad": {"17": [[0, 10], [20, 30]], "2503": [[5, 6]]}}})");
        Configuration cfg = parse_json(R"({
            "output_filename": "lumrix.root", "input_filename": "input.root",
            "frames": ["raw", "gauss"], "summaries": ["raw"], "nrebin": 2,
            "cmmtree": [["bad", "T_bad"]],
            "runinfo": {"eventNo": 8, "Dravel": 1, "gain": 1.5, "label": "7x",
                        "big": 3000000000, "scale": 2.0},
            "shunt": ["Tcopy", "hu_orig", "h2copy", "Trun"]})");

        if (argc == 3) {
            cfg["compression"] = argv[2];
        }

        std::vector<TraceSpec> specs;
        for (const auto& jt : jframe["traces"]) {
            std::vector<float> charge;
            for (const auto& q : jt["charge"]) {
                charge.push_back(q.asFloat());
            }
            specs.push_back({jt["channel"].asInt(), jt["tbin"].asInt(), charge});
        }
        std::map<std::string, TagSpec> tags;
        for (const auto& tag : jframe["tags"].getMemberNames()) {
            for (const auto& ind : jframe["tags"][tag]) {
                tags[tag].indices.push_back(ind.asUInt());
            }
        }
        for (const auto& v : jframe["summary"]["values"]) {
            tags["raw"].summary.push_back(v.asDouble());
        }
        Waveform::ChannelMaskMap masks;
        for (const auto& ch : jframe["masks"]["bad"].getMemberNames()) {
            for (const auto& r : jframe["masks"]["bad"][ch]) {
                masks["bad"][std::stoi(ch)].emplace_back(r[0].asInt(), r[1].asInt());
            }
        }
        auto sink = component<IFrameFilter>("LumrixSink");
        sink.configure(cfg);
        IFrame::pointer out;
        (*sink.node)(make_frame(jframe["ident"].asInt(), specs, tags, masks), out);

        jframe["config"] = cfg;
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
