#!/usr/bin/env bash
# Makes the per-user Windows installer (scripts/windows-installer.nsi) of a
# staging folder: the program's files as the zip holds them, with
# assets/.env.release naming the default service host. Called by
# scripts/package-windows.sh; the Wine tier calls it for installers of other
# versions of the same files.
#
#   bash scripts/make-windows-installer.sh <staging folder> <version> <setup.exe> <work folder>
set -euo pipefail
cd "$(dirname "$0")/.."

stage=$(realpath "${1:?usage: make-windows-installer.sh <stage> <version> <setup.exe> <work folder>}")
version=${2:?version}
setup=$(realpath -m "${3:?setup.exe}")
work=${4:?work folder}
mkdir -p "$work" "$(dirname "$setup")"

host=$(sed -n 's/^VARNU_HOST=//p' "$stage/assets/.env.release" | tail -n 1 | tr -d '\r')
files() { (cd "$stage" && find . -type f | sed 's|^\./||' | sort); }
folders() { (cd "$stage" && find . -mindepth 1 -type d | sed 's|^\./||' | sort -r); }

# The uninstaller removes exactly the files the installer put there.
files_nsh="$work/installed-files.nsh"
{
    files | while read -r file; do
        printf 'Delete "$INSTDIR\\%s"\n' "${file//\//\\}"
    done
    folders | while read -r dir; do
        printf 'RMDir "$INSTDIR\\%s"\n' "${dir//\//\\}"
    done
} >"$files_nsh"
# The same list as text, installed beside the program: the next version's
# installer removes these files before it installs its own, so nothing
# this version shipped and that one does not stays behind.
files_txt="$work/installed-files.txt"
{
    files | while read -r file; do
        printf '%s\r\n' "${file//\//\\}"
    done
    folders | while read -r dir; do
        printf '%s\\\r\n' "${dir//\//\\}"
    done
} >"$files_txt"
size_kb=$(( ($(du -sb "$stage" | cut -f1) + 1023) / 1024 ))
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup" \
    -DDEFAULT_HOST="$host" -DFILES_NSH="$(realpath "$files_nsh")" -DFILES_TXT="$(realpath "$files_txt")" \
    -DICON="$(realpath assets/varnu.ico)" -DSIZE_KB="$size_kb" scripts/windows-installer.nsi
