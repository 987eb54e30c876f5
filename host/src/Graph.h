// The runner's data-flow graph: nodes joined by edges from a node's output to
// one input port of another, run serially on the calling thread.
//
// Each input port has its own queue, and a node steps when every one of its
// ports holds an item, taking one from each: a fan-in node gets one item of
// every port per call. Its number of ports comes from its configuration,
// so edges to it are checked against it when the graph runs.
#ifndef VARNEX_HOST_GRAPH_H
#define VARNEX_HOST_GRAPH_H

#include "Datum.h"

#include "VarnexIface/INode.h"

#include <boost/exception/error_info.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace Varnex::Host {

    class Graph {
       public:
        // Attached to an error thrown by a node call: the node's label.
        using error_node = boost::error_info<struct tag_error_node, std::string>;

        // The label ("type:name") names the node in messages.
        size_t add_node(const std::string& label, INode::pointer node);
        // Throws ValueError for a port out of range, a tail without output
        // or data types that do not match.
        void connect(size_t tail, size_t head, size_t port = 0);
        // Throws ValueError naming a cycle, if there is one.
        void check() const;

        // Call every source until it is exhausted, passing each output on
        // before the next call, so at most one source output is in flight.
        // First throws ValueError when a fan-in node's ports and edges differ.
        // A node that returns false before the end of its stream stops the
        // run with a RuntimeError naming it: a source that has not given its
        // end-of-stream marker, any other node at any call.
        //
        // stop, when given, is asked before every call. Once it answers
        // true no node gets data again: what is in flight is dropped and
        // each sink that has not yet had the end-of-stream marker gets it,
        // so that it finishes as at the end of the stream. Returns false then.
        bool run(const std::function<bool()>& stop = {});

        // What a stopped run dropped and which sinks it ended.
        struct Stopped {
            size_t dropped{0};
            std::vector<std::string> ended;
        };
        const Stopped& stopped() const { return m_stopped; }

        // Called with the source's index and what is known of its datum once
        // that datum has passed through the whole graph. The watcher gets
        // counts, not the datum: a datum is dropped as soon as the last node
        // that takes it has had it.
        using watcher = std::function<void(size_t source, const Datum& datum)>;
        void watch(watcher fn) { m_watch = std::move(fn); }

        // How often each node was called, in the order nodes were added.
        std::vector<size_t> calls() const;

       private:
        struct Node {
            std::string label;
            INode::pointer node;
            INode::NodeCategory category;
            std::vector<std::deque<boost::any>> inputs;
            // Fan-in only: the number of edges into each port.
            std::vector<size_t> fed;
            // (head, port) of each out-edge.
            std::vector<std::pair<size_t, size_t>> outs;
            bool exhausted{false};
            // A source gave its end-of-stream marker (or data of a type whose
            // marker the runner cannot see), a sink got it. And what is known
            // of a source's last output.
            bool ended{false};
            Datum last;
            size_t ncalls{0};
        };

        std::vector<size_t> order() const;
        void check_fanins() const;
        static bool ready(const Node& node);
        void step(size_t ind);
        void emit(const Node& node, const boost::any& datum);
        bool drain(const std::vector<size_t>& order, const std::function<bool()>& stopping);
        bool halt();

        std::vector<Node> m_nodes;
        watcher m_watch;
        Stopped m_stopped;
    };

    // The label of the node whose call threw this error, or "".
    std::string failing_node(const std::exception& err);

}  // namespace Varnex::Host

#endif
