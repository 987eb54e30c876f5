// Registration and lookup of components by class name and instance name.
//
// Each component class has one NamedFactory, made by its exported maker
// "make_<Class>_factory". Each interface has one NamedFactoryRegistry that
// maps class names to factories and hands out instances cast to the
// interface. Both are unique in the process across all loaded libraries:
// registries live in Singleton's process-wide slots.
#ifndef VARNEX_UTIL_NAMEDFACTORY_H
#define VARNEX_UTIL_NAMEDFACTORY_H

#include "VarnexIface/Interface.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/PluginManager.h"
#include "VarnexUtil/Singleton.h"
#include "VarnexUtil/String.h"
#include "VarnexUtil/Type.h"

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Varnex {

    // The root of the factory types: it makes an object known only as an Interface. The caller
    // gets that base pointer and must cast it to the interface it wants, as
    // NamedFactoryRegistry::instance does.
    class IFactory : public IComponent<IFactory> {
       public:
        virtual Interface::pointer create() = 0;
    };

    // The type through which registries handle every factory, whatever class it makes. Factory
    // pointers that pass through void* are stored as this type and must be read back as exactly
    // this type.
    class INamedFactory : public IFactory {
       public:
        using IFactory::create;
        // Never makes anything: a null result means that no instance has this name yet.
        virtual Interface::pointer find(const std::string& name) = 0;
        virtual void set_classname(const std::string& name) = 0;
        virtual const std::string& classname() = 0;
        // This overload would hide the one without arguments in this class, hence the using
        // declaration above.
        virtual Interface::pointer create(const std::string& name) = 0;
    };

    // Makes instances of one class and keeps each, by name, for the life of
    // the process.
    template <class Type>
    class NamedFactory : public INamedFactory {
       public:
        using pointer_type = std::shared_ptr<Type>;

        // The unnamed instance is an ordinary entry under the key "", so repeated calls return the
        // same object, not a fresh one.
        Interface::pointer create() override { return create(""); }

        Interface::pointer find(const std::string& name) override
        {
            auto it = m_objects.find(name);
            if (it == m_objects.end()) {
                return nullptr;
            }
            return it->second;
        }

        void set_classname(const std::string& name) override { m_classname = name; }
        const std::string& classname() override { return m_classname; }

        // Get-or-make: a second call with the same name returns the first object. Callers that
        // share a name therefore share the state of the object.
        Interface::pointer create(const std::string& name) override
        {
            auto it = m_objects.find(name);
            if (it != m_objects.end()) {
                return it->second;
            }
            // Type needs a default constructor. The object is built before the map is touched, so
            // a constructor that throws leaves no null entry behind and a later call tries again.
            pointer_type obj = std::make_shared<Type>();
            m_objects[name] = obj;
            return obj;
        }

       private:
        // Holds a share of each instance, so an object outlives the callers that drop their
        // pointers. Entries are never erased.
        std::unordered_map<std::string, pointer_type> m_objects;
        std::string m_classname;
    };

    namespace detail {
        // Every class name announced to any registry, in announcement order.
        std::vector<std::string>& announced_classes();
    }  // namespace detail

    // The class names announced by the loaded libraries, each once.
    std::vector<std::string> announced_classes();

    // Two records are kept per interface: names announced at library load, and factories already
    // resolved. A name can be announced long before its factory exists, as the factory is made
    // only when first looked up.
    template <class IType>
    class NamedFactoryRegistry {
       public:
        using interface_type = IType;
        using interface_ptr = std::shared_ptr<IType>;
        using factory_ptr = INamedFactory*;
        using factory_lookup = std::unordered_map<std::string, factory_ptr>;
        using known_type_set = std::set<std::string>;

        NamedFactoryRegistry()
          : l(Log::logger("factory", true))
        {
        }

        // Returns the number of distinct names so far: announcing A, B and A again gives 1, 2 and
        // 2.
        size_t hello(const std::string& classname)
        {
            m_known_types.insert(classname);
            return m_known_types.size();
        }

        const known_type_set& known_types() const { return m_known_types; }

        // A later call for the same name replaces the factory. The constant result lets
        // make_named_factory_factory collect the calls in a pack expansion.
        bool associate(const std::string& classname, factory_ptr factory)
        {
            m_lookup[classname] = factory;
            return true;
        }

        // Tries the cache first, then the exported maker of a loaded library. Each failure is
        // logged here and gives null, so even a caller that passes nullok to instance() leaves
        // error lines in the log.
        factory_ptr lookup_factory(const std::string& classname)
        {
            if (classname.empty()) {
                l->error("no class name given for type \"{}\"", type_name<IType>());
                return nullptr;
            }
            auto it = m_lookup.find(classname);
            if (it != m_lookup.end()) {
                return it->second;
            }
            // Must match the name that VARNEX_FACTORY exports: class "Foo" is sought as
            // "make_Foo_factory".
            const std::string symbol = "make_" + classname + "_factory";
            // Searches only libraries loaded already, so the plug-in must have been added before
            // its classes are looked up.
            Plugin* plugin = PluginManager::instance().find(symbol);
            if (!plugin) {
                l->error("no plugin for \"{}\"", classname);
                return nullptr;
            }
            void* addr = plugin->raw(symbol);
            if (!addr) {
                l->error("no factory maker symbol for \"{}\"", classname);
                return nullptr;
            }
            auto maker = reinterpret_cast<void* (*) ()>(addr);
            // The maker hands out an INamedFactory* as void*, which makes this cast back valid.
            auto factory = static_cast<factory_ptr>(maker());
            if (!factory) {
                l->error("no factory for \"{}\"", classname);
                return nullptr;
            }
            // The maker associates only the interfaces listed in the macro, and only on its first
            // call. Storing the factory here also covers the remaining cases, so the symbol search
            // is not repeated.
            m_lookup[classname] = factory;
            return factory;
        }

        // Three steps can fail: finding the factory, getting the instance and casting it. With
        // nullok each gives null, otherwise each throws FactoryException. An exception from a
        // component's constructor passes through either way.
        interface_ptr instance(const std::string& classname, const std::string& instname,
                               bool create, bool nullok)
        {
            factory_ptr factory = lookup_factory(classname);
            if (!factory) {
                if (nullok) {
                    return nullptr;
                }
                l->error("no factory for class \"{}\" (instance \"{}\")", classname, instname);
                l->error("Varnex::NamedFactory: no factory for class \"{}\", (instance \"{}\"",
                         classname, instname);
                VARNEX_THROW(FactoryException(), "No factory for class " + classname);
            }
            const std::string action = create ? "create" : "find";
            // With create, an existing instance is returned if there is one; without it, an absent
            // name gives null.
            Interface::pointer iptr = create ? factory->create(instname) : factory->find(instname);
            if (!iptr) {
                if (nullok) {
                    return nullptr;
                }
                const std::string msg = "NamedFactory: Failed to " + action + " instance \"" +
                                        instname + "\" of class \"" + classname + "\"";
                l->error(msg);
                VARNEX_THROW(FactoryException(), msg);
            }
            // Fails when the class does not implement IType. An instance just created stays in its
            // factory even then.
            interface_ptr ret = std::dynamic_pointer_cast<IType>(iptr);
            if (!ret) {
                if (nullok) {
                    return nullptr;
                }
                const std::string msg = "NamedFactory: Failed to cast instance: " + instname +
                                        " of class " + classname +
                                        " c++ type: " + type_name<Interface::pointer>() + " to " +
                                        type_name<interface_ptr>();
                l->error(msg);
                VARNEX_THROW(FactoryException(), msg);
            }
            return ret;
        }

        // Every class name this registry knows: announced or associated.
        std::vector<std::string> known_classes() const
        {
            // Merging into a copy of the set removes duplicates, so the result is sorted by name.
            known_type_set all = m_known_types;
            for (const auto& [name, factory] : m_lookup) {
                all.insert(name);
            }
            return {all.begin(), all.end()};
        }

       private:
        Log::logptr_t l;
        factory_lookup m_lookup;
        known_type_set m_known_types;
    };

    namespace Factory {

        template <class IType>
        NamedFactoryRegistry<IType>& registry()
        {
            return Singleton<NamedFactoryRegistry<IType>>::Instance();
        }

        template <class IType>
        bool associate(const std::string& classname, INamedFactory* factory)
        {
            return registry<IType>().associate(classname, factory);
        }

        // By default a missing instance is made and failure throws, so the result is null only
        // when nullok is set.
        template <class IType>
        std::shared_ptr<IType> lookup(const std::string& classname,
                                      const std::string& instname = "", bool create = true,
                                      bool nullok = false)
        {
            return registry<IType>().instance(classname, instname, create, nullok);
        }

        // "type:name", or "type" for its default (unnamed) instance.
        template <class IType>
        std::shared_ptr<IType> lookup_tn(const std::string& tn, bool create = true,
                                         bool nullok = false)
        {
            if (tn.empty()) {
                if (nullok) {
                    return nullptr;
                }
                VARNEX_THROW(FactoryException(), "Empty type:name string");
            }
            const auto [type, name] = String::parse_pair(tn, ":");
            return lookup<IType>(type, name, create, nullok);
        }

        // An existing instance only; throws when there is none.
        template <class IType>
        std::shared_ptr<IType> find_tn(const std::string& tn)
        {
            return lookup_tn<IType>(tn, false, false);
        }

    }  // namespace Factory

    // Runs during static initialisation of the library. It records names only and builds neither
    // factory nor component.
    template <class Concrete, class... Interfaces>
    size_t namedfactory_hello(const std::string& name)
    {
        detail::announced_classes().push_back(name);
        // The expansion calls hello once per interface. Only the number of interfaces is returned,
        // giving the macro's static variable a value: counts {7, 3} yield 2.
        std::vector<size_t> counts{Factory::registry<Interfaces>().hello(name)...};
        return counts.size();
    }

    template <class Concrete, class... Interfaces>
    void* make_named_factory_factory(const std::string& name)
    {
        // A reference into the process-wide slot for this class, so the assignment below is what
        // later calls find, including calls from another library.
        void*& factory = detail::process_slot(typeid(NamedFactory<Concrete>));
        if (factory) {
            return factory;
        }
        // Never destroyed: instances live until the process ends.
        auto* made = new NamedFactory<Concrete>;
        // Converted to INamedFactory* before becoming void*, because lookup_factory casts back to
        // that type; storing the derived pointer would make that cast invalid.
        factory = static_cast<INamedFactory*>(made);
        // Registers the one factory with the registry of every listed interface, so a component
        // reached through two interfaces under one name is the same object.
        std::vector<bool> done{Factory::associate<Interfaces>(name, made)...};
        (void) done;
        return factory;
    }

}  // namespace Varnex

// Announce a component class at library load and export its factory maker
// under the plain symbol "make_<NAME>_factory".
#define VARNEX_FACTORY(NAME, CONCRETE, ...)                                                        \
    static size_t varnex_##NAME##_hello =                                                          \
        Varnex::namedfactory_hello<CONCRETE, __VA_ARGS__>(#NAME);                                  \
    extern "C" {                                                                                   \
    __attribute__((visibility("default"))) void* make_##NAME##_factory()                           \
    {                                                                                              \
        return Varnex::make_named_factory_factory<CONCRETE, __VA_ARGS__>(#NAME);                   \
    }                                                                                              \
    }

#endif
