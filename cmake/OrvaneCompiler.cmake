# Warnings and sanitizer flags shared by every target of the project. ORVANE_WARNINGS suits C and
# C++ sources alike: the C++-only warnings apply to C++ sources only.
set(ORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wimplicit-fallthrough $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)

# Every warning is an error in every target of the project (libraries, programs, tests,
# benchmarks, fuzz targets), on the host and the cross compiler alike. A warning that is wrong
# for one file gets a narrow suppression on that file, with a comment saying why.
option(ORVANE_WERROR "Treat compiler warnings as errors" ON)
if(ORVANE_WERROR)
  add_compile_options(-Werror)
endif()

# Sanitizer builds compile at -O1 with line tables only (-g1): reports still name file and line,
# and the whole tree builds in a fraction of the time -O2 -g takes under instrumentation. These
# options come after the build type's -O2 -g, so they win.
if(NOT ORVANE_SANITIZE STREQUAL "")
  add_compile_options(-O1 -g1)
endif()

if(ORVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ORVANE_SANITIZE STREQUAL "thread")
  # g++ warns that ThreadSanitizer does not model std::atomic_thread_fence, which Asio's
  # handlers use; the warning is about the tool, not the code, and -Werror would stop the build.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT ORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORVANE_SANITIZE must be empty, 'address' or 'thread', not '${ORVANE_SANITIZE}'")
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides std::expected unless __cpp_concepts reports P0848 (conditionally
  # trivial special members). Clang 16 implements P0848 but still reports 201907.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile std::expected; use clang++-16")
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  # Asio 1.22 looks for coroutines in clang only through <experimental/coroutine> (libc++);
  # with libstdc++ clang has the standard <coroutine>, as g++ does.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

if(ORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVANE_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Cap'n Proto 0.9's headers need this shim under clang 16 (see the file); every library that
  # includes them is built into some fuzz target, so it applies to all C++ sources.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-include${PROJECT_SOURCE_DIR}/fuzz/capnp_clang_compat.h>")
endif()
