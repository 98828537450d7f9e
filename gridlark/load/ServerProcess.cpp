/*
 * Starts server processes, watches their output and measures them through /proc. A ServerProcess
 * launches its child, has a thread read the child's standard error, and learns the port from the
 * first line of its standard output. ServerFleet gathers the servers and their endpoints;
 * start_cpu() has to run before measure() for the CPU figures to be known. The reading thread and
 * the callers share closes_ and other_errors_ under errors_mutex_. Figures that cannot be read are
 * -1.
 */
#include "ServerProcess.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace gk::load {

// For VmHWM, the line "VmHWM:   5120 kB" gives "5120 kB". The colon is part of the match, so a
// longer field name with the same beginning is not taken. When the process is gone the file cannot
// be read, and the result is "?".
std::string ProcessStats::status_field(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) {
            auto value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    return "?";
}

long long ProcessStats::kilobytes(const std::string& name) const {
    try {
        // stoll stops at the first character that is not a digit, so "5120 kB" gives 5120; the "?"
        // of a missing field makes it throw, which becomes -1.
        return std::stoll(status_field(name));
    } catch (const std::exception&) {
        return -1;
    }
}

double ProcessStats::cpu_seconds() const { return times(true); }
double ProcessStats::user_seconds() const { return times(false); }

double ProcessStats::times(bool with_system) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses, and it may itself hold spaces or
    // parentheses. Only what follows the last one can be split at spaces.
    const auto paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 > text.size()) return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the first two fields were cut off. Fields 14 and 15 are user
    // and system time in clock ticks: 250 and 50 ticks at 100 per second make 3.0 s, or 2.5 s
    // without system time.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + (with_system ? stime : 0)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Signal 0 delivers nothing and only checks that the process can be signalled. EPERM means it
// exists but belongs to another user.
bool ProcessStats::exists() const { return ::kill(pid_, 0) == 0 || errno == EPERM; }

void CpuMeter::start() {
    // These readings and the time are the base for the figures below, so calling start() again
    // begins a new interval.
    cpu_start_ = stats_.cpu_seconds();
    user_start_ = stats_.user_seconds();
    started_ = Clock::now();
}

double CpuMeter::seconds_used() const {
    const double now = stats_.cpu_seconds();
    return now < 0 || cpu_start_ < 0 ? -1 : now - cpu_start_;
}

double CpuMeter::user_share() const {
    const double used = seconds_used();
    const double user = stats_.user_seconds();
    // No CPU time used also gives -1, as the share would divide by zero. With 2.0 s used, 1.5 s of
    // it in user space, the share is 75.
    return used <= 0 || user < 0 ? -1 : 100.0 * (user - user_start_) / used;
}

double CpuMeter::percent() const {
    const double used = seconds_used();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    // The time of all the process's threads is counted, so this can pass 100: 6 s of CPU time in 4
    // s is 150.
    return used < 0 || elapsed <= 0 ? -1 : 100.0 * used / elapsed;
}

// Sorts a server's log line by the phrase it contains; the first match in the table wins. The
// phrases have to agree with the server's wording, otherwise closes are counted as "other".
std::string close_reason(const std::string& line) {
    static const std::pair<const char*, const char*> reasons[] = {
        {"is over the limit", "oversize body"},
        {"does not parse", "unparsable body"},
        {"queued unread", "not reading"},
        {"without a known type", "no type"},
        {"may not send", "server-only type"},
        {"dropped requests", "too many dropped requests"}};
    for (const auto& [needle, name] : reasons)
        if (line.find(needle) != std::string::npos) return name;
    return "other";
}

