// A child process that holds named resource locks until it is released (or destroyed): for
// tests of what another process's lock does to this one.
// Threads: test thread only; the child is a fork of the test process.
#pragma once

#include "MarzelResources.h"

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace MarzelTest {

// Another process that holds named locks until released.
class cLockingChild {
public:
    explicit cLockingChild(const std::vector<std::string>& iLockNames) {
        if (::pipe(fReady) != 0 || ::pipe(fRelease) != 0) return;
        fPid = ::fork();
        if (fPid == 0) {
            std::vector<std::unique_ptr<cResourceLock>> held;
            bool all = true;
            for (const auto& name : iLockNames) {
                held.push_back(std::make_unique<cResourceLock>(name.c_str()));
                all = all && held.back()->isTaken();
            }
            const char state = all ? 'y' : 'n';
            (void)!::write(fReady[1], &state, 1);
            char go;
            (void)!::read(fRelease[0], &go, 1);
            ::_exit(0);
        }
        char state = 0;
        fTookAll = fPid > 0 && ::read(fReady[0], &state, 1) == 1 && state == 'y';
    }
    ~cLockingChild() {
        release();
        for (int fd : {fReady[0], fReady[1], fRelease[0], fRelease[1]})
            if (fd >= 0) ::close(fd);
    }
    cLockingChild(const cLockingChild&) = delete;
    cLockingChild& operator=(const cLockingChild&) = delete;

    bool tookAll() const { return fTookAll; }
    void release() {
        if (fPid <= 0) return;
        (void)!::write(fRelease[1], "g", 1);
        ::waitpid(fPid, nullptr, 0);
        fPid = -1;
    }

private:
    int fReady[2] = {-1, -1};
    int fRelease[2] = {-1, -1};
    pid_t fPid = -1;
    bool fTookAll = false;
};

} // namespace MarzelTest
