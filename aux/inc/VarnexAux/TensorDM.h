// The tensor data model of point-cloud trees: a tree as a flat list of
// tensors under one data path, and back.
//
// Every tensor's metadata holds "datatype" and "datapath":
//   "pctree"     at DATAPATH: int32, one element per node in depth-first
//                order (the root first), the index of the node's parent
//                (-1 for the root); children follow in their order.
//   "pcdataset"  at DATAPATH/<node>/<name>: no elements; "arrays" lists
//                the dataset's array names in order.
//   "pcarray"    at DATAPATH/<node>/<name>/<array>: the array's elements,
//                one dimension, with "dtype" (numpy style: "i4", "f8", ...).
// Tensors come in that order: the tree, then per node and dataset (by
// name) the dataset followed by its arrays.
#ifndef VARNEX_AUX_TENSORDM_H
#define VARNEX_AUX_TENSORDM_H

#include "VarnexIface/ITensorSet.h"
#include "VarnexUtil/PointCloud.h"

#include <memory>
#include <string>

namespace Varnex::Aux::TensorDM {

    ITensor::vector as_tensors(const PointCloud::Tree::node_t& root, const std::string& datapath);
    // The same, consuming the tree: each node's point clouds are freed as
    // soon as they are tensors.
    ITensor::vector as_tensors(std::unique_ptr<PointCloud::Tree::node_t> root,
                               const std::string& datapath);

    ITensorSet::pointer as_tensorset(ITensor::vector tensors, int ident,
                                     const Configuration& md = Configuration(Json::objectValue));

    // The tree stored at datapath ("" takes the first tree). Throws
    // ValueError naming what is missing or inconsistent.
    std::unique_ptr<PointCloud::Tree::node_t> as_pctree(const ITensor::vector& tensors,
                                                        const std::string& datapath = "");

    // The numpy dtype of a tensor's elements; "" for a type we do not carry.
    std::string dtype(const ITensor& tensor);

    // A tensor holding a copy of the bytes as elements of that dtype.
    ITensor::pointer make_tensor(const std::string& dtype, const ITensor::shape_t& shape,
                                 const std::byte* data, size_t nbytes, Configuration md);

}  // namespace Varnex::Aux::TensorDM

#endif
