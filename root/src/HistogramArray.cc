#include "HistogramArray.h"
#include "TaskPool.h"

#include "VarnexRoot/FileProbe.h"
#include "VarnexRoot/RootFile.h"
#include "VarnexUtil/Raise.h"

#include <RZip.h>
#include <TArrayD.h>
#include <TArrayF.h>
#include <TBranchObject.h>
#include <TBufferFile.h>
#include <TClass.h>
#include <TClonesArray.h>
#include <TFile.h>
#include <TH1D.h>
#include <TH1F.h>
#include <TLeafObject.h>
#include <TStreamerElement.h>
#include <TStreamerInfo.h>
#include <TTree.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

using namespace Varnex;

namespace {

    // Anonymous pages, given back from the front as the reader moves on:
    // memory from the heap could not be given back piece by piece.
    class Pages {
       public:
        explicit Pages(size_t size)
          : m_size(size)
        {
            void* pages =
                ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (pages == MAP_FAILED) {
                throw std::bad_alloc();
            }
            m_data = static_cast<char*>(pages);
        }
        ~Pages() { ::munmap(m_data, m_size); }
        Pages(const Pages&) = delete;
        Pages& operator=(const Pages&) = delete;

        char* data() const { return m_data; }

        // The whole pages before offset go back; they are never read again.
        // A megabyte at a time, so that the calls cost nothing beside the read.
        void release_before(size_t offset)
        {
            const size_t end = std::min(offset, m_size) / page() * page();
            if (end >= m_released + (size_t(1) << 20)) {
                ::madvise(m_data + m_released, end - m_released, MADV_DONTNEED);
                m_released = end;
            }
        }

        // The whole pages within [begin, end) go back. Pages shared with
        // the bytes around stay, so that readers of neighbouring ranges,
        // on other threads, never lose what they still read.
        void release(size_t begin, size_t end) const
        {
            begin = (begin + page() - 1) / page() * page();
            end = std::min(end, m_size) / page() * page();
            if (begin < end) {
                ::madvise(m_data + begin, end - begin, MADV_DONTNEED);
            }
        }

       private:
        static size_t page()
        {
            static const size_t size = ::sysconf(_SC_PAGESIZE);
            return size;
        }

        char* m_data{nullptr};
        size_t m_size{0};
        size_t m_released{0};
    };

    // What a basket's key and header say of it.
    struct BasketHead {
        Int_t nbytes{0}, objlen{0}, keylen{0}, entries{0}, last{0};
    };

    [[noreturn]] void damaged(const std::string& fname, TBranch& branch, const char* what)
    {
        raise<IOError>("ROOT file \"%s\" is damaged: the basket of branch \"%s\" of tree \"%s\" "
                       "%s",
                       fname, branch.GetName(), branch.GetTree()->GetName(), what);
    }

    // A big-endian number of the buffer at its offset, which moves past it;
    // the caller has made sure the buffer holds it. Read by hand: an inline
    // reader of TBufferFile's compiled here would be the copy that ROOT's own
    // libraries call too, as a plug-in's symbols come before theirs.
    template <typename T>
    T take(TBuffer& b)
    {
        static_assert(std::is_integral_v<T> && sizeof(T) <= 4);
        const auto* at = reinterpret_cast<const unsigned char*>(b.Buffer()) + b.Length();
        const auto bits = Root::stored_bits<std::make_unsigned_t<T>>(at);
        b.SetBufferOffset(b.Length() + Int_t(sizeof(T)));
        return static_cast<T>(bits);
    }

    // A TString as ROOT streams it, bounded by end.
    bool read_string(TBuffer& b, Int_t end, std::string& out)
    {
        if (b.Length() + 1 > end) {
            return false;
        }
        const auto small = take<UChar_t>(b);
        Int_t n = small;
        if (small == 255) {
            if (b.Length() + 4 > end) {
                return false;
            }
            n = take<Int_t>(b);
        }
        if (n < 0 || b.Length() + n > end) {
            return false;
        }
        out.assign(b.Buffer() + b.Length(), n);
        b.SetBufferOffset(b.Length() + n);
        return true;
    }

