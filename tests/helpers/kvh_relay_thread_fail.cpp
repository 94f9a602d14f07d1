// Starts an OutputRelay while thread creation is made to fail, first for the reader thread and
// then for the writer thread (after the reader has started), and checks that the failure leaves
// the constructor with nothing left running. Thread creation is failed by standing in for
// pthread_create, so this works on POSIX only.
//
//   kvh_relay_thread_fail NAME
//       Creates the segments NAME and NAME-2 through the peer library, one per case. For each
//       case prints "CASE: ok" or "CASE: FAILED <why>". Exit code 0 when both are ok, 1 when
//       not. A reader left running when the constructor throws ends the program abnormally.

#ifdef _WIN32

#include <cstdio>

int main() {
    std::puts("not supported");
    return 2;
}

#else

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include "peer/Peer.h"
#include "relay/OutputRelay.h"
#include "segments/SharedSync.h"

namespace {

using StartRoutine = void* (*)(void*);
using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, StartRoutine, void*);

std::atomic<int> creations{0};
std::atomic<int> failingCreation{0};  // 1-based number of the creation to fail; 0 none

CreateFunction realCreate() {
    static const CreateFunction real = [] {
        void* symbol = dlsym(RTLD_NEXT, "pthread_create");
        CreateFunction f = nullptr;
        std::memcpy(&f, &symbol, sizeof f);
        return f;
    }();
    return real;
}

std::string check(const std::string& name, int failAt) {
    kv::peer::PeerSegments peer(name);
    std::ostringstream out;
    creations = 0;
    failingCreation = failAt;
    try {
        kv::OutputRelay relay(name.c_str(), out);
        failingCreation = 0;
        return "FAILED the constructor returned";
    } catch (const std::system_error&) {
        failingCreation = 0;
    }
    if (creations != failAt) {
        return "FAILED " + std::to_string(creations.load()) + " thread creations";
    }
    kv::SharedLock lock(peer.output().mutex);
    const int closed = peer.output().readerClosed;
    // Only a reader that ran has to tell the peer that it stopped.
    const int expected = failAt == 2 ? 1 : 0;
    if (closed != expected) return "FAILED readerClosed is " + std::to_string(closed);
    return "ok";
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, StartRoutine start,
                              void* arg) {
    const int number = ++creations;
    if (number == failingCreation) return EAGAIN;
    return realCreate()(thread, attr, start, arg);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kvh_relay_thread_fail NAME\n";
        return 2;
    }
    const std::string name = argv[1];
    const std::string reader = check(name, 1);
    const std::string writer = check(name + "-2", 2);
    std::cout << "reader: " << reader << "\nwriter: " << writer << std::endl;
    return reader == "ok" && writer == "ok" ? 0 : 1;
}

#endif
