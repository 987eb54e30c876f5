/*
 * Builds the channels, wire planes and faces of one anode plane from JSON configuration. A
 * configuration is laid over the default detector, then each face's three channel lists are
 * expanded into channel objects, grouped into planes and joined with a ray grid computed from the
 * face's size and wire angles. Channels are shared between their plane and a lookup map, so the
 * queries by channel ident give the same objects that the planes list. Everything is built in
 * local variables and stored at the end, so a configuration that raises leaves the earlier
 * detector in place.
 */
#include "VarnexHost/AnodePlane.h"

#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"
#include "VarnexUtil/Units.h"

#include <cmath>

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
        Face(int ident, IWirePlane::vector planes, RayGrid::Coordinates coords)
          : m_ident(ident)
          , m_planes(std::move(planes))
          , m_coords(std::move(coords))
        {
        }
        int ident() const override { return m_ident; }
        const IWirePlane::vector& planes() const override { return m_planes; }
        const RayGrid::Coordinates& raygrid() const override { return m_coords; }

       private:
        int m_ident;
        IWirePlane::vector m_planes;
        RayGrid::Coordinates m_coords;
    };

    // The default detector: W wires vertical, U and V at +-60 degrees, all
    // at 3 mm, and a face just tall enough for U's and V's 2400 wires to
    // span it together with W's 3456.
    constexpr double default_pitch = 3 * units::mm;
    // In degrees, in plane order U, V, W. face_geometry converts them to the toolkit's units.
    constexpr double default_angles[3] = {60, -60, 0};
    constexpr double default_width = 3456 * default_pitch;
    // Solves width * cos(60) + height * sin(60) = 2400 pitches for the height. With a width of
    // 10368 mm that is (7200 - 5184) / 0.866, about 2328 mm. It is const and not constexpr because
    // std::cos and std::sin are not portably constant expressions.
    const double default_height =
        (2400 * default_pitch - default_width * std::cos(60 * units::degree)) /
        std::sin(60 * units::degree);

    double as_positive(const Configuration& value, const std::string& where)
    {
        // Written as !(x > 0) so that NaN is refused along with zero and negative numbers.
        if (!value.isNumeric() || !(value.asDouble() > 0)) {
            raise<ValueError>("AnodePlane: %s must be a positive number, got %s", where,
                              compact_text(value));
        }
        return value.asDouble();
    }

    // Bounding layers first, then one layer per plane. A wire at angle a
    // from the vertical (y) towards +z has its pitch direction at a from +z,
    // and its wire 0 at the corner of the face that lies first along it. A
    // face or plane given without geometry has the default detector's.
    RayGrid::Coordinates face_geometry(const Configuration& jface, const std::string& where)
    {
        const double width = as_positive(jface.get("width", default_width), where + " \"width\"");
        const double height =
            as_positive(jface.get("height", default_height), where + " \"height\"");
        // Each bounding layer has the full height or width as its pitch, so one pitch covers the
        // whole face. They take layers 0 and 1, which puts the wire planes at layers 2, 3 and 4;
        // BlobSampler relies on that numbering.
        std::vector<RayGrid::Layer> layers = {{{1, 0}, height, {0, 0}}, {{0, 1}, width, {0, 0}}};
        for (int index = 0; index < 3; ++index) {
            const Configuration& jplane = jface["planes"][index];
            const std::string pwhere = where + " plane " + std::to_string(index);
            const Configuration jangle = jplane.get("angle", default_angles[index]);
            // Strictly inside 90 degrees the cosine is positive, so each pitch direction points
            // towards +z. The origin chosen below depends on that.
            if (!jangle.isNumeric() || std::abs(jangle.asDouble()) >= 90) {
                raise<ValueError>("AnodePlane: %s \"angle\" must be a number of degrees in "
                                  "(-90, 90), got %s",
                                  pwhere, compact_text(jangle));
            }
            const double angle = jangle.asDouble() * units::degree;
            // Points are (y, z). An angle of 60 gives (-0.866, 0.5) and -60 gives (0.866, 0.5).
            const RayGrid::Point pdir{-std::sin(angle), std::cos(angle)};
            layers.push_back(
                {pdir,
                 as_positive(jplane.get("pitch", default_pitch), pwhere + " \"pitch\""),
                 {pdir.y < 0 ? height : 0.0, 0.0}});
        }
        return RayGrid::Coordinates(std::move(layers));
    }

    Configuration range(int first, int last)
    {
        Configuration r(Json::arrayValue);
        r.append(first);
        r.append(last);
        return r;
    }

    int as_int(const Configuration& value, const std::string& where)
    {
        // A real number with a whole value, such as 5.0, is accepted. isInt also rejects whole
        // numbers beyond the range of int, which asInt could not return.
        if (!value.isIntegral() || !value.isInt()) {
            raise<ValueError>("AnodePlane: %s must be an integer, got %s", where,
                              compact_text(value));
        }
        return value.asInt();
    }

    // Channel idents are what readers index dense tables with.
    int as_channel(const Configuration& value, const std::string& where)
    {
        const int ch = as_int(value, where);
        if (ch < 0) {
            raise<ValueError>("AnodePlane: %s must not be negative, got %d", where, ch);
        }
        return ch;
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
                out.push_back(as_channel(entry, where + " entry"));
                continue;
            }
            if (entry.size() != 2) {
                raise<ValueError>("AnodePlane: %s range must be [first, last], got %s", where,
                                  compact_text(entry));
            }
            const int first = as_channel(entry[0], where + " range start");
            const int last = as_channel(entry[1], where + " range end");
            if (last < first) {
                raise<ValueError>("AnodePlane: %s range [%d, %d] ends before it starts", where,
                                  first, last);
            }
            // The counter is a long because an int could not step past a last channel equal to the
            // largest int, where that step would overflow. A range such as [7, 7] gives one
            // channel.
            for (long ch = first; ch <= last; ++ch) {
                out.push_back(static_cast<int>(ch));
            }
        }
        return out;
    }

}  // namespace

