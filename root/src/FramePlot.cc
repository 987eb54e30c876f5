#include "VarnexRoot/FramePlot.h"
#include "CEntry.h"
#include "VarnexRoot/DravelLayout.h"
#include "VarnexRoot/FileContents.h"
#include "VarnexRoot/HistFrameLayout.h"
#include "VarnexRoot/LumrixLayout.h"

#include "VarnexUtil/Configuration.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"
#include "VarnexUtil/String.h"

#include <TBox.h>
#include <TCanvas.h>
#include <TColor.h>
#include <TDirectory.h>
#include <TError.h>
#include <TGaxis.h>
#include <TH1F.h>
#include <TH2F.h>
#include <TImage.h>
#include <TList.h>
#include <TPad.h>
#include <TPaletteAxis.h>
#include <TROOT.h>
#include <TStyle.h>
#include <TText.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

using namespace Varnex;
namespace Contents = Varnex::Root::Contents;
using Contents::Image;

namespace {

    // Either end may be infinite, for a range left open.
    struct Range {
        double lo, hi;
    };

    std::string range_text(const std::string& what, const Range& r)
    {
        if (std::isinf(r.lo) && std::isinf(r.hi)) {
            return "all " + what;
        }
        if (std::isinf(r.lo)) {
            return what + " up to " + String::shortest(r.hi);
        }
        if (std::isinf(r.hi)) {
            return what + " from " + String::shortest(r.lo);
        }
        return what + " " + String::shortest(r.lo) + " to " + String::shortest(r.hi);
    }

    struct Options {
        std::filesystem::path outdir{"."};
        std::vector<std::string> tags;
        std::optional<Range> channels, ticks, zrange;
        int width{1600}, height{1000};
        bool planes{false};
        long entry{-1};  // the file's own choice
        std::string anode;
    };

    // "[low, high]", either end null for open; a range with nothing in it
    // is refused here, one outside the data once the data are known.
    std::optional<Range> range_of(const Configuration& opts, const char* key, bool whole)
    {
        const Configuration& v = opts[key];
        if (v.isNull()) {
            return std::nullopt;
        }
        const auto end = [](const Configuration& x) { return x.isNull() || x.isNumeric(); };
        if (!v.isArray() || v.size() != 2 || !end(v[0]) || !end(v[1])) {
            raise<ValueError>("plot option \"%s\" must be [low, high], either may be null", key);
        }
        const Range r{v[0].isNull() ? -HUGE_VAL : v[0].asDouble(),
                      v[1].isNull() ? HUGE_VAL : v[1].asDouble()};
        if (!(r.lo < r.hi || (whole && r.lo == r.hi))) {
            raise<ValueError>("plot option \"%s\": %s is empty", key, range_text(key, r));
        }
        return r;
    }

    Options parse_options(const Configuration& opts)
    {
        Options o;
        o.outdir = get<std::string>(opts, "output", ".");
        for (const auto& tag : opts["tags"]) {
            o.tags.push_back(tag.asString());
        }
        o.channels = range_of(opts, "channels", true);
        o.ticks = range_of(opts, "ticks", false);
        o.zrange = range_of(opts, "zrange", false);
        if (const Configuration& size = opts["size"]; !size.isNull()) {
            if (!size.isArray() || size.size() != 2 || !size[0].isInt() || !size[1].isInt()) {
                raise<ValueError>("plot option \"size\" must be [width, height] in pixels");
            }
            o.width = size[0].asInt();
            o.height = size[1].asInt();
        }
        o.planes = get<bool>(opts, "planes", false);
        o.entry = get<int>(opts, "entry", -1);
        o.anode = get<std::string>(opts, "anode", "");
        return o;
    }

