#!/usr/bin/env bash
# The mutation tool on a project of known mutants (tests/data/mutants-fixture), made a git tree
# of its own in a temporary folder: a main branch, and a change on top of it that alters five
# lines of src/limits/limits.cpp (one a comment, one a logging line) and one of its unit test.
#
#   tests/mutants/tool_test.sh list|run|interrupt TOOL FIXTURE
#
#   list       the mutants of the change and of a whole file, drawn and refused; no build
#   run        a run of the change: a mutant caught by the room's unit test, one by the whole
#              suite (which stops there, before a test that would hang on it), one timed out,
#              one that does not compile and one survivor, reported so
#   interrupt  runs stopped by SIGINT and by SIGTERM while a mutant's test hangs (a draw of one
#              mutant, so that nothing else runs before it)
#
# After each, the tree the tool was pointed at is as it was. run and interrupt need a private PID
# namespace (root on Linux) and exit 77 with the reason where none can be made.
set -euo pipefail
mode=$1
tool=$2
fixture=$3

# shellcheck source=../support/checks.sh
source "$(dirname "$0")/../support/checks.sh"
# shellcheck source=../support/namespace.sh
source "$(dirname "$0")/../support/namespace.sh"

[[ "$(uname -s)" == Linux ]] || skip "the tool runs tests in Linux namespaces"
command -v python3 >/dev/null || skip "python3 is missing"
if [[ "$mode" != list ]]; then
  reason=$(namespace_refusal mount pid) || skip "$reason"
fi

scratch=$(mktemp -d /tmp/vesk-mutation-tool-test.XXXXXX)
tool_pid=
# shellcheck disable=SC2317  # run by the trap
end_test() {
  if [[ -n "$tool_pid" ]]; then
    kill "$tool_pid" 2>/dev/null || true
    wait "$tool_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap end_test EXIT

commit() { git -c user.name=test -c user.email=test@example.invalid commit -qam "$1"; }

# make_repo DIR SED_SCRIPT [TEST_SED_SCRIPT]: the fixture as branch `change`, on top of a main
# branch where SED_SCRIPT undoes the change in src/limits/limits.cpp (and TEST_SED_SCRIPT in the
# room's unit test).
make_repo() {
  local test=tests/unit/limits/limits_test.cpp
  cp -R "$fixture" "$1"
  (
    cd "$1"
    git init -q -b main
    sed -i -e "$2" src/limits/limits.cpp
    sed -i -e "${3:-}" "$test"
    git add -A
    commit base
    git checkout -q -b change
    cp "$fixture/src/limits/limits.cpp" src/limits/limits.cpp
    cp "$fixture/$test" "$test"
    commit change
  )
}

# unchanged DIR: the tree holds the fixture's files, nothing more, and git sees no change.
unchanged() {
  check "$2: the tree is the fixture's" "" "$(diff -r -x .git -x build "$fixture" "$1" 2>&1)"
  check "$2: git sees no change" "" "$(git -C "$1" status --porcelain --untracked-files=all)"
}

change='s/length <= limit/length < limit/
s/at += 1/++at/
s/sizeof last/sizeof value/
/Said once/d
s/LOG.info(what)/LOG.info("noted")/'
line17='src/limits/limits.cpp:17: bool fits(unsigned length, unsigned limit) { return length <= limit; }'
line21='src/limits/limits.cpp:21: for (int at = from; at < to; at += 1) ++count;'
line26='src/limits/limits.cpp:26: if (create && mode == 0) return O_WRONLY | O_CREAT | O_NOFOLLOW;'
line37='src/limits/limits.cpp:37: if (value < 0) return Result<void>{"negative"};'
of_change="$line17 → bool fits(unsigned length, unsigned limit) { return true; return length <= limit; }
$line17 → bool fits(unsigned length, unsigned limit) { return length < limit; }
$line21 → for (int at = from; at <= to; at += 1) ++count;
$line21 → for (int at = from; at < to; at += 2) ++count;
$line21 → for (int at = from; at < to; at += 0) ++count;
src/limits/limits.cpp:32: std::memcpy(slot, &last, sizeof last); → {}"

repo=$scratch/repo
# The change touches a test's line too, one that would draw a mutant anywhere else.
make_repo "$repo" "$change" 's/steps(0, 0) == 0, "no step leads/steps(0, 0) == 0, "none lead/'
cd "$repo"

case $mode in
  list)
    check "the change touches a test's line" tests/unit/limits/limits_test.cpp \
      "$(git diff --name-only main -- tests)"
    # The test's line, the comment and the logging line of the change draw nothing, not even an
    # early return from the function they sit in.
    check "the change's mutants" "$of_change
6 mutants" "$("$tool" --list)"
    check "the same from an explicit base" "$of_change
6 mutants" "$("$tool" --list --base main)"
    check "nothing differs from the change itself" "0 mutants" "$("$tool" --list --base HEAD)"
    drawn=$("$tool" --list --sample 2 --seed 7)
    check "a draw says what it drew from" "2 of 6 mutants (seed 7)" "$(tail -n 1 <<<"$drawn")"
    check "a draw is made again by its seed" "$drawn" "$("$tool" --list --sample 2 --seed 7)"
    while IFS= read -r one; do
      grep -qxF -- "$one" <<<"$of_change" || check "a drawn mutant is one of the change's" "" "$one"
    done < <(head -n 2 <<<"$drawn")
    # Every operator on a whole file; nothing in a string, a template's brackets, a comment,
    # the logging line, or an empty function's body.
    check "every mutant of a whole file" "$line17 → bool fits(unsigned length, unsigned limit) { return true; return length <= limit; }
