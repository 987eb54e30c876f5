// LumrixSink and LumrixSource on one full frame (8256 channels x 9600 ticks,
// three tags) against the floor: the same TH2F contents made and written,
// and read back into traces, with the least ROOT code; and uproot reading
// the same histograms into arrays. Each phase is a child process of its
// own, so that wall time and peak memory of one do not colour another.
//
// usage: bench_lumrix --help
#include "BenchTools.h"

#include "VarnexAux/SimpleFrame.h"
#include "VarnexAux/SimpleTrace.h"
#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameFilter.h"
#include "VarnexIface/IFrameSource.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/PluginManager.h"

#include <TDirectory.h>
#include <TFile.h>
#include <RZip.h>
#include <TH2F.h>
#include <TKey.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace Varnex;

namespace {

    // The files of one setting: sink-0.root, floor-0.root, ...
    std::string sink_file(size_t setting) { return "sink-" + std::to_string(setting) + ".root"; }
    std::string floor_file(size_t setting) { return "floor-" + std::to_string(setting) + ".root"; }
    // The order here is the order in which the readers lay out their traces and in which uproot
    // gets its arguments. Writers and readers form the histogram names from this one list, so a
    // tag added here is written and then looked up by each of them.
    const std::vector<std::string> tags{"gauss", "raw", "wiener"};
    // nchannels has to equal the sum of channel_counts, 2400 + 2400 + 3456 = 8256.
    // run_limit_read() finds a histogram's cells from these counts and nticks without decoding the
    // axes, so a change of the frame's size must be made in both places.
    constexpr int nchannels = 8256, nticks = 9600;
    // Channels of the planes u, v and w, as the sink bins them.
    constexpr int channel_counts[3] = {2400, 2400, 3456};

    // What a phase reports: enough to see that all read the same samples.
    struct Result {
        // A channel counts once for each tag it is read under: three tags over 8256 channels give
        // 24768.
        long ntraces{0};
        double checksum{0};
    };

    // Adds the samples in trace order and, within a trace, in tick order. Floating-point sums
    // depend on that order, so two readers agree to the last bit when they deliver equal samples
    // in the same sequence.
    Result summed(const IFrame& frame)
    {
        Result r;
        for (const auto& trace : *frame.traces()) {
            ++r.ntraces;
            for (float q : trace->charge()) {
                r.checksum += q;
            }
        }
        return r;
    }

    Result run_sink(const IFrame::pointer& frame, size_t setting)
    {
        auto cfg = Factory::lookup<IConfigurable>("LumrixSink", "bench");
        Configuration overlay;
        overlay["output_filename"] = sink_file(setting);
        // An empty compression string leaves the key out of the overlay, so that the sink's own
        // default configuration decides.
        if (*Bench::settings()[setting].compression) {
            overlay["compression"] = Bench::settings()[setting].compression;
        }
        for (const auto& tag : tags) {
            overlay["frames"].append(tag);
        }
        cfg->configure(update(cfg->default_configuration(), overlay));
        // The filter interface wants an output frame; what matters here is the file the sink
        // writes, so the frame is dropped.
        IFrame::pointer out;
        (*Factory::lookup<IFrameFilter>("LumrixSink", "bench"))(frame, out);
        // A write has no samples to report, so the result stays at zero and summary() hands it on
        // as it is.
        return {};
    }

