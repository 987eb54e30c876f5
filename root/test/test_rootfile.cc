// Damaged lengths in the header, the key lists and the records are refused
// naming the file, by the probe at open or by the record check before a read,
// and sound files of every kind of record are not. Histograms read
// through reused buffers as ROOT reads them.
#include "DamagedFile.h"
#include "PluginTest.h"

#include "VarnexRoot/RootFile.h"
#include "VarnexUtil/Exceptions.h"

#include <RZip.h>
#include <TBranch.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH1D.h>
#include <TH2D.h>
#include <TH2F.h>
#include <TH2I.h>
#include <TKey.h>
#include <TNamed.h>
#include <TRandom3.h>
#include <TTree.h>

#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

using namespace Varnex;
using namespace Varnex::Root::Test;
using ::testing::HasSubstr;

namespace {

    // A histogram and a tree at the top, a histogram in a subdirectory.
    void write_file(const std::string& fname, int compression = 101, int nbins = 10)
    {
        std::unique_ptr<TFile> file(TFile::Open(fname.c_str(), "RECREATE", "", compression));
        TH1D hist("h", "h", nbins, 0, 1);
        TRandom3 random(5);
        for (int bin = 1; bin <= nbins; ++bin) {
            hist.SetBinContent(bin, random.Uniform());
        }
        hist.SetDirectory(nullptr);
        file->WriteTObject(&hist);
        TTree tree("t", "t");
        int x = 0;
        tree.Branch("x", &x, "x/I");
        for (x = 0; x < 100; ++x) {
            tree.Fill();
        }
        tree.Write();
        TDirectory* sub = file->mkdir("sub");
        sub->WriteTObject(&hist, "hsub");
        file->Close();
    }

    // Offsets of a small file: header fields, the top directory record, the
    // top key list and the listed key of "h" in it.
    struct Layout {
        std::int64_t begin, nbytes_name, seek_keys, listed_h;
    };
    Layout layout_of(const std::string& fname)
    {
        Layout out{};
        out.begin = get_int(fname, 8);
        out.nbytes_name = get_int(fname, 28);
        out.seek_keys = get_int(fname, out.begin + out.nbytes_name + 26);
        std::int64_t at = out.seek_keys + get_int(fname, out.seek_keys + 14, 2) + 4;
        for (;; at += get_int(fname, at + 14, 2)) {
            const std::int64_t names = at + 26 + 1 + get_int(fname, at + 26, 1);
            if (get_int(fname, names, 1) == 1 && get_int(fname, names + 1, 1) == 'h') {
                out.listed_h = at;
                return out;
            }
        }
    }

    struct Damage {
        const char* name;
        // Changes the file, given its layout and size.
        std::function<void(const std::string&, const Layout&, std::int64_t)> damage;
        const char* what;
        int nbins = 10;
    };

    const Damage damages[] = {
        // A length as large as the one that made ROOT read 1.16 GB from a 25 kB file.
        {"StreamerInformationLength", [](auto& f, auto&, auto) { put_int(f, 41, 0x45300000); },
         "error reading all requested bytes"},
        {"StreamerInformationLengthJustPastTheEnd",
         [](auto& f, auto&, auto size) { put_int(f, 41, size - get_int(f, 37) + 1); },
         "error reading all requested bytes"},
        {"TopDirectoryRecordLength",
         [](auto& f, auto& l, auto size) { put_int(f, 28, size - l.begin + 1); },
         "incorrect header length"},
        {"KeyListLength",
         [](auto& f, auto& l, auto) { put_int(f, l.begin + l.nbytes_name + 10, 0x7fffffff); },
         "error reading all requested bytes"},
        {"ListedKeyLength", [](auto& f, auto& l, auto size) { put_int(f, l.listed_h, size); },
         "its object \"h\" is cut short by the end of the file"},
        {"ListedKeyObjectLength",
         [](auto& f, auto& l, auto) { put_int(f, l.listed_h + 6, 0x7fffffff); },
         "fObjlen (2147483647)"},
        {"ListedKeyObjectLengthWithinReason",
         [](auto& f, auto& l, auto) { put_int(f, l.listed_h + 6, 64 << 20); },
         "its object \"h\" is listed otherwise than its record says"},
        // A record too large for the probe to read whose object length, in
        // the key list and in the record alike, is less than its blocks
        // unzip to: ROOT would unzip the last block past its buffer.
        {"CompressedBlocksPastWhatIsProbed",
         [](auto& f, auto& l, auto) {
             const std::int64_t seek = get_int(f, l.listed_h + 18);
             const std::uint32_t objlen = get_int(f, l.listed_h + 6) - (1 << 20);
             put_int(f, l.listed_h + 6, objlen);
             put_int(f, seek + 6, objlen);
         },
         "its object \"h\" has compressed blocks that do not fit its record", 5000000},
        {"ListedKeySeekPastTheEnd",
         [](auto& f, auto& l, auto size) { put_int(f, l.listed_h + 18, size + 1); },
         "reading illegal key"},
        // ROOT would recover the records before the cut and go on without
        // the rest.
        {"CutShort", [](auto& f, auto&, auto size) { std::filesystem::resize_file(f, size - 20); },
         "is truncated at"},
    };

