# The `velquin` program: process entry and service mode over the daemon's libraries.
add_executable(velquin main.cpp service.cpp)
target_compile_options(velquin PRIVATE ${VELQUIN_WARNINGS})
target_link_libraries(velquin PRIVATE velquin_daemon_cli velquin_daemon_api velquin_daemon_node velquin_core)
# jemalloc and its settings (allocator.cpp); a sanitizer build keeps the sanitizer's allocator.
if(NOT VELQUIN_SANITIZE)
  find_library(JEMALLOC_LIBRARY jemalloc REQUIRED)
  target_sources(velquin PRIVATE allocator.cpp)
  target_link_libraries(velquin PRIVATE ${JEMALLOC_LIBRARY})
endif()
