// Runs a server program as a child process for tests, with its standard output and error
// captured in a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Spawns a program with its output going to a temporary file, then lets a test poll that file for
// text and poll the child for its end. The wait status can be collected from the system only once,
// so whichever of waitExit() and running() sees the end first stores it for later calls. The
// destructor kills and reaps a child not yet seen to end, then removes the file.
extern char** environ;

namespace ktltest {

class ServerProcess {
  public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        // Once the child is reaped its pid may belong to another process, so no signal is sent
        // then.
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            int st = 0;
            waitpid(pid, &st, 0);
        }
        if (!logPath.empty()) ::unlink(logPath.c_str());
    }

    bool start(const std::string& program, const std::vector<std::string>& args = {}) {
        char tmpl[] = "/tmp/ktl_server_out_XXXXXX";
        // mkstemp creates the file under a unique name; the child reopens it by path, so this
        // descriptor isn't needed.
        int fd = mkstemp(tmpl);
        if (fd < 0) return false;
        ::close(fd);
        logPath = tmpl;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_TRUNC, 0600);
        // Must follow the open of descriptor 1. Sharing one open file means one offset, so error
        // text lands after standard output instead of overwriting it.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // The pointers borrow from program and args, which outlive the spawn call.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            // Keeps the destructor and running() from acting on a pid that was never started.
            pid = -1;
            return false;
        }
        exited = false;
        return true;
    }

    // Everything the program has written so far.
    std::string output() const {
        std::ifstream in(logPath);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Number of times text occurs in the output.
    size_t count(std::string_view text) const {
        // The search resumes after each whole match, so "aa" counts once in "aaa"; text must not
        // be empty.
        std::string out = output();
        size_t n = 0;
        for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + text.size()))
            ++n;
        return n;
    }

    // Waits until text occurs at least times times in the output.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout, size_t times = 1) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Tested before the deadline, so even a zero timeout looks once.
            if (count(text) >= times) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The wait status once the process has ended within the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        if (exited) return status;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int st = 0;
            // WNOHANG makes this return 0 while the child still runs.
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                exited = true;
                status = st;
                return status;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool running() {
        if (exited || pid <= 0) return false;
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            exited = true;
            status = st;
            return false;
        }
        return true;
    }

    pid_t processId() const { return pid; }

  private:
    pid_t pid = -1;
    bool exited = false;
    int status = 0;
    std::string logPath;
};

// True for the status of a process that ended normally with status 0.
inline bool exitedCleanly(const std::optional<int>& status) {
    // No status (a timeout) or death by a signal gives false.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

} // namespace ktltest
