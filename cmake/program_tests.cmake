# The tests that run the program itself find it through orvidel::testing::ProgramPath(): this tree's own
# build, unless the environment variable ORVIDEL_PROGRAM names another executable. The self-update tests
# install the newer build that lies beside it (orvidel_next, which every build tree leaves next to
# orvidel), in archives signed with the secret key that ORVIDEL_UPDATE_KEY names (else the test key of
# tests/fixtures/update, which the debug and tsan presets build in).
#
# orvidel_program_tests(<test target> SUITES <suite>...) registers those suites of a test executable a
# second time, as "i386/<suite>.<test>", labelled i386, against the 32-bit deliverable that
# scripts/release.sh leaves, with ORVIDEL_UPDATE_KEY naming the secret key of the update key that
# scripts/test.sh builds it with. The test preset "i386" runs exactly these (scripts/test.sh runs it under
# scripts/with-i386.sh, which makes sure this machine can run the executable); the other presets leave
# them out.
set(ORVIDEL_I386_PROGRAM ${CMAKE_SOURCE_DIR}/build/release-i386/orvidel
    CACHE FILEPATH "The 32-bit executable that the i386 tests run")
set(ORVIDEL_I386_UPDATE_KEY ${CMAKE_SOURCE_DIR}/build/release-i386-key/minisign.key
    CACHE FILEPATH "The minisign secret key whose public key the 32-bit executable checks updates with")

function(orvidel_program_tests target)
  cmake_parse_arguments(P "" "" "SUITES" ${ARGN})
  if(NOT TARGET ${target} OR NOT P_SUITES)
    return()
  endif()
  list(TRANSFORM P_SUITES APPEND ".*")
  list(JOIN P_SUITES ":" filter)
  # Each of the two variables has a property of its own: the test discovery splits a list of values
  # wherever it has a semicolon, so ENVIRONMENT carries a single one.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_PREFIX "i386/" TEST_FILTER "${filter}"
    PROPERTIES LABELS "i386" TIMEOUT 600 ENVIRONMENT "ORVIDEL_PROGRAM=${ORVIDEL_I386_PROGRAM}"
      ENVIRONMENT_MODIFICATION "ORVIDEL_UPDATE_KEY=set:${ORVIDEL_I386_UPDATE_KEY}")
endfunction()
