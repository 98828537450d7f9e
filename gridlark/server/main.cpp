// gridlark-server: the game server as a program. Options are listed by
// --help (see ServerOptions.h for the limits it enforces).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <csignal>
#include <iostream>

#include <boost/asio.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/console.hpp>
#include <boost/log/utility/setup/file.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/make_shared.hpp>

#include <gk/server/ConnectionLoops.h>
#include <gk/server/GameServer.h>
#include <gk/server/OpenWorld.h>
#include <gk/server/ServerOptions.h>
#include <gk/cli/CommandLine.h>
#include <gk/errors/Error.h>
#include <gk/world/WorldUrl.h>

namespace {

namespace logging = boost::log;
namespace expr = boost::log::expressions;
using gk::server::ServerOptions;
using Severity = logging::trivial::severity_level;

Severity severity_named(const std::string& level) {
    if (level == "trace") return logging::trivial::trace;
    if (level == "debug") return logging::trivial::debug;
    if (level == "warning") return logging::trivial::warning;
    if (level == "error") return logging::trivial::error;
    return logging::trivial::info;
}

// The chunk generator and the save file write a line at severity info for
// every chunk they make or write: tens of megabytes for a large world.
bool is_per_chunk_line(const logging::record_view& record) {
    const auto message = record[expr::smessage];
    if (!message) return false;
    const std::string& text = message.get();
    return text.rfind("[ckgen] generating chunk", 0) == 0 || text.rfind("[Saver] Writing chunk", 0) == 0;
}

// A log file that leaves out the per-chunk lines. A sink's filter cannot do
// it: filters run before the message text exists.
class FileWithoutChunkLines : public logging::sinks::text_file_backend {
public:
    using text_file_backend::text_file_backend;
    void consume(const logging::record_view& record, const string_type& line) {
        if (!is_per_chunk_line(record)) text_file_backend::consume(record, line);
    }
};

// From --log-level up to the file (the per-chunk lines only at debug and
// trace), and errors to stderr too; without a file, warnings and errors (or
// the level, if higher) to stderr.
void set_up_logging(const ServerOptions& options) {
    logging::add_common_attributes();
    const auto format = "[%TimeStamp%] [%Severity%] %Message%";
    const Severity level = severity_named(options.log_level);
    if (options.log_file.empty()) {
        logging::add_console_log(std::clog, logging::keywords::format = format)
            ->set_filter(logging::trivial::severity >= std::max(level, logging::trivial::warning));
        return;
    }
    // Errors reach the person running the server at once, whatever the file.
    logging::add_console_log(std::clog, logging::keywords::format = format)
        ->set_filter(logging::trivial::severity >= logging::trivial::error);
    const auto filter = logging::trivial::severity >= level;
    if (level <= logging::trivial::debug) {
        logging::add_file_log(logging::keywords::file_name = options.log_file,
                              logging::keywords::open_mode = std::ios_base::app,
                              logging::keywords::auto_flush = true, logging::keywords::format = format)
            ->set_filter(filter);
        return;
    }
    auto backend = boost::make_shared<FileWithoutChunkLines>(logging::keywords::file_name = options.log_file,
                                                             logging::keywords::open_mode = std::ios_base::app,
                                                             logging::keywords::auto_flush = true);
    auto sink = boost::make_shared<logging::sinks::synchronous_sink<FileWithoutChunkLines>>(backend);
    sink->set_formatter(logging::parse_formatter(format));
    sink->set_filter(filter);
    logging::core::get()->add_sink(sink);
}

// Every player holds a descriptor; take all the system allows.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Once the server has stopped and its world is closed, nothing the loop
// still runs matters enough to keep the process alive for.
constexpr auto STOP_GRACE = std::chrono::seconds(10);

// Stops the loop from another thread when it has not run out of work in
// time after arm(): a connection or a handler still holding it (a fault)
// must not keep a stopped server from ending.
class LoopWatchdog {
public:
    explicit LoopWatchdog(boost::asio::io_service& io) : io_(io) {}
    ~LoopWatchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    LoopWatchdog(const LoopWatchdog&) = delete;
    LoopWatchdog& operator=(const LoopWatchdog&) = delete;

    void arm(std::chrono::seconds grace) {
        if (thread_.joinable()) return;
        thread_ = std::thread([this, grace] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_for(lock, grace, [this] { return done_; })) return;
            BOOST_LOG_TRIVIAL(warning) << "Still busy " << grace.count() << " s after stopping: ending anyway";
            io_.stop();
        });
    }

private:
    boost::asio::io_service& io_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

int fail(const std::string& problem) {
    std::cerr << "gridlark-server: " << problem << "\n";
    return 1;
}

