#include "VarnexRoot/HistFrameSink.h"
#include "CompressionSetting.h"
#include "OutputFile.h"
#include "OutputName.h"
#include "Settings.h"
#include "VarnexRoot/HistFrameLayout.h"

#include "VarnexAux/FileReport.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"
#include "VarnexUtil/Units.h"

#include <TDirectory.h>
#include <TFile.h>
#include <TH2F.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <sstream>

VARNEX_FACTORY(HistFrameSink, Varnex::Root::HistFrameSink, Varnex::IFrameSink,
               Varnex::IConfigurable)

using namespace Varnex;

namespace {

    struct PlaneTraces {
        ITrace::vector traces;
        std::vector<int> channels;
        // First tick and one past the last tick of each trace.
        std::vector<int> tick_bounds;
    };
    // Ordered by plane ident so that the summary lines come in a fixed order.
    using PerPlane = std::map<int, PlaneTraces>;

    PerPlane group_traces(const IFrame& frame, const IAnodePlane& anode, spdlog::logger& log)
    {
        PerPlane perplane;
        const auto traces = frame.traces();
        if (!traces) {
            return perplane;
        }
        for (const auto& trace : *traces) {
            const int ch = trace->channel();
            const WirePlaneId wpid = anode.planeid(ch);
            const int plane = wpid.ident();
            const int tmin = trace->tbin();
            const double tlen = trace->charge().size();
            auto& group = perplane[plane];
            group.traces.push_back(trace);
            group.channels.push_back(ch);
            group.tick_bounds.push_back(tmin);
            group.tick_bounds.push_back(static_cast<int>(tmin + tlen));
            if (plane < 0) {
                std::ostringstream id;
                id << wpid;
                log.warn("Channel {} has illegal wire plane ident: {}", ch, id.str());
            }
        }
        return perplane;
    }

    struct Binning {
        int chmin, chmax, tmin, tmax;
        double tlo, thi;
    };

    Binning plane_binning(const PlaneTraces& group, double t0, double tick)
    {
        const auto [chlo, chhi] = std::minmax_element(group.channels.begin(), group.channels.end());
        const auto [tlo, thi] =
            std::minmax_element(group.tick_bounds.begin(), group.tick_bounds.end());
        return {*chlo, *chhi + 1, *tlo, *thi, (*tlo * tick + t0) / 1000, (*thi * tick + t0) / 1000};
    }

    struct FillTotals {
        double qtot{0.0};
        int nsamples{0};
    };

    // Gives exactly what TH2::Fill(x, y, sample/units) per sample, in trace
    // and sample order, would give (float contents, double sums of squared
    // weights, double statistics, one entry per sample), but writes the
    // arrays directly: Fill's bin search and virtual calls would dominate
    // the dump. The x bin of a tick is tick - tmin + 1, the y bin of a
    // channel is channel - chmin + 1.
    // Without errors, no squared weights are kept at all, as if the
    // histogram could not hold them; contents and statistics are the same.
    template <bool errors>
    FillTotals fill_plane(TH2F& hist, const PlaneTraces& group, const Binning& bins, double t0,
                          double tick, double units)
    {
        const int nxcells = hist.GetNbinsX() + 2;
        float* contents = hist.GetArray();
        // Fill switches the squared weights on at the first weight that is
        // not 1; keep them all along and drop them if that never happened.
        const bool had_sumw2 = hist.GetSumw2N() > 0;
        if (errors && !had_sumw2) {
            hist.Sumw2();
        }
        // Made by a process-wide default that this sink is told to ignore.
        if (!errors && had_sumw2) {
            hist.Sumw2(false);
        }
        double* sumw2 = errors ? hist.GetSumw2()->GetArray() : nullptr;
        bool nonunit = false;
        double sw = 0, sw2 = 0, swx = 0, swx2 = 0, swy = 0, swy2 = 0, swxy = 0;
        FillTotals totals;
        for (size_t itrace = 0; itrace < group.traces.size(); ++itrace) {
            const auto& charge = group.traces[itrace]->charge();
            const int ch = group.channels[itrace];
            const int tbin = group.traces[itrace]->tbin();
            const double fch = ch + 0.5;
            const int nbins = charge.size();
            const size_t first =
                static_cast<size_t>(ch - bins.chmin + 1) * nxcells + (tbin - bins.tmin + 1);
            float* row = contents + first;
            double* row2 = errors ? sumw2 + first : nullptr;
            totals.nsamples += nbins;
            for (int ibin = 0; ibin < nbins; ++ibin) {
                const float sample = charge[ibin];
                const double w = sample / units;
                const double x = ((tbin + ibin + 0.5) * tick + t0) / 1000;
                nonunit |= (w != 1.0);
                row[ibin] += static_cast<float>(w);
                if constexpr (errors) {
                    row2[ibin] += w * w;
                }
                sw += w;
                sw2 += w * w;
                swx += w * x;
                swx2 += w * x * x;
                swy += w * fch;
                swy2 += w * fch * fch;
                swxy += w * x * fch;
                totals.qtot += sample;
            }
        }
        if (errors && !had_sumw2 && !nonunit) {
            hist.Sumw2(false);
        }
        double stats[7] = {sw, sw2, swx, swx2, swy, swy2, swxy};
        hist.PutStats(stats);
        hist.SetEntries(totals.nsamples);
        return totals;
    }

    struct Extremes {
        double integral{0.0}, min{FLT_MAX}, max{-FLT_MAX};
    };

