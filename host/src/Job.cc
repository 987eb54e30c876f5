/*
 * Reads a job from JSON, checks it, and carries it out: it loads plug-ins, makes the components,
 * joins them into a graph, configures them, runs the graph and finalizes. The order matters, since
 * a type can be found only once its plug-in is loaded, and checks of the job come before
 * configuring, which may already create files. Components are known throughout by their label,
 * which ties together the list, the edges and the map of made objects. A job ends in one of three
 * ways: done gives true, stopped by a signal gives false, and a failure throws. After the last
 * two, output files left without data are removed.
 */
#include "Job.h"

#include "Graph.h"
#include "Progress.h"
#include "Stop.h"

#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/INamed.h"
#include "VarnexIface/ITerminal.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Outputs.h"
#include "VarnexUtil/PluginManager.h"
#include "VarnexUtil/Raise.h"
#include "VarnexUtil/String.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

using namespace Varnex;

namespace {

    Log::logptr_t log() { return Log::logger("varnex", true); }

    // One checked entry of the job's "components". The label is the bare type when there is no
    // name, else "type:name", and must be unique in a job.
    struct Component {
        std::string type, name;
        Configuration data;
        std::string label() const { return name.empty() ? type : type + ":" + name; }
    };

    // Both ends are held in the form that Component::label() gives, so they can be compared and
    // looked up as plain strings.
    struct Edge {
        std::string tail, head;
        size_t port;
    };

    // The job's own keys are fixed, so a misspelt one is an error rather
    // than a part of the job silently left out.
    void only_keys(const Configuration& obj, const std::set<std::string>& allowed,
                   const std::string& where)
    {
        // The value must already be known to be an object; each caller tests that first. The known
        // keys come out in alphabetical order, as the set holds them.
        for (const auto& key : obj.getMemberNames()) {
            if (!allowed.count(key)) {
                std::string names;
                for (const auto& a : allowed) {
                    names += (names.empty() ? "" : ", ") + a;
                }
                raise<ValueError>("%s: unknown key \"%s\" (known: %s)", where, key, names);
            }
        }
    }

    std::string string_of(const Configuration& obj, const std::string& key,
                          const std::string& where, bool required)
    {
        // A missing key reads as null, so leaving a key out and writing null mean the same. An
        // optional string may be empty, a required one may not.
        const Configuration& value = obj[key];
        if (value.isNull() && !required) {
            return "";
        }
        if (!value.isString() || (required && value.asString().empty())) {
            raise<ValueError>("%s: \"%s\" must be a%s string", where, key,
                              required ? " non-empty" : "");
        }
        return value.asString();
    }

    const Configuration& list_of(const Configuration& job, const std::string& key)
    {
        // Static, so that the reference returned for a missing list outlives the call. In the
        // other case the reference points into the job, which must outlive its use.
        static const Configuration empty(Json::arrayValue);
        const Configuration& value = job[key];
        if (value.isNull()) {
            return empty;
        }
        if (!value.isArray()) {
            raise<ValueError>("job: \"%s\" must be a list", key);
        }
        return value;
    }

    // Keeps the order of the job's list, in which components are later made, configured and
    // finalized.
    std::vector<Component> components_of(const Configuration& job)
    {
        std::vector<Component> out;
        std::set<std::string> seen;
        const auto& list = list_of(job, "components");
        for (Json::ArrayIndex ind = 0; ind < list.size(); ++ind) {
            const std::string where = "component " + std::to_string(ind);
            const Configuration& jc = list[ind];
            if (!jc.isObject()) {
                raise<ValueError>("%s: must be an object with \"type\"", where);
            }
            only_keys(jc, {"type", "name", "data"}, where);
            // Braces evaluate from left to right, so a bad "type" is reported before a bad "name".
            Component comp{string_of(jc, "type", where, true), string_of(jc, "name", where, false),
                           jc["data"]};
            if (!comp.data.isNull() && !comp.data.isObject()) {
                raise<ValueError>("component %s: \"data\" must be an object", comp.label());
            }
            // Two equal labels would share one entry in the map of made objects, and an edge could
            // not tell them apart.
            if (!seen.insert(comp.label()).second) {
                raise<ValueError>("component %s is listed twice", comp.label());
            }
            out.push_back(comp);
        }
        return out;
    }

