// Data travel as shared pointers to const; a null pointer ends a stream.
#ifndef VARNEX_IFACE_IDATA_H
#define VARNEX_IFACE_IDATA_H

#include <memory>
#include <vector>

namespace Varnex {

    template <class Type>
    class IData {
       public:
        using pointer = std::shared_ptr<const Type>;
        using vector = std::vector<pointer>;
        using shared_vector = std::shared_ptr<const vector>;
        virtual ~IData() = default;
    };

}  // namespace Varnex

#endif
