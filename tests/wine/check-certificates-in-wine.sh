#!/usr/bin/env bash
# Checks fresh TLS identities of the local service host with Windows' own
# certificate check under Wine: every fresh one must be accepted, each one
# signed with a short ECDSA number refused for its signature (which shows
# that the check tells the two apart), and such a state folder accepted once
# it has been loaded again, as devhost does on its next start.
#
#   check-certificates-in-wine.sh <make_tls_identities> <wine_probe.exe> <prefix folder> <count>
#
# The identities are made in a throw-away folder; one Wine process checks
# them all. Prints "FAIL <what>" per wrong answer and one summary line.
set -euo pipefail

if [ "$#" -ne 4 ]; then
  echo "usage: $0 make_tls_identities wine_probe.exe prefix count" >&2
  exit 2
fi
maker=$1 probe=$2 prefix=$3 count=$4

source "$(dirname "$0")/wine-prefix.sh"
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d "${TMPDIR:-/tmp}/varnu-certificates.XXXXXX")
trap 'stop_wine; rm -rf "$work"' EXIT

"$maker" "$work/identities" "$count" >"$work/made.txt"
# The same list with the paths as a Windows program sees them (drive Z: is /).
awk -F'\t' -v OFS='\t' '{ for (i = 2; i <= 3; ++i) { gsub("/", "\\", $i); $i = "Z:" $i } print }' \
  "$work/made.txt" >"$work/list.txt"

use_wine_prefix "$prefix" win10
list_path="Z:${work//\//\\}\\list.txt"
# The certificates name the host as IP 127.0.0.1 and DNS localhost. Wine's
# SSL policy compares the server name with the DNS names only (127.0.0.1
# gives CERT_E_CN_NO_MATCH for every certificate), and the program checks
# the host name itself, so the policy is asked for localhost.
"$wine" "$probe" cert-check "$list_path" localhost >"$work/checked.txt" 2>"$work/wine-errors.txt" || {
  echo "FAIL wine_probe cert-check exited with $?: $(tail -c 2000 "$work/checked.txt" "$work/wine-errors.txt")"
  exit 1
}
tr -d '\r' <"$work/checked.txt" >"$work/answers.txt"

# Compares the probe's answer for each identity with what is expected of it.
awk -F'\t' '
  FNR == NR { names[++made] = $1; next }
  /^(accepted|refused) / {
    split($0, words, " ")
    name = words[2]; sub(/:$/, "", name)
    answer[name] = $0
  }
  END {
    failed = 0; accepted = 0; repaired = 0; refused = 0; reason = ""
    for (i = 1; i <= made; ++i) {
      name = names[i]; line = answer[name]
      if (line == "") {
        print "FAIL no answer of the probe for " name; failed = 1
      } else if (name ~ /^fresh-/) {
        if (line ~ /^accepted /) { ++accepted } else { print "FAIL a fresh identity was " line; failed = 1 }
      } else if (name ~ /^repaired-/) {
        if (line ~ /^accepted /) { ++repaired } else { print "FAIL a state folder loaded again was " line; failed = 1 }
      } else if (line !~ /^refused / || line !~ /CERT_TRUST_IS_NOT_SIGNATURE_VALID/) {
        print "FAIL a short signature was not refused for its signature (the premise does not hold): " line
        failed = 1
      } else {
        ++refused; reason = line
      }
    }
    printf "%d fresh identities accepted; %d signed with a short r or s refused (last: %s), and accepted once loaded again: %d\n",
      accepted, refused, reason, repaired
    exit failed
  }' "$work/made.txt" "$work/answers.txt"
