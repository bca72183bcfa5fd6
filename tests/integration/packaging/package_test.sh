#!/usr/bin/env bash
# The install tree holds every file in its place, the manual pages describe every option
# --help shows, and the Debian package installs, runs and goes away again (as root).
set -uo pipefail
build=$1
passes=0
failures=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
        passes=$((passes + 1))
    else
        echo "FAILED: $what"
        failures=$((failures + 1))
    fi
}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# ---- the install tree ----
DESTDIR=$stage/root cmake --install "$build" --prefix /usr >"$stage/install.log" || {
    cat "$stage/install.log"
    exit 1
}
root=$stage/root
for file in usr/bin/zephrane-server usr/bin/zephrane-client \
    usr/share/man/man1/zephrane-server.1.gz usr/share/man/man1/zephrane-client.1.gz \
    usr/share/bash-completion/completions/zephrane-server usr/share/zsh/vendor-completions/_zephrane-server \
    usr/share/fish/vendor_completions.d/zephrane-server.fish etc/pam.d/zephrane \
    usr/lib/systemd/system/zephrane.service usr/lib/systemd/user/zephrane.service \
    usr/share/doc/zephrane/README.md usr/share/doc/zephrane/operations.md \
    usr/share/doc/zephrane/examples/zephrane-auth.service.example; do
    check "installs /$file" test -s "$root/$file"
done
outside=$(cd "$root" && find . -type f | grep -vE '^\./(usr/(bin|share|lib/systemd)|etc/pam\.d)/')
check "no file outside the usual places ($outside)" test -z "$outside"
check "the completion script is the server's own" \
    cmp -s "$root/usr/share/bash-completion/completions/zephrane-server" <("$build/bin/zephrane-server" --completions bash)
check "the PAM service includes the system's stacks" grep -qx '@include common-auth' "$root/etc/pam.d/zephrane"

# ---- manual pages: every option of every --help, and troff reads them without a warning ----
render() { zcat "$1" | groff -man -Tascii -P-cbou -rLL=1000n 2>&1; }
options_of() { grep -oE -- '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' | grep -oE -- '--?[A-Za-z][A-Za-z0-9-]*' | sort -u; }
subcommands_of() { sed -n '/^Subcommands:/,$p' | grep -oE '^  [a-z][a-z-]*' | tr -d ' '; }
covers_help() {  # covers_help MANPAGE HELP_TEXT
    local missing=""
    for option in $(printf '%s\n' "$2" | options_of); do
        grep -qe "$option" <<<"$1" || missing="$missing $option"
    done
    [ -z "$missing" ] || echo "  missing:$missing"
    [ -z "$missing" ]
}
server_page=$(render "$root/usr/share/man/man1/zephrane-server.1.gz")
check "zephrane-server(1) lists every option of --help" covers_help "$server_page" "$("$build/bin/zephrane-server" --help)"
client_page=$(render "$root/usr/share/man/man1/zephrane-client.1.gz")
client=$build/bin/zephrane-client
client_help=$("$client" --help)
for command in $(subcommands_of <<<"$client_help"); do
    command_help=$("$client" "$command" --help)
    client_help+=$'\n'$command_help
    for action in $(subcommands_of <<<"$command_help"); do
        client_help+=$'\n'$("$client" "$command" "$action" --help)
        check "zephrane-client(1) describes $command $action" grep -q "$command $action" <<<"$client_page"
    done
done
check "zephrane-client(1) lists every option of every --help" covers_help "$client_page" "$client_help"
for page in "$root"/usr/share/man/man1/*.gz; do
    check "troff reads $(basename "$page") without a warning" \
        test -z "$(zcat "$page" | groff -man -Tascii -ww -z 2>&1)"
done

# ---- the Debian package ----
if [ "$(id -u)" -ne 0 ]; then
    echo "$passes passed, $failures failed; the package checks need root: skipped"
    [ "$failures" -eq 0 ] && exit 77 || exit 1
fi
if dpkg -s zephrane >/dev/null 2>&1; then
    echo "FAILED: a zephrane package is installed already; not replacing it"
    exit 1
fi
if ! cpack --config "$build/CPackConfig.cmake" -B "$stage/package" >"$stage/cpack.log" 2>&1; then
    cat "$stage/cpack.log"
    exit 1
fi
deb=$(ls "$stage"/package/zephrane_*.deb)
check "the package depends on a compositor and the clipboard tools" \
    bash -c "dpkg-deb -f '$deb' Depends | grep -q 'sway | cage' && dpkg-deb -f '$deb' Depends | grep -q wl-clipboard"
check "the package depends on the libraries the server links" bash -c "dpkg-deb -f '$deb' Depends | grep -q libavcodec"
check "dpkg -i installs it" dpkg -i "$deb"
check "the installed server runs" test "$(/usr/bin/zephrane-server --version)" = "zephrane-server 0.6.1"
check "the installed client runs" test "$(/usr/bin/zephrane-client --version)" = "0.6.1"
check "the service account exists" id -u zephrane
check "dpkg -r removes it" dpkg -r zephrane
check "the programs are gone" test ! -e /usr/bin/zephrane-server -a ! -e /usr/bin/zephrane-client
check "dpkg -P purges its configuration" dpkg -P zephrane
check "nothing of the package is left" bash -c "! dpkg -s zephrane >/dev/null 2>&1 && test ! -e /etc/pam.d/zephrane"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
