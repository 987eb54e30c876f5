#include "VarnexAux/TensorDM.h"
#include "VarnexAux/SimpleTensor.h"
#include "VarnexUtil/Raise.h"

#include <cstdint>
#include <map>

using namespace Varnex;
using PointCloud::Tree::node_t;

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
    size_t count = 1;
    for (auto dim : shape) {
        count *= dim;
    }
    if (!esize || count * esize != nbytes) {
        raise<ValueError>("tensor of dtype \"%s\" and %d elements cannot hold %d bytes", dtype,
                          count, nbytes);
    }
    auto typed = [&](auto tag) -> ITensor::pointer {
        using T = decltype(tag);
        std::vector<T> elements(count);
        if (nbytes) {
            std::memcpy(elements.data(), data, nbytes);
        }
        return std::make_shared<SimpleTensor>(shape, elements.data(), std::move(md));
    };
    if (dtype == "i4")
        return typed(std::int32_t{});
    if (dtype == "i8")
        return typed(std::int64_t{});
    if (dtype == "f4")
        return typed(float{});
    if (dtype == "f8")
        return typed(double{});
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

    void flatten(const node_t& node, int parent, std::vector<int>& parents,
                 std::vector<const node_t*>& nodes)
    {
        const int self = static_cast<int>(nodes.size());
        parents.push_back(parent);
        nodes.push_back(&node);
        for (const auto& child : node.children()) {
            flatten(*child, self, parents, nodes);
        }
    }

}  // namespace

ITensor::vector Aux::TensorDM::as_tensors(const node_t& root, const std::string& datapath)
{
    std::vector<int> parents;
    std::vector<const node_t*> nodes;
    flatten(root, -1, parents, nodes);

    ITensor::vector out;
    out.push_back(std::make_shared<SimpleTensor>(ITensor::shape_t{parents.size()}, parents.data(),
                                                 meta("pctree", datapath)));
    for (size_t ind = 0; ind < nodes.size(); ++ind) {
        for (const auto& [name, ds] : nodes[ind]->value.local_pcs()) {
            const std::string dspath = datapath + "/" + std::to_string(ind) + "/" + name;
            Configuration md = meta("pcdataset", dspath);
            md["arrays"] = Configuration(Json::arrayValue);
            for (const auto& aname : ds.keys()) {
                md["arrays"].append(aname);
            }
            const std::uint8_t none = 0;
            out.push_back(std::make_shared<SimpleTensor>(ITensor::shape_t{0}, &none, md));
            for (const auto& aname : ds.keys()) {
                const auto* arr = ds.get(aname);
                Configuration amd = meta("pcarray", dspath + "/" + aname);
                amd["dtype"] = arr->dtype();
                out.push_back(make_tensor(arr->dtype(), {arr->size_major()}, arr->bytes(),
                                          arr->nbytes(), amd));
            }
        }
    }
    return out;
}

ITensorSet::pointer Aux::TensorDM::as_tensorset(const ITensor::vector& tensors, int ident,
                                                const Configuration& md)
{
    return std::make_shared<SimpleTensorSet>(ident, md,
                                             std::make_shared<const ITensor::vector>(tensors));
}

std::unique_ptr<node_t> Aux::TensorDM::as_pctree(const ITensor::vector& tensors,
                                                 const std::string& datapath)
{
    auto datatype_of = [](const ITensor& t) { return t.metadata()["datatype"].asString(); };
    std::map<std::string, const ITensor*> bypath;
    const ITensor* tree = nullptr;
    for (const auto& t : tensors) {
        if (!t) {
            continue;
        }
        const std::string path = t->metadata()["datapath"].asString();
        bypath[path] = t.get();
        if (!tree && datatype_of(*t) == "pctree" && (datapath.empty() || path == datapath)) {
            tree = t.get();
        }
    }
    if (!tree) {
        raise<ValueError>("no point-cloud tree at data path \"%s\"", datapath);
    }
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
        if (parent < 0 || static_cast<size_t>(parent) >= ind) {
            raise<ValueError>("point-cloud tree at \"%s\": node %d has parent %d", root_path, ind,
                              parent);
        }
        nodes.push_back(nodes[parent]->insert());
    }
    if (parents[0] != -1) {
        raise<ValueError>("point-cloud tree at \"%s\": the first node is not the root", root_path);
    }

    const std::string prefix = root_path + "/";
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
            ind = nnodes;
        }
        if (slash == std::string::npos || ind >= nnodes) {
            raise<ValueError>("point-cloud dataset at \"%s\" names no node of the tree", path);
        }
        PointCloud::Dataset ds;
        const Configuration md = t->metadata();
        for (const auto& jname : md["arrays"]) {
            const std::string apath = path + "/" + jname.asString();
            auto it = bypath.find(apath);
            if (it == bypath.end() || datatype_of(*it->second) != "pcarray") {
                raise<ValueError>("point-cloud array \"%s\" is missing", apath);
            }
            const ITensor& at = *it->second;
            ds.add(jname.asString(),
                   PointCloud::Array::from_bytes(dtype(at), at.data(), at.size()));
        }
        nodes[ind]->value.local_pcs()[rest.substr(slash + 1)] = std::move(ds);
    }
    return root;
}
