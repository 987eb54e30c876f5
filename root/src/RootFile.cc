#include "VarnexRoot/RootFile.h"
#include "VarnexUtil/Raise.h"

#include <TFile.h>

std::unique_ptr<TFile> Varnex::Root::open_file(const std::string& name, const std::string& mode)
{
    if (name.empty()) {
        raise<IOError>("cannot open a ROOT file with an empty name (mode \"%s\")", mode);
    }
    std::unique_ptr<TFile> file(TFile::Open(name.c_str(), mode.c_str()));
    if (!file || file->IsZombie()) {
        raise<IOError>("cannot open ROOT file \"%s\" in mode \"%s\"", name, mode);
    }
    return file;
}
