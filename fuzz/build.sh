#!/usr/bin/env bash
# Builds the reader's fuzz target with clang's libFuzzer, AddressSanitizer (with leak
# checks) and UndefinedBehaviorSanitizer: fuzz/build.sh OUTPUT_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/fuzz}"
mkdir -p "$out"
CXX="${FUZZ_CXX:-clang++-14}"
command -v "$CXX" >/dev/null || CXX=clang++
"$CXX" -std=c++2b -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I. fuzz/json_reader_fuzz.cpp core/base/json_reader.cpp core/base/json_writer.cpp core/base/text.cpp -o "$out/json_reader_fuzz" \
  $(pkg-config --libs icu-uc)
echo "$out/json_reader_fuzz"
