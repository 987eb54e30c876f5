#ifndef VARNEX_IFACE_IFANINNODE_H
#define VARNEX_IFACE_IFANINNODE_H

#include "VarnexIface/INode.h"
#include "VarnexUtil/Type.h"

namespace Varnex {

    // Many inputs, one output: the host calls it with one item from each of
    // its input ports, in port order.
    class IFaninNodeBase : public INode {
       public:
        NodeCategory category() override { return faninNode; }
        virtual bool operator()(const std::vector<boost::any>& anyins, boost::any& anyout) = 0;
    };

    template <typename InputType, typename OutputType>
    class IFaninNode : public IFaninNodeBase {
       public:
        using input_type = InputType;
        using output_type = OutputType;
        using input_pointer = std::shared_ptr<const InputType>;
        using output_pointer = std::shared_ptr<const OutputType>;
        using input_vector = std::vector<input_pointer>;

        std::string signature() override { return type_name<IFaninNode<InputType, OutputType>>(); }
        // One entry per port; the number of ports may depend on configuration.
        std::vector<std::string> input_types() override
        {
            return std::vector<std::string>(multiplicity(), type_name<InputType>());
        }
        std::vector<std::string> output_types() override { return {type_name<OutputType>()}; }

        // Throws boost::bad_any_cast, without calling the component, when an
        // input is empty or holds another type, or when the count is wrong.
        bool operator()(const std::vector<boost::any>& anyins, boost::any& anyout) override
        {
            if (anyins.size() != multiplicity()) {
                throw boost::bad_any_cast();
            }
            input_vector ins;
            for (const auto& anyin : anyins) {
                ins.push_back(boost::any_cast<const input_pointer&>(anyin));
            }
            output_pointer out;
            const bool ok = (*this)(ins, out);
            if (ok) {
                anyout = out;
            }
            return ok;
        }

        virtual size_t multiplicity() const = 0;
        virtual bool operator()(const input_vector& ins, output_pointer& out) = 0;
    };

}  // namespace Varnex

#endif
