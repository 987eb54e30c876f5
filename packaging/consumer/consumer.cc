// A job run by a program outside the tree: the plug-ins are loaded from the
// installed library folder, a synthetic frame goes through HistFrameSink,
// and the ROOT file it writes must hold one histogram per wire plane.
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameSink.h"
#include "VarnexIface/IFrameSource.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/PluginManager.h"

#include <TFile.h>
#include <TH2.h>

#include <filesystem>
#include <iostream>
#include <memory>

using namespace Varnex;

namespace {

    void configure(const std::string& type, const Configuration& overlay)
    {
        auto cfg = Factory::lookup<IConfigurable>(type);
        cfg->configure(update(cfg->default_configuration(), overlay));
    }

    int check_file(const std::string& name)
    {
        std::unique_ptr<TFile> file(TFile::Open(name.c_str(), "READ"));
        if (!file || file->IsZombie()) {
            std::cerr << "consumer: no readable " << name << "\n";
            return 1;
        }
        for (const char* plane : {"plane0", "plane1", "plane2"}) {
            auto* hist = file->Get<TH2>(plane);  // owned by the file
            if (!hist || hist->GetEntries() == 0) {
                std::cerr << "consumer: " << name << " has no filled " << plane << "\n";
                return 1;
            }
        }
        return 0;
    }

}  // namespace

int main()
{
    try {
        for (const char* plugin : {"VarnexHost", "VarnexRoot"}) {
            Plugin* loaded = PluginManager::instance().add(plugin);
            const auto folder = std::filesystem::path(loaded->path()).parent_path();
            if (!std::filesystem::equivalent(folder, VARNEX_PLUGIN_DIR)) {
                std::cerr << "consumer: " << plugin << " came from " << folder << ", not from "
                          << VARNEX_PLUGIN_DIR << "\n";
                return 1;
            }
        }
        configure("AnodePlane", Configuration());
        Configuration source;
        source["ident"] = 3;
        source["ticks"] = 200;
        configure("SyntheticFrameSource", source);
        Configuration sink;
        sink["filename"] = "consumer-%02d.root";
        configure("HistFrameSink", sink);

        auto src = Factory::lookup<IFrameSource>("SyntheticFrameSource");
        auto dst = Factory::lookup<IFrameSink>("HistFrameSink");
        // The end-of-stream marker (a null frame) goes to the sink as well.
        IFrame::pointer frame;
        while ((*src)(frame)) {
            (*dst)(frame);
            if (!frame) {
                break;
            }
        }
        return check_file("consumer-03.root");
    }
    catch (const Exception& err) {
        std::cerr << "consumer: " << errmsg_of(err) << "\n";
    }
    catch (const std::exception& err) {
        std::cerr << "consumer: " << err.what() << "\n";
    }
    return 1;
}
