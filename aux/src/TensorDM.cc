/*
 * Converts point-cloud trees to flat tensor lists and back. On the way out, tree_tensors flattens
 * the tree into parent indices and makes a compact TreeTensor for each dataset and array, all
 * sharing one table of names; a const tree is copied, and a mutable one is emptied as the walk
 * goes on. On the way in, as_pctree indexes the tensors by data path, rebuilds the nodes from the
 * parent list, then attaches the datasets. The position of a node in depth-first order is its
 * number in the paths, which ties the two directions together.
 */
#include "VarnexAux/TensorDM.h"
#include "VarnexAux/SimpleTensor.h"
#include "VarnexUtil/Raise.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

using namespace Varnex;
using PointCloud::Tree::node_t;

// Takes the name from the element type and not from metadata. TreeTensor::type_of is its inverse,
// so a new element type has to be added to both.
std::string Aux::TensorDM::dtype(const ITensor& tensor)
{
    const auto& type = tensor.element_type();
    if (type == typeid(std::int32_t))
        return "i4";
    if (type == typeid(std::int64_t))
        return "i8";
    if (type == typeid(float))
        return "f4";
    if (type == typeid(double))
        return "f8";
    if (type == typeid(std::uint8_t))
        return "u1";
    return "";
}

ITensor::pointer Aux::TensorDM::make_tensor(const std::string& dtype, const ITensor::shape_t& shape,
                                            const std::byte* data, size_t nbytes, Configuration md)
{
    const size_t esize = PointCloud::dtype_size(dtype);
    // An empty shape counts as one element, and a zero dimension gives none, which then requires
    // nbytes to be 0. For "f4" and shape {2, 3} the data must be 24 bytes.
    size_t count = 1;
    for (auto dim : shape) {
        count *= dim;
    }
    if (!esize || count * esize != nbytes) {
        raise<ValueError>("tensor of dtype \"%s\" and %d elements cannot hold %d bytes", dtype,
                          count, nbytes);
    }
    // The bytes are copied once, as they are.
    auto typed = [&](auto tag) -> ITensor::pointer {
        using T = decltype(tag);
        // Moving the metadata out is fine because every branch below returns, so this runs once
        // per call.
        return std::make_shared<SimpleTensor>(typeid(T), sizeof(T), shape, data, std::move(md));
    };
    if (dtype == "i4")
        return typed(std::int32_t{});
    if (dtype == "i8")
        return typed(std::int64_t{});
    if (dtype == "f4")
        return typed(float{});
    if (dtype == "f8")
        return typed(double{});
    // Whatever passed the size check but matched no name above is stored as uint8, so a dtype
    // added to dtype_size needs its own branch here.
    return typed(std::uint8_t{});
}

namespace {

    Configuration meta(const char* datatype, const std::string& datapath)
    {
        Configuration md;
        md["datatype"] = datatype;
        md["datapath"] = datapath;
        return md;
    }

    template <class Node>
    void flatten(Node& node, int parent, std::vector<int>& parents, std::vector<Node*>& nodes)
    {
        // The node's number is the count of nodes before it, taken before its children are
        // visited, so a parent always has a lower number than its children. A root with children A
        // and B, where A has a child C, gives the order root, A, C, B and the parents -1, 0, 1, 0.
        const int self = static_cast<int>(nodes.size());
        parents.push_back(parent);
        nodes.push_back(&node);
        for (const auto& child : node.children()) {
            flatten<Node>(*child, self, parents, nodes);
        }
    }

    // What the tensors of one tree share: its data path and each name of a
    // dataset or array, and each list of a dataset's array names, once.
    struct TreeNames {
        std::string datapath;
        std::vector<std::string> names;
        std::vector<std::vector<std::uint32_t>> lists;
    };

    // Hands out small indices for names and lists of names while the tree is walked, so that
    // tensors can store a few integers where they would otherwise each hold strings.
    class TreeNamesMaker {
       public:
        explicit TreeNamesMaker(const std::string& datapath)
          : m_names(std::make_shared<TreeNames>())
        {
            m_names->datapath = datapath;
        }
        std::uint32_t name(const std::string& text)
        {
            // The current size is the index a new name will get; for a known name emplace changes
            // nothing and the earlier index comes back. Adding "x", "y", "x" returns 0, 1, 0.
            auto [it, added] = m_index.emplace(text, m_names->names.size());
            if (added) {
                m_names->names.push_back(text);
            }
            return it->second;
        }
        std::uint32_t list(const PointCloud::Dataset::names_t& keys)
        {
            std::vector<std::uint32_t> ids;
            for (const auto& key : keys) {
                ids.push_back(name(key));
            }
            // The key is the sequence of name indices, so datasets with the same arrays in the
            // same order share one list, while another order makes a new one.
            auto [it, added] = m_lists.emplace(ids, m_names->lists.size());
            if (added) {
                m_names->lists.push_back(std::move(ids));
            }
            return it->second;
        }
        // Tensors receive this pointer while names are still being added. They must therefore keep
        // indices and not references into the vectors, which may reallocate as they grow.
        const std::shared_ptr<const TreeNames> names() const { return m_names; }

