// Test support for the Dravel components: a writer of Dravel files that
// calls ROOT directly, as another program would, so that the source is not
// only ever checked against our own sink; readers of single branches; and a
// temporary directory per test with the plug-ins loaded as the host loads them.
#ifndef VARNEX_ROOT_TEST_DRAVELFIXTURE_H
#define VARNEX_ROOT_TEST_DRAVELFIXTURE_H

#include "PluginTest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace Varnex::Root::Test {

    // One entry of a fixture tree.
    struct FixtureEvent {
        int run{0}, subrun{0}, event{0};
        std::vector<int> channels;
        // Bin contents per channel entry; an empty list leaves the array slot empty.
        std::vector<std::vector<double>> bins;
        std::vector<double> thresholds;
        std::vector<int> bad_channel, bad_begin, bad_end;
    };

    struct FixtureOptions {
        std::string base{"raw"};
        // Class of the waveform histograms: "TH1F" or "TH1D".
        std::string hist_class{"TH1F"};
        // Name of the threshold list; none when empty.
        std::string threshold_branch;
        bool dead_lists{true};
        // A run-information branch to leave out, or "".
        std::string omit_branch;
        // Leaf type of "runNo", to give it a type the reader cannot take.
        char run_type{'I'};
        // ROOT's compression setting of the file (algorithm * 100 + level),
        // or -1 for ROOT's default.
        int compression{-1};
        // The histograms streamed member by member, as ROOT streams an array
        // by default; then no slot may be empty.
        bool member_wise{false};
        // Saved with TDirectory::WriteTObject, which leaves each branch's
        // last basket inside the tree, instead of TFile::Write.
        bool unflushed{false};
    };

    void write_fixture(const std::string& path, const std::vector<FixtureEvent>& events,
                       const FixtureOptions& options = {});

    // A ROOT file without the event tree.
    void write_file_without_tree(const std::string& path);

    // Entry `entry` of a list branch of /Event/Sim, read with ROOT alone.
    std::vector<int> read_ints(const std::string& path, const std::string& branch, long entry = 0);
    std::vector<double> read_doubles(const std::string& path, const std::string& branch,
                                     long entry = 0);

    // A waveform histogram as ROOT reads it back.
    struct HistView {
        std::string name, title, class_name;
        int nbins{0};
        double xlow{0}, xhigh{0};
        // Bins 0 (underflow) to nbins + 1 (overflow).
        std::vector<double> contents;
    };
    std::vector<HistView> read_waveforms(const std::string& path, const std::string& branch,
                                         long entry = 0);

    // How a branch of /Event/Sim keeps its entries: baskets on disk, and
    // entries in the basket kept inside the tree.
    struct BasketLayout {
        int on_disk{0};
        long in_tree{0};
    };
    BasketLayout basket_layout(const std::string& path, const std::string& branch);

    // Names of the branches of /Event/Sim, and its entry count.
    std::vector<std::string> branch_names(const std::string& path);
    long tree_entries(const std::string& path);

    class DravelTest : public InTempDir {
       protected:
        std::string path(const std::string& name) const { return (m_dir / name).string(); }
    };

}  // namespace Varnex::Root::Test

#endif