    // The key and the basket header, as TBasket streams them; the caller
    // has read keylen bytes into head.
    bool parse_head(char* head, Int_t keylen, BasketHead& out)
    {
        // Byte count, version, object length, date, key length, cycle and
        // two seeks of 4 bytes at least.
        constexpr Int_t fixed = 4 + 2 + 4 + 4 + 2 + 2 + 8;
        if (keylen < fixed) {
            return false;
        }
        TBufferFile b(TBuffer::kRead, keylen, head, false);
        out.nbytes = take<Int_t>(b);
        auto version = take<Version_t>(b);
        out.objlen = take<Int_t>(b);
        take<UInt_t>(b);  // the date
        const auto klen = take<Short_t>(b);
        take<Short_t>(b);  // the cycle
        // Seek fields are 8 bytes wide in keys of version above 1000.
        b.SetBufferOffset(b.Length() + (version > 1000 ? 16 : 8));
        std::string ignored;
        for (int k = 0; k < 3; ++k) {
            if (!read_string(b, keylen, ignored)) {
                return false;
            }
        }
        // Version, buffer size, entry-offset length (negative: feature
        // bits follow), entries, last byte used, flag.
        if (b.Length() + 19 > keylen) {
            return false;
        }
        version = take<Version_t>(b);
        take<Int_t>(b);  // the buffer size
        const auto nevsize = take<Int_t>(b);
        if (nevsize < 0) {
            take<UChar_t>(b);  // the feature bits
        }
        out.entries = take<Int_t>(b);
        out.last = take<Int_t>(b);
        out.keylen = klen;
        return klen == keylen;
    }

    // The cells of a TH1F or TH1D follow its TH1 base as the count and the
    // values of a TArrayF or TArrayD of the first version; the width of the
    // values when the stored description says just that, 0 otherwise.
    int cell_width(TClass& cls, Version_t version)
    {
        if (&cls != TH1F::Class() && &cls != TH1D::Class()) {
            return 0;
        }
        auto* info = dynamic_cast<TStreamerInfo*>(cls.GetStreamerInfo(version));
        TObjArray* elements = info ? info->GetElements() : nullptr;
        if (!elements || elements->GetEntriesFast() != 2) {
            return 0;
        }
        auto* base = dynamic_cast<TStreamerBase*>(elements->At(0));
        auto* array = dynamic_cast<TStreamerBase*>(elements->At(1));
        if (!base || !array || base->GetClassPointer() != TH1::Class() ||
            array->GetBaseVersion() != 1) {
            return 0;
        }
        const TClass* array_cls = array->GetClassPointer();
        return array_cls == TArrayF::Class() ? 4 : array_cls == TArrayD::Class() ? 8 : 0;
    }

}  // namespace

struct Varnex::Root::HistogramArray::Parsed {
    std::string fname;
    TBranch* branch{nullptr};
    Pages pages;
    TBufferFile buffer;
    // Where the array's record ends, and where it says it ends (0: no count).
    Int_t end{0}, counted_end{0};
    TClass* cls{nullptr};
    Version_t version{0};
    int size{0};
    // Stored member-wise: the histograms without their cells, and where
    // each one's cells lie (-1: none stored).
    std::unique_ptr<TClonesArray> headers;
    int width{0};
    std::vector<Int_t> counts, offsets;

    Parsed(const std::string& name, TBranch& br, size_t length)
      : fname(name)
      , branch(&br)
      , pages(length)
      , buffer(TBuffer::kRead, Int_t(length), pages.data(), false)
    {
    }
    [[noreturn]] void damaged(const char* what) { ::damaged(fname, *branch, what); }
    bool room(Long64_t n) const { return n >= 0 && buffer.Length() + n <= end; }

    bool parse_array();
    void parse_member_wise();
};

namespace {

    // The basket of one entry alone, on disk: the index, or -1.
    int single_entry_basket(TBranch& branch, Long64_t entry)
    {
        const Long64_t* first = branch.GetBasketEntry();
        const int nbaskets = branch.GetWriteBasket();
        for (int ind = 0; ind < nbaskets; ++ind) {
            if (first[ind] <= entry && entry < first[ind + 1]) {
                return first[ind + 1] - first[ind] == 1 && branch.GetBasketSeek(ind) > 0 ? ind : -1;
            }
        }
        return -1;
    }

    // A compressed block of a basket: where it lies in the file, its length
    // there, and where its unzipped bytes go in the basket and how many.
    struct Block {
        Long64_t at{0};
        Int_t in{0}, out{0}, unzipped{0};
    };