    // The least ROOT code for the sink's histograms: per tag and plane one
    // TH2F, samples added into its cells, written and freed.
    Result run_floor_write(const IFrame::pointer& frame, size_t setting)
    {
        auto anode = Factory::lookup_tn<IAnodePlane>("AnodePlane");
        std::unique_ptr<TFile> file(TFile::Open(floor_file(setting).c_str(), "RECREATE"));
        Bench::use_compression(*file, Bench::settings()[setting]);
        for (const auto& tag : tags) {
            // Keyed by the plane's index, which later becomes the letter in the histogram's name.
            std::map<int, std::vector<ITrace::pointer>> planes;
            // The limits start inverted so that the first trace sets both. They are taken over the
            // whole tag before any histogram is made, so its planes share one tick axis. With no
            // traces under the tag the map stays empty and nothing is written.
            int tmin = nticks, tmax = 0;
            for (size_t index : frame->tagged_traces(tag)) {
                const auto& trace = frame->traces()->at(index);
                planes[anode->planeid(trace->channel()).index()].push_back(trace);
                tmin = std::min(tmin, trace->tbin());
                tmax = std::max(tmax, trace->tbin() + int(trace->charge().size()));
            }
            for (const auto& [plane, traces] : planes) {
                int chmin = traces[0]->channel(), chmax = chmin;
                for (const auto& t : traces) {
                    chmin = std::min(chmin, t->channel());
                    chmax = std::max(chmax, t->channel());
                }
                // Index 0, 1 or 2 gives 'u', 'v' or 'w', the names under which the readers and the
                // uproot script look the histograms up.
                const std::string name = std::string("h") + char('u' + plane) + "_" + tag;
                // A new TH2F attaches itself to the current directory, which is the file just
                // opened. With no current directory the unique_ptr is the one owner, and
                // WriteTObject() below names the file explicitly.
                TDirectory::TContext nowhere(nullptr);
                // Channel bins are one wide and centred on the channel number: channels 0 to 2399
                // give 2400 bins from -0.5 to 2399.5. Tick bins begin at the whole tick number.
                auto hist =
                    std::make_unique<TH2F>(name.c_str(), name.c_str(), chmax - chmin + 1,
                                           chmin - 0.5, chmax + 0.5, tmax - tmin, tmin, tmax);
                float* cells = hist->GetArray();
                // A row of the cell array holds the channels plus an underflow and an overflow
                // cell: 2400 channels make a stride of 2402.
                const size_t stride = chmax - chmin + 3;
                double n = 0;
                for (const auto& t : traces) {
                    const auto& q = t->charge();
                    // Bin numbers start at 1 because cell 0 of each row and row 0 itself are
                    // underflow. With chmin and tmin at 0 and a stride of 2402, channel 5 at tick
                    // 0 is cell 6 + 2402 = 2408, and its next tick lies 2402 cells further on.
                    float* cell =
                        cells + (t->channel() - chmin + 1) + stride * (t->tbin() - tmin + 1);
                    for (size_t k = 0; k < q.size(); ++k) {
                        // Added, not assigned, so that traces overlapping on one channel sum up as
                        // repeated fills would.
                        cell[stride * k] += q[k];
                    }
                    n += q.size();
                }
                // Writing straight into the array bypasses Fill(), which would have counted the
                // entries; they are set by hand to the number of samples.
                hist->SetEntries(n);
                // Written at once and freed at the end of the iteration, so that one plane's cells
                // are held at a time: for plane w 3458 x 9602 floats, about 127 MB.
                file->WriteTObject(hist.get());
            }
        }
        file->Close();
        return {};
    }

    IFrame::pointer run_source(const std::string& path)
    {
        auto cfg = Factory::lookup<IConfigurable>("LumrixSource", "bench");
        Configuration overlay;
        overlay["filename"] = path;
        // Set to an empty array first, so that the value is a list whatever number of tags
        // follows.
        overlay["frames"] = Configuration(Json::arrayValue);
        for (const auto& tag : tags) {
            overlay["frames"].append(tag);
        }
        cfg->configure(update(cfg->default_configuration(), overlay));
        IFrame::pointer frame;
        (*Factory::lookup<IFrameSource>("LumrixSource", "bench"))(frame);
        return frame;
    }

    // A plane's traces from its cells as ROOT stores them, channel fastest:
    // a band of tick rows at a time, so that each trace grows in runs and
    // the band's rows stay in the cache while they are read across.
    template <typename Cell>
    void band_copy(Cell cell, int nx, int ny, int& channel, ITrace::vector& traces,
                   IFrame::trace_list_t& tagged)
    {
        // Cells next to each other in memory belong to neighbouring channels, not neighbouring
        // ticks. Going trace by trace over the full height would touch a new row for each sample;
        // a band limits the rows in use to 64 before the next channel is taken up.
        constexpr int band = 64;
        const size_t stride = nx + 2;
        std::vector<std::vector<float>> samples(nx);
        for (auto& s : samples) {
            // Room for the full trace at once, so that the push_back calls below never reallocate
            // or move samples.
            s.reserve(ny);
        }
        // Rows run from 1 to ny, leaving out the underflow row 0 and the overflow row ny + 1. For
        // 9600 ticks the bands start at 1, 65, ... 9537, which makes 150 of them.
        for (int y0 = 1; y0 <= ny; y0 += band) {
            // One past the band's last row; the minimum cuts the last band short when ny is no
            // multiple of 64.
            const int y1 = std::min(ny + 1, y0 + band);
            for (int x = 1; x <= nx; ++x) {
                auto& s = samples[x - 1];
                for (int y = y0; y < y1; ++y) {
                    // stride is a size_t, so the cell number is computed in that width and not in
                    // int.
                    s.push_back(cell(x + stride * y));
                }
            }
        }
        for (auto& s : samples) {
            // The size before the push_back is the index the new trace is about to get, so this
            // line must stay ahead of the next one.
            tagged.push_back(traces.size());
            // channel is the caller's counter and runs on from plane to plane: u takes 0 to 2399,
            // v 2400 to 4799 and w 4800 to 8255. The samples are moved, which leaves their vector
            // empty but saves a second copy of the plane.
            traces.push_back(std::make_shared<Aux::SimpleTrace>(channel++, 0, std::move(s)));
        }
    }

