// root_read_all FILE.root
//
// Reads every key of a ROOT file, through its subdirectories, and every
// entry of every tree in it, with ROOT alone, as a user of ROOT would. It is
// the judge of whether a file is sound: exit 0 when ROOT read everything
// without reporting an error, 1 when it reported one, 2 when it could not
// open the file. On standard output: "key", class and name, tab-separated, for each top-level
// key, then one line per object read.
#include <TClass.h>
#include <TDirectory.h>
#include <TError.h>
#include <TFile.h>
#include <TKey.h>
#include <TROOT.h>
#include <TTree.h>

#include <iostream>
#include <memory>
#include <string>

namespace {

    int g_errors = 0;

    void counting_handler(int level, Bool_t abort, const char* location, const char* msg)
    {
        if (level >= kError) {
            ++g_errors;
        }
        DefaultErrorHandler(level, abort, location, msg);
    }

    void read_tree(TTree& tree, const std::string& path)
    {
        const Long64_t n = tree.GetEntries();
        for (Long64_t entry = 0; entry < n; ++entry) {
            if (tree.GetEntry(entry) < 0) {
                std::cerr << path << ": entry " << entry << " cannot be read\n";
                ++g_errors;
                return;
            }
        }
        std::cout << path << " tree " << n << " entries\n";
    }

    void read_directory(TDirectory& dir, const std::string& prefix)
    {
        for (TObject* obj : *dir.GetListOfKeys()) {
            auto* key = static_cast<TKey*>(obj);
            const std::string path =
                prefix + key->GetName() + ";" + std::to_string(key->GetCycle());
            TClass* cls = TClass::GetClass(key->GetClassName());
            if (!cls) {
                std::cerr << path << ": ROOT knows no class " << key->GetClassName() << "\n";
                ++g_errors;
                continue;
            }
            if (cls->InheritsFrom(TDirectory::Class())) {
                // Owned by its parent directory.
                auto* sub = dynamic_cast<TDirectory*>(key->ReadObj());
                if (!sub) {
                    std::cerr << path << ": directory cannot be read\n";
                    ++g_errors;
                    continue;
                }
                read_directory(*sub, prefix + key->GetName() + "/");
                continue;
            }
            if (cls->InheritsFrom(TTree::Class())) {
                std::unique_ptr<TTree> tree(dynamic_cast<TTree*>(key->ReadObj()));
                if (!tree) {
                    std::cerr << path << ": tree cannot be read\n";
                    ++g_errors;
                    continue;
                }
                read_tree(*tree, path);
                continue;
            }
            // Any other object, with or without a dictionary, freed the way
            // its class says (a histogram leaves its directory as it goes).
            void* any = key->ReadObjectAny(cls);
            if (!any) {
                std::cerr << path << ": object of class " << cls->GetName() << " cannot be read\n";
                ++g_errors;
                continue;
            }
            std::cout << path << " " << cls->GetName() << "\n";
            cls->Destructor(any);
        }
    }

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "usage: root_read_all FILE.root\n";
        return 2;
    }
    gROOT->SetBatch(true);
    SetErrorHandler(counting_handler);
    std::unique_ptr<TFile> file(TFile::Open(argv[1], "READ"));
    if (!file || file->IsZombie()) {
        std::cerr << argv[1] << ": ROOT cannot open it\n";
        return 2;
    }
    // The top-level keys by name, before anything is read.
    for (TObject* key : *file->GetListOfKeys()) {
        std::cout << "key\t" << static_cast<TKey*>(key)->GetClassName() << "\t" << key->GetName()
                  << "\n";
    }
    // Out before ROOT can abort the process on what follows.
    std::cout.flush();
    read_directory(*file, "");
    file->Close();
    return g_errors == 0 ? 0 : 1;
}
