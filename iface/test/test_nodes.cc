/*
 * Checks how the node templates translate between type-erased and typed calls. Small stub nodes
 * return what a test sets or count their calls, and the tests drive them through the generic bases
 * as the host does. Covered are null pointers as end of stream, rejected input types, outputs
 * withheld on failure, and the reported signatures and types.
 */
#include "VarnexIface/IFrameFilter.h"
#include "VarnexIface/IFrameSink.h"
#include "VarnexIface/IFrameSource.h"
#include "VarnexIface/IQueuedoutNode.h"

#include <gtest/gtest.h>

using namespace Varnex;

namespace {

    // The tests compare frames by pointer and never read their content, so fixed values and null
    // traces are enough.
    struct Frame : IFrame {
        int m_ident;
        explicit Frame(int ident)
          : m_ident(ident)
        {
        }
        int ident() const override { return m_ident; }
        double time() const override { return 0; }
        double tick() const override { return 500; }
        ITrace::shared_vector traces() const override { return nullptr; }
        const tag_list_t& frame_tags() const override { return m_tags; }
        const tag_list_t& trace_tags() const override { return m_tags; }
        const trace_list_t& tagged_traces(const tag_t&) const override { return m_list; }
        const trace_summary_t& trace_summary(const tag_t&) const override { return m_summary; }
        tag_list_t m_tags;
        trace_list_t m_list;
        trace_summary_t m_summary;
    };

    // Gives what it is told to, and counts its calls.
    struct Source : IFrameSource {
        bool result{true};
        IFrame::pointer give;
        bool operator()(output_pointer& out) override
        {
            out = give;
            return result;
        }
    };

    struct Sink : IFrameSink {
        int calls{0};
        IFrame::pointer seen;
        bool operator()(const input_pointer& in) override
        {
            // Counting on entry lets a test prove that a bad input was refused before the
            // component was reached.
            ++calls;
            seen = in;
            return true;
        }
    };

    struct Filter : IFrameFilter {
        int calls{0};
        bool operator()(const input_pointer& in, output_pointer& out) override
        {
            ++calls;
            out = in;
            return true;
        }
    };

    // Emits each input twice, or nothing when told to fail.
    struct Doubler : IQueuedoutNode<IFrame, IFrame> {
        bool result{true};
        bool operator()(const input_pointer& in, output_queue& outq) override
        {
            if (in) {
                outq.push_back(in);
                outq.push_back(in);
            }
            return result;
        }
    };

    using FramePtr = IFrame::pointer;

    // The host calls nodes through their generic bases.
    bool call(ISourceNodeBase& node, boost::any& out) { return node(out); }
    // The typed operator() of a stub hides the inherited one that takes an any, so a reference to
    // the base is needed to reach it.
    bool call(ISinkNodeBase& node, const boost::any& in) { return node(in); }
    bool call(IFunctionNodeBase& node, const boost::any& in, boost::any& out)
    {
        return node(in, out);
    }
    bool call(IQueuedoutNodeBase& node, const boost::any& in, queuedany& outq)
    {
        return node(in, outq);
    }

}  // namespace

TEST(Nodes, SourceStoresEndOfStreamButLeavesAnyAloneOnFalse)
{
    Source src;
    // A value of an unrelated type shows whether the call replaced the content or left it alone.
    boost::any out = std::string("previous");
    src.give = nullptr;
    EXPECT_TRUE(call(src, out));
    ASSERT_EQ(out.type(), typeid(FramePtr)) << "end of stream is a null pointer, not an empty any";
    EXPECT_EQ(boost::any_cast<FramePtr>(out), nullptr);

    out = std::string("previous");
    // The stub still assigns its output before it returns false, so this checks that the template
    // drops a pointer that was really set.
    src.result = false;
    src.give = std::make_shared<Frame>(1);
    EXPECT_FALSE(call(src, out));
    EXPECT_EQ(boost::any_cast<std::string>(out), "previous");
    EXPECT_EQ(src.category(), INode::sourceNode);
}

TEST(Nodes, SinkAndFilterRejectWrongAnysWithoutCallingTheComponent)
{
    Sink sink;
    Filter filter;
    boost::any out;
    // Three ways to miss the exact type: no content, a plain int, and a pointer to the concrete
    // Frame instead of to const IFrame.
    for (const boost::any& bad :
         {boost::any(), boost::any(42), boost::any(std::shared_ptr<Frame>())}) {
        EXPECT_THROW(call(sink, bad), boost::bad_any_cast);
        EXPECT_THROW(call(filter, bad, out), boost::bad_any_cast);
    }
    EXPECT_EQ(sink.calls, 0);
    EXPECT_EQ(filter.calls, 0);

    // Unlike the empty any above, this one holds a null pointer of the expected type, so both
    // components are called.
    const boost::any eos = FramePtr();
    EXPECT_TRUE(call(sink, eos));
    EXPECT_EQ(sink.calls, 1);
    EXPECT_TRUE(call(filter, eos, out));
    EXPECT_EQ(boost::any_cast<FramePtr>(out), nullptr);

    // Declared as FramePtr so that the any holds exactly that type; a shared pointer to Frame
    // would be rejected as in the loop above.
    const FramePtr frame = std::make_shared<Frame>(5);
    EXPECT_TRUE(call(filter, boost::any(frame), out));
    EXPECT_EQ(boost::any_cast<FramePtr>(out), frame);
}

TEST(Nodes, QueuedOutAppendsOnlyOnSuccess)
{
    Doubler node;
    // One entry is already queued, so appending can be told from replacing: 1 old plus 2 copies
    // gives 3, with the second copy at index 2.
    queuedany outq{boost::any(1)};
    const FramePtr frame = std::make_shared<Frame>(2);
    EXPECT_TRUE(call(node, boost::any(frame), outq));
    ASSERT_EQ(outq.size(), 3u);
    EXPECT_EQ(boost::any_cast<FramePtr>(outq[2]), frame);

    EXPECT_TRUE(call(node, boost::any(FramePtr()), outq)) << "an empty local queue appends nothing";
    EXPECT_EQ(outq.size(), 3u);

    // The stub pushes both copies before it reports failure; the size staying at 3 shows that they
    // were discarded with the local queue.
    node.result = false;
    EXPECT_FALSE(call(node, boost::any(frame), outq));
    EXPECT_EQ(outq.size(), 3u);
}

TEST(Nodes, SignaturesAndTypes)
{
    Sink sink;
    Filter filter;
    Source src;
    EXPECT_EQ(sink.signature(), "Varnex::IFrameSink");
    EXPECT_EQ(filter.signature(), "Varnex::IFrameFilter");
    // The source interface adds no signature of its own, so the template's name appears here,
    // unlike for the sink and the filter.
    EXPECT_EQ(src.signature(), "Varnex::ISourceNode<Varnex::IFrame>");
    EXPECT_EQ(sink.input_types(), std::vector<std::string>{"Varnex::IFrame"});
    // A sink does not override output_types(), so the empty default of INode shows through.
    EXPECT_TRUE(sink.output_types().empty());
    EXPECT_EQ(filter.concurrency(), 1);
}
