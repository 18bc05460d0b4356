#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

// The asynchronous task runtime: a few worker threads for blocking work, and
// the way back to the main (GUI) thread.
class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `task` on a worker; the result is not observed.
    void spawn(std::function<void()> task);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// Queues `task` on the main loop (fire and forget); callable from any thread.
void run_on_main(std::function<void()> task);

// True on the thread that runs the main loop.
bool on_main_thread();

}  // namespace shell
