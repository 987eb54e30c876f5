/*
 * Makes test frames of gaussian noise with straight tracks on top, repeatable from a seed.
 * configure() checks the whole configuration before it changes any member, then restarts the
 * random generator and the frame count. Each call of operator() hands out one frame from
 * make_frame(), which fills the channels with noise, lets add_track() add pulses and wraps the
 * samples as traces; after the last frame comes one null for the end of the stream, then false.
 * Noise and tracks draw from the same m_rng, so the order and number of draws decide what a seed
 * gives.
 */
#include "VarnexHost/SyntheticFrameSource.h"

#include "VarnexAux/SimpleFrame.h"
#include "VarnexAux/SimpleTrace.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"
#include "VarnexUtil/Units.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

VARNEX_FACTORY(SyntheticFrameSource, Varnex::Host::SyntheticFrameSource, Varnex::IFrameSource,
               Varnex::IConfigurable)

using namespace Varnex;

namespace {

    constexpr size_t gauss_bits = 16;
    constexpr size_t gauss_size = size_t(1) << gauss_bits;

    // The top 53 of the 64 bits, as many as a double holds exactly, scaled by 2^-53: the result
    // starts at 0 and stays below 1, which gauss_table() needs for its logarithm.
    double uniform01(std::mt19937_64& rng) { return (rng() >> 11) * 0x1.0p-53; }

    // Both ends are included: for lo 3 and hi 5 the span is 3, and a draw of 0.5 gives 3 + 1 = 4.
    // hi must not be below lo.
    int uniform_int(std::mt19937_64& rng, int lo, int hi)
    {
        const int span = hi - lo + 1;
        return lo + std::min(span - 1, static_cast<int>(uniform01(rng) * span));
    }

    // Unit gaussian values to draw from by index: one generator call then
    // gives four noise samples, which keeps a full-size frame well under a
    // second. Made once from a fixed seed, so frames depend only on "seed".
    // The tails stop near 4.4 sigma, which test input can do without.
    const std::vector<float>& gauss_table()
    {
        static const std::vector<float> table = [] {
            std::mt19937_64 rng(20240611);
            std::vector<double> vals(gauss_size);
            for (size_t i = 0; i < gauss_size; i += 2) {
                // The Box-Muller transform turns two uniform draws into two independent gaussian
                // values. 1 - uniform01() lies above 0 and reaches 1 at most, so the logarithm
                // stays finite. gauss_size is even, so i + 1 stays inside the table.
                const double r = std::sqrt(-2.0 * std::log(1.0 - uniform01(rng)));
                const double phi = 2.0 * M_PI * uniform01(rng);
                vals[i] = r * std::cos(phi);
                vals[i + 1] = r * std::sin(phi);
            }
            // Shifted and scaled so that the table itself has mean 0 and rms 1, without the chance
            // offset of this one set of draws.
            const double mean = std::accumulate(vals.begin(), vals.end(), 0.0) / gauss_size;
            double ss = 0;
            for (double v : vals) {
                ss += (v - mean) * (v - mean);
            }
            const double rms = std::sqrt(ss / gauss_size);
            std::vector<float> out(gauss_size);
            for (size_t i = 0; i < gauss_size; ++i) {
                out[i] = static_cast<float>((vals[i] - mean) / rms);
            }
            return out;
        }();
        return table;
    }

    void fill_noise(std::vector<float>& charge, float rms, std::mt19937_64& rng)
    {
        const float* table = gauss_table().data();
        const size_t n = charge.size();
        for (size_t t = 0; t < n; t += 4) {
            // Each 64-bit word is used in four slices of 16 bits, lowest first, and each slice is
            // an index from 0 to 65535. A length that is no multiple of 4 drops the rest of the
            // last word: 10 samples take 3 words and leave 2 slices, so the next channel starts on
            // a fresh word.
            uint64_t bits = rng();
            const size_t stop = std::min(n, t + 4);
            for (size_t k = t; k < stop; ++k, bits >>= gauss_bits) {
                charge[k] = rms * table[bits & (gauss_size - 1)];
            }
        }
    }

    int as_int(const Configuration& value, const std::string& key)
    {
        // The value counts, not how it was written: 3.0 passes, while 3.5, the string "3" and
        // 3000000000, too large for an int, are refused.
        if (!value.isIntegral() || !value.isInt()) {
            raise<ValueError>("SyntheticFrameSource: \"%s\" must be an integer, got %s", key,
                              compact_text(value));
        }
        return value.asInt();
    }

