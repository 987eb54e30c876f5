#ifndef VARNEX_AUX_LOGGER_H
#define VARNEX_AUX_LOGGER_H

#include "VarnexIface/INamed.h"
#include "VarnexUtil/Logging.h"

#include <string>

namespace Varnex::Aux {

    // Gives a component a logger named "<group>/<type>", renamed
    // "<group>/<type>:<name>" once the host tells it its instance name.
    class Logger : virtual public INamed {
       public:
        Logger(const std::string& type_name, const std::string& group = "");

        void set_name(const std::string& name) override;
        std::string get_name() const override { return m_iname; }

       protected:
        Log::logptr_t log;

       private:
        std::string m_base, m_iname;
    };

}  // namespace Varnex::Aux

#endif
