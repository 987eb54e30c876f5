/*
 * Binds the sink node to frames; an implementer has only the typed call left to write.
 */
#ifndef VARNEX_IFACE_IFRAMESINK_H
#define VARNEX_IFACE_IFRAMESINK_H

#include "VarnexIface/IFrame.h"
#include "VarnexIface/ISinkNode.h"

namespace Varnex {

    class IFrameSink : public ISinkNode<IFrame> {
       public:
        std::string signature() override { return type_name<IFrameSink>(); }
    };

}  // namespace Varnex

#endif