    double as_number(const Configuration& value, const std::string& key)
    {
        if (!value.isNumeric()) {
            raise<ValueError>("SyntheticFrameSource: \"%s\" must be a number, got %s", key,
                              compact_text(value));
        }
        return value.asDouble();
    }

    std::pair<int, int> int_pair(const Configuration& value, const std::string& key)
    {
        if (!value.isArray() || value.size() != 2) {
            raise<ValueError>("SyntheticFrameSource: \"%s\" needs [first, last] pairs, got %s", key,
                              compact_text(value));
        }
        return {as_int(value[0], key), as_int(value[1], key)};
    }

    std::vector<int> channel_list(const Configuration& jchans)
    {
        if (!jchans.isArray() || jchans.empty()) {
            raise<ValueError>("SyntheticFrameSource: \"channels\" must be a [first, last] range "
                              "or a list of them");
        }
        Configuration ranges = jchans;
        // The first entry decides the form: [0, 99] is wrapped to [[0, 99]], and a list of ranges
        // is taken as it is. A mixture such as [[0, 9], 12] then fails in int_pair().
        if (!jchans[0].isArray()) {
            ranges = Configuration(Json::arrayValue);
            ranges.append(jchans);
        }
        // Channels keep the order given and are not sorted: [[10, 11], [0, 1]] gives 10, 11, 0, 1.
        // The traces follow this order, and add_track() treats 11 and 0 as neighbours.
        std::vector<int> out;
        std::set<int> seen;
        for (const auto& jr : ranges) {
            const auto [first, last] = int_pair(jr, "channels");
            // Channel idents are numbers of wires, counted from 0.
            if (first < 0) {
                raise<ValueError>("SyntheticFrameSource: \"channels\" must not be negative, got "
                                  "%d",
                                  first);
            }
            if (last < first) {
                raise<ValueError>(
                    "SyntheticFrameSource: \"channels\" range [%d, %d] ends before it "
                    "starts",
                    first, last);
            }
            // A long counter, since an int would overflow on ++ when last is the largest int.
            for (long ch = first; ch <= last; ++ch) {
                if (!seen.insert(ch).second) {
                    raise<ValueError>(
                        "SyntheticFrameSource: \"channels\": channel %d is given twice", ch);
                }
                out.push_back(static_cast<int>(ch));
            }
        }
        return out;
    }

    int parse_channel_key(const std::string& key, const std::string& mask)
    {
        size_t used = 0;
        int ch = 0;
        try {
            ch = std::stoi(key, &used);
        }
        catch (const std::exception&) {
            used = 0;
        }
        // stoi() stops at the first character that does not fit, so "12a" gives 12 with 2 of 3
        // characters used and is refused here. The empty key is tested apart because its used
        // count of 0 equals its size.
        if (key.empty() || used != key.size()) {
            raise<ValueError>(
                "SyntheticFrameSource: \"masks\": mask \"%s\" key \"%s\" is not a channel", mask,
                key);
        }
        return ch;
    }

    Waveform::ChannelMaskMap mask_map(const Configuration& jmasks, const std::vector<int>& chans,
                                      int ticks)
    {
        Waveform::ChannelMaskMap out;
        if (jmasks.isNull()) {
            return out;
        }
        if (!jmasks.isObject()) {
            raise<ValueError>("SyntheticFrameSource: \"masks\" must be an object of masks, got %s",
                              compact_text(jmasks));
        }
        const std::set<int> known(chans.begin(), chans.end());
        for (const auto& name : jmasks.getMemberNames()) {
            const Configuration& jmask = jmasks[name];
            if (!jmask.isObject()) {
                raise<ValueError>(
                    "SyntheticFrameSource: \"masks\": mask \"%s\" must map channels to tick "
                    "ranges",
                    name);
            }
            auto& chmasks = out[name];
            for (const auto& key : jmask.getMemberNames()) {
                const int ch = parse_channel_key(key, name);
                if (!known.count(ch)) {
                    raise<ValueError>(
                        "SyntheticFrameSource: \"masks\": mask \"%s\" channel %d is not among "
                        "the frame's channels",
                        name, ch);
                }
                if (!jmask[key].isArray()) {
                    raise<ValueError>(
                        "SyntheticFrameSource: \"masks\": mask \"%s\" channel %d needs a list "
                        "of [first, end) tick ranges",
                        name, ch);
                }
                for (const auto& jr : jmask[key]) {
                    const auto range = int_pair(jr, "masks");
                    // The end is exclusive: with 9600 ticks, [0, 9600) covers the whole frame, and
                    // [5, 5) is refused as empty.
                    if (range.first < 0 || range.first >= range.second || range.second > ticks) {
                        raise<ValueError>(
                            "SyntheticFrameSource: \"masks\": mask \"%s\" channel %d range "
                            "[%d, %d) is not within 0 to %d ticks",
                            name, ch, range.first, range.second, ticks);
                    }
                    chmasks[ch].push_back(range);
                }
            }
        }
        return out;
    }

}  // namespace

