#!/usr/bin/env bash
# The installed tree and the packages, as their users get them (ctest label "package"; see
# tests/package/CMakeLists.txt). Each mode checks one way in and fails with a message:
#   package-test.sh install BUILD PREFIX BINDIR RUNNERDIR DOCDIR MANDIR LAUNCHER...
#       cmake --install into PREFIX (made afresh); the programs where the layout puts them, with
#       their manual pages, and every installed file under PREFIX
#   package-test.sh demo PREFIX BINDIR DEMO WORK
#       the installed KvPeer, in a copy of the installed tree moved elsewhere, runs the demo
#   package-test.sh peer-cpp PREFIX SOURCE WORK CXX
#       examples/peer-cpp built with find_package against PREFIX, run on the demo
#   package-test.sh deb BUILD WORK BINDIR RUNNERDIR DOCDIR MANDIR DEMO LAUNCHER...
#       the Debian packages: what they hold and depend on; lintian finds no error or warning in
#       them; installed into a scratch root, whose KvPeer runs the demo and whose manual pages
#       man reads, and removed from it again, leaving nothing
#   package-test.sh zip BUILD WORK TASK OBJDUMP EMULATOR...
#       the Windows zip: what it holds, that its programs import no DLL that Windows lacks, and
#       a run of a profile whose tasks are the program TASK, from the zip unpacked into a fresh
#       folder, by EMULATOR (Wine)
set -euo pipefail

fail() {
    echo "package-test: $*" >&2
    exit 1
}

# expect_line FILE TEXT: FILE holds the line TEXT.
expect_line() {
    grep -qxF -- "$2" "$1" || { cat "$1" >&2; fail "no line '$2' in $1"; }
}

expect_program() {
    [ -f "$1" ] && [ -x "$1" ] || fail "no program $1"
}

# expect_man_page FILE PROGRAM: FILE is PROGRAM's manual page, gzipped, which man reads without
# a complaint and whose NAME and SYNOPSIS name PROGRAM.
expect_man_page() {
    [ -f "$1" ] || fail "no manual page $1"
    gzip -t "$1" || fail "$1 is not gzipped"
    local text
    text="$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$1" 2>"$1.warnings")" ||
        fail "man cannot read $1"
    [ ! -s "$1.warnings" ] || { cat "$1.warnings" >&2; fail "man warns about $1"; }
    rm -f "$1.warnings"
    grep -qE "^ +$2 +- " <<<"$text" || fail "the NAME of $1 is not $2's"
    grep -qE "^ +$2 .*(PROFILE|OPTION)" <<<"$text" || fail "no SYNOPSIS of $2 in $1"
}

# The demo's profile in a fresh folder, its output folder empty.
fresh_demo() {
    rm -rf "$2"
    cp -r "$1" "$2"
    rm -rf "$2/out"
    mkdir "$2/out"
}

# The demo's run: exit code 1 (the style check fails) and an output file per task. A code of 1,
# not a failure stage, also says that the runner found its wait tool.
expect_demo_run() {
    local code=$1 folder=$2
    [ "$code" -eq 1 ] || fail "the demo ended with exit code $code, not 1"
    for id in fetch compile unit-tests style docs; do
        [ -s "$folder/out/$id.log" ] || fail "no output of task $id in $folder/out"
    done
}

# run_in FOLDER OUT PROGRAM ARGUMENT...: runs the program in FOLDER, its standard output into
# OUT, its standard error into OUT.err, shows both and sets code to its exit code.
run_in() {
    local folder=$1 out=$2
    shift 2
    set +e
    (cd "$folder" && "$@" >"$out" 2>"$out.err")
    code=$?
    set -e
    cat "$out" "$out.err"
}

