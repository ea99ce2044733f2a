#pragma once
// The shell's managed states: one shared object per type, handed over by the setup hook and
// looked up by IPC commands and handlers by type. Handing a state over twice keeps the first, as
// the shell's managed states do.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace mirrowdale::shell_logic {

class StateRegistry {
public:
    // Returns false when a state of this type was already managed (the new one is dropped).
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::unique_lock lock(mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state))).second;
    }
    // The managed state of type T, or null.
    template <class T>
    std::shared_ptr<T> get() const {
        std::shared_lock lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace mirrowdale::shell_logic
