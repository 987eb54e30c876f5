#ifndef VARNEX_IFACE_INODE_H
#define VARNEX_IFACE_INODE_H

#include "VarnexIface/Interface.h"

#include <boost/any.hpp>

#include <deque>
#include <string>
#include <vector>

namespace Varnex {

    // What a graph node is to the host: a category, a signature and a
    // generic call on type-erased data.
    class INode : public IComponent<INode> {
       public:
        enum NodeCategory {
            unknown = 0,
            sourceNode = 1,
            sinkNode = 2,
            functionNode = 3,
            queuedoutNode = 4,
            joinNode = 5,
            splitNode = 6,
            faninNode = 7,
            fanoutNode = 8,
            multioutNode = 9,
            hydraNode = 10,
        };

        virtual NodeCategory category() = 0;
        virtual std::string signature() = 0;
        virtual int concurrency() { return 1; }
        virtual std::vector<std::string> input_types() { return {}; }
        virtual std::vector<std::string> output_types() { return {}; }
        virtual void reset() {}
    };

    using queuedany = std::deque<boost::any>;

}  // namespace Varnex

#endif
