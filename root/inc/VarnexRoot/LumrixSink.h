#ifndef VARNEX_ROOT_LUMRIXSINK_H
#define VARNEX_ROOT_LUMRIXSINK_H

#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameFilter.h"
#include "VarnexRoot/LumrixLayout.h"
#include "VarnexUtil/Logging.h"

#include <set>
#include <string>
#include <vector>

class TFile;
class TKey;

namespace Varnex::Root {

    // Leaves a graph's frames in viewer-format files while passing each frame
    // on unchanged: per frame with traces, one channel-versus-tick histogram
    // per plane and configured tag, per-plane summary histograms, one tree
    // per configured channel mask, the run-information tree and copies of
    // named objects of an input file. The output file is created empty at
    // configure and opened, written and closed within each call.
    class LumrixSink : public IFrameFilter, public IConfigurable {
       public:
        LumrixSink();

        // Everything a frame or the input file can get wrong is found before
        // the output file is opened, so a rejected frame leaves that file as
        // it was; an error leaves no file open.
        bool operator()(const IFrame::pointer& in, IFrame::pointer& out) override;
        Configuration default_configuration() const override;
        // Checks every setting before it creates the output file; on an
        // error the component keeps its earlier configuration.
        void configure(const Configuration& cfg) override;

        // What do_shunt() needs besides the configuration: the run
        // information with any run numbers looked up, and the open input.
        struct Shunt {
            bool runinfo{false};
            std::vector<Lumrix::RunValue> values;
            TFile* input{nullptr};
            std::set<std::string> names;
        };
        // The run-information tree and the copies of the input's objects in
        // the open output file: copied histograms are written at once, the
        // trees are left to the file, which writes them with the rest.
        void do_shunt(TFile& output, const Shunt& shunt) const;

       private:
        // Clone an input tree into the output, or skip it with a warning
        // when ROOT cannot copy it soundly.
        void copy_tree(TKey& key, const std::string& name, TFile& output) const;
        // Create or truncate the output file.
        static void create_file(const std::string& name);

        Configuration m_cfg;
        IAnodePlane::pointer m_anode;
        int m_nrebin{1};
        Log::logptr_t m_log;
    };

}  // namespace Varnex::Root

#endif
