// Writes every tensor set it is given to one file (see TensorFile.h for the
// layout), which numpy and Python's zipfile open as they are. The file is
// made on the first tensor set and made whole at each end-of-stream marker
// and when the sink goes away.
//
// Configuration: "filename" (default "tensorsets.npz").
#ifndef VARNEX_HOST_TENSORSETFILESINK_H
#define VARNEX_HOST_TENSORSETFILESINK_H

#include "VarnexAux/Logger.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/ISinkNode.h"
#include "VarnexIface/ITensorSet.h"

#include <memory>
#include <string>

namespace Varnex::Host {

}  // namespace Varnex::Host
namespace Varnex::Aux {
    class TensorFileWriter;
}  // namespace Varnex::Aux
namespace Varnex::Host {

    class TensorSetFileSink : public Aux::Logger,
                              public ISinkNode<ITensorSet>,
                              public IConfigurable {
       public:
        TensorSetFileSink();
        ~TensorSetFileSink() override;
        Configuration default_configuration() const override;
        void configure(const Configuration& cfg) override;
        bool operator()(const input_pointer& ts) override;

       private:
        std::string m_filename{"tensorsets.npz"};
        std::unique_ptr<Aux::TensorFileWriter> m_writer;
    };

}  // namespace Varnex::Host

#endif
