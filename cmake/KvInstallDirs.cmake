# Where `cmake --install` and the packages put things. The runner starts KvTestWait.exe from its
# own folder and KvPeer starts its launchers from its own, so each pair shares a folder. On POSIX
# the runner and the wait tool are programs that only other programs start: they go to
# libexec/kvtaskrunner/, out of PATH, and KvPeer looks for the runner there, relative to its own
# folder so that an installed tree still works when moved. The Windows zip keeps every file in
# its one folder.
if(NOT DEFINED CMAKE_INSTALL_DOCDIR)
    # The package's name, as Debian's documentation folders go.
    set(CMAKE_INSTALL_DOCDIR "share/doc/kvtaskrunner" CACHE PATH "Documentation (share/doc/kvtaskrunner)")
endif()
include(GNUInstallDirs)
if(KV_PLATFORM STREQUAL "windows")
    set(KV_INSTALL_BINDIR .)
    set(KV_INSTALL_RUNNERDIR .)
    set(KV_INSTALL_DOCDIR .)
    set(KV_RUNNER_FROM_BINDIR .)
else()
    set(KV_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
    set(KV_INSTALL_RUNNERDIR ${CMAKE_INSTALL_LIBEXECDIR}/kvtaskrunner)
    set(KV_INSTALL_DOCDIR ${CMAKE_INSTALL_DOCDIR})
    file(RELATIVE_PATH KV_RUNNER_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
        ${CMAKE_INSTALL_FULL_LIBEXECDIR}/kvtaskrunner)
endif()
# The peer library's headers keep their folders (peer/, runner/, relay/, segments/) under one
# folder of the project's own, which is the include folder its users get.
set(KV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kvtaskrunner)
set(KV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KvTaskRunner)
