#!/usr/bin/env bash
# Shows that scripts/check_house.sh catches what it is for: each case plants
# one fault in a scratch copy of the tree and expects a new fault line that
# names it (and exit code 1); a comment that only mentions the words must
# change nothing. scripts/test.sh runs it beside check_house.sh, before any
# build; it leaves the tree alone. The cases run side by side, each in its
# own copy (KSV_JOBS at once, default all cores).
# Usage: check_house_test.sh
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/base"
# The files check_house.sh reads: those git knows, or every file outside the
# build folders where there is no git.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | tar -c --null -T - --ignore-failed-read 2>/dev/null |
    tar -x -C "$scratch/base"
else
  find . -type f ! -path './build*' ! -path './.git/*' -print0 | tar -c --null -T - | tar -x -C "$scratch/base"
fi
bash "$scratch/base/scripts/check_house.sh" "$scratch/base" >"$scratch/base.out"
jobs=${KSV_JOBS:-$(nproc)}
cases=0

# case NAME EXPECTED-REGEX SHELL-COMMAND: the command runs in a fresh copy;
# EXPECTED-REGEX must match a line the base run did not print ("" for none:
# then the output must be the base run's). What a failed case says goes to
# case.N.failed, read in order at the end.
case_of() {
  local name=$1 expected=$2 plant=$3
  cases=$((cases + 1))
  local copy=$scratch/case.$cases
  (
    cp -r "$scratch/base" "$copy"
    (cd "$copy" && eval "$plant")
    out=$(bash "$copy/scripts/check_house.sh" "$copy")
    rc=$?
    new=$(comm -13 <(sed '$d' "$scratch/base.out" | sort) <(echo "$out" | sed '$d' | sort))
    if [ -z "$expected" ]; then
      if [ "$out" != "$(cat "$scratch/base.out")" ]; then
        echo "check_house_test: $name: the output changed:"
        echo "$new"
      fi
    elif [ "$rc" -ne 1 ] || ! grep -qE "$expected" <<<"$new"; then
      echo "check_house_test: $name: expected a new line matching '$expected' and code 1, got code $rc and:"
      echo "${new:-(no new line)}"
    fi >"$copy.failed"
    rm -rf "$copy"
  ) &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
}

