// Starting and stopping the few helper threads a piece of work keeps (file
// readers, copiers, status readers): they are an aid, never a need, so a
// system that refuses a thread gets fewer of them, or none, and the work is
// then done on the calling thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// Starts up to count threads running body into threads; stops quietly at
// the first one the system refuses.
template <typename Body>
void start_workers(std::vector<std::thread>& threads, unsigned count, const Body& body) {
    try {
        for (unsigned i = 0; i < count; ++i) threads.emplace_back(body);
    } catch (const std::system_error&) {
        // The threads started so far do the work.
    }
}

// Sets stop under mutex, wakes every thread waiting on wake and joins them
// all.
inline void stop_workers(std::vector<std::thread>& threads, std::mutex& mutex, bool& stop,
                         std::condition_variable& wake) {
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
}
