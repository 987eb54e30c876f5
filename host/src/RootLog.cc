/*
 * Loads the message-forwarding library at run time and calls its install function, looked up by
 * name. A failed load is caught and logged at debug level, so the runner carries on.
 */
#include "RootLog.h"

#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/PluginManager.h"

void Varnex::Host::forward_root_messages()
{
    const char* const lib = "VarnexRootMessages";
    try {
        Plugin* plugin = PluginManager::instance().add(lib);
        if (auto install =
                reinterpret_cast<void (*)()>(plugin->raw("varnex_forward_root_messages"))) {
            install();
        }
    }
    catch (const Exception& err) {
        Log::logger("varnex")->debug("ROOT's messages are not forwarded: {}", errmsg_of(err));
    }
}
