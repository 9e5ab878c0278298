#!/bin/bash
# A shared library exports the public API of the headers it is built from and
# nothing else: every C function panelc.h declares, every function and class
# the C++ headers declare at namespace scope, and no internal symbol (of the
# library's internal namespaces or RGBMatrix::Impl, the standard library's
# template instances, C functions no header declares).
#
# Usage: tests/exports-test.sh LIBRARY HEADER...
# Run by CTest for each shared library with the headers of its API.
set -euo pipefail
library=$1
shift

# The defined dynamic symbols, demangled, one a line.
exports=$(readelf --dyn-syms --wide "$library" |
  awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && ($4 == "FUNC" || $4 == "OBJECT") {
    sub(/@.*/, "", $8); print $8 }' | c++filt | sort -u)
[[ -n $exports ]] || {
  echo "exports-test: $library exports nothing"
  exit 1
}

failed=0
problem() {
  echo "exports-test: $library: $*"
  failed=1
}

c_functions=""
for header in "$@"; do
  if [[ $(basename "$header") == panelc.h ]]; then
    # Declarations start at the line's beginning: [struct] type *name(
    c_functions+=" $(sed -nE 's/^[a-z][^(]*[ *]([a-z_0-9]+)\(.*/\1/p' "$header" | tr '\n' ' ')"
    continue
  fi
  for function in $(sed -nE 's/^[A-Za-z][^(]*[ *&]([A-Za-z_][A-Za-z_0-9]*)\(.*/\1/p' "$header"); do
    grep -qE "^rgb_matrix::$function(\[abi:[a-z0-9]+\])*\(" <<<"$exports" ||
      problem "rgb_matrix::$function of $(basename "$header") is not exported"
  done
  # Classes that declare a member function without defining it there (the
  # library defines it); records and wholly inline classes have nothing in
  # the library.
  for class in $(awk '
      match($0, /^(class|struct) [A-Za-z_][A-Za-z_0-9]*( final)? *[:{]/) {
        split($0, words, /[ :{]+/); name = words[2]; declared = 0; next }
      name != "" && /^[ \t]+[^\/ \t].*\)( const)?( override| final)?;[ \t]*(\/\/.*)?$/ { declared = 1 }
      name != "" && /^};/ { if (declared) print name; name = "" }' "$header"); do
    grep -qE "(^| for )rgb_matrix::$class(::|$)" <<<"$exports" ||
      problem "nothing of rgb_matrix::$class of $(basename "$header") is exported"
  done
done
for function in $c_functions; do
  grep -qx "$function" <<<"$exports" || problem "$function of panelc.h is not exported"
done

while read -r symbol; do
  if [[ $symbol != *::* && $symbol != *"("* ]]; then
    [[ " $c_functions " == *" $symbol "* ]] || problem "exports $symbol, which no header declares"
  elif [[ ! $symbol =~ ^((typeinfo|typeinfo\ name|vtable|VTT)\ for\ )?rgb_matrix:: ]] ||
    [[ $symbol =~ ^([a-z\ ]+for\ )?rgb_matrix::((internal|platform|emulator)::|RGBMatrix::Impl(::|$)) ]]; then
    problem "exports $symbol, which is none of the API"
  fi
done <<<"$exports"

if ((failed)); then exit 1; fi
echo "exports-test: $library exports $(wc -l <<<"$exports") symbols, the API of $# headers"
