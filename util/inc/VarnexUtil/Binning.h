/*
 * Converts between a coordinate and its equal-width bin index by arithmetic on three stored
 * values.
 */
#ifndef VARNEX_UTIL_BINNING_H
#define VARNEX_UTIL_BINNING_H

namespace Varnex {

    // A uniform binning of [min, max) into nbins.
    class Binning {
       public:
        Binning(int nbins = 0, double minval = 0.0, double maxval = 0.0)
          : m_nbins(nbins)
          , m_min(minval)
          , m_max(maxval)
        {
        }
        int nbins() const { return m_nbins; }
        double min() const { return m_min; }
        double max() const { return m_max; }
        double binsize() const { return (m_max - m_min) / m_nbins; }
        // Truncates toward zero unchecked, so values just below min also give 0. With 4 bins over
        // [0, 2), 1.2 gives 2.
        int bin(double x) const { return int((x - m_min) / binsize()); }
        double edge(int ind) const { return m_min + ind * binsize(); }
        double center(int ind) const { return m_min + (ind + 0.5) * binsize(); }
        // Half-open: x equal to max, which bin() would place at nbins, is rejected.
        bool inside(double x) const { return m_min <= x && x < m_max; }

       private:
        int m_nbins;
        double m_min, m_max;
    };

}  // namespace Varnex

#endif
