// Nodes for driving the runner end to end: each prints what reaches it on
// standard output, where the logs (on standard error) cannot mix in.
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IDepoFilter.h"
#include "VarnexIface/IFrameFilter.h"
#include "VarnexIface/IFrameSink.h"
#include "VarnexIface/INamed.h"
#include "VarnexIface/IQueuedoutNode.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"

#include <algorithm>
#include <iostream>

namespace Varnex::HostTest {

    std::string describe(const IFrame::pointer& frame)
    {
        return frame ? "frame " + std::to_string(frame->ident()) + " traces " +
                           std::to_string(frame->traces()->size())
                     : "eos";
    }

    // Not configurable, so that data given to it is reported as ignored.
    class PrintFrameSink : public IFrameSink, public INamed {
       public:
        void set_name(const std::string& name) override { m_name = name; }
        std::string get_name() const override { return m_name; }
        bool operator()(const IFrame::pointer& frame) override
        {
            std::cout << "sink " << m_name << ": " << describe(frame) << std::endl;
            return true;
        }

       private:
        std::string m_name;
    };

    // Passes frames on, except those listed in "reject" (nothing passed) and
    // "fail" (throws).
    class PassFrameFilter : public IFrameFilter, public IConfigurable {
       public:
        Configuration default_configuration() const override
        {
            Configuration cfg;
            cfg["reject"] = Configuration(Json::arrayValue);
            cfg["fail"] = Configuration(Json::arrayValue);
            return cfg;
        }
        void configure(const Configuration& cfg) override
        {
            m_reject = idents(cfg["reject"]);
            m_fail = idents(cfg["fail"]);
        }
        bool operator()(const IFrame::pointer& in, IFrame::pointer& out) override
        {
            std::cout << "filter: " << describe(in) << std::endl;
            if (in && listed(m_fail, in->ident())) {
                raise<RuntimeError>("frame %d is marked to fail", in->ident());
            }
            if (in && listed(m_reject, in->ident())) {
                return false;
            }
            out = in;
            return true;
        }

       private:
        static std::vector<int> idents(const Configuration& list)
        {
            std::vector<int> out;
            for (const auto& v : list) {
                out.push_back(v.asInt());
            }
            return out;
        }
        static bool listed(const std::vector<int>& list, int ident)
        {
            return std::find(list.begin(), list.end(), ident) != list.end();
        }
        std::vector<int> m_reject, m_fail;
    };

    class IFrameQueuedout : public IQueuedoutNode<IFrame, IFrame> {};

    // Each frame twice, the end of stream once.
    class DoubleFrames : public IFrameQueuedout {
       public:
        bool operator()(const IFrame::pointer& in, output_queue& outq) override
        {
            outq.push_back(in);
            if (in) {
                outq.push_back(in);
            }
            return true;
        }
    };

    // Only there to be joined to a frame node by mistake.
    class PassDepos : public IDepoFilter {
       public:
        bool operator()(const IDepo::pointer& in, IDepo::pointer& out) override
        {
            out = in;
            return true;
        }
    };

}  // namespace Varnex::HostTest

VARNEX_FACTORY(PrintFrameSink, Varnex::HostTest::PrintFrameSink, Varnex::IFrameSink, Varnex::INamed)
VARNEX_FACTORY(PassFrameFilter, Varnex::HostTest::PassFrameFilter, Varnex::IFrameFilter,
               Varnex::IConfigurable)
VARNEX_FACTORY(DoubleFrames, Varnex::HostTest::DoubleFrames, Varnex::HostTest::IFrameQueuedout)
VARNEX_FACTORY(PassDepos, Varnex::HostTest::PassDepos, Varnex::IDepoFilter)