    // Unzips the blocks that lie between at and end in the file into out,
    // objlen bytes in all. Each block's header says its sizes, so the blocks
    // are found first and then unzipped side by side on ROOT's task pool,
    // each compressed block in memory of its own; on one thread one block
    // after another through one buffer, so that no more than one compressed
    // block is held beside the unzipped basket.
    void unzip_blocks(TFile& file, TBranch& branch, const std::string& fname, Long64_t at,
                      Long64_t end, unsigned char* out, Int_t objlen)
    {
        // A TFile reads by a seek and a read of its own descriptor.
        std::mutex reading;
        auto read_at = [&](Long64_t pos, unsigned char* into, Int_t len) {
            std::lock_guard<std::mutex> lock(reading);
            if (file.ReadBuffer(reinterpret_cast<char*>(into), pos, len)) {
                damaged(fname, branch, "cannot be read from the file");
            }
        };
        std::vector<Block> blocks;
        for (Int_t done = 0; done < objlen;) {
            unsigned char bhead[9];
            Int_t in = 0, unzipped = 0;
            if (at + 9 > end) {
                damaged(fname, branch, "ends before its compressed blocks do");
            }
            read_at(at, bhead, 9);
            if (R__unzip_header(&in, bhead, &unzipped) != 0 || in <= 9 || at + in > end ||
                unzipped <= 0 || unzipped > objlen - done) {
                damaged(fname, branch, "has a compressed block whose sizes do not fit it");
            }
            blocks.push_back({at, in, done, unzipped});
            done += unzipped;
            at += in;
        }
        const bool side_by_side = Root::pool_width() > 1;
        std::vector<unsigned char> kept;
        Root::on_pool(blocks.size(), [&](size_t k) {
            const Block& blk = blocks[k];
            std::unique_ptr<unsigned char[]> own;
            unsigned char* block = nullptr;
            if (side_by_side) {
                own.reset(new unsigned char[blk.in]);
                block = own.get();
            }
            else {
                kept.resize(std::max(kept.size(), size_t(blk.in)));
                block = kept.data();
            }
            read_at(blk.at, block, blk.in);
            Int_t in = blk.in, space = blk.unzipped, got = 0;
            R__unzip(&in, block, &space, out + blk.out, &got);
            if (got != blk.unzipped) {
                damaged(fname, branch, "has a compressed block that does not unzip");
            }
        });
    }

}  // namespace

std::unique_ptr<Root::HistogramArray> Root::HistogramArray::open(TBranch& branch, Long64_t entry,
                                                                 const std::string& fname)
{
    auto* object_branch = dynamic_cast<TBranchObject*>(&branch);
    auto* leaf = object_branch && branch.GetListOfLeaves()->GetEntriesFast() == 1
                     ? dynamic_cast<TLeafObject*>(branch.GetListOfLeaves()->At(0))
                     : nullptr;
    TFile* file = branch.GetFile();
    if (!leaf || !file || std::strcmp(object_branch->GetClassName(), "TClonesArray") != 0 ||
        branch.GetListOfBranches()->GetEntriesFast() != 0) {
        return nullptr;
    }
    check_baskets(branch, entry, fname);
    const int ind = single_entry_basket(branch, entry);
    if (ind < 0) {
        return nullptr;
    }
    const Long64_t seek = branch.GetBasketSeek(ind);
    const Int_t nbytes = branch.GetBasketBytes()[ind];
    auto read_at = [&](Long64_t at, char* into, Int_t len) {
        if (file->ReadBuffer(into, at, len)) {
            damaged(fname, branch, "cannot be read from the file");
        }
    };
    // The key's length lies at bytes 14 and 15, after its byte count,
    // version, object length and date.
    constexpr Int_t key_prefix = 16;
    if (nbytes < key_prefix) {
        damaged(fname, branch, "is shorter than its key");
    }
    char prefix[key_prefix];
    read_at(seek, prefix, key_prefix);
    const Int_t keylen =
        (static_cast<unsigned char>(prefix[14]) << 8) | static_cast<unsigned char>(prefix[15]);
    std::vector<char> key(std::max(keylen, key_prefix));
    if (keylen <= key_prefix || keylen > nbytes) {
        damaged(fname, branch, "has a key longer than itself");
    }
    read_at(seek, key.data(), keylen);
    BasketHead head;
    if (!parse_head(key.data(), keylen, head) || head.nbytes != nbytes || head.objlen <= 0 ||
        nbytes > keylen + Long64_t(head.objlen) || head.last < keylen ||
        head.last > keylen + Long64_t(head.objlen)) {
        damaged(fname, branch, "has a header that contradicts itself");
    }
    if (head.entries != 1) {
        return nullptr;
    }

    auto parsed = std::make_unique<Parsed>(fname, branch, size_t(keylen) + head.objlen);
    char* data = parsed->pages.data();
    std::copy(key.begin(), key.begin() + keylen, data);
    if (nbytes == keylen + head.objlen) {
        read_at(seek + keylen, data + keylen, head.objlen);
    }
    else {
        unzip_blocks(*file, branch, fname, seek + keylen, seek + nbytes,
                     reinterpret_cast<unsigned char*>(data) + keylen, head.objlen);
    }

    TBufferFile& b = parsed->buffer;
    // Classes of older versions are read by the file's own descriptions.
    b.SetParent(file);
    b.SetBufferOffset(keylen);
    parsed->end = head.last;
    // A leaf of a base-class pointer names the object's class first.
    if (leaf->IsVirtual()) {
        std::string name;
        if (!parsed->room(1)) {
            parsed->damaged("ends before its entry begins");
        }
        const auto n = take<UChar_t>(b);
        if (!parsed->room(n + 1)) {
            parsed->damaged("ends inside its entry's class name");
        }
        name.assign(b.Buffer() + b.Length(), n);
        b.SetBufferOffset(b.Length() + n + 1);
        if (name != "TClonesArray") {
            return nullptr;
        }
    }
    if (!parsed->parse_array()) {
        return nullptr;
    }
    return std::unique_ptr<HistogramArray>(new HistogramArray(std::move(parsed)));
}

