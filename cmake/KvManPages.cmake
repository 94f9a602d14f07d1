# The manual pages of the programs, section 1, made at build time by help2man from each
# program's own --help, so that a page never says other than the program. gzip -9n, as Debian
# keeps manual pages (no time stamp in the file). POSIX only: help2man runs the built programs,
# which a cross build cannot. Installed with the programs, by `cmake --install` and the package.
find_program(KV_HELP2MAN help2man)
if(NOT KV_HELP2MAN)
    message(FATAL_ERROR "help2man is needed for the manual pages: scripts/install-deps.sh installs it")
endif()
find_program(KV_GZIP gzip REQUIRED)

set(kv_man_dir ${CMAKE_BINARY_DIR}/man)
set(kv_man_pages)
# kv_man_page(TARGET DESCRIPTION): the page TARGET.1.gz, DESCRIPTION its one line in NAME.
function(kv_man_page target description)
    set(page ${kv_man_dir}/${target}.1)
    add_custom_command(OUTPUT ${page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${kv_man_dir}
        COMMAND ${KV_HELP2MAN} --no-info --no-discard-stderr --section=1
            --version-string=${PROJECT_VERSION} --name=${description} --output=${page}
            $<TARGET_FILE:${target}>
        COMMAND ${KV_GZIP} -9nf ${page}
        DEPENDS ${target}
        COMMENT "Manual page of ${target}"
        VERBATIM)
    set(kv_man_pages ${kv_man_pages} ${page}.gz PARENT_SCOPE)
endfunction()

kv_man_page(KvPeer "run the tasks of a KvTaskRunner profile from the shell")
kv_man_page(KvTaskRunner "run the tasks of an XML profile as parallel child processes")
if(TARGET KvLaunch)
    kv_man_page(KvLaunch "KvPeer's launcher around a task's tool")
endif()
add_custom_target(kvmanpages ALL DEPENDS ${kv_man_pages})
install(FILES ${kv_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
