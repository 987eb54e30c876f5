/*
 * Writes one ROOT file that mixes objects of its own classes with a plain tree and a plain
 * histogram. Single objects are stored at once, while the trees are filled first and saved by the
 * final Write.
 */
#include "ForeignClasses.h"

#include <TFile.h>
#include <TTree.h>

#include <memory>
#include <stdexcept>
#include <string>

void VarnexForeign::write_file(const std::string& path)
{
    std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "RECREATE"));
    if (!file || file->IsZombie()) {
        throw std::runtime_error("cannot write " + path);
    }
    TDirectory::TContext here(file.get());
    Track track;
    track.hits = {{3, 1.5f}, {4, 2.5f}};
    file->WriteObject(&track, "track");

    auto* tracks = new TTree("tracks", "tracks");  // owned by the file
    std::vector<Hit> hits;
    auto* phits = &hits;
    tracks->Branch("hits", &phits);
    auto* plain = new TTree("plain", "plain");  // owned by the file
    int number = 0;
    plain->Branch("number", &number, "number/I");
    for (int entry = 0; entry < 5; ++entry) {
        // Entry 0 stores an empty list, entry 3 three copies of {3, 1.5}.
        hits.assign(entry, {entry, 0.5f * entry});
        tracks->Fill();
        number = 10 * entry;
        plain->Fill();
    }

    Hist hforeign("hforeign", 4);
    // Detached, so the file neither deletes this stack object nor saves it again in Write.
    hforeign.SetDirectory(nullptr);
    hforeign.Fill(1.5);
    file->WriteTObject(&hforeign);
    TH1F hplain("hplain", "hplain", 3, 0, 3);
    hplain.SetDirectory(nullptr);
    hplain.Fill(2.5);
    file->WriteTObject(&hplain);

    tracks->ResetBranchAddresses();
    file->Write();
    file->Close();
}
