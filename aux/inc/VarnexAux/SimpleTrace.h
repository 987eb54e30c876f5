/*
 * Stores a channel, a tbin and a charge sequence and returns them unchanged; charge() is a
 * reference into the trace, valid only while the trace lives.
 */
#ifndef VARNEX_AUX_SIMPLETRACE_H
#define VARNEX_AUX_SIMPLETRACE_H

#include "VarnexIface/ITrace.h"

namespace Varnex::Aux {

    class SimpleTrace : public ITrace {
       public:
        SimpleTrace(int channel, int tbin, ChargeSequence charge)
          : m_channel(channel)
          , m_tbin(tbin)
          , m_charge(std::move(charge))
        {
        }
        int channel() const override { return m_channel; }
        int tbin() const override { return m_tbin; }
        const ChargeSequence& charge() const override { return m_charge; }

       private:
        int m_channel, m_tbin;
        ChargeSequence m_charge;
    };

}  // namespace Varnex::Aux

#endif
