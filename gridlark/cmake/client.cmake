# The game client program: owns the loop, the connection, the networked game
# and the interface, and embeds a server when no host is given.
add_library(gridlark_client_options STATIC ${GRIDLARK_DIR}/client/ClientOptions.cpp)
target_include_directories(gridlark_client_options PUBLIC $<BUILD_INTERFACE:${GRIDLARK_DIR}/client>)
target_link_libraries(gridlark_client_options PRIVATE gridlark_command_line)

add_executable(gridlark-client ${GRIDLARK_DIR}/client/main.cpp)
target_link_libraries(gridlark-client PRIVATE gridlark_client_options gridlark_server_lib gridlark_ui
                                              gridlark_net Boost::log_setup Boost::log)
install(TARGETS gridlark-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(TOOLSET_BUILD_TESTS AND EXISTS ${GRIDLARK_DIR}/tests/client/CMakeLists.txt)
  add_subdirectory(${GRIDLARK_DIR}/tests/client ${CMAKE_CURRENT_BINARY_DIR}/tests/client)
endif()
