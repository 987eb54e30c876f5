#ifndef VARNEX_IFACE_IFRAMESOURCE_H
#define VARNEX_IFACE_IFRAMESOURCE_H

#include "VarnexIface/IFrame.h"
#include "VarnexIface/ISourceNode.h"

namespace Varnex {

    // Its signature is that of the source template it is made from.
    class IFrameSource : public ISourceNode<IFrame> {};

}  // namespace Varnex

#endif