       private:
        std::shared_ptr<TreeNames> m_names;
        std::map<std::string, std::uint32_t> m_index;
        std::map<std::vector<std::uint32_t>, std::uint32_t> m_lists;
    };

    // The tensor of a dataset or an array of a tree. A tree of a million
    // blobs makes tens of millions of them, most of one element: each keeps
    // only its place in the tree, its metadata made when asked for, and an
    // element of up to eight bytes in itself.
    class TreeTensor : public ITensor {
       public:
        // Marks a dataset's tensor in m_array, and metadata chooses its form by it, so no array
        // name may ever be given this index.
        static constexpr std::uint32_t no_array = ~std::uint32_t(0);

        // A dataset's: no elements; its metadata lists its arrays.
        TreeTensor(std::shared_ptr<const TreeNames> names, std::uint32_t node,
                   std::uint32_t dataset, std::uint32_t list)
          : m_names(std::move(names))
          , m_node(node)
          , m_dataset(dataset)
          , m_array(no_array)
          , m_list(list)
        {
        }
        // An array's: a copy of its elements, or, from an array given to
        // be consumed, its own memory, and the array is left empty.
        TreeTensor(std::shared_ptr<const TreeNames> names, std::uint32_t node,
                   std::uint32_t dataset, std::uint32_t array, const PointCloud::Array& arr)
          : TreeTensor(std::move(names), node, dataset, array, arr, nullptr)
        {
        }
        // Inside this constructor arr is an lvalue, so it is passed both as the array to read and
        // as the one to empty.
        TreeTensor(std::shared_ptr<const TreeNames> names, std::uint32_t node,
                   std::uint32_t dataset, std::uint32_t array, PointCloud::Array&& arr)
          : TreeTensor(std::move(names), node, dataset, array, arr, &arr)
        {
        }

        const std::type_info& element_type() const override { return *m_type; }
        size_t element_size() const override { return m_esize; }
        // Always one dimension, worked out from the byte count: 24 bytes of "f8" give {3}. A
        // dataset's tensor gives {0}, its element size of 1 keeping the division valid.
        shape_t shape() const override { return {m_nbytes / m_esize}; }
        const std::byte* data() const override
        {
            // Up to eight bytes lie inside the tensor object itself, so the pointer is good only
            // as long as the tensor lives. Without elements it is null.
            return m_heap ? m_heap.get() : m_nbytes ? m_small : nullptr;
        }
        size_t size() const override { return m_nbytes; }
        Configuration metadata() const override
        {
            // Builds a new object on every call, so callers reading several keys do better to keep
            // the result. With data path "pct", node 2, dataset "scalar" and array "charge", the
            // path is "pct/2/scalar/charge".
            const auto& names = m_names->names;
            const std::string path =
                m_names->datapath + "/" + std::to_string(m_node) + "/" + names[m_dataset];
            if (m_array == no_array) {
                Configuration md = meta("pcdataset", path);
                md["arrays"] = Configuration(Json::arrayValue);
                for (std::uint32_t name : m_names->lists[m_list]) {
                    md["arrays"].append(names[name]);
                }
                return md;
            }
            Configuration md = meta("pcarray", path + "/" + names[m_array]);
            md["dtype"] = Aux::TensorDM::dtype(*this);
            return md;
        }

       private:
        // Shared by both array constructors. When consumed is set it points to the same array as
        // arr, so type, element size and byte count are read in the initializer list, before the
        // body takes the memory away.
        TreeTensor(std::shared_ptr<const TreeNames> names, std::uint32_t node,
                   std::uint32_t dataset, std::uint32_t array, const PointCloud::Array& arr,
                   PointCloud::Array* consumed)
          : m_names(std::move(names))
          , m_node(node)
          , m_dataset(dataset)
          , m_array(array)
          , m_type(&type_of(arr.dtype()))
          , m_esize(static_cast<std::uint8_t>(arr.element_size()))
          , m_nbytes(arr.nbytes())
        {
            // The limit is eight bytes: one double or two int32 values stay inside the object,
            // while three floats, at 12 bytes, go to the heap.
            if (m_nbytes > sizeof m_small && consumed) {
                m_heap = consumed->take_bytes();
            }
            else if (m_nbytes > sizeof m_small) {
                m_heap.reset(new std::byte[m_nbytes]);
                std::memcpy(m_heap.get(), arr.bytes(), m_nbytes);
            }
            else if (m_nbytes) {
                std::memcpy(m_small, arr.bytes(), m_nbytes);
            }
            // Runs for small arrays too, whose bytes were copied, so a consumed array ends up
            // empty whichever way its elements went.
            if (consumed) {
                *consumed = PointCloud::Array();
            }
        }

