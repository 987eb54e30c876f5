#ifndef VARNEX_HOST_ROOTLOG_H
#define VARNEX_HOST_ROOTLOG_H

namespace Varnex::Host {

    // From now on ROOT's messages go to the logger "root". When ROOT cannot
    // be loaded nothing changes here: the plug-ins that need it say so.
    void forward_root_messages();

}  // namespace Varnex::Host

#endif