namespace {

process::ChildProcess::Options server_options(const std::string& program, double density,
                                              const std::vector<std::string>& extra) {
    process::ChildProcess::Options options;
    // Port 0 lets the system choose a free port, so several servers can run side by side; the
    // constructor below reads the chosen one from the server's output.
    options.argv = {program, "--port", "0", "--density", std::to_string(density)};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.output = process::Stream::pipe();
    options.errors = process::Stream::pipe();
    // The server ends with this program, however this one ends.
    options.ends_with_parent = true;
    return options;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& program, double density, const std::vector<std::string>& extra)
    : child_(server_options(program, density, extra)) {
    const int fd = child_.take_errors_fd();
    // Started before the wait below, so a server that writes many errors does not block on a full
    // pipe, and its messages are there if the start fails.
    errors_thread_ = std::thread([this, fd] { read_errors(fd); });
    // "listening on 127.0.0.1:PORT"
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Ends at the first whole line, when the server exits, or after 10 s. Without a newline,
    // `line` takes whatever has come so far.
    while (child_.output().find('\n') == std::string::npos && child_.running() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string line = child_.output().substr(0, child_.output().find('\n'));
    // Nothing more is read from its standard output.
    ::close(child_.take_output_fd());
    const auto colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
        // The destructor does not run when a constructor throws, and destroying a thread that is
        // still joinable ends the program. Stopping also lets the reader finish, so last_errors()
        // has all the lines it kept.
        stop();
        throw std::runtime_error("server did not start (" + exit_status() + "): " + line + last_errors());
    }
    // The port follows the last colon: "listening on HOST:40123" gives 40123.
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::stop() {
    // The child has to end first: the reader returns when the pipe closes, so joining it before
    // that would wait on a running server.
    child_.terminate(std::chrono::seconds(20));
    if (errors_thread_.joinable()) errors_thread_.join();
}

void ServerProcess::signal(int signal) { child_.signal(signal); }

bool ServerProcess::running() { return child_.running(); }

std::map<std::string, long long> ServerProcess::closes() const {
    std::lock_guard<std::mutex> lock(errors_mutex_);
    return closes_;
}

long long ServerProcess::total_closes() const {
    long long n = 0;
    // closes() takes the lock and returns a copy. Locking here as well would deadlock, since the
    // mutex is not recursive.
    for (const auto& [why, count] : closes()) n += count;
    return n;
}

std::string ServerProcess::last_errors() const {
    std::lock_guard<std::mutex> lock(errors_mutex_);
    std::string text;
    for (const auto& line : other_errors_) text += "\n  server: " + line;
    return text;
}

void ServerProcess::read_errors(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is tried again; the end of the pipe or another error ends
        // the thread.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        // A read may end in the middle of a line; that part stays in the buffer until its newline
        // comes.
        while ((end = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            // Held for one line at a time and never during read(), so callers of closes() do not
            // wait for the server to write.
            std::lock_guard<std::mutex> lock(errors_mutex_);
            if (line.find("Closing connection of player") != std::string::npos) {
                ++closes_[close_reason(line)];
            } else if (!line.empty()) {
                other_errors_.push_back(line);
                // Keeps the last five lines, so a server that logs a lot does not fill memory.
                if (other_errors_.size() > 5) other_errors_.erase(other_errors_.begin());
            }
        }
    }
    ::close(fd);
}

std::unique_ptr<ServerFleet> ServerFleet::start(const std::string& program, int count, double density,
                                                const std::vector<std::string>& extra,
                                                const std::function<std::vector<std::string>(int)>& own) {
    auto fleet = std::make_unique<ServerFleet>();
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> arguments = extra;
        if (own) {
            // Arguments for one server alone, such as a path that must differ between them, go
            // behind those shared by all.
            const std::vector<std::string> more = own(i);
            arguments.insert(arguments.end(), more.begin(), more.end());
        }
        // If this server does not start, the exception destroys the fleet, which stops the ones
        // already running.
        fleet->servers_.push_back(std::make_unique<ServerProcess>(program, density, arguments));
        fleet->targets_.endpoints.push_back(fleet->servers_.back()->endpoint());
    }
    return fleet;
}

// Such a fleet has endpoints but no processes, so it yields no memory or CPU figures, and
// all_running() is true for it.
std::unique_ptr<ServerFleet> ServerFleet::connect(const std::vector<asio::ip::tcp::endpoint>& endpoints) {
    auto fleet = std::make_unique<ServerFleet>();
    fleet->targets_.endpoints = endpoints;
    return fleet;
}

void ServerFleet::start_cpu(pid_t extra_pid) {
    meters_.clear();
    for (auto& server : servers_) {
        // Meters are added in the order of servers_, and measure() pairs the two by index.
        meters_.emplace_back(server->pid());
        meters_.back().start();
    }
    extra_meter_.reset();
    if (extra_pid > 0) {
        extra_meter_ = std::make_unique<CpuMeter>(extra_pid);
        extra_meter_->start();
    }
}

ServerFleet::Figures ServerFleet::measure() const {
    Figures f;
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        Figures::Server s;
        s.port = servers_[i]->port();
        s.hwm_kb = servers_[i]->stats().kilobytes("VmHWM");
        // Before start_cpu() there are no meters, and the figure is -1 for unknown.
        s.cpu_percent = i < meters_.size() ? meters_[i].percent() : -1;
        s.user_share = i < meters_.size() ? meters_[i].user_share() : -1;
        f.servers.push_back(s);
    }
    if (extra_meter_) {
        f.extra_pid = extra_meter_->pid();
        f.extra_cpu_percent = extra_meter_->percent();
    }
    return f;
}