planted=ksvlib/mesh/KSVPlanted.cpp
first_row=$(awk '/<!-- check_house: dispatch-points -->/ { on = 1; next }
                 on && /^\|/ { if (++rows == 3) { split($0, c, "`"); print c[2]; exit } }' docs/performance.md)

case_of "a target attribute in the library" "$planted:1: a target attribute outside" \
  "echo '__attribute__((target(\"avx2\"))) void Planted() {}' >$planted"
case_of "a target pragma in a test" "tests/planted_test.cpp:1: a target attribute outside" \
  "echo '#pragma GCC target(\"avx2\")' >tests/planted_test.cpp"
case_of "a target attribute spelled with underscores" "$planted:1: a target attribute outside" \
  "echo '__attribute__((__target__(\"avx2\"))) void Planted() {}' >$planted"
case_of "a target pragma as the _Pragma operator" "$planted:1: a target attribute outside" \
  "echo '#define PLANTED_WIDE _Pragma(\"GCC target(\\\"avx2\\\")\")' >$planted"
case_of "a target_version attribute" "$planted:1: a target attribute outside" \
  "echo '__attribute__((target_version(\"sve\"))) void Planted() {}' >$planted"
case_of "a target attribute in the standard's brackets with underscores" "$planted:1: a target attribute outside" \
  "echo '[[gnu::__target__(\"avx2\")]] void Planted() {}' >$planted"
case_of "an instruction-set flag in CMake" "CMakeLists.txt:[0-9]+: instruction-set flags in a build file that are not" \
  "echo 'target_compile_options(ksvlib PRIVATE -march=native)' >>CMakeLists.txt"
case_of "a build file's flags of no level" "CMakeLists.txt:[0-9]+: instruction-set flags in a build file that are not" \
  "echo 'set_source_files_properties(x.cpp PROPERTIES COMPILE_OPTIONS \"-mavx2\")' >>CMakeLists.txt"
case_of "a flag inside a generator expression" "CMakeLists.txt:[0-9]+: instruction-set flags in a build file that are not" \
  "echo 'target_compile_options(ksvlib PRIVATE \$<\$<CXX_COMPILER_ID:GNU>:-mavx2>)' >>CMakeLists.txt"
case_of "a pause outside the platform header" "$planted:1: a platform bit outside" \
  "echo 'inline void Spin() { _mm_pause(); }' >$planted"
case_of "the processor asked in the library" "$planted:1: asks the processor outside" \
  "echo 'bool Wide() { return __builtin_cpu_supports(\"avx2\"); }' >$planted"
case_of "the processor asked in a plug-in" "plugins/planted.cpp:1: asks the processor outside" \
  "echo 'unsigned long Caps() { return getauxval(AT_HWCAP); }' >plugins/planted.cpp"
case_of "a HWCAP bit without getauxval" "hosts/planted.cpp:1: asks the processor outside" \
  "echo 'bool Neon(unsigned long caps) { return (caps & HWCAP_ASIMD) != 0; }' >hosts/planted.cpp"
case_of "words in a comment" "" \
  "echo '// cpuid, target(\"avx2\"), ksvcpu::Road(ksvcpu::kAvx2) and __SSE2__ in words' >$planted"
case_of "a dispatch point the doc misses" "$planted:1: it asks the level for a road, but" \
  "echo 'bool Wide() { return ksvcpu::Road(ksvcpu::kAvx2); }' >$planted"
case_of "a dispatch row dropped" "ksvlib/$first_row:[0-9]+: it asks the level for a road, but" \
  "grep -vF '| \`$first_row\`' docs/performance.md >d && mv d docs/performance.md"
case_of "a row of a file that no longer asks" "names $first_row, which no longer belongs there" \
  "sed -i 's/ksvcpu::/ksvcpu_gone::/g' ksvlib/$first_row"
case_of "a compile-time twin the doc misses" "$planted:1: its code is chosen by the compiler's instruction set" \
  "printf '#if KSV_SSE2\n#endif\n' >$planted"
case_of "the compiler's instruction-set macro in the library" "$planted:1: an instruction-set macro of the compiler tested outside" \
  "printf '#if defined(__GNUC__) && defined(__AVX2__)\n#endif\n' >$planted"
case_of "the compiler's instruction-set macro in a plug-in" "plugins/planted.cpp:1: an instruction-set macro of the compiler tested outside" \
  "printf '#ifdef __x86_64__\n#endif\n' >plugins/planted.cpp"
case_of "a file the doc names that is not there" "not in the tree: the file or folder: \`tests/nowhere_test.cpp\`" \
  "echo 'See \`tests/nowhere_test.cpp\`.' >>docs/performance.md"
case_of "a test the doc names that is not there" "not in the tree: the test: \`Nowhere.AtAll\`" \
  "echo 'See \`Nowhere.AtAll\`.' >>docs/performance.md"
case_of "a name of code the doc gives that is gone" "no source or build file has: \`ksvcpu::NoSuchRoadAnywhere\`" \
  "echo 'See \`ksvcpu::NoSuchRoadAnywhere()\`.' >>docs/performance.md"
case_of "a name only the check and its test spell" "no source or build file has: \`PlantedOnlyInTheCheck\`" \
  "echo '# PlantedOnlyInTheCheck' | tee -a scripts/check_house.sh >>scripts/check_house_test.sh
   echo 'See \`PlantedOnlyInTheCheck\`.' >>docs/performance.md"
case_of "a member name ending in an underscore" "$planted:1: a name ending in an underscore in ksvlib/" \
  "echo 'class Planted { int count_ = 0; };' >$planted"
case_of "an underscore in a macro, a string, a comment or a function's name" "" \
  "printf '%s\\n' '#define PLANTED(A) do { int a_ = (A); \\' '    (void)a_; } while (0)' \
     'const char* planted = \"count_\"; /* count_ */' 'int Planted() { return nop_template_ (0); }' >$planted"

wait
failed=0
for i in $(seq "$cases"); do
  if [ -s "$scratch/case.$i.failed" ]; then
    cat "$scratch/case.$i.failed"
    failed=$((failed + 1))
  elif [ ! -f "$scratch/case.$i.failed" ]; then
    echo "check_house_test: case $i did not finish"
    failed=$((failed + 1))
  fi
done
if [ "$failed" -gt 0 ]; then
  echo "check_house_test: $failed of $cases cases failed"
  exit 1
fi
echo "check_house_test: $cases cases, each caught as expected"
