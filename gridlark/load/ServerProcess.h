#ifndef GK_LOAD_SERVERPROCESS_H
#define GK_LOAD_SERVERPROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gk/process/ChildProcess.h>

#include "Wire.h"

namespace gk::load {

// Figures of any process, read from /proc.
class ProcessStats {
public:
    explicit ProcessStats(pid_t pid) : pid_(pid) {}
    pid_t pid() const { return pid_; }
    // A field of /proc/PID/status ("VmRSS", "VmHWM"...) as written there
    // ("10460 kB"), or "?".
    std::string status_field(const std::string& name) const;
    // The same in kB, or -1.
    long long kilobytes(const std::string& name) const;
    // User plus system CPU seconds so far, or -1 when the process is gone;
    // and the user part alone.
    double cpu_seconds() const;
    double user_seconds() const;
    bool exists() const;

private:
    double times(bool with_system) const;

    pid_t pid_;
};

// CPU used by a process between start() and percent().
class CpuMeter {
public:
    explicit CpuMeter(pid_t pid) : stats_(pid) {}
    pid_t pid() const { return stats_.pid(); }
    void start();
    // Share of one core over the time since start(), in percent; -1 when
    // the process is gone.
    double percent() const;
    double seconds_used() const;
    // The share of that time spent in user space, in percent; -1 as above.
    double user_share() const;

private:
    ProcessStats stats_;
    double cpu_start_ = 0;
    double user_start_ = 0;
    Clock::time_point started_{};
};

// The server under test, as a child process.
class ServerProcess {
public:
    // Starts `program --port 0 --density D` followed by `extra`, and waits
    // for its "listening on HOST:PORT" line. The server's stderr is read
    // here: its closes of misbehaving connections are counted by reason
    // (see closes()) and its other lines kept (see last_errors()).
    ServerProcess(const std::string& program, double density, const std::vector<std::string>& extra = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return child_.pid(); }
    asio::ip::tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }
    ProcessStats stats() const { return ProcessStats(pid()); }

    std::string status_field(const std::string& name) const { return stats().status_field(name); }
    double cpu_seconds() const { return stats().cpu_seconds(); }

    // SIGTERM, and SIGKILL if it has not ended within 20 s. The exit
    // status (see exit_status()) tells how it ended.
    void stop();
    // Sends `signal` (SIGSTOP, SIGCONT...) to the running server.
    void signal(int signal);

    // False once the server has ended (by itself, or stopped).
    bool running();

    // "exit 0", "signal 11", ... for an ended server.
    std::string exit_status() const { return child_.how_it_ended(); }
    bool exited_cleanly() const { return child_.exited_cleanly(); }

    // Closes of misbehaving connections the server logged, by reason.
    std::map<std::string, long long> closes() const;
    long long total_closes() const;
    // Its other warnings and errors, the last few.
    std::string last_errors() const;

private:
    void read_errors(int fd);

    process::ChildProcess child_;
    std::uint16_t port_ = 0;
    std::thread errors_thread_;
    mutable std::mutex errors_mutex_;
    std::map<std::string, long long> closes_;
    std::vector<std::string> other_errors_;
};

// The name of the reason a server's "Closing connection of player ..."
// line gives, or "other".
std::string close_reason(const std::string& line);

// Where the load goes: servers started here, or running ones given with
// --connect.
class ServerFleet {
public:
    // Starts `count` servers with the same arguments. Throws
    // std::runtime_error when one does not start.
    // `own(i)`, when given, adds arguments for server i alone.
    static std::unique_ptr<ServerFleet> start(
        const std::string& program, int count, double density, const std::vector<std::string>& extra,
        const std::function<std::vector<std::string>(int)>& own = {});
    static std::unique_ptr<ServerFleet> connect(const std::vector<asio::ip::tcp::endpoint>& endpoints);

    Targets targets() const { return targets_; }
    // Started servers; empty with --connect.
    std::vector<std::unique_ptr<ServerProcess>>& servers() { return servers_; }
    bool started() const { return !servers_.empty(); }

    // Starts measuring every server's CPU (and the extra process's, if any).
    void start_cpu(pid_t extra_pid = 0);
    // Peak memory now and CPU since start_cpu(), per started server.
    struct Figures {
        struct Server {
            std::uint16_t port = 0;
            long long hwm_kb = -1;
            double cpu_percent = -1;
            double user_share = -1;
        };
        std::vector<Server> servers;
        pid_t extra_pid = 0;
        double extra_cpu_percent = -1;
    };
    Figures measure() const;
    // "server: peak memory (VmHWM) ... kB, CPU ...% of one core", one line
    // per server and the totals when there are several, then the extra
    // process under `extra_name`.
    static void print_figures(const Figures& figures, const std::string& extra_name);
    // Sum of the started servers' VmRSS in kB (-1 when none can be read).
    long long total_rss_kb() const;

    void stop_all();
    void signal_all(int signal);
    bool all_running();
    std::map<std::string, long long> closes() const;
    // "exit 0" or each server's status.
    std::string exit_statuses() const;

private:
    Targets targets_;
    std::vector<std::unique_ptr<ServerProcess>> servers_;
    std::vector<CpuMeter> meters_;
    std::unique_ptr<CpuMeter> extra_meter_;
};

// The server program next to this one.
std::string default_server_program();

// The arguments started servers get besides --port and --density.
std::vector<std::string> server_arguments(const std::string& world, const std::vector<std::string>& server_args);

}  // namespace gk::load

#endif
