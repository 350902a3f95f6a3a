# bm_library(<module> SOURCES ... [DEPS ...]): one static library per module folder, named bm_<module>.
# Sources include each other as "module/header.hpp" from src/.
function(bm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(bm_${name} STATIC ${ARG_SOURCES})
    target_include_directories(bm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(bm_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(bm_${name} INTERFACE)
    target_include_directories(bm_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(bm_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# bm_test(<name> SOURCES ... DEPS ...): one GoogleTest executable, its cases registered with CTest.
# Tests build at -O1: the optimiser is most of the compile time and tests gain little from it.
function(bm_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -O1)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  # Every save compares the events index with a full scan of the document.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ENVIRONMENT BM_CHECK_EVENT_INDEX=1)
endfunction()