    // The index lists are positions in this very traces vector, as band_copy() recorded them;
    // reordering or trimming the traces beforehand would make the tags point at the wrong ones.
    IFrame::pointer tagged_frame(const ITrace::vector& traces,
                                 const std::map<std::string, IFrame::trace_list_t>& tagged)
    {
        auto frame = std::make_shared<Aux::SimpleFrame>(0, 0.0, traces, 500.0);
        for (const auto& [tag, indices] : tagged) {
            frame->tag_traces(tag, indices);
        }
        return frame;
    }

    // The floor for the source's frame with the least ROOT code: each
    // histogram by TFile::Get, its cells copied out into traces.
    IFrame::pointer run_floor_read(const std::string& path)
    {
        std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "READ"));
        ITrace::vector traces;
        std::map<std::string, IFrame::trace_list_t> tagged;
        for (const auto& tag : tags) {
            // Starts again at 0 for each tag, since the tags cover the same channels and differ in
            // their samples.
            int channel = 0;
            for (char letter : {'u', 'v', 'w'}) {
                const std::string name = std::string("h") + letter + "_" + tag;
                // The file must hold all nine histograms, three planes for each of three tags: the
                // pointer is used without a test for null.
                std::unique_ptr<TH2F> hist(file->Get<TH2F>(name.c_str()));
                // Taken out of the file's directory, so that the unique_ptr alone owns the
                // histogram and its cells are freed before the next one is read.
                hist->SetDirectory(nullptr);
                const float* cells = hist->GetArray();
                band_copy([cells](size_t at) { return cells[at]; }, hist->GetNbinsX(),
                          hist->GetNbinsY(), channel, traces, tagged[tag]);
            }
        }
        return tagged_frame(traces, tagged);
    }

    // The single-thread limit of a read: open the file, read each key's
    // bytes, unzip them into one buffer kept from key to key, copy the
    // cells out into traces. A TH2F's cells end its record, big-endian.
    IFrame::pointer run_limit_read(const std::string& path)
    {
        std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "READ"));
        ITrace::vector traces;
        std::map<std::string, IFrame::trace_list_t> tagged;
        // Declared outside the loops so that their memory is reused: after the largest histogram
        // has been met, later ones need no new allocation.
        std::vector<unsigned char> zipped, record;
        for (const auto& tag : tags) {
            int channel = 0;
            for (char letter : {'u', 'v', 'w'}) {
                const std::string name = std::string("h") + letter + "_" + tag;
                TKey* key = file->GetKey(name.c_str());
                // objlen is the record's size once unzipped; keylen is the size of the key's
                // header, which stands in front of the zipped bytes on disk.
                const int keylen = key->GetKeylen(), objlen = key->GetObjlen();
                // GetNbytes() counts header and payload together, so the header is taken off here
                // and skipped in the seek position below.
                zipped.resize(key->GetNbytes() - keylen);
                file->ReadBuffer(reinterpret_cast<char*>(zipped.data()), key->GetSeekKey() + keylen,
                                 int(zipped.size()));
                // The buffer grows but does not shrink, so bytes of an earlier, larger record may
                // remain beyond objlen. Offsets must therefore be worked out from objlen, not from
                // record.size().
                record.resize(std::max(record.size(), size_t(objlen)));
                if (zipped.size() == size_t(objlen)) {
                    std::copy(zipped.begin(), zipped.end(), record.begin());
                }
                // ROOT zips a long record as a chain of blocks of at most 16 MB, each with its own
                // header. A u plane's cells alone are 2402 x 9602 x 4 = 92256016 bytes, so one
                // call cannot unzip them. in walks the zipped bytes, out the unzipped ones.
                for (int in = 0, out = 0; out < objlen;) {
                    int nin = 0, nout = 0, space = objlen - out, got = 0;
                    // Gives the block's zipped length, header included, and its unzipped length;
                    // the former is what in has to advance by to reach the next block.
                    R__unzip_header(&nin, zipped.data() + in, &nout);
                    R__unzip(&nin, zipped.data() + in, &space, record.data() + out, &got);
                    in += nin;
                    out += got;
                }
                const int nx = channel_counts[letter - 'u'], ny = nticks;
                // Counted back from the record's end, so that the fields in front of the cells
                // need no decoding. This holds as long as the histogram has exactly nx by ny bins
                // plus the flow cells; another shape would shift every value.
                const unsigned char* cells =
                    record.data() + objlen - size_t(nx + 2) * (ny + 2) * 4;
                band_copy(
                    [cells](size_t at) {
                        // Copied with memcpy because the cells may start at an address that is no
                        // multiple of 4, and because reading bytes through a float pointer would
                        // break the aliasing rules.
                        std::uint32_t bits;
                        std::memcpy(&bits, cells + 4 * at, 4);
                        // Swapped for a little-endian machine: the stored bytes 3F 80 00 00 become
                        // the bits 0x3F800000, which is 1.0f.
                        bits = __builtin_bswap32(bits);
                        float value;
                        std::memcpy(&value, &bits, 4);
                        return value;
                    },
                    nx, ny, channel, traces, tagged[tag]);
            }
        }
        return tagged_frame(traces, tagged);
    }

    // uproot's view of the same histograms: opened and turned into arrays,
    // timed inside the interpreter, so that its start-up is not counted.
    const char* const uproot_script = R"(
