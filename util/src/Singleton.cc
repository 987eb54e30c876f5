#include "VarnexUtil/Singleton.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

    struct Slot {
        void* object{nullptr};
        void (*destroy)(void*){nullptr};
        ~Slot()
        {
            if (destroy) {
                destroy(object);
            }
        }
    };

    // Keyed by the mangled type name, which every library spells the same.
    struct Slots {
        std::mutex lock;
        std::map<std::string, std::unique_ptr<Slot>> owned;
        std::map<std::string, void*> plain;
    };

    Slots& slots()
    {
        static Slots all;
        return all;
    }

}  // namespace

void* Varnex::detail::singleton_slot(const std::type_info& type, void* (*make)(),
                                     void (*destroy)(void*))
{
    auto& all = slots();
    std::lock_guard<std::mutex> guard(all.lock);
    auto& slot = all.owned[type.name()];
    if (!slot) {
        slot = std::make_unique<Slot>();
        slot->object = make();
        slot->destroy = destroy;
    }
    return slot->object;
}

void*& Varnex::detail::process_slot(const std::type_info& type)
{
    auto& all = slots();
    std::lock_guard<std::mutex> guard(all.lock);
    return all.plain[type.name()];
}
