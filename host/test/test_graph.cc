// The graph runner in process, with toy nodes, for what jobs of frame nodes
// cannot show: several sources sharing a sink, and call counts.
#include "Graph.h"

#include "VarnexIface/ISinkNode.h"
#include "VarnexIface/ISourceNode.h"
#include "VarnexUtil/Raise.h"

#include <gtest/gtest.h>

using namespace Varnex;

namespace {

    class Counter : public ISourceNode<int> {
       public:
        explicit Counter(std::vector<int> values)
          : m_values(std::move(values))
        {
        }
        bool operator()(output_pointer& out) override
        {
            if (m_next < m_values.size()) {
                out = std::make_shared<const int>(m_values[m_next++]);
                return true;
            }
            out = nullptr;
            return m_next++ == m_values.size();
        }

       private:
        std::vector<int> m_values;
        size_t m_next{0};
    };

    // Records what it is given; -1 for the end of stream.
    class Recorder : public ISinkNode<int> {
       public:
        bool operator()(const input_pointer& in) override
        {
            if (in && *in == 13) {
                raise<ValueError>("unlucky");
            }
            seen.push_back(in ? *in : -1);
            return true;
        }
        std::vector<int> seen;
    };

}  // namespace

TEST(Graph, SourcesTakeTurnsAndEachOutputIsDeliveredBeforeTheNextCall)
{
    Host::Graph graph;
    auto sink = std::make_shared<Recorder>();
    const size_t a = graph.add_node("a", std::make_shared<Counter>(std::vector<int>{1, 2}));
    const size_t b = graph.add_node("b", std::make_shared<Counter>(std::vector<int>{10}));
    const size_t s = graph.add_node("sink", sink);
    graph.connect(a, s);
    graph.connect(b, s);
    graph.run();
    EXPECT_EQ(sink->seen, (std::vector<int>{1, 10, 2, -1, -1}));
    // Each source is asked once more after its end of stream, to say so.
    EXPECT_EQ(graph.calls(), (std::vector<size_t>{4, 3, 5}));
}

TEST(Graph, ErrorFromANodeCarriesItsLabel)
{
    Host::Graph graph;
    const size_t src = graph.add_node("src", std::make_shared<Counter>(std::vector<int>{12, 13}));
    const size_t sink = graph.add_node("Recorder:r", std::make_shared<Recorder>());
    graph.connect(src, sink);
    try {
        graph.run();
        FAIL() << "no error";
    }
    catch (const ValueError& err) {
        EXPECT_EQ(Host::failing_node(err), "Recorder:r");
        EXPECT_EQ(errmsg_of(err), "unlucky");
    }
    EXPECT_EQ(Host::failing_node(std::runtime_error("plain")), "");
}
