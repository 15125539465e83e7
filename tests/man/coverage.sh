#!/usr/bin/env bash
# The manual pages keep up with the program: vesk-service(8) names every setting in the first
# column of the README's Settings table, and vesk-ctl(1) every option and command that the built
# vesk-ctl --help prints.
#
#   tests/man/coverage.sh README SERVICE_PAGE CTL_PAGE CTL_BINARY
set -euo pipefail
readme=$1
service_page=$2
ctl_page=$3
ctl=$4

# The page's words as a reader sees them: font changes, the non-breaking and zero-width marks
# dropped, escaped minus signs and quotes as plain characters.
page_text() {
  sed -e 's/\\f[BIRP]//g' -e 's/\\%//g' -e 's/\\&//g' -e 's/\\-/-/g' -e 's/\\(dq/"/g' "$1"
}

failed=0
# Checks that each of the words after the page's name appears in it as a whole word.
require_words() {
  local page=$1 text word
  shift
  text=$(page_text "$page")
  for word in "$@"; do
    if ! grep -qw -e "$word" <<<"$text"; then
      echo "FAILED: $(basename "$page") does not name $word"
      failed=1
    fi
  done
}

# The backquoted names in the first column of the table under "## Settings".
settings=$(awk '/^## /{inside = ($0 == "## Settings")} inside' "$readme" |
  sed -n 's/^| `\([^`]*\)` |.*/\1/p')
if [[ -z "$settings" ]]; then
  echo "FAILED: no settings table found in $readme"
  exit 1
fi
echo "settings in $(basename "$readme"):" $settings
# shellcheck disable=SC2086  # one name a word
require_words "$service_page" $settings

if ! help=$(env -i PATH=/usr/bin:/bin "$ctl" --help); then
  echo "FAILED: $ctl --help did not exit 0"
  exit 1
fi
# The usage lines, up to the first empty line, give the commands and every option; the rest of
# the text may name more options.
usage=$(sed '/^$/q' <<<"$help" | sed -e 's/^usage://' -e 's/[][|]/ /g')
words=$(
  for token in $usage; do
    case "$token" in
      vesk-ctl) ;;
      -[a-z] | --[a-z]* | [a-z]*) echo "$token" ;;
    esac
  done
  grep -o -e '--[a-z][a-z-]*' <<<"$help" || true
)
words=$(sort -u <<<"$words")
if [[ -z "$words" ]]; then
  echo "FAILED: no options or commands found in vesk-ctl --help"
  exit 1
fi
echo "options and commands in vesk-ctl --help:" $words
# shellcheck disable=SC2086  # one name a word
require_words "$ctl_page" $words

exit "$failed"
