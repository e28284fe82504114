# What the Windows (MinGW-w64) build needs besides the toolchain: the
# target's Windows version, and the third-party libraries.  Debian packages
# zlib for MinGW (linked statically); cJSON and GoogleTest are built here
# from Debian's sources (scripts/mingw-deps.sh fetches cJSON's; the
# googletest package ships its own in /usr/src), cJSON as a DLL of its own
# (below), GoogleTest statically.
# Google Benchmark is not built for Windows.

# Windows 7 and later: inet_ntop, GetTickCount64, SRW locks.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
# No DLL of ours re-exports what it linked from a static library (cJSON,
# zlib, the compiler's runtime): a DLL without a .def exports its own
# functions only.
add_link_options(-Wl,--exclude-libs,ALL)

if(CLT_BUILD_BENCH)
  message(STATUS "Windows build: the benchmarks are not built (no Google Benchmark for MinGW)")
  set(CLT_BUILD_BENCH OFF)
endif()

# The folder scripts/mingw-deps.sh fills, by the same rule.
if(NOT "$ENV{CLT_MINGW_DEPS_DIR}" STREQUAL "")
  set(clt_deps_default $ENV{CLT_MINGW_DEPS_DIR})
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(clt_deps_default $ENV{XDG_CACHE_HOME}/clt_net/mingw-deps)
elseif(NOT "$ENV{HOME}" STREQUAL "")
  set(clt_deps_default $ENV{HOME}/.cache/clt_net/mingw-deps)
else()
  set(clt_deps_default /var/cache/clt_net/mingw-deps)
endif()
set(CLT_MINGW_DEPS_DIR ${clt_deps_default} CACHE PATH "Third-party sources for the Windows build")

set(clt_cjson_dir ${CLT_MINGW_DEPS_DIR}/cjson)
if(NOT EXISTS ${clt_cjson_dir}/cJSON.c OR NOT EXISTS ${clt_cjson_dir}/cJSON.h)
  message(FATAL_ERROR "cJSON's source for the Windows build is not in ${clt_cjson_dir}: "
                      "run scripts/setup.sh (or scripts/mingw-deps.sh)")
endif()
# The sources include <cjson/cJSON.h>, as Debian installs it.
configure_file(${clt_cjson_dir}/cJSON.h ${CMAKE_BINARY_DIR}/_deps/include/cjson/cJSON.h COPYONLY)
# One cJSON for the whole process, as Debian's libcjson.so.1 is on Linux:
# the base library installs its allocation hooks in cJSON's globals, and a
# tree parsed by a test (or any caller) must come from the cJSON whose hooks
# those are.  A static copy in each DLL and program would give each its own
# hooks, and a tree handed from one copy to another would be freed by code
# that reads an allocation header its own malloc never wrote.
add_library(cjson SHARED ${clt_cjson_dir}/cJSON.c)
set_target_properties(cjson PROPERTIES PREFIX "lib" OUTPUT_NAME cjson-1)
target_include_directories(cjson SYSTEM PUBLIC ${CMAKE_BINARY_DIR}/_deps/include)
target_compile_options(cjson PRIVATE -w)
# cJSON.h marks its functions dllexport unless told otherwise: exported by
# libcjson-1.dll, imported by everyone else.
target_compile_definitions(cjson PRIVATE CJSON_EXPORT_SYMBOLS INTERFACE CJSON_IMPORT_SYMBOLS)
clt_stage(cjson)
set_property(GLOBAL APPEND PROPERTY CLT_STAGED_TARGETS cjson)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

if(CLT_BUILD_TESTS)
  set(CLT_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian's googletest package)")
  if(NOT EXISTS ${CLT_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources are not in ${CLT_GTEST_SOURCE_DIR}: run scripts/setup.sh")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${CLT_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Its CMakeLists names them GTest::gtest and so on, as find_package does.
  foreach(t gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endif()
