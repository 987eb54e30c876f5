/*
 * Adapts a component with one input and one output to the host's type-erased call. The host holds
 * the non-template base and passes anys. The template unwraps the input, runs the typed overload
 * that the component implements and wraps its output.
 */
#ifndef VARNEX_IFACE_IFUNCTIONNODE_H
#define VARNEX_IFACE_IFUNCTIONNODE_H

#include "VarnexIface/INode.h"
#include "VarnexUtil/Type.h"

namespace Varnex {

    class IFunctionNodeBase : public INode {
       public:
        NodeCategory category() override { return functionNode; }
        virtual bool operator()(const boost::any& anyin, boost::any& anyout) = 0;
    };

    template <typename InputType, typename OutputType>
    class IFunctionNode : public IFunctionNodeBase {
       public:
        using input_type = InputType;
        using output_type = OutputType;
        using input_pointer = std::shared_ptr<const InputType>;
        using output_pointer = std::shared_ptr<const OutputType>;

        std::string signature() override
        {
            return type_name<IFunctionNode<InputType, OutputType>>();
        }
        std::vector<std::string> input_types() override { return {type_name<InputType>()}; }
        std::vector<std::string> output_types() override { return {type_name<OutputType>()}; }

        bool operator()(const boost::any& anyin, boost::any& anyout) override
        {
            // The held type must match exactly: an empty any or another pointer type throws
            // boost::bad_any_cast before the component runs.
            const auto& in = boost::any_cast<const input_pointer&>(anyin);
            output_pointer out;
            const bool ok = (*this)(in, out);
            // On false the caller's any keeps its old content; on true even a null output is
            // stored, as a typed end of stream.
            if (ok) {
                anyout = out;
            }
            return ok;
        }

        virtual bool operator()(const input_pointer& in, output_pointer& out) = 0;
    };

}  // namespace Varnex

#endif
