#ifndef VARNEX_UTIL_PLUGINMANAGER_H
#define VARNEX_UTIL_PLUGINMANAGER_H

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Varnex {

    // One loaded shared library.
    class Plugin {
       public:
        Plugin(void* handle, std::string name, std::string path);
        // The address of a symbol, or null.
        void* raw(const std::string& symbol) const;
        const std::string& name() const { return m_name; }
        const std::string& path() const { return m_path; }

       private:
        void* m_handle;
        std::string m_name, m_path;
    };

    // Loads plug-in libraries lib<Name>.so and finds symbols in them.
    class PluginManager {
       public:
        // Folders searched after the one that holds VarnexUtil itself.
        static constexpr const char* search_path_variable = "VARNEX_PLUGIN_PATH";

        static PluginManager& instance();

        // Load lib<name>.so (once); throws IOError naming the folders searched.
        Plugin* add(const std::string& name);
        // The loaded plug-in of that name, or null.
        Plugin* get(const std::string& name) const;
        // The first loaded library that exports the symbol, or null.
        Plugin* find(const std::string& symbol) const;
        // The folders searched for plug-ins, in order.
        std::vector<std::string> search_folders() const;

       private:
        std::vector<std::unique_ptr<Plugin>> m_plugins;
    };

}  // namespace Varnex

#endif
