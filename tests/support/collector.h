// Keeps what another thread hands over, so a test can wait until enough has arrived and then look
// at all of it at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace sim {

template <typename T>
class Collector {
public:
    void add(T item)
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(std::move(item));
        changed.notify_all();
    }

    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return items.size() >= count; });
    }

    std::vector<T> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<T> items;
};

}  // namespace sim
