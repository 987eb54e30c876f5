/*
 * Runs a graph of nodes on one thread by queueing data at input ports and stepping a node once all
 * its ports hold something. Nodes are added first, because connect() takes the indices that
 * add_node() returns. run() then sorts the nodes, checks the fan-ins, and calls the sources in
 * turn, draining the graph after each call. step() makes the node calls and puts the node's label
 * on errors that leave them. When the stop callback answers true, halt() empties the queues and
 * sends end markers to the sinks that still need one.
 */
#include "Graph.h"

#include "Datum.h"

#include "VarnexIface/IFaninNode.h"
#include "VarnexIface/IFunctionNode.h"
#include "VarnexIface/IQueuedoutNode.h"
#include "VarnexIface/ISinkNode.h"
#include "VarnexIface/ISourceNode.h"
#include "VarnexUtil/Configuration.h"
#include "VarnexUtil/Raise.h"

#include <boost/exception/get_error_info.hpp>

#include <algorithm>
#include <functional>

using namespace Varnex;

namespace {

    // The number of queues a node starts with. A fan-in falls under the default and starts with
    // none; connect() adds them as edges arrive.
    size_t input_ports(INode::NodeCategory category)
    {
        switch (category) {
        case INode::sourceNode:
            return 0;
        case INode::sinkNode:
        case INode::functionNode:
        case INode::queuedoutNode:
            return 1;
        default:
            return 0;
        }
    }

    bool has_output(INode::NodeCategory category) { return category != INode::sinkNode; }

    // Whether the node has the generic call that its category promises.
    bool callable(INode& node)
    {
        // The category is the node's own word, so it is checked against the node's real type here.
        // step() builds on this when it casts by category.
        switch (node.category()) {
        case INode::sourceNode:
            return dynamic_cast<ISourceNodeBase*>(&node);
        case INode::sinkNode:
            return dynamic_cast<ISinkNodeBase*>(&node);
        case INode::functionNode:
            return dynamic_cast<IFunctionNodeBase*>(&node);
        case INode::queuedoutNode:
            return dynamic_cast<IQueuedoutNodeBase*>(&node);
        case INode::faninNode:
            return dynamic_cast<IFaninNodeBase*>(&node);
        // A category not listed above is refused by add_node(), so a new one needs a case here, in
        // step() and in input_ports().
        default:
            return false;
        }
    }

    // Casts by reference, so a mismatch throws std::bad_cast instead of giving a null pointer.
    template <class Base>
    Base& as(INode& node)
    {
        return dynamic_cast<Base&>(node);
    }

}  // namespace

// Returns the node's place in m_nodes. It serves as the node's handle in connect() and as the
// source index given to the watcher, and stays valid because nodes are not removed.
size_t Host::Graph::add_node(const std::string& label, INode::pointer node)
{
    if (!node) {
        raise<ValueError>("node %s is null", label);
    }
    const auto category = node->category();
    if (!callable(*node)) {
        raise<ValueError>("node %s has category %d, which this runner cannot run", label,
                          static_cast<int>(category));
    }
    // The values follow the order of the fields of Node, so a field added there has to be matched
    // here.
    m_nodes.push_back(Node{label, node, category, {}, {}, {}, false, false, {}, 0});
    m_nodes.back().inputs.resize(input_ports(category));
    return m_nodes.size() - 1;
}

void Host::Graph::connect(size_t tail, size_t head, size_t port)
{
    Node& t = m_nodes.at(tail);
    Node& h = m_nodes.at(head);
    if (!has_output(t.category)) {
        raise<ValueError>("edge %s -> %s: %s is a sink and has no output", t.label, h.label,
                          t.label);
    }
    // A fan-in node's ports are counted once it is configured (see run()).
    if (h.category == INode::faninNode && port >= h.inputs.size()) {
        // An edge to port 2 of a fan-in that has no ports yet makes three queues and the counts
        // [0, 0, 0]. Ports that stay without an edge are reported by check_fanins().
        h.inputs.resize(port + 1);
        h.fed.resize(port + 1, 0);
    }
    if (port >= h.inputs.size()) {
        raise<ValueError>("edge %s -> %s: port %d is out of range, %s has %d input port(s)",
                          t.label, h.label, port, h.label, h.inputs.size());
    }
    const auto otypes = t.node->output_types();
    const auto itypes = h.node->input_types();
    // Before configuration a fan-in may report fewer ports than it gets.
    const size_t iport = h.category == INode::faninNode ? 0 : port;
    // Types are compared only where both ends state them; a node that reports none is accepted.
    // For a fan-in, each edge is held against the type of port 0.
    if (!otypes.empty() && iport < itypes.size() && otypes[0] != itypes[iport]) {
        raise<ValueError>("edge %s -> %s: %s gives %s but port %d of %s takes %s", t.label, h.label,
                          t.label, otypes[0], port, h.label, itypes[iport]);
    }
    // Equal edges are not merged: listed twice, an edge into a sink delivers each datum twice. For
    // a fan-in the count below lets check_fanins() refuse this.
    t.outs.emplace_back(head, port);
    if (h.category == INode::faninNode) {
        ++h.fed[port];
    }
}

