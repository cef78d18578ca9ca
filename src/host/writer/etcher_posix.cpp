/*
 * Provides the writer's shared integer through an anonymous memory mapping and its interrupt
 * through kill().
 */
#include <sys/mman.h>

#include <csignal>
#include <new>

#include "host/writer/etcher_native.hpp"

namespace hotspot::native {

std::atomic<int>* allocate_shared_int() {
    // MAP_SHARED lets the parent see what a forked child stores; with a private mapping the child
    // would write to its own copy.
    void* memory = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return new (memory) std::atomic<int>(0);
}

void free_shared_int(std::atomic<int>* value) {
    ::munmap(value, sizeof(std::atomic<int>));
}

void send_console_interrupt(ProcessId pid) {
    if (::kill(-static_cast<pid_t>(pid), SIGINT) != 0) {
        ::kill(static_cast<pid_t>(pid), SIGINT);
    }
}

}  // namespace hotspot::native
