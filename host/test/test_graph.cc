// The graph runner in process, with toy nodes, for what jobs of frame nodes
// cannot show: several sources sharing a sink, and call counts.
#include "Graph.h"
#include "Progress.h"

#include "VarnexAux/SimpleBlob.h"
#include "VarnexAux/SimpleFrame.h"
#include "VarnexIface/IBlobSet.h"
#include "VarnexIface/IFrame.h"
#include "VarnexIface/IFunctionNode.h"
#include "VarnexIface/ISinkNode.h"
#include "VarnexIface/ISourceNode.h"
#include "VarnexUtil/Raise.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <sstream>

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

namespace {

    // Gives frames 0 .. n-1, then (when asked to) the end of stream, then
    // false.
    class Frames : public ISourceNode<IFrame> {
       public:
        Frames(int nframes, bool eos)
          : m_nframes(nframes)
          , m_eos(eos)
        {
        }
        bool operator()(output_pointer& out) override
        {
            if (m_next < m_nframes) {
                out = std::make_shared<Aux::SimpleFrame>(m_next++);
                return true;
            }
            out = nullptr;
            if (m_eos && m_next++ == m_nframes) {
                return true;
            }
            return false;
        }

       private:
        int m_nframes, m_next{0};
        bool m_eos;
    };

    class FrameSink : public ISinkNode<IFrame> {
       public:
        explicit FrameSink(int refuse)
          : m_refuse(refuse)
        {
        }
        bool operator()(const input_pointer& in) override { return !in || in->ident() != m_refuse; }

       private:
        int m_refuse;
    };

}  // namespace

// A false from a node ends the run with an error naming it, unless it is a
// source saying, after its end of stream, that it has nothing more.
TEST(Graph, FalseBeforeTheEndOfTheStreamIsAnError)
{
    struct Case {
        const char* name;
        int nframes;
        bool eos;
        int refuse;
        const char* node;  // "" when the run succeeds
        const char* message;
    };
    const std::vector<Case> cases = {
        {"ended_stream", 2, true, -1, "", ""},
        {"no_frame_at_all", 0, true, -1, "", ""},
        {"source_stops_without_eos", 2, false, -1, "src",
         "returned false before giving the end of its stream"},
        {"source_refuses_its_first_call", 0, false, -1, "src",
         "returned false before giving the end of its stream"},
        {"sink_refuses_a_frame", 3, true, 1, "FrameSink:s",
         "returned false on frame 1, before the end of its stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host::Graph graph;
        const size_t src = graph.add_node("src", std::make_shared<Frames>(c.nframes, c.eos));
        const size_t sink = graph.add_node("FrameSink:s", std::make_shared<FrameSink>(c.refuse));
        graph.connect(src, sink);
        std::vector<int> passed;
        graph.watch([&](size_t, const Host::Datum& datum) {
            passed.push_back(datum.frame ? *datum.frame : -1);
        });
        try {
            graph.run();
            EXPECT_STREQ(c.node, "");
        }
        catch (const RuntimeError& err) {
            EXPECT_EQ(Host::failing_node(err), c.node);
            EXPECT_EQ(errmsg_of(err), c.message);
        }
        // Whatever passed before the failure was watched, in order.
        if (c.refuse == 1) {
            EXPECT_EQ(passed, (std::vector<int>{0}));
        }
        else if (c.eos) {
            std::vector<int> want;
            for (int ind = 0; ind < c.nframes; ++ind) {
                want.push_back(ind);
            }
            want.push_back(-1);
            EXPECT_EQ(passed, want);
        }
    }
}

namespace {

    class PassFrames : public IFunctionNode<IFrame, IFrame> {
       public:
        bool operator()(const input_pointer& in, output_pointer& out) override
        {
            seen.push_back(in ? in->ident() : -1);
            out = in;
            return true;
        }
        std::vector<int> seen;
    };

    // Idents of the frames it is given; -1 for the end of stream.
    class FrameRecorder : public ISinkNode<IFrame> {
       public:
        bool operator()(const input_pointer& in) override
        {
            seen.push_back(in ? in->ident() : -1);
            return true;
        }
        std::vector<int> seen;
    };

}  // namespace

// A stop lets the call in progress end, sends no further data, and ends the
// stream of each sink that has not had its end yet, once; filters get nothing.
TEST(Graph, AStoppedRunEndsEverySinkOnceAndSendsNoFurtherData)
{
    Host::Graph graph;
    auto pass = std::make_shared<PassFrames>();
    auto after_pass = std::make_shared<FrameRecorder>();
    auto direct = std::make_shared<FrameRecorder>();
    auto finished = std::make_shared<FrameRecorder>();
    const size_t many = graph.add_node("many", std::make_shared<Frames>(100, true));
    const size_t none = graph.add_node("none", std::make_shared<Frames>(0, true));
    const size_t p = graph.add_node("pass", pass);
    const size_t s1 = graph.add_node("after_pass", after_pass);
    const size_t s2 = graph.add_node("direct", direct);
    const size_t s3 = graph.add_node("finished", finished);
    graph.connect(many, p);
    graph.connect(p, s1);
    graph.connect(many, s2);
    graph.connect(none, s3);
    // Asked before every call: stop once frame 1 has passed the filter,
    // so that it is still on its way to the sink behind it.
    const bool done = graph.run([&] { return pass->seen.size() == 2; });
    EXPECT_FALSE(done);
    EXPECT_EQ(pass->seen, (std::vector<int>{0, 1}));
    EXPECT_EQ(after_pass->seen, (std::vector<int>{0, -1}));
    EXPECT_EQ(direct->seen, (std::vector<int>{0, 1, -1}));
    EXPECT_EQ(finished->seen, (std::vector<int>{-1}));
    EXPECT_EQ(graph.stopped().dropped, 1u);
    EXPECT_EQ(graph.stopped().ended, (std::vector<std::string>{"after_pass", "direct"}));

    Host::Graph whole;
    auto sink = std::make_shared<FrameRecorder>();
    whole.connect(whole.add_node("src", std::make_shared<Frames>(2, true)),
                  whole.add_node("s", sink));
    EXPECT_TRUE(whole.run([] { return false; }));
    EXPECT_EQ(sink->seen, (std::vector<int>{0, 1, -1}));
}

namespace {

    // Gives n frames, each time noting how many of the frames it gave
    // before (its own and those of the sources it shares a record with) are
    // still held by anyone.
    class Watched : public ISourceNode<IFrame> {
       public:
        Watched(int nframes, std::vector<std::weak_ptr<const IFrame>>& given, std::vector<long>& alive)
          : m_nframes(nframes)
          , m_given(given)
          , m_alive(alive)
        {
        }
        bool operator()(output_pointer& out) override
        {
            m_alive.push_back(std::count_if(m_given.begin(), m_given.end(),
                                            [](const auto& w) { return !w.expired(); }));
            out = nullptr;
            if (m_next < m_nframes) {
                out = std::make_shared<Aux::SimpleFrame>(m_next++);
                m_given.push_back(out);
                return true;
            }
            return m_next++ == m_nframes;
        }

       private:
        int m_nframes, m_next{0};
        std::vector<std::weak_ptr<const IFrame>>& m_given;
        std::vector<long>& m_alive;
    };

}  // namespace

// Once every node that takes a datum has had it, nobody holds it: not the
// graph for its watcher, not while the next source, or the same source, makes
// the next one.
TEST(Graph, ADatumIsDroppedOnceEveryConsumerHasIt)
{
    std::vector<std::weak_ptr<const IFrame>> given;
    std::vector<long> alive;
    Host::Graph graph;
    auto sink = std::make_shared<FrameSink>(-1);
    const size_t pass = graph.add_node("pass", std::make_shared<PassFrames>());
    const size_t tail = graph.add_node("sink", sink);
    graph.connect(pass, tail);
    for (int ind = 0; ind < 4; ++ind) {
        const size_t src = graph.add_node("src" + std::to_string(ind),
                                          std::make_shared<Watched>(2, given, alive));
        graph.connect(src, pass);
        graph.connect(src, graph.add_node("direct" + std::to_string(ind),
                                          std::make_shared<FrameSink>(-1)));
    }
    std::vector<int> watched;
    graph.watch([&](size_t, const Host::Datum& datum) {
        watched.push_back(datum.frame ? *datum.frame : -1);
    });
    graph.run();
    EXPECT_EQ(given.size(), 8u);
    EXPECT_EQ(alive, std::vector<long>(alive.size(), 0));
    EXPECT_EQ(watched, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, -1, -1, -1, -1}));
}

