#include "VarnexRoot/RootFile.h"
#include "VarnexRoot/FileProbe.h"
#include "VarnexUtil/Raise.h"

#include <RZip.h>
#include <TArrayD.h>
#include <TArrayF.h>
#include <TBasket.h>
#include <TBranch.h>
#include <TBranchElement.h>
#include <TBufferFile.h>
#include <TClass.h>
#include <TDataType.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH2.h>
#include <TKey.h>
#include <TList.h>
#include <TObjArray.h>
#include <TROOT.h>
#include <TStreamerElement.h>
#include <TStreamerInfo.h>
#include <TSystem.h>
#include <TTree.h>
#include <TUrl.h>
#include <TVirtualCollectionProxy.h>
#include <TVirtualMutex.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

using namespace Varnex;

namespace {

    // Big-endian fields of a record read from the file, with every read
    // bounded by the record: a damaged length turns into a failed parse
    // instead of a read past the bytes.
    class Record {
       public:
        explicit Record(std::vector<char> bytes)
          : m_bytes(std::move(bytes))
        {
        }
        bool ok() const { return m_ok; }
        size_t at() const { return m_at; }
        void seek(size_t at) { m_ok = m_ok && at <= m_bytes.size(), m_at = at; }

        std::int64_t number(int width)
        {
            if (!m_ok || size_t(width) > m_bytes.size() - m_at) {
                m_ok = false;
                return 0;
            }
            std::uint64_t value = 0;
            for (int k = 0; k < width; ++k) {
                value = value << 8 | static_cast<unsigned char>(m_bytes[m_at++]);
            }
            // Sign-extend, as the fields are signed.
            const int shift = 64 - 8 * width;
            return static_cast<std::int64_t>(value << shift) >> shift;
        }
        std::string string()
        {
            std::int64_t len = number(1) & 0xff;
            if (len == 255) {
                len = number(4);
            }
            if (!m_ok || len < 0 || size_t(len) > m_bytes.size() - m_at) {
                m_ok = false;
                return {};
            }
            std::string text(m_bytes.data() + m_at, size_t(len));
            m_at += len;
            return text;
        }

       private:
        std::vector<char> m_bytes;
        size_t m_at{0};
        bool m_ok{true};
    };

    struct Key {
        std::int64_t nbytes{0}, objlen{0}, keylen{0};
        std::string classname, name;
    };

    // A key header whose strings overrun its keylen, or whose lengths
    // contradict each other, is one ROOT would stream without bounds: ROOT
    // reads all nbytes of a key into a buffer of keylen + objlen bytes and
    // streams the object from offset keylen.
    bool parse_key(Record& rec, Key& key)
    {
        const size_t start = rec.at();
        key.nbytes = rec.number(4);
        const std::int64_t version = rec.number(2);
        key.objlen = rec.number(4);
        rec.number(4);  // date
        key.keylen = rec.number(2);
        rec.number(2);  // cycle
        const int width = version > 1000 ? 8 : 4;
        rec.number(width);  // seek
        rec.number(width);  // directory
        key.classname = rec.string();
        key.name = rec.string();
        rec.string();  // title
        return rec.ok() && key.keylen > 0 && rec.at() - start <= size_t(key.keylen) &&
               key.nbytes >= key.keylen && key.objlen >= 0 && key.nbytes <= key.keylen + key.objlen;
    }

    // A compressed record is a run of blocks, each a 9-byte header (method,
    // then compressed and uncompressed size, 3 bytes each, low byte first)
    // and its bytes. ROOT allocates the key's object length and unzips block
    // after block into it until that length is reached, trusting every
    // block's sizes: the blocks must lie inside the record and give exactly
    // the object length. head(at) gives the 9 bytes at an offset, or fewer.
    // With sealed, whether every block's method checks a checksum of what it
    // unzips (see Root::sealed) is and-ed into it.
    template <class Head>
    bool blocks_ok(Head&& head, std::int64_t at, std::int64_t end, std::int64_t objlen,
                   bool* sealed = nullptr)
    {
        std::int64_t out = 0;
        while (out < objlen) {
            const std::vector<char> bytes = head(at);
            if (bytes.size() < 9) {
                return false;
            }
            if (sealed) {
                const std::string method(bytes.data(), 2);
                *sealed = *sealed && (method == "ZL" || method == "XZ" || method == "L4");
            }
            auto size = [&](int k) {
                const auto* b = reinterpret_cast<const unsigned char*>(&bytes[k]);
                return std::int64_t(b[0]) | std::int64_t(b[1]) << 8 | std::int64_t(b[2]) << 16;
            };
            const std::int64_t in = size(3), unzipped = size(6);
            if (in <= 0 || unzipped <= 0 || at + 9 + in > end) {
                return false;
            }
            at += 9 + in;
            out += unzipped;
        }
        return out == objlen;
    }

