// A bounded memory of the most recent ids: remembering one more forgets the
// oldest, so the memory never grows however many ids pass through it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

template <size_t Capacity>
class RecentIds {
    static_assert(Capacity > 0, "a memory of no ids remembers nothing");

public:
    // An empty id is never remembered, so it never matches an unused slot.
    bool contains(const std::string& id) const {
        return !id.empty() && std::find(ids_.begin(), ids_.end(), id) != ids_.end();
    }

    void remember(const std::string& id) {
        if (id.empty() || contains(id)) return;
        ids_[next_] = id;
        next_ = (next_ + 1) % Capacity;
    }

private:
    std::array<std::string, Capacity> ids_{};
    size_t next_ = 0;  // the slot the next id overwrites (the oldest once full)
};