// Depth first, so that a cycle is found with its path and can be named.
std::vector<size_t> Host::Graph::order() const
{
    // open marks the nodes on the current path. An edge to an open node leads back to an ancestor
    // and closes a cycle, while an edge to a done node is only a second way to reach it.
    enum Mark { fresh, open, done };
    std::vector<Mark> mark(m_nodes.size(), fresh);
    std::vector<size_t> post, path;

    std::function<void(size_t)> visit = [&](size_t ind) {
        mark[ind] = open;
        path.push_back(ind);
        for (const auto& [head, port] : m_nodes[ind].outs) {
            if (mark[head] == open) {
                std::string names;
                // With the path a, b, c and an edge from c to b, the names start at b and the
                // message reads "b -> c -> b".
                auto from = std::find(path.begin(), path.end(), head);
                for (auto it = from; it != path.end(); ++it) {
                    names += m_nodes[*it].label + " -> ";
                }
                raise<ValueError>("the graph has a cycle: %s%s", names, m_nodes[head].label);
            }
            if (mark[head] == fresh) {
                visit(head);
            }
        }
        path.pop_back();
        mark[ind] = done;
        // A node is added after all nodes it leads to, so the reversed list has each tail before
        // its heads: a -> b -> c is stored as c, b, a.
        post.push_back(ind);
    };
    // Starts from each node not yet seen, so separate parts of the graph are covered too.
    for (size_t ind = 0; ind < m_nodes.size(); ++ind) {
        if (mark[ind] == fresh) {
            visit(ind);
        }
    }
    return {post.rbegin(), post.rend()};
}

// Sorts only for the error that a cycle raises; the order itself is dropped.
void Host::Graph::check() const { order(); }

bool Host::Graph::ready(const Node& node)
{
    // A source has no ports and is never ready. If it were, the loop in drain() would call it over
    // and over; run() calls sources itself.
    if (node.inputs.empty()) {
        return false;
    }
    for (const auto& queue : node.inputs) {
        if (queue.empty()) {
            return false;
        }
    }
    return true;
}

// Queues the datum once for each out-edge, and drops it if there are none. The indices need no
// test here, since connect() has checked them and queues are not taken away.
void Host::Graph::emit(const Node& node, const boost::any& datum)
{
    for (const auto& [head, port] : node.outs) {
        m_nodes[head].inputs[port].push_back(datum);
    }
}

// Each input queue must hold an item, since the front of an empty deque is undefined. drain() asks
// ready() first, halt() queues a marker first, and a source has no queues.
void Host::Graph::step(size_t ind)
{
    Node& node = m_nodes[ind];
    std::vector<boost::any> in;
    for (auto& queue : node.inputs) {
        in.push_back(std::move(queue.front()));
        queue.pop_front();
    }
    // Counted before the call, so a call that fails is included.
    ++node.ncalls;
    // A false from a node is a failure; only a source that has ended its
    // stream may say so to mean that it has nothing more.
    auto failed = [&]() {
        raise<RuntimeError>("returned false on %s, before the end of its stream",
                            in.empty() ? std::string("its call") : describe(in[0]));
    };
    try {
        switch (node.category) {
        case INode::sourceNode: {
            boost::any out;
            if (as<ISourceNodeBase>(*node.node)(out)) {
                const Datum datum = datum_of(out);
                // Once set this stays set, and it is what makes a later false from the source a
                // normal end. The marker alone does not retire the source: it is called again
                // until it returns false.
                node.ended = node.ended || datum.eos || !datum.known;
                node.last = datum;
                emit(node, out);
            }
            else if (node.ended) {
                node.exhausted = true;
                node.last = Datum();
            }
            else {
                raise<RuntimeError>("returned false before giving the end of its stream");
            }
            break;
        }
        case INode::functionNode: {
            boost::any out;
            if (!as<IFunctionNodeBase>(*node.node)(in[0], out)) {
                failed();
            }
            emit(node, out);
            break;
        }
        case INode::queuedoutNode: {
            queuedany outs;
            if (!as<IQueuedoutNodeBase>(*node.node)(in[0], outs)) {
                failed();
            }
            // One input may give no output, one or several; they are sent on in the order of the
            // queue.
            for (const auto& out : outs) {
                emit(node, out);
            }
            break;
        }
        case INode::faninNode: {
            boost::any out;
            if (!as<IFaninNodeBase>(*node.node)(in, out)) {
                failed();
            }
            emit(node, out);
            break;
        }
        case INode::sinkNode:
            // Keeps halt() from sending a second marker to a sink that has had one.
            node.ended = node.ended || datum_of(in[0]).eos;
            if (!as<ISinkNodeBase>(*node.node)(in[0])) {
                failed();
            }
            break;
        default:
            break;
        }
    }
    catch (boost::exception& err) {
        // The label is added to the exception in flight, and the bare throw keeps its type.
        // failing_node() reads the label back.
        err << error_node(node.label);
        throw;
    }
    catch (const Json::Exception& err) {
        // A component that reads its configuration at call time meets a
        // value of the wrong kind only here.
        raise<ValueError>("%s: configuration: %s", node.label, err.what());
    }
}

