/*
 * Fixes the generic source node to blob sets and gives that node kind its own signature.
 */
#ifndef VARNEX_IFACE_IBLOBSETSOURCE_H
#define VARNEX_IFACE_IBLOBSETSOURCE_H

#include "VarnexIface/IBlobSet.h"
#include "VarnexIface/ISourceNode.h"

namespace Varnex {

    class IBlobSetSource : public ISourceNode<IBlobSet> {
       public:
        std::string signature() override { return type_name<IBlobSetSource>(); }
    };

}  // namespace Varnex

#endif