Host::SyntheticFrameSource::SyntheticFrameSource() { configure(default_configuration()); }

Configuration Host::SyntheticFrameSource::default_configuration() const
{
    Configuration cfg;
    cfg["channels"].append(0);
    cfg["channels"].append(8255);
    cfg["ticks"] = 9600;
    cfg["tick"] = 500.0;
    cfg["time"] = 0.0;
    cfg["ident"] = 0;
    cfg["nframes"] = 1;
    cfg["seed"] = 0;
    // In millivolts; the samples carry the toolkit's units.
    cfg["noise"] = 1.0;
    cfg["tracks"] = 3;
    cfg["signal"] = 20.0;
    cfg["tags"] = Configuration(Json::arrayValue);
    cfg["summaries"] = false;
    cfg["masks"] = Configuration(Json::objectValue);
    return cfg;
}

void Host::SyntheticFrameSource::configure(const Configuration& given)
{
    // Everything that can be refused is read into locals first, so an error leaves the earlier
    // configuration and the stream in progress as they were.
    const Configuration cfg = update(default_configuration(), given);
    auto channels = channel_list(cfg["channels"]);
    const int ticks = as_int(cfg["ticks"], "ticks");
    const int nframes = as_int(cfg["nframes"], "nframes");
    const int ntracks = as_int(cfg["tracks"], "tracks");
    const double tick = as_number(cfg["tick"], "tick");
    const double noise = as_number(cfg["noise"], "noise");
    if (ticks < 1) {
        raise<ValueError>("SyntheticFrameSource: \"ticks\" must be at least 1, got %d", ticks);
    }
    if (nframes < 0) {
        raise<ValueError>("SyntheticFrameSource: \"nframes\" must not be negative, got %d",
                          nframes);
    }
    if (ntracks < 0) {
        raise<ValueError>("SyntheticFrameSource: \"tracks\" must not be negative, got %d", ntracks);
    }
    // Written as a negation so that NaN is refused too, which a test for tick <= 0 would let
    // through.
    if (!(tick > 0)) {
        raise<ValueError>("SyntheticFrameSource: \"tick\" must be positive, got %g", tick);
    }
    if (!(noise >= 0)) {
        raise<ValueError>("SyntheticFrameSource: \"noise\" must not be negative, got %g", noise);
    }
    // Checked apart, as as_int() would refuse seeds beyond the range of an int.
    const Configuration& jseed = cfg["seed"];
    if (!jseed.isIntegral() || !jseed.isUInt64()) {
        raise<ValueError>("SyntheticFrameSource: \"seed\" must be a non-negative integer, got %s",
                          compact_text(jseed));
    }
    if (!cfg["tags"].isArray()) {
        raise<ValueError>("SyntheticFrameSource: \"tags\" must be a list of strings, got %s",
                          compact_text(cfg["tags"]));
    }
    std::vector<std::string> tags;
    for (const auto& jtag : cfg["tags"]) {
        if (!jtag.isString() || jtag.asString().empty()) {
            raise<ValueError>("SyntheticFrameSource: \"tags\" entries must be non-empty strings, "
                              "got %s",
                              compact_text(jtag));
        }
        tags.push_back(jtag.asString());
    }
    if (!cfg["summaries"].isBool()) {
        raise<ValueError>("SyntheticFrameSource: \"summaries\" must be true or false, got %s",
                          compact_text(cfg["summaries"]));
    }
    auto masks = mask_map(cfg["masks"], channels, ticks);
    const double signal = as_number(cfg["signal"], "signal");
    const double time = as_number(cfg["time"], "time");
    const int ident = as_int(cfg["ident"], "ident");

    m_channels = std::move(channels);
    m_ticks = ticks;
    m_nframes = nframes;
    m_ntracks = ntracks;
    m_tick = tick;
    m_noise = noise * units::millivolt;
    m_signal = signal * units::millivolt;
    m_time = time;
    m_ident = ident;
    m_tags = std::move(tags);
    m_summaries = cfg["summaries"].asBool();
    m_masks = std::move(masks);
    // Reseeding and clearing the count make a second configure() with the same values replay the
    // same frames.
    m_rng.seed(jseed.asUInt64());
    m_count = 0;
    m_eos_sent = false;
}