    // What Integral(), GetMinimum() and GetMaximum() give for a histogram
    // without axis ranges or set extremes, in one pass over the contents
    // instead of three through a virtual call per cell: the same cells, in
    // the same order, under the same bounds.
    Extremes extremes(const TH2F& hist)
    {
        Extremes e;
        const int nx = hist.GetNbinsX(), ny = hist.GetNbinsY();
        const float* cells = hist.GetArray();
        for (int y = 1; y <= ny; ++y) {
            const float* row = cells + static_cast<size_t>(y) * (nx + 2);
            for (int x = 1; x <= nx; ++x) {
                const double v = row[x];
                e.integral += v;
                if (v < e.min && v > -FLT_MAX) {
                    e.min = v;
                }
                if (v > e.max && v < FLT_MAX) {
                    e.max = v;
                }
            }
        }
        return e;
    }

    void dump_plane(spdlog::logger& log, TFile& file, int plane, const PlaneTraces& group,
                    double t0, double tick, double units, bool errors)
    {
        const Binning bins = plane_binning(group, t0, tick);
        const int nchbins = bins.chmax - bins.chmin;
        const int ntbins = bins.tmax - bins.tmin;

        TDirectory::TContext in_file(&file);
        // Owned by the file, which deletes it when it is closed.
        auto* hist = new TH2F(Root::HistFrame::hist_name(plane).c_str(),
                              Root::HistFrame::hist_title(plane).c_str(), ntbins, bins.tlo,
                              bins.thi, nchbins, bins.chmin, bins.chmax);
        hist->SetDirectory(&file);
        hist->GetXaxis()->SetTitle(Root::HistFrame::time_axis_title);
        hist->GetYaxis()->SetTitle(Root::HistFrame::channel_axis_title);
        hist->GetZaxis()->SetTitle(Root::HistFrame::value_axis_title(units).c_str());

        const FillTotals totals = errors ? fill_plane<true>(*hist, group, bins, t0, tick, units)
                                         : fill_plane<false>(*hist, group, bins, t0, tick, units);

        // The doubled blanks are those of the original summary line. The
        // extremes are bin contents, floats: printed as such, exactly.
        const Extremes e = extremes(*hist);
        log.info("{} ntraces:{}  nsamples:{}  qtot:{}  qunit:{}  integ:{} min:{} max:{} "
                 "chan:{}[{},{}]  time:{}[{},{}]us",
                 plane, group.traces.size(), totals.nsamples, totals.qtot / units, units,
                 e.integral, static_cast<float>(e.min), static_cast<float>(e.max), nchbins,
                 bins.chmin, bins.chmax, ntbins, bins.tlo, bins.thi);

        hist->Write();
    }

}  // namespace

Root::HistFrameSink::HistFrameSink()
  : Aux::Logger("HistFrameSink", "root")
{
}

Configuration Root::HistFrameSink::default_configuration() const
{
    Configuration cfg;
    cfg["filename"] = m_filepat;
    cfg["anode"] = m_anode_tn;
    cfg["units"] = units::millivolt;
    cfg["compression"] = Configuration();
    cfg["errors"] = m_errors;
    return cfg;
}

void Root::HistFrameSink::configure(const Configuration& cfg)
{
    const auto filepat = get<std::string>(cfg, "filename", m_filepat);
    const auto units = get<double>(cfg, "units", m_units);
    const auto anode_tn = get<std::string>(cfg, "anode", m_anode_tn);
    const auto compression = Root::compression_setting(cfg, "HistFrameSink");
    const bool errors = get<bool>(cfg, "errors", m_errors);
    Root::OutputName(filepat, "HistFrameSink", "filename", true);
    Root::local_output(filepat, "HistFrameSink", "filename");
    // Every sample is divided by it.
    if (!std::isfinite(units) || units == 0.0) {
        raise<ValueError>("HistFrameSink: \"units\" is %g; a finite, non-zero divisor is needed",
                          units);
    }
    m_anode = Root::named_component<IAnodePlane>(cfg, "HistFrameSink", "anode", m_anode_tn, true);
    m_filepat = filepat;
    m_units = units;
    m_anode_tn = anode_tn;
    m_compression = compression;
    m_errors = errors;

    log->info("Root::HistFrameSink: configured with: file:{}, units:{}, anode:{}", m_filepat,
              m_units, m_anode_tn);
}

bool Root::HistFrameSink::operator()(const IFrame::pointer& frame)
{
    if (!frame) {
        log->debug("Root::HistFrameSink: no frame");
        return true;
    }
    if (!m_anode) {
        raise<RuntimeError>("HistFrameSink: frame %d arrived before configure()", frame->ident());
    }
    const double tick = frame->tick();
    // The time axis runs from the first to the last tick; without a
    // positive tick it has no extent.
    if (!(tick > 0.0)) {
        raise<ValueError>("HistFrameSink: frame %d has tick %g; a positive sampling period is "
                          "needed",
                          frame->ident(), tick);
    }
    const std::string fname =
        Root::OutputName(m_filepat, "HistFrameSink", "filename", true).for_frame(frame->ident());
    const Aux::FileReport report;

    // Opening makes the file ROOT's current directory; give the caller's back.
    TDirectory::TContext keep_current;
    OutputFile out(fname, "RECREATE");
    Root::note_frame_output(*log, "HistFrameSink", fname, frame->ident(), true);
    set_compression(out.file(), m_compression);
    const PerPlane perplane = group_traces(*frame, *m_anode, *log);
    const double t0 = frame->time();
    for (const auto& [plane, group] : perplane) {
        dump_plane(*log, out.file(), plane, group, t0, tick, m_units, m_errors);
    }
    out.commit();
    report.written(*log, fname);
    return true;
}