    std::string normal_label(const std::string& tn)
    {
        const auto [type, name] = String::parse_pair(tn, ":");
        // An empty name gives the bare type, the same form as Component::label(), so that the two
        // match as strings.
        return name.empty() ? type : type + ":" + name;
    }

    // The listed component an edge's end most likely means: an instance
    // of that very type, which is named, or the nearest spelling.
    std::string suggestion(const std::string& end, const std::vector<Component>& comps,
                           const std::set<std::string>& labels)
    {
        // Looks for named instances first. If the edge says "A" and the job lists A:x and A:y, the
        // hint offers "A:x" or "A:y"; the nearest spelling is tried only when there are none.
        std::vector<std::string> named;
        for (const auto& comp : comps) {
            if (comp.type == end && !comp.name.empty()) {
                named.push_back("\"" + comp.label() + "\"");
            }
        }
        if (!named.empty()) {
            std::string list;
            for (const auto& label : named) {
                list += (list.empty() ? "" : " or ") + label;
            }
            return " (its instances carry names: did you mean " + list + "?)";
        }
        const std::string near =
            String::closest(end, std::vector<std::string>(labels.begin(), labels.end()));
        // No near label means no hint, and the error message simply ends there.
        return near.empty() ? "" : " (did you mean \"" + near + "\"?)";
    }

    // Needs the finished component list, since each end of an edge must be a listed label.
    std::vector<Edge> edges_of(const Configuration& job, const std::vector<Component>& comps)
    {
        std::set<std::string> labels;
        for (const auto& comp : comps) {
            labels.insert(comp.label());
        }
        std::vector<Edge> out;
        const auto& list = list_of(job, "edges");
        for (Json::ArrayIndex ind = 0; ind < list.size(); ++ind) {
            const std::string where = "edge " + std::to_string(ind);
            const Configuration& je = list[ind];
            if (!je.isObject()) {
                raise<ValueError>("%s: must be an object with \"tail\" and \"head\"", where);
            }
            only_keys(je, {"tail", "head", "port"}, where);
            Edge edge{normal_label(string_of(je, "tail", where, true)),
                      normal_label(string_of(je, "head", where, true)), 0};
            // The tail is tested before the head, so if both are wrong the tail is the one
            // reported.
            for (const auto& end : {edge.tail, edge.head}) {
                if (!labels.count(end)) {
                    raise<ValueError>("%s: %s is not a listed component%s", where, end,
                                      suggestion(end, comps, labels));
                }
            }
            const Configuration& jport = je["port"];
            if (!jport.isNull()) {
                // Refuses values such as 1.5, -1 or "1". Without a "port" the edge goes to port 0.
                if (!jport.isIntegral() || !jport.isUInt()) {
                    raise<ValueError>("%s: \"port\" must be a non-negative integer", where);
                }
                edge.port = jport.asUInt();
            }
            out.push_back(edge);
        }
        return out;
    }

    void load_plugins(const Configuration& job)
    {
        // A missing key and an empty list differ: without "plugins" the default ones are loaded,
        // while an empty list, or null, loads none.
        if (!job.isMember("plugins")) {
            for (const auto& name : Host::default_plugins()) {
                Host::load_plugin(name);
            }
            return;
        }
        for (const auto& jp : list_of(job, "plugins")) {
            if (!jp.isString() || jp.asString().empty()) {
                raise<ValueError>("job: \"plugins\" must list library names");
            }
            Host::load_plugin(jp.asString());
        }
    }

