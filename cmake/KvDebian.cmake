# What Debian asks of a package beside the programs (POSIX): in each package's documentation
# folder the copyright file (the project's LICENSE in Debian's machine-readable form, made at
# configure time so that LICENSE is its one source) and the changelog (packaging/debian/
# changelog, gzip -9n); the lintian overrides of the programs' package, each with its reason.
# `cmake --install` installs them too: a tree installed from source carries its licence as well.
set(kv_debian_dir ${CMAKE_BINARY_DIR}/debian)
set(kv_changelog ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/LICENSE ${kv_changelog})

# The changelog's latest entry is this version: a package whose changelog says another lies.
file(STRINGS ${kv_changelog} kv_changelog_top LIMIT_COUNT 1)
if(NOT kv_changelog_top MATCHES "^kvtaskrunner \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog starts '${kv_changelog_top}', "
        "not with an entry for version ${PROJECT_VERSION}")
endif()

file(READ ${CMAKE_SOURCE_DIR}/LICENSE kv_license)
if(NOT kv_license MATCHES "Copyright \\(c\\) ([^\n]+)\n")
    message(FATAL_ERROR "LICENSE has no line 'Copyright (c) YEAR HOLDER'")
endif()
set(kv_copyright_holder ${CMAKE_MATCH_1})
# The licence's text after its copyright line, as a field's continuation lines: each line
# indented by one blank, an empty line written as " .".
string(FIND "${kv_license}" "Permission is hereby granted" kv_grant)
if(kv_grant LESS 0)
    message(FATAL_ERROR "LICENSE is not the MIT licence this file describes as Expat")
endif()
string(SUBSTRING "${kv_license}" ${kv_grant} -1 kv_license_text)
string(STRIP "${kv_license_text}" kv_license_text)
string(REPLACE "\n\n" "\n.\n" kv_license_text "${kv_license_text}")
string(REPLACE "\n" "\n " kv_license_text "${kv_license_text}")
file(WRITE ${kv_debian_dir}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: KvTaskRunner

Files: *
Copyright: ${kv_copyright_holder}
License: Expat
 ${kv_license_text}
")

add_custom_command(OUTPUT ${kv_debian_dir}/changelog.gz
    COMMAND ${KV_GZIP} -9nc ${kv_changelog} > ${kv_debian_dir}/changelog.gz
    DEPENDS ${kv_changelog}
    COMMENT "The Debian changelog")
add_custom_target(kvdebianchangelog ALL DEPENDS ${kv_debian_dir}/changelog.gz)

install(FILES ${kv_debian_dir}/copyright ${kv_debian_dir}/changelog.gz
    DESTINATION ${KV_INSTALL_DOCDIR} COMPONENT programs)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/kvtaskrunner.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME kvtaskrunner
    COMPONENT programs)
if(KV_INSTALL_PEER_PACKAGE)
    install(FILES ${kv_debian_dir}/copyright ${kv_debian_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kvtaskrunner-dev COMPONENT dev)
endif()
