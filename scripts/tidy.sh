#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) with the compile commands of a configured build.
#
#   scripts/tidy.sh [-p BUILD_DIR] [-j JOBS] [--base REV]   the C/C++ files changed since the base
#   scripts/tidy.sh [-p BUILD_DIR] [-j JOBS] --all          every C/C++ file of the tree
#   scripts/tidy.sh [-p BUILD_DIR] [-j JOBS] FILE...        these files
#
# BUILD_DIR (default build/test, the normal build of scripts/test.sh) must have been configured
# and its generated headers made (building it does both). The base defaults to
# `git merge-base HEAD origin/main` (or main); when that is HEAD itself, or neither exists, the
# files of the last commit are checked. Uncommitted and untracked files count as changed. A
# header is checked through its own .cc, else through a source file that includes it. Source
# files the build does not compile (benchmarks of a build without them) are skipped and named.
# Exit status: 0 clean, 1 findings or a file clang-tidy could not compile, 2 usage.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build/test
jobs=6
base=""
all=0
files=()
while [ $# -gt 0 ]; do
  case $1 in
    -p) build=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --base) base=$2; shift 2 ;;
    --all) all=1; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "tidy.sh: unknown option $1" >&2; exit 2 ;;
    *) files+=("$1"); shift ;;
  esac
done
db=$build/compile_commands.json
if [ ! -f "$db" ]; then
  echo "tidy.sh: no $db; configure and build $build first" >&2
  exit 2
fi
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "tidy.sh: clang-tidy is not installed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

is_cxx() { [[ $1 =~ \.(c|cc|cpp|cxx|h|hh|hpp|inc)$ ]]; }
if [ "$all" = 1 ]; then
  mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.cxx')
elif [ ${#files[@]} -eq 0 ]; then
  if [ -z "$base" ]; then
    for ref in origin/main main; do
      if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
        base=$(git merge-base HEAD "$ref")
        break
      fi
    done
    if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
      base=$(git rev-parse -q --verify HEAD~1 || git hash-object -t tree /dev/null)
    fi
  fi
  mapfile -t files < <({ git diff --name-only --diff-filter=d "$base"
                         git ls-files --others --exclude-standard; } | sort -u)
  echo "tidy.sh: files changed since $(git rev-parse --short "$base" 2>/dev/null || echo "$base")"
fi

# Which translation units to run: sources as they are, headers through a source that includes
# them (its own .cc first).
mapfile -t compiled < <(python3 -c 'import json,sys
for e in json.load(open(sys.argv[1])): print(e["file"])' "$db" | sort -u)
declare -A in_db=()
for f in "${compiled[@]}"; do in_db[$f]=1; done
units=()
skipped=()
for f in "${files[@]}"; do
  is_cxx "$f" || continue
  [ -f "$f" ] || continue
  if [[ $f =~ \.(h|hh|hpp|inc)$ ]]; then
    unit=""
    stem=${f%.*}
    for ext in cc cpp cxx c; do
      if [ -n "${in_db[$root/$stem.$ext]:-}" ]; then unit=$stem.$ext; break; fi
    done
    if [ -z "$unit" ]; then
      while IFS= read -r user; do
        if [ -n "${in_db[$root/$user]:-}" ]; then unit=$user; break; fi
      done < <(git grep -l -F "#include \"$f\"" -- '*.c' '*.cc' '*.cpp' '*.cxx' || true)
    fi
    if [ -z "$unit" ]; then skipped+=("$f"); continue; fi
    units+=("$unit")
  elif [ -n "${in_db[$root/$f]:-}" ]; then
    units+=("$f")
  else
    skipped+=("$f")
  fi
done
if [ ${#skipped[@]} -gt 0 ]; then
  echo "tidy.sh: not compiled by $build, skipped: ${skipped[*]}"
fi
mapfile -t units < <(printf '%s\n' "${units[@]}" | sed '/^$/d' | sort -u)
if [ ${#units[@]} -eq 0 ]; then
  echo "tidy.sh: nothing to check"
  exit 0
fi

# Findings in our own headers count, those in generated and third-party headers do not.
dirs=$(git ls-files '*.h' '*.hh' '*.hpp' '*.inc' '*.cc' | cut -d/ -f1 | sort -u | paste -sd'|')
header_filter="^$root/($dirs)/"
# The compile commands may be GCC's: Clang ignores GCC-only warning options, and compiler
# warnings are the compiler's business here (the build treats them as errors already).
extra=(-extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-error)
echo "tidy.sh: ${#units[@]} files, $jobs jobs, $(basename "$tidy")"
# Only findings and their context reach the output (no per-file command lines and counts).
noise='^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^(\S*/)?clang-tidy(-[0-9]+)? .*-p='
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
set +e
if [ -n "$runner" ]; then
  regex="^$root/($(printf '%s\n' "${units[@]}" | sed 's/[.+]/\\&/g' | paste -sd'|'))\$"
  "$runner" -clang-tidy-binary "$tidy" -p "$build" -j "$jobs" -quiet \
    -header-filter="$header_filter" "${extra[@]}" "$regex" 2>&1 | grep -Ev "$noise"
  status=${PIPESTATUS[0]}
else
  printf '%s\n' "${units[@]}" |
    xargs -P "$jobs" -n 1 "$tidy" -p "$build" --quiet --header-filter="$header_filter" \
      "${extra[@]}" 2>&1 | grep -Ev "$noise"
  status=${PIPESTATUS[1]}
fi
set -e
if [ "$status" != 0 ]; then
  echo "tidy.sh: findings (see above)" >&2
  exit 1
fi
echo "tidy.sh: clean"
