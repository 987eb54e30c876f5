#ifndef VARNEX_IFACE_ITERMINAL_H
#define VARNEX_IFACE_ITERMINAL_H

#include "VarnexIface/Interface.h"

namespace Varnex {

    // A component with work left when a job is over, after its last call:
    // a writer that keeps its file ready for more until then. The runner
    // calls finalize() once, after the graph has run or was stopped.
    class ITerminal : public IComponent<ITerminal> {
       public:
        virtual void finalize() = 0;
    };

}  // namespace Varnex

#endif
