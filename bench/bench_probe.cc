// The probe of an input file in a child process, which every reader waits
// for before it opens the file, against the read it guards: LumrixSource and
// DravelSource on a full frame (8256 channels, 9600 ticks, digitised), and
// on its own for a small Dravel file. The probe is timed as the runner's
// server runs it: forked from a process with the plug-in loaded and ROOT
// made ready. Each probe and the read it guards run back to back, which one
// first turning from round to round, each in a process of its own; five
// rounds, the median and the least of each time and of the ratio round by
// round.
//
//     bench_probe [WORK_FOLDER]
#include "BenchTools.h"

#include "VarnexIface/IFrameFilter.h"
#include "VarnexRoot/FileProbe.h"

#include <cstdio>
#include <string>

using namespace Varnex;

namespace {

    constexpr int nchannels = 8256, nticks = 9600, runs = 5;

    void write(const std::string& type, const std::string& fname, const IFrame::pointer& frame)
    {
        auto cfg = Factory::lookup<IConfigurable>(type, fname);
        Configuration overlay;
        overlay["output_filename"] = fname;
        overlay["frames"].append("orig");
        if (type == "DravelFrameSink") {
            overlay["nsamples"] = nticks;
        }
        cfg->configure(update(cfg->default_configuration(), overlay));
        IFrame::pointer out;
        (*Factory::lookup<IFrameFilter>(type, fname))(frame, out);
    }

    double read(const std::string& type, const std::string& fname)
    {
        static int count = 0;
        const std::string name = "bench-" + std::to_string(++count);
        auto cfg = Factory::lookup<IConfigurable>(type, name);
        Configuration overlay;
        overlay["filename"] = fname;
        overlay["frames"].append("orig");
        cfg->configure(update(cfg->default_configuration(), overlay));
        const auto start = std::chrono::steady_clock::now();
        IFrame::pointer frame;
        (*Factory::lookup<IFrameSource>(type, name))(frame);
        return Bench::seconds_since(start);
    }

    double probe(const std::string& fname)
    {
        varnex_probe_ready();
        char message[2048];
        const auto start = std::chrono::steady_clock::now();
        if (varnex_probe_forked(fname.c_str(), message, sizeof message) != 0) {
            throw std::runtime_error(message);
        }
        return Bench::seconds_since(start);
    }

    struct Figures {
        double median, least;
    };
    Figures figures(const std::vector<double>& times)
    {
        return {Bench::median(times), *std::min_element(times.begin(), times.end())};
    }

}  // namespace

int main(int argc, char* argv[])
{
    Bench::load_plugins();
    Bench::enter_work_folder(argc > 1 ? argv[1] : nullptr, "bench-probe");
    const std::string log = "bench.log";
    Bench::in_child(
        [] {
            write("DravelFrameSink", "small.root", Bench::synthetic_frame(64, 200, {"orig"}, true));
            const auto frame = Bench::synthetic_frame(nchannels, nticks, {"orig"}, true);
            write("LumrixSink", "lumrix.root", frame);
            write("DravelFrameSink", "dravel.root", frame);
            return 0;
        },
        log);

    std::printf("%-40s %12s %12s\n", "", "median (ms)", "least (ms)");
    auto row = [](const std::string& what, const Figures& f) {
        std::printf("%-40s %12.1f %12.1f\n", what.c_str(), 1e3 * f.median, 1e3 * f.least);
    };
    struct Reader {
        const char* type;
        const char* file;
    };
    for (const Reader& r : {Reader{"LumrixSource", "lumrix.root"},
                            Reader{"DravelSource", "dravel.root"}}) {
        const auto t = Bench::grouped_rounds(
            runs, {{[&] { return Bench::in_child([&] { return probe(r.file); }, log).value; },
                    [&] { return Bench::in_child([&] { return read(r.type, r.file); }, log).value; }}});
        row(std::string("probe of ") + r.file + " (full frame)", figures(t[0]));
        row(std::string(r.type) + " read of it", figures(t[1]));
        Bench::check(std::string("probe / ") + r.type + " full-frame read", Bench::ratio(t[0], t[1]),
                     0.10);
    }
    std::vector<double> small;
    for (int k = 0; k < runs; ++k) {
        small.push_back(Bench::in_child([&] { return probe("small.root"); }, log).value);
    }
    const Figures s = figures(small);
    row("probe of small.root (64 channels)", s);
    Bench::check("probe of a small file, ms (median)", 1e3 * s.median, 50);
    return Bench::targets_met() ? 0 : 1;
}
