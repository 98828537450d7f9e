# Programs built on the game library.

find_package(PkgConfig REQUIRED)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)

# ---------------------------------------------------------------------------
# Game server: the gridlark_server_lib library (embeddable GameServer), the
# gridlark-server program, and the gridlark-load load generator.
# ---------------------------------------------------------------------------
find_package(Boost 1.74 REQUIRED COMPONENTS program_options)

# Command-line reading shared by the server and the client programs.
add_library(gridlark_command_line STATIC ${GRIDLARK_DIR}/server/src/CommandLine.cpp)
target_include_directories(gridlark_command_line PUBLIC $<BUILD_INTERFACE:${GRIDLARK_DIR}/server/include>)
target_link_libraries(gridlark_command_line PUBLIC Boost::program_options)

add_library(gridlark_server_lib STATIC
  ${GRIDLARK_DIR}/server/src/GameServer.cpp
  ${GRIDLARK_DIR}/server/src/PlayerSession.cpp
  ${GRIDLARK_DIR}/server/src/PlayerRelay.cpp
  ${GRIDLARK_DIR}/server/src/SendQueue.cpp
  ${GRIDLARK_DIR}/server/src/ServerOptions.cpp
  ${GRIDLARK_DIR}/server/src/Visibility.cpp
  ${GRIDLARK_DIR}/server/src/Sqlite.cpp
  ${GRIDLARK_DIR}/server/src/SqliteStore.cpp
  ${GRIDLARK_DIR}/server/src/ChunkWriter.cpp
  ${GRIDLARK_DIR}/server/src/LocalWorld.cpp
  ${GRIDLARK_DIR}/server/src/OpenWorld.cpp
  ${GRIDLARK_DIR}/server/src/WorldUrl.cpp
  ${GRIDLARK_DIR}/server/src/RedisConnection.cpp
  ${GRIDLARK_DIR}/server/src/RedisChannels.cpp
  ${GRIDLARK_DIR}/server/src/RedisSchema.cpp
  ${GRIDLARK_DIR}/server/src/RedisWorld.cpp
  ${GRIDLARK_DIR}/server/src/RedisPlayerBus.cpp
)
target_include_directories(gridlark_server_lib PUBLIC $<BUILD_INTERFACE:${GRIDLARK_DIR}/server/include>)
target_link_libraries(gridlark_server_lib PUBLIC gridlark_net gridlark_store gridlark_board gridlark_proto
                                          SQLite::SQLite3 Boost::system Boost::log Threads::Threads
                                          PRIVATE gridlark_command_line)
# Worlds shared by several servers live in Redis (hiredis; its headers stay
# out of the library's own).
target_link_libraries(gridlark_server_lib PRIVATE PkgConfig::HIREDIS)

add_executable(gridlark-server ${GRIDLARK_DIR}/server/main.cpp)
target_link_libraries(gridlark-server PRIVATE gridlark_server_lib Boost::log_setup Boost::log)
install(TARGETS gridlark-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

find_package(Boost 1.74 REQUIRED COMPONENTS program_options)
add_executable(gridlark-load
  ${GRIDLARK_DIR}/load/main.cpp
  ${GRIDLARK_DIR}/load/LoadOptions.cpp
  ${GRIDLARK_DIR}/load/Wire.cpp
  ${GRIDLARK_DIR}/load/Peer.cpp
  ${GRIDLARK_DIR}/load/Loops.cpp
  ${GRIDLARK_DIR}/load/Player.cpp
  ${GRIDLARK_DIR}/load/Probe.cpp
  ${GRIDLARK_DIR}/load/Misbehaver.cpp
  ${GRIDLARK_DIR}/load/ServerProcess.cpp
  ${GRIDLARK_DIR}/load/Report.cpp
  ${GRIDLARK_DIR}/load/LoadRun.cpp
  ${GRIDLARK_DIR}/load/SoakRun.cpp
  ${GRIDLARK_DIR}/load/Attacks.cpp
  ${GRIDLARK_DIR}/load/AttackFarCursor.cpp
  ${GRIDLARK_DIR}/load/AttackClearAt.cpp
  ${GRIDLARK_DIR}/load/AttackChurn.cpp
  ${GRIDLARK_DIR}/load/AttackFlags.cpp
  ${GRIDLARK_DIR}/load/AttackStall.cpp
  ${GRIDLARK_DIR}/load/AttackIdle.cpp
)
target_link_libraries(gridlark-load PRIVATE gridlark_net gridlark_proto Boost::system Boost::program_options
                                            Threads::Threads)
# Found next to it by default, started as the server under load.
add_dependencies(gridlark-load gridlark-server)

if(TOOLSET_BUILD_TESTS AND EXISTS ${GRIDLARK_DIR}/tests/server/CMakeLists.txt)
  add_subdirectory(${GRIDLARK_DIR}/tests/server ${CMAKE_CURRENT_BINARY_DIR}/tests/server)
endif()

# ---------------------------------------------------------------------------
# Game client (gridlark-client): added below by its owner.
# ---------------------------------------------------------------------------

if(TOOLSET_BUILD_BENCHMARKS AND EXISTS ${GRIDLARK_DIR}/bench/server/CMakeLists.txt)
  add_subdirectory(${GRIDLARK_DIR}/bench/server ${CMAKE_CURRENT_BINARY_DIR}/bench/server)
endif()
