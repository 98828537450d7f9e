# Save-game file and board picture.
find_package(nlohmann_json 3 REQUIRED)
find_package(PNG REQUIRED)

add_library(gridlark_store STATIC
  ${GRIDLARK_DIR}/src/ByteString.cpp
  ${GRIDLARK_DIR}/src/SaveFileWriter.cpp
  ${GRIDLARK_DIR}/src/SaveFileReader.cpp
  ${GRIDLARK_DIR}/src/Saver.cpp
  ${GRIDLARK_DIR}/src/Loader.cpp
  ${GRIDLARK_DIR}/src/PictureWriter.cpp
)
target_include_directories(gridlark_store PUBLIC $<BUILD_INTERFACE:${GRIDLARK_DIR}/include>)
# png++ is header-only and sits in the system include path.
target_link_libraries(gridlark_store PUBLIC gridlark_board nlohmann_json::nlohmann_json PNG::PNG)

if(TOOLSET_BUILD_TESTS AND EXISTS ${GRIDLARK_DIR}/tests/store/CMakeLists.txt)
  add_subdirectory(${GRIDLARK_DIR}/tests/store ${CMAKE_CURRENT_BINARY_DIR}/tests/store)
endif()
if(TOOLSET_BUILD_BENCHMARKS AND EXISTS ${GRIDLARK_DIR}/bench/store/CMakeLists.txt)
  add_subdirectory(${GRIDLARK_DIR}/bench/store ${CMAKE_CURRENT_BINARY_DIR}/bench/store)
endif()