    Host::Graph build_graph(const std::vector<Component>& comps, const std::vector<Edge>& edges,
                            const std::map<std::string, Interface::pointer>& made)
    {
        // Only components named by an edge become nodes. The others stay out of the graph but are
        // still configured and finalized.
        std::set<std::string> used;
        for (const auto& edge : edges) {
            used.insert(edge.tail);
            used.insert(edge.head);
        }
        Host::Graph graph;
        std::map<std::string, size_t> index;
        for (const auto& comp : comps) {
            if (!used.count(comp.label())) {
                continue;
            }
            // Being a graph node is asked only of components that an edge uses.
            auto node = std::dynamic_pointer_cast<INode>(made.at(comp.label()));
            if (!node) {
                raise<ValueError>("component %s is used in an edge but is not a graph node",
                                  comp.label());
            }
            index[comp.label()] = graph.add_node(comp.label(), node);
        }
        // Edges come after all nodes, as connect() needs both indices. The lookups cannot miss,
        // because the set of used labels was built from these same edges and edges_of() has
        // matched each end with a listed component.
        for (const auto& edge : edges) {
            graph.connect(index.at(edge.tail), index.at(edge.head), edge.port);
        }
        // Finds a cycle now, while no component has been configured yet.
        graph.check();
        return graph;
    }

    // Every key of every component's "data" is checked before any
    // component is configured, so that a misspelt key costs no file made
    // or truncated at configure, and is never silently left at its default.
    void check_keys(const Component& comp, const Interface::pointer& obj)
    {
        // Empty data passes for any component, also for one that cannot be configured.
        if (comp.data.isNull() || comp.data.empty()) {
            return;
        }
        auto cfgable = std::dynamic_pointer_cast<IConfigurable>(obj);
        if (!cfgable) {
            raise<ValueError>("component %s takes no configuration, but its \"data\" has \"%s\"",
                              comp.label(), comp.data.getMemberNames().front());
        }
        const Configuration defaults = cfgable->default_configuration();
        // The defaults double as the list of known keys, so a component must put a key in its
        // default configuration before a job may set it. Only the top level is compared, not keys
        // inside nested values.
        const auto known =
            defaults.isObject() ? defaults.getMemberNames() : std::vector<std::string>{};
        for (const auto& key : comp.data.getMemberNames()) {
            if (defaults.isMember(key)) {
                continue;
            }
            const std::string near = String::closest(key, known);
            std::string names;
            for (const auto& k : known) {
                names += (names.empty() ? "" : ", ") + k;
            }
            // Gives the nearest known key if there is one, else the whole list, so that the
            // message helps in both cases.
            raise<ValueError>("component %s: unknown configuration key \"%s\" (%s)", comp.label(),
                              key,
                              near.empty() ? "known: " + names : "did you mean \"" + near + "\"?");
        }
    }

    void configure(const Component& comp, const Interface::pointer& obj)
    {
        // The name is set before configure() is called, so a component can already use it there.
        // This also applies to components that take no configuration.
        if (auto named = std::dynamic_pointer_cast<INamed>(obj)) {
            named->set_name(comp.name);
        }
        auto cfgable = std::dynamic_pointer_cast<IConfigurable>(obj);
        if (!cfgable) {
            return;
        }
        const Configuration defaults = cfgable->default_configuration();
        // A component without "data" is configured all the same, with its own defaults.
        const Configuration cfg = comp.data.isNull() ? defaults : update(defaults, comp.data);
        log()->debug("configuring {}", comp.label());
        cfgable->configure(cfg);
    }

    std::string signal_name(int signo)
    {
        // A signal other than these two is given by its number.
        return signo == SIGTERM ? "SIGTERM" : signo == SIGINT ? "SIGINT" : std::to_string(signo);
    }

    void log_stop(const Host::Graph& graph, const Host::Progress& progress)
    {
        const auto& stopped = graph.stopped();
        std::string ended;
        for (const auto& label : stopped.ended) {
            ended += (ended.empty() ? "" : ", ") + label;
        }
        log()->warn("stopped by {} after {} frame(s) in {:.3g} s: the call in progress was "
                    "finished, no further data sent, {} item(s) in flight dropped, end of stream "
                    "sent to: {}",
                    signal_name(Host::stop_signal()), progress.frames(), progress.seconds(),
                    stopped.dropped, ended.empty() ? "no sink" : ended);
    }

    void remove_unfilled_outputs()
    {
        // Called for a job that failed or was stopped. One that finishes does not come here, so it
        // keeps even files that got no data.
        for (const auto& path : Outputs::remove_unfilled()) {
            log()->warn("removed {}, which this job made and wrote no data into", path);
        }
    }

