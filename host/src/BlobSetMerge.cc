/*
 * Joins the blob sets arriving together on the input ports into one set holding all their blobs in
 * port order. The inputs must belong to the same frame and end their streams together; otherwise
 * it raises. The merged set takes its ident and slice from port 0.
 */
#include "VarnexHost/BlobSetMerge.h"

#include "VarnexAux/SimpleBlob.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"

VARNEX_FACTORY(BlobSetMerge, Varnex::Host::BlobSetMerge, Varnex::INode, Varnex::IConfigurable)

using namespace Varnex;

namespace {

    int frame_of(const IBlobSet::pointer& bs)
    {
        auto slice = bs->slice();
        auto frame = slice ? slice->frame() : nullptr;
        // Sets without a slice or frame give -1, so they match one another but not a set of frame
        // 7.
        return frame ? frame->ident() : -1;
    }

}  // namespace

Configuration Host::BlobSetMerge::default_configuration() const
{
    Configuration cfg;
    cfg["multiplicity"] = static_cast<int>(m_multiplicity);
    return cfg;
}

void Host::BlobSetMerge::configure(const Configuration& cfg)
{
    const Configuration jm = cfg["multiplicity"];
    // A null value passes the check and is left to the fallback below, the current multiplicity.
    if (!jm.isNull() && (!jm.isIntegral() || !jm.isInt() || jm.asInt() < 1)) {
        raise<ValueError>("BlobSetMerge: \"multiplicity\" must be a positive integer, got %s",
                          compact_text(jm));
    }
    m_multiplicity = get<int>(cfg, "multiplicity", static_cast<int>(m_multiplicity));
}

bool Host::BlobSetMerge::operator()(const input_vector& ins, output_pointer& out)
{
    out = nullptr;
    size_t nmarkers = 0;
    for (const auto& in : ins) {
        nmarkers += in ? 0 : 1;
    }
    // All inputs are null, so the null output passes the end of stream on. An empty input list
    // also returns here, before ins[0] is read.
    if (nmarkers == ins.size()) {
        return true;
    }
    for (size_t port = 0; port < ins.size(); ++port) {
        // Port 0 is tested in the first round, so the frame comparison below can dereference
        // ins[0].
        if (!ins[port]) {
            raise<ValueError>("BlobSetMerge: inputs out of step: port %d ends its stream while "
                              "others give blob sets",
                              port);
        }
        if (frame_of(ins[port]) != frame_of(ins[0])) {
            raise<ValueError>("BlobSetMerge: inputs out of step: port %d gives a blob set of "
                              "frame %d, port 0 one of frame %d",
                              port, frame_of(ins[port]), frame_of(ins[0]));
        }
    }
    auto merged = std::make_shared<Aux::SimpleBlobSet>(ins[0]->ident(), ins[0]->slice());
    for (const auto& in : ins) {
        for (const auto& blob : in->blobs()) {
            merged->insert(blob);
        }
    }
    out = merged;
    return true;
}
