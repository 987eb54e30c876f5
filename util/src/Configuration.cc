#include "VarnexUtil/Configuration.h"
#include "VarnexUtil/Raise.h"
#include "VarnexUtil/String.h"

#include <memory>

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

Varnex::Configuration Varnex::update(const Configuration& a, const Configuration& b)
{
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

std::string Varnex::compact_text(const Configuration& value)
{
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    return Json::writeString(compact, value);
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
