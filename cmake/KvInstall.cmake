# Install rules of the runner, the peer library as a CMake package, the documentation, and the
# packages CPack makes of them: a Debian package of the programs and one of the peer library
# (POSIX), a zip of the programs (Windows). The rules of KvPeer, its launchers and the wait tool
# are beside their targets, in tools/CMakeLists.txt.
include(CMakePackageConfigHelpers)
# The Boost that cmake/KvDependencies.cmake asks for.
set(KV_BOOST_MIN_VERSION 1.81)

# The peer library's package needs Boost's own CMake package on the user's machine; the Windows
# cross build's Boost is a folder of this build's own, so there it is left out.
if(WIN32 AND CMAKE_CROSSCOMPILING)
    set(kv_peer_package_default OFF)
else()
    set(kv_peer_package_default ON)
endif()
option(KV_INSTALL_PEER_PACKAGE "Install the peer library, its headers and its CMake package"
    ${kv_peer_package_default})

if(KV_INSTALL_PEER_PACKAGE)
    set(kv_runner_export EXPORT KvTaskRunnerRunner)
endif()
set_target_properties(KvTaskRunner PROPERTIES EXPORT_NAME runner)
install(TARGETS KvTaskRunner ${kv_runner_export}
    RUNTIME DESTINATION ${KV_INSTALL_RUNNERDIR} COMPONENT programs)
install(FILES README.md DESTINATION ${KV_INSTALL_DOCDIR} COMPONENT programs)
if(KV_PLATFORM STREQUAL "posix")
    include(KvManPages)
endif()

if(KV_INSTALL_PEER_PACKAGE)
    # A peer links KvTaskRunner::peer; the record layouts' headers and the definitions that
    # select the shared-memory format (kvrecords) come with it, as does the shared mutex and
    # condition (kvsync).
    set_target_properties(kvpeer PROPERTIES EXPORT_NAME peer)
    set_target_properties(kvrecords PROPERTIES EXPORT_NAME records)
    set_target_properties(kvsync PROPERTIES EXPORT_NAME sync)
    install(TARGETS kvpeer kvrecords kvsync EXPORT KvTaskRunnerPeer
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
    # Peer.h and every header it reaches: the records and the shared words with their steps.
    # How this side waits (segments/WaitPolicy.h) is the runner's own and stays out.
    foreach(header peer/Peer.h relay/OutputRecord.h runner/ControlRecord.h segments/SharedSync.h)
        get_filename_component(folder ${header} DIRECTORY)
        install(FILES ${header} DESTINATION ${KV_INSTALL_INCLUDEDIR}/${folder} COMPONENT dev)
    endforeach()

    install(EXPORT KvTaskRunnerPeer NAMESPACE KvTaskRunner:: FILE KvTaskRunnerPeerTargets.cmake
        DESTINATION ${KV_INSTALL_CMAKEDIR} COMPONENT dev)
    install(EXPORT KvTaskRunnerRunner NAMESPACE KvTaskRunner:: FILE KvTaskRunnerRunnerTargets.cmake
        DESTINATION ${KV_INSTALL_CMAKEDIR} COMPONENT dev)
    configure_package_config_file(cmake/KvTaskRunnerConfig.cmake.in
        ${CMAKE_BINARY_DIR}/KvTaskRunnerConfig.cmake
        INSTALL_DESTINATION ${KV_INSTALL_CMAKEDIR})
    # Before 1.0 a minor version may change the library's interface (never the records).
    write_basic_package_version_file(${CMAKE_BINARY_DIR}/KvTaskRunnerConfigVersion.cmake
        COMPATIBILITY SameMinorVersion)
    install(FILES ${CMAKE_BINARY_DIR}/KvTaskRunnerConfig.cmake
        ${CMAKE_BINARY_DIR}/KvTaskRunnerConfigVersion.cmake
        DESTINATION ${KV_INSTALL_CMAKEDIR} COMPONENT dev)
endif()

# Packages, made by `cpack` in a build folder (scripts/package.sh makes them all). POSIX: the
# Debian packages kvtaskrunner (the programs, their library dependencies found from the built
# programs by dpkg-shlibdeps) and kvtaskrunner-dev (the peer library); Windows: one zip of the
# programs, which are linked statically and need no DLL beside them.
set(KV_PACKAGE_MAINTAINER "KvTaskRunner maintainers <maintainers@kvtaskrunner.invalid>"
    CACHE STRING "The Maintainer field of the Debian packages")
set(CPACK_PACKAGE_NAME kvtaskrunner)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build[^/]*/" "/dist/")
if(KV_PLATFORM STREQUAL "windows")
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
    set(CPACK_PACKAGE_FILE_NAME kvtaskrunner-${PROJECT_VERSION}-win32)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KV_PACKAGE_MAINTAINER})
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
    set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME kvtaskrunner)
    set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
    # Each package's own synopsis (its first line, under 80 characters) and long description.
    # CPack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY before both unless it is CPack's own default
    # text, which it would otherwise take from project()'s description: so that text it is.
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
    set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION [=[run the tasks of an XML profile as parallel child processes
KvTaskRunner runs the tasks of an XML profile as parallel child processes,
reports each ended task to a controlling process (the peer) through named
shared memory, and relays the text the peer writes to its own standard output.

KvPeer is a peer for the shell: it runs a profile, shows every task as it
ends, writes JSON, JUnit, trace and HTML reports, and through its launcher
KvLaunch adds job slots, time limits, retries and Slurm job steps.]=])
    set(CPACK_DEBIAN_DEV_PACKAGE_NAME kvtaskrunner-dev)
    set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_DEV_DESCRIPTION [=[peer library of KvTaskRunner, its headers and CMake package
A static library with its headers and its CMake package
(find_package(KvTaskRunner COMPONENTS peer)) for a program that controls
KvTaskRunner: it creates a run's shared-memory segments, takes the runner's
reports of ended tasks and puts the text the runner relays.]=])
    # The peer library's headers include Boost's, and its CMake package finds Boost's.
    set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libboost${KV_BOOST_MIN_VERSION}-dev")
endif()
include(CPack)
if(KV_PLATFORM STREQUAL "posix")
    include(KvDebian)
endif()
cpack_add_component(programs DISPLAY_NAME "Programs"
    DESCRIPTION "The runner with its wait tool, and KvPeer, which runs a profile from the shell")
if(KV_INSTALL_PEER_PACKAGE)
    cpack_add_component(dev DISPLAY_NAME "Peer library" DEPENDS programs
        DESCRIPTION "The peer library, its headers and its CMake package (find_package(KvTaskRunner COMPONENTS peer))")
endif()
