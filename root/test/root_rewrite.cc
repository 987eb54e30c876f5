// root_rewrite IN.root OUT.root ALGORITHM SAVE [ENTRIES]
//
// Copies every object of a file, through its subdirectories, with ROOT
// alone, as another program would write the same layout: each tree is
// refilled entry by entry into small baskets compressed with ALGORITHM
// (none, zlib, lzma, lz4, zstd), and saved with SAVE "flushed" (TTree::Write,
// every basket on disk) or "unflushed" (TDirectory::WriteTObject, which
// leaves each branch's last basket inside the tree). With ENTRIES, every
// tree that has entries is filled to that many, cycling through its own.
#include <Compression.h>
#include <TBranch.h>
#include <TClass.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TKey.h>
#include <TROOT.h>
#include <TTree.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>

namespace {

    struct Mode {
        int compression{0};
        bool flushed{true};
        Long64_t entries{0};
    };

    void shape_branches(TObjArray& branches, int compression)
    {
        for (TObject* obj : branches) {
            auto* branch = static_cast<TBranch*>(obj);
            // Small enough that a few hundred entries fill many baskets.
            branch->SetBasketSize(1000);
            branch->SetCompressionSettings(compression);
            shape_branches(*branch->GetListOfBranches(), compression);
        }
    }

    void copy_tree(TTree& in, TDirectory& out, const Mode& mode)
    {
        TDirectory::TContext here(&out);
        // Owned by the output directory; shares the input's buffers.
        TTree* copy = in.CloneTree(0);
        shape_branches(*copy->GetListOfBranches(), mode.compression);
        const Long64_t n = in.GetEntries();
        const Long64_t total = mode.entries > 0 && n > 0 ? mode.entries : n;
        for (Long64_t entry = 0; entry < total; ++entry) {
            in.GetEntry(entry % n);
            copy->Fill();
        }
        if (mode.flushed) {
            copy->Write();
        }
        else {
            out.WriteTObject(copy);
        }
        copy->ResetBranchAddresses();
    }

    void copy_directory(TDirectory& in, TDirectory& out, const Mode& mode)
    {
        for (TObject* obj : *in.GetListOfKeys()) {
            auto* key = static_cast<TKey*>(obj);
            // The newest cycle of each name only.
            if (key != in.GetKey(key->GetName())) {
                continue;
            }
            TClass* cls = TClass::GetClass(key->GetClassName());
            if (cls && cls->InheritsFrom(TDirectory::Class())) {
                // Both owned by their parents.
                TDirectory* sub = out.mkdir(key->GetName(), key->GetTitle());
                copy_directory(*in.GetDirectory(key->GetName()), *sub, mode);
            }
            else if (cls && cls->InheritsFrom(TTree::Class())) {
                // Owned by the input directory.
                copy_tree(*key->ReadObject<TTree>(), out, mode);
            }
            else {
                std::unique_ptr<TObject> copy(key->ReadObj());
                if (!copy) {
                    throw std::runtime_error(std::string("cannot read ") + key->GetName());
                }
                // A histogram joins the input's directory; it leaves it as it goes.
                out.WriteTObject(copy.get(), key->GetName());
            }
        }
    }

}  // namespace

int main(int argc, char* argv[])
{
    using Algorithm = ROOT::RCompressionSetting::EAlgorithm;
    // Level 0 stores the bytes as they are.
    static const std::map<std::string, int> algorithms = {
        {"none", 0},
        {"zlib", ROOT::CompressionSettings(Algorithm::kZLIB, 1)},
        {"lzma", ROOT::CompressionSettings(Algorithm::kLZMA, 1)},
        {"lz4", ROOT::CompressionSettings(Algorithm::kLZ4, 1)},
        {"zstd", ROOT::CompressionSettings(Algorithm::kZSTD, 1)}};
    auto algorithm = argc >= 5 ? algorithms.find(argv[3]) : algorithms.end();
    const std::string save = argc >= 5 ? argv[4] : "";
    if (argc < 5 || argc > 6 || algorithm == algorithms.end() ||
        (save != "flushed" && save != "unflushed")) {
        std::cerr << "usage: root_rewrite IN.root OUT.root none|zlib|lzma|lz4|zstd "
                     "flushed|unflushed [ENTRIES]\n";
        return 2;
    }
    Mode mode;
    mode.compression = algorithm->second;
    mode.flushed = save == "flushed";
    mode.entries = argc == 6 ? std::atoll(argv[5]) : 0;
    gROOT->SetBatch(true);
    try {
        std::unique_ptr<TFile> in(TFile::Open(argv[1], "READ"));
        std::unique_ptr<TFile> out(TFile::Open(argv[2], "RECREATE", "", mode.compression));
        if (!in || in->IsZombie() || !out || out->IsZombie()) {
            std::cerr << "root_rewrite: cannot open " << argv[1] << " or " << argv[2] << "\n";
            return 1;
        }
        copy_directory(*in, *out, mode);
        out->Close();
        if (out->TestBit(TFile::kWriteError)) {
            std::cerr << "root_rewrite: writing " << argv[2] << " failed\n";
            return 1;
        }
    }
    catch (const std::exception& err) {
        std::cerr << "root_rewrite: " << err.what() << "\n";
        return 1;
    }
    return 0;
}
