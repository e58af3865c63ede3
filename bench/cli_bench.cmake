# The command line's export and import against the sqlite3 tool and the file manager's adds.
if(TARGET kcli AND TARGET kestrano)
  if(NOT TARGET PkgConfig::SQLITE3)
    pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  endif()
  add_executable(cli_bench ${CMAKE_CURRENT_SOURCE_DIR}/cli_bench.cc
                           ${CMAKE_CURRENT_SOURCE_DIR}/bench_util.cc)
  target_include_directories(cli_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(cli_bench PRIVATE kcli kfilemgr kdbase kscreen kterm kbase PkgConfig::SQLITE3)
  add_dependencies(cli_bench kestrano)
  add_dependencies(bench cli_bench)
endif()
