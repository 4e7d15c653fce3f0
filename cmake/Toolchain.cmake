# Compiler flags, linker and caches shared by every target.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

# The test build treats every warning as an error, so a dropped Result or Status
# (both [[nodiscard]]) stops the build instead of scrolling past.
option(TAVIX_WERROR "Treat warnings as errors" OFF)
if(TAVIX_WERROR)
  add_compile_options(-Werror)
endif()

# Static libraries are thin archives: they name their object files instead of holding a
# second copy of them, which keeps a build folder a good deal smaller.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# mold links several times faster; fall back to the default linker where it is missing.
find_program(TAVIX_MOLD mold)
if(TAVIX_MOLD)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=mold)
  check_cxx_source_compiles("int main(){return 0;}" TAVIX_MOLD_WORKS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(TAVIX_MOLD_WORKS)
    # In the foreground (--no-fork): a link step ends when the linker has, not when it has
    # handed the work to a child of its own, so the build's job count holds.
    add_link_options(-fuse-ld=mold -Wl,--no-fork)
    # Code the compiler marks as start-up, cold or hot stays in sections of its own kind
    # (.text.startup, .text.unlikely, .text.hot), as the default linker keeps it: the code
    # a start runs once and the code that seldom runs then lie apart from the daemon's
    # everyday code, and the page cache's large folios that a start maps whole carry less
    # of them (the idle daemon's resident text: 35.1 MiB without, 28.8 MiB with).
    add_link_options(-Wl,-z,keep-text-section-prefix)
  endif()
endif()

# The release build puts each function in a section of its own, so that the daemon's
# release link (tavix_release_code_order) places each function where its list says rather
# than the whole of each object's code where its first listed function goes. The dev, fuzz
# and test builds keep their flags.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_options(-ffunction-sections)
endif()

# tavix_release_code_order(target order_file): in the release build, `target` is linked by
# lld with the functions named in `order_file` (one symbol a line) placed first, in the
# file's order; names the program does not hold are passed over. The list is of the code an
# idle start runs, so that code lies in one stretch of the program instead of across all of
# it: a page of the program that a start touches is mapped whole into the process, and
# with large page-cache folios so are its neighbours. Without lld, or in another build, the
# link stays as it is.
find_program(TAVIX_LLD ld.lld)
# lld 15 and later also pack the program's relative relocations (-z pack-relative-relocs:
# DT_RELR, with the C library's version dependency that marks it): some 52,000 of them, 1.2
# MiB of table that the loader reads at every start, become 12 KiB. Debian installs such an
# lld beside the default one, in the LLVM folder of its version; the release link takes the
# newest there (gcc finds its ld.lld through -B).
file(GLOB _tavix_llds /usr/lib/llvm-*/bin/ld.lld)
set(TAVIX_LLD_RELR_DIR "")
set(_tavix_lld_version 14)
foreach(_lld ${_tavix_llds})
  string(REGEX MATCH "llvm-([0-9]+)/" _match ${_lld})
  if(CMAKE_MATCH_1 GREATER _tavix_lld_version)
    set(_tavix_lld_version ${CMAKE_MATCH_1})
    get_filename_component(TAVIX_LLD_RELR_DIR ${_lld} DIRECTORY)
  endif()
endforeach()
if(TAVIX_LLD_RELR_DIR)
  include(CheckCXXSourceRuns)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=lld -B${TAVIX_LLD_RELR_DIR}/ -Wl,-z,pack-relative-relocs -pie)
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  check_cxx_source_runs("static int x; static int* p = &x; int main(){return p == &x ? 0 : 1;}" TAVIX_LLD_RELR_WORKS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT TAVIX_LLD_RELR_WORKS)
    set(TAVIX_LLD_RELR_DIR "")
  endif()
endif()
function(tavix_release_code_order target order_file)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR NOT TAVIX_LLD OR NOT EXISTS ${order_file})
    return()
  endif()
  # The link options shared by every target name mold and its --no-fork; this one is linked by
  # lld, which takes the other shared options (kept section prefixes, compressed debug sections).
  get_target_property(options ${target} LINK_OPTIONS)
  if(options)
    list(REMOVE_ITEM options -fuse-ld=mold -Wl,--no-fork)
    set_target_properties(${target} PROPERTIES LINK_OPTIONS "${options}")
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--symbol-ordering-file=${order_file}
                      -Wl,--no-warn-symbol-ordering)
  if(TAVIX_LLD_RELR_DIR)
    target_link_options(${target} PRIVATE -B${TAVIX_LLD_RELR_DIR}/ -Wl,-z,pack-relative-relocs)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file})
endfunction()

# tavix_release_allocator(target): in the release build, `target` is linked with jemalloc
# (scripts/setup installs it), whose per-thread caches and arenas serve the daemon's many
# small allocations per request for less than the C library's allocator (docs/decisions.md
# "The daemon's allocator"). The sanitizer builds keep the allocator the sanitizers bring;
# a release build on a machine without jemalloc links as before and says so.
function(tavix_release_allocator target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR TAVIX_SANITIZE)
    return()
  endif()
  find_library(TAVIX_JEMALLOC NAMES jemalloc)
  if(NOT TAVIX_JEMALLOC)
    message(STATUS "jemalloc not found: ${target} uses the C library's allocator")
    return()
  endif()
  target_link_libraries(${target} PRIVATE ${TAVIX_JEMALLOC})
endfunction()

# Linked programs carry their debug sections compressed: a test build holds some two hundred
# programs, and their line tables would otherwise be a good third of the build folder.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" TAVIX_LINK_COMPRESS_DEBUG)
if(TAVIX_LINK_COMPRESS_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

if(TAVIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Four of the undefined-behaviour checks sit on nearly every pointer use: the null and
  # alignment checks of each load, store and member call, pointer arithmetic overflow and
  # the dynamic type of each polymorphic access. Their check sites and descriptors were half
  # of every object and program (descriptors are not merged between translation units, so
  # each program kept one set per inline function per unit), and a test build no longer fit
  # a build machine's disk. A null dereference still stops the program with
  # AddressSanitizer's report and stack; a freed or overrun object is its report too.
  add_compile_options(-fno-sanitize=null,alignment,pointer-overflow,vptr)
  # Objects carry their debug sections compressed, as the linked programs do.
  add_compile_options(-gz=zlib)
  # The sanitizers' check sites make the programs' data large; as position-independent
  # executables every pointer in it needs a load-time relocation, a quarter of each file.
  # Test programs link at a fixed address instead (the shipped daemon stays position
  # independent: the release build never takes this branch).
  add_link_options(-no-pie)
  # g++ 12 reports false "may be used uninitialized" in libstdc++ (std::regex, std::function)
  # once the sanitizers instrument the code.
  add_compile_options(-Wno-maybe-uninitialized)
else()
  # With full optimisation g++ 12 reports overlaps, overflows and uninitialised reads inside
  # libstdc++'s own code (a string joined with one character, an optional holding a vector,
  # a time point in an optional) that no line of ours can cause; the sanitizer build, which
  # is the one built with -Werror, keeps -Wrestrict and -Wstringop-overflow.
  add_compile_options(-Wno-restrict -Wno-stringop-overflow -Wno-maybe-uninitialized)
endif()

# Translation units that instantiate Beast/Asio take 2-4 GB each: bound how many compile at once.
cmake_host_system_information(RESULT _mem_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR _heavy_jobs "${_mem_mib} / 6144")
if(_heavy_jobs LESS 1)
  set(_heavy_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS heavy=${_heavy_jobs} link=8)
set(CMAKE_JOB_POOL_LINK link)
