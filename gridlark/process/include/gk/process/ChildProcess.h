#ifndef GK_PROCESS_CHILDPROCESS_H
#define GK_PROCESS_CHILDPROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace gk::process {

// Where one of a child's standard streams goes. Files (and /dev/null) are
// opened, a file truncated, before the child is started.
struct Stream {
    enum class To { inherit, null, pipe, file, file_end };
    To to = To::inherit;
    std::string path;  // for file (truncated first) and file_end (appended to)

    static Stream inherit() { return {}; }
    static Stream null() { return {To::null, {}}; }
    // A pipe whose other end this process reads (ChildProcess::output()...).
    static Stream pipe() { return {To::pipe, {}}; }
    static Stream file(std::string path) { return {To::file, std::move(path)}; }
    static Stream appended_to(std::string path) { return {To::file_end, std::move(path)}; }
};

// One program run beside this one. Started by the constructor; ended
// (SIGTERM, then SIGKILL) and reaped at the latest by the destructor, so
// that no child outlives its owner or stays a zombie.
class ChildProcess {
public:
    using Milliseconds = std::chrono::milliseconds;

    struct Options {
        // argv[0] is the program's path, or a name looked up on PATH when
        // `search_path`.
        std::vector<std::string> argv;
        bool search_path = false;
        // "NAME=VALUE" entries set in the child on top of this process's
        // environment (then changes `in_child` makes to it are not seen).
        std::vector<std::string> environment;
        Stream input;
        Stream output;
        Stream errors;
        // Standard error goes where standard output goes (`errors` unused).
        bool errors_to_output = false;
        // The child gets SIGTERM when this process ends, however it ends.
        bool ends_with_parent = false;
        // Runs in the child just before the program replaces it (limits,
        // privileges, descriptors); only what is safe after fork().
        std::function<void()> in_child;
    };

    // Throws std::runtime_error when the child cannot be created or a file
    // for its streams cannot be opened; a program
    // that cannot be run makes the child say why on its standard error and
    // exit with status 127.
    explicit ChildProcess(Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The child's id while it runs, -1 once reaped.
    pid_t pid() const { return pid_; }
    // False once the child has ended (and is reaped).
    bool running();
    // Waits up to `limit` for the child to end by itself; true when it has.
    bool wait(Milliseconds limit);
    // Sends `signal` (SIGSTOP, SIGCONT, SIGINT...) to the running child.
    void signal(int signal);
    // SIGTERM (after SIGCONT, so that a stopped child sees it), then
    // SIGKILL when it has not ended within `grace`; reaped on return.
    void terminate(Milliseconds grace = std::chrono::seconds(10));
    // SIGKILL at once; reaped on return.
    void kill();

    // How an ended child ended: its exit status, or 128 + the signal that
    // ended it, as a shell reports it; -1 while it runs.
    int exit_code() const;
    // "exit N", "signal N", or "running".
    std::string how_it_ended() const;
    bool exited_cleanly() const { return exit_code() == 0; }

    // What the child wrote on a piped standard output or error so far,
    // read without waiting.
    const std::string& output() { return drain(output_fd_, output_); }
    const std::string& errors() { return drain(errors_fd_, errors_); }
    // This process's end of a piped stream, handed over to the caller
    // (who reads and closes it); -1 when the stream is not piped.
    int take_output_fd();
    int take_errors_fd();

private:
    static const std::string& drain(int fd, std::string& text);
    // Records how the child ended once waitpid reported it.
    void ended(int status);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int output_fd_ = -1;
    int errors_fd_ = -1;
    std::string output_;
    std::string errors_;
};

}  // namespace gk::process

#endif