mode=$1
shift
case "$mode" in
    install)
        build=$1 prefix=$2 bindir=$3 runnerdir=$4 docdir=$5 mandir=$6
        shift 6
        rm -rf "$prefix"
        cmake --install "$build" --prefix "$prefix" >/dev/null
        expect_program "$prefix/$bindir/KvPeer"
        for launcher in "$@"; do expect_program "$prefix/$bindir/$launcher"; done
        expect_program "$prefix/$runnerdir/KvTaskRunner"
        expect_program "$prefix/$runnerdir/KvTestWait.exe"
        for program in KvPeer KvTaskRunner "$@"; do
            expect_man_page "$prefix/$mandir/man1/$program.1.gz" "$program"
        done
        for file in README.md copyright changelog.gz; do
            [ -f "$prefix/$docdir/$file" ] || fail "no $file in $prefix/$docdir"
        done
        manifest="$build/install_manifest.txt"
        [ -s "$manifest" ] || fail "no $manifest"
        if grep -v "^$prefix/" "$manifest"; then fail "files installed outside $prefix"; fi
        ;;
    demo)
        prefix=$1 bindir=$2 demo=$3 work=$4
        rm -rf "$work"
        mkdir -p "$work"
        # Nothing of the tree may name where it was installed.
        cp -a "$prefix" "$work/moved"
        rm -rf "$prefix.away"
        mv "$prefix" "$prefix.away"
        fresh_demo "$demo" "$work/demo"
        run_in "$work/demo" "$work/stdout" "$work/moved/$bindir/KvPeer" KvProfile.xml
        mv "$prefix.away" "$prefix"
        expect_demo_run "$code" "$work/demo"
        grep -q '^Summary: 5 tasks reported, 1 failed, ' "$work/stdout" || fail "no summary line"
        ;;
    peer-cpp)
        prefix=$1 source=$2 work=$3 cxx=$4
        rm -rf "$work"
        mkdir -p "$work"
        # Warnings are errors: the installed headers must build cleanly in a user's project.
        cmake -S "$source" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
            -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
            >"$work/configure.log" 2>&1 ||
            { cat "$work/configure.log" >&2; fail "examples/peer-cpp does not configure"; }
        cmake --build "$work/build" >"$work/build.log" 2>&1 ||
            { cat "$work/build.log" >&2; fail "examples/peer-cpp does not build"; }
        fresh_demo "$source/../demo" "$work/demo"
        run_in "$work/demo" "$work/stdout" "$work/build/kv_peer_cpp" KvProfile.xml
        expect_demo_run "$code" "$work/demo"
        for report in "fetch exit 0" "unit-tests exit 0" "style exit 1" "docs exit 0"; do
            grep -qE "^kv_peer_cpp: report $report( \(last\))?$" "$work/stdout" ||
                fail "no report '$report'"
        done
        [ "$(grep -c '^kv_peer_cpp: report ' "$work/stdout")" -eq 5 ] || fail "not 5 reports"
        [ "$(grep -c ' (last)$' "$work/stdout")" -eq 1 ] || fail "not one report marked last"
        # The summary went through the runner, as the last block of text.
        expect_line "$work/stdout" "kv_peer_cpp: 5 reports, 1 failed"
        ;;
    deb)
        build=$1 work=$2 bindir=$3 runnerdir=$4 docdir=$5 mandir=$6 demo=$7
        shift 7
        rm -rf "$work"
        mkdir -p "$work"
        (cd "$build" && cpack -G DEB -B "$work/packages") >"$work/cpack.log" 2>&1 ||
            { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
        programs=("$work"/packages/kvtaskrunner_*.deb)
        dev=("$work"/packages/kvtaskrunner-dev_*.deb)
        [ ${#programs[@]} -eq 1 ] && [ -f "${programs[0]}" ] || fail "not one kvtaskrunner package"
        [ ${#dev[@]} -eq 1 ] && [ -f "${dev[0]}" ] || fail "not one kvtaskrunner-dev package"

        dpkg-deb -c "${programs[0]}" | awk '{print $6}' >"$work/programs.list"
        dpkg-deb -c "${dev[0]}" | awk '{print $6}' >"$work/dev.list"
        for file in "$bindir/KvPeer" "$runnerdir/KvTaskRunner" "$runnerdir/KvTestWait.exe" \
            "$docdir/README.md" "$docdir/copyright" "$docdir/changelog.gz" \
            "$mandir/man1/KvPeer.1.gz" "$mandir/man1/KvTaskRunner.1.gz"; do
            expect_line "$work/programs.list" "./usr/$file"
        done
        for launcher in "$@"; do
            expect_line "$work/programs.list" "./usr/$bindir/$launcher"
            expect_line "$work/programs.list" "./usr/$mandir/man1/$launcher.1.gz"
        done
        expect_line "$work/dev.list" "./usr/include/kvtaskrunner/peer/Peer.h"
        expect_line "$work/dev.list" "./usr/share/doc/kvtaskrunner-dev/copyright"
        expect_line "$work/dev.list" "./usr/share/doc/kvtaskrunner-dev/changelog.gz"
        grep -qE '^\./usr/lib/(.*/)?cmake/KvTaskRunner/KvTaskRunnerConfigVersion\.cmake$' \
            "$work/dev.list" || fail "no KvTaskRunnerConfigVersion.cmake in the dev package"
        if cat "$work/programs.list" "$work/dev.list" | grep -vxF './' | grep -v '^\./usr/'; then
            fail "files outside /usr"
        fi
        # The Boost library the programs link, found by dpkg-shlibdeps; the dev package with
        # the programs of its own version, whose runner its CMake package names.
        depends="$(dpkg-deb -f "${programs[0]}" Depends)"
        [[ "$depends" == *libboost-filesystem1.81.0* ]] || fail "Depends lacks Boost.Filesystem: $depends"
        version="$(dpkg-deb -f "${programs[0]}" Version)"
        [[ "$(dpkg-deb -f "${dev[0]}" Depends)" == *"kvtaskrunner (= $version)"* ]] ||
            fail "kvtaskrunner-dev does not depend on kvtaskrunner (= $version)"

        # Debian's own check of the packages: no error and no warning, the overrides in the
        # package (each with its reason) being the only tags let through.
        lintian --fail-on error,warning --tag-display-limit 0 "${programs[0]}" "${dev[0]}" \
            >"$work/lintian.log" 2>&1 ||
            { cat "$work/lintian.log" >&2; fail "lintian finds errors or warnings in the packages"; }
        cat "$work/lintian.log"

        # The scratch root's database starts as this machine's, so that the packages'
        # dependencies are checked against what is installed here.
        root="$work/root" admin="$work/admin"
        mkdir -p "$root" "$admin/info" "$admin/updates" "$admin/triggers"
        cp /var/lib/dpkg/status "$admin/status"
        touch "$admin/available"
        scratch_dpkg() {
            dpkg --instdir="$root" --admindir="$admin" --force-not-root \
                --force-script-chrootless "$@" >"$work/dpkg.log" 2>&1 ||
                { grep -v 'files list file for package' "$work/dpkg.log" >&2; fail "dpkg $* failed"; }
        }
        scratch_dpkg -i "${programs[0]}" "${dev[0]}"
        expect_program "$root/usr/$bindir/KvPeer"
        for program in KvPeer KvTaskRunner "$@"; do
            expect_man_page "$root/usr/$mandir/man1/$program.1.gz" "$program"
        done
        fresh_demo "$demo" "$work/demo"
        run_in "$work/demo" "$work/stdout" "$root/usr/$bindir/KvPeer" KvProfile.xml
        expect_demo_run "$code" "$work/demo"
        scratch_dpkg -r kvtaskrunner-dev kvtaskrunner
        [ -z "$(ls -A "$root")" ] || { find "$root" >&2; fail "files left after removal"; }
        ;;
    zip)
        build=$1 work=$2 task=$3 objdump=$4
        shift 4
        rm -rf "$work"
        mkdir -p "$work/fresh" "$work/run/tools" "$work/run/out"
        (cd "$build" && cpack -G ZIP -B "$work/packages") >"$work/cpack.log" 2>&1 ||
            { cat "$work/cpack.log" >&2; fail "cpack -G ZIP failed"; }
        zips=("$work"/packages/kvtaskrunner-*-win32.zip)
        [ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || fail "not one zip"
        (cd "$work/fresh" && cmake -E tar xf "${zips[0]}")
        folder="$work/fresh/$(basename "${zips[0]}" .zip)"
        [ -d "$folder" ] || fail "the zip has no folder $(basename "$folder")"
        (cd "$folder" && find . -type f | sort) >"$work/zip.list"
        printf './%s\n' KvPeer.exe KvTaskRunner.exe KvTestWait.exe README.md >"$work/expected.list"
        diff "$work/expected.list" "$work/zip.list" || fail "the zip holds other files"

        # A DLL a program needs is one of Windows' own, or lies beside it.
        system_dlls=" advapi32.dll bcrypt.dll kernel32.dll msvcrt.dll mswsock.dll ntdll.dll ole32.dll shell32.dll user32.dll ws2_32.dll "
        for exe in "$folder"/*.exe; do
            "$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' >"$work/imports"
            [ -s "$work/imports" ] || fail "no imports read from $exe"
            while read -r dll; do
                lower="${dll,,}"
                [[ "$system_dlls" == *" $lower "* ]] || [ -f "$folder/$dll" ] ||
                    fail "$(basename "$exe") needs $dll, which Windows lacks and the zip does not hold"
            done <"$work/imports"
        done

        cp "$task" "$work/run/tools/task.exe"
        cat >"$work/run/KvProfile.xml" <<'XML'
<BuildSet>
  <Environments><Environment><Tools>
    <Tool Name="task" Path="tools/task.exe"/>
  </Tools></Environment></Environments>
  <Project StdoutFilenameSuffix=".log" OutputDir="out" WorkingDir=".">
    <Task Tool="task" Params="--out=first --exit=0" Caption="Passes" Id="first"/>
    <Task Tool="task" Params="--out=second --exit=3" Caption="Fails" Id="second"/>
    <Task Tool="task" Params="--out=third --exit=0" Caption="Passes too" Id="third"/>
  </Project>
</BuildSet>
XML
        run_in "$work/run" "$work/stdout" "$@" "$folder/KvPeer.exe" KvProfile.xml
        # 1: one task failed; not a failure stage, so the runner found its wait tool too.
        [ "$code" -eq 1 ] || fail "the run ended with exit code $code, not 1"
        grep -q '^Summary: 3 tasks reported, 1 failed, ' "$work/stdout" || fail "no summary line"
        for id in first second third; do
            [ "$(cat "$work/run/out/$id.log")" = "$id" ] || fail "no output of task $id"
        done
        ;;
    *)
        fail "unknown mode $mode"
        ;;
esac
