// One reader of the plug-in over inputs of libFuzzer: each input is written
// as a file and read as a job would read it. A reader may read the file or
// refuse it with one of the toolkit's errors naming the file; a crash, a
// sanitizer's report, a hang, a run out of memory or any other exception is
// a finding. The reader is chosen when the program is built (FUZZ_READER).
#include "VarnexIface/IBlobSampler.h"
#include "VarnexIface/IBlobSetSource.h"
#include "VarnexIface/IBlobTensoring.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameFilter.h"
#include "VarnexIface/IFrameSource.h"
#include "VarnexIface/IAnodePlane.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/PluginManager.h"
#include "VarnexUtil/Raise.h"

#include <json/json.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

using namespace Varnex;

namespace {

    // Instances live as long as the process; each input gets fresh ones.
    std::string fresh_name()
    {
        static long count = 0;
        return "fuzz-" + std::to_string(++count);
    }

    Configuration parse(const std::string& text)
    {
        Configuration cfg;
        std::string errors;
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        reader->parse(text.data(), text.data() + text.size(), &cfg, &errors);
        return cfg;
    }

    template <class Node>
    std::shared_ptr<Node> configured(const std::string& type, const std::string& name,
                                     const std::string& overlay)
    {
        auto cfg = Factory::lookup<IConfigurable>(type, name);
        Configuration all = cfg->default_configuration();
        const Configuration over = parse(overlay);
        for (const auto& key : over.getMemberNames()) {
            all[key] = over[key];
        }
        cfg->configure(all);
        return Factory::lookup<Node>(type, name);
    }

    void read_dravel(const std::string& fname)
    {
        auto src = configured<IFrameSource>(
            "DravelSource", fresh_name(),
            R"({"filename": ")" + fname + R"(", "in_branch_thresholds": ["channelThreshold"]})");
        IFrame::pointer frame;
        (*src)(frame);
    }

    void read_lumrix(const std::string& fname)
    {
        auto src = configured<IFrameSource>(
            "LumrixSource", fresh_name(),
            R"({"filename": ")" + fname + R"(", "frames": ["orig"], "cmmtree": [["bad", "T_bad"]]})");
        IFrame::pointer frame;
        (*src)(frame);
    }

    // The sink copies objects of the input and takes its run information.
    void read_shunt(const std::string& fname)
    {
        auto frames = configured<IFrameSource>(
            "SyntheticFrameSource", fresh_name(),
            R"({"ticks": 20, "channels": [0, 3], "tags": ["orig"]})");
        IFrame::pointer frame, out;
        (*frames)(frame);
        auto sink = configured<IFrameFilter>(
            "LumrixSink", fresh_name(),
            R"({"output_filename": "out.root", "frames": ["orig"], "input_filename": ")" + fname +
                R"(", "shunt": ["Event/Sim", "hextra", "Textra"],)" +
                R"("runinfo": {"eventNo": 0, "Dravel": 1}})");
        (*sink)(frame, out);
    }

    void read_tamrel(const std::string& fname)
    {
        auto blobs = configured<IBlobSetSource>(
            "TamrelBlobSource", fresh_name(),
            R"({"input": ")" + fname + R"(", "kind": "live", "views": "uvw"})");
        const std::string sampler = fresh_name();
        configured<IBlobSampler>("BlobSampler", sampler, "{}");
        auto clusters = configured<IBlobTensoring>(
            "TamrelClusterSource", fresh_name(),
            R"({"input": ")" + fname + R"(", "sampler": "BlobSampler:)" + sampler +
                R"(", "light": "light", "flash": "flash", "flashlight": "flashlight"})");
        IBlobTensoring::output_queue queue;
        // A bound on the calls, in case a source never ends its stream.
        for (int call = 0; call < 1000; ++call) {
            IBlobSet::pointer set;
            if (!(*blobs)(set)) {
                break;
            }
            (*clusters)(set, queue);
            queue.clear();
            if (!set) {
                break;
            }
        }
    }

    // As "varnex ls" calls it, the listing on standard output (closed by
    // the campaign's -close_fd_mask); an error comes back as its message.
    void read_contents(const std::string& fname)
    {
        using entry_point = int (*)(const char*, const char*, char*, size_t);
        static const auto ls = [] {
            Plugin* lib = PluginManager::instance().get("VarnexRoot");
            return reinterpret_cast<entry_point>(lib->raw("varnex_root_ls"));
        }();
        char message[2048];
        if (ls(fname.c_str(), R"({"anode": "AnodePlane"})", message, sizeof message) != 0) {
            raise<IOError>("%s", message);
        }
    }

    void (*const reader)(const std::string&) = FUZZ_READER;

    std::string workdir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    PluginManager::instance().add("VarnexHost");
    PluginManager::instance().add("VarnexRoot");
    Log::set_level(spdlog::level::off);
    // The anode that the sinks, the prototype sources and the listing find
    // by its type alone.
    configured<IAnodePlane>("AnodePlane", "", "{}");
    char tmpl[] = "/tmp/varnex-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    workdir = tmpl;
    if (::chdir(tmpl) != 0) {
        std::perror("chdir");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A name of its own per input: the probe's verdicts are kept per file.
    static long count = 0;
    const std::string fname = workdir + "/in-" + std::to_string(++count) + ".root";
    std::ofstream(fname, std::ios::binary).write(reinterpret_cast<const char*>(data), size);
    try {
        reader(fname);
    }
    catch (const Exception& err) {
        const std::string said = errmsg_of(err);
        if (said.find(fname) == std::string::npos) {
            std::cerr << "error that does not name the file: " << said << "\n";
            std::abort();
        }
    }
    std::remove(fname.c_str());
    std::remove((workdir + "/out.root").c_str());
    return 0;
}