    // The picture's file name comes from names inside the file: only
    // characters that cannot leave the folder or mean anything to ROOT's
    // printer are kept.
    std::string picture_name(const std::string& name)
    {
        std::string out = name;
        for (char& c : out) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
                c = '_';
            }
        }
        return out + ".png";
    }

    std::string image_name(const Contents::File& file, const Image& img)
    {
        if (file.layout == Root::Lumrix::layout_name || img.tag.empty()) {
            return img.object;
        }
        // A Dravel frame gets the name it would have in a viewer file.
        return img.plane >= 0 ? Root::Lumrix::hist_name(img.plane, img.tag) : "h_" + img.tag;
    }

    // The part of an image inside the asked channels and ticks.
    struct Window {
        int ch0{0}, nch{0}, b0{0}, nb{0};
    };

    // Both ends clipped to the image before they become bin numbers, so
    // that an open end never does.
    std::optional<Window> window_of(const Image& img, const Options& opt)
    {
        Window w{0, img.nchannels, 0, img.nbins};
        if (opt.channels) {
            const double lo = std::max(std::ceil(opt.channels->lo), double(img.first_channel));
            const double hi = std::min(std::floor(opt.channels->hi),
                                       double(img.first_channel + img.nchannels - 1));
            if (hi < lo) {
                return std::nullopt;
            }
            w.ch0 = static_cast<int>(lo) - img.first_channel;
            w.nch = static_cast<int>(hi - lo) + 1;
        }
        if (opt.ticks) {
            // Every bin that overlaps [lo, hi).
            const double first = (opt.ticks->lo - img.first_tick) / img.ticks_per_bin;
            const double last = (opt.ticks->hi - img.first_tick) / img.ticks_per_bin;
            const double b0 = std::max(0.0, std::floor(first));
            const double b1 = std::min(double(img.nbins), std::ceil(last));
            if (b1 <= b0) {
                return std::nullopt;
            }
            w.b0 = static_cast<int>(b0);
            w.nb = static_cast<int>(b1 - b0);
        }
        return w;
    }

    // Which asked range misses the data, with the data's extent.
    [[noreturn]] void refuse_window(const std::string& filename,
                                    const std::vector<const Image*>& images, const Options& opt)
    {
        double ch_lo = HUGE_VAL, ch_hi = -HUGE_VAL, t_lo = HUGE_VAL, t_hi = -HUGE_VAL;
        for (const Image* img : images) {
            ch_lo = std::min(ch_lo, double(img->first_channel));
            ch_hi = std::max(ch_hi, double(img->first_channel + img->nchannels - 1));
            t_lo = std::min(t_lo, img->first_tick);
            t_hi = std::max(t_hi, img->first_tick + img->nbins * img->ticks_per_bin);
        }
        const std::string extent = "its frames hold channels " + String::shortest(ch_lo) + " to " +
                                   String::shortest(ch_hi) + " and ticks " +
                                   String::shortest(t_lo) + " to " + String::shortest(t_hi);
        std::string asked;
        if (opt.channels && (opt.channels->hi < ch_lo || opt.channels->lo > ch_hi)) {
            asked = range_text("channels", *opt.channels);
        }
        else if (opt.ticks && (opt.ticks->hi <= t_lo || opt.ticks->lo >= t_hi)) {
            asked = range_text("ticks", *opt.ticks);
        }
        else {
            asked = range_text("channels", opt.channels.value_or(Range{-HUGE_VAL, HUGE_VAL})) +
                    " with " + range_text("ticks", opt.ticks.value_or(Range{-HUGE_VAL, HUGE_VAL}));
        }
        raise<ValueError>("%s has no frame in %s: %s", filename, asked, extent);
    }

    // Pixel sizes of the parts of a picture.
    constexpr int title_px = 52, left_px = 96, bottom_px = 56, top_px = 22, gap_px = 24;
    constexpr int scale_px = 120, time_axis_px = 80;
    constexpr double summary_share = 0.26;

    // What one plane looks like on the picture: its cells, each the mean of
    // fx channels and fy tick bins when the frame has more of them than
    // there are pixels.
    struct Shown {
        const Image* img{nullptr};
        Window win{};
        int fx{1}, fy{1};
        std::unique_ptr<TH2F> hist{};
        std::unique_ptr<TH1F> summary{};
    };

    Shown make_shown(const Image& img, const Window& w, int px, int py)
    {
        Shown s;
        s.img = &img;
        s.win = w;
        s.fx = std::max(1, (w.nch + px - 1) / std::max(px, 1));
        s.fy = std::max(1, (w.nb + py - 1) / std::max(py, 1));
        const int nx = (w.nch + s.fx - 1) / s.fx, ny = (w.nb + s.fy - 1) / s.fy;
        const double x0 = img.first_channel + w.ch0 - 0.5;
        const double y0 = img.first_tick + w.b0 * img.ticks_per_bin;
        const double wy = s.fy * img.ticks_per_bin;
        TDirectory::TContext nowhere(nullptr);
        s.hist = std::make_unique<TH2F>("frame", "", nx, x0, x0 + nx * s.fx, ny, y0, y0 + ny * wy);
        std::vector<double> sum(static_cast<size_t>(nx) * ny), count(sum.size());
        for (int c = 0; c < w.nch; ++c) {
            const float* row = img.values.data() + static_cast<size_t>(w.ch0 + c) * img.nbins;
            for (int b = 0; b < w.nb; ++b) {
                const size_t cell = static_cast<size_t>(b / s.fy) * nx + c / s.fx;
                sum[cell] += row[w.b0 + b];
                count[cell] += 1;
            }
        }
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x) {
                const size_t cell = static_cast<size_t>(y) * nx + x;
                s.hist->SetBinContent(x + 1, y + 1, sum[cell] / count[cell]);
            }
        }
        if (!img.summary_values.empty()) {
            s.summary = std::make_unique<TH1F>("summary", "", nx, x0, x0 + nx * s.fx);
            for (int x = 0; x < nx; ++x) {
                double total = 0;
                int n = 0;
                for (int c = x * s.fx; c < std::min(w.nch, (x + 1) * s.fx); ++c) {
                    const double v = img.summary_values[w.ch0 + c];
                    if (std::isfinite(v)) {
                        total += v;
                        ++n;
                    }
                }
                s.summary->SetBinContent(x + 1, n ? total / n : 0.0);
            }
        }
        return s;
    }

    // Diverging around a white zero for signed data, white to dark red for
    // data that are never negative.
    void set_palette(bool is_signed, double zlo, double zhi)
    {
        constexpr int ncolours = 255;
        if (is_signed) {
            const double z0 = std::clamp(-zlo / (zhi - zlo), 0.0, 1.0);
            double stops[5] = {0.0, z0 / 2, z0, z0 + (1 - z0) / 2, 1.0};
            double red[5] = {0.02, 0.45, 1.0, 0.95, 0.55};
            double green[5] = {0.15, 0.65, 1.0, 0.45, 0.0};
            double blue[5] = {0.45, 0.95, 1.0, 0.35, 0.05};
            TColor::CreateGradientColorTable(5, stops, red, green, blue, ncolours);
        }
        else {
            double stops[5] = {0.0, 0.2, 0.45, 0.75, 1.0};
            double red[5] = {1.0, 1.0, 0.98, 0.80, 0.35};
            double green[5] = {1.0, 0.92, 0.60, 0.15, 0.0};
            double blue[5] = {1.0, 0.55, 0.15, 0.05, 0.0};
            TColor::CreateGradientColorTable(5, stops, red, green, blue, ncolours);
        }
        gStyle->SetNumberContours(ncolours);
    }

    bool has_negative(const Image& img)
    {
        return std::any_of(img.values.begin(), img.values.end(), [](float v) { return v < 0; });
    }

    std::string plane_title(const Image& img)
    {
        if (img.plane < 0) {
            return "all channels";
        }
        std::string letter = Contents::plane_label(img.plane);
        letter[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
        return "plane " + letter;
    }

    std::string event_title(const Contents::File& file)
    {
        const size_t index = file.entry >= 0 ? static_cast<size_t>(file.entry) : 0;
        if (index >= file.events.size()) {
            return "";
        }
        const auto& ev = file.events[index];
        std::string out;
        auto item = [&](const char* what, const std::optional<int>& v) {
            if (v) {
                out += (out.empty() ? "" : ", ") + std::string(what) + " " + std::to_string(*v);
            }
        };
        item("run", ev.run);
        item("sub-run", ev.subrun);
        item("event", ev.event);
        return out;
    }

    std::string value_title(const Image& img)
    {
        std::string title = img.quantity;
        if (img.ticks_per_bin != 1) {
            title += ", sum of " + String::shortest(img.ticks_per_bin) + " ticks";
        }
        return title;
    }

    // Grey boxes over the masked tick ranges of the channels in view,
    // at least one cell wide so that a single channel stays visible.
    void draw_masks(const Contents::File& file, const Shown& s, int frame_w,
                    std::vector<std::unique_ptr<TObject>>& keep)
    {
        const double px_channels =
            (s.hist->GetXaxis()->GetXmax() - s.hist->GetXaxis()->GetXmin()) / frame_w;
        const TAxis &xa = *s.hist->GetXaxis(), &ya = *s.hist->GetYaxis();
        for (const auto& mask : file.masks) {
            for (const auto& [ch, ranges] : mask.channels) {
                if (ch + 0.5 <= xa.GetXmin() || ch - 0.5 >= xa.GetXmax()) {
                    continue;
                }
                const double half = std::max(0.5, 2.0 * px_channels);
                for (const auto& [start, end] : ranges) {
                    const double y1 = std::max<double>(start, ya.GetXmin());
                    const double y2 = std::min<double>(end, ya.GetXmax());
                    if (y2 <= y1) {
                        continue;
                    }
                    // In the unit square of the pad that holds the cells.
                    const auto u = [&](double x) {
                        return (x - xa.GetXmin()) / (xa.GetXmax() - xa.GetXmin());
                    };
                    const auto v = [&](double y) {
                        return (y - ya.GetXmin()) / (ya.GetXmax() - ya.GetXmin());
                    };
                    auto box = std::make_unique<TBox>(u(std::max(ch - half, xa.GetXmin())), v(y1),
                                                      u(std::min(ch + half, xa.GetXmax())), v(y2));
                    box->SetFillStyle(1001);
                    box->SetFillColorAlpha(kGray + 3, 0.45);
                    box->SetLineColor(kBlack);
                    box->Draw();
                    keep.push_back(std::move(box));
                }
            }
        }
    }

    bool masks_in_view(const Contents::File& file, const std::vector<Shown>& shown)
    {
        for (const auto& s : shown) {
            const TAxis& xa = *s.hist->GetXaxis();
            for (const auto& mask : file.masks) {
                for (const auto& [ch, ranges] : mask.channels) {
                    if (!ranges.empty() && ch > xa.GetXmin() && ch < xa.GetXmax()) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

    // Text in pixels whatever the picture's size; tick marks of 6 pixels
    // (a fraction of the frame's other side, as ROOT counts them).
    void style_axis(TAxis& axis, int pad_h, int across_px)
    {
        axis.SetLabelSize(15.0f / pad_h);
        axis.SetTitleSize(17.0f / pad_h);
        axis.SetTickLength(6.0f / across_px);
    }

    // The cells of a display histogram in the colours of the current
    // palette, lowest row at the bottom; values beyond [zlo, zhi] take the
    // end colours.
    std::unique_ptr<TImage> cell_image(const TH2& hist, double zlo, double zhi)
    {
        const int nx = hist.GetNbinsX(), ny = hist.GetNbinsY();
        const int ncolours = gStyle->GetNumberOfColors();
        std::vector<UInt_t> argb(ncolours);
        for (int i = 0; i < ncolours; ++i) {
            const TColor* colour = gROOT->GetColor(gStyle->GetColorPalette(i));
            const auto byte = [](float f) { return static_cast<UInt_t>(std::lround(255 * f)); };
            argb[i] = 0xff000000u | byte(colour->GetRed()) << 16 | byte(colour->GetGreen()) << 8 |
                      byte(colour->GetBlue());
        }
        std::unique_ptr<TImage> img(TImage::Create());
        if (!img) {
            raise<IOError>("no image support in ROOT (its ASImage library)");
        }
        const std::vector<double> blank(static_cast<size_t>(nx) * ny, 0.0);
        img->SetImage(blank.data(), nx, ny);
        img->SetConstRatio(false);
        UInt_t* pixels = img->GetArgbArray();
        for (int y = 1; y <= ny; ++y) {
            UInt_t* row = pixels + static_cast<size_t>(ny - y) * nx;
            for (int x = 1; x <= nx; ++x) {
                const double f = (hist.GetBinContent(x, y) - zlo) / (zhi - zlo);
                row[x - 1] = argb[std::clamp(static_cast<int>(f * ncolours), 0, ncolours - 1)];
            }
        }
        return img;
    }

    // One picture of the images, side by side, drawn to path.
    void draw_picture(const Contents::File& file, const std::vector<const Image*>& images,
                      const std::vector<Window>& windows, const Options& opt,
                      const std::string& path)
    {
        const int W = opt.width, H = opt.height, n = static_cast<int>(images.size());
        const bool with_summary = std::any_of(images.begin(), images.end(), [](const Image* i) {
            return !i->summary_values.empty();
        });
        const bool with_time = images.back()->tick > 0;
        const int right_px = scale_px + (with_time ? time_axis_px : 0);
        const int frame_w = (W - n * left_px - right_px - (n - 1) * gap_px) / n;
        const int body_h = H - title_px;
        const int main_h = with_summary ? static_cast<int>(body_h * (1 - summary_share)) : body_h;
        const int frame_h = main_h - top_px - bottom_px;
        if (frame_w < 20 || frame_h < 20) {
            raise<ValueError>("a picture of %d x %d pixels has no room for %d plane%s", W, H, n,
                              n > 1 ? "s" : "");
        }
        std::vector<Shown> shown;
        bool is_signed = false;
        double vmin = std::numeric_limits<double>::max(), vmax = -vmin;
        for (int k = 0; k < n; ++k) {
            shown.push_back(make_shown(*images[k], windows[k], frame_w, frame_h));
            is_signed |= has_negative(*images[k]);
            vmin = std::min(vmin, shown.back().hist->GetMinimum());
            vmax = std::max(vmax, shown.back().hist->GetMaximum());
        }
        double zlo = 0, zhi = 1;
        if (is_signed) {
            zhi = std::max({std::fabs(vmin), std::fabs(vmax), 1e-30});
            zlo = -zhi;
        }
        else {
            zhi = vmax > 0 ? vmax : 1;
        }
        // An open end of the asked range is the data's.
        if (opt.zrange) {
            zlo = std::isinf(opt.zrange->lo) ? zlo : opt.zrange->lo;
            zhi = std::isinf(opt.zrange->hi) ? zhi : opt.zrange->hi;
            if (!(zlo < zhi)) {
                raise<ValueError>("%s: the colour range %s leaves nothing: the data's is %s to %s",
                                  file.name, range_text("values", *opt.zrange),
                                  String::shortest(vmin), String::shortest(vmax));
            }
        }
        set_palette(is_signed, zlo, zhi);

        TCanvas canvas("frame_plot", "", W, H);
        canvas.SetCanvasSize(W, H);
        canvas.SetFillColor(kWhite);
        std::vector<std::unique_ptr<TObject>> keep;
        int x_px = 0;
        for (int k = 0; k < n; ++k) {
            Shown& s = shown[k];
            // Every column keeps room for its labels: the summaries differ by plane.
            const int lpx = left_px;
            const int rpx = k == n - 1 ? right_px : gap_px;
            const int pad_w = lpx + frame_w + rpx;
            const double x1 = double(x_px) / W, x2 = double(x_px + pad_w) / W;
            x_px += pad_w;
            const double ysplit = with_summary ? double(body_h - main_h) / H : 0.0;
            canvas.cd();
            auto pad =
                std::make_unique<TPad>(Form("plane%d", k), "", x1, ysplit, x2, double(body_h) / H);
            pad->SetMargin(double(lpx) / pad_w, double(rpx) / pad_w, double(bottom_px) / main_h,
                           double(top_px) / main_h);
            pad->Draw();
            pad->cd();
            // The cells are painted as one image: ROOT's painter draws a box
            // per cell, which takes seconds for a plane. The histogram, left
            // empty, gives the axes and the colour scale.
            auto cells = cell_image(*s.hist, zlo, zhi);
            TDirectory::TContext nowhere(nullptr);
            const TAxis &xa = *s.hist->GetXaxis(), &ya = *s.hist->GetYaxis();
            auto axes = std::make_unique<TH2F>(Form("axes%d", k), "", 1, xa.GetXmin(), xa.GetXmax(),
                                               1, ya.GetXmin(), ya.GetXmax());
            axes->SetMinimum(zlo);
            axes->SetMaximum(zhi);
            axes->SetContour(gStyle->GetNumberContours());
            axes->SetStats(false);
            axes->GetXaxis()->SetTitle("channel");
            axes->GetYaxis()->SetTitle("");
            axes->GetZaxis()->SetTitle(value_title(*s.img).c_str());
            style_axis(*axes->GetXaxis(), main_h, frame_h);
            style_axis(*axes->GetYaxis(), main_h, frame_w);
            style_axis(*axes->GetZaxis(), main_h, 18);
            axes->GetZaxis()->SetTickLength(0.01);
            axes->GetXaxis()->SetTitleOffset(1.2);
            axes->GetXaxis()->SetNdivisions(505);
            axes->Draw(k == n - 1 ? "COLZ" : "COL");
            pad->Update();
            if (k == n - 1) {
                auto* pal =
                    dynamic_cast<TPaletteAxis*>(axes->GetListOfFunctions()->FindObject("palette"));
                const double px0 = double(lpx + frame_w + (with_time ? time_axis_px : 0) + 12);
                if (pal) {
                    pal->SetX1NDC(px0 / pad_w);
                    pal->SetX2NDC((px0 + 18) / pad_w);
                    pal->SetY1NDC(double(bottom_px) / main_h);
                    pal->SetY2NDC(1 - double(top_px) / main_h);
                    pal->GetAxis()->SetTitleOffset(1.25);
                }
                if (with_time) {
                    const TAxis& ya = *s.hist->GetYaxis();
                    const double us = s.img->tick / 1000;
                    const double xr = s.hist->GetXaxis()->GetXmax();
                    auto axis =
                        std::make_unique<TGaxis>(xr, ya.GetXmin(), xr, ya.GetXmax(),
                                                 ya.GetXmin() * us, ya.GetXmax() * us, 510, "+L");
                    axis->SetTitle("time [#mus]");
                    axis->SetLabelFont(42);
                    axis->SetTitleFont(42);
                    axis->SetLabelSize(15.0f / main_h);
                    axis->SetTitleSize(17.0f / main_h);
                    axis->SetTitleOffset(1.4);
                    axis->SetTickSize(6.0 / frame_w);
                    axis->Draw();
                    keep.push_back(std::move(axis));
                }
            }
            // ROOT sets a vertical axis title off by an amount that depends
            // on the pad's shape; at a fixed place it stays in the picture.
            if (k == 0) {
                auto ytitle =
                    std::make_unique<TText>(24.0 / pad_w, 1 - double(top_px) / main_h, "tick");
                ytitle->SetNDC();
                ytitle->SetTextAngle(90);
                ytitle->SetTextAlign(32);
                ytitle->SetTextFont(42);
                ytitle->SetTextSize(17.0 / main_h);
                ytitle->Draw();
                keep.push_back(std::move(ytitle));
            }
            pad->Modified();
            TH2F* const axes_hist = axes.get();
            keep.push_back(std::move(axes));
            keep.push_back(std::move(pad));
            canvas.cd();
            const double fy0 = ysplit + double(bottom_px) / H;
            auto frame =
                std::make_unique<TPad>(Form("cells%d", k), "", x1 + double(lpx) / W, fy0,
                                       x1 + double(lpx + frame_w) / W, fy0 + double(frame_h) / H);
            frame->SetMargin(0, 0, 0, 0);
            frame->SetFillStyle(0);
            frame->SetBorderMode(0);
            frame->SetFrameLineColor(0);
            frame->Draw();
            frame->cd();
            // Drawing an image sets the pad's range to the unit square.
            cells->Draw();
            auto border = std::make_unique<TBox>(0, 0, 1, 1);
            border->SetFillStyle(0);
            border->SetLineColor(kBlack);
            border->Draw();
            keep.push_back(std::move(border));
            auto label = std::make_unique<TText>(8.0 / frame_w, 1 - 22.0 / frame_h,
                                                 plane_title(*s.img).c_str());
            label->SetNDC();
            label->SetTextSize(18.0 / frame_h);
            label->SetTextFont(62);
            label->Draw();
            keep.push_back(std::move(label));
            draw_masks(file, s, frame_w, keep);
            keep.push_back(std::move(cells));
            keep.push_back(std::move(frame));
            // The axes once more over the cells, whose image hides their tick marks.
            canvas.cd();
            auto overlay =
                std::make_unique<TPad>(Form("axes%d", k), "", x1, ysplit, x2, double(body_h) / H);
            overlay->SetMargin(double(lpx) / pad_w, double(rpx) / pad_w, double(bottom_px) / main_h,
                               double(top_px) / main_h);
            overlay->SetFillStyle(4000);
            overlay->SetFrameFillStyle(4000);
            overlay->Draw();
            overlay->cd();
            // A copy without the colour scale, which belongs to the pad below.
            std::unique_ptr<TH2F> ticks(static_cast<TH2F*>(axes_hist->Clone(Form("ticks%d", k))));
            ticks->GetListOfFunctions()->Delete();
            ticks->Draw("AXIS");
            keep.push_back(std::move(ticks));
            keep.push_back(std::move(overlay));
            if (with_summary) {
                canvas.cd();
                const int sum_h = body_h - main_h;
                auto spad = std::make_unique<TPad>(Form("summary%d", k), "", x1, 0, x2, ysplit);
                spad->SetMargin(double(lpx) / pad_w, double(rpx) / pad_w, double(bottom_px) / sum_h,
                                double(top_px) / sum_h);
                spad->Draw();
                spad->cd();
                if (s.summary) {
                    s.summary->SetStats(false);
                    s.summary->SetLineColor(kAzure + 2);
                    s.summary->SetFillColor(kAzure - 9);
                    s.summary->GetXaxis()->SetTitle("channel");
                    style_axis(*s.summary->GetXaxis(), sum_h, sum_h - bottom_px - top_px);
                    style_axis(*s.summary->GetYaxis(), sum_h, frame_w);
                    s.summary->GetXaxis()->SetTitleOffset(1.2);
                    s.summary->GetXaxis()->SetNdivisions(505);
                    s.summary->GetYaxis()->SetNdivisions(504);
                    // Headroom for the label above the values.
                    const double lo = s.summary->GetMinimum(), hi = s.summary->GetMaximum();
                    s.summary->SetMaximum(hi + 0.3 * std::max(hi - lo, 1e-30 + std::fabs(hi)));
                    s.summary->Draw("HIST");
                    const std::string what =
                        "per-channel summary" +
                        (s.img->summary == s.img->object ? std::string() : " " + s.img->summary);
                    auto slabel = std::make_unique<TText>(
                        double(lpx) / pad_w + 0.01, 1 - (top_px + 18.0) / sum_h, what.c_str());
                    slabel->SetNDC();
                    slabel->SetTextSize(15.0 / sum_h);
                    slabel->SetTextFont(42);
                    slabel->Draw();
                    keep.push_back(std::move(slabel));
                }
                keep.push_back(std::move(spad));
            }
        }
        // The title band: what is shown, of which event, and how finely.
        canvas.cd();
        std::string head = file.name;
        const std::string tag = images[0]->tag;
        if (!tag.empty()) {
            head += "   tag " + tag;
        }
        if (n == 1) {
            head += "   " + plane_title(*images[0]) + " (" + images[0]->object + ")";
        }
        const std::string event = event_title(file);
        if (!event.empty()) {
            head += "   " + event;
        }
        int fx = 1, fy = 1;
        for (const auto& s : shown) {
            fx = std::max(fx, s.fx);
            fy = std::max(fy, s.fy);
        }
        std::string note = fx == 1 && fy == 1
                               ? "one cell per channel and tick bin"
                               : "each cell the mean of " + std::to_string(fx) + " channel" +
                                     (fx > 1 ? "s" : "") + " x " + std::to_string(fy) +
                                     " tick bin" + (fy > 1 ? "s" : "") + " (picture too small)";
        if (masks_in_view(file, shown)) {
            std::string names;
            for (const auto& m : file.masks) {
                names += (names.empty() ? "" : ", ") + m.name;
            }
            note += "   grey: masked (" + names + ")";
        }
        for (const auto& [text, y, size, font] :
             {std::tuple<std::string, double, double, int>{head, 1 - 22.0 / H, 20.0 / H, 62},
              {note, 1 - 44.0 / H, 16.0 / H, 42}}) {
            auto t = std::make_unique<TText>(10.0 / W, y, text.c_str());
            t->SetNDC();
            t->SetTextSize(size);
            t->SetTextFont(font);
            t->Draw();
            keep.push_back(std::move(t));
        }
        canvas.Modified();
        canvas.Update();
        std::filesystem::remove(path);
        canvas.Print(path.c_str(), "png");
        if (!std::filesystem::exists(path) || std::filesystem::file_size(path) == 0) {
            raise<IOError>("could not write %s (PNG output needs ROOT's ASImage library)", path);
        }
        std::cout << path << "\n";
        // The pads go before the canvas that lists them.
        keep.clear();
    }

    // ROOT's notes on each picture printed would bury the list of files.
    class QuietRoot {
       public:
        QuietRoot()
          : m_previous(gErrorIgnoreLevel)
        {
            gErrorIgnoreLevel = std::max(m_previous, static_cast<int>(kWarning));
        }
        ~QuietRoot() { gErrorIgnoreLevel = m_previous; }
        QuietRoot(const QuietRoot&) = delete;
        QuietRoot& operator=(const QuietRoot&) = delete;

       private:
        int m_previous;
    };

    void check_tags(const Contents::File& file, const Options& opt)
    {
        for (const auto& tag : opt.tags) {
            if (std::find(file.tags.begin(), file.tags.end(), tag) == file.tags.end()) {
                std::string known;
                for (const auto& t : file.tags) {
                    known += (known.empty() ? "" : ", ") + t;
                }
                raise<ValueError>("%s has no tag \"%s\" (its tags: %s)", file.name, tag,
                                  known.empty() ? "none" : known);
            }
        }
    }

    void plot_file(const std::string& filename, const Options& opt)
    {
        if (opt.width < 200 || opt.height < 150 || opt.width > 16000 || opt.height > 16000) {
            raise<ValueError>("a picture size of %d x %d pixels: 200 x 150 to 16000 x 16000 can be "
                              "drawn",
                              opt.width, opt.height);
        }
        const auto anode = opt.anode.empty() ? nullptr : Factory::find_tn<IAnodePlane>(opt.anode);
        const auto layout = Contents::layout_of(filename);
        if (layout != Root::Lumrix::layout_name && layout != Root::HistFrame::layout_name &&
            layout != Root::Dravel::layout_name) {
            raise<ValueError>("%s is not a frame file (viewer, histframe or dravel layout) but of "
                              "the %s layout; varnex ls shows what it holds",
                              filename, layout);
        }
        // A dump holds one frame a file: another event is not there.
        if (opt.entry >= 0 && layout == Root::HistFrame::layout_name) {
            raise<ValueError>("%s holds one frame (%s layout); --entry picks an event of a "
                              "Dravel file or a frame of a viewer file",
                              filename, layout);
        }
        const auto file = Contents::read(filename, opt.entry, anode.get(), true);
        if (file.images.empty()) {
            raise<ValueError>("%s holds no frame to draw%s", filename,
                              layout == Root::Dravel::layout_name && file.events.empty()
                                  ? " (it holds no events)"
                                  : "");
        }
        check_tags(file, opt);
        // Pictures by tag, planes in order.
        std::map<std::string, std::vector<std::pair<const Image*, Window>>> bytag;
        std::vector<const Image*> asked;
        for (const auto& img : file.images) {
            if (!opt.tags.empty() &&
                std::find(opt.tags.begin(), opt.tags.end(), img.tag) == opt.tags.end()) {
                continue;
            }
            asked.push_back(&img);
            if (const auto win = window_of(img, opt)) {
                bytag[img.tag].emplace_back(&img, *win);
            }
        }
        if (bytag.empty()) {
            refuse_window(filename, asked, opt);
        }
        gROOT->SetBatch(true);
        QuietRoot quiet;
        TDirectory::TContext keep_current;
        std::filesystem::create_directories(opt.outdir);
        gStyle->SetOptStat(0);
        gStyle->SetOptTitle(0);
        for (auto& [tag, list] : bytag) {
            std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
                return a.first->plane < b.first->plane;
            });
            if (opt.planes) {
                std::vector<const Image*> imgs;
                std::vector<Window> wins;
                for (const auto& [img, win] : list) {
                    imgs.push_back(img);
                    wins.push_back(win);
                }
                const std::string name = tag.empty() ? "planes" : "planes_" + tag;
                draw_picture(file, imgs, wins, opt, (opt.outdir / picture_name(name)).string());
                continue;
            }
            for (const auto& [img, win] : list) {
                draw_picture(file, {img}, {win}, opt,
                             (opt.outdir / picture_name(image_name(file, *img))).string());
            }
        }
    }

}  // namespace

extern "C" int varnex_root_plot(const char* filename, const char* options, char* message,
                                size_t size)
{
    return Root::c_entry(message, size, [&] {
        const auto opts = parse_options(parse_json(options ? options : "{}", "plot options"));
        plot_file(filename ? filename : "", opts);
        return 0;
    });
}
