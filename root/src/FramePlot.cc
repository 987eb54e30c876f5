/*
 * Draws the frames or chosen waveforms of one ROOT file as PNG pictures, from a file name and a
 * JSON options string handed to a C entry point. Options are parsed, the file is read, its images
 * are filtered by tag and cut to the asked ranges, and each picture is laid out in pixels before
 * anything is painted on a batch canvas. The order is fixed by what each step needs: heading
 * height, frame boxes, reduced cells, colour range, drawing. Windows, cells and lines refer to the
 * images of the file read in plot_file, which has to outlive them. What cannot be drawn is refused
 * with an exception that names the option or the data's extent.
 */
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
#include "VarnexUtil/Units.h"

#include <TBox.h>
#include <TCanvas.h>
#include <TColor.h>
#include <TDirectory.h>
#include <TError.h>
#include <TGaxis.h>
#include <TGraph.h>
#include <TImage.h>
#include <TLine.h>
#include <TPad.h>
#include <TROOT.h>
#include <TText.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

using namespace Varnex;
namespace Contents = Varnex::Root::Contents;
using Contents::Image;

namespace {

    // ---- options

    // Either end may be infinite, for a range left open.
    struct Range {
        // Whether hi belongs to the range depends on the use: window_of takes channels with both
        // ends included, but ticks as [lo, hi).
        double lo, hi;
    };

    // An open end drops out of the phrase: channels with no lower end and 99 above read "channels
    // up to 99". The case of two open ends has to come first, or a one-ended phrase would print an
    // infinite number.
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

    // The automatic choice is settled in choose_colours once the cells are known: diverging as
    // soon as one shown cell is negative, sequential otherwise.
    enum class Palette { automatic, sequential, diverging };

    // The defaults here are what a caller gets with an empty options object. Limits on width and
    // height are not checked while parsing but in read_frames.
    struct Options {
        std::filesystem::path outdir{"."};
        // An empty list means no selection: images of any tag are drawn.
        std::vector<std::string> tags;
        // Unset means no restriction. The zrange serves two ends: the colour range of a plane
        // picture and the value axis of a waveform picture.
        std::optional<Range> channels, ticks, zrange;
        int width{1600}, height{1000};
        // True puts the planes of one tag side by side in one picture with one colour scale; false
        // gives each image a picture and a colour range of its own.
        bool planes{false};
        long entry{-1};  // the file's own choice
        // Name under which an IAnodePlane is looked up; when empty, the reader is handed a null
        // pointer instead.
        std::string anode;
        bool mean{false};           // cells show the mean, not the sample of largest magnitude
        std::vector<int> waveform;  // channels drawn as lines instead of the planes
        // Applies to the colours of plane pictures; the value axis of a waveform picture stays
        // linear.
        bool log{false};
        Palette palette{Palette::automatic};
    };

    // "[low, high]", either end null for open; a range with nothing in it
    // is refused here, one outside the data once the data are known.
    std::optional<Range> range_of(const Configuration& opts, const char* key, bool whole)
    {
        const Configuration& v = opts[key];
        // A missing or null option is no restriction, which differs from [null, null]: the latter
        // gives a set Range with two infinite ends.
        if (v.isNull()) {
            return std::nullopt;
        }
        const auto end = [](const Configuration& x) { return x.isNull() || x.isNumeric(); };
        if (!v.isArray() || v.size() != 2 || !end(v[0]) || !end(v[1])) {
            raise<ValueError>("plot option \"%s\" must be [low, high], either may be null", key);
        }
        // HUGE_VAL is infinity here, which is what the isinf tests in range_text, choose_colours
        // and value_range look for to recognise an open end.
        const Range r{v[0].isNull() ? -HUGE_VAL : v[0].asDouble(),
                      v[1].isNull() ? HUGE_VAL : v[1].asDouble()};
        // Written as a negation so that a NaN end is refused too. With whole set, equal ends are
        // accepted: channels [7, 7] is the one channel 7, while ticks [7, 7) would hold nothing.
        if (!(r.lo < r.hi || (whole && r.lo == r.hi))) {
            raise<ValueError>("plot option \"%s\": %s is empty", key, range_text(key, r));
        }
        return r;
    }

    // An empty name is how the automatic choice is asked for; the word "automatic" itself is
    // refused like any other unknown name. There is no return after the last raise, so that call
    // must not come back.
    Palette palette_of(const std::string& name)
    {
        if (name.empty()) {
            return Palette::automatic;
        }
        if (name == "sequential") {
            return Palette::sequential;
        }
        if (name == "diverging") {
            return Palette::diverging;
        }
        raise<ValueError>("plot option \"palette\" is \"%s\"; sequential or diverging", name);
    }

    // Judges only what can be decided without the file. Tags, the picture size and ranges that
    // miss the data are checked later, in read_frames, check_tags and window_of.
    Options parse_options(const Configuration& opts)
    {
        Options o;
        o.outdir = get<std::string>(opts, "output", ".");
        for (const auto& tag : opts["tags"]) {
            o.tags.push_back(tag.asString());
        }
        // Only channels are counted as whole numbers with both ends included, hence true here and
        // false for the two continuous ranges below.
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
        const auto reduce = get<std::string>(opts, "reduce", "peak");
        if (reduce != "peak" && reduce != "mean") {
            raise<ValueError>("plot option \"reduce\" is \"%s\"; peak or mean", reduce);
        }
        o.mean = reduce == "mean";
        for (const auto& ch : opts["waveform"]) {
            if (!ch.isInt()) {
                raise<ValueError>("plot option \"waveform\" must list channel numbers");
            }
            o.waveform.push_back(ch.asInt());
        }
        // The ticks and zrange options remain usable with waveform; they set the extent of its two
        // axes.
        if (!o.waveform.empty() && (o.channels || o.planes)) {
            raise<ValueError>("plot option \"waveform\" names its channels: it takes neither "
                              "\"channels\" nor \"planes\"");
        }
        o.log = get<bool>(opts, "log", false);
        o.palette = palette_of(get<std::string>(opts, "palette", ""));
        return o;
    }

    // ---- picture names

    // A picture's file name comes from names inside the file. Letters,
    // digits, '_' and '-' stay; any other byte becomes "+" and its two hex
    // digits, so that no name leaves the folder or means anything to ROOT's
    // printer, and names that differ stay apart ("a.b" is "a+2eb", "a_b"
    // stays). A name too long for a file system keeps its start and a hash
    // of the whole.
    std::string picture_name(const std::string& name)
    {
        static const char hex[] = "0123456789abcdef";
        std::string out;
        // Taken as unsigned char because isalnum is undefined for the negative values a plain char
        // may have above 127, and because c >> 4 must give an index from 0 to 15.
        for (const unsigned char c : name) {
            if (std::isalnum(c) || c == '_' || c == '-') {
                out += static_cast<char>(c);
            }
            else {
                out.push_back('+');
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            }
        }
        // Lengths are counted after escaping, when one byte may have become three characters. The
        // cut at 100 may fall inside such a group, which does no harm since the hash tells
        // shortened names apart.
        constexpr size_t longest = 120, kept = 100;
        if (out.size() > longest) {
            // The hash runs over the name before escaping and before the cut, so names that agree
            // in their first 100 characters still get different tails, short of a collision. The
            // unsigned product wraps, as FNV-1a expects.
            std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
            for (const unsigned char c : name) {
                hash = (hash ^ c) * 1099511628211ull;
            }
            std::ostringstream tail;
            tail << std::hex << (hash & 0xffffffffffull);
            out = out.substr(0, kept) + "-" + tail.str();
        }
        return out + ".png";
    }

    // Viewer images, and images without a tag, keep the name of their object. Others are named
    // from plane and tag, with a negative plane giving "h_" and the tag.
    std::string image_name(const Contents::File& file, const Image& img)
    {
        if (file.layout == Root::Lumrix::layout_name || img.tag.empty()) {
            return img.object;
        }
        // A Dravel frame gets the name it would have in a viewer file.
        return img.plane >= 0 ? Root::Lumrix::hist_name(img.plane, img.tag) : "h_" + img.tag;
    }

    // ---- what is shown

    // The part of an image inside the asked channels and ticks.
    struct Window {
        // Offsets and counts inside the image, not channel numbers or ticks: ch0 is the first row
        // and b0 the first bin shown, nch and nb how many follow. A range that misses the image is
        // an empty optional, never a Window with a zero count.
        int ch0{0}, nch{0}, b0{0}, nb{0};
    };

