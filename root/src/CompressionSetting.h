// The "compression" setting of the components that write ROOT files.
#ifndef VARNEX_ROOT_SRC_COMPRESSIONSETTING_H
#define VARNEX_ROOT_SRC_COMPRESSIONSETTING_H

#include "VarnexUtil/Configuration.h"

#include <optional>

class TFile;

namespace Varnex::Root {

    // ROOT's setting (100 x algorithm + level, 0 for none) given at key as
    // that integer or as a name with a level ("zstd:1", "none"). Empty
    // when the key is absent or null: ROOT then keeps its own choice, which
    // for a file opened to be updated is the one the file was written with.
    // Raises ValueError naming who, the key and the value for any other.
    std::optional<int> compression_setting(const Configuration& cfg, const char* who,
                                           const char* key = "compression");

    // Before anything is written to file.
    void set_compression(TFile& file, std::optional<int> setting);

}  // namespace Varnex::Root

#endif
