# The process-capture stand-in zel_cap_process.4.so and its process feed.
# The eBPF feed is built where cmake/clt_bpf.cmake finds its tools; without
# them the module is built with the netlink and /proc feeds only, and says
# so when it starts.  Only the exported functions are visible.  On Windows
# it reads processes the Windows way (cap_proc_win32.cpp) and has no feed
# (cap_feed_win32.cpp).
set(clt_cap_common cap_process/cap_process.cpp cap_process/cap_cache.cpp cap_process/cap_text.cpp
    cap_process/cap_feed_setting.cpp)
if(WIN32)
  add_library(zel_cap_process MODULE ${clt_cap_common}
    cap_process/cap_proc_win32.cpp cap_process/cap_feed_win32.cpp)
  target_link_libraries(zel_cap_process PRIVATE tavbase clt_config_keys bcrypt ntdll advapi32 Threads::Threads)
  clt_stand_in_module(zel_cap_process zel_cap_process.4)
  return()
endif()
add_library(zel_cap_process MODULE ${clt_cap_common} cap_process/cap_feed.cpp cap_process/cap_proc.cpp)
target_link_libraries(zel_cap_process PRIVATE tavbase clt_config_keys OpenSSL::Crypto Threads::Threads)
target_compile_options(zel_cap_process PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
clt_stand_in_module(zel_cap_process zel_cap_process.4)

clt_bpf_skeleton(zel_cap_process cap_exec ${CMAKE_CURRENT_SOURCE_DIR}/cap_process/cap_exec.bpf.c
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cap_process/cap_event.h)
if(CLT_BPF_FOUND)
  target_compile_definitions(zel_cap_process PRIVATE CLT_CAP_EBPF=1)
  message(STATUS "zel_cap_process: with the eBPF process feed")
else()
  message(STATUS "zel_cap_process: without the eBPF process feed (needs clang, bpftool, libbpf and ${CLT_KERNEL_BTF})")
endif()
