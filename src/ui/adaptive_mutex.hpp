#pragma once
// A mutex that spins a moment before it sleeps, for locks held a few hundred nanoseconds by
// every I/O thread at each event: when one finds it taken, the holder is about to let go, and
// going to sleep in the kernel and being woken costs far more than the wait.
#include <pthread.h>

#include <system_error>

namespace ui {

class AdaptiveMutex {
public:
    AdaptiveMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        const int rc = pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot create a mutex");
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() {
        if (const int rc = pthread_mutex_lock(&mutex_); rc != 0) throw std::system_error(rc, std::generic_category(), "cannot lock a mutex");
    }
    bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

}  // namespace ui
