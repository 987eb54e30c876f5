/*
 * Turns the parsed arguments of the ls and plot commands into a JSON object of options and hands
 * it, with a file name, to a function looked up by name in a plug-in library. Each command builds
 * its options first, then tries to configure the anode, and leaves the real work to call_root(),
 * which turns a non-zero result into an IOError. Option text that is checked here fails with a
 * UsageError before the plot command loads a library. ls goes on past a file that fails when there
 * are several; plot draws operand 0 only.
 */
#include "Commands.h"
#include "Job.h"
#include "ProbeServer.h"

#include "VarnexIface/IConfigurable.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/PluginManager.h"
#include "VarnexUtil/Raise.h"

#include <json/json.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

using namespace Varnex;
namespace Cli = Varnex::Host::Cli;

namespace {

    // The anode that places a Dravel file's channels on wire planes, which
    // its layout does not record: the default anode, as the frame sinks use
    // it. Without the host plug-in the channels stay unplaced.
    std::string default_anode()
    {
        const std::string type = "AnodePlane";
        try {
            Host::load_plugin("VarnexHost");
            auto anode = std::dynamic_pointer_cast<IConfigurable>(Host::make_component(type, ""));
            // Configuring is part of the test: an Exception from loading, making or configuring
            // ends in the catch below, and the options then carry "" in place of the type name.
            anode->configure(anode->default_configuration());
            return type;
        }
        catch (const Exception& err) {
            Log::logger("varnex")->warn("Dravel channels are not placed on planes: {}",
                                        errmsg_of(err));
            return "";
        }
    }

    // The listings and pictures are made by the ROOT libraries, which the
    // runner does not link: they are loaded and their function looked up by
    // name, and take their options as JSON.
    int call_root(const std::string& library, const std::string& function, const std::string& file,
                  const Configuration& options)
    {
        using entry_point = int (*)(const char*, const char*, char*, size_t);
        // The library has to be loaded before the manager is asked for it by the same name below.
        Host::load_plugin(library);
        Host::start_probe_server();
        Plugin* lib = PluginManager::instance().get(library);
        // The looked-up symbol is an untyped address. The cast must match the function's real
        // signature, which the compiler cannot check, so both sides have to change together.
        auto call = reinterpret_cast<entry_point>(lib->raw(function));
        if (!call) {
            raise<IOError>("%s has no %s", lib->path(), function);
        }
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        // Filled by the called function and read only when its result is not zero. It is then used
        // as a C string, so the text must end with a NUL within these 2048 bytes.
        char message[2048];
        // The JSON text is a temporary that lives until this condition has been evaluated, so the
        // called function may read it but not keep the pointer.
        if (call(file.c_str(), Json::writeString(b, options).c_str(), message, sizeof message) !=
            0) {
            raise<IOError>("%s", message);
        }
        return 0;
    }

    // Accepts the text only if strtod uses all of it. "12x" leaves end at the x, "1e999" sets
    // errno, and "inf" or "nan", which strtod accepts, fail isfinite(). Empty text needs its own
    // test, since there end already points at the terminator and the value is 0.
    double number(const std::string& text, const std::string& option)
    {
        // strtod sets errno on a range error but does not clear it, so a value left by an earlier
        // call would reject a good number.
        errno = 0;
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end || errno || !std::isfinite(value)) {
            throw Cli::UsageError("--" + option + ": \"" + text + "\" is not a number");
        }
        return value;
    }

    // "LO:HI", either side may be left out ("LO:", ":HI").
    void add_range(Configuration& opts, const Cli::Args& args, const std::string& option,
                   const char* key, bool whole)
    {
        // An option not given leaves the key out altogether, while ":" stores [null, null].
        if (!args.has(option)) {
            return;
        }
        const std::string text = args.value(option);
        // Splits at the first colon, so "1:2:3" leaves "2:3" for the upper side, which number()
        // refuses.
        const auto colon = text.find(':');
        if (colon == std::string::npos) {
            throw Cli::UsageError("--" + option + " wants LO:HI, got \"" + text + "\"");
        }
        const std::string lo = text.substr(0, colon), hi = text.substr(colon + 1);
        // An open end is null: the plot clips it to the data.
        const double l = lo.empty() ? -HUGE_VAL : number(lo, option);
        const double h = hi.empty() ? HUGE_VAL : number(hi, option);
        const auto whole_or_open = [](double x) { return std::isinf(x) || x == std::floor(x); };
        // A whole-number range may hold a single value: "5:5" passes for channels but not for
        // ticks, where LO must be below HI. "7:3" fails for both, and "1.5:4" fails for channels
        // only. An open side is infinite here and passes both tests.
        if ((whole && (!whole_or_open(l) || !whole_or_open(h))) || !(l < h || (whole && l == h))) {
            throw Cli::UsageError("--" + option + " wants LO:HI with LO " +
                                  (whole ? "at most" : "below") + " HI" +
                                  (whole ? ", whole numbers" : "") + ", got \"" + text + "\"");
        }
        opts[key] = Json::Value(Json::arrayValue);
        opts[key].append(lo.empty() ? Json::Value() : Json::Value(l));
        opts[key].append(hi.empty() ? Json::Value() : Json::Value(h));
    }

}  // namespace

