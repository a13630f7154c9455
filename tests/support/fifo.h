// A FIFO that nobody writes, as a user may pick one for a file: opening it for reading the usual
// way waits for a writer, for good. So that a fault fails its test instead of hanging the run, a
// writer comes by after all once the patience has run out, and again every 100 ms from then on.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace sim {

class FifoWithoutWriter {
public:
    explicit FifoWithoutWriter(std::filesystem::path path,
                               std::chrono::milliseconds patience = std::chrono::seconds(10))
        : fifo(std::move(path))
    {
        if (mkfifo(fifo.c_str(), 0644) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
        watcher = std::thread([this, patience] {
            std::unique_lock<std::mutex> lock(mutex);
            auto wait = patience;
            while (!changed.wait_for(lock, wait, [this] { return done; })) {
                // Lets a reader that waits in its open go on; it then reads an empty file.
                const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    close(fd);
                }
                wait = std::chrono::milliseconds(100);
            }
        });
    }

    ~FifoWithoutWriter()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        changed.notify_all();
        watcher.join();
    }

    FifoWithoutWriter(const FifoWithoutWriter&) = delete;
    FifoWithoutWriter& operator=(const FifoWithoutWriter&) = delete;

    const std::filesystem::path& path() const { return fifo; }

private:
    std::filesystem::path fifo;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread watcher;
};

}  // namespace sim
