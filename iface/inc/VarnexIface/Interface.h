// The root of every component interface: one object can be held as a
// shared pointer to Interface and cast to each interface it implements.
#ifndef VARNEX_IFACE_INTERFACE_H
#define VARNEX_IFACE_INTERFACE_H

#include <memory>

namespace Varnex {

    class Interface {
       public:
        using pointer = std::shared_ptr<Interface>;
        virtual ~Interface() = default;
    };

    // Every interface derives from Interface virtually through this template.
    template <class Type>
    class IComponent : virtual public Interface {
       public:
        using pointer = std::shared_ptr<Type>;
    };

}  // namespace Varnex

#endif
