# Cross build for 32-bit Windows with Debian's mingw-w64 compiler (posix thread model, which
# std::thread needs). Boost.Filesystem and GoogleTest come from the cache that
# scripts/build-windows-deps.sh fills; Boost's headers are Debian's own (cmake/KvDependencies.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KV_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KV_MINGW_TRIPLET}-windres)

# The libraries built for this target, outside the source tree.
if(NOT KV_WINDOWS_DEPS_DIR)
    if(DEFINED ENV{KV_WINDOWS_DEPS_DIR})
        set(KV_WINDOWS_DEPS_DIR "$ENV{KV_WINDOWS_DEPS_DIR}")
    elseif(DEFINED ENV{KV_CACHE_DIR})
        set(KV_WINDOWS_DEPS_DIR "$ENV{KV_CACHE_DIR}/${KV_MINGW_TRIPLET}")
    elseif(DEFINED ENV{XDG_CACHE_HOME})
        set(KV_WINDOWS_DEPS_DIR "$ENV{XDG_CACHE_HOME}/kvtaskrunner/${KV_MINGW_TRIPLET}")
    else()
        set(KV_WINDOWS_DEPS_DIR "$ENV{HOME}/.cache/kvtaskrunner/${KV_MINGW_TRIPLET}")
    endif()
endif()
set(KV_WINDOWS_DEPS_DIR "${KV_WINDOWS_DEPS_DIR}" CACHE PATH "Libraries built for the Windows target")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_WINDOWS_DEPS_DIR)

set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW_TRIPLET} ${KV_WINDOWS_DEPS_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost.Interprocess removes a shared-memory file on Windows by renaming it first; it finds the
# folder part of the name by walking an array declared with one element, which GCC's loop
# optimisations take at its word, so the rename loses the folder and fails and the file stays.
set(CMAKE_CXX_FLAGS_INIT "-fno-aggressive-loop-optimizations")

# Self-contained programs: no mingw runtime DLLs need to lie beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the Windows programs under Wine. test.sh --windows passes a fuller form that names
# the Wine prefix; tests are listed when ctest runs, so building needs no Wine.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR wine CACHE STRING "Runs the Windows programs")
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST CACHE STRING "")