    // Up to n bytes of the file from at, none past end: empty when the file
    // holds none there. A read is a seek and a read of the file's one
    // descriptor: with ROOT's threads on, readers on its task pool take
    // ROOT's lock for it, as its parallel basket reads do.
    std::vector<char> read_bytes(TFile& file, std::int64_t at, std::int64_t n, std::int64_t end)
    {
        std::vector<char> bytes(std::max<std::int64_t>(0, std::min(n, end - at)));
        R__LOCKGUARD(ROOT::IsImplicitMTEnabled() ? gROOTMutex : nullptr);
        if (bytes.empty() || file.ReadBuffer(bytes.data(), at, Int_t(bytes.size()))) {
            bytes.clear();
        }
        return bytes;
    }

    // Bytes that each element of a branch holding a whole std::vector takes
    // at least, and, when those elements are vectors of numbers, what each
    // element of an inner vector takes; zero for a branch of another kind.
    struct Shape {
        int outer{0}, inner{0};
    };

    int number_size(TVirtualCollectionProxy& proxy)
    {
        TDataType* type = TDataType::GetDataType(proxy.GetType());
        return type ? type->Size() : 0;
    }

    Shape vector_shape(TBranch& branch)
    {
        auto* element = dynamic_cast<TBranchElement*>(&branch);
        if (!element || element->GetType() != 0 || element->GetStreamerType() != -1) {
            return {};
        }
        TClass* cls = TClass::GetClass(element->GetClassName());
        TVirtualCollectionProxy* proxy = cls ? cls->GetCollectionProxy() : nullptr;
        if (!proxy || proxy->GetCollectionType() != ROOT::kSTLvector) {
            return {};
        }
        if (TClass* value = proxy->GetValueClass()) {
            // An inner vector holds at least its length.
            TVirtualCollectionProxy* inner = value->GetCollectionProxy();
            if (!inner) {
                return {};
            }
            const bool numbers =
                inner->GetCollectionType() == ROOT::kSTLvector && !inner->GetValueClass();
            return {4, numbers ? number_size(*inner) : 0};
        }
        return {number_size(*proxy), 0};
    }

    // An entry of a whole std::vector starts with a byte count, a version
    // and the length, which ROOT resizes the vector to before it reads the
    // elements: the length must fit in the entry's bytes, or ROOT allocates
    // for elements the file does not hold. So must that of each inner vector
    // of numbers, stored as its length and its elements.
    bool vector_ok(Record& rec, std::int64_t begin, std::int64_t end, Shape shape)
    {
        rec.seek(begin);
        if ((rec.number(4) & 0x40000000) == 0) {
            return rec.ok();
        }
        rec.number(2);  // version
        const std::int64_t len = rec.number(4);
        auto fits = [&](std::int64_t n, int size) {
            return rec.ok() && n >= 0 && n * size <= end - std::int64_t(rec.at());
        };
        if (!fits(len, shape.outer)) {
            return false;
        }
        for (std::int64_t k = 0; shape.inner > 0 && k < len; ++k) {
            const std::int64_t n = rec.number(4);
            if (!fits(n, shape.inner)) {
                return false;
            }
            rec.seek(rec.at() + size_t(n * shape.inner));
        }
        return rec.ok();
    }

    // The entry offsets of an uncompressed basket, which follow its
    // entries, are used by ROOT unchecked: the list must hold one for
    // each entry, and they must lie in order between the header and the
    // list. Compressed ones sealed by a checksum (Root::sealed) are guarded
    // by it; the probe streams the others of trees within its allowance.
    bool offsets_ok(Record& rec, const Key& key, std::int64_t nev, std::int64_t last, Shape shape)
    {
        rec.seek(last);
        const std::int64_t count = rec.number(4);
        const std::int64_t room = (key.nbytes - last - 4) / 4;
        // ROOT skips a list that is empty or longer than its buffer and puts
        // a lone entry right after the header, but leaves the offsets of
        // more entries unset; it indexes past a list that is too short, and
        // crashes.
        if ((count > 0 && count < nev) || ((count <= 0 || count > room) && nev > 1)) {
            return false;
        }
        std::vector<std::int64_t> offsets;
        for (std::int64_t k = 0; k < nev; ++k) {
            offsets.push_back(count > 0 && k < room ? rec.number(4) : key.keylen);
        }
        if (!rec.ok()) {
            return false;
        }
        for (std::int64_t k = 0; k < nev; ++k) {
            const std::int64_t end = k + 1 < nev ? offsets[k + 1] : last;
            if (offsets[k] < key.keylen || offsets[k] > end) {
                return false;
            }
            if (shape.outer > 0 && !vector_ok(rec, offsets[k], end, shape)) {
                return false;
            }
        }
        return true;
    }

