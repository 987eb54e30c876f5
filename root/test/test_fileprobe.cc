// The probe of input files in a child process, here forked by the test
// itself as by any host without the runner's probe server, and the check of
// a histogram's cells against its bins.
#include "DamagedFile.h"

#include "VarnexRoot/FileProbe.h"
#include "VarnexRoot/RootFile.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/Raise.h"

#include <TFile.h>
#include <TH1.h>
#include <TH2.h>
#include <TKey.h>
#include <TTree.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Varnex;
using namespace Varnex::Root::Test;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

    std::string probe_error(const std::string& fname)
    {
        try {
            Root::probe_file(fname);
        }
        catch (const IOError& err) {
            return errmsg_of(err);
        }
        return "";
    }

    std::string temp_file(const std::string& name)
    {
        return (std::filesystem::temp_directory_path() /
                (name + "-" + std::to_string(::getpid()) + ".root"))
            .string();
    }

}  // namespace

// Files that crashed ROOT, made it loop or allocate without end, or made it
// report errors and go on: each an IOError naming the file, whatever the
// child met.
TEST(FileProbe, RefusesDamagedFilesWhateverEndsTheChild)
{
    struct Case {
        const char* file;
        const char* said;
    } const cases[] = {
        {"20-asan-SEGV.root", "ended by signal 11"},
        {"02-asan-SEGV.root", "failed: TBufferFile::CheckByteCount"},
        {"50-asan-allocator.root", "its object \"Event\" is listed otherwise than its record says"},
        {"12-asan-stack-overflow.root", "ROOT's read of \"Event;1/Sim;1\""},
    };
    for (const auto& c : cases) {
        const std::string fname = std::string(VARNEX_REGRESSIONS) + "/" + c.file;
        EXPECT_THAT(probe_error(fname),
                    AllOf(HasSubstr("ROOT file \"" + fname + "\" is damaged: "), HasSubstr(c.said)))
            << c.file;
    }
    // A vector whose stored length asks for gigabytes.
    const std::string fname = temp_file("probe-vector");
    {
        std::unique_ptr<TFile> file(TFile::Open(fname.c_str(), "RECREATE", "", 0));
        TTree tree("t", "t");
        std::vector<int> numbers{0x5eed0001, 0x5eed0002};
        tree.Branch("numbers", &numbers);
        tree.Fill();
        tree.Write();
        file->Close();
    }
    const std::string bytes = [&] {
        std::ifstream in(fname, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const auto elements = bytes.find(std::string("\x5e\xed\x00\x01\x5e\xed\x00\x02", 8));
    ASSERT_NE(elements, std::string::npos);
    put_int(fname, std::int64_t(elements) - 4, 0x7fffffff);
    EXPECT_THAT(probe_error(fname), AllOf(HasSubstr("ROOT file \"" + fname + "\" is damaged: "),
                                          HasSubstr("asked for more memory than there is")));
    std::filesystem::remove(fname);
}

// The probe leaves to the job only baskets whose damage ROOT's unzip finds
// by a checksum: those of zlib, LZMA and LZ4. A ZSTD basket unzips damaged
// bytes into other bytes, which ROOT streams as if sound (and crashes on),
// and an uncompressed one is bytes as they are: the probe reads both.
TEST(FileProbe, LeavesToTheJobOnlyBasketsSealedByAChecksum)
{
    struct Case {
        int compression;
        bool sealed;
    } const cases[] = {{101, true}, {207, true}, {404, true}, {505, false}, {0, false}};
    for (const auto& c : cases) {
        const std::string fname = temp_file("probe-sealed-" + std::to_string(c.compression));
        {
            std::unique_ptr<TFile> file(
                TFile::Open(fname.c_str(), "RECREATE", "", c.compression));
            auto* tree = new TTree("t", "t");  // owned by the file
            std::vector<int> numbers;
            tree->Branch("numbers", &numbers);
            for (int entry = 0; entry < 20; ++entry) {
                numbers.clear();
                for (int k = 0; k < 3000; ++k) {
                    numbers.push_back((7 * k + entry) % 1000);
                }
                tree->Fill();
            }
            file->Write();
        }
        Long64_t payload = 0;
        {
            std::unique_ptr<TFile> file(TFile::Open(fname.c_str(), "READ"));
            auto* tree = file->Get<TTree>("t");  // owned by the file
            TBranch* branch = tree->GetBranch("numbers");
            EXPECT_EQ(Root::sealed(*file->GetKey("t")) && Root::sealed(*branch), c.sealed)
                << c.compression;
            const Long64_t seek = branch->GetBasketSeek(0);
            payload = seek + (get_int(fname, seek + 14, 2) + branch->GetBasketBytes()[0]) / 2;
        }
        if (!c.sealed) {
            std::filesystem::remove(fname);
            continue;
        }
        // Left to the job, whose read refuses it naming the file.
        put_int(fname, payload, get_int(fname, payload, 1) ^ 0x10, 1);
        EXPECT_EQ(probe_error(fname), "") << c.compression;
        try {
            auto file = Root::open_file(fname, "READ");
            auto* tree = file->Get<TTree>("t");  // owned by the file
            std::vector<int>* numbers = nullptr;
            tree->SetBranchAddress("numbers", &numbers);
            // Made by ROOT for the null address; ours, however the read ends.
            const std::unique_ptr<std::vector<int>> owned(numbers);
            for (Long64_t entry = 0; entry < tree->GetEntries(); ++entry) {
                if (Root::read_entry(*tree, entry, fname) <= 0) {
                    raise<IOError>("entry %d of \"%s\" not read", entry, fname);
                }
            }
            tree->ResetBranchAddresses();
            ADD_FAILURE() << c.compression << ": damage not seen";
        }
        catch (const IOError& err) {
            EXPECT_THAT(errmsg_of(err), HasSubstr("\"" + fname + "\"")) << c.compression;
        }
        std::filesystem::remove(fname);
    }
}

// A verdict holds for the file as it was: the same file changed in place is
// probed again, and a file that is no ROOT file is left to the reader's open.
TEST(FileProbe, ProbesAFileAgainOnceItChanged)
{
    const std::string fname = temp_file("probe-changed");
    Long64_t axis_at = 0;
    {
        std::unique_ptr<TFile> file(TFile::Open(fname.c_str(), "RECREATE", "", 0));
        TH2F hist("h", "h", 3, 0, 3, 4, 0, 4);
        hist.Write();
        TKey* key = file->GetKey("h");
        // Well inside the record: the histogram's own streamed members.
        axis_at = key->GetSeekKey() + key->GetKeylen() + 40;
        file->Close();
    }
    EXPECT_EQ(probe_error(fname), "");
    // A later time of change, as a copy over the file would leave.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int k = 0; k < 16; ++k) {
        put_int(fname, axis_at + 4 * k, 0x7fffff00u);
    }
    const std::string said = probe_error(fname);
    EXPECT_THAT(said, HasSubstr("ROOT file \"" + fname + "\" is damaged"));
    EXPECT_EQ(probe_error(fname), said);

    std::ofstream(fname, std::ios::trunc) << "not a ROOT file\n";
    EXPECT_EQ(probe_error(fname), "");
    EXPECT_EQ(probe_error(fname + ".absent"), "");
    std::filesystem::remove(fname);
}

TEST(CheckCells, RefusesFewerCellsThanBinsOrImpossibleAxes)
{
    TH1F one("one", "one", 10, 0, 10);
    TH2F two("two", "two", 3, 0, 3, 4, 0, 4);
    TH2D shrunk("shrunk", "shrunk", 3, 0, 3, 4, 0, 4);
    shrunk.TArrayD::Set(12);
    TH1F negative("negative", "negative", 10, 0, 10);
    negative.GetXaxis()->Set(-5, 0, 1);
    TH2F huge("huge", "huge", 3, 0, 3, 4, 0, 4);
    huge.GetYaxis()->Set(2000000000, 0, 1);
    struct Case {
        const TH1* hist;
        const char* said;
    } const cases[] = {
        {&one, ""},
        {&two, ""},
        {&shrunk, "histogram \"shrunk\" holds 12 cells for its 30 bins"},
        {&negative, "histogram \"negative\" has an axis of -5 bins"},
        {&huge, "histogram \"huge\" has an axis of 2000000000 bins"},
    };
    for (const auto& c : cases) {
        std::string said;
        try {
            Root::check_cells(*c.hist, "f.root");
        }
        catch (const IOError& err) {
            said = errmsg_of(err);
        }
        if (*c.said) {
            EXPECT_THAT(said, AllOf(HasSubstr("ROOT file \"f.root\" is damaged"),
                                    HasSubstr(c.said)));
        }
        else {
            EXPECT_EQ(said, "") << c.hist->GetName();
        }
    }
}
