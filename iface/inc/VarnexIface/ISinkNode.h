/*
 * Adapts a component that only consumes data to the host's type-erased call: the template unwraps
 * the any and hands the typed pointer to the component, whose result goes straight back to the
 * host.
 */
#ifndef VARNEX_IFACE_ISINKNODE_H
#define VARNEX_IFACE_ISINKNODE_H

#include "VarnexIface/INode.h"
#include "VarnexUtil/Type.h"

namespace Varnex {

    class ISinkNodeBase : public INode {
       public:
        NodeCategory category() override { return sinkNode; }
        virtual bool operator()(const boost::any& anyin) = 0;
    };

    template <typename InputType>
    class ISinkNode : public ISinkNodeBase {
       public:
        using input_type = InputType;
        using input_pointer = std::shared_ptr<const InputType>;

        std::string signature() override { return type_name<ISinkNode<InputType>>(); }
        std::vector<std::string> input_types() override { return {type_name<InputType>()}; }

        // Throws boost::bad_any_cast, without calling the component, when
        // the any is empty or holds another type.
        bool operator()(const boost::any& anyin) override
        {
            // Only a shared pointer to const InputType matches; one to a derived or non-const type
            // is rejected too. A null pointer matches and reaches the component.
            const auto& in = boost::any_cast<const input_pointer&>(anyin);
            return (*this)(in);
        }

        virtual bool operator()(const input_pointer& in) = 0;
    };

}  // namespace Varnex

#endif