void ServerFleet::print_figures(const Figures& f, const std::string& extra_name) {
    if (f.servers.size() == 1) {
        std::printf("server: peak memory (VmHWM) %lld kB, CPU %.1f%% of one core (%.0f%% of it in user space)\n",
                    f.servers[0].hwm_kb, f.servers[0].cpu_percent, f.servers[0].user_share);
    } else if (!f.servers.empty()) {
        long long total_hwm = 0;
        double total_cpu = 0;
        for (std::size_t i = 0; i < f.servers.size(); ++i) {
            // An unknown figure of -1 counts as zero, so it does not lower the sums. The CPU sum
            // is in percent of one core: two servers at 60% make 120%.
            total_hwm += std::max(0LL, f.servers[i].hwm_kb);
            total_cpu += std::max(0.0, f.servers[i].cpu_percent);
            std::printf("server %zu (port %u): peak memory (VmHWM) %lld kB, CPU %.1f%% of one core (%.0f%% user)\n",
                        i + 1, f.servers[i].port, f.servers[i].hwm_kb, f.servers[i].cpu_percent,
                        f.servers[i].user_share);
        }
        std::printf("servers in all: peak memory (VmHWM) %lld kB, CPU %.1f%% of one core\n", total_hwm, total_cpu);
    }
    if (f.extra_pid > 0)
        std::printf("%s (pid %d): CPU %.1f%% of one core\n", extra_name.c_str(), static_cast<int>(f.extra_pid),
                    f.extra_cpu_percent);
}

long long ServerFleet::total_rss_kb() const {
    long long total = -1;
    for (const auto& server : servers_) {
        const long long rss = server->stats().kilobytes("VmRSS");
        // The total stays -1 until one server can be read, which tells "unknown" from zero.
        // Readings of -1, 3000 and 2000 give 5000.
        if (rss >= 0) total = std::max(0LL, total) + rss;
    }
    return total;
}

void ServerFleet::stop_all() {
    for (auto& server : servers_) server->stop();
}

void ServerFleet::signal_all(int signal) {
    for (auto& server : servers_) server->signal(signal);
}

bool ServerFleet::all_running() {
    bool all = true;
    // running() stands first so that it is called for every server; the other way round, the first
    // stopped one would skip the rest.
    for (auto& server : servers_) all = server->running() && all;
    return all;
}

std::map<std::string, long long> ServerFleet::closes() const {
    std::map<std::string, long long> all;
    for (const auto& server : servers_)
        for (const auto& [why, count] : server->closes()) all[why] += count;
    return all;
}

std::string ServerFleet::exit_statuses() const {
    std::string text;
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        if (!text.empty()) text += ", ";
        if (servers_.size() > 1) text += "server " + std::to_string(i + 1) + " ";
        text += servers_[i]->exit_status();
    }
    return text;
}

std::string default_server_program() {
    char path[4096];
    // readlink() does not end the text with a zero byte, so the string below is built from the
    // returned length.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "gridlark-server";
    std::string self(path, static_cast<std::size_t>(n));
    // Takes the server from the directory of the running program: "/opt/grid/gridlark-load" gives
    // "/opt/grid/gridlark-server".
    return self.substr(0, self.rfind('/') + 1) + "gridlark-server";
}

std::vector<std::string> server_arguments(const std::string& world, const std::vector<std::string>& server_args) {
    std::vector<std::string> args;
    if (!world.empty()) args = {"--world", world};
    args.insert(args.end(), server_args.begin(), server_args.end());
    return args;
}

}  // namespace gk::load
