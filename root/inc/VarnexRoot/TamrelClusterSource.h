// Turns the blob sets of one event, as TamrelBlobSource gives them, into
// one point-cloud tree of that event's clusters, emitted as a tensor set.
//
// It collects blob sets until the frame changes or the stream ends, then
// rereads the same event from the same files to learn each blob's cluster
// and, for live blobs, the clusters' flashes. The tree: on the root the
// optical datasets (when "light", "flash" or "flashlight" is set) and the
// charge and dead-wire point clouds of the slices; one child per cluster,
// in ascending id, with "cluster_scalar"; under it one child per blob with
// its sampled points and scalars (none without a "sampler").
//
// Configuration: "input", "sampler" ("type:name" of an IBlobSampler),
// "light", "flash", "flashlight", "datapath" ("pointtrees/%d/tamrel"), and
// "kind" ("live"), "time_offset", "drift_speed".
#ifndef VARNEX_ROOT_TAMRELCLUSTERSOURCE_H
#define VARNEX_ROOT_TAMRELCLUSTERSOURCE_H

#include "VarnexAux/Logger.h"
#include "VarnexIface/IBlobSampler.h"
#include "VarnexIface/IBlobTensoring.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexUtil/Units.h"

#include <memory>
#include <string>
#include <vector>

namespace Varnex::Root {

    class TamrelTFiles;

    class TamrelClusterSource : public Aux::Logger, public IBlobTensoring, public IConfigurable {
       public:
        TamrelClusterSource();
        ~TamrelClusterSource() override;

        // Throws ValueError for a kind other than "live" and "dead".
        void configure(const Configuration& cfg) override;
        Configuration default_configuration() const override;
        bool operator()(const input_pointer& in, output_queue& outq) override;

       private:
        bool flush(output_queue& outq);
        bool new_frame(const input_pointer& bs) const;

        std::unique_ptr<TamrelTFiles> m_files;
        std::string m_light_name, m_flash_name, m_flashlight_name;
        IBlobSampler::pointer m_sampler;
        std::string m_datapath{"pointtrees/%d/tamrel"};
        size_t m_calls{0};
        // Once the input is used up, each later flush fails the same way:
        // it is logged once.
        bool m_used_up{false};
        std::vector<IBlobSet::pointer> m_cache;
        double m_drift_speed{1.101 * units::mm / units::us};
        double m_time_offset{-1600 * units::us + 6 * units::mm / m_drift_speed};
    };

}  // namespace Varnex::Root

#endif
