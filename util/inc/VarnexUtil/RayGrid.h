#ifndef VARNEX_UTIL_RAYGRID_H
#define VARNEX_UTIL_RAYGRID_H

#include <utility>
#include <vector>

namespace Varnex::RayGrid {

    // A run of wires [bounds.first, bounds.second) of one layer.
    struct Strip {
        int layer{0};
        std::pair<int, int> bounds{0, 0};
    };

    // The shape of a blob: one strip per layer.
    class Blob {
       public:
        using strips_t = std::vector<Strip>;
        void add(const Strip& strip) { m_strips.push_back(strip); }
        const strips_t& strips() const { return m_strips; }

       private:
        strips_t m_strips;
    };

}  // namespace Varnex::RayGrid

#endif