    // What components keep for the end of the job, once no more data come.
    void finalize(const std::vector<Component>& comps,
                  const std::map<std::string, Interface::pointer>& made)
    {
        // Goes through the job's whole list in its order, including components that are not in the
        // graph.
        for (const auto& comp : comps) {
            const auto terminal = std::dynamic_pointer_cast<ITerminal>(made.at(comp.label()));
            if (!terminal) {
                continue;
            }
            log()->debug("finalizing {}", comp.label());
            try {
                terminal->finalize();
            }
            catch (boost::exception& err) {
                // Labelled the same way as an error from a node call, so failing_node() can name
                // the component here too.
                err << Host::Graph::error_node(comp.label());
                throw;
            }
        }
    }

    // Returns true if the graph ran to its end and false if a signal stopped it; an error leaves
    // as an exception with the component's label in it or on it.
    bool configure_and_run(const std::vector<Component>& comps, const std::vector<Edge>& edges,
                           const std::map<std::string, Interface::pointer>& made,
                           Host::Graph& graph)
    {
        // All components are configured before the graph runs. The check of the fan-ins at the
        // start of run() depends on it, since their ports follow from their configuration.
        for (const auto& comp : comps) {
            try {
                configure(comp, made.at(comp.label()));
            }
            catch (const Json::Exception& err) {
                // An exception raised inside a handler is not caught by the next handler of the
                // same try, so the label is put into the text here.
                raise<ValueError>("%s: configuration: %s", comp.label(), err.what());
            }
            catch (boost::exception& err) {
                err << Host::Graph::error_node(comp.label());
                throw;
            }
        }

        // Not an error: the run below then has no nodes, returns at once, and the components are
        // still finalized.
        if (edges.empty()) {
            log()->warn("job has no edges: components are configured but nothing runs");
        }
        log()->debug("running {} edge(s)", edges.size());
        Host::Progress progress(log());
        // The graph keeps this function, which refers to the local progress, so the graph must not
        // be run again once this call has returned.
        graph.watch(
            [&](size_t source, const Host::Datum& datum) { progress.passed(source, datum); });
        // The signal is only looked at between node calls, so a call in progress is finished
        // before the job stops.
        const bool ran = graph.run([] { return Host::stop_signal() != 0; });
        // Done after a stopped run as well as a full one, but not when the run threw.
        finalize(comps, made);
        if (!ran) {
            log_stop(graph, progress);
            return false;
        }
        const size_t replaced = Outputs::replaced();
        // The remark on replaced files is left out when the count is zero.
        log()->info("job done: {} frame(s) in {:.3g} s, {} component(s), {} edge(s){}",
                    progress.frames(), progress.seconds(), comps.size(), edges.size(),
                    replaced ? fmt::format("; {} file(s) replaced by a later frame, the frames "
                                           "they held lost",
                                           replaced)
                             : "");
        return true;
    }

}  // namespace

// The second argument only names the text's origin in error messages, so the same checks serve a
// file and standard input.
Configuration Host::parse_job(const std::string& text, const std::string& where)
{
    Json::CharReaderBuilder builder;
    // By default the later of two equal keys would silently win, for instance a second
    // "components" list.
    builder["rejectDupKeys"] = true;
    // Refuses anything that follows the first JSON value, such as a second object.
    builder["failIfExtra"] = true;
    Configuration job;
    std::string errs;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &job, &errs)) {
        // The parser reports over several lines; one is enough here.
        std::replace(errs.begin(), errs.end(), '\n', ' ');
        // Cuts the blanks left at the end. If nothing else is left, find_last_not_of() gives npos,
        // adding 1 wraps it to 0, and the whole string is erased.
        errs.erase(errs.find_last_not_of(' ') + 1);
        raise<ValueError>("%s is not valid JSON: %s", where, errs);
    }
    // A list or a bare number is valid JSON too, but a job is read by its keys.
    if (!job.isObject()) {
        raise<ValueError>("%s must hold a JSON object", where);
    }
    return job;
}

