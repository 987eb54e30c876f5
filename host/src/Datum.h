// What the runner can tell of a datum in flight without knowing the nodes
// that made it: the toolkit's data travel as shared pointers to const, and a
// null one marks the end of a stream.
#ifndef VARNEX_HOST_DATUM_H
#define VARNEX_HOST_DATUM_H

#include <boost/any.hpp>

#include <optional>
#include <string>

namespace Varnex::Host {

    struct Datum {
        // One of the toolkit's data types; of any other, nothing is known.
        bool known{false};
        bool eos{false};
        // The ident of the frame it is, or belongs to.
        std::optional<int> frame;
        // One of several data that together carry a frame (blob sets, slices).
        bool part{false};
    };

    Datum datum_of(const boost::any& datum);

    // The end-of-stream marker of one of the toolkit's data types, by the
    // name nodes give the type; empty for any other type.
    boost::any end_of_stream(const std::string& type);

    // "frame 7", "blob set 3 of frame 7", "the end of stream" or "a datum",
    // for messages.
    std::string describe(const boost::any& datum);

}  // namespace Varnex::Host

#endif