bool Host::SyntheticFrameSource::operator()(IFrame::pointer& frame)
{
    // With "nframes" 2 the calls give two frames, then null with true, then false with frame left
    // as it was; with 0 the null comes first. The count rises after make_frame(), which uses it
    // for the frame's ident and time.
    if (m_count < m_nframes) {
        frame = make_frame();
        ++m_count;
        return true;
    }
    if (!m_eos_sent) {
        frame = nullptr;
        m_eos_sent = true;
        return true;
    }
    return false;
}

IFrame::pointer Host::SyntheticFrameSource::make_frame()
{
    std::vector<std::vector<float>> charges(m_channels.size());
    for (auto& charge : charges) {
        charge.resize(m_ticks);
        fill_noise(charge, m_noise, m_rng);
    }
    for (int itrack = 0; itrack < m_ntracks; ++itrack) {
        add_track(charges);
    }

    // Taken here because the samples are moved out into the traces below. It is the rms about zero
    // with the tracks included, not that of the noise alone, and it is handed on with the tags, so
    // without "tags" it goes nowhere.
    IFrame::trace_summary_t rms;
    if (m_summaries) {
        for (const auto& charge : charges) {
            double ss = 0;
            for (float q : charge) {
                ss += double(q) * q;
            }
            rms.push_back(std::sqrt(ss / charge.size()));
        }
    }
    ITrace::vector traces;
    traces.reserve(charges.size());
    for (size_t ind = 0; ind < charges.size(); ++ind) {
        traces.push_back(
            std::make_shared<Aux::SimpleTrace>(m_channels[ind], 0, std::move(charges[ind])));
    }
    // Frames follow each other without a gap: by default one spans 9600 * 500 = 4800000, so the
    // third starts 9600000 after "time". Going to double first keeps the product from overflowing
    // an int.
    const double time = m_time + double(m_count) * m_ticks * m_tick;
    auto made =
        std::make_shared<Aux::SimpleFrame>(m_ident + m_count, time, traces, m_tick, m_masks);
    IFrame::trace_list_t all(traces.size());
    std::iota(all.begin(), all.end(), 0);
    for (const auto& tag : m_tags) {
        made->tag_traces(tag, all, rms);
    }
    return made;
}

// A straight line from (first channel, first tick) to (last channel, last
// tick), over neighbouring entries of the channel list. Half the tracks are
// bipolar, as induction wires see them; the others unipolar, as collection.
void Host::SyntheticFrameSource::add_track(std::vector<std::vector<float>>& charges)
{
    const int nch = static_cast<int>(charges.size());
    // channel_list() does not return an empty list, so there is a channel to pick. last may equal
    // first, which gives a track on a single channel.
    const int first = uniform_int(m_rng, 0, nch - 1);
    const int last = uniform_int(m_rng, first, nch - 1);
    const double t0 = uniform01(m_rng) * m_ticks;
    const double t1 = uniform01(m_rng) * m_ticks;
    const double sigma = 2.0 + 3.0 * uniform01(m_rng);
    const bool bipolar = uniform01(m_rng) < 0.5;
    // Peak of x exp(-x^2/2) is exp(-1/2) at x = 1.
    const double amp = bipolar ? m_signal / std::exp(-0.5) : m_signal;
    // At 4 sigma the gaussian is down to exp(-8), about 0.0003 of its peak, so the pulse is cut
    // there; a sigma of 2.5 gives 10 ticks to each side.
    const int reach = static_cast<int>(std::ceil(4 * sigma));
    for (int ich = first; ich <= last; ++ich) {
        // A track on one channel would divide 0 by 0, hence the fixed 0. On channels 10 to 14 with
        // t0 100 and t1 300, entry 12 gets 0.5 and the center 200.
        const double frac = last > first ? double(ich - first) / (last - first) : 0.0;
        const double center = t0 + frac * (t1 - t0);
        const int lo = std::max(0, static_cast<int>(center) - reach);
        const int hi = std::min(m_ticks - 1, static_cast<int>(center) + reach);
        auto& charge = charges[ich];
        for (int t = lo; t <= hi; ++t) {
            const double x = (t - center) / sigma;
            const double shape = std::exp(-0.5 * x * x);
            // The bipolar pulse rises first and then dips: with "signal" 20 its amp is about 33,
            // so it reaches 33 * 0.607 = 20 at x = -1 and -20 at x = 1.
            charge[t] += static_cast<float>(bipolar ? -amp * x * shape : amp * shape);
        }
    }
}
