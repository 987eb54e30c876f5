/*
 * Reads the description of one ROOT file through Contents::read and prints it on standard output,
 * as one line of JSON or as text for a person. Control enters at varnex_root_ls, which turns its
 * options into a Contents::File and hands that to as_json and write_json, or to print_text. The
 * two forms are built separately from the same structure and share only small helpers, so a new
 * field has to be added to both. Last channels, end ticks and totals are worked out here, not
 * taken from the structure.
 */
#include "VarnexRoot/FileListing.h"
#include "CEntry.h"
#include "VarnexRoot/FileContents.h"
#include "VarnexRoot/HistFrameLayout.h"
#include "VarnexRoot/LumrixLayout.h"
#include "VarnexRoot/TamrelTTrees.h"

#include "VarnexUtil/Configuration.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"
#include "VarnexUtil/String.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>

using namespace Varnex;
namespace Contents = Varnex::Root::Contents;

namespace {

    // jsoncpp prints doubles with 17 digits; a listing wants them as typed.
    void write_json(std::ostream& out, const Json::Value& value)
    {
        // Arrays and objects are walked here instead of being handed to jsoncpp whole, because a
        // real may sit at any depth and jsoncpp would then print it its own way. Integers,
        // strings, booleans and null fall through to the default case.
        switch (value.type()) {
        case Json::realValue:
            out << String::shortest(value.asDouble());
            return;
        case Json::arrayValue:
            out << "[";
            for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                out << (i ? ", " : "");
                write_json(out, value[i]);
            }
            out << "]";
            return;
        case Json::objectValue: {
            out << "{";
            bool first = true;
            // jsoncpp keeps members sorted by name, so a frame prints "bins" before "object"
            // whatever order as_json assigned them in.
            for (const auto& name : value.getMemberNames()) {
                out << (first ? "" : ", ");
                Json::StreamWriterBuilder b;
                b["indentation"] = "";
                // The name goes through the writer too, for its quotes and escapes: plane labels
                // and mask names become keys, and may hold characters JSON has to escape.
                out << Json::writeString(b, Json::Value(name)) << ": ";
                write_json(out, value[name]);
                first = false;
            }
            out << "}";
            return;
        }
        default: {
            Json::StreamWriterBuilder b;
            b["indentation"] = "";
            out << Json::writeString(b, value);
        }
        }
    }

    Json::Value pair(int lo, int hi)
    {
        Json::Value v(Json::arrayValue);
        v.append(lo);
        v.append(hi);
        return v;
    }

    // Whole numbers as integers, so that scripts compare them as such.
    Json::Value number(double x)
    {
        // The cast drops the fraction, so 4.0 equals its cast and becomes the integer 4, while 0.5
        // is compared with 0 and stays a real.
        if (x == static_cast<int>(x)) {
            return Json::Value(static_cast<int>(x));
        }
        return Json::Value(x);
    }

    size_t range_count(const Waveform::ChannelMasks& masks)
    {
        // Counts per channel: a channel with two ranges and another with one give 3, even where
        // the ranges cover the same ticks.
        size_t n = 0;
        for (const auto& [ch, ranges] : masks) {
            n += ranges.size();
        }
        return n;
    }

    std::map<std::string, std::pair<int, int>> plane_ranges(const Contents::File& file)
    {
        std::map<std::string, std::pair<int, int>> planes;
        for (const auto& img : file.images) {
            const int last = img.first_channel + img.nchannels - 1;
            // try_emplace leaves a plane already present as it was, and the two lines below then
            // widen it. Images of one plane over channels 0-399 and 800-1199 give 0-1199, so a gap
            // between them does not show.
            auto [it, fresh] =
                planes.try_emplace(Contents::plane_label(img.plane), img.first_channel, last);
            it->second.first = std::min(it->second.first, img.first_channel);
            it->second.second = std::max(it->second.second, last);
        }
        return planes;
    }

    Json::Value as_json(const Contents::File& file)
    {
        Json::Value out(Json::objectValue);
        out["file"] = file.name;
        out["layout"] = file.layout;
        // Set before the loop so that a file without events still gives an empty array and not a
        // missing key. The tags, planes, frames, masks and keys below start the same way.
        out["events"] = Json::Value(Json::arrayValue);
        long clusters = 0, blobs = 0;
        for (const auto& ev : file.events) {
            Json::Value e(Json::objectValue);
            // An identifier the event lacks is left out, not written as null or zero, so a script
            // must test for the key.
            if (ev.run)
                e["run"] = *ev.run;
            if (ev.subrun)
                e["subrun"] = *ev.subrun;
            if (ev.event)
                e["event"] = *ev.event;
            if (ev.clusters) {
                e["clusters"] = Json::Int64(*ev.clusters);
                clusters += *ev.clusters;
            }
            if (ev.blobs) {
                e["blobs"] = Json::Int64(*ev.blobs);
                blobs += *ev.blobs;
            }
            out["events"].append(e);
        }
        // The totals depend on the layout alone and appear even when zero, while the counts of
        // each event above appear only where they are set.
        if (file.layout == Root::Tamrel::layout_name) {
            out["clusters"] = Json::Int64(clusters);
            out["blobs"] = Json::Int64(blobs);
        }
        // Entry 0 is a real entry, so only a negative number means there is none to tell.
        if (file.entry >= 0) {
            out["entry"] = Json::Int64(file.entry);
        }
        out["tags"] = Json::Value(Json::arrayValue);
        for (const auto& tag : file.tags) {
            out["tags"].append(tag);
        }
        out["planes"] = Json::Value(Json::objectValue);
        for (const auto& [label, range] : plane_ranges(file)) {
            out["planes"][label] = pair(range.first, range.second);
        }
        out["frames"] = Json::Value(Json::arrayValue);
        for (const auto& img : file.images) {
            Json::Value f(Json::objectValue);
            f["object"] = img.object;
            f["tag"] = img.tag;
            f["plane"] = Contents::plane_label(img.plane);
            f["channels"] = pair(img.first_channel, img.first_channel + img.nchannels - 1);
            f["ticks"] = Json::Value(Json::arrayValue);
            f["ticks"].append(number(img.first_tick));
            // The end tick is one past the last bin, unlike the last channel above, which is
            // included: 2400 bins of 4 ticks from 0 give 0 and 9600.
            f["ticks"].append(number(img.first_tick + img.nbins * img.ticks_per_bin));
            f["bins"] = img.nbins;
            f["ticks_per_bin"] = number(img.ticks_per_bin);
            // A tick of zero or less is left out; one of 500 is listed as 0.5.
            if (img.tick > 0) {
                f["tick_us"] = number(img.tick / 1000);
            }
            f["quantity"] = img.quantity;
            if (!img.summary.empty()) {
                f["summary"] = img.summary;
            }
            out["frames"].append(f);
        }
        out["masks"] = Json::Value(Json::objectValue);
        for (const auto& mask : file.masks) {
            Json::Value m(Json::objectValue);
            m["channels"] = Json::Value(Json::arrayValue);
            for (const auto& [ch, ranges] : mask.channels) {
                m["channels"].append(ch);
            }
            m["ranges"] = Json::UInt64(range_count(mask.channels));
            // Masks are keyed by name, so a second one of the same name would replace the first
            // here, whereas print_text gives each its own line.
            out["masks"][mask.name] = m;
        }
        out["keys"] = Json::Value(Json::arrayValue);
        for (const auto& key : file.keys) {
            Json::Value k(Json::objectValue);
            k["name"] = key.name;
            k["class"] = key.class_name;
            k["cycle"] = key.cycle;
            k["title"] = key.title;
            // This flag decides in print_text whether a key is shown at all; here every key is
            // listed and the reader filters.
            k["layout"] = key.used;
            out["keys"].append(k);
        }
        return out;
    }

    std::string event_text(const Contents::Event& ev)
    {
        std::ostringstream out;
        // The stream position tells whether anything was written before, so the separator is right
        // whichever identifiers are absent: with no run, the text starts "sub-run 2, event 7".
        auto item = [&](const char* what, const std::optional<int>& v) {
            if (v) {
                out << (out.tellp() > 0 ? ", " : "") << what << " " << *v;
            }
        };
        item("run", ev.run);
        item("sub-run", ev.subrun);
        item("event", ev.event);
        if (ev.clusters) {
            out << (out.tellp() > 0 ? ": " : "") << *ev.clusters << " clusters, " << *ev.blobs
                << " blobs";
        }
        // Empty when the event carries neither identifiers nor clusters, which print_text replaces
        // by words of its own.
        return out.str();
    }

    void print_text(std::ostream& out, const Contents::File& file)
    {
        out << file.name << ": " << file.layout << " layout\n";
        if (file.layout == Root::HistFrame::layout_name) {
            out << "events: not recorded (one frame a file)\n";
        }
        else if (file.layout != Contents::other_layout) {
            out << "events: " << file.events.size();
            // A Tamrel file without events shows a plain 0 here, and its "in all" line follows
            // regardless.
            if (file.events.empty() && file.layout != Root::Tamrel::layout_name) {
                out << " (the file holds no events)";
            }
            if (file.entry >= 0) {
                out << (file.layout == Root::Lumrix::layout_name
                            ? " (frames stored as cycles; entry "
                            : " (entry ")
                    << file.entry << " shown below)";
            }
            out << "\n";
            for (size_t i = 0; i < file.events.size(); ++i) {
                const std::string text = event_text(file.events[i]);
                out << "  " << i << ": " << (text.empty() ? "no run information" : text) << "\n";
            }
        }
        if (file.layout == Root::Tamrel::layout_name) {
            // Summed again as in as_json, with an absent count taken as zero; the two must stay in
            // step for both forms to agree.
            long clusters = 0, blobs = 0;
            for (const auto& ev : file.events) {
                clusters += ev.clusters.value_or(0);
                blobs += ev.blobs.value_or(0);
            }
            out << "in all: " << clusters << " clusters, " << blobs << " blobs\n";
        }
        if (!file.tags.empty()) {
            out << "tags:";
            for (const auto& tag : file.tags) {
                out << " " << tag;
            }
            out << "\n";
        }
        if (!file.images.empty()) {
            out << "planes:\n";
        }
        for (const auto& img : file.images) {
            out << "  " << img.object;
            if (!img.tag.empty()) {
                out << "  tag " << img.tag;
            }
            // 100 channels from 200 print as "200-299 (100)", and 50 bins of 4 ticks from 0 as
            // "0-200", the end tick again being one past the last bin.
            out << "  plane " << Contents::plane_label(img.plane) << "  channels "
                << img.first_channel << "-" << img.first_channel + img.nchannels - 1 << " ("
                << img.nchannels << ")  ticks " << String::shortest(img.first_tick) << "-"
                << String::shortest(img.first_tick + img.nbins * img.ticks_per_bin) << ": "
                << img.nbins << " bins of " << String::shortest(img.ticks_per_bin)
                << (img.ticks_per_bin == 1 ? " tick" : " ticks");
            if (img.tick > 0) {
                out << ", " << String::shortest(img.tick / 1000) << " us a tick";
            }
            out << "  " << img.quantity;
            if (!img.summary.empty()) {
                out << "  summary " << img.summary;
            }
            out << "\n";
        }
        if (!file.masks.empty()) {
            out << "masks:\n";
        }
        for (const auto& mask : file.masks) {
            out << "  " << mask.name << ": " << mask.channels.size() << " channels, "
                << range_count(mask.channels) << " tick ranges\n";
        }
        // In a file of no known layout every key is listed; otherwise only those the layout did
        // not use. The test for the heading must match the one in the loop below, or a heading
        // could stand without lines or lines without a heading.
        const bool all = file.layout == Contents::other_layout;
        if (std::any_of(file.keys.begin(), file.keys.end(),
                        [&](const auto& key) { return all || !key.used; })) {
            out << (all ? "keys:\n" : "other objects:\n");
        }
        for (const auto& key : file.keys) {
            if (all || !key.used) {
                out << "  " << key.class_name << "  " << key.name << ";" << key.cycle << "  \""
                    << key.title << "\"\n";
            }
        }
    }

}  // namespace

extern "C" int varnex_root_ls(const char* filename, const char* options, char* message, size_t size)
{
    return Root::c_entry(message, size, [&] {
        // Null options count as an empty object, so each setting below takes its default: no
        // anode, entry -1, text output.
        const Configuration opts = parse_json(options ? options : "{}", "ls options");
        const std::string anode_tn = get<std::string>(opts, "anode", "");
        // This pointer holds the anode while Contents::read works with the bare one, which is null
        // when no anode was named.
        const auto anode = anode_tn.empty() ? nullptr : Factory::find_tn<IAnodePlane>(anode_tn);
        const long entry = get<int>(opts, "entry", -1);
        const auto file = Contents::read(filename ? filename : "", entry, anode.get(), false);
        if (get<bool>(opts, "json", false)) {
            // The whole JSON value is built before the first character is written, so an exception
            // while building it leaves no half line on the output.
            write_json(std::cout, as_json(file));
            std::cout << "\n";
        }
        else {
            print_text(std::cout, file);
        }
        // Flushed before returning, so that a caller writing to the same output through buffers of
        // its own gets the listing in its place.
        std::cout.flush();
        return 0;
    });
}
