/*
 * Looks up, merges, prints and parses JSON configuration values. Look-up and merge work on copies,
 * so the values passed in stay unchanged. The indented printer hands keys, scalars and empty
 * containers to the compact one, so both spell numbers the same way. Text that fails to parse
 * raises an error, while a path that isn't there yields null.
 */
#include "VarnexUtil/Configuration.h"
#include "VarnexUtil/Raise.h"
#include "VarnexUtil/String.h"

#include <cmath>
#include <memory>

// Each part of the path must name a member of an object, so array elements can't be reached. A
// null result can mean a missing key or a stored null.
Varnex::Configuration Varnex::branch(const Configuration& cfg, const std::string& dotpath)
{
    Configuration cur = cfg;
    for (const auto& key : String::split(dotpath, ".")) {
        if (!cur.isObject() || !cur.isMember(key)) {
            return Configuration();
        }
        cur = cur[key];
    }
    return cur;
}

// Members of b win, and objects on both sides merge recursively: {"x":1,"y":{"p":2}} with
// {"y":{"q":3}} gives {"x":1,"y":{"p":2,"q":3}}. Arrays are replaced whole, not joined.
Varnex::Configuration Varnex::update(const Configuration& a, const Configuration& b)
{
    // A null in b can't erase a value of a; it is stored only under a key that a lacks.
    if (b.isNull()) {
        return a;
    }
    if (!a.isObject() || !b.isObject()) {
        return b;
    }
    Configuration out = a;
    for (const auto& key : b.getMemberNames()) {
        out[key] = out.isMember(key) ? update(out[key], b[key]) : b[key];
    }
    return out;
}

// The JSON library writes reals with 17 digits (10.699999999999999 for
// 10.7); messages show them in their shortest exact form.
std::string Varnex::compact_text(const Configuration& value)
{
    if (value.isArray()) {
        std::string out = "[";
        for (Json::ArrayIndex ind = 0; ind < value.size(); ++ind) {
            out += (ind ? "," : "") + compact_text(value[ind]);
        }
        return out + "]";
    }
    if (value.isObject()) {
        std::string out = "{";
        for (const auto& key : value.getMemberNames()) {
            // Keys go through compact_text as string values to be quoted and escaped. Before the
            // first member out holds just "{", so no comma is written.
            out += (out.size() > 1 ? "," : "") + compact_text(Configuration(key)) + ":" +
                   compact_text(value[key]);
        }
        return out + "}";
    }
    // inf and nan skip this branch and are left to the library's writer.
    if (value.type() == Json::realValue && std::isfinite(value.asDouble())) {
        // 3.0 comes back as "3" and becomes "3.0"; "1e+30" has an exponent and stays as it is.
        const std::string text = String::shortest(value.asDouble());
        // Still a real when read back.
        return text.find_first_of(".e") == std::string::npos ? text + ".0" : text;
    }
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    return Json::writeString(compact, value);
}

namespace {

    bool is_filled(const Varnex::Configuration& value)
    {
        return (value.isObject() || value.isArray()) && !value.empty();
    }

    // The JSON library's styled layout: a tab a level, "key" : value, and a
    // filled object or array as a member value starting on a line of its own.
    void write_styled(const Varnex::Configuration& value, const std::string& indent,
                      std::string& out)
    {
        const std::string inner = indent + "\t";
        if (value.isObject() && !value.empty()) {
            out += "{";
            const auto keys = value.getMemberNames();
            for (std::size_t ind = 0; ind < keys.size(); ++ind) {
                const auto& member = value[keys[ind]];
                out += (ind ? ",\n" : "\n") + inner +
                       Varnex::compact_text(Varnex::Configuration(keys[ind])) + " : ";
                // Empty containers stay on the key's line, as in "k" : {}.
                if (is_filled(member)) {
                    out += "\n" + inner;
                }
                write_styled(member, inner, out);
            }
            out += "\n" + indent + "}";
        }
        else if (value.isArray() && !value.empty()) {
            out += "[";
            for (Json::ArrayIndex ind = 0; ind < value.size(); ++ind) {
                out += (ind ? ",\n" : "\n") + inner;
                write_styled(value[ind], inner, out);
            }
            out += "\n" + indent + "]";
        }
        else {
            out += Varnex::compact_text(value);
        }
    }

}  // namespace

std::string Varnex::styled_text(const Configuration& value)
{
    std::string out;
    write_styled(value, "", out);
    return out + "\n";
}

Varnex::Configuration Varnex::parse_json(const std::string& text, const std::string& what)
{
    Configuration value;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errs)) {
        raise<ValueError>("%s is not valid JSON: %s", what, errs);
    }
    return value;
}