    // Both ends clipped to the image before they become bin numbers, so
    // that an open end never does.
    std::optional<Window> window_of(const Image& img, const Options& opt)
    {
        // Starts as the whole image; each asked range then narrows its own direction
        // independently.
        Window w{0, img.nchannels, 0, img.nbins};
        if (opt.channels) {
            // Ends that are not whole move inwards. For an image of channels 800 to 1599 and a
            // range up to 899, lo is 800 and hi 899, so ch0 becomes 0 and nch 100.
            const double lo = std::max(std::ceil(opt.channels->lo), double(img.first_channel));
            const double hi = std::min(std::floor(opt.channels->hi),
                                       double(img.first_channel + img.nchannels - 1));
            // Catches a range beside the image and also one that falls between two channels: 10.2
            // to 10.8 rounds to 11 and 10.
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
            // With first_tick 0 and 4 ticks per bin, ticks 10 to 20 give first 2.5 and last 5, so
            // bins 2, 3 and 4 are taken, which cover ticks 8 to 20. The comparison is made on
            // doubles because infinity has no int value.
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

    // The highest channel is the last one present, while the highest tick is the upper edge of the
    // last bin. The list must hold an image, or the starting infinities would be printed.
    std::string extent_text(const std::vector<const Image*>& images)
    {
        double ch_lo = HUGE_VAL, ch_hi = -HUGE_VAL, t_lo = HUGE_VAL, t_hi = -HUGE_VAL;
        for (const Image* img : images) {
            ch_lo = std::min(ch_lo, double(img->first_channel));
            ch_hi = std::max(ch_hi, double(img->first_channel + img->nchannels - 1));
            t_lo = std::min(t_lo, img->first_tick);
            t_hi = std::max(t_hi, img->first_tick + img->nbins * img->ticks_per_bin);
        }
        return "its frames hold channels " + String::shortest(ch_lo) + " to " +
               String::shortest(ch_hi) + " and ticks " + String::shortest(t_lo) + " to " +
               String::shortest(t_hi);
    }

    // Which asked range misses the data, with the data's extent.
    [[noreturn]] void refuse_window(const std::string& filename,
                                    const std::vector<const Image*>& images, const Options& opt)
    {
        const Range all{-HUGE_VAL, HUGE_VAL};
        std::string asked = range_text("channels", opt.channels.value_or(all)) + " with " +
                            range_text("ticks", opt.ticks.value_or(all));
        // Each range is tried without the other to find the one at fault. Both stay named when
        // each fits some image alone but they fit none together; if each misses on its own, the
        // ticks are named because that test comes last.
        Options one = opt;
        one.ticks.reset();
        if (std::none_of(images.begin(), images.end(),
                         [&](const Image* img) { return window_of(*img, one).has_value(); })) {
            // With the ticks reset, window_of can fail on an image only through the channels, so
            // the option is known to be set when it is dereferenced.
            asked = range_text("channels", *opt.channels);
        }
        one = opt;
        one.channels.reset();
        if (std::none_of(images.begin(), images.end(),
                         [&](const Image* img) { return window_of(*img, one).has_value(); })) {
            asked = range_text("ticks", *opt.ticks);
        }
        raise<ValueError>("%s has no frame in %s: %s", filename, asked, extent_text(images));
    }

    // The samples in the units shown: a file that names its unit keeps it;
    // the viewer and Dravel layouts hold the toolkit's own units, shown in
    // its millivolts.
    struct Quantity {
        // Multiplies a stored sample to give the number shown; it has to be applied wherever
        // samples become cells, points or axis limits, so that they agree with the title.
        double factor{1};
        std::string title;
    };

    // A '[' in the quantity is taken as a unit already given: "charge [e]" stays as it is with
    // factor 1, while a bare "signal" becomes "signal [mV]" and its samples are divided by
    // units::mV.
    Quantity quantity_of(const Image& img)
    {
        if (img.quantity.find('[') != std::string::npos) {
            return {1.0, img.quantity};
        }
        return {1.0 / units::mV, img.quantity + " [mV]"};
    }

    // A summary is of the samples' quantity: a threshold, a charge.
    std::string summary_unit(const Image& img)
    {
        // The title from quantity_of holds a '[' in both of its cases, so open is always found.
        // "signal [mV]" gives "mV".
        const std::string title = quantity_of(img).title;
        const auto open = title.find('['), close = title.rfind(']');
        return close > open ? title.substr(open + 1, close - open - 1) : "mV";
    }

    // The sampling period in ns; the frame components' own where the file
    // does not say.
    constexpr double default_tick = 0.5 * units::us;

    // Zero or a negative period counts as not given. The time_note function makes the same test,
    // so the heading says when the time axis rests on the default.
    double tick_of(const Image& img) { return img.tick > 0 ? img.tick : default_tick; }

    // What one plane looks like on the picture: a cell per pixel at most,
    // each standing for fx channels by fy tick bins of the window, in the
    // units shown, row after row from the lowest tick up.
    struct Cells {
        // Points into the file's images and owns nothing; the title, sampling period and summary
        // name are fetched through it while drawing.
        const Image* img{nullptr};
        Window win{};
        // Here fx and fy are the sizes of a group, nx and ny the numbers of columns and rows of
        // cells.
        int fx{1}, fy{1}, nx{0}, ny{0};
        double ch_lo{0}, ch_hi{0}, tick_lo{0}, tick_hi{0};  // the edges of the cells
        std::vector<double> values;
        std::vector<double> summary;  // one per column; empty without a summary
        // Rows follow one another with nx cells each. The index is widened before the product so
        // that large pictures do not overflow an int; x and y are not checked.
        double at(int x, int y) const { return values[static_cast<size_t>(y) * nx + x]; }
    };

    // Keeps the sample of largest magnitude, or sums them for the mean.
    struct Reducer {
        bool mean;
        // The sign survives: from 3, -7 and 5 the peak is -7, while the mean is 1/3. Of two
        // samples with equal magnitude the earlier one stays. The caller starts cell and count at
        // zero and keeps one pair per cell.
        void add(double& cell, double& count, double v) const
        {
            cell = mean ? cell + v : (count == 0 || std::fabs(v) > std::fabs(cell) ? v : cell);
            count += 1;
        }
        double result(double cell, double count) const
        {
            // A cell that received nothing is zero instead of a division by zero; this happens to
            // summary columns whose values were not finite.
            return count == 0 ? 0.0 : mean ? cell / count : cell;
        }
    };

    // Picks the smallest whole group size that fits the window into px by py cells, then spreads
    // the samples over the cells in one pass. Neither shrinking nor stretching moves a value
    // between channels, since a sample belongs to exactly one cell.
    Cells reduce_cells(const Image& img, const Window& w, int px, int py, bool mean)
    {
        Cells s;
        s.img = &img;
        s.win = w;
        // Rounded up so that the cells never outnumber the pixels: 800 channels on 300 pixels give
        // fx 3 and, two lines on, nx 267. Rounding down to 2 would need 400 columns. The inner max
        // keeps a zero pixel count from dividing.
        s.fx = std::max(1, (w.nch + px - 1) / std::max(px, 1));
        s.fy = std::max(1, (w.nb + py - 1) / std::max(py, 1));
        s.nx = (w.nch + s.fx - 1) / s.fx;
        s.ny = (w.nb + s.fy - 1) / s.fy;
        // Half a channel to the left, so that a channel number sits in the middle of its column
        // instead of at its edge.
        s.ch_lo = img.first_channel + w.ch0 - 0.5;
        // Counted from full groups, not from the window: 267 columns of 3 reach 801 channels where
        // the window has 800. The image is stretched evenly over its box, so axes and masks need
        // these edges to line up with the cells.
        s.ch_hi = s.ch_lo + s.nx * s.fx;
        s.tick_lo = img.first_tick + w.b0 * img.ticks_per_bin;
        s.tick_hi = s.tick_lo + s.ny * s.fy * img.ticks_per_bin;
        const Reducer reduce{mean};
        const double factor = quantity_of(img).factor;
        std::vector<double> cell(static_cast<size_t>(s.nx) * s.ny), count(cell.size());
        for (int c = 0; c < w.nch; ++c) {
            // Samples are stored channel after channel, nbins for each, so the stride is the
            // image's full width in bins even when the window shows fewer.
            const float* row = img.values.data() + static_cast<size_t>(w.ch0 + c) * img.nbins;
            for (int b = 0; b < w.nb; ++b) {
                // Integer division finds the group: with fx 3 and fy 4, the window's channel 7 and
                // bin 10 land in column 2 and row 2.
                const size_t k = static_cast<size_t>(b / s.fy) * s.nx + c / s.fx;
                reduce.add(cell[k], count[k], row[w.b0 + b] * factor);
            }
        }
        // Cells at the far edges may hold fewer samples than fx times fy; their mean uses the
        // number actually added.
        s.values.resize(cell.size());
        for (size_t k = 0; k < cell.size(); ++k) {
            s.values[k] = reduce.result(cell[k], count[k]);
        }
        if (!img.summary_values.empty()) {
            // The summary goes through the same grouping, reducer and factor as the samples, which
            // keeps each column of the panel under the matching column of cells. Values that are
            // not finite are left out, since one of them would spoil the axis range.
            s.summary.assign(s.nx, 0.0);
            std::vector<double> n(s.nx);
            for (int c = 0; c < w.nch; ++c) {
                const double v = img.summary_values[w.ch0 + c];
                if (std::isfinite(v)) {
                    reduce.add(s.summary[c / s.fx], n[c / s.fx], v * factor);
                }
            }
            for (int x = 0; x < s.nx; ++x) {
                s.summary[x] = reduce.result(s.summary[x], n[x]);
            }
        }
        return s;
    }

    // ---- colours

    struct Rgb {
        double r, g, b;
    };

    // Packs a colour as alpha, red, green, blue from the highest byte down, with alpha full; white
    // becomes 0xffffffff. Components are clamped first because a value above 255 would spill into
    // the neighbouring byte.
    UInt_t argb(const Rgb& c)
    {
        const auto byte = [](double f) {
            return static_cast<UInt_t>(std::lround(255 * std::clamp(f, 0.0, 1.0)));
        };
        return 0xff000000u | byte(c.r) << 16 | byte(c.g) << 8 | byte(c.b);
    }

    // The colour scale: values from lo to hi onto a palette, linear or
    // symmetric-logarithmic (linear within `linear` of zero, logarithmic
    // beyond, either sign alike). Values beyond the range take the end
    // colours.
    struct Colours {
        // With log set, linear divides and must be above zero. In both modes hi must lie above lo,
        // or place would divide by zero.
        double lo{0}, hi{1}, linear{0};
        bool log{false}, diverging{false};

        double stretch(double v) const
        {
            // Zero maps to zero and both signs mirror each other: with linear 0.1, the values 9.9
            // and -9.9 become 2 and -2. The 1 added inside the logarithm keeps small values
            // finite.
            return log ? std::copysign(std::log10(1 + std::fabs(v) / linear), v) : v;
        }
        // Where a value sits on the scale, 0 to 1.
        double place(double v) const
        {
            return std::clamp((stretch(v) - stretch(lo)) / (stretch(hi) - stretch(lo)), 0.0, 1.0);
        }
        // Diverging: dark blue, white at zero, dark red. Sequential: white
        // to dark red through yellow.
        Rgb at(double f) const
        {
            struct Stop {
                double at;
                Rgb c;
            };
            // White follows zero even when the range is lopsided: from -10 to 30 on a linear scale
            // z0 is 0.25, so the stops lie at 0, 0.125, 0.25, 0.625 and 1. The clamp in place
            // keeps z0 inside the scale when zero is outside the range.
            const double z0 = diverging ? place(0) : 0;
            const std::array<Stop, 5> stops =
                diverging ? std::array<Stop, 5>{{{0.0, {0.02, 0.15, 0.45}},
                                                 {z0 / 2, {0.45, 0.65, 0.95}},
                                                 {z0, {1.0, 1.0, 1.0}},
                                                 {z0 + (1 - z0) / 2, {0.95, 0.45, 0.35}},
                                                 {1.0, {0.55, 0.0, 0.05}}}}
                          : std::array<Stop, 5>{{{0.0, {1.0, 1.0, 1.0}},
                                                 {0.2, {1.0, 0.92, 0.55}},
                                                 {0.45, {0.98, 0.60, 0.15}},
                                                 {0.75, {0.80, 0.15, 0.05}},
                                                 {1.0, {0.35, 0.0, 0.0}}}};
            for (size_t i = 1; i < stops.size(); ++i) {
                // Finds the first stop at or above f and blends from the one before it. The second
                // condition makes the last pair take whatever is left.
                if (f <= stops[i].at || i + 1 == stops.size()) {
                    const Stop &a = stops[i - 1], &b = stops[i];
                    // Stops coincide when z0 is 0 or 1; t is then 1, which avoids a division by
                    // zero.
                    const double t =
                        b.at > a.at ? std::clamp((f - a.at) / (b.at - a.at), 0.0, 1.0) : 1.0;
                    return {a.c.r + t * (b.c.r - a.c.r), a.c.g + t * (b.c.g - a.c.g),
                            a.c.b + t * (b.c.b - a.c.b)};
                }
            }
            return stops.back().c;
        }
    };

    // The data's range, symmetric about zero for signed data, unless asked
    // otherwise (an open end of the asked range is the data's).
    Colours choose_colours(const std::vector<Cells>& shown, const Options& opt,
                           const std::string& filename)
    {
        // One range is taken over the cells of all planes in the picture, so that equal colours
        // mean equal values across them. It is the range after reduction, hence usually narrower
        // for the mean than for the peak.
        double vmin = HUGE_VAL, vmax = -HUGE_VAL;
        for (const auto& s : shown) {
            for (double v : s.values) {
                vmin = std::min(vmin, v);
                vmax = std::max(vmax, v);
            }
        }
        const bool is_signed = vmin < 0;
        Colours c;
        c.log = opt.log;
        c.diverging =
            opt.palette == Palette::automatic ? is_signed : opt.palette == Palette::diverging;
        // Cells from -3 to 8 give a scale from -8 to 8; cells from 2 to 8 give 0 to 8, starting at
        // zero; cells that are all zero give 0 to 1, so the scale never collapses.
        const double top = std::max({std::fabs(vmin), std::fabs(vmax), 1e-30});
        c.lo = is_signed ? -top : 0.0;
        c.hi = is_signed ? top : (vmax > 0 ? vmax : 1.0);
        if (opt.zrange) {
            // An open end keeps the data's value, which can leave the pair in the wrong order:
            // values from 50 with data reaching only 20 end up as 50 to 20 and are refused below.
            c.lo = std::isinf(opt.zrange->lo) ? c.lo : opt.zrange->lo;
            c.hi = std::isinf(opt.zrange->hi) ? c.hi : opt.zrange->hi;
            if (!(c.lo < c.hi)) {
                raise<ValueError>("%s: the colour range %s leaves nothing: the data's is %s to %s",
                                  filename, range_text("values", *opt.zrange),
                                  String::shortest(vmin), String::shortest(vmax));
            }
        }
        // Three decades of logarithmic scale below the largest magnitude.
        c.linear = std::max(std::fabs(c.lo), std::fabs(c.hi)) / 1000;
        return c;
    }

    // ---- layout, in pixels from the top left

    struct Box {
        int x{0}, y{0}, w{0}, h{0};
    };

    // One text size for the whole picture, from its size; every margin is
    // counted in it, so that labels never reach the data.
    struct Layout {
        int font{14};
        // Both follow the order of the images. The summaries are either empty or as many as the
        // frames.
        std::vector<Box> frames, summaries;
        Box bar;          // the colour scale, right of the last frame
        int right_px{0};  // room right of the last frame
    };

    // Smallest side in pixels of a data frame; a summary panel may be half as high.
    constexpr int least_frame = 40;

    // Both sides limit the size: 1600 x 1000 gives min(16, 16), so 16, while 800 x 600 gives 8,
    // which is raised to 11.
    int font_for(int width, int height)
    {
        return std::clamp(std::min(width / 100, height / 62), 11, 16);
    }

    // Frames side by side; under each its summary panel when a plane has one.
    std::optional<Layout> plane_layout(int W, int H, int n, bool with_summary, int head_h)
    {
        Layout L;
        const int f = L.font = font_for(W, H);
        const int left = 5 * f, gap = f, top = 2 * f, bottom = 3 * f;
        // The time axis, then the colour scale with its labels and title.
        const int time_axis = 5 * f, bar_gap = f, bar_w = f, bar_labels = 6 * f;
        // Reserved once, after the last frame, because only that one gets a time axis and the
        // colour scale next to it. At font 16 this is 80 + 16 + 16 + 96 = 208 pixels.
        L.right_px = time_axis + bar_gap + bar_w + bar_labels;
        // Each frame has its own left margin for tick labels. At 1600 pixels and font 16, three
        // planes leave (1600 - 240 - 32 - 208) / 3 = 373 pixels each; a negative result is caught
        // by the size test below.
        const int frame_w = (W - n * left - (n - 1) * gap - L.right_px) / std::max(n, 1);
        const int body_h = H - head_h;
        // A summary panel has a line for its name above it.
        const int sum_top = 3 * f / 2;
        // A fifth of the height, but never less than the panel's own labels plus half of
        // least_frame, so that a low picture takes the space from the frames rather than squeezing
        // the panel.
        const int sum_h =
            with_summary ? std::max(body_h / 5, sum_top + bottom + least_frame / 2) : 0;
        const int frame_h = body_h - sum_h - top - bottom;
        const int sum_frame_h = sum_h - sum_top - bottom;
        // Not fitting is an empty result rather than an exception because checked_layout also
        // calls this to try other sizes.
        if (frame_w < least_frame || frame_h < least_frame ||
            (with_summary && sum_frame_h < least_frame / 2)) {
            return std::nullopt;
        }
        for (int k = 0; k < n; ++k) {
            const int x = left + k * (frame_w + left + gap);
            L.frames.push_back({x, head_h + top, frame_w, frame_h});
            if (with_summary) {
                L.summaries.push_back(
                    {x, head_h + top + frame_h + bottom + sum_top, frame_w, sum_frame_h});
            }
        }
        // The colour scale hangs on the last frame, so n must be at least 1.
        const Box& last = L.frames.back();
        L.bar = {last.x + last.w + time_axis + bar_gap, last.y, bar_w, last.h};
        return L;
    }

    // A size that cannot hold the layout is refused with the smallest that can.
    Layout checked_layout(const Options& opt, int n, bool with_summary, int head_h,
                          const std::string& what)
    {
        if (auto L = plane_layout(opt.width, opt.height, n, with_summary, head_h)) {
            return *L;
        }
        // The search runs only to word the refusal. Width is tried at the greatest height so that
        // height cannot be what stops it; then height is tried at the width found. Both start from
        // the asked size, go in steps of 10 and end at 16000, the limit set in read_frames.
        int w = std::max(opt.width, 100), h = std::max(opt.height, 100);
        while (w < 16000 && !plane_layout(w, 16000, n, with_summary, head_h)) {
            w += 10;
        }
        while (h < 16000 && !plane_layout(w, h, n, with_summary, head_h)) {
            h += 10;
        }
        raise<ValueError>("a picture of %d x %d pixels has no room for %s; the smallest that "
                          "works is %dx%d",
                          opt.width, opt.height, what, w, h);
    }

    // ---- drawing on a canvas in pixels

    // A batch canvas whose objects it keeps until the picture is printed;
    // positions are pixels from the top left, text sizes pixels.
    class Picture {
       public:
        // The canvas name is the same for each Picture, so pictures are made one after another,
        // each destroyed before the next is built.
        Picture(int width, int height)
          : m_w(width)
          , m_h(height)
          , m_canvas("frame_plot", "", width, height)
        {
            // The size given to the constructor may include window borders. Setting the canvas
            // size fixes the drawing area itself, on which u and v rely.
            m_canvas.SetCanvasSize(width, height);
            m_canvas.SetFillColor(kWhite);
            // Makes user coordinates run from 0 to 1, so that the fractions from u and v serve as
            // positions for objects and pads alike.
            m_canvas.Range(0, 0, 1, 1);
        }
        ~Picture() { m_keep.clear(); }  // the pads go before the canvas that lists them
        Picture(const Picture&) = delete;
        Picture& operator=(const Picture&) = delete;

        double u(double px) const { return px / m_w; }
        // Pixels count down from the top and the canvas counts up: py 0 gives 1 and py m_h gives
        // 0.
        double v(double py) const { return 1 - py / m_h; }

        // Drawing in ROOT only lists a pointer in the current pad, so the object has to live until
        // print. Ownership moves here, and the returned pointer stays valid as long as the Picture
        // does.
        template <typename T>
        T* keep(std::unique_ptr<T> obj)
        {
            T* raw = obj.get();
            m_keep.push_back(std::move(obj));
            return raw;
        }

        // The align code has two digits: the first is 1, 2 or 3 for left, centre or right, the
        // second 1, 2 or 3 for bottom, middle or top. The default 12 starts at px and is centred
        // on py.
        void text(double px, double py, const std::string& what, int size, int align = 12,
                  bool bold = false, double angle = 0)
        {
            // The pad method leaves its own pad current; without returning to the canvas the text
            // would be placed inside that pad.
            m_canvas.cd();
            auto t = std::make_unique<TText>(u(px), v(py), what.c_str());
            // A font code ending in 3 makes ROOT take the text size in pixels, which is what the
            // layout counts in.
            t->SetTextFont(bold ? 63 : 43);
            t->SetTextSize(size);
            t->SetTextAlign(align);
            t->SetTextAngle(angle);
            keep(std::move(t))->Draw();
        }

        // A negative fill leaves the box hollow and a negative line leaves out the outline. Lines
        // are drawn with this too, as boxes whose two y values are equal.
        void box(double x1, double y1, double x2, double y2, int fill, double alpha, int line)
        {
            m_canvas.cd();
            auto b = std::make_unique<TBox>(u(x1), v(y2), u(x2), v(y1));
            b->SetFillStyle(fill < 0 ? 0 : 1001);
            if (fill >= 0) {
                b->SetFillColorAlpha(fill, alpha);
            }
            b->SetLineColor(line);
            keep(std::move(b))->Draw(line >= 0 ? "l" : "");
        }

        // An axis along a side of a box, from lo to hi, labels outside.
        // side: 'b'ottom, 't'op, 'l'eft, 'r'ight.
        void axis(const Box& b, char side, double lo, double hi, int font, int ndiv)
        {
            m_canvas.cd();
            const double x1 = u(b.x), x2 = u(b.x + b.w), y1 = v(b.y + b.h), y2 = v(b.y);
            std::unique_ptr<TGaxis> a;
            // The sign chooses the side of the ticks, and S makes the tick size set below count in
            // place of ROOT's default.
            const char* chopt = side == 'b' ? "S" : side == 't' ? "-S" : side == 'l' ? "-S" : "+LS";
            if (side == 'b' || side == 't') {
                const double y = side == 'b' ? y1 : y2;
                a = std::make_unique<TGaxis>(x1, y, x2, y, lo, hi, ndiv, chopt);
                // Sizes are fractions of the canvas across the axis, so horizontal axes divide by
                // the height and vertical ones by the width; ticks come out 6 pixels long on any
                // shape of picture.
                a->SetTickSize(6.0 / m_h);
                a->SetLabelOffset(side == 'b' ? 4.0 / m_h : 2.0 / m_h);
            }
            else {
                const double x = side == 'l' ? x1 : x2;
                a = std::make_unique<TGaxis>(x, y1, x, y2, lo, hi, ndiv, chopt);
                a->SetTickSize(6.0 / m_w);
                a->SetLabelOffset(4.0 / m_w);
            }
            a->SetLabelFont(43);
            a->SetLabelSize(font);
            // Plain numbers where they stay short; ROOT's power of ten otherwise,
            // so that labels keep to their margin.
            const double top = std::max(std::fabs(lo), std::fabs(hi));
            a->SetNoExponent(top < 1e5 && top > 1e-3);
            a->SetMaxDigits(4);
            keep(std::move(a))->Draw();
        }

        // A pad over a box whose user range is the given data range.
        TPad& pad(const Box& b, double x0, double x1, double y0, double y1)
        {
            m_canvas.cd();
            // The number of kept objects grows with each pad, so the names within a picture
            // differ.
            auto p = std::make_unique<TPad>(Form("pad%zu", m_keep.size()), "", u(b.x), v(b.y + b.h),
                                            u(b.x + b.w), v(b.y));
            // Without margins the user range set below covers the box exactly, and a curve lines
            // up with axes drawn on the canvas around it.
            p->SetMargin(0, 0, 0, 0);
            // Transparent, so that the mask shading drawn on the canvas beforehand shows through
            // under the waveforms.
            p->SetFillStyle(0);
            p->SetBorderMode(0);
            p->SetFrameLineColor(0);
            p->Draw();
            p->cd();
            // Range takes its corners as x, y, x, y, unlike this method's own order. The pad is
            // still current on return, so a caller draws into it directly, before any other method
            // goes back to the canvas.
            p->Range(x0, y0, x1, y1);
            return *keep(std::move(p));
        }

        void print(const std::string& path)
        {
            m_canvas.Modified();
            m_canvas.Update();
            // An older picture of the same name would pass the test after printing even if nothing
            // was written, so it is removed first.
            std::filesystem::remove(path);
            m_canvas.Print(path.c_str(), "png");
            if (!std::filesystem::exists(path) || std::filesystem::file_size(path) == 0) {
                raise<IOError>("could not write %s (PNG output needs ROOT's ASImage library)",
                               path);
            }
            // Reached only once the file exists with some content, so the paths listed on standard
            // output are pictures that were made.
            std::cout << path << "\n";
        }

       private:
        int m_w, m_h;
        TCanvas m_canvas;
        std::vector<std::unique_ptr<TObject>> m_keep;
    };

    // Labels at least this many pixels apart.
    int divisions(int length_px, int spacing_px)
    {
        // ROOT reads this as 5 secondary divisions (the hundreds) and 3 to 10 primary ones. A
        // frame 1312 pixels wide with labels 96 apart gives 13, clamped to 10, so 510.
        return 500 + std::clamp(length_px / spacing_px, 3, 10);
    }

    // ---- the parts of a plane picture

    // The cells as one image: ROOT's painter would draw a box per cell,
    // which takes seconds for a plane.
    void draw_cells(Picture& pic, const Box& b, const Cells& s, const Colours& colours)
    {
        std::unique_ptr<TImage> img(TImage::Create());
        if (!img) {
            raise<IOError>("no image support in ROOT (its ASImage library)");
        }
        const std::vector<double> blank(static_cast<size_t>(s.nx) * s.ny, 0.0);
        // The blank values only give the image its size; the pixels are then written directly,
        // since a palette of ROOT's would not follow the Colours scale.
        img->SetImage(blank.data(), s.nx, s.ny);
        // Lets the image stretch to its box; keeping its proportions would part the cells from the
        // axes.
        img->SetConstRatio(false);
        UInt_t* pixels = img->GetArgbArray();
        for (int y = 0; y < s.ny; ++y) {
            // Image rows run from the top down and cell rows from the lowest tick up, so row 0 of
            // the cells goes to the last row of the image.
            UInt_t* row = pixels + static_cast<size_t>(s.ny - 1 - y) * s.nx;
            for (int x = 0; x < s.nx; ++x) {
                row[x] = argb(colours.at(colours.place(s.at(x, y))));
            }
        }
        // Drawing an image sets its pad's range to the unit square.
        pic.pad(b, 0, 1, 0, 1);
        // Has to follow the pad call at once, because the image goes into the pad that is current.
        pic.keep(std::move(img))->Draw();
    }

    // Shared by the planes, the waveforms and the key in the heading, so that the key matches what
    // it explains.
    constexpr int mask_grey = kGray + 2;

    // Grey over the masked tick ranges of the channels in view, at least
    // a few pixels wide so that a single channel shows.
    void draw_masks(Picture& pic, const Box& b, const Cells& s,
                    const std::vector<Contents::Mask>& masks)
    {
        // Both mappings use the edges of the cells, not of the window, so that the grey falls on
        // the cells it belongs to.
        const auto px = [&](double ch) { return b.x + (ch - s.ch_lo) / (s.ch_hi - s.ch_lo) * b.w; };
        const auto py = [&](double t) {
            return b.y + b.h - (t - s.tick_lo) / (s.tick_hi - s.tick_lo) * b.h;
        };
        for (const auto& mask : masks) {
            for (const auto& [ch, ranges] : mask.channels) {
                // A channel reaches half a unit to either side of its number, the same convention
                // as ch_lo.
                if (ch + 0.5 <= s.ch_lo || ch - 0.5 >= s.ch_hi) {
                    continue;
                }
                // With 1312 pixels for 801 channels one channel is about 1.6 pixels wide, so half
                // is raised from 0.8 to 2.5 and the mark is 5 pixels across. It is clipped to the
                // frame where it is drawn.
                const double mid = px(ch), half = std::max(2.5, 0.5 * b.w / (s.ch_hi - s.ch_lo));
                for (const auto& [start, end] : ranges) {
                    // Ranges are cut to the ticks in view; one that lies outside ends with t2 not
                    // above t1 and is skipped.
                    const double t1 = std::max<double>(start, s.tick_lo);
                    const double t2 = std::min<double>(end, s.tick_hi);
                    if (t2 > t1) {
                        pic.box(std::max<double>(mid - half, b.x), py(t2),
                                std::min<double>(mid + half, b.x + b.w), py(t1), mask_grey, 0.7,
                                -1);
                    }
                }
            }
        }
    }

    // A mask counts as soon as one of its channels in view has a range, whatever the ticks shown.
    // The answer decides whether the heading gets its mask key.
    bool masks_in_view(const std::vector<Contents::Mask>& masks, const std::vector<Cells>& shown)
    {
        for (const auto& s : shown) {
            for (const auto& mask : masks) {
                for (const auto& [ch, ranges] : mask.channels) {
                    if (!ranges.empty() && ch > s.ch_lo && ch < s.ch_hi) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

    // A negative plane marks an image that is not split by plane. The label must not be empty, as
    // its first letter is replaced by a capital.
    std::string plane_title(const Image& img)
    {
        if (img.plane < 0) {
            return "all channels";
        }
        std::string letter = Contents::plane_label(img.plane);
        letter[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
        return "plane " + letter;
    }

    // The frame's border, its channel and tick axes, the plane's name above
    // it; the time axis on the right of the last frame.
    void draw_frame_axes(Picture& pic, const Box& b, const Cells& s, int font, bool first,
                         bool last)
    {
        // Drawn after the cells and masks, so that the border covers their ragged edges.
        pic.box(b.x, b.y, b.x + b.w, b.y + b.h, -1, 1, kBlack);
        pic.axis(b, 'b', s.ch_lo, s.ch_hi, font, divisions(b.w, 6 * font));
        pic.axis(b, 'l', s.tick_lo, s.tick_hi, font, divisions(b.h, 3 * font));
        pic.text(b.x + b.w / 2.0, b.y + b.h + 2.9 * font, "channel", font, 21);
        pic.text(b.x, b.y - font * 0.5, plane_title(*s.img), font, 11, true);
        // The tick name stands beside the first frame and the time axis beside the last; in
        // between, the layout leaves room only for tick labels.
        if (first) {
            pic.text(b.x - 4.2 * font, b.y, "tick", font, 32, false, 90);
        }
        if (last) {
            // Microseconds per tick: at the default period this is 0.5, so tick 1000 stands at 500
            // us.
            const double us = tick_of(*s.img) / units::us;
            pic.axis(b, 'r', s.tick_lo * us, s.tick_hi * us, font, divisions(b.h, 3 * font));
            pic.text(b.x + b.w + 4.4 * font, b.y, "time [us]", font, 31, false, 90);
        }
    }

    // The colour scale as a column of the palette's colours, with its
    // labels: even steps on a linear scale, zero and powers of ten on a
    // logarithmic one.
    void draw_colour_bar(Picture& pic, const Box& b, const Colours& c, const std::string& title,
                         int font)
    {
        // No more strips than pixels of height, and at most 256, which also bounds the number of
        // colours registered with ROOT.
        const int steps = std::max(2, std::min(256, b.h));
        for (int i = 0; i < steps; ++i) {
            const Rgb rgb = c.at((i + 0.5) / steps);
            const int colour =
                TColor::GetColor(static_cast<Float_t>(rgb.r), static_cast<Float_t>(rgb.g),
                                 static_cast<Float_t>(rgb.b));
            const double y1 = b.y + b.h - double(i) * b.h / steps;
            // Each strip reaches half a pixel into the one above, so that rounding leaves no gaps
            // between them.
            pic.box(b.x, y1 - double(b.h) / steps - 0.5, b.x + b.w, y1, colour, 1, -1);
        }
        pic.box(b.x, b.y, b.x + b.w, b.y + b.h, -1, 1, kBlack);
        pic.text(b.x + b.w + 5.4 * font, b.y, title, font, 31, false, 90);
        if (!c.log) {
            pic.axis(b, 'r', c.lo, c.hi, font, divisions(b.h, 3 * font));
            return;
        }
        const auto label = [&](double value) {
            const double y = b.y + b.h - c.place(value) * b.h;
            pic.box(b.x + b.w, y, b.x + b.w + 5, y, -1, 1, kBlack);
            std::ostringstream text;
            text << value;
            pic.text(b.x + b.w + 7, y, text.str(), font, 12);
        };
        const double top = std::max(std::fabs(c.lo), std::fabs(c.hi));
        double last_y = -1e9;
        // Walks down the powers of ten from the largest magnitude: with top 250 and linear 0.25 it
        // visits 100, 10 and 1, then stops at 0.1. The limit of -30 ends the loop in any case.
        for (int k = static_cast<int>(std::floor(std::log10(top))); k >= -30; --k) {
            const double p = std::pow(10.0, k);
            if (p < c.linear) {
                break;
            }
            // Both signs are tried, and each is labelled only inside the range and at least 1.2
            // text sizes away from the place of the previous, larger power.
            for (double value : {p, -p}) {
                const double y = b.y + b.h - c.place(value) * b.h;
                if (value >= c.lo && value <= c.hi && std::fabs(y - last_y) > 1.2 * font) {
                    label(value);
                }
            }
            last_y = b.y + b.h - c.place(p) * b.h;
        }
        if (c.lo <= 0 && c.hi >= 0) {
            label(0);
        }
    }

    // A plane's per-channel summary as a line under its frame.
    void draw_summary(Picture& pic, const Box& b, const Cells& s, int font)
    {
        pic.box(b.x, b.y, b.x + b.w, b.y + b.h, -1, 1, kBlack);
        // A plane without a summary keeps an empty panel when another plane in the picture has
        // one, so the frames stay in line.
        if (s.summary.empty()) {
            return;
        }
        double lo = *std::min_element(s.summary.begin(), s.summary.end());
        double hi = *std::max_element(s.summary.begin(), s.summary.end());
        // The second term keeps a flat summary from giving an axis of no height. Values from 2 to
        // 12 give max(10, 12) * 0.08 = 0.96, and so an axis from 0 to 12.96.
        const double pad = std::max(hi - lo, 1e-12 + std::fabs(hi)) * 0.08;
        // The axis never starts above zero, and it gets a margin below only when there are
        // negative values.
        lo = std::min(lo, 0.0) - (lo < 0 ? pad : 0);
        hi += pad;
        std::vector<double> x, y;
        for (int i = 0; i < s.nx; ++i) {
            // Two points per column, at its left and right edge, make the line a staircase whose
            // steps match the columns of cells above.
            const double c0 = s.ch_lo + i * s.fx;
            for (const double edge : {c0, c0 + s.fx}) {
                x.push_back(edge);
                y.push_back(s.summary[i]);
            }
        }
        TPad& p = pic.pad(b, s.ch_lo, s.ch_hi, lo, hi);
        auto graph = std::make_unique<TGraph>(static_cast<int>(x.size()), x.data(), y.data());
        graph->SetLineColor(kAzure + 2);
        graph->SetLineWidth(1);
        pic.keep(std::move(graph))->Draw("L");
        p.Modified();
        pic.axis(b, 'b', s.ch_lo, s.ch_hi, font, divisions(b.w, 6 * font));
        pic.axis(b, 'l', lo, hi, font, std::max(2, std::min(5, b.h / (2 * font))));
        pic.text(b.x + b.w / 2.0, b.y + b.h + 2.9 * font, "channel", font, 21);
        // When the summary bears the same name as the image's object, that name would explain
        // nothing, and a general phrase is used.
        const std::string what =
            s.img->summary == s.img->object ? "per-channel summary" : s.img->summary;
        // At the right end: a power of ten of the value axis takes the left.
        pic.text(b.x + b.w, b.y - 0.3 * font, what + " [" + summary_unit(*s.img) + "]", font, 31);
    }

    // ---- the title band

    std::string event_title(const Contents::File& file)
    {
        // A negative entry means none was picked, and the first event stands for the picture. An
        // index beyond the list, or an empty list, gives an empty title, which the heading leaves
        // out.
        const size_t index = file.entry >= 0 ? static_cast<size_t>(file.entry) : 0;
        if (index >= file.events.size()) {
            return "";
        }
        const auto& ev = file.events[index];
        std::string out;
        // Numbers the file does not give are left out without a stray comma, as in "run 5, event
        // 12 (entry 3)".
        auto item = [&](const char* what, const std::optional<int>& v) {
            if (v) {
                out += (out.empty() ? "" : ", ") + std::string(what) + " " + std::to_string(*v);
            }
        };
        item("run", ev.run);
        item("sub-run", ev.subrun);
        item("event", ev.event);
        if (file.entry >= 0) {
            out += (out.empty() ? "" : " ") + std::string("(entry ") + std::to_string(file.entry) +
                   ")";
        }
        return out;
    }

    std::string reduction_note(const std::vector<Cells>& shown, bool mean)
    {
        // One note serves the whole picture, so it tells the largest grouping among the planes.
        // With fx 3, fy 4 and bins of 4 ticks it ends in "3 channels x 4 bins of 4 ticks".
        int fx = 1, fy = 1;
        double ticks_per_bin = 1;
        for (const auto& s : shown) {
            fx = std::max(fx, s.fx);
            fy = std::max(fy, s.fy);
            ticks_per_bin = std::max(ticks_per_bin, s.img->ticks_per_bin);
        }
        const std::string of =
            ticks_per_bin == 1 ? "" : " of " + String::shortest(ticks_per_bin) + " ticks";
        const auto bins = [&](int k) {
            return std::to_string(k) + (of.empty() ? " tick" : " bin") + (k > 1 ? "s" : "") + of;
        };
        if (fx == 1 && fy == 1) {
            return "one cell per channel and " + (of.empty() ? "tick" : "bin" + of);
        }
        return std::string("each cell ") +
               (mean ? "the mean of " : "the sample of largest magnitude among ") +
               std::to_string(fx) + " channel" + (fx > 1 ? "s" : "") + " x " + bins(fy);
    }

    std::string time_note(const Image& img)
    {
        if (img.tick > 0) {
            return "tick " + String::shortest(img.tick / units::us) + " us";
        }
        return "time at the toolkit's default tick of " +
               String::shortest(default_tick / units::us) + " us (the file does not give it)";
    }

    // The title band: what is shown and of which event, then how it is
    // reduced and timed, each wrapped at the picture's width; last the key
    // of the mask grey. The first line is bold.
    struct Heading {
        std::vector<std::string> lines;
        std::string masks;
        int font{14};

        int height() const
        {
            // The key of the masks takes one line more. The line step of font * 3 / 2 is used
            // again in draw_heading and the two must stay equal; three lines at font 16 give 3 *
            // 24 + 8 = 80 pixels.
            const int n = static_cast<int>(lines.size()) + (masks.empty() ? 0 : 1);
            return n * (font * 3 / 2) + font / 2;
        }
    };

    // Text widths are guessed from the font size: ROOT's own measure needs a
    // drawn pad, and a guess on the wide side keeps the text in.
    size_t chars_in(double px, int font)
    {
        // At font 16 a line of 1580.8 pixels holds 170 characters. The floor of 8 keeps the
        // cutting loop in wrapped moving and the shortened mask key from a negative length.
        return static_cast<size_t>(std::max(8.0, px / (0.58 * font)));
    }

    std::vector<std::string> wrapped(const std::string& text, size_t most)
    {
        // Text that fits is returned untouched, wide gaps included. Longer text is taken apart at
        // white space and joined again with single blanks.
        if (text.size() <= most) {
            return {text};
        }
        std::vector<std::string> lines{""};
        std::istringstream words(text);
        for (std::string word; words >> word;) {
            if (!lines.back().empty() && lines.back().size() + 1 + word.size() > most) {
                lines.emplace_back();
            }
            // A single word longer than a line, such as a long file name, is cut into pieces. The
            // test above has already opened an empty line for it, so the assignment overwrites
            // nothing.
            while (word.size() > most) {
                lines.back() = word.substr(0, most);
                word = word.substr(most);
                lines.emplace_back();
            }
            lines.back() += (lines.back().empty() ? "" : " ") + word;
        }
        return lines;
    }

    // Each group starts on a new line and its phrases are joined by three blanks. A phrase that no
    // longer fits begins the next line, and is itself broken only when it is too long for a line.
    Heading make_heading(const std::vector<std::vector<std::string>>& groups,
                         const std::string& masks, int width, int font)
    {
        Heading h;
        h.font = font;
        const size_t most = chars_in(width - 1.2 * font, font);
        for (const auto& group : groups) {
            std::string line;
            for (const auto& phrase : group) {
                if (phrase.empty()) {
                    continue;
                }
                // The 3 is the width of the gap between phrases.
                if (!line.empty() && line.size() + 3 + phrase.size() > most) {
                    const auto w = wrapped(line, most);
                    h.lines.insert(h.lines.end(), w.begin(), w.end());
                    line.clear();
                }
                line += (line.empty() ? "" : "   ") + phrase;
            }
            const auto w = wrapped(line, most);
            h.lines.insert(h.lines.end(), w.begin(), w.end());
        }
        if (!masks.empty()) {
            const std::string key = "masked: " + masks;
            const size_t room = chars_in(width - 2.7 * font, font);
            // Shortened rather than wrapped, because height counts exactly one line for the masks.
            h.masks = key.size() <= room ? key : key.substr(0, room - 3) + "...";
        }
        return h;
    }

    void draw_heading(Picture& pic, const Heading& h)
    {
        const int f = h.font;
        for (size_t i = 0; i < h.lines.size(); ++i) {
            pic.text(f * 0.6, f * 0.4 + (i + 0.5) * (f * 3 / 2), h.lines[i], f, 12, i == 0);
        }
        if (!h.masks.empty()) {
            // The same rule as for the text lines, continued one line further down, so the key
            // follows directly below them.
            const double y = f * 0.4 + (h.lines.size() + 0.5) * (f * 3 / 2);
            pic.box(f * 0.6, y - f * 0.45, f * 1.6, y + f * 0.45, mask_grey, 0.7, kBlack);
            pic.text(f * 2.1, y, h.masks, f, 12);
        }
    }

    // ---- a plane picture

    std::string file_title(const Contents::File& file, const std::string& tag)
    {
        std::string head = std::filesystem::path(file.name).filename().string();
        return tag.empty() ? head : head + "   tag " + tag;
    }

    std::string mask_names(const Contents::File& file)
    {
        std::string names;
        for (const auto& m : file.masks) {
            names += (names.empty() ? "" : ", ") + m.name;
        }
        return names;
    }

    // Called twice: from planes_layout with no cells, to measure the height, and from draw_planes
    // with the real ones. The first image supplies the tag and the time note for the whole
    // picture.
    Heading planes_heading(const Contents::File& file, const std::vector<const Image*>& images,
                           const std::vector<Cells>& shown, const Options& opt)
    {
        const Image& first = *images[0];
        // Before the cells exist the reduction note is not known, so 96 characters hold its room.
        // The mask key is likewise left out then, and planes_layout puts it in itself.
        return make_heading(
            {{file_title(file, first.tag),
              images.size() == 1 ? plane_title(first) + " (" + first.object + ")" : "",
              event_title(file)},
             {shown.empty() ? std::string(96, 'x') : reduction_note(shown, opt.mean),
              time_note(first)}},
            masks_in_view(file.masks, shown) ? mask_names(file) : "", opt.width,
            font_for(opt.width, opt.height));
    }

    // Where the planes go; the heading's height is taken at its longest,
    // with a line for the masks wherever they may show.
    Layout planes_layout(const Contents::File& file, const std::vector<const Image*>& images,
                         const Options& opt)
    {
        // Breaks a circle: the cells depend on the frame sizes, those on the heading's height, and
        // the heading on the cells.
        const int n = static_cast<int>(images.size());
        const bool with_summary = std::any_of(images.begin(), images.end(), [](const Image* i) {
            return !i->summary_values.empty();
        });
        Heading guess = planes_heading(file, images, {}, opt);
        // Only its being empty or not matters here, as height does not look at the text.
        guess.masks = file.masks.empty() ? "" : "masks";
        return checked_layout(opt, n, with_summary, guess.height(),
                              std::to_string(n) + (n > 1 ? " planes" : " plane"));
    }

    // The images side by side on one colour scale, drawn to path.
    void draw_planes(const Contents::File& file, const std::vector<const Image*>& images,
                     const std::vector<Window>& windows, const Options& opt,
                     const std::string& path)
    {
        // Each entry of windows belongs to the image at the same index.
        const int n = static_cast<int>(images.size());
        const bool with_summary = std::any_of(images.begin(), images.end(), [](const Image* i) {
            return !i->summary_values.empty();
        });
        // The layout has already been tried for this picture in plot_file. It decides about
        // summary panels with the same test as with_summary above; if the two differed,
        // L.summaries could be indexed while empty.
        const Layout L = planes_layout(file, images, opt);
        std::vector<Cells> shown;
        for (int k = 0; k < n; ++k) {
            shown.push_back(
                reduce_cells(*images[k], windows[k], L.frames[k].w, L.frames[k].h, opt.mean));
        }
        // Chosen after the last plane is reduced and before the first is drawn, since the scale is
        // common to them.
        const Colours colours = choose_colours(shown, opt, file.name);
        std::string value = quantity_of(*images[0]).title;
        // A bin of several ticks holds their sum, not a single sample, and the title of the colour
        // scale says so.
        if (images[0]->ticks_per_bin != 1) {
            value += ", sum of " + String::shortest(images[0]->ticks_per_bin) + " ticks";
        }
        value += colours.log ? ", log scale" : "";

        Picture pic(opt.width, opt.height);
        for (int k = 0; k < n; ++k) {
            // Order matters: masks lie over the cells, and the border and axes over both.
            draw_cells(pic, L.frames[k], shown[k], colours);
            draw_masks(pic, L.frames[k], shown[k], file.masks);
            draw_frame_axes(pic, L.frames[k], shown[k], L.font, k == 0, k == n - 1);
            if (with_summary) {
                draw_summary(pic, L.summaries[k], shown[k], L.font);
            }
        }
        draw_colour_bar(pic, L.bar, colours, value, L.font);
        draw_heading(pic, planes_heading(file, images, shown, opt));
        pic.print(path);
    }

    // ---- a waveform picture

    // One channel's waveform: the image that holds it and its row there.
    struct Line {
        // The image is borrowed from the file. The row is the channel's place inside that image,
        // while the channel is the number shown to the user.
        const Image* img;
        int channel, row;
        const float* samples() const
        {
            return img->values.data() + static_cast<size_t>(row) * img->nbins;
        }
    };

    // Lines keep the order in which the channels were asked for, which also fixes their colours.
    // The first image that contains a channel supplies it, and a single missing channel refuses
    // the whole picture.
    std::vector<Line> waveform_lines(const Contents::File& file,
                                     const std::vector<const Image*>& images, const Options& opt)
    {
        std::vector<Line> lines;
        for (int ch : opt.waveform) {
            const auto it = std::find_if(images.begin(), images.end(), [ch](const Image* img) {
                return ch >= img->first_channel && ch < img->first_channel + img->nchannels;
            });
            if (it == images.end()) {
                raise<ValueError>("%s has no channel %d in tag \"%s\": %s", file.name, ch,
                                  images[0]->tag, extent_text(images));
            }
            lines.push_back({*it, ch, ch - (*it)->first_channel});
        }
        return lines;
    }

    // The value axis: the samples' range with a margin, or the asked one.
    Range value_range(const std::vector<Line>& lines, const Window& win, const Options& opt,
                      const std::string& filename)
    {
        double lo = HUGE_VAL, hi = -HUGE_VAL;
        for (const auto& line : lines) {
            const double factor = quantity_of(*line.img).factor;
            // The window was worked out on the first line's image; another image may have fewer
            // bins, and the min keeps the loop inside its row.
            for (int k = win.b0; k < std::min(win.b0 + win.nb, line.img->nbins); ++k) {
                lo = std::min(lo, line.samples()[k] * factor);
                hi = std::max(hi, line.samples()[k] * factor);
            }
        }
        // Samples from -10 to 90 give a margin of 6 and an axis from -16 to 96. The tiny floor
        // leaves a constant waveform a range above zero.
        const double margin = std::max(hi - lo, 1e-12) * 0.06;
        Range r{lo - margin, hi + margin};
        if (opt.zrange) {
            r.lo = std::isinf(opt.zrange->lo) ? r.lo : opt.zrange->lo;
            r.hi = std::isinf(opt.zrange->hi) ? r.hi : opt.zrange->hi;
            if (!(r.lo < r.hi)) {
                raise<ValueError>("%s: the value range %s leaves nothing: the samples run from "
                                  "%s to %s",
                                  filename, range_text("values", *opt.zrange), String::shortest(lo),
                                  String::shortest(hi));
            }
        }
        return r;
    }

    // The colours repeat after six lines. The curve and its key both call this with the same
    // index, which keeps them matched.
    int line_colour(size_t i)
    {
        static const int colours[] = {kAzure + 2,  kRed + 1,    kGreen + 2,
                                      kOrange + 7, kViolet + 1, kBlack};
        return colours[i % (sizeof colours / sizeof *colours)];
    }

    // Where a picture's lines are drawn: ticks t0 to t1 across, values up.
    struct Plot {
        // The value range must not be empty, and t1 must lie above t0, as x divides by their
        // difference.
        Box b;
        double t0, t1;
        Range values;
        double x(double t) const { return b.x + (t - t0) / (t1 - t0) * b.w; }
    };

    void draw_lines(Picture& pic, const Plot& plot, const std::vector<Line>& lines,
                    const Window& win, const std::vector<Contents::Mask>& masks)
    {
        // The shading comes before the pad so that the curves end up on top of it.
        for (const auto& line : lines) {
            for (const auto& mask : masks) {
                auto it = mask.channels.find(line.channel);
                // A channel without a mask runs over an empty list, so one loop serves both cases.
                for (const auto& [start, end] :
                     it == mask.channels.end() ? Waveform::BinRangeList{} : it->second) {
                    const double a = std::max<double>(start, plot.t0);
                    const double z = std::min<double>(end, plot.t1);
                    if (z > a) {
                        // At least 3 pixels wide, so that a short masked range is still seen in a
                        // long window.
                        pic.box(plot.x(a), plot.b.y, std::max(plot.x(z), plot.x(a) + 3),
                                plot.b.y + plot.b.h, mask_grey, 0.3, -1);
                    }
                }
            }
        }
        TPad& p = pic.pad(plot.b, plot.t0, plot.t1, plot.values.lo, plot.values.hi);
        for (size_t i = 0; i < lines.size(); ++i) {
            const Image& img = *lines[i].img;
            const double factor = quantity_of(img).factor;
            std::vector<double> x, y;
            for (int k = win.b0; k < std::min(win.b0 + win.nb, img.nbins); ++k) {
                // A point stands in the middle of its bin: with first_tick 0 and 4 ticks per bin,
                // bin 2 covers ticks 8 to 12 and is drawn at 10.
                x.push_back(img.first_tick + (k + 0.5) * img.ticks_per_bin);
                y.push_back(lines[i].samples()[k] * factor);
            }
            p.cd();
            auto graph = std::make_unique<TGraph>(static_cast<int>(x.size()), x.data(), y.data());
            graph->SetLineColor(line_colour(i));
            graph->SetLineWidth(2);
            pic.keep(std::move(graph))->Draw("L");
        }
        p.Modified();
    }

    // The frame, the zero line, tick below, time above, values left, and
    // the key above the frame, each channel's name beside its colour.
    void draw_line_axes(Picture& pic, const Plot& plot, const std::vector<Line>& lines, int f)
    {
        const Box& b = plot.b;
        const Range& v = plot.values;
        // Drawn only when zero lies strictly inside the range; at an end it would run along the
        // border.
        if (v.lo < 0 && v.hi > 0) {
            const double y0 = b.y + b.h - (0 - v.lo) / (v.hi - v.lo) * b.h;
            pic.box(b.x, y0, b.x + b.w, y0, -1, 1, kGray + 1);
        }
        pic.box(b.x, b.y, b.x + b.w, b.y + b.h, -1, 1, kBlack);
        const Image& first = *lines[0].img;
        // The first line's image gives the period and the value title for all the lines.
        const double us = tick_of(first) / units::us;
        pic.axis(b, 'b', plot.t0, plot.t1, f, divisions(b.w, 7 * f));
        pic.axis(b, 't', plot.t0 * us, plot.t1 * us, f, divisions(b.w, 7 * f));
        pic.axis(b, 'l', v.lo, v.hi, f, divisions(b.h, 3 * f));
        pic.text(b.x + b.w / 2.0, b.y + b.h + 2.9 * f, "tick", f, 21);
        pic.text(b.x + b.w, b.y - 2.0 * f, "time [us]", f, 31);
        pic.text(b.x - 5.2 * f, b.y, quantity_of(first).title, f, 32, false, 90);
        double kx = b.x;
        const double ky = b.y - 2.2 * f;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string name = "channel " + std::to_string(lines[i].channel);
            pic.box(kx, ky - 1, kx + f, ky + 1, line_colour(i), 1, line_colour(i));
            pic.text(kx + 1.3 * f, ky, name, f, 12);
            // The next entry starts after the name plus four characters' width: "channel 812" has
            // 11, so at font 16 the step is 15 * 9.6 = 144 pixels.
            kx += (name.size() + 4) * 0.6 * f;
        }
    }

    // A mask is named once for each asked channel it lists, as in "bad on channel 12". No
    // reduction is mentioned because each bin in the window becomes a point.
    Heading waveform_heading(const Contents::File& file, const std::vector<Line>& lines,
                             const Options& opt)
    {
        std::string masked;
        for (const auto& line : lines) {
            for (const auto& mask : file.masks) {
                if (mask.channels.count(line.channel)) {
                    masked += (masked.empty() ? "" : ", ") + mask.name + " on channel " +
                              std::to_string(line.channel);
                }
            }
        }
        const Image& first = *lines[0].img;
        const std::string points = first.ticks_per_bin == 1
                                       ? "one point per tick"
                                       : "one point per bin of " +
                                             String::shortest(first.ticks_per_bin) +
                                             " ticks (their sum)";
        return make_heading(
            {{file_title(file, first.tag), event_title(file)}, {points, time_note(first)}}, masked,
            opt.width, font_for(opt.width, opt.height));
    }

    // The asked channels of one tag as lines against tick, with the time
    // above; their masked ranges shaded.
    void draw_waveforms(const Contents::File& file, const std::vector<const Image*>& images,
                        const Options& opt, const std::string& path)
    {
        const auto lines = waveform_lines(file, images, opt);
        // The first asked channel's image sets the tick window, and with it the horizontal axis,
        // for the whole picture.
        const Image& first = *lines[0].img;
        const auto win = window_of(first, opt);
        if (!win) {
            refuse_window(file.name, {&first}, opt);
        }
        const Heading heading = waveform_heading(file, lines, opt);
        // The 3 text sizes under the heading hold the key of the lines and the time axis. At 1600
        // x 1000 with font 16 and two heading lines, top is 56 + 48 = 104 and the box is 1472 x
        // 848 pixels.
        const int f = heading.font, top = heading.height() + 3 * f;
        const Box b{6 * f, top, opt.width - 8 * f, opt.height - top - 3 * f};
        if (b.w < least_frame || b.h < least_frame) {
            raise<ValueError>("a picture of %d x %d pixels has no room for a waveform; the "
                              "smallest that works is %dx%d",
                              opt.width, opt.height, std::max(opt.width, 8 * f + least_frame),
                              std::max(opt.height, top + 3 * f + least_frame));
        }
        // Taken at the edge of the first bin, not at the asked tick, so that whole bins are shown.
        const double t0 = first.first_tick + win->b0 * first.ticks_per_bin;
        const Plot plot{b, t0, t0 + win->nb * first.ticks_per_bin,
                        value_range(lines, *win, opt, file.name)};
        Picture pic(opt.width, opt.height);
        draw_lines(pic, plot, lines, *win, file.masks);
        draw_line_axes(pic, plot, lines, f);
        draw_heading(pic, heading);
        pic.print(path);
    }

    // ---- one file

    // ROOT's notes on each picture printed would bury the list of files.
    class QuietRoot {
       public:
        QuietRoot()
          : m_previous(gErrorIgnoreLevel)
        {
            // Taking the larger level leaves a stricter setting of the caller in place; warnings
            // and errors still come through otherwise.
            gErrorIgnoreLevel = std::max(m_previous, static_cast<int>(kWarning));
        }
        // Being a destructor, it restores the caller's level also when a picture ends in an
        // exception.
        ~QuietRoot() { gErrorIgnoreLevel = m_previous; }
        QuietRoot(const QuietRoot&) = delete;
        QuietRoot& operator=(const QuietRoot&) = delete;

       private:
        int m_previous;
    };

    // Stops at the first unknown tag and lists the ones the file has, so that a misspelt tag is
    // not taken for a file without data.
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

    // Checks that need no reading come first: the size, the layout, and an entry asked of a layout
    // with a single frame. The file returned has at least one image and knows every asked tag.
    Contents::File read_frames(const std::string& filename, const Options& opt)
    {
        if (opt.width < 100 || opt.height < 100 || opt.width > 16000 || opt.height > 16000) {
            raise<ValueError>("a picture size of %d x %d pixels: 100 x 100 to 16000 x 16000 can be "
                              "asked for",
                              opt.width, opt.height);
        }
        // The handle is held in this function so that the plain pointer given to the reader stays
        // valid during the read.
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
        auto file = Contents::read(filename, opt.entry, anode.get(), true);
        if (file.images.empty()) {
            raise<ValueError>("%s holds no frame to draw%s", filename,
                              layout == Root::Dravel::layout_name && file.events.empty()
                                  ? " (it holds no events)"
                                  : "");
        }
        check_tags(file, opt);
        return file;
    }

    using Shown = std::map<std::string, std::vector<std::pair<const Image*, Window>>>;

    // One picture of planes: which, how much of each, and its file.
    struct Planes {
        // The two lists run in parallel: images[k] is shown through windows[k].
        std::vector<const Image*> images;
        std::vector<Window> windows;
        std::string path;
    };

    // A picture per plane and tag, or per tag with its planes in order.
    std::vector<Planes> plane_pictures(const Contents::File& file, Shown& bytag, const Options& opt)
    {
        const auto path = [&](const std::string& name) {
            return (opt.outdir / picture_name(name)).string();
        };
        std::vector<Planes> pictures;
        for (auto& [tag, list] : bytag) {
            // Sorted in place, which is why the map is not const. A stable sort keeps the file's
            // order among images of the same plane.
            std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
                return a.first->plane < b.first->plane;
            });
            if (opt.planes) {
                // Opened before the loop, which then adds each image to the last picture in the
                // list. Without the planes option the loop opens a new picture for each image
                // instead.
                pictures.push_back({{}, {}, path(tag.empty() ? "planes" : "planes_" + tag)});
            }
            for (const auto& [img, win] : list) {
                if (!opt.planes) {
                    pictures.push_back({{}, {}, path(image_name(file, *img))});
                }
                pictures.back().images.push_back(img);
                pictures.back().windows.push_back(win);
            }
        }
        return pictures;
    }

    void waveform_pictures(const Contents::File& file,
                           const std::map<std::string, std::vector<const Image*>>& asked,
                           const Options& opt)
    {
        // One picture per tag, named after its channels: tag "raw" with channels 12 and 40 becomes
        // "waveform_raw_12_40.png". Whole images are passed on, as draw_waveforms cuts the ticks
        // itself.
        for (const auto& [tag, list] : asked) {
            std::string name = tag.empty() ? "waveform" : "waveform_" + tag;
            for (int ch : opt.waveform) {
                name += "_" + std::to_string(ch);
            }
            draw_waveforms(file, list, opt, (opt.outdir / picture_name(name)).string());
        }
    }

    void plot_file(const std::string& filename, const Options& opt)
    {
        // Held until the function ends because the lists below store pointers to its images; it
        // must not be moved or changed after they are filled.
        const auto file = read_frames(filename, opt);
        // The asked tags' images, and the part of each in the asked ranges.
        std::map<std::string, std::vector<const Image*>> asked;
        Shown bytag;
        for (const auto& img : file.images) {
            if (!opt.tags.empty() &&
                std::find(opt.tags.begin(), opt.tags.end(), img.tag) == opt.tags.end()) {
                continue;
            }
            asked[img.tag].push_back(&img);
            // An image outside the asked ranges is passed over quietly; only when none is left is
            // the request refused.
            if (const auto win = window_of(img, opt)) {
                bytag[img.tag].emplace_back(&img, *win);
            }
        }
        if (bytag.empty()) {
            std::vector<const Image*> all;
            // The refusal quotes the extent of the images with the asked tags, not of the whole
            // file.
            for (const auto& [tag, list] : asked) {
                all.insert(all.end(), list.begin(), list.end());
            }
            refuse_window(filename, all, opt);
        }
        // Keeps ROOT from opening a window for the canvas.
        gROOT->SetBatch(true);
        QuietRoot quiet;
        // Puts back ROOT's current directory on leaving, whatever is done in between.
        TDirectory::TContext keep_current;
        // Comes after the checks of options, tags and ranges, so that a request refused by them
        // leaves no empty folder behind.
        std::filesystem::create_directories(opt.outdir);
        if (!opt.waveform.empty()) {
            waveform_pictures(file, asked, opt);
            return;
        }
        const auto pictures = plane_pictures(file, bytag, opt);
        // Every picture's size is checked before the first is drawn.
        for (const auto& p : pictures) {
            // Called for its refusal alone and the result is dropped: a picture that is too small
            // stops the run before a part of the set has been written.
            planes_layout(file, p.images, opt);
        }
        for (const auto& p : pictures) {
            draw_planes(file, p.images, p.windows, opt, p.path);
        }
    }

}  // namespace

// A null options pointer counts as an empty object and a null filename as an empty name. Parsing
// and drawing both run inside the callable given to c_entry, together with the caller's message
// buffer, because a C caller cannot handle a C++ exception.
extern "C" int varnex_root_plot(const char* filename, const char* options, char* message,
                                size_t size)
{
    return Root::c_entry(message, size, [&] {
        const auto opts = parse_options(parse_json(options ? options : "{}", "plot options"));
        plot_file(filename ? filename : "", opts);
        return 0;
    });
}
