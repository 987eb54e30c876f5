#ifndef VARNEX_ROOT_ROOTFILE_H
#define VARNEX_ROOT_ROOTFILE_H

#include <memory>
#include <string>

class TFile;

namespace Varnex::Root {

    // Open a ROOT file in the given mode ("READ", "RECREATE", "UPDATE", ...).
    // Throws IOError naming the file and the mode when ROOT gives no usable
    // file; a file that failed to open is neither closed nor deleted on disk.
    std::unique_ptr<TFile> open_file(const std::string& name, const std::string& mode);

}  // namespace Varnex::Root

#endif