// TClonesArray's own header, as its streamer reads it; false for what is
// left to ROOT.
bool Root::HistogramArray::Parsed::parse_array()
{
    TBufferFile& b = buffer;
    if (!room(6 + 10)) {
        damaged("ends inside its array's header");
    }
    UInt_t start = 0, count = 0;
    const Version_t array_version = b.ReadVersion(&start, &count, TClonesArray::Class());
    // Arrays of the first versions are streamed without the parts below.
    if (array_version <= 3) {
        return false;
    }
    counted_end = count ? Int_t(start + count + sizeof(UInt_t)) : 0;
    // The array's TObject part, read by hand: its bits say how the
    // elements are streamed, and a referenced array would enter a table
    // of ROOT's.
    b.ReadVersion();
    take<UInt_t>(b);  // the unique id
    const auto bits = take<UInt_t>(b);
    if (bits & TObject::kIsReferenced) {
        return false;
    }
    std::string name, class_version;
    if (!read_string(b, end, name) || !read_string(b, end, class_version) || !room(8)) {
        damaged("ends inside its array's header");
    }
    Int_t nobjects = take<Int_t>(b);
    take<Int_t>(b);  // the lower bound
    nobjects = std::abs(nobjects);
    const size_t semicolon = class_version.find(';');
    cls = TClass::GetClass(class_version.substr(0, semicolon).c_str());
    if (!cls || !cls->InheritsFrom(TH1::Class())) {
        return false;
    }
    // Every element takes a byte or more.
    if (!room(nobjects)) {
        damaged("holds an array longer than itself");
    }
    size = nobjects;
    if (!(bits & TClonesArray::kBypassStreamer)) {
        return true;
    }
    version = semicolon == std::string::npos
                  ? 0
                  : Version_t(std::atoi(class_version.c_str() + semicolon + 1));
    width = cell_width(*cls, version);
    if (!width) {
        return false;
    }
    parse_member_wise();
    // A fill buffer still holding fills is emptied into the cells by ROOT's
    // reads of a cell, not here.
    for (int k = 0; k < size; ++k) {
        if (static_cast<TH1*>(headers->UncheckedAt(k))->GetBufferLength() > 0) {
            return false;
        }
    }
    return true;
}