    class DamagedLength : public InTempDirWithParam<Damage> {};

}  // namespace

// Read as a reader reads it: opened, then each object got.
TEST_P(DamagedLength, IsRefusedNamingTheFile)
{
    write_file("f.root", 101, GetParam().nbins);
    const Layout layout = layout_of("f.root");
    GetParam().damage("f.root", layout, std::filesystem::file_size("f.root"));
    try {
        auto file = Root::open_file("f.root", "READ");
        for (const char* path : {"h", "t", "sub/hsub"}) {
            Root::get_optional(*file, path, nullptr, "f.root");
        }
        FAIL() << "damage not seen";
    }
    catch (const IOError& err) {
        EXPECT_THAT(errmsg_of(err), HasSubstr("ROOT file \"f.root\" is damaged: "));
        EXPECT_THAT(errmsg_of(err), HasSubstr(GetParam().what));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedLength, ::testing::ValuesIn(damages),
                         [](const auto& info) { return std::string(info.param.name); });

using SoundFiles = InTempDir;

// Records stored whole, compressed into one block, and into several blocks
// (an object of more than 16 MB), in the top directory and below.
TEST_F(SoundFiles, AreOpened)
{
    const std::pair<int, int> kinds[] = {{0, 10}, {101, 10}, {505, 10}, {101, 2500000}};
    for (const auto& [compression, nbins] : kinds) {
        const std::string fname =
            "c" + std::to_string(compression) + "-" + std::to_string(nbins) + ".root";
        write_file(fname, compression, nbins);
        auto file = Root::open_file(fname, "READ");
        auto* hist = Root::get_optional<TH1D>(*file, "sub/hsub", fname);
        ASSERT_NE(hist, nullptr) << fname;
        EXPECT_EQ(hist->GetNbinsX(), nbins);
        EXPECT_EQ(Root::get_optional<TH1D>(*file, "sub/absent", fname), nullptr);
        EXPECT_EQ(Root::get_optional<TH1D>(*file, "absent/h", fname), nullptr);
    }
}

// ---------------------------------------------------------------- histograms

namespace {

    // What a histogram holds, as ROOT's own read of its key gives it, or as
    // a HistogramReader gives it with the stored cells in place of its array.
    struct Contents {
        std::string cls;
        int nx{0}, ny{0};
        double entries{0}, xmin{0}, ymax{0};
        std::vector<double> cells, errors;
        bool operator==(const Contents& o) const
        {
            return cls == o.cls && nx == o.nx && ny == o.ny && entries == o.entries &&
                   xmin == o.xmin && ymax == o.ymax && cells == o.cells && errors == o.errors;
        }
    };

    Contents contents_of(const TH1& hist, const Root::StoredCells& cells = {})
    {
        Contents c;
        c.cls = hist.ClassName();
        c.nx = hist.GetNbinsX();
        c.ny = hist.GetNbinsY();
        c.entries = hist.GetEntries();
        c.xmin = hist.GetXaxis()->GetXmin();
        c.ymax = hist.GetYaxis()->GetXmax();
        for (int bin = 0; bin < hist.GetNcells(); ++bin) {
            if (!cells.bytes) {
                c.cells.push_back(hist.GetBinContent(bin));
                continue;
            }
            // Big-endian, as ROOT stores them.
            std::uint64_t bits = 0;
            for (int k = 0; k < cells.width; ++k) {
                bits = bits << 8 | cells.bytes[size_t(bin) * cells.width + k];
            }
            if (cells.width == 4) {
                float value;
                const auto low = static_cast<std::uint32_t>(bits);
                std::memcpy(&value, &low, 4);
                c.cells.push_back(value);
            }
            else {
                double value;
                std::memcpy(&value, &bits, 8);
                c.cells.push_back(value);
            }
        }
        for (int bin = 0; hist.GetSumw2N() && bin < hist.GetNcells(); ++bin) {
            c.errors.push_back(hist.GetBinError(bin));
        }
        return c;
    }

    Contents root_contents(TKey& key)
    {
        std::unique_ptr<TH1> hist(dynamic_cast<TH1*>(key.ReadObj()));
        EXPECT_NE(hist, nullptr) << key.GetName();
        hist->SetDirectory(nullptr);
        return contents_of(*hist);
    }

    // Every histogram of a directory and its subdirectories read through one
    // reader, with and without the stored cells, against ROOT's own read;
    // the number of histograms that came with stored cells.
    int expect_read_as_root_does(TDirectory& dir, Root::HistogramReader& reader,
                                 const std::string& fname)
    {
        int stored = 0;
        for (TObject* obj : *dir.GetListOfKeys()) {
            auto* key = static_cast<TKey*>(obj);
            TClass* cls = TClass::GetClass(key->GetClassName());
            if (cls && cls->InheritsFrom(TDirectory::Class())) {
                stored += expect_read_as_root_does(*dir.GetDirectory(key->GetName()), reader, fname);
                continue;
            }
            if (!cls || !cls->InheritsFrom(TH1::Class())) {
                continue;
            }
            const Contents want = root_contents(*key);
            Root::StoredCells cells;
            const auto with_cells = reader.read(*key, fname, &cells);
            EXPECT_EQ(with_cells->GetDirectory(), nullptr);
            EXPECT_TRUE(contents_of(*with_cells, cells) == want) << fname << " " << key->GetName();
            stored += cells.bytes != nullptr;
            const bool two_d = cls == TH2F::Class() || cls == TH2D::Class();
            EXPECT_EQ(cells.bytes != nullptr, two_d) << fname << " " << key->GetName();
            EXPECT_TRUE(contents_of(*reader.read(*key, fname)) == want)
                << fname << " " << key->GetName();
        }
        return stored;
    }

}  // namespace

using HistogramReader = InTempDir;

// Stored whole, in one compressed block and in several, of each cell type,
// with and without errors, and read in an order where a small record comes
// after a large one in the same buffer.
TEST_F(HistogramReader, ReadsHistogramsAsRootDoes)
{
    for (int compression : {0, 101, 505, 404}) {
        const std::string fname = "h" + std::to_string(compression) + ".root";
        {
            std::unique_ptr<TFile> file(TFile::Open(fname.c_str(), "RECREATE", "", compression));
            TRandom3 random(7);
            auto fill = [&](TH1& hist) {
                for (int bin = 0; bin < hist.GetNcells(); ++bin) {
                    hist.SetBinContent(bin, std::round(random.Gaus(0, 30)) / 4);
                }
                hist.SetEntries(hist.GetNcells());
                hist.SetDirectory(nullptr);
                file->WriteTObject(&hist);
            };
            TH2F large("large", "large", 2100, -0.5, 2099.5, 2100, 0, 2100);  // over 16 MB
            fill(large);
            TH2D small("small", "small", 3, 0, 3, 5, 10, 15);
            small.Sumw2();
            fill(small);
            TH2I ints("ints", "ints", 4, 0, 4, 4, 0, 4);
            fill(ints);
            TH1D one("one", "one", 7, 0, 7);
            fill(one);
            TH2F again("again", "again", 500, 0, 500, 400, 0, 400);
            fill(again);
            file->Close();
        }
        auto file = Root::open_file(fname, "READ");
        Root::HistogramReader reader;
        EXPECT_EQ(expect_read_as_root_does(*file, reader, fname), 3) << fname;
    }
}

// The 2-D histograms of the public corpus of other writers' files, from
// several ROOT versions, one of them in a subdirectory.
TEST_F(HistogramReader, ReadsOtherWritersHistogramsAsRootDoes)
{
    const std::pair<const char*, int> files[] = {{"uproot-hepdata-example.root", 1},
                                                 {"uproot-issue213.root", 7},
                                                 {"uproot-from-geant4.root", 5},
                                                 {"uproot-issue-tbranch-of-th2.root", 1}};
    for (const auto& [name, ntwo_d] : files) {
        const std::string fname = std::string(VARNEX_CORPUS) + "/" + name;
        auto file = Root::open_file(fname, "READ");
        Root::HistogramReader reader;
        EXPECT_EQ(expect_read_as_root_does(*file, reader, fname), ntwo_d) << fname;
    }
}

TEST_F(HistogramReader, RefusesADamagedRecordOrAnotherClassNamingFileAndKey)
{
    {
        std::unique_ptr<TFile> file(TFile::Open("d.root", "RECREATE", "", 101));
        TH2F hist("h", "h", 300, 0, 300, 300, 0, 300);
        for (int bin = 0; bin < hist.GetNcells(); ++bin) {
            hist.SetBinContent(bin, bin % 17);
        }
        hist.SetDirectory(nullptr);
        file->WriteTObject(&hist);
        TNamed named("n", "a title");
        file->WriteTObject(&named);
        file->Close();
    }
    damage_record("d.root", "h");
    auto file = Root::open_file("d.root", "READ");
    Root::HistogramReader reader;
    Root::StoredCells cells;
    auto message = [&](const char* name) {
        try {
            reader.read(*file->GetKey(name), "d.root", &cells);
        }
        catch (const IOError& err) {
            return std::string(errmsg_of(err));
        }
        return std::string("no error");
    };
    EXPECT_EQ(message("h"), "ROOT file \"d.root\" is damaged: its object \"h\" has a compressed "
                            "block that does not unzip");
    EXPECT_EQ(message("n"), "ROOT file \"d.root\": \"n\" is a TNamed, not a histogram");
    EXPECT_EQ(cells.bytes, nullptr);
}

// A record whose cell count and array both say fewer cells than the axes
// give bins: the stored array is not handed out, and the histogram read by
// ROOT is refused. The file is opened without the probe, which would find
// nothing wrong with a record ROOT streams soundly.
TEST_F(HistogramReader, GivesNoCellsShortOfTheBins)
{
    {
        std::unique_ptr<TFile> file(TFile::Open("s.root", "RECREATE", "", 0));
        TH2F hist("s", "s", 3, 0, 3, 4, 0, 4);
        hist.SetDirectory(nullptr);
        file->WriteTObject(&hist);
        file->Close();
    }
    Long64_t object_at = 0, count_at = 0;
    {
        std::unique_ptr<TFile> file(TFile::Open("s.root"));
        TKey* key = file->GetKey("s");
        object_at = key->GetSeekKey() + key->GetKeylen();
        count_at = key->GetSeekKey() + key->GetNbytes() - 30 * 4 - 4;
    }
    ASSERT_EQ(get_int("s.root", count_at), 30u);
    // The histogram's own count of cells comes first of the numbers 30.
    Long64_t ncells_at = object_at;
    while (get_int("s.root", ncells_at) != 30u) {
        ASSERT_LT(++ncells_at, count_at);
    }
    put_int("s.root", ncells_at, 12);
    put_int("s.root", count_at, 12);

    std::unique_ptr<TFile> file(TFile::Open("s.root"));
    Root::HistogramReader reader;
    Root::StoredCells cells;
    try {
        reader.read(*file->GetKey("s"), "s.root", &cells);
        ADD_FAILURE() << "no error";
    }
    catch (const IOError& err) {
        EXPECT_THAT(errmsg_of(err), HasSubstr("ROOT file \"s.root\" is damaged: histogram \"s\" "
                                              "holds 12 cells for its 30 bins"));
    }
    EXPECT_EQ(cells.bytes, nullptr);
}

namespace {

    // Five entries of a branch of vectors of vectors of numbers.
    std::vector<std::vector<int>> lists_of(int entry)
    {
        std::vector<std::vector<int>> lists(200);
        for (int k = 0; k < 200; ++k) {
            lists[k].assign(10 + k % 3, (entry * k) % 17);
        }
        return lists;
    }

    void write_lists(const std::string& fname, int compression)
    {
        std::unique_ptr<TFile> file(TFile::Open(fname.c_str(), "RECREATE", "", compression));
        auto* tree = new TTree("t", "t");  // owned by the file
        std::vector<std::vector<int>> lists;
        tree->Branch("lists", &lists);
        for (int entry = 0; entry < 5; ++entry) {
            lists = lists_of(entry);
            tree->Fill();
        }
        file->Write();
    }

    // Every entry, read as a reader reads them, checked against what was
    // written.
    void read_lists(const std::string& fname)
    {
        std::unique_ptr<TFile> file(TFile::Open(fname.c_str()));
        auto* tree = file->Get<TTree>("t");  // owned by the file
        std::vector<std::vector<int>>* lists = nullptr;
        tree->SetBranchAddress("lists", &lists);
        // Made by ROOT for the null address; ours, however the read ends.
        const std::unique_ptr<std::vector<std::vector<int>>> owned(lists);
        for (int entry = 0; entry < 5; ++entry) {
            EXPECT_GT(Root::read_entry(*tree, entry, fname), 0) << fname;
            EXPECT_EQ(*lists, lists_of(entry)) << fname << " entry " << entry;
        }
        tree->ResetBranchAddresses();
    }

}  // namespace

using BasketsWithoutAChecksum = InTempDir;

// ZSTD as ROOT writes it checks nothing of what it unzips: a damaged length
// inside a basket is found once the basket is unzipped, before ROOT streams
// it, whatever the probe read. Sound ones, and uncompressed ones, are read.
TEST_F(BasketsWithoutAChecksum, HaveTheirVectorLengthsCheckedOnceUnzipped)
{
    for (int compression : {0, 505}) {
        const std::string fname = "sound-" + std::to_string(compression) + ".root";
        write_lists(fname, compression);
        read_lists(fname);
    }
    write_lists("zstd.root", 501);
    {
        std::unique_ptr<TFile> file(TFile::Open("zstd.root"));
        TBranch* branch = file->Get<TTree>("t")->GetBranch("lists");
        const Long64_t seek = branch->GetBasketSeek(0);
        const int nbytes = branch->GetBasketBytes()[0];
        const int keylen = int(get_int("zstd.root", seek + 14, 2));
        std::vector<unsigned char> record(static_cast<size_t>(nbytes));
        std::vector<unsigned char> object(get_int("zstd.root", seek + 6));
        std::ifstream("zstd.root", std::ios::binary)
            .seekg(seek)
            .read(reinterpret_cast<char*>(record.data()), nbytes);
        int in = nbytes - keylen, out = int(object.size()), got = 0;
        R__unzip(&in, record.data() + keylen, &out, object.data(), &got);
        ASSERT_EQ(got, int(object.size()));
        // The first inner vector of entry 0, after the byte count, the
        // version and the outer length, made to ask for a gigabyte.
        const unsigned char gigabyte[4] = {0x10, 0, 0, 0};
        std::copy(gigabyte, gigabyte + 4, object.begin() + 10);
        in = int(object.size());
        out = nbytes - keylen;
        R__zipMultipleAlgorithm(9, &in, reinterpret_cast<const char*>(object.data()), &out,
                                reinterpret_cast<char*>(record.data()) + keylen, &got,
                                ROOT::RCompressionSetting::EAlgorithm::kZSTD);
        ASSERT_GT(got, 0) << "the damaged basket does not zip into its record";
        std::fstream("zstd.root", std::ios::in | std::ios::out | std::ios::binary)
            .seekp(seek)
            .write(reinterpret_cast<const char*>(record.data()), nbytes);
    }
    try {
        read_lists("zstd.root");
        ADD_FAILURE() << "damage not seen";
    }
    catch (const IOError& err) {
        EXPECT_THAT(errmsg_of(err), HasSubstr("ROOT file \"zstd.root\" is damaged: basket 0 of "
                                              "branch \"lists\" of tree \"t\" cannot be read"));
    }
}