import sys, time
import numpy as np
import uproot
start = time.perf_counter()
arrays = []
with uproot.open(sys.argv[1]) as f:
    for tag in sys.argv[2:]:
        for p in "uvw":
            arrays.append(f[f"h{p}_{tag}"].values())
seconds = time.perf_counter() - start
print(seconds, sum(a.shape[0] for a in arrays), sum(float(a.sum(dtype=np.float64)) for a in arrays))
)";

    struct Measure {
        // -1 marks a figure that has not been taken.
        double seconds{-1};
        long peak_kb{-1};
        Result result;
    };

    // What a read made is summed after its clock stops, as uproot's is.
    Result summary(const Result& written) { return written; }
    // Dereferences the frame without a test, so a read has to deliver one.
    Result summary(const IFrame::pointer& read) { return summed(*read); }

    // prepare() runs in the child before the clock starts; work is given what it made.
    template <typename Prepare, typename Work>
    Measure in_child(Prepare prepare, Work work, const std::string& log)
    {
        const auto run = Bench::in_child(
            [&] {
                Measure m;
                // Made before the clock starts and kept until the lambda returns, so neither
                // building the input nor freeing it is timed.
                auto input = prepare();
                const auto start = std::chrono::steady_clock::now();
                // Holding the result in a variable puts its release after the clock stops: freeing
                // a whole frame of traces is not part of the read's time.
                const auto made = work(input);
                m.seconds = Bench::seconds_since(start);
                m.result = summary(made);
                return m;
            },
            log);
        Measure m = run.value;
        // The child leaves peak_kb at -1; the parent fills it in from what Bench::in_child()
        // measured.
        m.peak_kb = run.peak_kb;
        return m;
    }

    // A program in a child process of its own: what it printed, its wall
    // time from fork to exit and its peak resident set.
    struct Process {
        std::string out;
        double wall{0};
        long peak_kb{0};
    };
    // Forks, runs args[0] with its standard output on a pipe and its standard error appended to
    // the log, and collects what it prints. args[0] has to be a path, since execv() does no
    // search. A program that fails ends the whole benchmark, so callers get a Process only from a
    // successful run.
    Process run_process(std::vector<std::string> args, const std::string& log)
    {
        std::fflush(stdout);
        int fds[2];
        if (::pipe(fds) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            const int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(logfd, 2);
            std::vector<char*> argv;
            for (auto& arg : args) {
                // These point into args, which stays untouched until execv() has copied the
                // strings into the new program.
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            // Reached only when execv() fails, as it does not return otherwise. _exit() then ends
            // the child without running the exit handlers or flushing the stdio buffers it
            // inherited from the parent; the status of 127 makes the parent report the failure.
            std::perror("execv");
            ::_exit(127);
        }
        ::close(fds[1]);
        Process p;
        char buf[256];
        ssize_t n = 0;
        // Drained before the wait: a child that prints more than the pipe holds would block on
        // writing while the parent waited for it to exit. The loop ends because the parent has
        // closed its own write end, so end of file comes once the child's copies are gone.
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
            p.out.append(buf, n);
        }
        ::close(fds[0]);
        int status = 0;
        struct rusage ru {};
        ::wait4(pid, &status, 0, &ru);
        p.wall = Bench::seconds_since(start);
        // On Linux this is in kilobytes, like the other peaks here.
        p.peak_kb = ru.ru_maxrss;
        // A child killed by a signal counts as failed too, not just one with a non-zero status.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::cerr << args[0] << " failed; see " << log << "\n";
            std::exit(1);
        }
        return p;
    }

    std::vector<std::string> uproot_args(const std::string& path)
    {
        std::vector<std::string> args{VARNEX_PYTHON, "-c", uproot_script, path};
        // The script takes the file from argv[1] and treats what follows as tags, so the tags come
        // last.
        args.insert(args.end(), tags.begin(), tags.end());
        return args;
    }

    // uproot's read, timed inside the interpreter.
    Measure run_uproot(const std::string& path, const std::string& log)
    {
        const Process p = run_process(uproot_args(path), log);
        Measure m;
        // The three figures in the order the script prints them: seconds, number of channels
        // summed over the histograms, and sum of the cells. Fewer than three means the output was
        // not what the script prints.
        if (std::sscanf(p.out.c_str(), "%lf %ld %lf", &m.seconds, &m.result.ntraces,
                        &m.result.checksum) != 3) {
            std::cerr << "uproot gave no figures; see " << log << "\n";
            std::exit(1);
        }
        // This is the peak of the whole interpreter, imports included, although the seconds leave
        // its start-up out.
        m.peak_kb = p.peak_kb;
        return m;
    }

    // A job of LumrixSource alone (the filter behind it makes an empty file
    // and passes the frame on), as varnex run reads it.
    std::string write_source_job(const std::string& path)
    {
        const std::string job = path + ".job.json";
        // Closed when the function returns, which puts the text on disk before the runner is
        // started on it.
        std::ofstream out(job);
        // The path goes into the JSON as it stands, so it must contain no quote or backslash;
        // names such as sink-0.root meet that.
        out << R"({"plugins": ["VarnexHost", "VarnexRoot"], "components": [)"
            << R"({"type": "LumrixSource", "data": {"filename": ")" << path << R"(", "frames": [)";
        for (size_t k = 0; k < tags.size(); ++k) {
            out << (k ? ", " : "") << '"' << tags[k] << '"';
        }
        out << R"(]}}, {"type": "RootfileCreation_frames", "data": {"output_filename": ")"
            << path << R"(.empty.root"}}], "edges": [{"tail": "LumrixSource", )"
            << R"("head": "RootfileCreation_frames"}]})";
        return job;
    }

    // True when both files hold the same histograms, cell for cell.
    bool same_histograms(size_t setting)
    {
        return Bench::same_histograms(sink_file(setting).c_str(), floor_file(setting).c_str(),
                                      [](const TH2F& ha, const TH2F& hb) {
                                          // Here y is the tick axis: equal cells could still stand
                                          // under different tick ranges, so its upper edge is
                                          // compared as well.
                                          return ha.GetYaxis()->GetXmax() ==
                                                 hb.GetYaxis()->GetXmax();
                                      });
    }

}  // namespace

