// Zips several blob-set streams into one: each call takes one item from
// every input. Blob sets of one frame become one blob set (the ident and
// slice of the first, the blobs of all in port order); end-of-stream
// markers from all inputs become one marker. Inputs out of step (a marker
// beside a blob set, or blob sets of different frames) are an error, as
// merging them would put blobs into the wrong event.
//
// Configuration: "multiplicity", the number of inputs (default 2).
#ifndef VARNEX_HOST_BLOBSETMERGE_H
#define VARNEX_HOST_BLOBSETMERGE_H

#include "VarnexIface/IBlobSet.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFaninNode.h"

namespace Varnex::Host {

    class BlobSetMerge : public IFaninNode<IBlobSet, IBlobSet>, public IConfigurable {
       public:
        Configuration default_configuration() const override;
        void configure(const Configuration& cfg) override;
        size_t multiplicity() const override { return m_multiplicity; }
        bool operator()(const input_vector& ins, output_pointer& out) override;

       private:
        size_t m_multiplicity{2};
    };

}  // namespace Varnex::Host

#endif
