# Board model: vekto vectors, coordinates, squares, chunks, the chunk
# generator, Board and the Game rules.
add_library(gridlark_board STATIC
  ${GRIDLARK_DIR}/src/Chunk.cpp
  ${GRIDLARK_DIR}/src/FieldSeeder.cpp
  ${GRIDLARK_DIR}/src/Numbering.cpp
  ${GRIDLARK_DIR}/src/Board.cpp
  ${GRIDLARK_DIR}/src/Game.cpp
)
target_include_directories(gridlark_board PUBLIC
  $<BUILD_INTERFACE:${GRIDLARK_DIR}/include>
  $<BUILD_INTERFACE:${GRIDLARK_DIR}/vektopp/include>)
target_link_libraries(gridlark_board PUBLIC Boost::log Boost::system Threads::Threads)

if(TOOLSET_BUILD_TESTS AND EXISTS ${GRIDLARK_DIR}/tests/board/CMakeLists.txt)
  add_subdirectory(${GRIDLARK_DIR}/tests/board ${CMAKE_CURRENT_BINARY_DIR}/tests/board)
endif()
if(TOOLSET_BUILD_BENCHMARKS AND EXISTS ${GRIDLARK_DIR}/bench/board/CMakeLists.txt)
  add_subdirectory(${GRIDLARK_DIR}/bench/board ${CMAKE_CURRENT_BINARY_DIR}/bench/board)
endif()
