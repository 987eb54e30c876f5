#ifndef VARNEX_ROOT_ROOTFILE_H
#define VARNEX_ROOT_ROOTFILE_H

#include <RtypesCore.h>

#include <cstddef>
#include <memory>
#include <string>

class TBranch;
class TClass;
class TDirectory;
class TFile;
class TH1;
class TKey;
class TObject;
class TTree;

namespace Varnex::Root {

    // Open a ROOT file in the given mode ("READ", "RECREATE", "UPDATE", ...).
    // Throws IOError naming the file and the mode when ROOT gives no usable
    // file; a file that failed to open is neither closed nor deleted on disk.
    // A file opened for reading is first probed (probe_file): its metadata,
    // which ROOT streams trusting every length in it, is read by ROOT in a
    // child process before this one reads any of it.
    std::unique_ptr<TFile> open_file(const std::string& name, const std::string& mode);

    // What the probe leaves to this process is checked here. A check may
    // refuse only what would crash ROOT or our code, make either allocate
    // past the end of the file, or read past what the file holds (and so
    // take objects that are there for absent ones); each says which. What
    // ROOT reads soundly, from whatever writer, passes.

    // A record that runs past the end of the file (a writer killed while
    // writing it) is read by ROOT as far as the file goes, and the object
    // streamed from the rest of its buffer; lengths of a key that do not fit
    // its record, or compressed blocks that do not, make ROOT read and write
    // past the buffer it allocates. Either is an IOError naming the file and
    // the object, before anything is read. Records too large for the probe
    // to read are read by ROOT in this process with this check alone.
    void check_record(TKey& key, const std::string& fname);

    // The same for the baskets that a read of one entry (or, with entry -1,
    // of every entry) of a branch and its sub-branches touches: ROOT takes
    // a basket's header and entry offsets on trust, allocates by them and
    // indexes with them. The probe reads the baskets of small trees only;
    // those of larger ones are read by ROOT in this process.
    void check_baskets(TBranch& branch, Long64_t entry, const std::string& fname);
    void check_baskets(TTree& tree, Long64_t entry, const std::string& fname);

    // Whether every compressed block of a record, or of every basket on
    // disk of a branch and its sub-branches, is of a method whose unzip
    // checks a checksum of all it gives (zlib, LZMA and LZ4 as ROOT writes
    // them): damage to such bytes is an error of ROOT's read, never other
    // bytes streamed as if sound. ZSTD blocks as ROOT writes them carry no
    // checksum, nor do those of ROOT's old method; an uncompressed record
    // or basket is not sealed. Reads the headers alone.
    bool sealed(TKey& key);
    bool sealed(TBranch& branch);

    // Check the baskets of one entry, then read it: the bytes read, as
    // GetEntry gives them. A size that a damaged file makes ROOT ask for
    // beyond reason is an IOError naming the file.
    int read_entry(TBranch& branch, Long64_t entry, const std::string& fname);
    int read_entry(TTree& tree, Long64_t entry, const std::string& fname);

    // The stored bytes of one entry of a branch without sub-branches, in
    // the basket that ROOT reads and unzips for it and keeps until the
    // branch's baskets are dropped: for a reader that takes the values from
    // there instead of having ROOT stream them into objects. The baskets
    // are checked first, and an error of ROOT's read of the basket is an
    // IOError, as in read_entry. Null bytes when the entry is not stored
    // one basket of entries of varying size on disk, or its basket's entry
    // offsets do not fit the basket; the caller then has ROOT read it.
    // An unsigned number of sizeof(Bits) bytes as ROOT stores it, big-endian.
    template <class Bits>
    Bits stored_bits(const unsigned char* bytes)
    {
        Bits bits = 0;
        for (size_t k = 0; k < sizeof(Bits); ++k) {
            bits = Bits(bits << 8 | bytes[k]);
        }
        return bits;
    }

    struct EntryBytes {
        const unsigned char* begin{nullptr};
        const unsigned char* end{nullptr};
    };
    EntryBytes entry_bytes(TBranch& branch, Long64_t entry, const std::string& fname);

    // The object at a path of a directory ("T_bad_ch", "Event/Sim" or
    // "/Event/Sim"), owned by the file: null when the path names nothing
    // there (a path through an object that is no directory names nothing),
    // so that the caller keeps its behaviour for an absent object.
    // An object that is there but that ROOT cannot read, or that is no cls
    // (any class when null), is an IOError naming the file and the path: a
    // damaged record never passes for an absent one.
    TObject* get_optional(TDirectory& dir, const std::string& path, const TClass* cls,
                          const std::string& fname);
    template <class T>
    T* get_optional(TDirectory& dir, const std::string& path, const std::string& fname)
    {
        return static_cast<T*>(get_optional(dir, path, T::Class(), fname));
    }

    // ROOT takes a histogram's bins from its cell array without a bound,
    // and a damaged record can hold fewer cells than the axes give bins.
    // Throws IOError naming the file and the histogram when it does, or
    // when the axes give a negative count or more cells than ROOT counts.
    void check_cells(const TH1& hist, const std::string& fname);
    // The same for a histogram whose cells are stored apart from it.
    void check_cells(const TH1& hist, int cells, const std::string& fname);

    // The cells of a histogram as the file stores them: big-endian values
    // of width bytes (4 for floats, 8 for doubles) in ROOT's cell order,
    // flow cells included. Null bytes: not given.
    struct StoredCells {
        const unsigned char* bytes{nullptr};
        int width{0};
    };

    // Reads histograms of keys as TKey::ReadObj does, through buffers kept
    // from one read to the next. ReadObj takes fresh memory for every record
    // and every compressed copy of it; for a run of histograms of a hundred
    // megabytes each, faulting those pages in costs a fifth of the read.
    // The reader keeps the largest record read so far until it goes.
    class HistogramReader {
       public:
        HistogramReader();
        ~HistogramReader();
        HistogramReader(const HistogramReader&) = delete;
        HistogramReader& operator=(const HistogramReader&) = delete;

        // A new histogram of the key's class, the caller's and in no
        // directory, its fill buffer emptied into its cells as ROOT's reads
        // of a cell do. A key of another class, or one that cannot be read
        // whole, is an IOError naming the file and the key.
        //
        // With cells, a histogram stored as a TH2 base and one array of
        // floats or doubles (TH2F, TH2D) is made without its array,
        // which stays empty, and cells gives the stored array in the
        // reader's buffer until the next read: this spares the copy into
        // the array and the fresh pages it takes. It holds at least the
        // cells the axes give. A histogram stored any other way, or with
        // fills still in its fill buffer, is read whole by ROOT's own
        // streamer and checked by check_cells, and cells is left null.
        std::unique_ptr<TH1> read(TKey& key, const std::string& fname,
                                  StoredCells* cells = nullptr);

       private:
        std::unique_ptr<char[]> m_record;
        size_t m_capacity{0};
    };

}  // namespace Varnex::Root

#endif
