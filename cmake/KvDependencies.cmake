# Boost and threads. A native build takes Debian's Boost 1.81; the cross build for Windows
# (cmake/toolchain-i686-w64-mingw32.cmake) takes Debian's Boost headers and a Boost.Filesystem
# that scripts/build-windows-deps.sh compiled for the target.
find_package(Threads REQUIRED)
if(WIN32 AND CMAKE_CROSSCOMPILING)
    set(KV_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost's header folder (platform-independent)")
    if(NOT EXISTS ${KV_BOOST_HEADERS}/version.hpp)
        message(FATAL_ERROR "No Boost headers in ${KV_BOOST_HEADERS}: run scripts/install-windows-deps.sh")
    endif()
    set(KV_BOOST_FILESYSTEM_LIB ${KV_WINDOWS_DEPS_DIR}/lib/libboost_filesystem.a)
    if(NOT EXISTS ${KV_BOOST_FILESYSTEM_LIB})
        message(FATAL_ERROR "No ${KV_BOOST_FILESYSTEM_LIB}: run scripts/build-windows-deps.sh")
    endif()

    # A folder that holds only a link to Boost's headers: the system include folder itself
    # would put the Linux C library's headers in front of the target's.
    set(kv_boost_include ${CMAKE_BINARY_DIR}/boost-include)
    file(MAKE_DIRECTORY ${kv_boost_include})
    file(CREATE_LINK ${KV_BOOST_HEADERS} ${kv_boost_include}/boost SYMBOLIC)

    add_library(Boost::headers INTERFACE IMPORTED)
    set_target_properties(Boost::headers PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES ${kv_boost_include}
        INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB;WIN32_LEAN_AND_MEAN;NOMINMAX")
    add_library(Boost::filesystem STATIC IMPORTED)
    set_target_properties(Boost::filesystem PROPERTIES
        IMPORTED_LOCATION ${KV_BOOST_FILESYSTEM_LIB}
        INTERFACE_COMPILE_DEFINITIONS "BOOST_FILESYSTEM_STATIC_LINK=1"
        INTERFACE_LINK_LIBRARIES "Boost::headers;bcrypt")
else()
    find_package(Boost 1.81 REQUIRED COMPONENTS filesystem)
endif()
if(KV_PLATFORM STREQUAL "windows")
    set(KV_SYSTEM_LIBS ws2_32 mswsock bcrypt)
else()
    set(KV_SYSTEM_LIBS rt ${CMAKE_DL_LIBS})
endif()
