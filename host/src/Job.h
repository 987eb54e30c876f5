// A job: the plug-ins to load, the components to make and configure, and the
// edges of the graph they run in.
//
//   {"plugins": ["VarnexRoot"],
//    "components": [{"type": "T", "name": "n", "data": {...}}, ...],
//    "edges": [{"tail": "T:n", "head": "U", "port": 0}, ...]}
//
// "plugins" defaults to default_plugins(), "name" to "", "data" to {},
// "port" (the head's input port) to 0. Every key of "data" must be one of
// the component's default configuration.
// Components are configured in the order listed; the nodes named by edges
// form the graph.
#ifndef VARNEX_HOST_JOB_H
#define VARNEX_HOST_JOB_H

#include "VarnexIface/Interface.h"
#include "VarnexUtil/Configuration.h"

#include <string>
#include <vector>

namespace Varnex::Host {

    // Parse a job file, or standard input for "-"; bad JSON or an
    // unreadable file throws naming it.
    Configuration read_job(const std::string& path);

    // Parse the JSON text of a job; `where` names it in errors.
    Configuration parse_job(const std::string& text, const std::string& where);

    // Check the job, load its plug-ins, make every component, build and
    // check the graph, and only then configure the components and run.
    // Returns false when a stop signal (Stop.h) ended the run early. A job
    // that fails or is stopped removes the files it made and never filled.
    bool run_job(const Configuration& job);

    // Load lib<name>.so; throws IOError naming the folders searched.
    void load_plugin(const std::string& name);

    // The plug-ins of a job without "plugins", and of list and config
    // without -p.
    const std::vector<std::string>& default_plugins();

    // The instance of a component type from a loaded plug-in; an unknown
    // type throws a ValueError naming it.
    Interface::pointer make_component(const std::string& type, const std::string& name);

}  // namespace Varnex::Host

#endif