    // A basket's own header decides where ROOT reads inside it, and ROOT
    // takes those offsets on trust: they must agree with the branch's
    // record of the basket and stay inside it. The key and that header are
    // read first; the rest of the basket only when it is uncompressed and
    // its entries vary in size, for the entry offsets and vector lengths of
    // all its entries. open says whether it is compressed with no checksum.
    bool basket_ok(TFile& file, TBranch& branch, int ind, bool& open)
    {
        open = false;
        const Long64_t seek = branch.GetBasketSeek(ind);
        const int len = branch.GetBasketBytes()[ind];
        if (seek <= 0) {
            return true;  // kept in memory with the tree
        }
        // ROOT allocates the basket's length and reads that many bytes.
        if (len <= 0 || len > file.GetSize() - seek) {
            return false;
        }
        auto read = [&](Long64_t at, std::int64_t n) {
            return read_bytes(file, at, n, seek + len);
        };
        constexpr int header_room = 512;
        std::vector<char> head = read(seek, header_room);
        Key key;
        {
            Record probe(head);
            if (!parse_key(probe, key) || key.nbytes != len) {
                return false;
            }
        }
        if (key.keylen > std::int64_t(head.size())) {
            head = read(seek, key.keylen);
        }
        Record rec(std::move(head));
        parse_key(rec, key);
        // A version with the byte-count bit set is read by ROOT as a byte
        // count, and every field after it from the wrong place.
        const std::int64_t version = rec.number(2);
        rec.number(4);  // buffer size
        std::int64_t nev_size = rec.number(4);
        // A negative size says that I/O feature bits follow (a tree written
        // with SetIOFeatures). ROOT makes a basket whose bits are zero or
        // have the reserved top bit a zombie, and reads nothing from it.
        if (nev_size < 0) {
            nev_size = -nev_size;
            const std::int64_t bits = rec.number(1);
            if (bits <= 0) {
                return false;
            }
        }
        const std::int64_t nev = rec.number(4);
        const std::int64_t last = rec.number(4);
        // A basket written to a file holds its header only: flag 0, or 80
        // when ROOT is to make the entry offsets on reading instead of
        // reading them from the basket. Any other flag makes ROOT read the
        // header as that of a basket kept in memory, with its buffer inside.
        const std::int64_t flag = rec.number(1);
        const bool made_offsets = flag == 80;
        // The entry after the basket's last: the first of the next basket,
        // or of the write basket, which the tree keeps inside itself when it
        // was saved without its last basket flushed to the file.
        // Both come from the file, and may be any numbers.
        const Long64_t next = branch.GetBasketEntry()[ind + 1];
        const Long64_t first = branch.GetBasketEntry()[ind];
        Long64_t entries = 0;
        const bool counted = !__builtin_sub_overflow(next, first, &entries);
        const bool fixed = branch.GetEntryOffsetLen() == 0;
        const bool header_ok = rec.ok() && rec.at() <= size_t(key.keylen) &&
                               (version & 0x4000) == 0 && (flag == 0 || made_offsets) && counted &&
                               nev >= 0 && nev == entries && last >= key.keylen &&
                               last <= key.keylen + key.objlen && nev_size >= 0 &&
                               (!fixed || nev_size * nev <= key.objlen);
        // ROOT allocates a compressed basket's object length before it unzips.
        const bool compressed = key.nbytes < key.keylen + key.objlen;
        bool sealed = true;
        if (header_ok && compressed &&
            !blocks_ok([&](std::int64_t at) { return read(seek + at, 9); }, key.keylen, key.nbytes,
                       key.objlen, &sealed)) {
            return false;
        }
        // ROOT makes the offsets of a basket that does not store them.
        open = compressed && !sealed && !made_offsets;
        if (!header_ok || fixed || made_offsets || compressed) {
            return header_ok;
        }
        Record whole(read(seek, len));
        return offsets_ok(whole, key, nev, last, vector_shape(branch));
    }

    // A compressed basket with no checksum (see Root::sealed) may unzip
    // into damaged bytes, which ROOT then streams trusting every length in
    // them. Such a basket of whole vectors is unzipped here by ROOT, which
    // keeps it for the read that follows, and its entry offsets and vector
    // lengths are checked as those of an uncompressed basket are.
    bool unzipped_ok(TBranch& branch, int ind)
    {
        const Shape shape = vector_shape(branch);
        if (shape.outer == 0 || branch.GetEntryOffsetLen() == 0) {
            return true;
        }
        TBasket* basket = branch.GetBasket(ind);
        TBuffer* buffer = basket ? basket->GetBufferRef() : nullptr;
        if (!buffer || !basket->GetEntryOffset()) {
            return false;
        }
        const std::int64_t last = basket->GetLast(), size = buffer->BufferSize();
        const std::int64_t keylen = basket->GetKeylen(), nev = basket->GetNevBuf();
        if (last < keylen || last + 4 > size) {
            return false;
        }
        Record rec(std::vector<char>(buffer->Buffer(), buffer->Buffer() + size));
        // ROOT's list of entry offsets is as long as the basket says.
        rec.seek(size_t(last));
        const std::int64_t count = rec.number(4);
        if (!rec.ok() || count < nev || count > (size - last - 4) / 4) {
            return false;
        }
        const Int_t* offsets = basket->GetEntryOffset();
        for (std::int64_t k = 0; k < nev; ++k) {
            const std::int64_t end = k + 1 < nev ? offsets[k + 1] : last;
            if (offsets[k] < keylen || offsets[k] > end || end > last ||
                !vector_ok(rec, offsets[k], end, shape)) {
                return false;
            }
        }
        return true;
    }

