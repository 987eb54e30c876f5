// Small hand-made prototype events for the tests of the readers and of the
// two components: few blobs, with every value chosen so a fault shows.
#ifndef VARNEX_ROOT_TEST_TAMRELTESTDATA_H
#define VARNEX_ROOT_TEST_TAMRELTESTDATA_H

#include "TamrelWriter.h"

namespace Varnex::Root::Test {

    inline LiveBlob live_blob(int cluster, int tslice, std::array<int, 3> flag,
                              std::array<std::vector<int>, 3> wind, double q = 100)
    {
        LiveBlob b;
        b.cluster = b.parent = cluster;
        b.tslice = tslice;
        b.flag = flag;
        b.wind = std::move(wind);
        b.q = q;
        return b;
    }

    // Near the middle of the default face the wires 1200 (U), 1200 (V) and
    // 1728 (W) cross, so blobs around them have an area.
    inline std::array<std::vector<int>, 3> mid_wires(int du = 0)
    {
        return {std::vector<int>{1200 + du, 1199 + du, 1201 + du},
                {1199, 1200, 1201},
                {1727, 1728, 1729}};
    }

    // One event: run 5, event 7; blobs of clusters 7, 3, 7, 12 in slices
    // 2, 2, 5, 9 covering UVW, UV (W flag 0), UVW, VW; activity in slices
    // 2, 5, 9.
    inline Event small_event(int event = 7)
    {
        Event ev;
        ev.run = 5;
        ev.subrun = 0;
        ev.event = event;
        ev.nrebin = 4;
        ev.trigger_time = 1234.5;
        ev.live = {live_blob(7, 2, {1, 1, 1}, mid_wires(), 10),
                   live_blob(3, 2, {1, 1, 0}, mid_wires(3), 20),
                   live_blob(7, 5, {1, 1, 1}, mid_wires(), 30),
                   live_blob(12, 9, {0, 1, 1}, mid_wires(-3), 40)};
        ev.live[1].parent = 3;
        for (int tsid : {2, 5, 9}) {
            ActivityRow row;
            row.tsid = tsid;
            row.chan = {channel_of(0, 1200), channel_of(1, 1200), channel_of(2, 1728)};
            row.charge = {100 + tsid, 200 + tsid, 300 + tsid};
            row.charge_err = {-10, 20, 30};
            ev.rows.push_back(row);
        }
        return ev;
    }

    inline TamrelContent small_content(int nevents = 1)
    {
        TamrelContent c;
        for (int k = 0; k < nevents; ++k) {
            c.events.push_back(small_event(7 + k));
        }
        c.write_dead = false;
        c.write_light = false;
        return c;
    }

}  // namespace Varnex::Root::Test

#endif
