# eBPF programs of the agent's stand-ins: CO-RE objects compiled with clang
# against a vmlinux.h generated from the kernel BTF at build time, embedded
# into their module as a bpftool skeleton.  Without clang, bpftool, libbpf
# or the BTF, CLT_BPF_FOUND is false and the modules build without their
# eBPF parts (each says so when asked for them).  The generators run
# through the shell, which does the output redirection.
find_program(CLT_BPF_CLANG NAMES clang clang-14)
find_program(CLT_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
pkg_check_modules(CLT_LIBBPF IMPORTED_TARGET libbpf)
set(CLT_KERNEL_BTF /sys/kernel/btf/vmlinux CACHE FILEPATH "Kernel BTF that the eBPF programs are built against")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(CLT_BPF_ARCH x86)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(CLT_BPF_ARCH arm64)
endif()

set(CLT_BPF_FOUND FALSE)
if(CLT_BPF_CLANG AND CLT_BPFTOOL AND CLT_LIBBPF_FOUND AND EXISTS ${CLT_KERNEL_BTF} AND CLT_BPF_ARCH)
  set(CLT_BPF_FOUND TRUE)
  set(CLT_BPF_GEN ${CMAKE_BINARY_DIR}/bpf)
  add_custom_command(OUTPUT ${CLT_BPF_GEN}/vmlinux.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CLT_BPF_GEN}
    COMMAND ${CLT_BPFTOOL} btf dump file ${CLT_KERNEL_BTF} format c > ${CLT_BPF_GEN}/vmlinux.h.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${CLT_BPF_GEN}/vmlinux.h.tmp ${CLT_BPF_GEN}/vmlinux.h
    COMMENT "Generating vmlinux.h from ${CLT_KERNEL_BTF}")
  add_custom_target(clt_bpf_vmlinux DEPENDS ${CLT_BPF_GEN}/vmlinux.h)
endif()

# clt_bpf_skeleton(TARGET NAME SOURCE [DEPENDS headers...])
# Compiles SOURCE (a .bpf.c file) and embeds it into TARGET as NAME.skel.h,
# found on TARGET's include path; defines nothing when CLT_BPF_FOUND is false.
function(clt_bpf_skeleton target name source)
  if(NOT CLT_BPF_FOUND)
    return()
  endif()
  cmake_parse_arguments(B "" "" "DEPENDS" ${ARGN})
  get_filename_component(src_dir ${source} DIRECTORY)
  set(obj ${CLT_BPF_GEN}/${name}.bpf.o)
  set(skel ${CLT_BPF_GEN}/${name}.skel.h)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CLT_BPF_CLANG} -O2 -g -target bpf -D__TARGET_ARCH_${CLT_BPF_ARCH} -I${CLT_BPF_GEN}
            -I${src_dir} -Wall -Wno-unused-function -Wno-missing-declarations -c ${source} -o ${obj}
    DEPENDS ${source} ${B_DEPENDS} ${CLT_BPF_GEN}/vmlinux.h
    COMMENT "Compiling the eBPF program ${name}")
  add_custom_command(OUTPUT ${skel}
    COMMAND ${CLT_BPFTOOL} gen skeleton ${obj} name ${name} > ${skel}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${skel}.tmp ${skel}
    DEPENDS ${obj}
    COMMENT "Embedding the eBPF program ${name}")
  target_sources(${target} PRIVATE ${skel})
  target_include_directories(${target} PRIVATE ${CLT_BPF_GEN})
  target_link_libraries(${target} PRIVATE PkgConfig::CLT_LIBBPF)
  add_dependencies(${target} clt_bpf_vmlinux)
endfunction()