bool Host::Graph::drain(const std::vector<size_t>& order, const std::function<bool()>& stopping)
{
    for (bool moved = true; moved;) {
        moved = false;
        // Tails come before heads here, so what a node sends is met later in the same pass. The
        // loop ends with a pass that moves nothing.
        for (size_t ind : order) {
            while (ready(m_nodes[ind])) {
                // Asked before the item is taken, so on a stop it is still in its queue and halt()
                // counts it.
                if (stopping()) {
                    return false;
                }
                step(ind);
                moved = true;
            }
        }
    }
    return true;
}

// Filters and queued-out nodes are left alone: they hold nothing open
// between calls, and what they would make of a cut stream is dropped anyway.
bool Host::Graph::halt()
{
    // All queues are emptied before any marker is sent, so the marker is the one item a sink
    // finds.
    for (auto& node : m_nodes) {
        for (auto& queue : node.inputs) {
            // Counts queued entries, not distinct data: one datum waiting at three ports adds 3.
            m_stopped.dropped += queue.size();
            queue.clear();
        }
    }
    for (size_t ind = 0; ind < m_nodes.size(); ++ind) {
        Node& node = m_nodes[ind];
        if (node.category != INode::sinkNode || node.ended) {
            continue;
        }
        const auto types = node.node->input_types();
        // A sink that does not have exactly one input type, or whose type yields no marker, is
        // left as it is.
        boost::any eos = types.size() == 1 ? end_of_stream(types[0]) : boost::any();
        if (!eos.empty()) {
            node.inputs[0].push_back(std::move(eos));
            // Goes through step() like any other call, so it is counted and labelled on error. The
            // sink is listed as ended only after the call has returned.
            step(ind);
            m_stopped.ended.push_back(node.label);
        }
    }
    return false;
}

// Each port of a fan-in node must be fed by exactly one edge, else the
// zip of its inputs would wait forever or interleave two streams.
void Host::Graph::check_fanins() const
{
    for (const auto& node : m_nodes) {
        if (node.category != INode::faninNode) {
            continue;
        }
        // Asked at run time, when the node has been configured and knows its real ports.
        const size_t want = node.node->input_types().size();
        // With two ports wanted and an edge to port 3 there are four queues, and the message names
        // port 3.
        if (node.inputs.size() > want) {
            raise<ValueError>("fan-in %s has %d input port(s), an edge goes to port %d", node.label,
                              want, node.inputs.size() - 1);
        }
        for (size_t port = 0; port < want; ++port) {
            // With three ports wanted and edges only to 0 and 1, fed has two entries and port 2
            // counts as having none.
            const size_t fed = port < node.fed.size() ? node.fed[port] : 0;
            if (fed != 1) {
                raise<ValueError>("fan-in %s: port %d has %d incoming edge(s), it needs one",
                                  node.label, port, fed);
            }
        }
    }
}

bool Host::Graph::run(const std::function<bool()>& stop)
{
    const auto topo = order();
    check_fanins();
    // An empty std::function tests false, so without a callback the run is not stopped.
    auto stopping = [&stop] { return stop && stop(); };
    for (bool live = true; live;) {
        live = false;
        for (size_t ind = 0; ind < m_nodes.size(); ++ind) {
            if (m_nodes[ind].category != INode::sourceNode || m_nodes[ind].exhausted) {
                continue;
            }
            if (stopping()) {
                return halt();
            }
            step(ind);
            // Set by any source call, even one that finds the source exhausted, so the loop ends
            // after a pass in which no source is left.
            live = true;
            if (!drain(topo, stopping)) {
                return halt();
            }
            // A source that has just said it has nothing more gave no datum to report.
            if (m_watch && !m_nodes[ind].exhausted) {
                m_watch(ind, m_nodes[ind].last);
            }
        }
    }
    // halt() runs only if this last drain was stopped, and its false then becomes the result.
    return drain(topo, stopping) || halt();
}

std::vector<size_t> Host::Graph::calls() const
{
    std::vector<size_t> out;
    for (const auto& node : m_nodes) {
        out.push_back(node.ncalls);
    }
    return out;
}

// boost::exception is not derived from std::exception, hence the dynamic cast across the thrown
// object. An error without a label gives "".
std::string Host::failing_node(const std::exception& err)
{
    const auto* berr = dynamic_cast<const boost::exception*>(&err);
    const std::string* label = berr ? boost::get_error_info<Graph::error_node>(*berr) : nullptr;
    return label ? *label : std::string();
}
