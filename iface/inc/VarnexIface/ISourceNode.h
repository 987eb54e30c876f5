/*
 * Adapts a component that only produces data to the host's type-erased call: the typed overload
 * fills a pointer, which the template wraps in an any for the host.
 */
#ifndef VARNEX_IFACE_ISOURCENODE_H
#define VARNEX_IFACE_ISOURCENODE_H

#include "VarnexIface/INode.h"
#include "VarnexUtil/Type.h"

namespace Varnex {

    class ISourceNodeBase : public INode {
       public:
        NodeCategory category() override { return sourceNode; }
        // Fill the output; false means the source has nothing more to give.
        virtual bool operator()(boost::any& anyout) = 0;
    };

    template <typename OutputType>
    class ISourceNode : public ISourceNodeBase {
       public:
        using output_type = OutputType;
        using output_pointer = std::shared_ptr<const OutputType>;

        std::string signature() override { return type_name<ISourceNode<OutputType>>(); }
        std::vector<std::string> output_types() override { return {type_name<OutputType>()}; }

        bool operator()(boost::any& anyout) override
        {
            output_pointer out;
            const bool ok = (*this)(out);
            // True with a null pointer still stores that pointer, which marks the end of the
            // stream; false leaves the caller's any as it was.
            if (ok) {
                anyout = out;
            }
            return ok;
        }

        virtual bool operator()(output_pointer& out) = 0;
    };

}  // namespace Varnex

#endif
