#ifndef VARNEX_IFACE_WIREPLANEID_H
#define VARNEX_IFACE_WIREPLANEID_H

#include <ostream>

namespace Varnex {

    // Names one wire plane: its layer index (0, 1, 2 for U, V, W) within a
    // face of an anode. A channel without a plane has an illegal id.
    class WirePlaneId {
       public:
        explicit WirePlaneId(int index = -1, int face = 0, int apa = 0)
          : m_index(index)
          , m_face(face)
          , m_apa(apa)
        {
        }

        int index() const { return m_index; }
        int face() const { return m_face; }
        int apa() const { return m_apa; }
        bool valid() const { return m_index >= 0 && m_index < 3 && m_face >= 0 && m_apa >= 0; }
        // Unique over the planes of a detector; negative when illegal.
        int ident() const { return valid() ? (m_apa * 2 + m_face) * 3 + m_index : -1; }

        bool operator==(const WirePlaneId& o) const
        {
            return m_index == o.m_index && m_face == o.m_face && m_apa == o.m_apa;
        }
        bool operator!=(const WirePlaneId& o) const { return !(*this == o); }

       private:
        int m_index, m_face, m_apa;
    };

    inline std::ostream& operator<<(std::ostream& os, const WirePlaneId& wpid)
    {
        return os << "[WirePlaneId ident:" << wpid.ident() << " index:" << wpid.index()
                  << " face:" << wpid.face() << " apa:" << wpid.apa() << "]";
    }

}  // namespace Varnex

#endif
