# Networking: frame helpers, the client connection and the networked game.
add_library(gridlark_net STATIC
  ${GRIDLARK_DIR}/src/Framing.cpp
  ${GRIDLARK_DIR}/src/Client.cpp
  ${GRIDLARK_DIR}/src/RemoteMatch.cpp
)
target_include_directories(gridlark_net PUBLIC $<BUILD_INTERFACE:${GRIDLARK_DIR}/include>)
target_link_libraries(gridlark_net PUBLIC gridlark_board gridlark_proto Boost::system Boost::log)
# RemoteMatch writes the board picture.
target_link_libraries(gridlark_net PUBLIC gridlark_store)

if(TOOLSET_BUILD_TESTS AND EXISTS ${GRIDLARK_DIR}/tests/net/CMakeLists.txt)
  add_subdirectory(${GRIDLARK_DIR}/tests/net ${CMAKE_CURRENT_BINARY_DIR}/tests/net)
endif()
if(TOOLSET_BUILD_BENCHMARKS AND EXISTS ${GRIDLARK_DIR}/bench/net/CMakeLists.txt)
  add_subdirectory(${GRIDLARK_DIR}/bench/net ${CMAKE_CURRENT_BINARY_DIR}/bench/net)
endif()