int Varnex::Host::ls_command(const Cli::Args& args)
{
    Configuration opts(Json::objectValue);
    opts["json"] = args.has("json");
    if (args.has("entry")) {
        opts["entry"] = static_cast<int>(args.integer("entry", 0, 0));
    }
    opts["anode"] = default_anode();
    // Each file in turn, as ls lists files: one that cannot be read is an
    // error line, and the others are listed all the same.
    int status = 0;
    const auto& files = args.operands();
    for (size_t i = 0; i < files.size(); ++i) {
        // The blank line sets plain listings apart; it is left out when the output is JSON.
        if (i > 0 && !args.has("json")) {
            std::cout << "\n";
        }
        try {
            call_root("VarnexRoot", "varnex_root_ls", files[i], opts);
        }
        catch (const Exception& err) {
            // The only file's error goes on to the caller as an exception. With several files it
            // is printed here, so that the loop can continue.
            if (files.size() == 1) {
                throw;
            }
            // Flushed first, so that the listings already made come before the error line when
            // both streams go to the same place.
            std::cout.flush();
            std::cerr << "varnex: error: " << errmsg_of(err) << "\n";
            status = 1;
        }
    }
    return status;
}

int Varnex::Host::plot_command(const Cli::Args& args)
{
    Configuration opts(Json::objectValue);
    opts["output"] = args.value("output", ".");
    opts["tags"] = Json::Value(Json::arrayValue);
    for (const auto& tag : args.values("tag")) {
        opts["tags"].append(tag);
    }
    add_range(opts, args, "channels", "channels", true);
    add_range(opts, args, "ticks", "ticks", false);
    add_range(opts, args, "zrange", "zrange", false);
    if (args.has("size")) {
        const std::string text = args.value("size");
        const auto x = text.find('x');
        // Without an "x" the whole text becomes the width and the height is empty, which fails the
        // test below.
        const auto w = text.substr(0, x), h = x == std::string::npos ? "" : text.substr(x + 1);
        // Five digits at most keep std::stoi in range (99999 is the largest), and allowing digits
        // only rules out signs and blanks.
        const bool digits = !w.empty() && !h.empty() && w.size() < 6 && h.size() < 6 &&
                            w.find_first_not_of("0123456789") == std::string::npos &&
                            h.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) {
            throw Cli::UsageError("--size wants WIDTHxHEIGHT in pixels, got \"" + text + "\"");
        }
        // Appending to a key that does not exist yet makes it an array, giving for example [800,
        // 600].
        opts["size"].append(std::stoi(w));
        opts["size"].append(std::stoi(h));
    }
    opts["planes"] = args.has("planes");
    if (args.has("reduce")) {
        opts["reduce"] = args.value("reduce");
    }
    if (args.has("palette")) {
        opts["palette"] = args.value("palette");
    }
    opts["log"] = args.has("log");
    if (args.has("waveform")) {
        opts["waveform"] = Json::Value(Json::arrayValue);
        std::stringstream list(args.value("waveform"));
        // An empty piece between commas, as in "3,,5", is refused by number().
        for (std::string ch; std::getline(list, ch, ',');) {
            const double value = number(ch, "waveform");
            // The upper limit keeps the cast to int below in range, and the floor test keeps it
            // from cutting off a fraction.
            if (value != std::floor(value) || value < 0 || value > 1e9) {
                throw Cli::UsageError("--waveform wants channel numbers CH[,CH...], got \"" +
                                      args.value("waveform") + "\"");
            }
            opts["waveform"].append(static_cast<int>(value));
        }
    }
    if (args.has("entry")) {
        opts["entry"] = static_cast<int>(args.integer("entry", 0, 0));
    }
    opts["anode"] = default_anode();
    return call_root("VarnexRootPlot", "varnex_root_plot", args.operands()[0], opts);
}
