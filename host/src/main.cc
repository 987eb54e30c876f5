// varnex: load plug-ins, make and configure components, run their graph.
//
//   varnex run [-l LEVEL] [-v] [-p PLUGIN ...] JOB.json
//       Run a job file (see Job.h for its form). Plug-ins given with -p are
//       loaded before those the job lists.
//   varnex list [-l LEVEL] [-p PLUGIN ...]
//       Print every component type the plug-ins provide, one per line.
//   varnex config [-l LEVEL] [-v] [-p PLUGIN ...] TYPE
//       Print the default configuration of a component type as JSON.
//   varnex pctree [-l LEVEL] [-v] FILE
//       Print the point-cloud trees of a tensor-set file (TensorSetFileSink)
//       as a JSON list, one tensor set per line: {"ident", "datapath",
//       "tree"}, a node being {"local_pcs": {NAME: {ARRAY: [values]}},
//       "children": [nodes]}, arrays and children in their order.
//   varnex plot FILE.root [-o DIR]
//       Render each frame histogram of a viewer-format file (LumrixSink) as
//       DIR/<histogram>.png (DIR defaults to .), with libVarnexRootPlot.so.
//
// list and config load VarnexRoot and VarnexHost unless -p names plug-ins.
// -l sets the log level: trace, debug, info (default), warning (or warn),
// error, critical, off. -v prints the full diagnostic of an error, with its
// throw location and stack, instead of its message alone.
//
// Plug-ins are found next to libVarnexUtil.so, then in the folders of
// $VARNEX_PLUGIN_PATH. Exit status: 0 done, 1 failed, 2 bad command line.
#include "Graph.h"
#include "Job.h"

#include "VarnexAux/TensorDM.h"
#include "VarnexAux/TensorFile.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/PluginManager.h"
#include "VarnexUtil/Raise.h"

#include <boost/any.hpp>

#include <charconv>
#include <cmath>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace Varnex;

namespace {

    const char* const usage_text = "usage: varnex run [-l LEVEL] [-v] [-p PLUGIN ...] JOB.json\n"
                                   "       varnex list [-l LEVEL] [-p PLUGIN ...]\n"
                                   "       varnex config [-l LEVEL] [-v] [-p PLUGIN ...] TYPE\n"
                                   "       varnex pctree [-l LEVEL] [-v] FILE\n"
                                   "LEVEL: trace, debug, info, warning, error, critical, off\n";

    struct Args {
        std::string command;
        std::vector<std::string> plugins, positional;
        spdlog::level::level_enum level{spdlog::level::info};
        bool verbose{false};
    };

    struct UsageError {
        std::string message;
    };