// Gives a new object the default detector, so the queries have data before any outside call to
// configure.
Host::AnodePlane::AnodePlane() { configure(default_configuration()); }

Configuration Host::AnodePlane::default_configuration() const
{
    Configuration face;
    face["ident"] = 0;
    face["width"] = default_width;
    face["height"] = default_height;
    // Inclusive bounds, one channel per wire: 2400 for U, 2400 for V and 3456 for W, numbered
    // without gaps from 0 to 8255.
    const int bounds[3][2] = {{0, 2399}, {2400, 4799}, {4800, 8255}};
    for (int index = 0; index < 3; ++index) {
        Configuration plane;
        plane["channels"].append(range(bounds[index][0], bounds[index][1]));
        plane["angle"] = default_angles[index];
        plane["pitch"] = default_pitch;
        face["planes"].append(plane);
    }
    Configuration cfg;
    cfg["ident"] = 0;
    cfg["faces"].append(face);
    return cfg;
}

void Host::AnodePlane::configure(const Configuration& given)
{
    // A partial configuration is enough, as what it leaves out at the top level comes from the
    // defaults.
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
        // A face without an ident takes its position in the list. If the first face is given ident
        // 1 and the second none, both end up as 1 and the check below refuses them.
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
            // The plane's position in the list decides its identity, so the planes must be listed
            // in the order U, V, W.
            const WirePlaneId wpid(index, fid, apa);
            const std::string pwhere = fwhere + " plane " + std::to_string(index) + " \"channels\"";
            IChannel::vector chans;
            for (int ch : channel_list(jplanes[index]["channels"], pwhere)) {
                auto chan = std::make_shared<Channel>(ch, wpid);
                // The map spans all faces, so emplace fails for a channel repeated within a plane,
                // between planes or between faces. This keeps the lookup from channel to plane
                // unambiguous.
                if (!bych.emplace(ch, chan).second) {
                    raise<ValueError>("AnodePlane: channel %d is given twice (again in %s)", ch,
                                      pwhere);
                }
                chans.push_back(chan);
                // Keeps the order of the configuration, which the unordered map does not.
                idents.push_back(ch);
            }
            planes.push_back(std::make_shared<WirePlane>(wpid, std::move(chans)));
        }
        faces.push_back(
            std::make_shared<Face>(fid, std::move(planes), face_geometry(jface, fwhere)));
    }

    // Nothing is stored before this point, after the last check that can raise. The members are
    // replaced together, so they describe the same detector.
    m_ident = apa;
    m_faces = std::move(faces);
    m_channels = std::move(bych);
    m_idents = std::move(idents);
}

WirePlaneId Host::AnodePlane::planeid(int channel) const
{
    auto it = m_channels.find(channel);
    // An unknown channel gives a default-constructed id and does not raise; channel() likewise
    // answers with a null pointer.
    return it == m_channels.end() ? WirePlaneId() : it->second->planeid();
}

IChannel::pointer Host::AnodePlane::channel(int ident) const
{
    auto it = m_channels.find(ident);
    return it == m_channels.end() ? nullptr : it->second;
}
