#ifndef VARNEX_ROOT_ROOTFILECREATION_H
#define VARNEX_ROOT_ROOTFILECREATION_H

#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IDepoFilter.h"
#include "VarnexIface/IFrameFilter.h"

namespace Varnex::Root {

    // Pass-through filters that create (or truncate) their output file when
    // configured, so that it exists, empty, before the writers downstream
    // open it on every datum. A file that cannot be opened raises IOError
    // from configure(); nothing is closed or removed in that case.
    class RootfileCreation_depos : public IDepoFilter, public IConfigurable {
       public:
        bool operator()(const input_pointer& in, output_pointer& out) override;
        Configuration default_configuration() const override;
        void configure(const Configuration& cfg) override;

       private:
        void create_file();
        Configuration m_cfg;
    };

    class RootfileCreation_frames : public IFrameFilter, public IConfigurable {
       public:
        bool operator()(const input_pointer& in, output_pointer& out) override;
        Configuration default_configuration() const override;
        void configure(const Configuration& cfg) override;

       private:
        void create_file();
        Configuration m_cfg;
    };

}  // namespace Varnex::Root

#endif
