// The file check at open: lengths in the header and in the key lists that run
// past the end of the file are refused before ROOT allocates and reads for
// them, and sound files of every kind of record are not.
#include "DamagedFile.h"
#include "PluginTest.h"

#include "VarnexRoot/RootFile.h"
#include "VarnexUtil/Exceptions.h"

#include <TDirectory.h>
#include <TFile.h>
#include <TH1D.h>
#include <TKey.h>
#include <TRandom3.h>
#include <TTree.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <functional>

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
    };

    const Damage damages[] = {
        // A length as large as the one that made ROOT read 1.16 GB from a 25 kB file.
        {"StreamerInformationLength", [](auto& f, auto&, auto) { put_int(f, 41, 0x45300000); },
         "its streamer information length cannot be read"},
        {"StreamerInformationLengthJustPastTheEnd",
         [](auto& f, auto&, auto size) { put_int(f, 41, size - get_int(f, 37) + 1); },
         "its streamer information length cannot be read"},
        {"TopDirectoryRecordLength",
         [](auto& f, auto& l, auto size) { put_int(f, 28, size - l.begin + 1); },
         "its file header cannot be read"},
        {"KeyListLength",
         [](auto& f, auto& l, auto) { put_int(f, l.begin + l.nbytes_name + 10, 0x7fffffff); },
         "its key list length cannot be read"},
        {"ListedKeyLength", [](auto& f, auto& l, auto size) { put_int(f, l.listed_h, size); },
         "its key list cannot be read"},
        {"ListedKeyObjectLength",
         [](auto& f, auto& l, auto) { put_int(f, l.listed_h + 6, 0x7fffffff); },
         "its key \"h\" cannot be read"},
        {"ListedKeySeekPastTheEnd",
         [](auto& f, auto& l, auto size) { put_int(f, l.listed_h + 18, size + 1); },
         "its key \"h\" cannot be read"},
        // ROOT would recover the records before the cut and go on without
        // the rest.
        {"CutShort", [](auto& f, auto&, auto size) { std::filesystem::resize_file(f, size - 20); },
         "it is cut short"},
    };

    class DamagedLength : public InTempDirWithParam<Damage> {};

}  // namespace

TEST_P(DamagedLength, IsRefusedAtOpenNamingTheFile)
{
    write_file("f.root");
    const Layout layout = layout_of("f.root");
    GetParam().damage("f.root", layout, std::filesystem::file_size("f.root"));
    try {
        Root::check_file("f.root");
        FAIL() << "damage not seen";
    }
    catch (const IOError& err) {
        EXPECT_THAT(errmsg_of(err),
                    HasSubstr(std::string("ROOT file \"f.root\" is damaged: ") + GetParam().what));
    }
    EXPECT_THROW(Root::open_file("f.root", "READ"), IOError);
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
        EXPECT_NO_THROW(Root::check_file(fname)) << fname;
        auto file = Root::open_file(fname, "READ");
        auto* hist = Root::get_optional<TH1D>(*file, "sub/hsub", fname);
        ASSERT_NE(hist, nullptr) << fname;
        EXPECT_EQ(hist->GetNbinsX(), nbins);
        EXPECT_EQ(Root::get_optional<TH1D>(*file, "sub/absent", fname), nullptr);
        EXPECT_EQ(Root::get_optional<TH1D>(*file, "absent/h", fname), nullptr);
    }
}
