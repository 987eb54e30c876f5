#include "Commands.h"

#include "VarnexAux/TensorDM.h"
#include "VarnexAux/TensorFile.h"

#include <json/json.h>

#include <charconv>
#include <cmath>
#include <iostream>
#include <string_view>

using namespace Varnex;

namespace {

    std::string json_string(const std::string& text)
    {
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
                if (!std::isfinite(values[ind])) {
                    out << "null";
                    continue;
                }
                // The shortest text that reads back as the same value.
                char buf[32];
                const auto res = std::to_chars(buf, buf + sizeof(buf), values[ind]);
                out << std::string_view(buf, res.ptr - buf);
            }
            else {
                out << +values[ind];
            }
        }
        out << "]";
    }

    // Written by hand so that arrays and children keep their order.
    void print_node(std::ostream& out, const PointCloud::Tree::node_t& node)
    {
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

}  // namespace

int Varnex::Host::pctree_command(const Cli::Args& args)
{
    const auto sets = Aux::read_tensor_file(args.operands()[0]);
    std::cout << "[";
    for (size_t ind = 0; ind < sets.size(); ++ind) {
        const auto& ts = *sets[ind];
        const auto tensors = ts.tensors() ? *ts.tensors() : ITensor::vector{};
        std::string datapath;
        for (const auto& t : tensors) {
            if (t->metadata()["datatype"].asString() == "pctree") {
                datapath = t->metadata()["datapath"].asString();
                break;
            }
        }
        std::cout << (ind ? ",\n" : "\n") << "{\"ident\": " << ts.ident()
                  << ", \"datapath\": " << json_string(datapath) << ", \"tree\": ";
        if (datapath.empty()) {
            std::cout << "null";
        }
        else {
            print_node(std::cout, *Aux::TensorDM::as_pctree(tensors, datapath));
        }
        std::cout << "}";
    }
    std::cout << "\n]\n";
    return 0;
}
