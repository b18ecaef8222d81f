// The stand-in's worker as the kernel sees it: a worker with a condition
// pending on one of its descriptors returns from poll at once and never
// sleeps in it.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>

#include <fstream>
#include <string>

namespace host_lwip_test {

// The worker's thread folder in /proc, found by the thread's name.
inline std::string worker_task() {
    std::string found;
    DIR* dir = opendir("/proc/self/task");
    if(dir == nullptr)
        return found;
    while(dirent* entry = readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if(std::getline(comm, name) && name == "LwipWorker") {
            found = task;
            break;
        }
    }
    closedir(dir);
    return found;
}

// The worker sleeps in poll right now.
inline bool worker_asleep_in_poll() {
    static const std::string task = worker_task();
    std::ifstream stat(task + "/stat");
    std::string line;
    if(task.empty() || !std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return false;
    const char state = line[line.rfind(')') + 2];
    std::ifstream syscall_file(task + "/syscall");
    long number = -1;
    if(!(syscall_file >> number))
        return false;
#ifdef SYS_poll
    const bool in_poll = number == SYS_poll || number == SYS_ppoll;
#else
    const bool in_poll = number == SYS_ppoll;
#endif
    return state == 'S' && in_poll;
}

} // namespace host_lwip_test
