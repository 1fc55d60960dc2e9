#!/usr/bin/env bash
# The house rules of the fast roads that a reader of the tree can check, run
# before any build so that CI stops early (docs/performance.md explains them):
#   1. target attributes are spelled only in ksvlib/foundation/KSVPlatform.h
#      (target("..."), __target__("..."), target_clones, #pragma GCC target,
#      _Pragma("GCC target(...)"), gnu::target), as are the other platform
#      bits (the pause hint, __float128), and a build file gives a source
#      instruction-set flags (-mavx ..., also inside a generator expression
#      such as $<$<CONFIG:Release>:-mavx2>) only as exactly one level's
#      features there;
#   2. only ksvlib/foundation/KSVCpu.* asks the processor what it has
#      (__builtin_cpu_*, cpuid, xgetbv, getauxval and the HWCAP bits);
#   3. docs/performance.md's table of dispatch points names exactly the files
#      that ask the level for a road: every file of ksvlib/, plugins/ or
#      hosts/ that names ksvcpu::Road, AtLeast, Current or a Has... query, or
#      opens the ksvcpu namespace to itself (KSVCpu.* aside);
#   4. its table of compile-time twins names exactly the files whose code
#      the preprocessor chooses by instruction set: an #if, #ifdef or #elif
#      on KSV_SSE2 or KSV_AVX_BUILD (or the compiler's own __SSE2__ and the
#      like, which rule 7 refuses), or on KSV_X86_TARGETS in a file that
#      asks no level itself (KSVCpu.* and KSVPlatform.h aside). The plain
#      build (KSV_NO_SIMD) and the aarch64 build compile their other side.
#   5. every file, folder, test and name of code docs/performance.md gives
#      in backticks is in the tree;
#   6. no name in ksvlib/ ends in an underscore (docs/conventions.md: a
#      class's private state is m_camelCase, name_ is not used).
#   7. only ksvlib/foundation/KSVPlatform.h and KSVCpu.* test the
#      compiler's instruction-set macros (__SSE2__, __AVX2__, __x86_64__,
#      __aarch64__ and the like) in ksvlib/, plugins/ and hosts/: the rest
#      asks the platform header's KSV_SSE2, KSV_AVX_BUILD and
#      KSV_X86_TARGETS, which the plain build turns off.
# Comments (from // to the end of the line) are not read. Each fault is
# printed as file:line and what is wrong; the exit code is 1 if any.
# Usage: check_house.sh [repository root] (default: this script's repository)
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2
doc=docs/performance.md
platform=ksvlib/foundation/KSVPlatform.h
faults=0
fault() {
  echo "check_house: $*"
  faults=$((faults + 1))
}

# The files of the tree: those git knows (tracked, or new and not ignored),
# or every file outside the build folders where there is no git.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # (A file deleted but not yet committed is left out.)
  all_files() {
    git ls-files --cached --others --exclude-standard | sort -u | while IFS= read -r f; do [ -e "$f" ] && echo "$f"; done
  }
else
  all_files() { find . -type f ! -path './build*' ! -path './.git/*' | sed 's|^\./||' | sort; }
fi
sources=$(all_files | grep -E '\.(h|hpp|hh|c|cc|cpp|cxx|inl|ipp)$' || true)
library=$(echo "$sources" | grep -E '^(ksvlib|plugins|hosts)/' || true)

