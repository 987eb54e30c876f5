/*
 * Read-only views of dense arrays and of the sets that carry them between nodes. The element type
 * is known only at run time, so a reader has to compare element_type() before it casts the bytes
 * of data().
 */
#ifndef VARNEX_IFACE_ITENSORSET_H
#define VARNEX_IFACE_ITENSORSET_H

#include "VarnexIface/IData.h"
#include "VarnexUtil/Configuration.h"

#include <cstddef>
#include <string>
#include <typeinfo>
#include <vector>

namespace Varnex {

    // A dense array of one element type, with a shape and metadata.
    class ITensor : public IData<ITensor> {
       public:
        using shape_t = std::vector<size_t>;
        virtual const std::type_info& element_type() const = 0;
        virtual size_t element_size() const = 0;
        virtual shape_t shape() const = 0;
        virtual const std::byte* data() const = 0;
        virtual size_t size() const = 0;
        virtual Configuration metadata() const = 0;
    };

    // The tensors come as a shared pointer to a const list, so several holders can keep one list
    // without copying it.
    class ITensorSet : public IData<ITensorSet> {
       public:
        virtual int ident() const = 0;
        virtual Configuration metadata() const = 0;
        virtual ITensor::shared_vector tensors() const = 0;
    };

}  // namespace Varnex

#endif
