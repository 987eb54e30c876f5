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
    };

    Slots& slots()
    {
        static Slots all;
        return all;
    }

    struct PlainSlots {
        std::mutex lock;
        std::map<std::string, void*> slots;
    };

    // Never destroyed, like the objects its slots point at (the factories and
    // their instances): were it destroyed at exit, those would lose their
    // last pointer while still alive, and a look-up made during exit would
    // touch a dead map.
    PlainSlots& plain_slots()
    {
        static auto* const all = new PlainSlots;
        return *all;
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
    auto& all = plain_slots();
    std::lock_guard<std::mutex> guard(all.lock);
    return all.slots[type.name()];
}
