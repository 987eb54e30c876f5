/*
 * Adapts a component that may give zero, one or several outputs per input to the host's
 * type-erased call. The template unwraps the input, lets the typed overload fill a queue of
 * pointers, then moves on to the host's queue only if that call succeeded.
 */
#ifndef VARNEX_IFACE_IQUEUEDOUTNODE_H
#define VARNEX_IFACE_IQUEUEDOUTNODE_H

#include "VarnexIface/INode.h"
#include "VarnexUtil/Type.h"

namespace Varnex {

    class IQueuedoutNodeBase : public INode {
       public:
        NodeCategory category() override { return queuedoutNode; }
        virtual bool operator()(const boost::any& anyin, queuedany& outq) = 0;
    };

    template <typename InputType, typename OutputType>
    class IQueuedoutNode : public IQueuedoutNodeBase {
       public:
        using input_type = InputType;
        using output_type = OutputType;
        using input_pointer = std::shared_ptr<const InputType>;
        using output_pointer = std::shared_ptr<const OutputType>;
        using output_queue = std::deque<output_pointer>;

        std::string signature() override
        {
            return type_name<IQueuedoutNode<InputType, OutputType>>();
        }
        std::vector<std::string> input_types() override { return {type_name<InputType>()}; }
        std::vector<std::string> output_types() override { return {type_name<OutputType>()}; }

        bool operator()(const boost::any& anyin, queuedany& outq) override
        {
            // A null pointer of the right type passes this cast, so the component itself has to
            // handle the end of the stream.
            const auto& in = boost::any_cast<const input_pointer&>(anyin);
            // Collecting here first keeps a failed or throwing component call from leaving part of
            // its output in the host's queue.
            output_queue local;
            const bool ok = (*this)(in, local);
            if (ok) {
                for (auto& out : local) {
                    outq.push_back(out);
                }
            }
            return ok;
        }

        virtual bool operator()(const input_pointer& in, output_queue& outq) = 0;
    };

}  // namespace Varnex

#endif
