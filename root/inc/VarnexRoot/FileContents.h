// What a ROOT file holds, told apart by its layout: a frame file (Dravel,
// viewer or histogram dump) as per-plane images of each tag, with its
// events, masks and per-channel summaries; a prototype reconstruction file
// as its events with their cluster and blob counts; any other file as its
// keys. The runner's listing and pictures read files through this, and it
// reads each layout through that layout's own module.
#ifndef VARNEX_ROOT_FILECONTENTS_H
#define VARNEX_ROOT_FILECONTENTS_H

#include "VarnexIface/IAnodePlane.h"
#include "VarnexUtil/Waveform.h"

#include <optional>
#include <string>
#include <vector>

namespace Varnex::Root::Contents {

    inline constexpr const char* other_layout = "other";

    // One event: run numbers as far as the file gives them; for a prototype
    // file also its clusters and blobs.
    struct Event {
        std::optional<int> run, subrun, event;
        std::optional<long> clusters, blobs;
    };

    // The samples of one tag on one wire plane, channel by tick bin.
    struct Image {
        std::string tag;     // "" for a histogram dump, whose planes carry no tag
        int plane{-1};       // 0, 1, 2 for u, v, w; -1 when the file cannot place it
        int plane_ident{0};  // a dump's WirePlaneId ident (its histogram name)
        std::string object;  // the object it was read from
        int first_channel{0}, nchannels{0};
        double first_tick{0}, ticks_per_bin{1};
        int nbins{0};
        double tick{0};        // sampling period in ns; 0 where the file does not give it
        std::string quantity;  // what the contents are, with a unit where the file says it
        // nchannels * nbins values, channel after channel; empty unless asked for.
        std::vector<float> values;
        // A per-channel summary: its object and one value per channel, NaN
        // where a channel has none; empty when the file holds none.
        std::string summary;
        std::vector<double> summary_values;
    };

    struct Mask {
        std::string name;  // the mask or the tree that holds it
        Waveform::ChannelMasks channels;
    };

    struct Key {
        std::string name, class_name, title;
        int cycle{0};
        bool used{false};  // part of the layout, not an object beside it
    };

    struct File {
        std::string name, layout;
        std::vector<Event> events;
        // The event whose images and masks were read, for files of several
        // events; -1 otherwise. A viewer file has one event a frame.
        long entry{-1};
        std::vector<std::string> tags;
        std::vector<Image> images;
        std::vector<Mask> masks;
        std::vector<Key> keys;  // the top directory, in the file's order
    };

    // The layout name of a file: "dravel", "viewer", "histframe",
    // "prototype" or other_layout.
    std::string layout_of(const std::string& filename);

    // Read a file. entry picks the event of a Dravel file, or the frame of a
    // viewer file that holds several as cycles (an IndexError names the
    // entries there are); below 0 it is the file's own choice: a Dravel
    // file's first event, a viewer file's newest frame, as ROOT's Get reads
    // it. A Dravel file of no events is read without images. The anode places a Dravel file's
    // channels on wire planes, which its layout does not record; without one each tag gives one
    // image of unplaced channels. With samples false the images carry their geometry only.
    File read(const std::string& filename, long entry, const IAnodePlane* anode, bool samples);

    // The letter of a wire plane, "u", "v", "w", or "all" for unplaced channels.
    std::string plane_label(int plane);

}  // namespace Varnex::Root::Contents

#endif
