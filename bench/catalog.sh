#!/usr/bin/env bash
# Catalog load and validation, in-process, side by side with PyYAML's C safe
# loader on the same generated catalog. Python times only its load (open and
# yaml.load); ours times the file read, the safe load (with its alias
# accounting), the structure check and the one-package validation.
#
# usage: bench/catalog.sh [BUILD_DIR] [PACKAGES] [RUNS]
#   BUILD_DIR  holds bench/catalog_bench (default: build)
#   PACKAGES   packages in the generated catalog (default: 5000)
#   RUNS       rounds; each side keeps its best time and its largest memory (default: 5)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
packages=${2:-5000}
runs=${3:-5}
bench="$build_dir/bench/catalog_bench"
[ -x "$bench" ] || { echo "missing $bench: build it first (ninja -C $build_dir catalog_bench)" >&2; exit 1; }
python3 -c "import yaml; yaml.CSafeLoader" 2>/dev/null \
    || { echo "PyYAML with its C loader is needed (Debian: python3-yaml)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/catalog-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
catalog="$work/catalog.yml"

# A catalog shaped like the real one: the nine required fields, size, sw,
# and a few fields the program does not read.
python3 - "$packages" "$catalog" <<'PY'
import hashlib, random, sys
count, out = int(sys.argv[1]), sys.argv[2]
rnd = random.Random(42)
langs = ["eng", "fra", "spa", "por", "ara", "swa", "hau", "wol"]
words = ["offline", "wiki", "library", "school", "medical", "guide", "video",
         "courses", "maths", "science"]
with open(out, "w") as f:
    f.write("---\nall:\n")
    for i in range(count):
        lang = rnd.choice(langs)
        pid = f"package_{i:05d}_{lang}"
        month = f"2024-{i % 12 + 1:02d}"
        text = " ".join(rnd.choice(words) for _ in range(18)).capitalize()
        f.write(f"  {pid}:\n"
                f"    name: Package {i} ({lang})\n"
                f"    description: {text}\n"
                f"    version: '{month}'\n"
                f"    language: {lang}\n"
                f"    id: {pid}.quarn_{month}\n"
                f"    langid: {pid}\n"
                f"    url: http://download.example.org/zim/{pid}_{month}.zim\n"
                f"    sha256sum: {hashlib.sha256(pid.encode()).hexdigest()}\n"
                f"    size: {rnd.randint(1000000, 90000000000)}\n"
                f"    type: {'zim' if i % 5 else 'zip'}\n"
                f"    creator: Author {i % 97}\n"
                f"    tags: [offline, {lang}, cat{i % 13}]\n")
        if i % 7 == 0:
            f.write("    sw: y\n")
    f.write("updated: 2024-06-01\n")
PY
cat "$catalog" >/dev/null  # into the page cache

read -r -d '' reference <<'PY' || true
import resource, sys, time, yaml
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
with open(sys.argv[1]) as f:
    doc = yaml.load(f, Loader=yaml.CSafeLoader)
took = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
assert len(doc["all"]) > 0
print(f"seconds={took:.6f}\nbaseline_rss_kib={before}\npeak_rss_kib={peak}")
PY

best() { if [ "$1" = 0 ] || [ "$(echo "$2 < $1" | bc -l)" -eq 1 ]; then echo "$2"; else echo "$1"; fi; }
most() { if [ "$2" -gt "$1" ]; then echo "$2"; else echo "$1"; fi; }
field() { sed -n "s/^$1=//p" <<<"$2"; }

# The two run in turns, so a busy spell on the machine hits them alike.
ours_s=0 py_s=0 ours_extra=0 py_extra=0
for round in $(seq "$runs"); do
    echo "round $round of $runs ..."
    out=$("$bench" "$catalog")
    [ "$(field valid "$out")" = 1 ] || { echo "the generated catalog did not validate" >&2; exit 1; }
    ours_s=$(best "$ours_s" "$(field seconds "$out")")
    ours_extra=$(most "$ours_extra" $(($(field peak_rss_kib "$out") - $(field baseline_rss_kib "$out"))))

    out=$(python3 -c "$reference" "$catalog")
    py_s=$(best "$py_s" "$(field seconds "$out")")
    py_extra=$(most "$py_extra" $(($(field peak_rss_kib "$out") - $(field baseline_rss_kib "$out"))))
done

echo
echo "catalog:                    $packages packages, $(($(stat -c %s "$catalog") / 1024)) KiB; best of $runs rounds"
printf 'PyYAML CSafeLoader:         %.0f ms, %.1f MiB extra at peak\n' \
    "$(echo "$py_s * 1000" | bc -l)" "$(echo "$py_extra / 1024" | bc -l)"
printf 'load_catalog + validation:  %.0f ms, %.1f MiB extra at peak\n' \
    "$(echo "$ours_s * 1000" | bc -l)" "$(echo "$ours_extra / 1024" | bc -l)"
printf 'speed ratio (PyYAML / ours): %.2f\n' "$(echo "$py_s / $ours_s" | bc -l)"
