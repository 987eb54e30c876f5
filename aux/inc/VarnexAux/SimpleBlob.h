/*
 * Plain in-memory holders for slices, blobs and blob sets, whose getters hand back what the
 * constructors were given. The links run one way: a set refers to its blobs and its slice, a blob
 * to its slice and face, a slice to its frame. Only a slice's activity and a set's list of blobs
 * can change after construction, and changing them takes the concrete type, not the const getters.
 */
#ifndef VARNEX_AUX_SIMPLEBLOB_H
#define VARNEX_AUX_SIMPLEBLOB_H

#include "VarnexIface/IBlobSet.h"

namespace Varnex::Aux {

    class SimpleSlice : public ISlice {
       public:
        SimpleSlice(IFrame::pointer frame, int ident, double start, double span,
                    map_t activity = {})
          : m_frame(std::move(frame))
          , m_ident(ident)
          , m_start(start)
          , m_span(span)
          , m_activity(std::move(activity))
        {
        }
        IFrame::pointer frame() const override { return m_frame; }
        int ident() const override { return m_ident; }
        double start() const override { return m_start; }
        double span() const override { return m_span; }
        const map_t& activity() const override { return m_activity; }
        // Chosen on a non-const SimpleSlice, so the activity can be filled in place after
        // construction; a const one gets the read-only overload above.
        map_t& activity() { return m_activity; }

       private:
        IFrame::pointer m_frame;
        int m_ident;
        double m_start, m_span;
        map_t m_activity;
    };

    class SimpleBlob : public IBlob {
       public:
        SimpleBlob(int ident, float value, float uncertainty, RayGrid::Blob shape,
                   ISlice::pointer slice, IAnodeFace::pointer face)
          : m_ident(ident)
          , m_value(value)
          , m_uncertainty(uncertainty)
          , m_shape(std::move(shape))
          , m_slice(std::move(slice))
          , m_face(std::move(face))
        {
        }
        int ident() const override { return m_ident; }
        float value() const override { return m_value; }
        float uncertainty() const override { return m_uncertainty; }
        const RayGrid::Blob& shape() const override { return m_shape; }
        ISlice::pointer slice() const override { return m_slice; }
        IAnodeFace::pointer face() const override { return m_face; }

       private:
        int m_ident;
        float m_value, m_uncertainty;
        RayGrid::Blob m_shape;
        ISlice::pointer m_slice;
        IAnodeFace::pointer m_face;
    };

    class SimpleBlobSet : public IBlobSet {
       public:
        SimpleBlobSet(int ident, ISlice::pointer slice)
          : m_ident(ident)
          , m_slice(std::move(slice))
        {
        }
        int ident() const override { return m_ident; }
        ISlice::pointer slice() const override { return m_slice; }
        // Returned by value: a list taken earlier does not show blobs inserted later.
        IBlob::vector blobs() const override { return m_blobs; }
        // Appends in call order, with no test for null or duplicates and no check that the blob's
        // slice is the set's own.
        void insert(const IBlob::pointer& blob) { m_blobs.push_back(blob); }

       private:
        int m_ident;
        ISlice::pointer m_slice;
        IBlob::vector m_blobs;
    };

}  // namespace Varnex::Aux

#endif
