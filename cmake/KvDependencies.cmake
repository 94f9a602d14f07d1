# Boost and threads. A cross build for Windows brings its own Boost.Filesystem
# (see cmake/toolchain-*.cmake); a native build takes Debian's Boost 1.81.
find_package(Threads REQUIRED)
if(NOT TARGET Boost::filesystem)
    find_package(Boost 1.81 REQUIRED COMPONENTS filesystem)
endif()
if(WIN32)
    set(KV_SYSTEM_LIBS ws2_32 bcrypt)
else()
    set(KV_SYSTEM_LIBS rt ${CMAKE_DL_LIBS})
endif()
