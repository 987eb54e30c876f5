// Point clouds: named, typed arrays of equal length.
//
// An Array holds one-dimensional elements of one arithmetic type as bytes,
// with a numpy-style dtype ("i4", "f8", ...), so that it can travel as a
// tensor and be read back without knowing the C++ type. A Dataset keeps
// its arrays in the order they were added.
#ifndef VARNEX_UTIL_POINTCLOUD_H
#define VARNEX_UTIL_POINTCLOUD_H

#include "VarnexUtil/NaryTree.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Varnex::PointCloud {

    // The numpy dtype of an element type, "" for one we do not carry.
    template <typename T>
    constexpr const char* dtype_of()
    {
        if constexpr (std::is_same_v<T, std::int32_t>)
            return "i4";
        else if constexpr (std::is_same_v<T, std::int64_t>)
            return "i8";
        else if constexpr (std::is_same_v<T, float>)
            return "f4";
        else if constexpr (std::is_same_v<T, double>)
            return "f8";
        else if constexpr (std::is_same_v<T, std::uint8_t>)
            return "u1";
        else
            return "";
    }

    // Bytes per element of a dtype this code makes; 0 for any other.
    size_t dtype_size(const std::string& dtype);

    class Array {
       public:
        Array() = default;
        template <typename T>
        explicit Array(const std::vector<T>& elements)
          : m_dtype(dtype_of<T>())
          , m_esize(sizeof(T))
          , m_size(elements.size())
        {
            static_assert(dtype_of<T>()[0] != '\0', "unsupported element type");
            assign(reinterpret_cast<const std::byte*>(elements.data()), m_size * sizeof(T));
        }
        Array(const Array& other)
          : m_dtype(other.m_dtype)
          , m_esize(other.m_esize)
          , m_size(other.m_size)
        {
            assign(other.bytes(), other.m_nbytes);
        }
        Array& operator=(const Array& other)
        {
            if (this != &other) {
                *this = Array(other);
            }
            return *this;
        }
        Array(Array&& other) noexcept { swap(other); }
        Array& operator=(Array&& other) noexcept
        {
            Array(std::move(other)).swap(*this);
            return *this;
        }
        // Room for n elements of T, which the caller writes through
        // data<T>() before the array is read: a column of millions of
        // points is then written once, where it stays.
        template <typename T>
        static Array of_size(size_t n)
        {
            static_assert(dtype_of<T>()[0] != '\0', "unsupported element type");
            Array arr;
            arr.m_dtype = dtype_of<T>();
            arr.m_esize = sizeof(T);
            arr.m_size = n;
            arr.m_nbytes = n * sizeof(T);
            if (n) {
                arr.m_bytes.reset(new std::byte[arr.m_nbytes]);
            }
            return arr;
        }
        // The elements as T, to write; throws ValueError when T is not the
        // dtype.
        template <typename T>
        T* data()
        {
            check_type(dtype_of<T>());
            return reinterpret_cast<T*>(m_bytes.get());
        }
        // From raw bytes of a known dtype; throws ValueError when the dtype
        // is unknown or the byte count is not a whole number of elements.
        static Array from_bytes(const std::string& dtype, const std::byte* data, size_t nbytes);

        const std::string& dtype() const { return m_dtype; }
        size_t element_size() const { return m_esize; }
        size_t size_major() const { return m_size; }
        const std::byte* bytes() const { return m_bytes.get(); }
        size_t nbytes() const { return m_nbytes; }
        // The elements' memory, nbytes() long, handed over: the array is
        // left empty. For a consumer that keeps the bytes instead of
        // copying them.
        std::unique_ptr<std::byte[]> take_bytes()
        {
            auto bytes = std::move(m_bytes);
            Array().swap(*this);
            return bytes;
        }

        template <typename T>
        bool is_type() const
        {
            return m_dtype == dtype_of<T>();
        }
        // The elements as T; throws ValueError when T is not the dtype.
        template <typename T>
        std::vector<T> elements() const
        {
            check_type(dtype_of<T>());
            std::vector<T> out(m_size);
            if (m_size) {
                std::memcpy(out.data(), bytes(), m_nbytes);
            }
            return out;
        }
        // Element i as T (with a bounds test); T must be the dtype.
        template <typename T>
        T element(size_t ind) const
        {
            check_type(dtype_of<T>());
            check_index(ind);
            T out;
            std::memcpy(&out, bytes() + ind * sizeof(T), sizeof(T));
            return out;
        }
        template <typename T>
        void set_element(size_t ind, T value)
        {
            check_type(dtype_of<T>());
            check_index(ind);
            std::memcpy(m_bytes.get() + ind * sizeof(T), &value, sizeof(T));
        }

       private:
        void check_type(const char* want) const;
        void check_index(size_t ind) const;
        // A copy of nbytes bytes, the array's own: filled once, never
        // zeroed first.
        void assign(const std::byte* data, size_t nbytes)
        {
            m_nbytes = nbytes;
            if (nbytes) {
                m_bytes.reset(new std::byte[nbytes]);
                std::memcpy(m_bytes.get(), data, nbytes);
            }
        }
        void swap(Array& other) noexcept
        {
            m_dtype.swap(other.m_dtype);
            std::swap(m_esize, other.m_esize);
            std::swap(m_size, other.m_size);
            std::swap(m_nbytes, other.m_nbytes);
            m_bytes.swap(other.m_bytes);
        }

        std::string m_dtype;
        size_t m_esize{0}, m_size{0}, m_nbytes{0};
        std::unique_ptr<std::byte[]> m_bytes;
    };

    class Dataset {
       public:
        using names_t = std::vector<std::string>;

        // Throws ValueError when the name is taken or the length differs
        // from that of the arrays already held.
        void add(const std::string& name, Array array);
        // Null when there is no array of that name.
        const Array* get(const std::string& name) const;
        Array* get(const std::string& name);
        // Rows: the common length of the arrays, 0 when there are none.
        size_t size_major() const;
        // In the order added.
        const names_t& keys() const { return m_names; }
        bool empty() const { return m_names.empty(); }

       private:
        names_t m_names;
        std::map<std::string, Array> m_arrays;
    };

    using DatasetMap = std::map<std::string, Dataset>;

    namespace Tree {
        // The value of a node of a point-cloud tree: its own point clouds.
        class Points {
           public:
            Points() = default;
            explicit Points(DatasetMap pcs)
              : m_pcs(std::move(pcs))
            {
            }
            const DatasetMap& local_pcs() const { return m_pcs; }
            DatasetMap& local_pcs() { return m_pcs; }

           private:
            DatasetMap m_pcs;
        };
        using node_t = NaryTree::Node<Points>;
    }  // namespace Tree

}  // namespace Varnex::PointCloud

#endif
