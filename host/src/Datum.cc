/*
 * Recognises the toolkit's data inside a boost::any by trying each known pointer type in turn. A
 * failed cast means another type, while a successful cast to a null pointer means the end of a
 * stream. Both the end markers and the messages rest on that distinction.
 */
#include "Datum.h"

#include "VarnexIface/IBlobSet.h"
#include "VarnexIface/IDepo.h"
#include "VarnexIface/IFrame.h"
#include "VarnexIface/ISlice.h"
#include "VarnexIface/ITensorSet.h"
#include "VarnexUtil/Type.h"

#include <map>

using namespace Varnex;

namespace {

    template <class T>
    const std::shared_ptr<const T>* as(const boost::any& datum)
    {
        // The pointer form of any_cast returns null on a mismatch instead of throwing. The held
        // type must match exactly, so a pointer to a derived or non-const type is not found.
        return boost::any_cast<std::shared_ptr<const T>>(&datum);
    }

    std::optional<int> frame_of(const ISlice::pointer& slice)
    {
        const auto frame = slice ? slice->frame() : nullptr;
        return frame ? std::optional<int>(frame->ident()) : std::nullopt;
    }

}  // namespace

Host::Datum Host::datum_of(const boost::any& datum)
{
    if (const auto* p = as<IFrame>(datum)) {
        return {true, !*p, *p ? std::optional<int>((*p)->ident()) : std::nullopt, false};
    }
    if (const auto* p = as<ITensorSet>(datum)) {
        return {true, !*p, *p ? std::optional<int>((*p)->ident()) : std::nullopt, false};
    }
    if (const auto* p = as<IBlobSet>(datum)) {
        // A blob set has its frame through its slice, and either may be missing; the frame is then
        // left empty.
        return {true, !*p, *p ? frame_of((*p)->slice()) : std::nullopt, true};
    }
    if (const auto* p = as<ISlice>(datum)) {
        return {true, !*p, frame_of(*p), true};
    }
    if (const auto* p = as<IDepo>(datum)) {
        // A depo is known but names no frame.
        return {true, !*p, std::nullopt, false};
    }
    return {};
}

boost::any Host::end_of_stream(const std::string& type)
{
    // Each marker is a null pointer of its own type, so datum_of reports it as known and ended. An
    // empty any would be unknown instead.
    static const std::map<std::string, boost::any> markers = {
        {type_name<IFrame>(), IFrame::pointer()},
        {type_name<ITensorSet>(), ITensorSet::pointer()},
        {type_name<IBlobSet>(), IBlobSet::pointer()},
        {type_name<ISlice>(), ISlice::pointer()},
        {type_name<IDepo>(), IDepo::pointer()}};
    auto it = markers.find(type);
    return it == markers.end() ? boost::any() : it->second;
}

std::string Host::describe(const boost::any& datum)
{
    const Datum d = datum_of(datum);
    // This must come first, as the blob set branch dereferences the pointer.
    if (d.eos) {
        return "the end of stream";
    }
    if (const auto* p = as<IBlobSet>(datum)) {
        return "blob set " + std::to_string((*p)->ident()) +
               (d.frame ? " of frame " + std::to_string(*d.frame) : "");
    }
    // A tensor set with ident 7 also reads "frame 7", while a slice is only part of a frame and
    // falls through to "a datum".
    if (d.frame && !d.part) {
        return "frame " + std::to_string(*d.frame);
    }
    return "a datum";
}
