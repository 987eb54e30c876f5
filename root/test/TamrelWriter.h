// Writes prototype-reconstruction files for tests, the benchmark and the
// example job, calling ROOT directly as the prototype itself did, so that
// the readers are checked against an independent producer.
#ifndef VARNEX_ROOT_TEST_TAMRELWRITER_H
#define VARNEX_ROOT_TEST_TAMRELWRITER_H

#include <array>
#include <string>
#include <vector>

class TFile;

namespace Varnex::Root::Test {

    struct LiveBlob {
        int cluster{0}, parent{0};
        std::array<int, 3> flag{1, 1, 1};
        std::array<std::vector<int>, 3> wind;
        double q{0};
        int tslice{0};
    };

    struct DeadBlob {
        int cluster{0};
        std::array<int, 3> flag{1, 1, 1};
        std::array<std::vector<int>, 3> wind;
        std::vector<int> tslices;
    };

    struct ActivityRow {
        int tsid{0};
        std::vector<int> chan, charge, charge_err;
    };

    struct Event {
        double trigger_time{0};
        int run{0}, subrun{0}, event{0}, nrebin{4};
        std::vector<ActivityRow> rows;
        std::vector<LiveBlob> live;
        std::vector<DeadBlob> dead;
    };

    struct Flash {
        int run{0}, subrun{0}, event{0}, type{0}, flash_id{0};
        double time{0}, tmin{0}, tmax{0}, qtot{0};
        std::array<double, 32> pe{}, pe_err{};
        std::vector<int> fired;
    };

    struct Match {
        int run{0}, subrun{0}, event{0}, cluster{0}, flash_id{0};
    };

    struct BadChannel {
        int chid{0}, plane{0}, start{0}, end{0};
    };

    struct TamrelContent {
        std::vector<Event> events;
        std::vector<BadChannel> bad;
        std::vector<Flash> flashes;
        std::vector<Match> matches;
        bool parent_cluster_id{true};
        bool write_bad{true}, write_dead{true}, write_light{true};
    };

    // How a producer lays its trees out: the split level of the list
    // branches, the basket size of every branch and the trees' auto-flush
    // setting (0 leaves ROOT's).
    struct TreeShape {
        int split{99};
        int basket{32000};
        long long auto_flush{0};
    };

    // Makes the content's trees in the file and fills them, for the caller
    // to write.
    void fill_tamrel(TFile& file, const TamrelContent& content, const TreeShape& shape = {});

    // Writes the content as one file; throws std::runtime_error when ROOT
    // cannot create it.
    void write_tamrel(const std::string& path, const TamrelContent& content);

    struct RealisticPlan {
        int nevents{3};
        int run{5}, subrun{1}, first_event{7};
        int nclusters{4};
        int blobs_per_cluster{6};
        // Groups of dead blobs per event, each one blob of each pair of
        // planes starting in the same time slice.
        int dead_groups{3};
        bool parent_cluster_id{true};
        unsigned seed{1};
    };

    // Events of track-like clusters of blobs whose wire indices follow the
    // default detector's geometry (3 mm pitch, U +60, V -60, W vertical),
    // with activity rows, bad channels, flashes and matches of these events
    // and of other events.
    TamrelContent realistic(const RealisticPlan& plan);

    // Channel ident of wire w of plane p in the default detector.
    inline int channel_of(int plane, int wire) { return wire + 2400 * plane; }

}  // namespace Varnex::Root::Test

#endif