    std::optional<spdlog::level::level_enum> level_named(const std::string& name)
    {
        static const std::map<std::string, spdlog::level::level_enum> levels = {
            {"trace", spdlog::level::trace},       {"debug", spdlog::level::debug},
            {"info", spdlog::level::info},         {"warning", spdlog::level::warn},
            {"warn", spdlog::level::warn},         {"error", spdlog::level::err},
            {"critical", spdlog::level::critical}, {"off", spdlog::level::off}};
        auto it = levels.find(name);
        if (it == levels.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    Args parse_args(int argc, char* argv[])
    {
        if (argc < 2) {
            throw UsageError{"no command given"};
        }
        Args args;
        args.command = argv[1];
        if (args.command != "run" && args.command != "list" && args.command != "config" &&
            args.command != "pctree") {
            throw UsageError{"unknown command \"" + args.command + "\""};
        }
        for (int ind = 2; ind < argc; ++ind) {
            const std::string arg = argv[ind];
            auto value = [&]() -> std::string {
                if (ind + 1 >= argc) {
                    throw UsageError{"option " + arg + " needs a value"};
                }
                return argv[++ind];
            };
            if (arg == "-l") {
                const std::string name = value();
                auto level = level_named(name);
                if (!level) {
                    throw UsageError{"unknown log level \"" + name + "\""};
                }
                args.level = *level;
            }
            else if (arg == "-v") {
                args.verbose = true;
            }
            else if (arg == "-p") {
                args.plugins.push_back(value());
            }
            else if (arg.size() > 1 && arg[0] == '-') {
                throw UsageError{"unknown option " + arg};
            }
            else {
                args.positional.push_back(arg);
            }
        }
        const size_t want = args.command == "list" ? 0 : 1;
        if (args.positional.size() != want) {
            throw UsageError{"varnex " + args.command +
                             (want ? " takes exactly one argument" : " takes no argument")};
        }
        return args;
    }

    // A plug-in missing here only narrows what is listed, so it is skipped.
    void load_for_query(const Args& args)
    {
        const std::vector<std::string> defaults = {"VarnexRoot", "VarnexHost"};
        for (const auto& name : args.plugins.empty() ? defaults : args.plugins) {
            try {
                Host::load_plugin(name);
            }
            catch (const Exception& err) {
                Log::logger("varnex")->warn("skipping plugin {}: {}", name, errmsg_of(err));
            }
        }
    }

    std::string json_string(const std::string& text)
    {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return Json::writeString(b, Configuration(text));
    }

    template <typename T>
    void print_values(std::ostream& out, const PointCloud::Array& arr)
    {
        out << "[";
        const auto values = arr.elements<T>();
        for (size_t ind = 0; ind < values.size(); ++ind) {
            out << (ind ? ", " : "");
            if constexpr (std::is_floating_point_v<T>) {
                if (!std::isfinite(values[ind])) {
                    out << "null";
                    continue;
                }
                // The shortest text that reads back as the same value.
                char buf[32];
                const auto res = std::to_chars(buf, buf + sizeof(buf), values[ind]);
                out << std::string_view(buf, res.ptr - buf);
            }
            else {
                out << +values[ind];
            }
        }
        out << "]";
    }

    // Written by hand so that arrays and children keep their order.
    void print_node(std::ostream& out, const PointCloud::Tree::node_t& node)
    {
        out << "{\"local_pcs\": {";
        bool first = true;
        for (const auto& [name, ds] : node.value.local_pcs()) {
            out << (first ? "" : ", ") << json_string(name) << ": {";
            first = false;
            for (size_t ind = 0; ind < ds.keys().size(); ++ind) {
                const auto& aname = ds.keys()[ind];
                const auto& arr = *ds.get(aname);
                out << (ind ? ", " : "") << json_string(aname) << ": ";
                const auto& dt = arr.dtype();
                if (dt == "i4")
                    print_values<std::int32_t>(out, arr);
                else if (dt == "i8")
                    print_values<std::int64_t>(out, arr);
                else if (dt == "f4")
                    print_values<float>(out, arr);
                else if (dt == "f8")
                    print_values<double>(out, arr);
                else
                    print_values<std::uint8_t>(out, arr);
            }
            out << "}";
        }
        out << "}, \"children\": [";
        for (size_t ind = 0; ind < node.children().size(); ++ind) {
            out << (ind ? ", " : "");
            print_node(out, *node.children()[ind]);
        }
        out << "]}";
    }

    int print_pctrees(const std::string& filename)
    {
        const auto sets = Aux::read_tensor_file(filename);
        std::cout << "[";
        for (size_t ind = 0; ind < sets.size(); ++ind) {
            const auto& ts = *sets[ind];
            const auto tensors = ts.tensors() ? *ts.tensors() : ITensor::vector{};
            std::string datapath;
            for (const auto& t : tensors) {
                if (t->metadata()["datatype"].asString() == "pctree") {
                    datapath = t->metadata()["datapath"].asString();
                    break;
                }
            }
            std::cout << (ind ? ",\n" : "\n") << "{\"ident\": " << ts.ident()
                      << ", \"datapath\": " << json_string(datapath) << ", \"tree\": ";
            if (datapath.empty()) {
                std::cout << "null";
            }
            else {
                print_node(std::cout, *Aux::TensorDM::as_pctree(tensors, datapath));
            }
            std::cout << "}";
        }
        std::cout << "\n]\n";
        return 0;
    }

    int run(const Args& args)
    {
        if (args.command == "pctree") {
            return print_pctrees(args.positional[0]);
        }
        if (args.command == "run") {
            for (const auto& name : args.plugins) {
                Host::load_plugin(name);
            }
            Host::run_job(Host::read_job(args.positional[0]));
            return 0;
        }
        load_for_query(args);
        if (args.command == "list") {
            for (const auto& type : announced_classes()) {
                std::cout << type << "\n";
            }
            return 0;
        }
        const std::string& type = args.positional[0];
        auto cfgable = std::dynamic_pointer_cast<IConfigurable>(Host::make_component(type, ""));
        if (!cfgable) {
            raise<ValueError>("component type \"%s\" is not configurable", type);
        }
        std::cout << cfgable->default_configuration().toStyledString();
        return 0;
    }

    // The pictures are drawn by a library beside the ROOT plug-in, which the
    // runner does not link: it is loaded and its function looked up by name.
    int plot(int argc, char* argv[])
    {
        const char* const usage = "usage: varnex plot FILE.root [-o DIR]\n";
        std::string file, outdir = ".";
        for (int ind = 2; ind < argc; ++ind) {
            const std::string arg = argv[ind];
            if (arg == "-o" && ind + 1 < argc) {
                outdir = argv[++ind];
            }
            else if (file.empty() && !arg.empty() && arg[0] != '-') {
                file = arg;
            }
            else {
                std::cerr << "varnex: bad argument \"" << arg << "\"\n" << usage;
                return 2;
            }
        }
        if (file.empty()) {
            std::cerr << "varnex: plot needs a file\n" << usage;
            return 2;
        }
        using plot_function = int (*)(const char*, const char*, char*, size_t);
        plot_function draw = nullptr;
        try {
            Host::load_plugin("VarnexRootPlot");
            if (Plugin* root = PluginManager::instance().get("VarnexRootPlot")) {
                draw = reinterpret_cast<plot_function>(root->raw("varnex_lumrix_plot"));
            }
        }
        catch (const Exception& err) {
            std::cerr << "varnex: error: " << errmsg_of(err) << "\n";
            return 1;
        }
        if (!draw) {
            std::cerr << "varnex: error: libVarnexRootPlot.so has no varnex_lumrix_plot\n";
            return 1;
        }
        char message[2048];
        if (draw(file.c_str(), outdir.c_str(), message, sizeof message) != 0) {
            std::cerr << "varnex: error: " << message << "\n";
            return 1;
        }
        return 0;
    }

    int fail(const std::string& message, const std::exception& err)
    {
        // Name the component the error came from, unless its message does.
        const std::string where = Host::failing_node(err);
        const bool named = where.empty() || message.rfind(where + ":", 0) == 0;
        std::cerr << "varnex: error: " << (named ? "" : where + ": ") << message << "\n";
        return 1;
    }

}  // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && std::string(argv[1]) == "plot") {
        return plot(argc, argv);
    }
    Args args;
    try {
        args = parse_args(argc, argv);
    }
    catch (const UsageError& err) {
        std::cerr << "varnex: " << err.message << "\n" << usage_text;
        return 2;
    }
    Log::set_level(args.level);
    try {
        return run(args);
    }
    catch (const Exception& err) {
        const std::string message = errmsg_of(err);
        return fail(args.verbose || message.empty() ? std::string(err.what()) : message, err);
    }
    catch (const boost::bad_any_cast& err) {
        return fail(std::string("data of the wrong type reached a node: ") + err.what(), err);
    }
    catch (const std::exception& err) {
        return fail(err.what(), err);
    }
}
