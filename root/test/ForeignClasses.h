// Classes of another program, with a dictionary that only that program has:
// in the plug-in's process ROOT knows them from a file's streamer
// information alone and emulates them.
#ifndef VARNEX_ROOT_TEST_FOREIGNCLASSES_H
#define VARNEX_ROOT_TEST_FOREIGNCLASSES_H

#include <TH1F.h>
#include <TObject.h>

#include <string>
#include <vector>

namespace VarnexForeign {

    struct Hit {
        int channel{0};
        float charge{0};
    };

    class Track : public TObject {
       public:
        std::vector<Hit> hits;
        ClassDefOverride(Track, 1)
    };

    class Hist : public TH1F {
       public:
        Hist() = default;
        Hist(const char* name, int nbins)
          : TH1F(name, name, nbins, 0, nbins)
        {
        }
        ClassDefOverride(Hist, 1)
    };

    // The file described in foreign_classes_writer.cc.
    void write_file(const std::string& path);

}  // namespace VarnexForeign

#endif
