#ifndef VARNEX_UTIL_SINGLETON_H
#define VARNEX_UTIL_SINGLETON_H

#include <typeinfo>

namespace Varnex {

    namespace detail {
        // The one object of a type in the process, kept in VarnexUtil so that
        // every library that compiles Singleton<T> shares it. Made on first
        // use (under a lock), destroyed at process exit.
        void* singleton_slot(const std::type_info& type, void* (*make)(), void (*destroy)(void*));
        // A process-wide pointer slot per type, null until someone sets it.
        void*& process_slot(const std::type_info& type);
    }  // namespace detail

    template <class T>
    class Singleton {
       public:
        static T& Instance()
        {
            static T* inst = static_cast<T*>(detail::singleton_slot(
                typeid(T), []() -> void* { return new T; },
                [](void* p) { delete static_cast<T*>(p); }));
            return *inst;
        }
    };

}  // namespace Varnex

#endif
