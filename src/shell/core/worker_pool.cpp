#include "shell/core/worker_pool.h"

#include <glib.h>

#include <atomic>

namespace shell {

WorkerPool::WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A worker parked for good (a restart in progress) never returns; leave it.
    for (auto& thread : threads_) thread.detach();
}

void WorkerPool::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

namespace {

// GLib orders everything the queuing thread wrote before the task runs on the
// main loop, but through locks ThreadSanitizer cannot see; this flag states the
// same order in a form it can. One atomic store and load per task.
struct MainTask {
    std::function<void()> run;
    std::atomic<bool> published{false};
};

}  // namespace

void run_on_main(std::function<void()> task) {
    auto* heap = new MainTask{std::move(task)};
    heap->published.store(true, std::memory_order_release);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* task = static_cast<MainTask*>(data);
            (void)task->published.load(std::memory_order_acquire);
            task->run();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<MainTask*>(data); });
}

bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default());
}

}  // namespace shell
