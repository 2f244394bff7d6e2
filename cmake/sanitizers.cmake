# Sanitizer and fuzzing builds.
#
# CAMSTREAM_SANITIZE=address  AddressSanitizer with UndefinedBehaviorSanitizer
# CAMSTREAM_SANITIZE=thread   ThreadSanitizer
# CAMSTREAM_FUZZ=ON           libFuzzer targets under fuzz/ (clang only; pair with address)
#
# The flags go to every target except the emulated camera's (tests/fakecam): that library is
# preloaded into the service, the camera tests and the v4l2-ctl children, and an instrumented
# shared object cannot be preloaded into a program without the same runtime. The runtimes are
# linked statically into each executable (GCC's -static-lib*san; clang does so by default), so the
# sanitizer's interceptors live in the executable itself and always come first in symbol lookup:
# LD_PRELOAD=libfakecam.so then needs no libasan in front of it, and ASan's "runtime does not come
# first in initial library list" check cannot trip. The interceptors reach the emulator through
# dlsym(RTLD_NEXT), which is exactly the preloaded library.
set(CAMSTREAM_SANITIZE "" CACHE STRING "Build under a sanitizer: address (with undefined) or thread")
set_property(CACHE CAMSTREAM_SANITIZE PROPERTY STRINGS "" address thread)
option(CAMSTREAM_FUZZ "Build the libFuzzer targets under fuzz/ (needs clang)" OFF)

set(CAMSTREAM_SANITIZER_FLAGS "")
set(CAMSTREAM_SANITIZER_RUNTIME "")
if(CAMSTREAM_SANITIZE STREQUAL "address")
  # No vptr checks: UBSan tests whether a vtable is readable through a pipe it opens, so while a
  # test holds the process at its descriptor limit (accept() must fail with EMFILE) every check
  # reports an "invalid vptr" that is not there. AddressSanitizer still sees every stale object.
  set(CAMSTREAM_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(CAMSTREAM_SANITIZER_RUNTIME -static-libasan -static-libubsan)
    # ASan's instrumentation makes GCC 12 see "maybe uninitialized" members inside libstdc++'s
    # <regex> and std::function, a false positive that the plain build does not give; it keeps
    # the warning.
    list(APPEND CAMSTREAM_SANITIZER_FLAGS -Wno-maybe-uninitialized)
    # Likewise it makes GCC 12 pair Asio's coroutine-frame operator new (which takes the memory
    # from malloc) with the free() that returns it, and call that a mismatch.
    list(APPEND CAMSTREAM_SANITIZER_FLAGS -Wno-mismatched-new-delete)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang 14 cannot emit -fsanitize=function's checks for coroutine code ("Cannot represent a
    # difference across sections"); the rest of UBSan stays.
    list(APPEND CAMSTREAM_SANITIZER_FLAGS -fno-sanitize=function)
  endif()
elseif(CAMSTREAM_SANITIZE STREQUAL "thread")
  # -Wtsan: GCC warns wherever a header uses std::atomic_thread_fence, which TSan cannot model;
  # no camstream code uses fences.
  set(CAMSTREAM_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # As under ASan, GCC 12 takes Asio's coroutine-frame allocation for a new/free mismatch.
    list(APPEND CAMSTREAM_SANITIZER_FLAGS -Wno-tsan -Wno-mismatched-new-delete)
    set(CAMSTREAM_SANITIZER_RUNTIME -static-libtsan)
  endif()
elseif(NOT CAMSTREAM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CAMSTREAM_SANITIZE must be empty, address or thread, not ${CAMSTREAM_SANITIZE}")
endif()

if(CAMSTREAM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CAMSTREAM_FUZZ needs clang (libFuzzer): configure with CXX=clang++ CC=clang")
  endif()
  # Coverage feedback for the code under test; the fuzz targets link -fsanitize=fuzzer themselves.
  list(APPEND CAMSTREAM_SANITIZER_FLAGS -fsanitize=fuzzer-no-link)
endif()

if(CAMSTREAM_SANITIZER_FLAGS)
  set(_camstream_instrumented
      "$<NOT:$<STREQUAL:$<TARGET_PROPERTY:SOURCE_DIR>,${PROJECT_SOURCE_DIR}/tests/fakecam>>")
  add_compile_options("$<${_camstream_instrumented}:${CAMSTREAM_SANITIZER_FLAGS}>")
  add_link_options("$<${_camstream_instrumented}:${CAMSTREAM_SANITIZER_FLAGS};${CAMSTREAM_SANITIZER_RUNTIME}>")
endif()

# `sanitizer_tests`: the service and the test programs of the suites that run under a sanitizer
# (unit tests in tests/, tests/e2e, tests/load), and nothing else: no benchmarks, no emulator
# tests. Collected once the whole tree is configured, so test programs added later are included.
set(CAMSTREAM_SANITIZED_SUITES tests tests/e2e tests/load)

function(_camstream_add_sanitizer_tests_target)
  set(programs "")
  foreach(suite IN LISTS CAMSTREAM_SANITIZED_SUITES)
    get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/${suite} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(testless ${target} CAMSTREAM_NOT_A_TEST)
      if(type STREQUAL "EXECUTABLE" AND NOT testless)
        list(APPEND programs ${target})
      endif()
    endforeach()
  endforeach()
  add_custom_target(sanitizer_tests)
  add_dependencies(sanitizer_tests camstream ${programs})
endfunction()

if(CAMSTREAM_SANITIZER_FLAGS AND NOT CAMSTREAM_FUZZ)
  cmake_language(DEFER CALL _camstream_add_sanitizer_tests_target)
endif()
