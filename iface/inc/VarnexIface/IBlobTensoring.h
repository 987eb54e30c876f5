#ifndef VARNEX_IFACE_IBLOBTENSORING_H
#define VARNEX_IFACE_IBLOBTENSORING_H

#include "VarnexIface/IBlobSet.h"
#include "VarnexIface/IQueuedoutNode.h"
#include "VarnexIface/ITensorSet.h"

namespace Varnex {

    // Turns a stream of blob sets into tensor sets, as many as it likes per input.
    class IBlobTensoring : public IQueuedoutNode<IBlobSet, ITensorSet> {
       public:
        std::string signature() override { return type_name<IBlobTensoring>(); }
    };

}  // namespace Varnex

#endif