        static const std::type_info& type_of(const std::string& dtype)
        {
            if (dtype == "i4")
                return typeid(std::int32_t);
            if (dtype == "i8")
                return typeid(std::int64_t);
            if (dtype == "f4")
                return typeid(float);
            if (dtype == "f8")
                return typeid(double);
            if (dtype == "u1")
                return typeid(std::uint8_t);
            // Raised while the tensors are being made, so in the consuming case the tree may
            // already be partly emptied.
            raise<ValueError>("point-cloud array of unknown dtype \"%s\"", dtype);
        }

        std::shared_ptr<const TreeNames> m_names;
        std::uint32_t m_node, m_dataset, m_array, m_list{0};
        const std::type_info* m_type{&typeid(std::uint8_t)};
        std::uint8_t m_esize{1};
        size_t m_nbytes{0};
        std::unique_ptr<std::byte[]> m_heap;
        // The alignment lets callers read the bytes in place as a double or int64 through data().
        alignas(8) std::byte m_small[8];
    };

    // The tensors of the tree in their order. A tree given to change is
    // consumed: each node's point clouds are freed once they are tensors, so
    // that a large tree and its tensors are not held whole side by side.
    template <class Node>
    ITensor::vector tree_tensors(Node& root, const std::string& datapath)
    {
        // The whole tree is flattened before any tensor is made. The node pointers stay good
        // afterwards because the loop changes only the nodes' point clouds, never the tree's
        // structure.
        std::vector<int> parents;
        std::vector<Node*> nodes;
        flatten(root, -1, parents, nodes);

        TreeNamesMaker maker(datapath);
        ITensor::vector out;
        out.push_back(std::make_shared<Aux::SimpleTensor>(
            ITensor::shape_t{parents.size()}, parents.data(), meta("pctree", datapath)));
        for (size_t ind = 0; ind < nodes.size(); ++ind) {
            const auto node = static_cast<std::uint32_t>(ind);
            auto& pcs = nodes[ind]->value.local_pcs();
            for (auto& [name, ds] : pcs) {
                const std::uint32_t dsname = maker.name(name);
                // The dataset's tensor goes out before its arrays are touched, with its list of
                // names taken from the same keys() the loop below follows.
                out.push_back(std::make_shared<TreeTensor>(maker.names(), node, dsname,
                                                           maker.list(ds.keys())));
                for (const auto& aname : ds.keys()) {
                    // The name comes from the dataset's own keys, so the result is used without a
                    // null test. Consuming an array leaves an empty one in its place, and the set
                    // of keys stays as it was.
                    auto* arr = ds.get(aname);
                    // An array of a tree given to change, millions of points
                    // at the root, is not copied: its memory moves into the
                    // tensor.
                    if constexpr (std::is_const_v<Node>) {
                        out.push_back(std::make_shared<TreeTensor>(maker.names(), node, dsname,
                                                                   maker.name(aname), *arr));
                    }
                    else {
                        out.push_back(std::make_shared<TreeTensor>(
                            maker.names(), node, dsname, maker.name(aname), std::move(*arr)));
                    }
                }
            }
            // By now each array of the node has been moved or copied out. The swap hands the map
            // to a temporary that is destroyed at the end of the statement, before the next node
            // is begun.
            if constexpr (!std::is_const_v<Node>) {
                PointCloud::DatasetMap().swap(pcs);
            }
        }
        return out;
    }

}  // namespace

ITensor::vector Aux::TensorDM::as_tensors(const node_t& root, const std::string& datapath)
{
    // The const reference makes Node a const type, which selects the copying branch and leaves the
    // tree unchanged.
    return tree_tensors(root, datapath);
}

ITensor::vector Aux::TensorDM::as_tensors(std::unique_ptr<node_t> root, const std::string& datapath)
{
    // Here Node is not const, so the tree is consumed. The pointer must not be null, and the bare
    // nodes are freed when it goes out of scope on return.
    return tree_tensors(*root, datapath);
}

