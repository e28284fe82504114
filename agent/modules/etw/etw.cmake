# The ETW capture stand-in zel_etw.2.so with its capture sources.  The eBPF
# source needs clang (BPF target), bpftool, libbpf and the running kernel's
# BTF at build time: vmlinux.h, the program and its skeleton are generated
# in the build tree.  Without them the module is built without that source
# and says so when "ebpf" is asked for.  (The generators run through the
# shell, which does the output redirection.)
add_library(zel_etw MODULE etw/etw.cpp etw/etw_netlink.cpp etw/etw_ebpf.cpp)
target_link_libraries(zel_etw PRIVATE tavbase Threads::Threads)
clt_agent_module(zel_etw zel_etw.2)

find_program(CLT_BPF_CLANG NAMES clang clang-14)
find_program(CLT_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
pkg_check_modules(CLT_LIBBPF IMPORTED_TARGET libbpf)
set(CLT_KERNEL_BTF /sys/kernel/btf/vmlinux CACHE FILEPATH "Kernel BTF that the eBPF program is built against")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(clt_bpf_arch x86)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(clt_bpf_arch arm64)
endif()

if(CLT_BPF_CLANG AND CLT_BPFTOOL AND CLT_LIBBPF_FOUND AND EXISTS ${CLT_KERNEL_BTF} AND clt_bpf_arch)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/etw_bpf)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/etw)
  add_custom_command(OUTPUT ${gen}/vmlinux.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${CLT_BPFTOOL} btf dump file ${CLT_KERNEL_BTF} format c > ${gen}/vmlinux.h.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${gen}/vmlinux.h.tmp ${gen}/vmlinux.h
    COMMENT "Generating vmlinux.h from ${CLT_KERNEL_BTF}")
  add_custom_command(OUTPUT ${gen}/etw_tcp.bpf.o
    COMMAND ${CLT_BPF_CLANG} -O2 -g -target bpf -D__TARGET_ARCH_${clt_bpf_arch} -I${gen} -I${src}
            -Wall -Wno-unused-function -c ${src}/etw_tcp.bpf.c -o ${gen}/etw_tcp.bpf.o
    DEPENDS ${src}/etw_tcp.bpf.c ${src}/etw_tcp_event.h ${gen}/vmlinux.h
    COMMENT "Compiling the eBPF capture program")
  add_custom_command(OUTPUT ${gen}/etw_tcp.skel.h
    COMMAND ${CLT_BPFTOOL} gen skeleton ${gen}/etw_tcp.bpf.o name etw_tcp > ${gen}/etw_tcp.skel.h.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${gen}/etw_tcp.skel.h.tmp ${gen}/etw_tcp.skel.h
    DEPENDS ${gen}/etw_tcp.bpf.o
    COMMENT "Embedding the eBPF capture program")
  target_sources(zel_etw PRIVATE ${gen}/etw_tcp.skel.h)
  target_include_directories(zel_etw PRIVATE ${gen})
  target_compile_definitions(zel_etw PRIVATE CLT_ETW_EBPF=1)
  target_link_libraries(zel_etw PRIVATE PkgConfig::CLT_LIBBPF)
  message(STATUS "zel_etw: with the eBPF capture source")
else()
  message(STATUS "zel_etw: without the eBPF capture source (needs clang, bpftool, libbpf and ${CLT_KERNEL_BTF})")
endif()
