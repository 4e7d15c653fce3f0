# One package = one folder. tavix_package() builds the folder's *.cpp (not *_test.cpp)
# into a static library named after the folder's path (src/pellix/logger -> pellix_logger,
# sim/ipc -> sim_ipc), and its *_test.cpp into one GoogleTest program whose tests CTest
# discovers.
#
#   tavix_package(
#     [NAME name]            override the target name
#     [DEPS targets...]      public link dependencies of the library
#     [TEST_DEPS targets...] extra dependencies of the test program
#     [HEAVY]                compile in the "heavy" job pool (Beast/Asio translation units)
#     [OBJECT]               an OBJECT library (schemas looked up by name at run time)
#     [SMBD_SUITE]           CTest runs the test program through scripts/acl-smbd-suite: in
#                            private namespaces with an smbd of its own on 127.0.0.1:445
#     [DC_TESTS]             the test suites named DomainController* run as one more CTest
#                            test, <name>_test.DomainController, beside the tests' own
#                            directory domain controller (scripts/with-domain-controller))
function(tavix_package)
  cmake_parse_arguments(P "HEAVY;OBJECT;SMBD_SUITE;DC_TESTS" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  if(P_NAME)
    set(name ${P_NAME})
  else()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "^src/" "" rel "${rel}")
    string(REGEX REPLACE "[/.-]" "_" name "${rel}")
  endif()

  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()

  if(lib_sources)
    if(P_OBJECT)
      add_library(${name} OBJECT ${lib_sources})
    else()
      add_library(${name} STATIC ${lib_sources})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
    if(P_HEAVY)
      set_property(TARGET ${name} PROPERTY JOB_POOL_COMPILE heavy)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()

  if(TAVIX_BUILD_TESTS AND test_sources)
    set(resources)
    if(P_SMBD_SUITE)
      set(resources smbd)
    elseif(name MATCHES "(^|_)e2e(_|$)")
      set(resources stack)
    else()
      # The simulator's handle, and the fixture libraries built on it.
      foreach(fixture IN ITEMS sim_testing sim_traces_tracestest internal_acl_smbsuite sim_configsvc_smbsuite)
        if(fixture IN_LIST P_TEST_DEPS OR fixture IN_LIST P_DEPS)
          set(resources sim)
        endif()
      endforeach()
    endif()
    set(resource_props)
    if(resources)
      set(resource_props RESOURCE_GROUPS "${resources}:1" LABELS ${resources})
    endif()
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # A test program of the build, which finds the modules of the build by their paths
    # (pkg/kvstore) instead of beside itself.
    set_property(TARGET ${name}_test PROPERTY TAVIX_TEST_PROGRAM ON)
    if(P_HEAVY)
      set_property(TARGET ${name}_test PROPERTY JOB_POOL_COMPILE heavy)
    endif()
    if(P_SMBD_SUITE)
      set_property(TARGET ${name}_test PROPERTY CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/acl-smbd-suite)
      # The suite's smbd runs with the WORM rename rule (sim/wormguard).
      add_dependencies(${name}_test sim_wormguard_preload)
    endif()
    if(P_DC_TESTS)
      gtest_discover_tests(${name}_test
        TEST_FILTER "-DomainController*"
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 ${resource_props})
      add_test(NAME ${name}_test.DomainController
        COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-domain-controller $<TARGET_FILE:${name}_test>
                --gtest_filter=DomainController*)
      set_tests_properties(${name}_test.DomainController PROPERTIES TIMEOUT 600 LABELS domain-controller
                           RESOURCE_GROUPS "smbd:1" SKIP_RETURN_CODE 77)
    elseif(P_SMBD_SUITE)
      gtest_discover_tests(${name}_test
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 ${resource_props}
                   ENVIRONMENT TAVSIM_SMBD_PRELOAD=${PROJECT_BINARY_DIR}/bin/tavsim-wormguard.so)
    else()
      gtest_discover_tests(${name}_test
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 ${resource_props})
    endif()
  endif()
  set(TAVIX_PACKAGE_TARGET ${name} PARENT_SCOPE)
endfunction()

# tavix_program(name SOURCES ... DEPS ...): an executable under bin/.
function(tavix_program name)
  cmake_parse_arguments(P "HEAVY" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  if(P_HEAVY)
    set_property(TARGET ${name} PROPERTY JOB_POOL_COMPILE heavy)
  endif()
endfunction()


# tavix_module(target NAME file SOURCES ... DEPS ...): a module of ours that the programs
# load at run time from beside their executable: built into bin/ as <file>.so whenever a
# library that depends on it is built, its symbols hidden but for its entry, every symbol
# it needs found when it is linked, and without the fuzz build's coverage hooks (it is not
# fuzzed, so it needs no symbol of the fuzz driver).
function(tavix_module target)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${target} MODULE ${P_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${P_DEPS})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${P_NAME}
    PREFIX ""
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,-z,defs)
  if(TAVIX_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize-coverage=trace-pc,trace-cmp)
  endif()
endfunction()

# tavix_stale_module(target SOURCES ...): for a loader's tests, a module of another entry
# table version, in the build folder (not beside the programs).
function(tavix_stale_module target)
  cmake_parse_arguments(P "" "" "SOURCES" ${ARGN})
  add_library(${target} MODULE ${P_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set_target_properties(${target} PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
  if(TAVIX_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize-coverage=trace-pc,trace-cmp)
  endif()
endfunction()