ITensorSet::pointer Aux::TensorDM::as_tensorset(ITensor::vector tensors, int ident,
                                                const Configuration& md)
{
    return std::make_shared<SimpleTensorSet>(
        ident, md, std::make_shared<const ITensor::vector>(std::move(tensors)));
}

std::unique_ptr<node_t> Aux::TensorDM::as_pctree(const ITensor::vector& tensors,
                                                 const std::string& datapath)
{
    // JsonCpp reads a missing key as null and null as an empty string, so a tensor without these
    // keys is simply passed over and does not throw.
    auto datatype_of = [](const ITensor& t) { return t.metadata()["datatype"].asString(); };
    std::map<std::string, const ITensor*> bypath;
    const ITensor* tree = nullptr;
    for (const auto& t : tensors) {
        if (!t) {
            continue;
        }
        const std::string path = t->metadata()["datapath"].asString();
        // If two tensors have the same path the later one is kept in the map, whereas the tree
        // itself is the first match.
        bypath[path] = t.get();
        if (!tree && datatype_of(*t) == "pctree" && (datapath.empty() || path == datapath)) {
            tree = t.get();
        }
    }
    if (!tree) {
        raise<ValueError>("no point-cloud tree at data path \"%s\"", datapath);
    }
    // Read back from the tree because datapath may be empty, in which case the prefix below could
    // not be formed from it.
    const std::string root_path = tree->metadata()["datapath"].asString();
    if (dtype(*tree) != "i4" || tree->shape().size() != 1 || tree->shape()[0] == 0) {
        raise<ValueError>("point-cloud tree at \"%s\" is not a list of int32 parents", root_path);
    }
    const size_t nnodes = tree->shape()[0];
    std::vector<std::int32_t> parents(nnodes);
    std::memcpy(parents.data(), tree->data(), nnodes * sizeof(std::int32_t));

    // Depth-first order puts every parent before its children.
    auto root = std::make_unique<node_t>();
    std::vector<node_t*> nodes{root.get()};
    for (size_t ind = 1; ind < nnodes; ++ind) {
        const int parent = parents[ind];
        // This check guarantees that nodes[parent] already exists. The parents -1, 0, 1, 0 pass; a
        // node 2 whose parent is 2 or 3 is refused.
        if (parent < 0 || static_cast<size_t>(parent) >= ind) {
            raise<ValueError>("point-cloud tree at \"%s\": node %d has parent %d", root_path, ind,
                              parent);
        }
        nodes.push_back(nodes[parent]->insert());
    }
    if (parents[0] != -1) {
        raise<ValueError>("point-cloud tree at \"%s\": the first node is not the root", root_path);
    }

    // The closing slash keeps a tree at "pct" from picking up the datasets of one at "pct2".
    const std::string prefix = root_path + "/";
    // The map goes in text order, so node 10 comes before node 2; that does no harm, as each path
    // names its own node.
    for (const auto& [path, t] : bypath) {
        if (datatype_of(*t) != "pcdataset" || path.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string rest = path.substr(prefix.size());
        const size_t slash = rest.find('/');
        size_t ind = 0;
        try {
            ind = std::stoul(rest.substr(0, slash));
        }
        catch (const std::exception&) {
            // A node part that is not a number, or is too large for one, becomes an index just out
            // of range, so the check below reports it with the others.
            ind = nnodes;
        }
        if (slash == std::string::npos || ind >= nnodes) {
            raise<ValueError>("point-cloud dataset at \"%s\" names no node of the tree", path);
        }
        PointCloud::Dataset ds;
        // metadata() returns by value, so the object needs a name to outlive the loop over its
        // "arrays". A dataset lacking that key comes out with no arrays.
        const Configuration md = t->metadata();
        for (const auto& jname : md["arrays"]) {
            const std::string apath = path + "/" + jname.asString();
            auto it = bypath.find(apath);
            if (it == bypath.end() || datatype_of(*it->second) != "pcarray") {
                raise<ValueError>("point-cloud array \"%s\" is missing", apath);
            }
            const ITensor& at = *it->second;
            // Elements are rebuilt from the tensor's own type and byte count; the "dtype" in its
            // metadata and its shape are not consulted. Arrays are added in the order listed,
            // which restores the dataset's original order.
            ds.add(jname.asString(),
                   PointCloud::Array::from_bytes(dtype(at), at.data(), at.size()));
        }
        // Only the first slash splits node from name, so "12/a/b" sets dataset "a/b" on node 12.
        nodes[ind]->value.local_pcs()[rest.substr(slash + 1)] = std::move(ds);
    }
    return root;
}