Configuration Host::read_job(const std::string& path)
{
    std::stringstream text;
    if (path == "-") {
        text << std::cin.rdbuf();
        return parse_job(text.str(), "the job on standard input");
    }
    std::error_code ec;
    // Tested before opening, because on Linux a directory can be opened as a stream and fails only
    // on reading. The form with an error code does not throw, so a missing path counts as no
    // directory and is reported by the open below.
    if (std::filesystem::is_directory(path, ec)) {
        raise<IOError>("cannot read job file \"%s\": it is a directory", path);
    }
    std::ifstream in(path);
    if (!in) {
        raise<IOError>("cannot read job file \"%s\": %s", path, std::strerror(errno));
    }
    text << in.rdbuf();
    // Opening may succeed and reading still fail, so the stream is tested again after the copy.
    if (in.bad()) {
        raise<IOError>("cannot read job file \"%s\": %s", path, std::strerror(errno));
    }
    // An empty file arrives here as empty text and is refused by the parser, with the file's name
    // in the message.
    return parse_job(text.str(), "job file \"" + path + "\"");
}

void Host::load_plugin(const std::string& name)
{
    Plugin* plugin = PluginManager::instance().add(name);
    log()->debug("loaded plugin {} from {}", plugin->name(), plugin->path());
}

const std::vector<std::string>& Host::default_plugins()
{
    // Static, because a reference to it is returned. The names are loaded in this order.
    static const std::vector<std::string> names = {"VarnexRoot", "VarnexHost"};
    return names;
}

Interface::pointer Host::make_component(const std::string& type, const std::string& name)
{
    const auto announced = announced_classes();
    // A type counts as known if it is among the announced classes or if its factory symbol can be
    // found: for "AnodePlane" that is make_AnodePlane_factory. Testing this before the lookup lets
    // the error offer a near spelling.
    const bool known = std::find(announced.begin(), announced.end(), type) != announced.end() ||
                       PluginManager::instance().find("make_" + type + "_factory");
    if (!known) {
        // Only announced types are offered; one known by its symbol alone cannot be suggested.
        const std::string near = String::closest(type, announced);
        raise<ValueError>("unknown component type \"%s\" (%s)", type,
                          near.empty() ? std::string("not in any loaded plugin")
                                       : "did you mean \"" + near + "\"?");
    }
    return Factory::lookup<Interface>(type, name);
}

bool Host::run_job(const Configuration& job)
{
    if (!job.isObject()) {
        raise<ValueError>("job: must be a JSON object");
    }
    only_keys(job, {"plugins", "components", "edges"}, "job");
    // The component list is checked before any plug-in is loaded, so a mistake in its form is told
    // first.
    const auto comps = components_of(job);
    load_plugins(job);

    // A misspelt type is told before any edge that names it.
    std::map<std::string, Interface::pointer> made;
    for (const auto& comp : comps) {
        try {
            made[comp.label()] = make_component(comp.type, comp.name);
        }
        catch (ValueError& err) {
            // Raised again with the component's label in front, as make_component() knows only the
            // type. Other kinds of error pass through unchanged.
            raise<ValueError>("component %s: %s", comp.label(), errmsg_of(err));
        }
        log()->debug("made {}", comp.label());
    }
    const auto edges = edges_of(job, comps);
    Graph graph = build_graph(comps, edges, made);
    // A loop of its own rather than part of configuring, so that a bad key in the last component
    // is found before the first one is configured.
    for (const auto& comp : comps) {
        check_keys(comp, made.at(comp.label()));
    }
    // Only what this job makes is its to remove.
    Outputs::forget();
    // Starts here because configuring is the first step of the job that may create files; an error
    // before this point leaves nothing to remove.
    try {
        if (configure_and_run(comps, edges, made, graph)) {
            Outputs::forget();
            return true;
        }
    }
    catch (...) {
        // Runs before the error is passed on, and the bare throw keeps the error's type and the
        // label attached to it.
        remove_unfilled_outputs();
        throw;
    }
    // Reached only when a signal stopped the run. Finalizing is over by then, so files that were
    // filled at the end are kept.
    remove_unfilled_outputs();
    return false;
}
