// Writes every tensor set it is given to one file (see TensorFile.h for the
// layout), which numpy and Python's zipfile open as they are. The file is
// made on the first tensor set and made whole at each end-of-stream marker
// at a cost of what came since the last marker, not of the whole archive; a
// job the runner stops still sends the marker. When the job is over, the
// room the archive kept for more is taken out.
//
// Configuration: "filename" (default "tensorsets.npz").
#ifndef VARNEX_HOST_TENSORSETFILESINK_H
#define VARNEX_HOST_TENSORSETFILESINK_H

#include "VarnexAux/FileReport.h"
#include "VarnexAux/Logger.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/ISinkNode.h"
#include "VarnexIface/ITensorSet.h"
#include "VarnexIface/ITerminal.h"

#include <memory>
#include <optional>
#include <string>

namespace Varnex::Aux {
    class TensorFileWriter;
}  // namespace Varnex::Aux
namespace Varnex::Host {

    class TensorSetFileSink : public Aux::Logger,
                              public ISinkNode<ITensorSet>,
                              public IConfigurable,
                              public ITerminal {
       public:
        TensorSetFileSink();
        ~TensorSetFileSink() override;
        Configuration default_configuration() const override;
        void configure(const Configuration& cfg) override;
        bool operator()(const input_pointer& ts) override;
        void finalize() override;

       private:
        std::string m_filename{"tensorsets.npz"};
        std::unique_ptr<Aux::TensorFileWriter> m_writer;
        // Started by the first tensor set after the archive was last made whole.
        std::optional<Aux::FileReport> m_report;
    };

}  // namespace Varnex::Host

#endif
