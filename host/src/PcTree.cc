/*
 * Prints the point-cloud trees of a tensor file, either as a short count or as full JSON.
 * pctree_command reads all the tensor sets, then hands them to print_json or print_summary. Both
 * find the tree's datapath with pctree_path, rebuild the tree from the set's tensors and walk it
 * recursively from the root, through print_node or count_rows. A set without a tree still gets its
 * line in either form.
 */
#include "Commands.h"

#include "VarnexAux/TensorDM.h"
#include "VarnexAux/TensorFile.h"

#include <json/json.h>

#include <charconv>
#include <cmath>
#include <iostream>
#include <map>
#include <string_view>

using namespace Varnex;

namespace {

    std::string json_string(const std::string& text)
    {
        // Empty indentation keeps jsoncpp's output on one line, and line breaks inside the text
        // are escaped, so print_json can hold to one object a line.
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return Json::writeString(b, Json::Value(text));
    }

    template <typename T>
    void print_values(std::ostream& out, const PointCloud::Array& arr)
    {
        out << "[";
        const auto values = arr.elements<T>();
        for (size_t ind = 0; ind < values.size(); ++ind) {
            out << (ind ? ", " : "");
            if constexpr (std::is_floating_point_v<T>) {
                // JSON has no NaN or infinity. The null keeps the element's position, so that
                // arrays of one dataset still line up index by index.
                if (!std::isfinite(values[ind])) {
                    out << "null";
                    continue;
                }
                // The shortest text that reads back as the same value.
                char buf[32];
                const auto res = std::to_chars(buf, buf + sizeof(buf), values[ind]);
                // to_chars writes no terminating zero, so the length comes from res.ptr. The
                // shortest form of a double, sign and exponent included, fits well within 32
                // characters.
                out << std::string_view(buf, res.ptr - buf);
            }
            else {
                // The unary plus promotes a byte to int; without it the stream would write a
                // uint8_t of 65 as the letter A.
                out << +values[ind];
            }
        }
        out << "]";
    }

    // Written by hand so that arrays and children keep their order.
    void print_node(std::ostream& out, const PointCloud::Tree::node_t& node)
    {
        // A leaf with one dataset "3d" holding x = 1, 2 comes out as {"local_pcs": {"3d": {"x":
        // [1, 2]}}, "children": []}. Children nest as objects of the same shape.
        out << "{\"local_pcs\": {";
        bool first = true;
        for (const auto& [name, ds] : node.value.local_pcs()) {
            out << (first ? "" : ", ") << json_string(name) << ": {";
            first = false;
            for (size_t ind = 0; ind < ds.keys().size(); ++ind) {
                const auto& aname = ds.keys()[ind];
                const auto& arr = *ds.get(aname);
                out << (ind ? ", " : "") << json_string(aname) << ": ";
                const auto& dt = arr.dtype();
                if (dt == "i4")
                    print_values<std::int32_t>(out, arr);
                else if (dt == "i8")
                    print_values<std::int64_t>(out, arr);
                else if (dt == "f4")
                    print_values<float>(out, arr);
                else if (dt == "f8")
                    print_values<double>(out, arr);
                else
                    print_values<std::uint8_t>(out, arr);
            }
            out << "}";
        }
        out << "}, \"children\": [";
        for (size_t ind = 0; ind < node.children().size(); ++ind) {
            out << (ind ? ", " : "");
            print_node(out, *node.children()[ind]);
        }
        out << "]}";
    }

    std::string pctree_path(const ITensor::vector& tensors)
    {
        // The first tensor marked as a pctree wins, so later trees in the same set are not
        // printed. An empty result means that there is none, and both printers branch on it.
        for (const auto& t : tensors) {
            if (t->metadata()["datatype"].asString() == "pctree") {
                return t->metadata()["datapath"].asString();
            }
        }
        return "";
    }

    // Rows of each dataset name, added up over the nodes of one depth.
    using Rows = std::map<std::string, size_t>;
    void count_rows(const PointCloud::Tree::node_t& node, size_t depth, std::vector<Rows>& rows,
                    std::vector<size_t>& nodes)
    {
        // Depth grows by one per call, so one more slot is enough, and both vectors grow together
        // to stay indexable by the same depth. A root with two clusters of 3 and 1 blobs ends with
        // nodes = {1, 2, 4}.
        if (rows.size() <= depth) {
            rows.resize(depth + 1);
            nodes.resize(depth + 1);
        }
        ++nodes[depth];
        for (const auto& [name, ds] : node.value.local_pcs()) {
            rows[depth][name] += ds.size_major();
        }
        for (const auto& child : node.children()) {
            count_rows(*child, depth + 1, rows, nodes);
        }
    }

    // Per tensor set: its tree's clusters (children of the root), blobs
    // (their children) and the points of each dataset at each depth.
    void print_summary(const ITensorSet::vector& sets)
    {
        const char* const depth_names[] = {"root", "clusters", "blobs"};
        for (const auto& ts : sets) {
            const auto tensors = ts->tensors() ? *ts->tensors() : ITensor::vector{};
            const std::string datapath = pctree_path(tensors);
            std::cout << "tensor set " << ts->ident() << ": "
                      << (datapath.empty() ? "no point-cloud tree" : datapath) << "\n";
            if (datapath.empty()) {
                continue;
            }
            std::vector<Rows> rows;
            std::vector<size_t> nodes;
            // The pointer from as_pctree is a temporary that lives until the end of this
            // statement, which covers the whole walk.
            count_rows(*Aux::TensorDM::as_pctree(tensors, datapath), 0, rows, nodes);
            // A tree of a lone root fills one slot; padding to three makes nodes[1] and nodes[2]
            // below valid and zero. Rows are padded to the same length, and depths without
            // datasets are skipped in the loop.
            nodes.resize(std::max<size_t>(nodes.size(), 3));
            rows.resize(nodes.size());
            std::cout << "  " << nodes[1] << " clusters, " << nodes[2] << " blobs\n";
            for (size_t depth = 0; depth < rows.size(); ++depth) {
                if (rows[depth].empty()) {
                    continue;
                }
                std::cout << "  "
                          << (depth < 3 ? depth_names[depth] : "depth " + std::to_string(depth))
                          << ":";
                for (const auto& [name, n] : rows[depth]) {
                    std::cout << " " << name << " " << n;
                }
                std::cout << "\n";
            }
        }
    }

    // Every tensor set's tree in full, one JSON object a line, so that a
    // reader can take them one at a time.
    void print_json(const ITensorSet::vector& sets)
    {
        for (const auto& set : sets) {
            const auto& ts = *set;
            const auto tensors = ts.tensors() ? *ts.tensors() : ITensor::vector{};
            const std::string datapath = pctree_path(tensors);
            std::cout << "{\"ident\": " << ts.ident()
                      << ", \"datapath\": " << json_string(datapath) << ", \"tree\": ";
            if (datapath.empty()) {
                std::cout << "null";
            }
            else {
                print_node(std::cout, *Aux::TensorDM::as_pctree(tensors, datapath));
            }
            std::cout << "}\n";
        }
    }

}  // namespace

int Varnex::Host::pctree_command(const Cli::Args& args)
{
    // The file operand is read without a check here, so the caller must have made sure that one
    // was given.
    const auto sets = Aux::read_tensor_file(args.operands()[0]);
    if (args.has("json")) {
        print_json(sets);
    }
    else {
        print_summary(sets);
    }
    return 0;
}
