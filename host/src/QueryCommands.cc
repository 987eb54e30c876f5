/*
 * Answers questions about component types without running a job. Both commands first load plug-ins
 * through load_for_query, because types come from loaded plug-ins. list_command then prints the
 * announced types beside the one-line descriptions kept here, while config_command makes one
 * component and prints its default configuration.
 */
#include "Commands.h"
#include "Job.h"

#include "VarnexIface/IConfigurable.h"
#include "VarnexUtil/Configuration.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"

#include <algorithm>
#include <iostream>
#include <map>

using namespace Varnex;
namespace Cli = Varnex::Host::Cli;

namespace {

    // What each component of the toolkit's own plug-ins does, in a line.
    const std::map<std::string, std::string>& descriptions()
    {
        // The keys must match the announced type names exactly. An entry here does not make a type
        // appear in the list; it only adds text to one that is announced.
        static const std::map<std::string, std::string> lines = {
            {"AnodePlane", "the wire planes that place each channel"},
            {"BlobSampler", "samples points of blobs for point clouds"},
            {"BlobSetMerge", "merges the blob sets of several streams into one"},
            {"DravelFrameSink", "writes frames as Dravel event files, passing them on"},
            {"DravelSource", "reads an event of a Dravel file as a frame"},
            {"HistFrameSink", "dumps each frame as per-plane 2-D histograms, one file a frame"},
            {"LumrixSink", "writes frames as viewer-format files, passing them on"},
            {"LumrixSource", "reads a frame of a viewer-format file"},
            {"RootfileCreation_depos", "makes an empty ROOT file ahead of its writer, passing "
                                       "depositions on"},
            {"RootfileCreation_frames", "makes an empty ROOT file ahead of its writer, passing "
                                        "frames on"},
            {"SyntheticFrameSource", "makes frames of noise and tracks"},
            {"TamrelBlobSource", "reads prototype reconstruction files as blob sets"},
            {"TamrelClusterSource", "reads prototype clusters as point-cloud tensor sets"},
            {"TensorSetFileSink", "writes tensor sets into one .npz archive"},
        };
        return lines;
    }

    void load_for_query(const Cli::Args& args)
    {
        // Naming any plug-in replaces the defaults rather than adding to them.
        const auto named = args.values("plugin");
        for (const auto& name : named.empty() ? Host::default_plugins() : named) {
            Host::load_plugin(name);
        }
    }

}  // namespace

int Varnex::Host::list_command(const Cli::Args& args)
{
    load_for_query(args);
    const auto types = announced_classes();
    // The width covers types without a description too. If the longest name has 23 characters, the
    // 10 of AnodePlane are followed by 23 - 10 + 2 = 15 spaces, so the descriptions start in one
    // column.
    size_t width = 0;
    for (const auto& type : types) {
        width = std::max(width, type.size());
    }
    for (const auto& type : types) {
        const auto it = descriptions().find(type);
        // A type of another plug-in is listed by its name alone.
        if (it == descriptions().end()) {
            std::cout << type << "\n";
            continue;
        }
        std::cout << type << std::string(width - type.size() + 2, ' ') << it->second << "\n";
    }
    return 0;
}

int Varnex::Host::config_command(const Cli::Args& args)
{
    load_for_query(args);
    const std::string& type = args.operands()[0];
    // An unknown type has already thrown inside make_component; a null here means that the
    // component exists but does not implement IConfigurable.
    auto cfgable = std::dynamic_pointer_cast<IConfigurable>(Host::make_component(type, ""));
    if (!cfgable) {
        raise<ValueError>("component type \"%s\" is not configurable", type);
    }
    std::cout << styled_text(cfgable->default_configuration());
    return 0;
}
