#ifndef GK_LOAD_RUNS_H
#define GK_LOAD_RUNS_H

#include <memory>

#include "LoadOptions.h"
#include "Probe.h"
#include "ServerProcess.h"
#include "Wire.h"

namespace gk::load {

// Each run returns the program's exit status: 0 when it ran (and, for the
// soak, found no fault), 1 when it could not run or found a fault.

// Well-behaved players opening squares; messages per second, open-to-answer
// latency, server memory and CPU.
int run_load(const LoadOptions& options);
// Well-behaved players next to misbehaving clients, with checks.
int run_soak(const LoadOptions& options);
// Many players in one place (--crowd).
int run_crowd(const LoadOptions& options);
// One of the attacks of --attack.
int run_attack(const LoadOptions& options);

// The servers of this run: started with the run's arguments, or the
// running ones of --connect. Null, with the reason printed, when a server
// does not start or an address does not resolve.
std::unique_ptr<ServerFleet> open_fleet(const LoadOptions& options);

// The program started servers run.
std::string server_program(const LoadOptions& options);

// With --probe, `probe` connected, joined and asking, as the client after
// the others; without, left null. False, with the reason printed, when it
// could not join.
bool start_probe(const LoadOptions& options, const Targets& targets, SourceAddresses& addresses,
                 std::unique_ptr<Probe>& probe);

// "1000 clients from 125 source addresses" and the like.
std::string spread_text(const SourceAddresses& addresses);

}  // namespace gk::load

#endif
