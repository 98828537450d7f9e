# Terminal interface: the curses window layer and Gui.
# The wide-character curses library; gk/Curses.h asks for its wide API.
find_library(NCURSESW_LIBRARY NAMES ncursesw REQUIRED)

add_library(gridlark_ui STATIC
  ${GRIDLARK_DIR}/src/Gui.cpp
)
target_include_directories(gridlark_ui PUBLIC $<BUILD_INTERFACE:${GRIDLARK_DIR}/include>)
target_link_libraries(gridlark_ui PUBLIC gridlark_board gridlark_proto ${NCURSESW_LIBRARY}
                      Boost::system Boost::log)

if(TOOLSET_BUILD_TESTS AND EXISTS ${GRIDLARK_DIR}/tests/ui/CMakeLists.txt)
  add_subdirectory(${GRIDLARK_DIR}/tests/ui ${CMAKE_CURRENT_BINARY_DIR}/tests/ui)
endif()