// --import, --export, --check and --backup: maintenance of a world store
// instead of serving.
int run_import(const ServerOptions& options) {
    try {
        const gk::server::ImportReport report =
            gk::server::import_world(options.world, options.import_file, options);
        std::cout << "imported " << report.chunks << " chunks from " << options.import_file << " into "
                  << options.world << std::endl;
        if (report.made_from_file)
            std::cout << "the new world has the mines of the world the file was exported from" << std::endl;
        if (report.players > 0)
            std::cout << "restored " << report.players
                      << " players (names, scores and places); their tokens let them back in" << std::endl;
        if (report.on_other_ground)
            std::cout << "the file's chunks lie on this world's own ground, which differs from theirs: "
                      << report.renumbered
                      << " opened squares on their borders were counted again from the mines beside them"
                      << std::endl;
    } catch (const gk::StoreError& e) {
        return fail(e.what());
    }
    return 0;
}

int run_export(const ServerOptions& options) {
    try {
        const gk::server::ExportReport report = gk::server::export_world(options.world, options.export_file);
        std::cout << "exported " << report.chunks << " chunks from " << options.world << " to "
                  << options.export_file << std::endl;
        if (report.players > 0)
            std::cout << "with " << report.players << " players (names, scores, places and token hashes)"
                      << std::endl;
    } catch (const gk::StoreError& e) {
        return fail(e.what());
    }
    return 0;
}

int run_check(const ServerOptions& options) {
    gk::server::StoreCheck found;
    try {
        found = gk::server::check_world(options.world);
    } catch (const gk::StoreError& e) {
        return fail(e.what());
    }
    for (const auto& [c, why] : found.damaged) std::cout << "damaged: " << why << "\n";
    for (const std::string& problem : found.file_problems) std::cout << "damaged file: " << problem << "\n";
    std::cout << "checked " << found.chunks << " chunks of " << options.world << ": "
              << (found.sound() ? std::string("all sound")
                                : std::to_string(found.damaged.size()) + " damaged, " +
                                      std::to_string(found.file_problems.size()) + " problems in the file")
              << std::endl;
    return found.sound() ? 0 : 1;
}

int run_backup(const ServerOptions& options) {
    try {
        gk::server::backup_world(options.world, options.backup_file);
    } catch (const gk::StoreError& e) {
        return fail(e.what());
    }
    std::cout << "copied " << options.world << " to " << options.backup_file << std::endl;
    return 0;
}

int serve(const ServerOptions& options) {
    set_up_logging(options);
    if (!options.import_file.empty()) return run_import(options);
    if (!options.export_file.empty()) return run_export(options);
    if (options.check) return run_check(options);
    if (!options.backup_file.empty()) return run_backup(options);
    raise_open_file_limit();

    // A file size limit shows as a failed write, which the world store
    // reports and survives, rather than as a killed process.
    std::signal(SIGXFSZ, SIG_IGN);

    // Declared first: connections on these loops may outlive the server's
    // loop's handlers, never the loops themselves.
    gk::server::ConnectionLoops connection_loops(gk::server::ConnectionLoops::threads_for(options.threads) - 1);
    boost::asio::io_service io;
    std::unique_ptr<gk::server::World> world;
    std::unique_ptr<gk::server::PlayerBus> bus;
    try {
        world = gk::server::open_world(io, options);
        bus = gk::server::open_player_bus(io, options);
    } catch (const gk::StoreError& e) {
        return fail(e.what());
    }

    std::unique_ptr<gk::server::GameServer> server;
    try {
        boost::asio::ip::tcp::resolver resolver(io);
        const auto endpoints = resolver.resolve(options.host, std::to_string(options.port));
        server = std::make_unique<gk::server::GameServer>(io, endpoints.begin()->endpoint(), options,
                                                          std::move(world), std::move(bus),
                                                          connection_loops.loops());
    } catch (const boost::system::system_error& e) {
        return fail("cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + e.what());
    } catch (const std::runtime_error& e) {
        return fail(e.what());
    }
    std::cout << "listening on " << server->local_endpoint() << std::endl;
    if (server->metrics_port() != 0)
        std::cout << "metrics on " << options.metrics.substr(0, options.metrics.rfind(':')) << ":"
                  << server->metrics_port() << "/metrics" << std::endl;

    bool saved = true;
    LoopWatchdog watchdog(io);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int signal_number) {
        if (ec) return;
        BOOST_LOG_TRIVIAL(info) << "Signal " << signal_number
                                << (options.world.empty() ? ": stopping" : ": saving and stopping");
        // A second signal takes its default action: it ends the process
        // whatever this one left running.
        boost::system::error_code ignored;
        signals.clear(ignored);
        try {
            server->stop();
        } catch (const gk::StoreError& e) {
            saved = false;
            std::cerr << "gridlark-server: the world could not be saved to " << gk::server::shown_world(options.world)
                      << ": " << e.what() << "\n";
        }
        watchdog.arm(STOP_GRACE);
    });
    io.run();
    connection_loops.stop();
    if (!saved) return 1;
    if (server->world().store_failed()) {
        std::cerr << "gridlark-server: the world refused writes for a while (the log says when); everything was "
                     "written in the end\n";
        return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return gk::server::run_command_line("gridlark-server", argc, argv, [] { return gk::server::server_usage(); },
                                        [&] { return serve(gk::server::parse_server_options(argc, argv)); });
}
