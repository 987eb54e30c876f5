// varnex ls on viewer-format files of 5000 to 40000 frame histograms (tiny
// ones, so that the cost is the keys' and not the cells'), against the
// floor: ROOT opening the file and reading every histogram once, which ls
// needs for each frame's axes. Each run in a process of its own, ls and the
// floor alternating, three pairs for each file.
//
// usage: bench_listing [WORK_FOLDER]
//   The check is that ls stays linear in keys (its time per key at 40000
//   keys at most 1.5 times that at 5000); its ratio to the floor is shown.
#include "BenchTools.h"

#include <TFile.h>
#include <TH2.h>
#include <TH2F.h>
#include <TKey.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace Varnex;
using Bench::seconds_since;
using Clock = std::chrono::steady_clock;

namespace {

    // n histograms of 2 x 2 cells named as a viewer file names a frame.
    void write_file(const std::string& path, int n)
    {
        std::unique_ptr<TFile> out(TFile::Open(path.c_str(), "RECREATE"));
        for (int i = 0; i < n; ++i) {
            TH2F hist(Form("hu_t%d", i), "", 2, -0.5, 1.5, 2, 0, 2);
            hist.SetDirectory(nullptr);
            out->WriteTObject(&hist);
        }
        out->Close();
    }

    double floor_run(const std::string& path)
    {
        const auto t0 = Clock::now();
        std::unique_ptr<TFile> f(TFile::Open(path.c_str(), "READ"));
        double sum = 0;
        for (TObject* obj : *f->GetListOfKeys()) {
            std::unique_ptr<TH2> hist(static_cast<TKey*>(obj)->ReadObject<TH2>());
            hist->SetDirectory(nullptr);
            sum += hist->GetXaxis()->GetXmin();
        }
        if (sum != -0.5 * f->GetListOfKeys()->GetSize()) {
            throw std::runtime_error("floor read other axes than written");
        }
        return seconds_since(t0);
    }

    double ls_run(const std::string& path)
    {
        Bench::load_plugins();
        using entry_point = int (*)(const char*, const char*, char*, size_t);
        auto call = reinterpret_cast<entry_point>(
            PluginManager::instance().get("VarnexRoot")->raw("varnex_root_ls"));
        char message[1024];
        const auto t0 = Clock::now();
        if (!call || call(path.c_str(), "{}", message, sizeof message) != 0) {
            throw std::runtime_error(call ? message : "no varnex_root_ls");
        }
        return seconds_since(t0);
    }

}  // namespace

int main(int argc, char** argv)
{
    const auto work = Bench::enter_work_folder(argc > 1 ? argv[1] : nullptr, "bench-listing");
    std::printf("work folder %s\n", work.c_str());
    std::printf("%8s %12s %12s %12s %12s %8s %12s\n", "keys", "ls med [s]", "ls min [s]",
                "floor med", "floor min", "ratio", "ls us/key");
    std::vector<double> per_key, ratios;
    for (int n : {5000, 10000, 20000, 40000}) {
        const std::string path = "keys" + std::to_string(n) + ".root";
        write_file(path, n);
        std::vector<double> ls, floor;
        for (int r = 0; r < 3; ++r) {
            ls.push_back(Bench::in_child([&] { return ls_run(path); }, "/dev/null").value);
            floor.push_back(Bench::in_child([&] { return floor_run(path); }, "ls.log").value);
        }
        const double lm = Bench::median(ls), fm = Bench::median(floor);
        per_key.push_back(lm / n * 1e6);
        ratios.push_back(lm / fm);
        std::printf("%8d %12.3f %12.3f %12.3f %12.3f %8.2f %12.2f\n", n, lm,
                    *std::min_element(ls.begin(), ls.end()), fm,
                    *std::min_element(floor.begin(), floor.end()), lm / fm, per_key.back());
    }
    Bench::check("ls time per key, 40000 keys over 5000", per_key.back() / per_key.front(), 1.5);
    // The readers' probe reads each file once more in a child of its own,
    // which the floor does not: a figure, not a target.
    Bench::figure("ls over the floor at 40000 keys", ratios.back());
    return Bench::targets_met() ? 0 : 1;
}
