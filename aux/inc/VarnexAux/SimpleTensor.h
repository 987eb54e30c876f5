/*
 * Tensors and tensor sets held in memory. A tensor keeps its elements as raw bytes beside their
 * type, element size and shape, so one class serves all element types, and a set bundles tensors
 * with an ident and metadata.
 */
#ifndef VARNEX_AUX_SIMPLETENSOR_H
#define VARNEX_AUX_SIMPLETENSOR_H

#include "VarnexIface/ITensorSet.h"

#include <cstddef>
#include <cstring>
#include <typeinfo>

namespace Varnex::Aux {

    // A tensor that owns a copy of its elements.
    class SimpleTensor : public ITensor {
       public:
        // Records T's type and size, then delegates to the byte constructor. The elements are
        // copied with memcpy, so T must be trivially copyable.
        template <typename T>
        SimpleTensor(const shape_t& shape, const T* elements, Configuration md = {})
          : SimpleTensor(typeid(T), sizeof(T), shape, reinterpret_cast<const std::byte*>(elements),
                         std::move(md))
        {
        }
        // From the bytes of elements of the given type, which need not be
        // aligned for it.
        SimpleTensor(const std::type_info& type, size_t esize, const shape_t& shape,
                     const std::byte* bytes, Configuration md = {})
          : m_type(&type)
          , m_esize(esize)
          , m_shape(shape)
          , m_md(std::move(md))
        {
            // The product of the dimensions: shape {3, 4} with 8-byte elements gives 12 elements
            // and 96 bytes. An empty shape leaves the count at 1, a single element, and any zero
            // dimension makes it 0.
            size_t count = 1;
            for (auto dim : shape) {
                count *= dim;
            }
            m_store.resize(count * esize);
            // Without elements the source pointer may be null, which memcpy does not allow even
            // for a size of 0.
            if (count) {
                std::memcpy(m_store.data(), bytes, m_store.size());
            }
        }
        const std::type_info& element_type() const override { return *m_type; }
        size_t element_size() const override { return m_esize; }
        shape_t shape() const override { return m_shape; }
        const std::byte* data() const override { return m_store.data(); }
        size_t size() const override { return m_store.size(); }
        Configuration metadata() const override { return m_md; }

       private:
        // Points at a type_info object, which lives until the program ends, so nothing has to own
        // it.
        const std::type_info* m_type;
        size_t m_esize;
        shape_t m_shape;
        std::vector<std::byte> m_store;
        Configuration m_md;
    };

    class SimpleTensorSet : public ITensorSet {
       public:
        SimpleTensorSet(int ident, Configuration md, ITensor::shared_vector tensors)
          : m_ident(ident)
          , m_md(std::move(md))
          , m_tensors(std::move(tensors))
        {
        }
        int ident() const override { return m_ident; }
        Configuration metadata() const override { return m_md; }
        ITensor::shared_vector tensors() const override { return m_tensors; }

       private:
        int m_ident;
        Configuration m_md;
        ITensor::shared_vector m_tensors;
    };

}  // namespace Varnex::Aux

#endif