// Member-wise, each member of the TH1 base comes for every histogram in
// turn, then the cell counts of all, then each histogram's flag (whether
// cells follow) and cells. ROOT streams the bases; the cells are found here
// and read by the visit.
void Root::HistogramArray::Parsed::parse_member_wise()
{
    TBufferFile& b = buffer;
    auto* info = static_cast<TStreamerInfo*>(cls->GetStreamerInfo(version));
    headers = std::make_unique<TClonesArray>(cls, size);
    try {
        RootErrorWatch watch;
        headers->ExpandCreate(size);
        // The first element of the description: the TH1 base.
        info->ReadBufferClones(b, headers.get(), size, 0, 0);
        watch.check(fname, "branch \"" + std::string(branch->GetName()) + "\"");
    }
    catch (const std::bad_alloc&) {
        damaged("asks for more memory than there is");
    }
    catch (const std::length_error&) {
        damaged("holds an impossible length");
    }
    if (!room(Long64_t(size) * 4)) {
        damaged("ends inside its histograms");
    }
    counts.resize(size);
    b.ReadFastArray(counts.data(), size);
    offsets.assign(size, -1);
    for (int k = 0; k < size; ++k) {
        if (!room(1)) {
            damaged("ends inside its histograms' cells");
        }
        const auto stored = take<Char_t>(b);
        if (!stored || counts[k] <= 0) {
            continue;
        }
        if (!room(Long64_t(counts[k]) * width)) {
            damaged("ends inside its histograms' cells");
        }
        offsets[k] = b.Length();
        b.SetBufferOffset(b.Length() + counts[k] * width);
    }
    if (counted_end && b.Length() != counted_end) {
        damaged("holds an array whose length is not what it counts");
    }
}

void Root::HistogramArray::visit(
    const std::function<void(int, const TH1&, const ArrayCells&)>& visit)
{
    Parsed& p = *m_parsed;
    TBufferFile& b = p.buffer;
    if (p.headers) {
        // Runs of histograms of about a megabyte of cells each, visited
        // side by side on ROOT's task pool when it has threads. A run gives
        // back the pages between the end of the cells of the run before it
        // and the end of its own.
        std::vector<int> first{0};
        std::vector<size_t> ends;
        size_t run_bytes = 0, cells_end = 0;
        for (int k = 0; k < p.size; ++k) {
            if (p.offsets[k] >= 0) {
                run_bytes += size_t(p.counts[k]) * p.width;
                cells_end = size_t(p.offsets[k]) + size_t(p.counts[k]) * p.width;
            }
            if (run_bytes >= (size_t(1) << 20) || k == p.size - 1) {
                first.push_back(k + 1);
                ends.push_back(cells_end);
                run_bytes = 0;
            }
        }
        Root::on_pool(ends.size(), [&](size_t run) {
            for (int k = first[run]; k < first[run + 1]; ++k) {
                const auto* hist = static_cast<const TH1*>(p.headers->UncheckedAt(k));
                ArrayCells cells{nullptr, p.width, 0};
                if (p.offsets[k] >= 0) {
                    cells.bytes = reinterpret_cast<const unsigned char*>(b.Buffer()) + p.offsets[k];
                    cells.count = p.counts[k];
                }
                visit(k, *hist, cells);
            }
            p.pages.release(run ? ends[run - 1] : 0, ends[run]);
        });
        return;
    }
    // Stored object after object, each behind a byte saying whether the slot
    // holds one; each is made, streamed whole and dropped in turn.
    for (int k = 0; k < p.size; ++k) {
        if (!p.room(1)) {
            p.damaged("ends inside its histograms");
        }
        const auto held = take<Char_t>(b);
        if (!held) {
            continue;
        }
        std::unique_ptr<TObject> obj;
        try {
            RootErrorWatch watch;
            obj.reset(static_cast<TObject*>(p.cls->New()));
            obj->Streamer(b);
            watch.check(p.fname, "branch \"" + std::string(p.branch->GetName()) + "\"");
        }
        catch (const std::bad_alloc&) {
            p.damaged("asks for more memory than there is");
        }
        catch (const std::length_error&) {
            p.damaged("holds an impossible length");
        }
        if (b.Length() > p.end) {
            p.damaged("ends inside its histograms");
        }
        visit(k, *dynamic_cast<const TH1*>(obj.get()), ArrayCells{});
        p.pages.release_before(b.Length());
    }
    if (p.counted_end && b.Length() != p.counted_end) {
        p.damaged("holds an array whose length is not what it counts");
    }
}

Root::HistogramArray::HistogramArray(std::unique_ptr<Parsed> parsed)
  : m_parsed(std::move(parsed))
{
}

Root::HistogramArray::~HistogramArray() = default;

int Root::HistogramArray::size() const { return m_parsed->size; }
