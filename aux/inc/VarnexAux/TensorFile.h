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

namespace Varnex::Aux {

    class TensorFileWriter {
       public:
        // Truncates the file; throws IOError when it cannot be created.
        explicit TensorFileWriter(const std::string& filename);
        // Finishes, errors swallowed.
        ~TensorFileWriter();

        void write(const ITensorSet& ts);
        // Makes the archive whole, readable as it stands; later writes add
        // to it and the next close makes it whole again. Its cost is that of
        // what was written since the last close, not of the whole archive.
        void close();
        // Makes the archive whole for good and closes the file, without the
        // room that closes keep for later writes; nothing can be written
        // after.
        void finish();
        // The archive's size once finished.
        std::uint64_t size() const;

       private:
        void add(const std::string& name, const std::string& bytes);
        void put_at(std::uint64_t offset, const std::string& bytes);
        std::string trailer(std::uint64_t offset) const;

        std::string m_filename;
        std::fstream m_out;
        // Every member's directory record, in the order of the members.
        std::string m_directory;
        std::uint64_t m_count{0};
        // Where the members end, where the directory begins, and how much
        // of the directory is there (0: none there that holds).
        std::uint64_t m_end{0}, m_directory_offset{0}, m_directory_written{0};
        // Where the stream's next write goes.
        std::uint64_t m_at{0};
        size_t m_nsets{0};
        bool m_closed{false};
    };

    // Every tensor set of a file made by TensorFileWriter, in order. Throws
    // IOError for a file that is not such an archive, naming what is wrong.
    ITensorSet::vector read_tensor_file(const std::string& filename);

}  // namespace Varnex::Aux

#endif
