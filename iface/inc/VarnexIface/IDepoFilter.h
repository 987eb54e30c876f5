/*
 * Binds the function node to depositions on both ends and reports its own name as signature.
 */
#ifndef VARNEX_IFACE_IDEPOFILTER_H
#define VARNEX_IFACE_IDEPOFILTER_H

#include "VarnexIface/IDepo.h"
#include "VarnexIface/IFunctionNode.h"

namespace Varnex {

    class IDepoFilter : public IFunctionNode<IDepo, IDepo> {
       public:
        std::string signature() override { return type_name<IDepoFilter>(); }
    };

}  // namespace Varnex

#endif