int main(int argc, char* argv[])
{
    const char* const usage = R"(usage: bench_lumrix [--reads] [ROUNDS [WORK_FOLDER]]

Writes one full frame (8256 channels x 9600 ticks, three tags) with LumrixSink
and with the floor at every setting, and reads each file with LumrixSource (one
thread and -t 4), the single-thread limit, the TFile::Get floor and uproot, then
as whole processes (varnex run, python with uproot, TFile::Get). Each in ROUNDS
rounds (3 by default), the runs compared in an order that turns each round;
every ratio is the median (min) of the round-by-round ratios. With --reads, the
files at ROOT's default and at zstd:1 are written once and only read. Exits
with 1 when a target is missed. WORK_FOLDER (default: a fresh temporary folder)
keeps the files.
)";
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    // The whole-process floor: this program reading a file by TFile::Get.
    if (argc == 3 && std::string(argv[1]) == "--get") {
        // Handled before the work folder and plugins are set up, so that the process timed from
        // outside does little beyond ROOT's start, the read and the sum.
        const Result r = summed(*run_floor_read(argv[2]));
        std::printf("%ld %.17g\n", r.ntraces, r.checksum);
        return 0;
    }
    int arg = 1;
    // The ++arg is part of the condition: it runs when --reads is present and, giving 2, is true.
    // With "--reads 4 folder", arg becomes 2, ROUNDS is read from argv[2] and the folder from
    // argv[3].
    const bool reads_only = argc > arg && std::string(argv[arg]) == "--reads" && ++arg;
    // atoi() gives 0 for text that is no number, and the maximum turns that, like a negative
    // count, into one round.
    const int reps = argc > arg ? std::max(1, std::atoi(argv[arg])) : 3;
    const bool keep = argc > arg + 1;
    const std::filesystem::path work =
        Bench::enter_work_folder(keep ? argv[arg + 1] : nullptr, "bench-lumrix");
    const std::string log = (work / "runs.log").string();
    // An absolute path to this program, needed because run_process() uses execv(); argv[0] could
    // be a bare name.
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();

    Bench::load_plugins();
    Factory::lookup_tn<IAnodePlane>("AnodePlane");

    // Sizes the memory target is set against: the frame's samples and the
    // cells of every histogram, flow cells included.
    const double frame_mb = double(nchannels) * nticks * 4 / (1 << 20);
    double hist_mb = 0;
    for (int count : channel_counts) {
        // The +2 on both axes are the flow cells. The three planes together come to 8262 x 9602
        // floats for a tag, or about 908 MB over three tags, against about 302 MB for the frame's
        // samples.
        hist_mb += double(count + 2) * (nticks + 2) * 4 * tags.size() / (1 << 20);
    }
    std::printf("frame: %d channels x %d ticks, tags gauss raw wiener (SyntheticFrameSource, seed "
                "1): %.0f MB of samples, %.0f MB of histogram cells; %d rounds; folder %s\n"
                "Every ratio is taken round by round, the runs compared in an order that turns "
                "each round (a setting's sink and floor back to back); median (min) of the "
                "rounds.\n\n",
                nchannels, nticks, frame_mb, hist_mb, reps, work.c_str());

    using namespace Bench;
    const auto& all = settings();
    std::vector<size_t> chosen;
    for (size_t set = 0; set < all.size(); ++set) {
        if (!reads_only || set == noise_default || set == noise_zstd1) {
            chosen.push_back(set);
        }
    }
    // Wraps a run as the argument-free function that the rounds call. It captures by copy because
    // it outlives this call; peak and result are pointers, so what they point at must stay put
    // until the rounds are over. The peak is the largest of the rounds, the result that of the
    // latest.
    auto measure = [&](auto prepare, auto work, long* peak, Result* result) {
        return [=] {
            const Measure m = in_child(prepare, work, log);
            *peak = std::max(*peak, m.peak_kb);
            *result = m.result;
            return m.seconds;
        };
    };
    auto make_frame = [](const Setting& st) {
        // Holds a reference to the setting, which is an element of settings() and so outlives the
        // closure. Threads are set in the child, where they cannot carry over into a run at
        // another setting.
        return [&st] {
            use_threads(st);
            return synthetic_frame(nchannels, nticks, tags, st.digitised);
        };
    };

    // Writes: the sink against the floor at the same setting (what the code
    // gains), back to back in each round; the floor at each setting against
    // the floor at ROOT's default on the same frame (what the setting gains),
    // in the same round.
    struct Writes {
        std::vector<std::vector<double>> s;
        long sink_peak{0}, floor_peak{0};
        Result r;
    };
    // A map and not a vector, because measure() keeps pointers to the members of its elements:
    // adding later settings does not move a map's nodes.
    std::map<size_t, Writes> writes;
    std::vector<std::vector<std::function<double()>>> groups;
    for (size_t set : chosen) {
        const Setting& st = all[set];
        Writes& w = writes[set];
        if (reads_only) {
            // With --reads the file is made once, unmeasured, and w.s stays empty; the tables and
            // checks that use it are therefore skipped below.
            in_child(make_frame(st), [&](const IFrame::pointer& f) { return run_sink(f, set); },
                     log);
            continue;
        }
        // Sink first, floor second: the times come back as one flat list, in which setting k has
        // its sink at 2k and its floor at 2k + 1.
        groups.push_back({measure(make_frame(st),
                                  [set](const IFrame::pointer& f) { return run_sink(f, set); },
                                  &w.sink_peak, &w.r),
                          measure(make_frame(st),
                                  [set](const IFrame::pointer& f) {
                                      return run_floor_write(f, set);
                                  },
                                  &w.floor_peak, &w.r)});
    }
    if (!reads_only) {
        const auto t = grouped_rounds(reps, groups);
        for (size_t k = 0; k < chosen.size(); ++k) {
            writes[chosen[k]].s = {t[2 * k], t[2 * k + 1]};
        }
    }
    bool same = true;
    if (!reads_only) {
        std::printf("%-20s %10s %10s %15s %15s %10s %10s %10s\n", "write setting", "sink [s]",
                    "floor [s]", "sink / floor", "floor / floor", "file [MB]", "sink [MB]",
                    "floor [MB]");
        std::printf("%-20s %10s %10s %15s %15s\n", "", "", "", "(the code)", "at default");
        for (size_t set : chosen) {
            const Writes& w = writes[set];
            const Ratio code = ratio(w.s[0], w.s[1]);
            const size_t def = all[set].digitised ? digitised_default : noise_default;
            // The default has to be among the chosen settings, which holds here because without
            // --reads every setting is chosen. Noise and digitised frames have a default each, so
            // that the ratio compares writes of the same samples.
            const Ratio setting = ratio(w.s[1], writes[def].s[1]);
            std::printf("%-20s %10.3f %10.3f %7.3f (%.3f) %7.3f (%.3f) %10.1f %10.0f %10.0f\n",
                        all[set].label, median(w.s[0]), median(w.s[1]), code.median, code.min,
                        setting.median, setting.min, file_mb(sink_file(set)),
                        w.sink_peak / 1024.0, w.floor_peak / 1024.0);
            // After a first mismatch the remaining files are not compared, since the verdict can
            // no longer change.
            same = same && same_histograms(set);
        }
        std::printf("\n");
    }

    // Reads, in this program's children with the clock around the read
    // alone, and uproot timed inside its interpreter.
    struct Reads {
        std::vector<std::vector<double>> s;
        long peak[5]{};
        Result r[5];
    };
    const char* const read_names[5] = {"LumrixSource", "LumrixSource -t 4", "limit", "Get floor",
                                       "uproot"};
    // These index read_names, the series in rd.s, the peaks and the results, so they must follow
    // the order of the runs handed to rounds(). ours has to stay 0, because the comparison of
    // results starts at 1 and sets each reader against it.
    enum { ours, ours4, limit, getfloor, up };
    std::map<size_t, Reads> reads;
    // in_child() hands what prepare returns to the work, so even an empty preparation has to
    // return something; the readers ignore the int.
    auto nothing = [] { return 0; };
    auto four = [] {
        // Done in the child's preparation, so the start of the threads is not timed and the
        // single-thread runs stay free of them.
        ROOT::EnableImplicitMT(4);
        return 0;
    };
    for (size_t set : chosen) {
        // A setting left out here gets no entry in reads, and so drops out of the later tables,
        // the whole-process runs and the read checks, which go over that map.
        if (all[set].threads) {
            continue;
        }
        // The five readers share the sink's file, so a difference between them comes from reading
        // and not from the data.
        const std::string path = sink_file(set);
        Reads& rd = reads[set];
        rd.s = rounds(
            reps,
            {measure(nothing, [path](int) { return run_source(path); }, &rd.peak[ours], &rd.r[ours]),
             measure(four, [path](int) { return run_source(path); }, &rd.peak[ours4],
                     &rd.r[ours4]),
             measure(nothing, [path](int) { return run_limit_read(path); }, &rd.peak[limit],
                     &rd.r[limit]),
             measure(nothing, [path](int) { return run_floor_read(path); }, &rd.peak[getfloor],
                     &rd.r[getfloor]),
             [&, path] {
                 // Not wrapped in measure(): run_uproot() already starts a process of its own and
                 // brings back its time and peak.
                 const Measure m = run_uproot(path, log);
                 rd.peak[up] = std::max(rd.peak[up], m.peak_kb);
                 rd.r[up] = m.result;
                 return m.seconds;
             }});
    }
    bool same_read = true;
    std::printf("%-20s", "read of file at");
    for (const char* name : read_names) {
        std::printf(" %18s", name);
    }
    std::printf("   [s, median of rounds; peak RSS MB]\n");
    for (const auto& [set, rd] : reads) {
        std::printf("%-20s", all[set].label);
        for (int k = 0; k < 5; ++k) {
            std::printf(" %9.3f %8.0f", median(rd.s[k]), rd.peak[k] / 1024.0);
        }
        std::printf("\n");
        for (int k = 1; k < 5; ++k) {
            const Result &a = rd.r[ours], &b = rd.r[k];
            // The first four readers are summed by the same function and must agree exactly.
            // uproot's total is built up from sums per histogram, which round differently, so it
            // may be off by one part in a million. A NaN in a total makes the comparison false and
            // so counts as a difference.
            same_read = same_read && a.ntraces == b.ntraces &&
                        std::abs(a.checksum - b.checksum) <=
                            (k == up ? 1e-6 * std::max(1.0, std::abs(a.checksum)) : 0.0);
        }
    }
    std::printf("\n%-20s %16s %16s %16s %16s %16s\n", "ratios", "ours / limit",
                "-t 4 / limit", "ours / Get", "ours / uproot", "-t 4 / uproot");
    for (const auto& [set, rd] : reads) {
        std::printf("%-20s", all[set].label);
        for (auto [a, b] : {std::pair{ours, limit}, {ours4, limit}, {ours, getfloor}, {ours, up},
                            {ours4, up}}) {
            const Ratio r = ratio(rd.s[a], rd.s[b]);
            std::printf("  %7.3f (%.3f)", r.median, r.min);
        }
        std::printf("\n");
    }

    // Whole processes: the runner on a job of LumrixSource alone, uproot's
    // interpreter, and this program reading by TFile::Get; start-up included.
    std::printf("\n%-20s %22s %22s %22s %22s\n", "whole process", "varnex run", "varnex run -t 4",
                "python + uproot", "ROOT TFile::Get");
    std::map<size_t, std::vector<std::vector<double>>> whole;
    for (const auto& [set, rd] : reads) {
        const std::string path = sink_file(set);
        const std::string job = write_source_job(path);
        // The closures made below refer to this array, which is sound because rounds() runs them
        // before the iteration ends.
        long peak[4]{};
        auto proc = [&, path](int k, std::vector<std::string> args) {
            // k and args are copied since they are parameters of proc and gone once it has
            // returned.
            return [&, k, args] {
                const Process p = run_process(args, log);
                peak[k] = std::max(peak[k], p.peak_kb);
                return p.wall;
            };
        };
        // The order fixes the indices used in the tables below: 0 and 1 for varnex run without and
        // with -t 4, 2 for uproot, 3 for TFile::Get.
        whole[set] = rounds(reps, {proc(0, {VARNEX_EXE, "run", job}),
                                   proc(1, {VARNEX_EXE, "run", "-t", "4", job}),
                                   proc(2, uproot_args(path)), proc(3, {self, "--get", path})});
        std::printf("%-20s", all[set].label);
        for (int k = 0; k < 4; ++k) {
            std::printf(" %9.3f s %7.0f MB", median(whole[set][k]), peak[k] / 1024.0);
        }
        std::printf("\n");
    }
    std::printf("%-20s %16s %16s %16s %16s\n", "ratios", "run / uproot", "-t 4 / uproot",
                "run / Get", "-t 4 / Get");
    for (const auto& [set, w] : whole) {
        std::printf("%-20s", all[set].label);
        for (auto [a, b] : {std::pair{0, 2}, {1, 2}, {0, 3}, {1, 3}}) {
            const Ratio r = ratio(w[a], w[b]);
            std::printf("  %7.3f (%.3f)", r.median, r.min);
        }
        std::printf("\n");
    }

    std::printf("\n");
    if (!reads_only) {
        for (size_t set : chosen) {
            check(std::string("LumrixSink / floor, ") + all[set].label,
                  ratio(writes[set].s[0], writes[set].s[1]), 1.1);
        }
        check("file at digitised, zstd:1 / file at digitised, default",
              file_mb(sink_file(digitised_zstd1)) / file_mb(sink_file(digitised_default)), 1.0);
        check("file at zstd:2 / file at the default",
              file_mb(sink_file(noise_zstd2)) / file_mb(sink_file(noise_default)), 1.0);
        // Reported as a figure without a target, unlike the two file sizes above, so it cannot
        // make the benchmark fail.
        figure("file at zstd:1 / file at the default",
               file_mb(sink_file(noise_zstd1)) / file_mb(sink_file(noise_default)));
    }
    for (const auto& [set, rd] : reads) {
        const std::string at = std::string(", ") + all[set].label + " file";
        check("LumrixSource / single-thread limit" + at, ratio(rd.s[ours], rd.s[limit]), 1.05);
        check("LumrixSource / Get floor" + at, ratio(rd.s[ours], rd.s[getfloor]), 1.0);
        // The digitised files show this ratio in the table but have no target for it.
        if (set == noise_default || set == noise_zstd1) {
            check("LumrixSource -t 4 / uproot" + at, ratio(rd.s[ours4], rd.s[up]), 0.5);
        }
    }
    // Twice the samples and cells together: 2 x (302 + 908), about 2420 MB.
    const double budget = 2 * (frame_mb + hist_mb);
    // noise_default must have been read above: for a missing entry operator[] would make a new one
    // with a peak of 0, which passes under any budget.
    check("LumrixSource peak RSS [MB], default file", reads[noise_default].peak[ours] / 1024.0,
          budget);
    // With --reads no floor files are made and nothing is compared; same then keeps its initial
    // true and has no say in the exit status.
    if (!reads_only) {
        std::printf("histograms of sink and floor identical (cells, entries, axes): %s\n",
                    same ? "yes" : "NO");
    }
    std::printf("source, limit, floor and uproot read the same traces: %s\n",
                same_read ? "yes" : "NO");
    if (!keep) {
        for (size_t set : chosen) {
            std::filesystem::remove(sink_file(set));
            // With --reads there is no such file; remove() then returns false and does not throw.
            std::filesystem::remove(floor_file(set));
        }
    }
    return same && same_read && targets_met() ? 0 : 1;
}
