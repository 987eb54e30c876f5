/*
 * A function node with frames on both ends, told apart from other function nodes by its signature.
 */
#ifndef VARNEX_IFACE_IFRAMEFILTER_H
#define VARNEX_IFACE_IFRAMEFILTER_H

#include "VarnexIface/IFrame.h"
#include "VarnexIface/IFunctionNode.h"

namespace Varnex {

    class IFrameFilter : public IFunctionNode<IFrame, IFrame> {
       public:
        std::string signature() override { return type_name<IFrameFilter>(); }
    };

}  // namespace Varnex

#endif
