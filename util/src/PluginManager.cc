/*
 * Loads shared libraries by plug-in name and finds symbols in them. Adding a name returns the
 * plug-in already loaded under it, or tries the search folders in order and keeps the first
 * library that loads. If none loads, the error tells a library that was there but failed from one
 * that was not found.
 */
#include "VarnexUtil/PluginManager.h"
#include "VarnexUtil/Raise.h"
#include "VarnexUtil/Singleton.h"
#include "VarnexUtil/String.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

Varnex::Plugin::Plugin(void* handle, std::string name, std::string path)
  : m_handle(handle)
  , m_name(std::move(name))
  , m_path(std::move(path))
{
}

// Null when the symbol is found neither in the library nor in its dependencies, which dlsym
// searches too.
void* Varnex::Plugin::raw(const std::string& symbol) const
{
    return dlsym(m_handle, symbol.c_str());
}

Varnex::PluginManager& Varnex::PluginManager::instance()
{
    return Singleton<PluginManager>::Instance();
}

std::vector<std::string> Varnex::PluginManager::search_folders() const
{
    std::vector<std::string> folders;
    // The folder that holds this library: where the runner's own plug-ins are.
    Dl_info info{};
    // The address of a function in this library lets dladdr name the file it was loaded from.
    if (dladdr(reinterpret_cast<void*>(&PluginManager::instance), &info) && info.dli_fname) {
        folders.push_back(fs::absolute(info.dli_fname).lexically_normal().parent_path().string());
    }
    // These come after the library's own folder, so that one takes precedence.
    if (const char* extra = std::getenv(search_path_variable)) {
        for (const auto& folder : String::split(extra, ":")) {
            if (!folder.empty()) {
                folders.push_back(folder);
            }
        }
    }
    return folders;
}

Varnex::Plugin* Varnex::PluginManager::get(const std::string& name) const
{
    for (const auto& plugin : m_plugins) {
        if (plugin->name() == name) {
            return plugin.get();
        }
    }
    return nullptr;
}

Varnex::Plugin* Varnex::PluginManager::add(const std::string& name)
{
    if (Plugin* have = get(name)) {
        return have;
    }
    const std::string libname = "lib" + name + ".so";
    std::string errors;
    for (const auto& folder : search_folders()) {
        const fs::path full = fs::path(folder) / libname;
        std::error_code ec;
        if (!fs::exists(full, ec)) {
            continue;
        }
        // Global, so that ROOT's dictionaries and shared statics are seen by all.
        void* handle = dlopen(full.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (handle) {
            // The list holds pointers, so a Plugin* given out earlier stays valid as the list
            // grows.
            m_plugins.push_back(std::make_unique<Plugin>(handle, name, full.string()));
            return m_plugins.back().get();
        }
        // The loader's own text names what is missing, which is most often
        // a library the plug-in needs rather than the plug-in itself.
        errors += "; " + full.string() + ": " + dlerror();
    }
    // Some folder had the file but no copy would load; substr(2) drops the leading "; ".
    if (!errors.empty()) {
        raise<IOError>("cannot load plugin \"%s\": %s", name, errors.substr(2));
    }
    std::string searched;
    std::vector<std::string> present;
    for (const auto& folder : search_folders()) {
        searched += (searched.empty() ? "" : ":") + folder;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            const std::string file = entry.path().filename().string();
            // The size test drops a bare "lib.so" of 6 characters. "libFoo.so" has 9, so 9 - 6 = 3
            // are taken from position 3, giving "Foo".
            if (file.size() > 6 && file.rfind("lib", 0) == 0 && entry.path().extension() == ".so") {
                present.push_back(file.substr(3, file.size() - 6));
            }
        }
    }
    const std::string near = String::closest(name, present);
    raise<IOError>("no plugin library %s for plugin \"%s\" in %s%s", libname, name, searched,
                   near.empty() ? std::string() : " (did you mean \"" + near + "\"?)");
}

// The earliest loaded plug-in wins when several resolve the symbol.
Varnex::Plugin* Varnex::PluginManager::find(const std::string& symbol) const
{
    for (const auto& plugin : m_plugins) {
        if (plugin->raw(symbol)) {
            return plugin.get();
        }
    }
    return nullptr;
}
