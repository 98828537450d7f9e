// Runs the built tapeloom program and compares its output byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct RunResult {
    std::string out;
    std::string err;
    int exitStatus = -1;
    int termSignal = 0;  // set when the program was killed instead
};

// Where the program's standard output goes.
enum class Output {
    captured,    // a pipe read into RunResult::out
    fullDevice,  // /dev/full: every write fails with ENOSPC
    closed,      // descriptor 1 closed: writes fail with EBADF
    readerGone,  // a pipe whose read end is closed: EPIPE, or SIGPIPE
};

// Starts the program with exactly `args` after argv[0], collects the output
// streams it has until they close, and reaps the child.
RunResult runProgram(const std::vector<std::string>& args, Output output = Output::captured)
{
    RunResult result;
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    if (output != Output::captured) {
        // Nothing is read from standard output; for readerGone this leaves
        // the pipe without any reader before the program starts.
        close(outPipe[0]);
        outPipe[0] = -1;
    }
    int fullDevice = -1;
    if (output == Output::fullDevice) {
        fullDevice = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (fullDevice < 0) {
            ADD_FAILURE() << "cannot open /dev/full";
            close(outPipe[1]);
            close(errPipe[0]);
            close(errPipe[1]);
            return result;
        }
    }

    std::vector<char*> argv;
    std::string program = TAPELOOM_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> argCopies = args;
    for (std::string& arg : argCopies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // The default action, whatever this process inherited, so that a
        // program that does not guard against SIGPIPE is seen to die of it.
        signal(SIGPIPE, SIG_DFL);
        switch (output) {
        case Output::captured:
        case Output::readerGone: dup2(outPipe[1], STDOUT_FILENO); break;
        case Output::fullDevice: dup2(fullDevice, STDOUT_FILENO); break;
        case Output::closed: close(STDOUT_FILENO); break;
        }
        dup2(errPipe[1], STDERR_FILENO);
        if (outPipe[0] >= 0) {
            close(outPipe[0]);
        }
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    if (fullDevice >= 0) {
        close(fullDevice);
    }
    if (pid < 0) {
        if (outPipe[0] >= 0) {
            close(outPipe[0]);
        }
        close(errPipe[0]);
        ADD_FAILURE() << "fork failed";
        return result;
    }

    // poll() skips the entry of a stream that is not read (fd -1).
    std::array<pollfd, 2> fds{{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
    std::string* sinks[2] = {&result.out, &result.err};
    int openStreams = outPipe[0] >= 0 ? 2 : 1;
    while (openStreams > 0) {
        // The program finishes at once; a 10 s silence means it hangs.
        const int ready = poll(fds.data(), fds.size(), 10000);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            ADD_FAILURE() << "no output or end of stream within 10 s";
            kill(pid, SIGKILL);
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --openStreams;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
    return result;
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int exitStatus;
};

std::ostream& operator<<(std::ostream& os, const CommandLineCase& c) { return os << c.name; }

class TapeloomCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(TapeloomCommandLine, PrintsListingOnStandardOutput)
{
    const CommandLineCase& c = GetParam();
    const RunResult result = runProgram(c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, c.exitStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TapeloomCommandLine,
    ::testing::Values(
        CommandLineCase{"NoArgument", {},
                        "tlc: fatal error: no input files\ncompilation terminated.\n", 1},
        CommandLineCase{"WorkedExample", {"++>-.[<]"},
                        "add data[0] 2\n"
                        "datainc data[0] 1\n"
                        "sub data[0] 1\n"
                        "putchar data[0] \n"
                        "lenter data[0] \n"
                        "datadec data[0] 1\n"
                        "lexit data[0] \n",
                        0},
        CommandLineCase{"EmptyArgument", {""}, "", 0},
        CommandLineCase{"NoCommandCharacters", {"just words, no code"}, "", 0},
        CommandLineCase{"OnlyFirstOfTwoArguments", {"+a+", "--"}, "add data[0] 2\n", 0},
        CommandLineCase{"EmptyFirstOfTwoArguments", {"", "+"}, "", 0},
        CommandLineCase{"CommaInsideRun", {"+,+"}, "add data[0] 2\n", 0},
        CommandLineCase{"TwoDots", {".."}, "putchar data[0] \nputchar data[0] \n", 0},
        CommandLineCase{"UnmatchedBrackets", {"]["}, "lexit data[0] \nlenter data[0] \n", 0},
        CommandLineCase{"LessGreater", {"<>"}, "datadec data[0] 1\ndatainc data[0] 1\n", 0}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) {
        return std::string(info.param.name);
    });

struct WriteFailureCase {
    const char* name;
    Output output;
    std::vector<std::string> args;
    std::string err;
    int exitStatus;
};

std::ostream& operator<<(std::ostream& os, const WriteFailureCase& c) { return os << c.name; }

class TapeloomWriteFailure : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(TapeloomWriteFailure, FailsWithOneLineOnStandardError)
{
    const WriteFailureCase& c = GetParam();
    const RunResult result = runProgram(c.args, c.output);
    EXPECT_EQ(result.termSignal, 0) << "killed by signal " << result.termSignal;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TapeloomWriteFailure,
    ::testing::Values(
        WriteFailureCase{"FullDevice", Output::fullDevice, {"++>-.[<]"},
                         "tlc: error: cannot write the listing: No space left on device\n", 1},
        WriteFailureCase{"ClosedDescriptor", Output::closed, {"++>-.[<]"},
                         "tlc: error: cannot write the listing: Bad file descriptor\n", 1},
        WriteFailureCase{"ReaderGone", Output::readerGone, {"++>-.[<]"},
                         "tlc: error: cannot write the listing: Broken pipe\n", 1},
        // An empty listing writes nothing, so nothing can fail.
        WriteFailureCase{"EmptyListingToFullDevice", Output::fullDevice, {"no commands"}, "", 0},
        WriteFailureCase{"EmptyListingToClosedDescriptor", Output::closed, {""}, "", 0}),
    [](const ::testing::TestParamInfo<WriteFailureCase>& info) {
        return std::string(info.param.name);
    });

} // namespace