    // A check of every entry, made before a fast copy, also has ROOT read
    // each basket once: the copy moves baskets as they are, unread, and a
    // damaged one, which ROOT finds and reports only when it unzips it,
    // would reach the output as if sound.
    bool unzips(TBranch& branch, int ind)
    {
        if (branch.GetBasketSeek(ind) <= 0) {
            return true;  // kept in memory with the tree
        }
        const bool ok = branch.GetBasket(ind) != nullptr;
        // Baskets not written to the file are kept by ROOT even so.
        branch.DropBaskets("all");
        return ok;
    }

    void collect(TObjArray* branches, std::vector<TBranch*>& out)
    {
        for (TObject* obj : *branches) {
            auto* branch = static_cast<TBranch*>(obj);
            out.push_back(branch);
            collect(branch->GetListOfBranches(), out);
        }
    }

}  // namespace

namespace {

    // Why ROOT could not open a local file in a mode, as the system tells
    // it; "" when it cannot tell.
    std::string unopenable_reason(const std::string& name, const std::string& mode)
    {
        if (name.find("://") != std::string::npos) {
            return "";
        }
        struct stat st;
        if (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return "it is a directory";
        }
        const bool reading = mode.empty() || mode == "READ";
        const bool exists = ::access(name.c_str(), F_OK) == 0;
        if (reading || (exists && mode == "UPDATE")) {
            if (::access(name.c_str(), reading ? R_OK : R_OK | W_OK) != 0) {
                return std::strerror(errno);
            }
            return "it is not a ROOT file";
        }
        if (exists) {
            return ::access(name.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
        }
        const auto slash = name.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
        return ::access(dir.c_str(), W_OK | X_OK) == 0 ? "" : std::strerror(errno);
    }

    // TFile::Open first loads every TFile plug-in handler of ROOT's, each a
    // macro run by the interpreter, to find what serves a name: a tenth of
    // a second or more at a process's first open. A plain local path needs
    // none of them; URLs, options, archive members and names to expand
    // still go through it.
    TFile* open_root_file(const std::string& name, const std::string& mode)
    {
        if (name.find_first_of(":?#$~") == std::string::npos) {
            return new TFile(name.c_str(), mode.c_str());
        }
        return TFile::Open(name.c_str(), mode.c_str());
    }

}  // namespace

std::unique_ptr<TFile> Varnex::Root::open_file(const std::string& name, const std::string& given)
{
    // One spelling of the mode in every message.
    std::string mode = given;
    std::transform(mode.begin(), mode.end(), mode.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    if (name.empty()) {
        raise<IOError>("cannot open a ROOT file with an empty name (mode \"%s\")", mode);
    }
    const bool reading = mode == "READ" || mode.empty();
    if (reading) {
        probe_file(name);
    }
    RootErrorWatch watch;
    std::unique_ptr<TFile> file(open_root_file(name, mode));
    if (!file || file->IsZombie()) {
        const std::string why = unopenable_reason(name, mode);
        raise<IOError>("cannot open ROOT file \"%s\" in mode \"%s\"%s", name, mode,
                       why.empty() ? "" : ": " + why);
    }
    if (reading) {
        watch.check(name, "its directory");
    }
    return file;
}

void Varnex::Root::check_record(TKey& key, const std::string& fname)
{
    TFile* file = key.GetFile();
    if (!file) {
        return;
    }
    const Long64_t seek = key.GetSeekKey(), size = file->GetSize();
    const std::int64_t nbytes = key.GetNbytes(), keylen = key.GetKeylen(), objlen = key.GetObjlen();
    if (seek < 0 || nbytes < 0 || seek > size || nbytes > size - seek) {
        raise<IOError>("ROOT file \"%s\" is damaged: its object \"%s\" is cut short by the end "
                       "of the file (%d of its %d bytes are there)",
                       fname, key.GetName(),
                       std::max<Long64_t>(0, size - std::max<Long64_t>(seek, 0)), nbytes);
    }
    auto damaged = [&](const char* what) {
        raise<IOError>("ROOT file \"%s\" is damaged: its object \"%s\" %s", fname, key.GetName(),
                       what);
    };
    // ROOT finds a record by its key in the directory's list, and reads it by
    // the lengths listed there; the record's own header repeats them. A
    // damaged name hides the object, to be taken for an absent one. ROOT 5
    // lists a subdirectory as "TDirectoryFile" with the key length of a
    // record of "TDirectory": of a directory only the name must agree.
    Record rec(read_bytes(*file, seek, std::max<std::int64_t>(keylen, 1), seek + nbytes));
    Key own;
    const bool parsed = parse_key(rec, own);
    const std::string cls = key.GetClassName();
    if (cls == "TDirectoryFile" || cls == "TDirectory") {
        if (!parsed || own.name != key.GetName()) {
            damaged("is listed otherwise than its record says");
        }
        return;
    }
    if (!parsed || own.nbytes != nbytes || own.objlen != objlen || own.keylen != keylen ||
        own.classname != cls || own.name != key.GetName()) {
        damaged("is listed otherwise than its record says");
    }
    // An empty object would be streamed from past the record.
    if (objlen <= 0) {
        damaged("has no bytes of its own");
    }
    // ROOT reads the record into a buffer of keylen + objlen bytes and, when
    // it is compressed, unzips it there block after block, each as large as
    // its header says: the blocks must fit the record and give the object
    // length, or ROOT reads and writes past its buffers.
    if (nbytes < keylen + objlen &&
        !blocks_ok([&](std::int64_t at) { return read_bytes(*file, at, 9, seek + nbytes); },
                   seek + keylen, seek + nbytes, objlen)) {
        damaged("has compressed blocks that do not fit its record");
    }
}

void Varnex::Root::check_baskets(TBranch& branch, Long64_t entry, const std::string& fname)
{
    TFile* file = branch.GetFile();
    if (!file) {
        return;
    }
    std::vector<TBranch*> all{&branch};
    collect(branch.GetListOfBranches(), all);
    for (TBranch* br : all) {
        // A branch switched off is not read at all.
        if (br->TestBit(kDoNotProcess)) {
            continue;
        }
        // The baskets on disk come before the write basket; the entry lists
        // hold one more element, the first entry of the write basket. A
        // branch whose lists are shorter makes ROOT index past them.
        const int nbaskets = br->GetWriteBasket();
        if (nbaskets < 0 || nbaskets >= br->GetMaxBaskets()) {
            raise<IOError>("ROOT file \"%s\" is damaged: branch \"%s\" of tree \"%s\" counts "
                           "%d baskets in lists of %d",
                           fname, br->GetName(), br->GetTree()->GetName(), nbaskets,
                           br->GetMaxBaskets());
        }
        int begin = 0, end = nbaskets;
        if (entry >= 0) {
            // The one basket that holds the entry, if it is on disk.
            const Long64_t* first = br->GetBasketEntry();
            begin = int(std::upper_bound(first, first + nbaskets + 1, entry) - first) - 1;
            end = begin + 1;
            // ROOT reads a basket it holds in memory from there, never from
            // the file again: it was checked when it was read.
            if (begin < 0 || begin >= nbaskets || br->GetListOfBaskets()->UncheckedAt(begin)) {
                continue;
            }
        }
        for (int ind = begin; ind < end; ++ind) {
            bool open = false;
            if (!basket_ok(*file, *br, ind, open) || (entry < 0 && !unzips(*br, ind)) ||
                (entry >= 0 && open && !unzipped_ok(*br, ind))) {
                raise<IOError>("ROOT file \"%s\" is damaged: basket %d of branch \"%s\" of tree "
                               "\"%s\" cannot be read",
                               fname, ind, br->GetName(), br->GetTree()->GetName());
            }
        }
    }
}

namespace {
    template <class Read>
    auto guarded_read(const std::string& fname, Read&& read) -> decltype(read())
    {
        try {
            return read();
        }
        catch (const std::length_error& err) {
            raise<IOError>("ROOT file \"%s\" is damaged: a length read from it is impossible (%s)",
                           fname, err.what());
        }
        catch (const std::bad_alloc&) {
            raise<IOError>("ROOT file \"%s\" is damaged: reading it asked for more memory than "
                           "there is",
                           fname);
        }
    }
}  // namespace

int Varnex::Root::read_entry(TBranch& branch, Long64_t entry, const std::string& fname)
{
    check_baskets(branch, entry, fname);
    RootErrorWatch watch;
    const int nbytes = guarded_read(fname, [&] { return branch.GetEntry(entry); });
    watch.check(fname, "entry " + std::to_string(entry) + " of branch \"" +
                           std::string(branch.GetName()) + "\"");
    return nbytes;
}

int Varnex::Root::read_entry(TTree& tree, Long64_t entry, const std::string& fname)
{
    check_baskets(tree, entry, fname);
    RootErrorWatch watch;
    const int nbytes = guarded_read(fname, [&] { return tree.GetEntry(entry); });
    watch.check(fname, "entry " + std::to_string(entry) + " of tree \"" +
                           std::string(tree.GetName()) + "\"");
    return nbytes;
}

Varnex::Root::EntryBytes Varnex::Root::entry_bytes(TBranch& branch, Long64_t entry,
                                                   const std::string& fname)
{
    check_baskets(branch, entry, fname);
    if (branch.GetListOfBranches()->GetEntriesFast() != 0 || branch.GetEntryOffsetLen() == 0) {
        return {};
    }
    const Long64_t* first = branch.GetBasketEntry();
    const int nbaskets = branch.GetWriteBasket();
    const int ind = int(std::upper_bound(first, first + nbaskets + 1, entry) - first) - 1;
    if (ind < 0 || ind >= nbaskets || branch.GetBasketSeek(ind) <= 0) {
        return {};
    }
    RootErrorWatch watch;
    TBasket* basket = guarded_read(fname, [&] { return branch.GetBasket(ind); });
    watch.check(fname, "entry " + std::to_string(entry) + " of branch \"" +
                           std::string(branch.GetName()) + "\"");
    TBuffer* buffer = basket ? basket->GetBufferRef() : nullptr;
    const Int_t* offsets = basket ? basket->GetEntryOffset() : nullptr;
    if (!buffer || !offsets || basket->GetDisplacement()) {
        return {};
    }
    const Long64_t k = entry - first[ind];
    const Long64_t nev = basket->GetNevBuf(), last = basket->GetLast();
    if (k < 0 || k >= nev || last > buffer->BufferSize()) {
        return {};
    }
    const Long64_t begin = offsets[k], end = k + 1 < nev ? offsets[k + 1] : last;
    if (begin < basket->GetKeylen() || begin > end || end > last) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer->Buffer());
    return {bytes + begin, bytes + end};
}

void Varnex::Root::check_baskets(TTree& tree, Long64_t entry, const std::string& fname)
{
    for (TObject* obj : *tree.GetListOfBranches()) {
        check_baskets(*static_cast<TBranch*>(obj), entry, fname);
    }
}

namespace {