# Lines of the given files matching an extended regex, comments cut off
# first: "file:line:text".
# (The pattern goes through the environment: awk -v would read its
# backslashes as escapes.)
matches() {
  local re=$1
  shift
  [ $# -gt 0 ] || return 0
  RE=$re awk '{ line = $0; sub(/\/\/.*/, "", line); if (line ~ ENVIRON["RE"]) print FILENAME ":" FNR ":" $0 }' "$@"
}
# Prints each hit of matches() as a fault: "file:line: what: the line".
report() {
  local what=$1 f l text
  while IFS=: read -r f l text; do
    [ -n "$f" ] || continue
    text=${text#"${text%%[![:space:]]*}"}
    fault "$f:$l: $what: $text"
  done
}

# ---- 1. Target attributes only in the platform header ----
# The attribute with or without its underscores (__target__), and the pragma
# as a directive or as the operator _Pragma("GCC target(\"avx2\")").
target_re='(^|[^A-Za-z0-9_])(__)?target(_clones|_version)?(__)?[[:space:]]*[(][[:space:]]*"|#[[:space:]]*pragma[[:space:]]+(GCC|clang)[[:space:]]+(target|attribute)|_Pragma[[:space:]]*[(][[:space:]]*"[[:space:]]*(GCC|clang)[[:space:]]+(target|attribute)|gnu::(__)?target'
# shellcheck disable=SC2046
report "a target attribute outside $platform (use its KSV_TARGET_ macro of the level)" \
  < <(matches "$target_re" $(echo "$sources" | grep -vxF "$platform"))
# The other platform bits have their names there too: the spin-wait hint
# and the wide float.
bits_re='__builtin_ia32_pause|_mm_pause|__float128|__ibm128'
# shellcheck disable=SC2046
report "a platform bit outside $platform (use its name there: KSVSpinPause, KSVFloat128)" \
  < <(matches "$bits_re" $(echo "$sources" | grep -vxF "$platform"))
# A build file may build a whole source for one level (a kernel whose
# lambdas can take no attribute) only with exactly that level's features as
# its KSV_TARGET_ macro spells them; -march, -mtune and the like never. A flag
# counts wherever an option can start: after a space, quote, parenthesis or
# list separator, and inside a generator expression ($<...:-mavx2>) or an
# assignment (=-mavx2).
cmake_files=$(all_files | grep -E '(^|/)CMakeLists[.]txt$|[.]cmake$' || true)
isa_flag_re='(^|[[:space:]"(;:,>=])-m(avx[0-9a-z]*|sse[0-9.a-z]*|ssse3|fma|f16c|bmi2?|popcnt|lzcnt|movbe|arch=|tune=|cpu=|fpu=)'
level_features() {  # "KSV_TARGET_X f1,f2,..." (sorted) for each level's macro
  awk '{ if (sub(/\\$/, "")) { held = held $0; next } line = held $0; held = "" }
       line ~ /#[[:space:]]*define[[:space:]]+KSV_TARGET_[A-Z0-9]+/ && match(line, /target[(]"[^"]*"/) {
         f = substr(line, RSTART + 8, RLENGTH - 9); match(line, /KSV_TARGET_[A-Z0-9]+/)
         print substr(line, RSTART, RLENGTH), f }' "$platform" 2>/dev/null |
    while read -r name f; do echo "$name $(tr ',' '\n' <<<"$f" | sort | paste -sd, -)"; done
}
levels=$(level_features)
# shellcheck disable=SC2086
while IFS=: read -r f l text; do
  [ -n "$f" ] || continue
  flags=$(grep -oE -- "$isa_flag_re" <<<"$text" | sed -E 's/^[^-]*-m//' | sort | paste -sd, -)
  if grep -qE '(^|,)(arch|tune|cpu|fpu)=' <<<"$flags" || ! grep -qE " $flags\$" <<<"$levels"; then
    text=${text#"${text%%[![:space:]]*}"}
    fault "$f:$l: instruction-set flags in a build file that are not one level's features as $platform" \
      "spells them (${levels//$'\n'/; }): $text"
  fi
done < <(RE=$isa_flag_re awk '{ line = $0; sub(/#.*/, "", line); if (line ~ ENVIRON["RE"]) print FILENAME ":" FNR ":" line }' \
           $cmake_files /dev/null)

# ---- 2. Only KSVCpu asks the processor ----
cpu_re='__builtin_cpu_(supports|init|is)|(^|[^A-Za-z0-9_])(__get_cpuid[A-Za-z_]*|__cpuid[A-Za-z_]*|_?cpuid|_?xgetbv)([^A-Za-z0-9_]|$)|cpuid[.]h|getauxval|HWCAP|/proc/cpuinfo|sysctlbyname|IsProcessorFeaturePresent'
# shellcheck disable=SC2046
report "asks the processor outside ksvlib/foundation/KSVCpu.* (a road asks ksvcpu::Road)" \
  < <(matches "$cpu_re" $(echo "$sources" | grep -vE '^ksvlib/foundation/KSVCpu[.](h|cpp)$'))

# ---- 3 and 4. The doc's tables against the tree ----
# The paths in the first column of the table after the doc's marker line
# "<!-- check_house: NAME -->", each written as `path` under ksvlib/ (or
# from the root where it starts with plugins/ or hosts/).
doc_table() {
  awk -v mark="<!-- check_house: $1 -->" '
    $0 == mark { on = 1; next }
    on && /^\|/ { rows++; if (rows <= 2) next
                  split($0, cell, "|"); s = cell[2]
                  while (match(s, /`[^`]+`/)) { print substr(s, RSTART + 1, RLENGTH - 2); s = substr(s, RSTART + RLENGTH) }
                  next }
    on && rows > 0 { exit }' "$doc" |
    awk '/^(plugins|hosts)\// { print; next } { print "ksvlib/" $0 }' | sort -u
}
# name, the files of the tree that belong (one a line), why they belong, and
# the pattern that shows it (its first line is named).
compare() {
  local name=$1 tree=$2 what=$3 re=$4 listed
  if ! grep -qxF "<!-- check_house: $name -->" "$doc"; then
    fault "$doc: the marker line <!-- check_house: $name --> before the table of $name is missing"
    return
  fi
  listed=$(doc_table "$name")
  local line
  while IFS= read -r f; do
    [ -n "$f" ] || continue
    line=$(matches "$re" "$f" | head -n 1 | cut -d: -f2)
    fault "$f:$line: $what, but $doc's table of $name does not name it"
  done < <(comm -23 <(echo "$tree" | sed '/^$/d') <(echo "$listed" | sed '/^$/d'))
  while IFS= read -r f; do
    [ -n "$f" ] || continue
    fault "$doc: its table of $name names ${f#ksvlib/}, which $( [ -e "$f" ] && echo "no longer belongs there" || echo "does not exist")"
  done < <(comm -13 <(echo "$tree" | sed '/^$/d') <(echo "$listed" | sed '/^$/d'))
}
if [ ! -f "$doc" ]; then
  fault "$doc is missing"
else
  cpu_files=$(echo "$library" | grep -vE '^ksvlib/foundation/KSVCpu\.(h|cpp)$' || true)
  dispatch_re='ksvcpu::(Road|AtLeast|Current|Has[A-Za-z0-9]*)([^A-Za-z0-9_]|$)|using[[:space:]]+namespace[[:space:]]+ksvcpu'
  # shellcheck disable=SC2086
  dispatchers=$(matches "$dispatch_re" $cpu_files | cut -d: -f1 | sort -u)
  compare dispatch-points "$dispatchers" "it asks the level for a road" "$dispatch_re"
  twin_re='^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif).*(KSV_SSE2|KSV_AVX_BUILD|__SSE[0-9A-Z_]*__|__AVX[0-9A-Z_]*__|__F16C__|__FMA__|__BMI2?__|__POPCNT__|__x86_64__|__amd64__|__i386__|_M_X64|_M_IX86|__aarch64__|__ARM_NEON)'
  x86_re='^[[:space:]]*#[[:space:]]*(if|elif).*KSV_X86_TARGETS'
  others=$(echo "$cpu_files" | grep -vxF "$platform" | grep -vxF -f <(printf '%s\n' "$dispatchers") || true)
  # shellcheck disable=SC2046,SC2086
  twins=$( (matches "$twin_re" $(echo "$cpu_files" | grep -vxF "$platform")
            matches "$x86_re" $others) | cut -d: -f1 | sort -u)
  compare compile-time-twins "$twins" "its code is chosen by the compiler's instruction set" "$twin_re|$x86_re"
fi

# ---- 5. Every file and test the doc names exists ----
# A `path` with a slash (from the root, under ksvlib/, or a tool's source
# under tools/ without its .cpp; * as in the shell; a folder ends in / or is
# a parent of a file), a `File.h` or `file.cpp` anywhere in the tree, and a
# `Suite.Test` of GoogleTest. One awk reads the tree's files, the tests'
# names and the doc.
if [ -f "$doc" ]; then
  # shellcheck disable=SC2046
  report "names something that is not in the tree" < <(
    {
      all_files | sed 's/^/F /'
      grep -ohE 'TEST(_F|_P)?[(][A-Za-z0-9_]+, *[A-Za-z0-9_]+[)]' $(echo "$sources" | grep '^tests/') /dev/null |
        sed -E 's/.*[(]([A-Za-z0-9_]+), *([A-Za-z0-9_]+)[)]/T \1.\2/'
    } | awk -v doc="$doc" '
      $1 == "F" { file[$2] = 1; base = $2; sub(/.*\//, "", base); name[base] = 1
                  d = $2; while (sub(/\/[^\/]*$/, "", d)) dir[d] = 1; next }
      $1 == "T" { test[$2] = 1; next }
      function exists(p,   q, f) {
        q = p; sub(/\/$/, "", q)
        if ((q in file) || (q in dir) || (("ksvlib/" q) in file) || (("ksvlib/" q) in dir) || ((q ".cpp") in file))
          return 1
        if (index(q, "*")) {
          gsub(/[.]/, "[.]", q); gsub(/[*]/, "[^/]*", q)
          for (f in file) if (f ~ ("^(ksvlib/)?" q "$")) return 1
        }
        return 0
      }
      END {
        while ((getline line < doc) > 0) {
          ++n; rest = line
          while (match(rest, /`[^`]+`/)) {
            t = substr(rest, RSTART + 1, RLENGTH - 2); rest = substr(rest, RSTART + RLENGTH)
            if (t ~ /^[A-Za-z0-9_.*-]+\/[A-Za-z0-9_.\/*-]*$/ && t !~ /^build/) {
              if (!exists(t)) print doc ":" n ": the file or folder: `" t "`"
            } else if (t ~ /^[A-Za-z0-9_]+[.](h|cpp|sh|py|cmake)$/) {
              if (!(t in name)) print doc ":" n ": the file: `" t "`"
            } else if (t ~ /^[A-Z][A-Za-z0-9]+[.][A-Z][A-Za-z0-9]+$/) {
              if (!(t in test)) print doc ":" n ": the test: `" t "`"
            }
          }
        }
      }')
fi

# And every name of code it gives in backticks (`Road`, `ksvcpu::CapLevel()`,
# `L::Add`: the last part) is a word of some source or build file. This
# script is not read for it (its patterns and comments would vouch for any
# name they spell); a name no source has passes only when rule 1 or 2 would
# catch it, alone or called with a string (`xgetbv`, `target_clones`): the
# page says what the house forbids.
if [ -f "$doc" ]; then
  # shellcheck disable=SC2016
  names=$(grep -noE '`[A-Za-z_][A-Za-z0-9_:]*(\(\))?`' "$doc" | tr -d '`' | sed -E 's/[(][)]$//')
  # shellcheck disable=SC2046,SC2086
  report "names code that no source or build file has" < <(
    grep -ohwF -f <(sed -E 's/^[0-9]+://; s/.*:://' <<<"$names" | sort -u) \
      $sources $cmake_files /dev/null | sort -u |
      FORBID="$target_re|$bits_re|$cpu_re" awk -v doc="$doc" 'NR == FNR { known[$0] = 1; next }
        { split($0, p, ":"); w = $0; sub(/^[0-9]+:/, "", w); n = w; sub(/.*::/, "", w)
          if (!(w in known) && w !~ ENVIRON["FORBID"] && (w "(\"") !~ ENVIRON["FORBID"])
            print doc ":" p[1] ": `" n "`" }' - <(echo "$names"))
fi

# ---- 6. No name ending in an underscore in the library ----
# The trailing underscore (name_) is the member form docs/conventions.md
# retires for m_camelCase. Comments and strings are not read, nor a name
# followed by "(" (a function of the public interface keeps its name, and
# a constructor's list names the member again where it is declared), nor
# a macro (its #define line and the lines it continues onto), whose locals
# keep the underscore so that they cannot capture a caller's names.
# shellcheck disable=SC2046
report "a name ending in an underscore in ksvlib/ (docs/conventions.md: m_camelCase for a class's state)" < <(
  awk -v q="'" 'BEGIN { chr = q "([^\\\\" q "]|\\\\.)+" q }
       FNR == 1 { inblock = 0; inmacro = 0 }
       { line = $0
         if (inblock) { if (!sub(/^([^*]|[*]+[^*\/])*[*]+\//, "", line)) next; inblock = 0 }
         if (inmacro || line ~ /^[[:space:]]*#[[:space:]]*define/) { inmacro = line ~ /\\[[:space:]]*$/; next }
         gsub(chr, "0", line)
         gsub(/"([^"\\]|\\.)*"/, "\"\"", line)
         gsub(/\/[*]([^*]|[*]+[^*\/])*[*]+\//, " ", line)
         sub(/\/\/.*/, "", line)
         if (match(line, /\/[*]/)) { line = substr(line, 1, RSTART - 1); inblock = 1 }
         gsub(/[A-Za-z0-9_]+_[[:space:]]*[(]/, "(", line)
         if (line ~ /(^|[^A-Za-z0-9_])[A-Za-z][A-Za-z0-9_]*_([^A-Za-z0-9_]|$)/) print FILENAME ":" FNR ":" $0 }' \
    $(echo "$sources" | grep '^ksvlib/') /dev/null)

# ---- 7. The compiler's instruction-set macros only in the platform header ----
# Each road is built under KSVPlatform.h's macros, which KSV_NO_SIMD turns
# off; a file that tested __SSE2__ or __x86_64__ itself would keep its road
# in the plain build, and its plain twin would go untested there.
isa_macro_re='__SSE[0-9A-Z_]*__|__AVX[0-9A-Z_]*__|__F16C__|__FMA[0-9]*__|__BMI2?__|__POPCNT__|__LZCNT__|__x86_64__|__amd64__|__i386__|_M_X64|_M_AMD64|_M_IX86|__aarch64__|__arm__|__ARM_NEON'
# shellcheck disable=SC2046
report "an instruction-set macro of the compiler tested outside $platform (ask its KSV_SSE2, KSV_AVX_BUILD or KSV_X86_TARGETS)" \
  < <(matches "^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif)([^A-Za-z0-9_].*)?($isa_macro_re)" \
        $(echo "$library" | grep -vxE "$platform|ksvlib/foundation/KSVCpu[.](h|cpp)"))

if [ "$faults" -gt 0 ]; then
  echo "check_house: $faults fault(s); docs/performance.md says what each rule is for"
  exit 1
fi
echo "check_house: clean (target attributes and platform bits, processor queries, the dispatch points and" \
     "compile-time twins of $doc and every file and name it gives, no name_ in ksvlib/, the compiler's" \
     "instruction-set macros only in the platform header)"
