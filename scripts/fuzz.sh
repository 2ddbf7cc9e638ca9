#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 under ASan+UBSan and runs each for SECONDS
# (default 30) from its seed corpus. New inputs go to build/fuzz/corpus/, never into the
# repository; a crash leaves its input in build/fuzz/ and fails the run.
#   scripts/fuzz.sh 3600                  # an hour each
#   scripts/fuzz.sh 600 request_reader    # one target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(request_reader config sse guard h1_head)
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
declare -A dict=([request_reader]=json [config]=yaml [sse]=sse [guard]=sse [h1_head]=http)
for t in "${targets[@]}"; do
    work="build/fuzz/corpus/$t"
    mkdir -p "$work"
    echo "fuzzing $t for ${seconds}s"
    (cd build/fuzz && "./${t}_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
        -rss_limit_mb=4096 -print_final_stats=1 -dict="../../fuzz/${dict[$t]}.dict" \
        "corpus/$t" "../../fuzz/corpus/$t" 2>&1 | tail -12)
    [ "${PIPESTATUS[0]}" -eq 0 ] || exit 1
done