$line17 → bool fits(unsigned length, unsigned limit) { return length < limit; }
src/limits/limits.cpp:20: int count = 0; → int count = 1;
src/limits/limits.cpp:20: int count = 0; → int count = -1;
$line21 → for (int at = from; at <= to; at += 1) ++count;
$line21 → for (int at = from; at < to; at += 2) ++count;
$line21 → for (int at = from; at < to; at += 0) ++count;
$line26 → if (!(create && mode == 0)) return O_WRONLY | O_CREAT | O_NOFOLLOW;
$line26 → if (create || mode == 0) return O_WRONLY | O_CREAT | O_NOFOLLOW;
$line26 → if (create && mode != 0) return O_WRONLY | O_CREAT | O_NOFOLLOW;
$line26 → if (create && mode == 1) return O_WRONLY | O_CREAT | O_NOFOLLOW;
$line26 → if (create && mode == -1) return O_WRONLY | O_CREAT | O_NOFOLLOW;
$line26 → if (create && mode == 0) return O_CREAT | O_NOFOLLOW;
$line26 → if (create && mode == 0) return O_WRONLY | O_NOFOLLOW;
$line26 → if (create && mode == 0) return O_WRONLY | O_CREAT;
src/limits/limits.cpp:32: std::memcpy(slot, &last, sizeof last); → {}
src/limits/limits.cpp:36: Result<void> check(int value) { → Result<void> check(int value) { return {};
$line37 → if (!(value < 0)) return Result<void>{\"negative\"};
$line37 → if (value <= 0) return Result<void>{\"negative\"};
$line37 → if (value < 1) return Result<void>{\"negative\"};
$line37 → if (value < -1) return Result<void>{\"negative\"};
src/limits/limits.cpp:41: void note(const char* what) { → void note(const char* what) { return;
22 mutants" "$("$tool" --list --path src/limits/limits.cpp)"
    set +e
    refused=$("$tool" --list --path tests/unit/limits/limits_test.cpp 2>&1)
    status=$?
    set -e
    check "a test is never mutated" "2 scripts/mutants: tests/unit/limits/limits_test.cpp: only C and C++ sources outside tests/ are mutated" "$status $refused"
    unchanged "$repo" "listing"
    ;;

  run)
    out=$("$tool" --timeout 10 2>"$scratch/progress")
    check "the survivor, then the totals" "$line17 → bool fits(unsigned length, unsigned limit) { return length < limit; }
planted: 6
caught: 4 (1 timed out)
survived: 1
did not compile: 1" "$(sed '$d' <<<"$out")"
    check "the minutes taken" "minutes: " "$(tail -n 1 <<<"$out" | cut -c1-9)"
    check "what became of each" "caught by limits_unit_tests
survived
caught by limits_unit_tests
caught by the whole suite
timed out in the whole suite after 10 s
did not compile" "$(sed -n 's/^      \([a-z].*\) (building .*/\1/p' "$scratch/progress")"
    unchanged "$repo" "after a run"
    ;;

  interrupt)
    # The one mutant drawn never ends its loop, in the whole suite's test.
    hangs=(--sample 1 --seed 5)
    check "the mutant drawn" "$line21 → for (int at = from; at < to; at += 0) ++count;" \
      "$("$tool" --list "${hangs[@]}" | head -n 1)"
    # hanging: whether a test of the tool's copy still runs.
    hanging() {
      [[ -n "$(find /proc -mindepth 2 -maxdepth 2 -name exe \
        -lname "$repo/build/mutants/*/whole_tests" -print -quit 2>/dev/null)" ]]
    }
    for signal in INT TERM; do
      "$tool" --timeout 600 "${hangs[@]}" >"$scratch/out" 2>"$scratch/progress" &
      tool_pid=$!
      for _ in $(seq 1200); do
        hanging && break
        sleep 0.05
      done
      check "SIG$signal: the mutant's test hangs" yes "$(hanging && echo yes || echo no)"
      kill -"$signal" "$tool_pid"
      set +e
      wait "$tool_pid"
      status=$?
      set -e
      tool_pid=
      check "SIG$signal: the tool ends as the signal asks" "$((128 + $(kill -l "$signal")))" \
        "$status"
      check "SIG$signal: and says so" \
        "scripts/mutants: interrupted after 0 of 1 mutants; the copy holds no mutant" \
        "$(tail -n 1 "$scratch/progress")"
      for _ in $(seq 200); do
        hanging || break
        sleep 0.05
      done
      check "SIG$signal: the hanging test is gone" no "$(hanging && echo yes || echo no)"
      check "SIG$signal: the copy holds no mutant" "" \
        "$(cmp src/limits/limits.cpp build/mutants/tree/src/limits/limits.cpp 2>&1)"
      unchanged "$repo" "SIG$signal"
    done
    ;;
esac
finish