    // Whether a record at seek of these lengths is compressed wholly in
    // blocks whose method checks a checksum (see Root::sealed).
    bool sealed_record(TFile& file, Long64_t seek, std::int64_t nbytes, std::int64_t keylen,
                       std::int64_t objlen)
    {
        bool all = true;
        return seek > 0 && keylen > 0 && nbytes < keylen + objlen &&
               blocks_ok([&](std::int64_t at) { return read_bytes(file, at, 9, seek + nbytes); },
                         seek + keylen, seek + nbytes, objlen, &all) &&
               all;
    }

}  // namespace

bool Varnex::Root::sealed(TKey& key)
{
    TFile* file = key.GetFile();
    return file && sealed_record(*file, key.GetSeekKey(), key.GetNbytes(), key.GetKeylen(),
                                 key.GetObjlen());
}

bool Varnex::Root::sealed(TBranch& branch)
{
    TFile* file = branch.GetFile();
    if (!file) {
        return false;
    }
    std::vector<TBranch*> all{&branch};
    collect(branch.GetListOfBranches(), all);
    for (TBranch* br : all) {
        const int nbaskets = br->GetWriteBasket();
        if (nbaskets < 0 || nbaskets >= br->GetMaxBaskets()) {
            return false;
        }
        for (int ind = 0; ind < nbaskets; ++ind) {
            const Long64_t seek = br->GetBasketSeek(ind);
            const int len = br->GetBasketBytes()[ind];
            if (seek <= 0) {
                continue;  // kept in the tree's own record
            }
            if (len <= 0 || len > file->GetSize() - seek) {
                return false;
            }
            Record rec(read_bytes(*file, seek, 512, seek + len));
            Key key;
            if (!parse_key(rec, key) || key.nbytes != len ||
                !sealed_record(*file, seek, len, key.keylen, key.objlen)) {
                return false;
            }
        }
    }
    return true;
}

TObject* Varnex::Root::get_optional(TDirectory& top, const std::string& path, const TClass* cls,
                                    const std::string& fname)
{
    std::vector<std::string> parts;
    for (size_t at = 0; at <= path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at) {
            parts.push_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    if (parts.empty()) {
        raise<ValueError>("no object named in path \"%s\" of ROOT file \"%s\"", path, fname);
    }
    TDirectory* dir = &top;
    for (size_t k = 0; k < parts.size(); ++k) {
        const char* name = parts[k].c_str();
        // Objects already read stay in the directory's list, as ROOT's own
        // lookup finds them; anything else is there only if its key is.
        TObject* obj = dir->GetList() ? dir->GetList()->FindObject(name) : nullptr;
        const bool inner = k + 1 < parts.size();
        if (obj && inner && !obj->InheritsFrom(TDirectory::Class())) {
            return nullptr;
        }
        if (!obj) {
            TKey* key = dir->FindKey(name);
            if (!key) {
                return nullptr;
            }
            // A path through a tree or another object that is no directory
            // names nothing, as in ROOT's own lookup ("Event" an event tree
            // of another writer): absent, not damaged. A class name that
            // ROOT does not know is read below and judged by what it gives.
            const TClass* kcls = TClass::GetClass(key->GetClassName(), false, true);
            if (inner && kcls && !kcls->InheritsFrom(TDirectory::Class())) {
                return nullptr;
            }
            check_record(*key, fname);
            RootErrorWatch watch;
            obj = guarded_read(fname, [&] { return dir->Get(name); });
            watch.check(fname, "\"" + path + "\"");
            if (!obj) {
                raise<IOError>("ROOT file \"%s\" is damaged: its object \"%s\" cannot be read",
                               fname, path);
            }
        }
        const TClass* want = inner ? TDirectory::Class() : cls;
        if (want && !obj->InheritsFrom(want)) {
            raise<IOError>("ROOT file \"%s\": \"%s\" is a %s, not a %s", fname, path,
                           obj->ClassName(), want->GetName());
        }
        if (k + 1 == parts.size()) {
            return obj;
        }
        dir = static_cast<TDirectory*>(obj);
    }
    return nullptr;
}

namespace {

    // The cells that a histogram's axes give it, flow cells included. ROOT
    // multiplies the counts of bins without a bound: a negative count, or
    // so many bins that the cells overflow ROOT's int, is an IOError.
    long long cells_of_axes(const TH1& hist, const std::string& fname)
    {
        int dim = hist.GetDimension();
        long long want = 1;
        for (const TAxis* axis : {hist.GetXaxis(), hist.GetYaxis(), hist.GetZaxis()}) {
            if (dim-- <= 0) {
                break;
            }
            const int nbins = axis->GetNbins();
            want = nbins < 0 || nbins > INT32_MAX - 2 ? -1 : want * (nbins + 2);
            if (want < 0 || want > INT32_MAX) {
                raise<IOError>(
                    "ROOT file \"%s\" is damaged: histogram \"%s\" has an axis of %d bins", fname,
                    hist.GetName(), nbins);
            }
        }
        return want;
    }

}  // namespace

void Varnex::Root::check_cells(const TH1& hist, const std::string& fname)
{
    const auto* array = dynamic_cast<const TArray*>(&hist);
    check_cells(hist, array ? array->GetSize() : INT32_MAX, fname);
}

void Varnex::Root::check_cells(const TH1& hist, int cells, const std::string& fname)
{
    const long long want = cells_of_axes(hist, fname);
    if (cells < want) {
        raise<IOError>("ROOT file \"%s\" is damaged: histogram \"%s\" holds %d cells for its "
                       "%d bins",
                       fname, hist.GetName(), cells, want);
    }
}

namespace {

    // A new object of a histogram class, and where its histogram part is.
    std::pair<void*, std::unique_ptr<TH1>> new_histogram(TClass& cls, TKey& key,
                                                         const std::string& fname)
    {
        void* made = cls.New();
        if (!made) {
            raise<IOError>("ROOT file \"%s\": \"%s\" is a %s, which ROOT cannot make", fname,
                           key.GetName(), key.GetClassName());
        }
        return {made, std::unique_ptr<TH1>(reinterpret_cast<TH1*>(
                          static_cast<char*>(made) + cls.GetBaseClassOffset(TH1::Class())))};
    }

    // ROOT streams TH2F and TH2D as their TH2 base, then the count and the
    // values of their cell array, with no header of its own.
    // Streams the base alone when the class's description of the stored
    // version says just that, and gives where the values lie; false, with
    // the buffer in any state, for anything else, which ROOT's own streamer
    // then reads and check_cells judges.
    bool stream_base(TBufferFile& buffer, TClass& cls, TH1& hist, size_t length,
                     Varnex::Root::StoredCells& cells, const std::string& fname)
    {
        // Files older than ROOT 2.23 and the first versions of the classes
        // are read by code of their own.
        if (buffer.GetVersionOwner() < 22300) {
            return false;
        }
        UInt_t start = 0, count = 0;
        const Version_t version = buffer.ReadVersion(&start, &count, &cls);
        // The file's descriptions are the class's, by version, once it is open.
        const TObjArray* infos = cls.GetStreamerInfos();
        TVirtualStreamerInfo* info = nullptr;
        if (version == cls.GetClassVersion()) {
            info = cls.GetStreamerInfo();
        }
        else if (version > 2 && infos && version < infos->GetSize()) {
            info = dynamic_cast<TVirtualStreamerInfo*>(infos->At(version));
        }
        TObjArray* elements = info ? info->GetElements() : nullptr;
        if (!elements || elements->GetEntriesFast() != 2) {
            return false;
        }
        auto* base = dynamic_cast<TStreamerBase*>(elements->At(0));
        auto* array = dynamic_cast<TStreamerBase*>(elements->At(1));
        TClass* base_cls = base ? base->GetClassPointer() : nullptr;
        TClass* array_cls = array ? array->GetClassPointer() : nullptr;
        const int width = array_cls == TArrayF::Class() ? 4 : array_cls == TArrayD::Class() ? 8 : 0;
        auto* as_2d = dynamic_cast<TH2*>(&hist);
        if (!width || base_cls != TH2::Class() || !as_2d) {
            return false;
        }
        // Called by its name: a call through the class would reach the
        // whole object's streamer.
        as_2d->TH2::Streamer(buffer);
        // Fills still in the fill buffer are not in the cells yet.
        if (hist.GetBufferLength() > 0) {
            return false;
        }
        // The count, big-endian, read by hand: TBuffer's inline readers
        // would be compiled here, and ROOT's libraries would use this copy.
        // Where damaged byte counts left the buffer is not trusted either.
        const Int_t done = buffer.Length();
        const size_t at = size_t(std::max(done, 0)) + 4;
        if (done < 0 || at > length) {
            return false;
        }
        const auto* count_bytes = reinterpret_cast<const unsigned char*>(buffer.Buffer()) + at - 4;
        const Int_t n = Int_t(Varnex::Root::stored_bits<std::uint32_t>(count_bytes));
        // The caller reads the cells the axes give from the stored array.
        if (n != hist.GetNcells() || n <= 0 || n < cells_of_axes(hist, fname) ||
            at + size_t(n) * width > length) {
            return false;
        }
        buffer.SetBufferOffset(Int_t(at + size_t(n) * width));
        if (buffer.CheckByteCount(start, count, &cls) != 0) {
            return false;
        }
        cells.bytes = reinterpret_cast<const unsigned char*>(buffer.Buffer()) + at;
        cells.width = width;
        return true;
    }

}  // namespace

Varnex::Root::HistogramReader::HistogramReader() = default;
Varnex::Root::HistogramReader::~HistogramReader() = default;

std::unique_ptr<TH1> Varnex::Root::HistogramReader::read(TKey& key, const std::string& fname,
                                                         StoredCells* cells)
{
    RootErrorWatch watch;
    TClass* cls = TClass::GetClass(key.GetClassName());
    TFile* file = key.GetFile();
    if (!cls || !cls->InheritsFrom(TH1::Class()) || !file) {
        raise<IOError>("ROOT file \"%s\": \"%s\" is a %s, not a histogram", fname, key.GetName(),
                       key.GetClassName());
    }
    auto damaged = [&](const char* what) {
        raise<IOError>("ROOT file \"%s\" is damaged: its object \"%s\" %s", fname, key.GetName(),
                       what);
    };
    check_record(key, fname);
    const Int_t keylen = key.GetKeylen(), objlen = key.GetObjlen(), nbytes = key.GetNbytes();
    const Long64_t seek = key.GetSeekKey();
    // The key's bytes come first, as object references inside the record
    // count from the start of the key.
    const size_t length = size_t(keylen) + objlen;
    if (length > m_capacity) {
        m_record.reset();
        m_capacity = 0;
        m_record.reset(guarded_read(fname, [&] { return new char[length]; }));
        m_capacity = length;
    }
    char* record = m_record.get();
    auto read_at = [&](Long64_t at, void* into, Int_t len) {
        // A read is a seek and a read of the file's one descriptor: with
        // ROOT's threads on, readers on its task pool take ROOT's lock for
        // it, as its parallel basket reads do.
        R__LOCKGUARD(ROOT::IsImplicitMTEnabled() ? gROOTMutex : nullptr);
        if (file->ReadBuffer(static_cast<char*>(into), at, len)) {
            damaged("cannot be read from the file");
        }
    };
    if (nbytes == Long64_t(keylen) + objlen) {
        read_at(seek, record, nbytes);
    }
    else {
        // Unzipped block after block, each read on its own, so that no
        // compressed copy of the whole record is held beside it, and none
        // is kept while the caller works on the record.
        std::vector<unsigned char> block;
        read_at(seek, record, keylen);
        Long64_t at = seek + keylen;
        const Long64_t end = seek + nbytes;
        Int_t out = 0;
        while (out < objlen) {
            unsigned char head[9];
            Int_t in = 0, unzipped = 0;
            if (at + 9 > end) {
                damaged("ends before its compressed blocks do");
            }
            read_at(at, head, 9);
            if (R__unzip_header(&in, head, &unzipped) != 0 || in <= 9 || at + in > end ||
                unzipped <= 0 || unzipped > objlen - out) {
                damaged("has a compressed block whose sizes do not fit the record");
            }
            block.resize(std::max(block.size(), size_t(in)));
            std::copy(head, head + 9, block.begin());
            read_at(at + 9, block.data() + 9, in - 9);
            Int_t space = objlen - out, got = 0;
            R__unzip(&in, block.data(), &space,
                     reinterpret_cast<unsigned char*>(record) + keylen + out, &got);
            if (got != unzipped) {
                damaged("has a compressed block that does not unzip");
            }
            out += got;
            at += in;
        }
    }
    // A fresh start on the record: a new buffer over it and a new object,
    // as each read of a key makes them.
    struct Start {
        std::unique_ptr<TBufferFile> buffer;
        std::unique_ptr<TH1> hist;
    };
    auto start = [&] {
        Start at{std::make_unique<TBufferFile>(TBuffer::kRead, Int_t(length), record, false),
                 nullptr};
        // Classes of older versions are read by the file's own descriptions.
        at.buffer->SetParent(file);
        at.buffer->SetBufferOffset(keylen);
        void* made = nullptr;
        std::tie(made, at.hist) = new_histogram(*cls, key, fname);
        if (key.GetVersion() > 1) {
            at.buffer->MapObject(made, cls);
        }
        return at;
    };
    if (cells) {
        *cells = {};
        Start at = start();
        StoredCells found;
        if (guarded_read(fname, [&] {
                return stream_base(*at.buffer, *cls, *at.hist, length, found, fname);
            })) {
            *cells = found;
            at.hist->SetDirectory(nullptr);
            watch.check(fname, "\"" + std::string(key.GetName()) + "\"");
            return std::move(at.hist);
        }
    }
    Start at = start();
    guarded_read(fname, [&] {
        at.hist->Streamer(*at.buffer);
        // ROOT's every read of a cell first empties the fill buffer into
        // the cells; so does this read, once.
        if (at.hist->GetBufferLength() > 0) {
            at.hist->BufferEmpty();
        }
    });
    at.hist->SetDirectory(nullptr);
    watch.check(fname, "\"" + std::string(key.GetName()) + "\"");
    check_cells(*at.hist, fname);
    return std::move(at.hist);
}
