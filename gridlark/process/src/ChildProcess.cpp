#include <gk/process/ChildProcess.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace gk::process {

namespace {

// The environment the child gets: this process's, with `changes`
// ("NAME=VALUE") replacing or adding entries.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('=') + 1);
        bool replaced = false;
        for (std::string& entry : entries)
            if (entry.compare(0, name.size(), name) == 0) {
                entry = change;
                replaced = true;
            }
        if (!replaced) entries.push_back(change);
    }
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A pipe whose ends are not inherited by programs this process runs.
void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
}

// Opens in this process what a stream goes to (a file, /dev/null), so
// that it exists, and a file is truncated, once the constructor returns;
// -1 for an inherited or piped stream. Not inherited by other programs.
int open_target(const Stream& stream, bool for_input) {
    const char* path = stream.path.c_str();
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    switch (stream.to) {
        case Stream::To::inherit:
        case Stream::To::pipe: return -1;
        case Stream::To::null:
            path = "/dev/null";
            flags = (for_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC;
            break;
        case Stream::To::file: flags |= O_TRUNC; break;
        case Stream::To::file_end: flags |= O_APPEND; break;
    }
    const int fd = ::open(path, flags, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + std::string(path) + ": " + std::strerror(errno));
    return fd;
}

// Closes the descriptors that are open among `fds`.
void close_all(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// In the child: makes `fd` the descriptor `target`, left open across exec;
// nothing for -1.
bool place(int fd, int target) {
    if (fd < 0) return true;
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

}  // namespace

ChildProcess::ChildProcess(Options options) {
    if (options.argv.empty()) throw std::invalid_argument("no program to run");
    if (options.input.to == Stream::To::pipe) throw std::invalid_argument("a child's input cannot be piped");
    if (options.errors_to_output) options.errors = Stream::inherit();
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int in_fd = -1, out_fd = -1, err_fd = -1;
    try {
        if (options.output.to == Stream::To::pipe) make_pipe(out);
        if (options.errors.to == Stream::To::pipe) make_pipe(err);
        in_fd = open_target(options.input, true);
        out_fd = open_target(options.output, false);
        err_fd = open_target(options.errors, false);
    } catch (...) {
        close_all({out[0], out[1], err[0], err[1], in_fd, out_fd, err_fd});
        throw;
    }
    // In the child: the descriptor a stream is to be, or -1 to keep it.
    const int child_out = out[1] >= 0 ? out[1] : out_fd;
    const int child_err = err[1] >= 0 ? err[1] : err_fd;
    // Everything the child needs is made before fork(): after it, a child
    // of a threaded process may only make async-signal-safe calls.
    std::vector<char*> argv = pointers_to(options.argv);
    std::vector<std::string> environment =
        options.environment.empty() ? std::vector<std::string>{} : environment_with(options.environment);
    std::vector<char*> envp = options.environment.empty() ? std::vector<char*>{} : pointers_to(environment);
    const std::string cannot_run = "cannot run " + options.argv[0] + ": ";
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0) {
        const int error = errno;
        close_all({out[0], out[1], err[0], err[1], in_fd, out_fd, err_fd});
        throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(error));
    }
    if (pid_ == 0) {
        if (options.ends_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);  // the parent is gone already
        }
        const bool redirected = place(in_fd, STDIN_FILENO) && place(child_out, STDOUT_FILENO) &&
                                (options.errors_to_output ? ::dup2(STDOUT_FILENO, STDERR_FILENO) == STDERR_FILENO
                                                          : place(child_err, STDERR_FILENO));
        if (!redirected) ::_exit(127);
        if (options.in_child) options.in_child();
        // Without changes of its own, the child runs with the environment
        // it has now, which `in_child` may have changed.
        if (options.environment.empty()) {
            if (options.search_path)
                ::execvp(argv[0], argv.data());
            else
                ::execv(argv[0], argv.data());
        } else if (options.search_path) {
            ::execvpe(argv[0], argv.data(), envp.data());
        } else {
            ::execve(argv[0], argv.data(), envp.data());
        }
        // Said on the child's standard error, where its owner looks for why.
        const char* why = std::strerror(errno);
        (void)!::write(STDERR_FILENO, cannot_run.data(), cannot_run.size());
        (void)!::write(STDERR_FILENO, why, std::strlen(why));
        (void)!::write(STDERR_FILENO, "\n", 1);
        ::_exit(127);
    }
    close_all({out[1], err[1], in_fd, out_fd, err_fd});
    output_fd_ = out[0];
    errors_fd_ = err[0];
}

ChildProcess::~ChildProcess() {
    terminate();
    if (output_fd_ >= 0) ::close(output_fd_);
    if (errors_fd_ >= 0) ::close(errors_fd_);
}

void ChildProcess::ended(int status) {
    status_ = status;
    reaped_ = true;
    pid_ = -1;
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) ended(status);
    return pid_ > 0;
}

bool ChildProcess::wait(Milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void ChildProcess::signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

void ChildProcess::terminate(Milliseconds grace) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    if (!wait(grace)) kill();
}

void ChildProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended(status);
}

int ChildProcess::exit_code() const {
    if (!reaped_) return -1;
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
}

std::string ChildProcess::how_it_ended() const {
    if (!reaped_) return "running";
    if (WIFEXITED(status_)) return "exit " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
    return "unknown";
}

int ChildProcess::take_output_fd() {
    const int fd = output_fd_;
    output_fd_ = -1;
    return fd;
}

int ChildProcess::take_errors_fd() {
    const int fd = errors_fd_;
    errors_fd_ = -1;
    return fd;
}

const std::string& ChildProcess::drain(int fd, std::string& text) {
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace gk::process
