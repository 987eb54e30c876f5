// The output file of one frame's write. A file made afresh ("RECREATE",
// "NEW", "CREATE") is written under a temporary name beside its target and
// takes the target's name only in commit(), so that an interrupted or failed
// write never leaves a file under that name that looks whole, and the file
// that was there stays as it was. "UPDATE" writes into the target itself.
#ifndef VARNEX_ROOT_SRC_OUTPUTFILE_H
#define VARNEX_ROOT_SRC_OUTPUTFILE_H

#include <memory>
#include <string>

class TFile;

namespace Varnex::Root {

    // Throws IOError naming the target and the mode when writing it in that
    // mode would remove what is not a ROOT file: ROOT removes an empty
    // directory of the name and overwrites any file. An empty file or a
    // ROOT file may be replaced.
    void check_replaceable(const std::string& target, const std::string& mode);

    class OutputFile {
       public:
        // Throws IOError naming the target and the mode when the file
        // cannot be opened, and for "NEW" or "CREATE" when it exists.
        OutputFile(const std::string& target, const std::string& mode);
        // Without commit(): the temporary file is removed; a file opened in
        // place is closed as ROOT closes it.
        ~OutputFile();
        OutputFile(const OutputFile&) = delete;
        OutputFile& operator=(const OutputFile&) = delete;

        TFile& file() { return *m_file; }
        // Whether the write replaces what the target held.
        bool replaces() const { return !m_temporary.empty(); }

        // Closes the file and gives it the target's name. Throws IOError
        // when ROOT failed to write it or the name cannot be given.
        void commit();

       private:
        std::string m_target, m_mode, m_temporary;
        std::unique_ptr<TFile> m_file;
    };

}  // namespace Varnex::Root

#endif
