#ifndef VARNEX_UTIL_WAVEFORM_H
#define VARNEX_UTIL_WAVEFORM_H

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Varnex::Waveform {

    // A half-open range of ticks [first, second).
    using BinRange = std::pair<int, int>;
    using BinRangeList = std::vector<BinRange>;
    // Channel to its masked tick ranges.
    using ChannelMasks = std::map<int, BinRangeList>;
    // Mask name (e.g. "bad") to its channel masks.
    using ChannelMaskMap = std::map<std::string, ChannelMasks>;

}  // namespace Varnex::Waveform

#endif
