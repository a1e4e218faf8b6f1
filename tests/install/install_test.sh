#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the tree, drives the generated bash
# completion as bash itself would, and inspects the Debian packages CPack makes.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/vyn bin/vyn-emulator share/man/man1/vyn.1 share/man/man1/vyn-run.1 \
  share/man/man1/vyn-sl-validate.1 share/man/man1/vyn-docs-serve.1 \
  share/bash-completion/completions/vyn share/zsh/vendor-completions/_vyn \
  share/fish/vendor_completions.d/vyn.fish share/doc/vyn/copyright; do
  [[ -e $prefix/$f ]] || fail "missing $f"
done
"$prefix/bin/vyn" version --no-input | grep -q "vyn Cloud CLI - " || fail "installed vyn does not run"
MANPATH=$prefix/share/man man -w vyn-run >/dev/null || fail "man -w vyn-run"

# Completion: the words typed so far and the cursor word, as bash hands them to the function.
complete_line() {
  bash --norc -i -c '
    source "$1"
    read -ra COMP_WORDS <<< "$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$2 COMP_POINT=${#2}
    _vyn
    printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/vyn" "$1" 2>/dev/null
}
expect() {
  local got
  got=$(complete_line "$1" | sort | tr '\n' ' ')
  [[ $got == "$2" ]] || fail "completion of '$1': got '$got', want '$2'"
}
expect "vyn ru" "run run-operation "
expect "vyn run --sel" "--select --selector "
expect "vyn build --resource-type " "all analysis default exposure metric model saved_query seed semantic_model snapshot source test "
expect "vyn sqlfluff lint --templater " "jinja placeholder python raw vyn "
expect "vyn --log-level=w" "--log-level=warning "
expect "vyn ls --output n" "name "
# Free-text values fall back to file names.
mkdir -p "$tmp/cwd/models" && touch "$tmp/cwd/models/trips.sql"
got=$(cd "$tmp/cwd" && complete_line "vyn run --select models/t")
[[ $got == "models/trips.sql" ]] || fail "file completion for --select: got '$got'"

# Debian packages: names, metadata and contents.
(cd "$build" && cpack -G DEB -B "$tmp/packages" >/dev/null) || fail "cpack"
deb=$(ls "$tmp"/packages/vyn_*_amd64.deb)
emu=$(ls "$tmp"/packages/vyn-emulator_*_amd64.deb)
info=$(dpkg-deb --info "$deb")
for field in "Package: vyn" "Depends: .*libc6" "Depends: .*libcurl" "Description: command-line client for vyn Cloud"; do
  grep -Eq "$field" <<< "$info" || fail "package info lacks '$field'"
done
contents=$(dpkg-deb --contents "$deb")
for f in ./usr/bin/vyn ./usr/share/man/man1/vyn-run.1 ./usr/share/bash-completion/completions/vyn \
  ./usr/share/doc/vyn/copyright; do
  grep -q " $f\$\| $f " <<< "$contents" || fail "package lacks $f"
done
grep -q "./usr/bin/vyn-emulator" <<< "$(dpkg-deb --contents "$emu")" || fail "emulator package lacks its binary"
if grep -q "vyn-emulator" <<< "$contents"; then fail "vyn package carries the emulator"; fi
echo "install checks passed"
