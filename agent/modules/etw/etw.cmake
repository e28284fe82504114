# The ETW capture stand-in zel_etw.2.so with its capture sources.  The eBPF
# source is built where cmake/clt_bpf.cmake finds its tools; without them
# the module is built without that source and says so when "ebpf" is asked
# for.
# It answers IPC requests of its own ("etw_hdl") and reads the last error
# the module's callback leaves, so it links the IPC libraries and the
# platform layer the module uses.
# On Windows the stand-in has the replay source only (etw_os_win32.cpp).
if(WIN32)
  add_library(zel_etw MODULE etw/etw.cpp etw/etw_replay.cpp etw/etw_stats.cpp etw/etw_dns.cpp etw/etw_os_win32.cpp)
  target_link_libraries(zel_etw PRIVATE tavbase tavipc ipc_handler clt_win32 clt_config_keys Threads::Threads)
  # The replay file is read with the POSIX calls the C runtime has.
  target_compile_options(zel_etw PRIVATE -include ${CMAKE_SOURCE_DIR}/platform/windows/posix_compat.h)
  clt_stand_in_module(zel_etw zel_etw.2)
  return()
endif()
add_library(zel_etw MODULE etw/etw.cpp etw/etw_replay.cpp etw/etw_netlink.cpp etw/etw_ebpf.cpp
  etw/etw_owners.cpp etw/etw_stats.cpp etw/etw_dns.cpp etw/etw_os_linux.cpp)
target_link_libraries(zel_etw PRIVATE tavbase tavipc ipc_handler clt_win32 clt_config_keys Threads::Threads
                      ${CMAKE_DL_LIBS})
clt_stand_in_module(zel_etw zel_etw.2)

clt_bpf_skeleton(zel_etw etw_tcp ${CMAKE_CURRENT_SOURCE_DIR}/etw/etw_tcp.bpf.c
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/etw/etw_tcp_event.h)
if(CLT_BPF_FOUND)
  target_compile_definitions(zel_etw PRIVATE CLT_ETW_EBPF=1)
  message(STATUS "zel_etw: with the eBPF capture source")
else()
  message(STATUS "zel_etw: without the eBPF capture source (needs clang, bpftool, libbpf and ${CLT_KERNEL_BTF})")
endif()
