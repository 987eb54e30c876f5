#include "VarnexHost/AnodePlane.h"

#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"

VARNEX_FACTORY(AnodePlane, Varnex::Host::AnodePlane, Varnex::IAnodePlane, Varnex::IConfigurable)

using namespace Varnex;

namespace {

    class Channel : public IChannel {
       public:
        Channel(int ident, WirePlaneId wpid)
          : m_ident(ident)
          , m_wpid(wpid)
        {
        }
        int ident() const override { return m_ident; }
        WirePlaneId planeid() const override { return m_wpid; }

       private:
        int m_ident;
        WirePlaneId m_wpid;
    };

    class WirePlane : public IWirePlane {
       public:
        WirePlane(WirePlaneId wpid, IChannel::vector chans)
          : m_wpid(wpid)
          , m_channels(std::move(chans))
        {
        }
        WirePlaneId planeid() const override { return m_wpid; }
        const IChannel::vector& channels() const override { return m_channels; }

       private:
        WirePlaneId m_wpid;
        IChannel::vector m_channels;
    };

    class Face : public IAnodeFace {
       public:
        Face(int ident, IWirePlane::vector planes)
          : m_ident(ident)
          , m_planes(std::move(planes))
        {
        }
        int ident() const override { return m_ident; }
        const IWirePlane::vector& planes() const override { return m_planes; }

       private:
        int m_ident;
        IWirePlane::vector m_planes;
    };

    Configuration range(int first, int last)
    {
        Configuration r(Json::arrayValue);
        r.append(first);
        r.append(last);
        return r;
    }

    int as_int(const Configuration& value, const std::string& where)
    {
        if (!value.isIntegral() || !value.isInt()) {
            raise<ValueError>("AnodePlane: %s must be an integer, got %s", where,
                              value.toStyledString());
        }
        return value.asInt();
    }

    // Expand a plane's list of idents and inclusive [first, last] ranges.
    std::vector<int> channel_list(const Configuration& list, const std::string& where)
    {
        if (!list.isArray()) {
            raise<ValueError>("AnodePlane: %s must be a list of channels or [first, last] ranges",
                              where);
        }
        std::vector<int> out;
        for (const auto& entry : list) {
            if (!entry.isArray()) {
                out.push_back(as_int(entry, where + " entry"));
                continue;
            }
            if (entry.size() != 2) {
                raise<ValueError>("AnodePlane: %s range must be [first, last], got %s", where,
                                  entry.toStyledString());
            }
            const int first = as_int(entry[0], where + " range start");
            const int last = as_int(entry[1], where + " range end");
            if (last < first) {
                raise<ValueError>("AnodePlane: %s range [%d, %d] ends before it starts", where,
                                  first, last);
            }
            for (long ch = first; ch <= last; ++ch) {
                out.push_back(static_cast<int>(ch));
            }
        }
        return out;
    }

}  // namespace

Host::AnodePlane::AnodePlane() { configure(default_configuration()); }

Configuration Host::AnodePlane::default_configuration() const
{
    Configuration face;
    face["ident"] = 0;
    const int bounds[3][2] = {{0, 2399}, {2400, 4799}, {4800, 8255}};
    for (const auto& b : bounds) {
        Configuration plane;
        plane["channels"].append(range(b[0], b[1]));
        face["planes"].append(plane);
    }
    Configuration cfg;
    cfg["ident"] = 0;
    cfg["faces"].append(face);
    return cfg;
}

void Host::AnodePlane::configure(const Configuration& given)
{
    const Configuration cfg = update(default_configuration(), given);
    const int apa = as_int(cfg["ident"], "\"ident\"");
    if (apa < 0) {
        raise<ValueError>("AnodePlane: \"ident\" must not be negative, got %d", apa);
    }
    const Configuration& jfaces = cfg["faces"];
    if (!jfaces.isArray() || jfaces.size() < 1 || jfaces.size() > 2) {
        raise<ValueError>("AnodePlane: \"faces\" must be a list of one or two faces");
    }

    IAnodeFace::vector faces;
    std::unordered_map<int, IChannel::pointer> bych;
    std::vector<int> idents;
    for (Json::ArrayIndex iface = 0; iface < jfaces.size(); ++iface) {
        const Configuration& jface = jfaces[iface];
        const std::string fwhere = "face " + std::to_string(iface);
        const int fid = as_int(jface.get("ident", static_cast<int>(iface)), fwhere + " \"ident\"");
        if (fid != 0 && fid != 1) {
            raise<ValueError>("AnodePlane: %s \"ident\" must be 0 or 1, got %d", fwhere, fid);
        }
        for (const auto& other : faces) {
            if (other->ident() == fid) {
                raise<ValueError>("AnodePlane: face ident %d is given twice", fid);
            }
        }
        const Configuration& jplanes = jface["planes"];
        if (!jplanes.isArray() || jplanes.size() != 3) {
            raise<ValueError>("AnodePlane: %s needs \"planes\", a list of three planes (U, V, W)",
                              fwhere);
        }
        IWirePlane::vector planes;
        for (int index = 0; index < 3; ++index) {
            const WirePlaneId wpid(index, fid, apa);
            const std::string pwhere = fwhere + " plane " + std::to_string(index) + " \"channels\"";
            IChannel::vector chans;
            for (int ch : channel_list(jplanes[index]["channels"], pwhere)) {
                auto chan = std::make_shared<Channel>(ch, wpid);
                if (!bych.emplace(ch, chan).second) {
                    raise<ValueError>("AnodePlane: channel %d is given twice (again in %s)", ch,
                                      pwhere);
                }
                chans.push_back(chan);
                idents.push_back(ch);
            }
            planes.push_back(std::make_shared<WirePlane>(wpid, std::move(chans)));
        }
        faces.push_back(std::make_shared<Face>(fid, std::move(planes)));
    }

    m_ident = apa;
    m_faces = std::move(faces);
    m_channels = std::move(bych);
    m_idents = std::move(idents);
}

WirePlaneId Host::AnodePlane::planeid(int channel) const
{
    auto it = m_channels.find(channel);
    return it == m_channels.end() ? WirePlaneId() : it->second->planeid();
}

IChannel::pointer Host::AnodePlane::channel(int ident) const
{
    auto it = m_channels.find(ident);
    return it == m_channels.end() ? nullptr : it->second;
}
