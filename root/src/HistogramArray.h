// One entry of an unsplit branch of a TClonesArray of histograms, read
// straight from its basket one histogram at a time. ROOT's own read of such
// an entry holds the compressed basket, the unzipped basket and every
// histogram of the array at once, three times the cells; this read unzips
// the basket block by block into pages of its own and gives the pages of
// the histograms already visited back to the system as it goes, so that
// beside what the caller makes of the histograms it holds at most the
// unzipped basket. With ROOT's threads on, the basket's compressed blocks
// are unzipped, and its histograms visited, side by side on ROOT's task pool.
#ifndef VARNEX_ROOT_SRC_HISTOGRAMARRAY_H
#define VARNEX_ROOT_SRC_HISTOGRAMARRAY_H

#include <RtypesCore.h>

#include <functional>
#include <memory>
#include <string>

class TBranch;
class TH1;

namespace Varnex::Root {

    // A histogram's cells as the basket stores them: count big-endian
    // values of width bytes (4 for floats, 8 for doubles), flow cells
    // included. Null bytes when the histogram was read whole and holds its
    // cells itself.
    struct ArrayCells {
        const unsigned char* bytes{nullptr};
        int width{0};
        int count{0};
    };

    class HistogramArray {
       public:
        // The array of the entry, its basket read and unzipped, ready to be
        // visited; null when the entry is stored in a way that ROOT's own
        // read must read: a split branch, a basket of several entries or
        // kept inside the tree, elements that are no histograms, fill
        // buffers still holding fills, or a class description this read
        // does not know. The entry's baskets are checked first, as every
        // read of them is. A basket that contradicts itself is an IOError
        // naming the file and the branch.
        static std::unique_ptr<HistogramArray> open(TBranch& branch, Long64_t entry,
                                                    const std::string& fname);
        ~HistogramArray();
        HistogramArray(const HistogramArray&) = delete;
        HistogramArray& operator=(const HistogramArray&) = delete;

        // The array's length, empty slots included.
        int size() const;

        // Calls visit(k, hist, cells) for each histogram, k its slot; an
        // empty slot is not visited. The histogram and the cells last until
        // visit returns. Once: what was visited is given back. With ROOT's
        // threads on, histograms stored member-wise are visited side by
        // side on ROOT's task pool, so visit must keep the slots apart; an
        // error of visit is raised after every other visit has ended, the
        // one of the lowest slot that failed.
        void visit(const std::function<void(int, const TH1&, const ArrayCells&)>& visit);

        struct Parsed;

       private:
        explicit HistogramArray(std::unique_ptr<Parsed> parsed);
        std::unique_ptr<Parsed> m_parsed;
    };

}  // namespace Varnex::Root

#endif
