/**
 * @file mqtt_broker.h
 * A real MQTT broker (Debian's mosquitto) for a test: its own temporary
 * folder and configuration, on a free loopback port, stopped with the
 * object. Extra configuration lines go after the listener's; files they
 * name can be written into dir() first.
 *
 *   mivo_test::MqttBroker broker;
 *   ASSERT_TRUE(broker.start("allow_anonymous true\n"));
 *   "mqtt://127.0.0.1:" + std::to_string(broker.port())
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "wait_until.h"

namespace mivo_test {

/** A port no one listens on right now. */
inline uint16_t free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

inline bool tcp_port_accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    return ok;
}

class MqttBroker {
  public:
    MqttBroker() {
        char pattern[] = "/tmp/orlume-mqtt-XXXXXX";
        if(mkdtemp(pattern) != nullptr)
            dir_ = pattern;
    }
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;
    ~MqttBroker() {
        stop();
        // ORLUME_KEEP_BROKER_LOGS keeps the folder (log, configuration) to look at.
        if(!dir_.empty() && std::getenv("ORLUME_KEEP_BROKER_LOGS") == nullptr)
            std::filesystem::remove_all(dir_);
    }

    /** Starts the broker, waiting as long as it lives; false when it ended
     *  five times without listening (a port taken meanwhile is retried). */
    bool start(const std::string& extra = "allow_anonymous true\n") {
        if(dir_.empty())
            return false;
        for(int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_tcp_port();
            const std::string conf = dir_ + "/mosquitto.conf";
            std::ofstream(conf) << "persistence false\n"
                                << "log_dest file " << dir_ << "/broker.log\n"
                                << "log_type all\n"
                                << "per_listener_settings true\n"
                                // As root it would turn to a user that cannot read dir().
                                << (::geteuid() == 0 ? "user root\n" : "") << "listener " << port_
                                << " 127.0.0.1\n"
                                << extra;
            const pid_t parent = ::getpid();
            pid_ = ::fork();
            if(pid_ == 0) {
                ::setpgid(0, 0);
                // A test that dies, of a crash or a kill, takes its broker along.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if(::getppid() != parent)
                    ::_exit(127);
                ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(),
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            // As long as it lives: a loaded machine can take long to start it.
            for(;;) {
                if(tcp_port_accepts(port_))
                    return true;
                int status = 0;
                if(::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return false;
    }

    void stop() {
        if(pid_ > 0) {
            // A SIGTERM taken while the broker is still starting is lost (its
            // main loop sets the running flag again): ask again until it goes,
            // and end it for good after a while.
            for(int tries = 0; ::waitpid(pid_, nullptr, WNOHANG) == 0; ++tries) {
                ::kill(pid_, tries < 100 ? SIGTERM : SIGKILL);
                std::this_thread::sleep_for(std::chrono::milliseconds(tries == 0 ? 1 : 100));
            }
        }
        pid_ = -1;
    }

    uint16_t port() const {
        return port_;
    }
    const std::string& dir() const {
        return dir_;
    }
    std::string url(const char* scheme = "mqtt") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

/** tests/support/mqtt_peer.py as a child process; its output lines are collected. */
class MqttPeer {
  public:
    MqttPeer(const char* script, const std::vector<std::string>& args) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if(pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if(::getppid() != parent)
                ::_exit(127);
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>("/usr/bin/python3"));
            argv.push_back(const_cast<char*>(script));
            for(const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv("/usr/bin/python3", argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[4096];
            std::string partial;
            ssize_t n;
            while((n = ::read(fd, buf, sizeof(buf))) > 0) {
                partial.append(buf, static_cast<size_t>(n));
                size_t nl;
                while((nl = partial.find('\n')) != std::string::npos) {
                    std::lock_guard<std::mutex> guard(mutex_);
                    lines_.push_back(partial.substr(0, nl));
                    partial.erase(0, nl + 1);
                }
            }
            ::close(fd);
        });
    }
    ~MqttPeer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        reader_.join();
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    bool has(const std::string& text) {
        for(const std::string& line : lines())
            if(line.find(text) != std::string::npos)
                return true;
        return false;
    }

  private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace mivo_test
