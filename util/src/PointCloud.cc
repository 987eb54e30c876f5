/*
 * Backs the typed arrays with run-time checks: a dtype string sets the element size, typed access
 * must match that string, and a dataset accepts only new names and equal lengths.
 */
#include "VarnexUtil/PointCloud.h"
#include "VarnexUtil/Raise.h"

using namespace Varnex;
using namespace Varnex::PointCloud;

size_t PointCloud::dtype_size(const std::string& dtype)
{
    if (dtype == "i4" || dtype == "f4")
        return 4;
    if (dtype == "i8" || dtype == "f8")
        return 8;
    if (dtype == "u1")
        return 1;
    return 0;
}

Array Array::from_bytes(const std::string& dtype, const std::byte* data, size_t nbytes)
{
    const size_t esize = dtype_size(dtype);
    // Size 0 must stop here, as the steps below divide by it.
    if (!esize) {
        raise<ValueError>("PointCloud: unknown dtype \"%s\"", dtype);
    }
    // Ten bytes of "i4" leave 2 over and fail; twelve make three elements.
    if (nbytes % esize) {
        raise<ValueError>("PointCloud: %d bytes are not a whole number of \"%s\" elements", nbytes,
                          dtype);
    }
    Array arr;
    arr.m_dtype = dtype;
    arr.m_esize = esize;
    arr.m_size = nbytes / esize;
    arr.assign(data, nbytes);
    return arr;
}

void Array::check_type(const char* want) const
{
    // Equal width is not enough: "f4" read as "i4" fails though both take 4 bytes.
    if (m_dtype != want) {
        raise<ValueError>("PointCloud: array of dtype \"%s\" read as \"%s\"", m_dtype, want);
    }
}

void Array::check_index(size_t ind) const
{
    if (ind >= m_size) {
        raise<IndexError>("PointCloud: element %d of an array of %d", ind, m_size);
    }
}

void Dataset::add(const std::string& name, Array array)
{
    if (m_arrays.count(name)) {
        raise<ValueError>("PointCloud: dataset already has an array \"%s\"", name);
    }
    // The first array sets the length, even 0; a refused one leaves the dataset unchanged.
    if (!m_names.empty() && array.size_major() != size_major()) {
        raise<ValueError>("PointCloud: array \"%s\" has %d elements, the dataset has %d rows", name,
                          array.size_major(), size_major());
    }
    m_names.push_back(name);
    m_arrays.emplace(name, std::move(array));
}

const Array* Dataset::get(const std::string& name) const
{
    auto it = m_arrays.find(name);
    // Map nodes stay put, so the pointer survives later add() calls.
    return it == m_arrays.end() ? nullptr : &it->second;
}

Array* Dataset::get(const std::string& name)
{
    auto it = m_arrays.find(name);
    return it == m_arrays.end() ? nullptr : &it->second;
}

size_t Dataset::size_major() const
{
    // add() keeps the lengths equal, so the first array speaks for all.
    return m_names.empty() ? 0 : m_arrays.at(m_names.front()).size_major();
}
