# The file manager and the storage library against SQLite on the same data.
if(NOT TARGET PkgConfig::SQLITE3)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
endif()

add_executable(filemgr_bench ${CMAKE_CURRENT_SOURCE_DIR}/filemgr_bench.cc
                             ${CMAKE_CURRENT_SOURCE_DIR}/directory_data.cc
                             ${CMAKE_CURRENT_SOURCE_DIR}/directory_data.cc
                           ${CMAKE_CURRENT_SOURCE_DIR}/bench_util.cc)
target_include_directories(filemgr_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(filemgr_bench PRIVATE kfilemgr kdbase kscreen kterm kbase PkgConfig::SQLITE3)
add_dependencies(bench filemgr_bench)

add_executable(dbase_bench ${CMAKE_CURRENT_SOURCE_DIR}/dbase_bench.cc
                           ${CMAKE_CURRENT_SOURCE_DIR}/directory_data.cc
                           ${CMAKE_CURRENT_SOURCE_DIR}/bench_util.cc)
target_include_directories(dbase_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(dbase_bench PRIVATE kdbase kbase PkgConfig::SQLITE3)
add_dependencies(bench dbase_bench)