// One line per frame through the graph, also when a frame comes as many
// blob sets from several sources side by side: each frame counted once,
// reported once its sources have moved past it.
TEST(Progress, FramesGivenInPartsByParallelSourcesAreCountedOnce)
{
    std::ostringstream text;
    auto log = std::make_shared<spdlog::logger>(
        "progress-test", std::make_shared<spdlog::sinks::ostream_sink_st>(text));
    log->set_pattern("%v");
    Host::Progress progress(log);
    auto blobs = [](int frame, int slice) -> boost::any {
        auto fr = std::make_shared<Aux::SimpleFrame>(frame);
        auto sl = std::make_shared<Aux::SimpleSlice>(fr, slice, 0.0, 1.0);
        return IBlobSet::pointer(std::make_shared<Aux::SimpleBlobSet>(slice, sl));
    };
    const boost::any eos = IBlobSet::pointer();
    // Sources 0 and 1 take turns, as the graph calls them.
    for (const auto& [source, datum] : std::vector<std::pair<size_t, boost::any>>{{0, blobs(7, 0)},
                                                                                  {1, blobs(7, 0)},
                                                                                  {0, blobs(7, 1)},
                                                                                  {1, blobs(7, 1)},
                                                                                  {0, eos},
                                                                                  {1, eos},
                                                                                  {0, blobs(8, 0)},
                                                                                  {1, blobs(8, 0)},
                                                                                  {0, eos},
                                                                                  {1, eos}}) {
        progress.passed(source, Host::datum_of(datum));
    }
    // Whole frames are through at once.
    progress.passed(0, Host::datum_of(IFrame::pointer(std::make_shared<Aux::SimpleFrame>(9))));
    EXPECT_EQ(progress.frames(), 3u);
    std::vector<std::string> lines;
    std::istringstream in(text.str());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line.substr(0, line.find(" in ")));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"frame 7 through the graph: 1 frame(s)",
                                               "frame 8 through the graph: 2 frame(s)",
                                               "frame 9 through the graph: 3 frame(s)"}));
}
