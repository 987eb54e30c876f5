/*
 * Draws every frame histogram of a ROOT file as a PNG picture, behind a C function that turns
 * failures into a return code and a message. The file's keys are gathered first, one per histogram
 * name. Each histogram is then read, shrunk to a displayable number of bins, drawn and printed
 * before the next one is touched. A failure partway ends the run, but the pictures already written
 * stay on disk.
 */
#include "VarnexRoot/LumrixPlot.h"
#include "VarnexRoot/LumrixLayout.h"
#include "VarnexRoot/RootFile.h"

#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/Raise.h"

#include <TCanvas.h>
#include <TClass.h>
#include <TDirectory.h>
#include <TError.h>
#include <TFile.h>
#include <TH2F.h>
#include <TKey.h>
#include <TROOT.h>
#include <TStyle.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

using namespace Varnex;
namespace Lumrix = Varnex::Root::Lumrix;

namespace {

    // More cells than a picture has pixels only cost time to paint.
    constexpr int max_display_bins = 1000;

    // The picture's file name comes from a name inside the file: only
    // characters that cannot leave the folder or mean anything to ROOT's
    // printer are kept.
    std::string picture_name(const std::string& hist)
    {
        std::string out = hist;
        for (char& c : out) {
            // The cast matters for bytes above 127: as a negative char they would be undefined
            // input to isalnum. A name like "hu_a/b" gives "hu_a_b.png".
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
                c = '_';
            }
        }
        return out + ".png";
    }

    // The latest cycle of each 2-D histogram named as a frame histogram.
    std::map<std::string, TKey*> frame_keys(TFile& file)
    {
        // The keys belong to the file, so the map is usable only while it is open. Being sorted by
        // name, it also fixes the order of the pictures.
        std::map<std::string, TKey*> keys;
        for (TObject* obj : *file.GetListOfKeys()) {
            auto* key = static_cast<TKey*>(obj);
            int plane = 0;
            std::string tag;
            TClass* cls = TClass::GetClass(key->GetClassName());
            if (!Lumrix::parse_hist_name(key->GetName(), plane, tag) || !cls ||
                !cls->InheritsFrom(TH2::Class())) {
                continue;
            }
            // A name seen for the first time gets a null entry here, which the next test replaces
            // with this key.
            auto& best = keys[key->GetName()];
            if (!best || key->GetCycle() > best->GetCycle()) {
                best = key;
            }
        }
        return keys;
    }

    // The histogram as shown: groups of bins merged into their mean when
    // there are more than max_display_bins on an axis.
    std::unique_ptr<TH2F> display_hist(const TH2& hist, std::string& note)
    {
        const int nx = hist.GetNbinsX(), ny = hist.GetNbinsY();
        // Rounded up, so the merged bins never exceed the limit: 2401 bins give fx = 3 and dx =
        // 801, while 1000 bins give fx = 1 and stay as they are.
        const int fx = (nx + max_display_bins - 1) / max_display_bins;
        const int fy = (ny + max_display_bins - 1) / max_display_bins;
        const int dx = (nx + fx - 1) / fx, dy = (ny + fy - 1) / fy;
        const TAxis &xa = *hist.GetXaxis(), &ya = *hist.GetYaxis();
        const double wx = xa.GetBinWidth(1) * fx, wy = ya.GetBinWidth(1) * fy;
        TDirectory::TContext nowhere(nullptr);
        // The upper edge follows from whole groups, so it may pass the original axis: 801 groups
        // of 3 span 2403 bins where the source has 2401. Widths are taken from bin 1, which
        // presumes evenly spaced bins.
        auto shown = std::make_unique<TH2F>("shown", "", dx, xa.GetXmin(), xa.GetXmin() + dx * wx,
                                            dy, ya.GetXmin(), ya.GetXmin() + dy * wy);
        std::vector<double> sum(static_cast<size_t>(dx) * dy), count(sum.size());
        for (int y = 1; y <= ny; ++y) {
            for (int x = 1; x <= nx; ++x) {
                const size_t cell = static_cast<size_t>((y - 1) / fy) * dx + (x - 1) / fx;
                sum[cell] += hist.GetBinContent(x, y);
                count[cell] += 1;
            }
        }
        for (int y = 1; y <= dy; ++y) {
            for (int x = 1; x <= dx; ++x) {
                const size_t cell = static_cast<size_t>(y - 1) * dx + (x - 1);
                // Dividing by the bins actually added keeps a partial last group a true mean. Each
                // group has at least one bin, so the count is not zero.
                shown->SetBinContent(x, y, sum[cell] / count[cell]);
            }
        }
        if (fx > 1 || fy > 1) {
            note = " (mean of " + std::to_string(fx) + " x " + std::to_string(fy) + " bins)";
        }
        return shown;
    }

    // ROOT's notes on each picture printed would bury the list of files.
    class QuietRoot {
       public:
        QuietRoot()
          : m_previous(gErrorIgnoreLevel)
        {
            // Taking the larger level keeps a stricter setting of the caller in force.
            gErrorIgnoreLevel = std::max(m_previous, static_cast<int>(kWarning));
        }
        ~QuietRoot() { gErrorIgnoreLevel = m_previous; }
        QuietRoot(const QuietRoot&) = delete;
        QuietRoot& operator=(const QuietRoot&) = delete;

       private:
        int m_previous;
    };

    void plot_file(const std::string& filename, const std::filesystem::path& outdir)
    {
        gROOT->SetBatch(true);
        QuietRoot quiet;
        // Declared before the file, so that the caller's directory is restored after the file is
        // gone.
        TDirectory::TContext keep_current;
        auto file = Root::open_file(filename, "READ");
        const auto keys = frame_keys(*file);
        if (keys.empty()) {
            raise<ValueError>("%s is not a viewer-format file: it holds no frame histogram (a 2-D "
                              "histogram named h<u|v|w>_<tag>)",
                              filename);
        }
        // Made only once the input is known to hold something to draw, so a rejected file leaves
        // no new folder.
        std::filesystem::create_directories(outdir);
        gStyle->SetOptStat(0);
        for (const auto& [name, key] : keys) {
            std::unique_ptr<TH2> hist(static_cast<TH2*>(key->ReadObj()));
            hist->SetDirectory(nullptr);
            int plane = 0;
            std::string tag, note;
            // The result needs no check, as frame_keys kept only names that parse.
            Lumrix::parse_hist_name(name, plane, tag);
            auto shown = display_hist(*hist, note);
            shown->SetTitle(("plane " + std::string(1, Lumrix::plane_letter(plane)) + ", tag \"" +
                             tag + "\": " + name + note + ";channel;tick")
                                .c_str());
            // Declared after the histogram it shows, so it is destroyed first.
            TCanvas canvas("lumrix_plot", "", 900, 640);
            canvas.SetRightMargin(0.16);
            shown->SetContour(99);
            shown->Draw("COLZ");
            const std::string path = (outdir / picture_name(name)).string();
            // Without this, a picture left from an earlier run would pass the check below even if
            // printing failed.
            std::filesystem::remove(path);
            canvas.Print(path.c_str(), "png");
            if (!std::filesystem::exists(path) || std::filesystem::file_size(path) == 0) {
                raise<IOError>("could not write %s (PNG output needs ROOT's ASImage library)",
                               path);
            }
            std::cout << path << "\n";
        }
    }

    void set_message(char* message, size_t size, const std::string& text)
    {
        if (message && size) {
            // strncpy adds no terminator when the text fills the space, hence the next line. With
            // size 4, "error" arrives as "err".
            std::strncpy(message, text.c_str(), size - 1);
            message[size - 1] = '\0';
        }
    }

}  // namespace

extern "C" int varnex_lumrix_plot(const char* filename, const char* outdir, char* message,
                                  size_t size)
{
    // Cleared first, so that success leaves an empty message.
    set_message(message, size, "");
    // Nothing may leave through the C interface.
    try {
        plot_file(filename ? filename : "", outdir && *outdir ? outdir : ".");
        return 0;
    }
    catch (const Exception& err) {
        set_message(message, size, errmsg_of(err));
    }
    catch (const std::exception& err) {
        set_message(message, size, err.what());
    }
    catch (...) {
        set_message(message, size, "unknown error");
    }
    return 1;
}
