// Tensor-set files: a zip archive (numpy's .npz) of uncompressed members.
//
//   tensorset_<n>_metadata.json           {"ident": I, "metadata": {...}, "ntensors": K}
//   tensorset_<n>_tensor_<m>_metadata.json  the tensor's metadata
//   tensorset_<n>_tensor_<m>.npy          the tensor's elements
//
// n counts the tensor sets of the file from 0, m the tensors of a set. With
// numpy, np.load(file) gives the arrays under the .npy names without the
// suffix, and the JSON members as bytes; Python's zipfile reads them all.
#ifndef VARNEX_AUX_TENSORFILE_H
#define VARNEX_AUX_TENSORFILE_H

#include "VarnexIface/ITensorSet.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace Varnex::Aux {

    class TensorFileWriter {
       public:
        // Truncates the file; throws IOError when it cannot be created.
        explicit TensorFileWriter(const std::string& filename);
        ~TensorFileWriter();

        void write(const ITensorSet& ts);
        // Writes the archive's directory; later writes add to the archive
        // and the next close writes the directory again.
        void close();

       private:
        struct Entry {
            std::string name;
            std::uint32_t crc;
            std::uint64_t size, offset;
        };
        void add(const std::string& name, const std::string& bytes);

        std::string m_filename;
        std::fstream m_out;
        std::vector<Entry> m_entries;
        std::uint64_t m_end{0};
        size_t m_nsets{0};
        bool m_closed{false};
    };

    // Every tensor set of a file made by TensorFileWriter, in order. Throws
    // IOError for a file that is not such an archive, naming what is wrong.
    ITensorSet::vector read_tensor_file(const std::string& filename);

}  // namespace Varnex::Aux

#endif
