#!/usr/bin/env bash
# Side-by-side fetch rates of tarnwick and other news pullers, against one private INN2 on
# 127.0.0.1 and one group of 2000 articles of about 4 KB. Run by hand, never as a CI gate.
#
#   bench/compare_pullers.sh [--binary PATH] [--runs N] [--count N] [--nntplib-limit N]
#
# Needs root (INN2 runs as user news and is started by root through scripts/inn2-fixture.py).
# Installs the Debian packages suck and slrnpull when they are missing; a puller that cannot
# be set up is skipped with a message. Each puller runs --runs times (default 3), the runs of
# the pullers interleaved so that background load falls on all of them alike; the median run
# decides. For every run:
#   tarnwick  a fresh program and base directory; timed from start until the group's state
#             file names the group's last article, i.e. every article written, fsynced and
#             renamed to ".sub" (the durable hand-off); then its standard input is closed.
#   suck      -M -m -n -H -K -q: MODE READER, one file per article, by number, without the
#             history check (which would dedupe against INN2's own history and fetch
#             nothing) and without killfiles; timed to its exit. It does not fsync.
#   slrnpull  a spool whose slrnpull.conf asks for the whole group; timed to its exit.
#   nntplib   Python's nntplib (deprecated, still in 3.11): ARTICLE n, one at a time, each
#             written to a file. It is a lock-step client and pays INN's delayed-ACK stall
#             (about 44 ms an article), so by default it fetches only the first 200 articles
#             (--nntplib-limit, 0 for all); its rate is articles per second all the same.
# Prints the seconds of each run, the median, articles per second and the ratio
# tarnwick/suck. Everything it starts is stopped by pid; its files live in one temporary
# directory that is removed at the end.
set -u

SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
BINARY=${TARNWICK_BINARY:-$SOURCE_DIR/build-bench/gateway/tarnwick}
RUNS=3
COUNT=2000
SIZE=4800              # the fixture draws bodies between SIZE/2 and SIZE: ~4 KB articles
NNTPLIB_LIMIT=200
GROUP=bench.compare
PASS_TIMEOUT=600       # seconds one tarnwick pass may take

while [ $# -gt 0 ]; do
  case $1 in
    --binary) BINARY=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --count) COUNT=$2; shift 2 ;;
    --nntplib-limit) NNTPLIB_LIMIT=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

die() { echo "compare_pullers: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "must run as root (INN2 is started as user news by root)"
[ -x "$BINARY" ] || die "no tarnwick binary at $BINARY (build build-bench or give --binary)"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
FIXTURE="$SOURCE_DIR/scripts/inn2-fixture.py"

WORK=$(mktemp -d /tmp/tarnwick-compare-XXXXXX)
chmod 755 "$WORK"          # INN2 runs as user news and keeps its files in here
NEWS_DIR="$WORK/news"
TARNWICK_PID=""
FIXTURE_STARTED=""

cleanup() {
  exec 7>&- 2>/dev/null
  if [ -n "$TARNWICK_PID" ]; then
    kill "$TARNWICK_PID" 2>/dev/null
    wait "$TARNWICK_PID" 2>/dev/null
  fi
  [ -n "$FIXTURE_STARTED" ] && "$PYTHON" "$FIXTURE" stop --dir "$NEWS_DIR" >/dev/null 2>&1
  exec 9>&- 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# A pause without a fork per poll: a read with a time-out on a FIFO nobody writes to.
mkfifo "$WORK/tick"
exec 9<>"$WORK/tick"
pause() { read -r -t "$1" -u 9 _ || true; }

# ---------------------------------------------------------------------------------------------
# Set-up

install_missing() {
  local package=$1 program=$2
  command -v "$program" >/dev/null 2>&1 && return 0
  echo "installing $package ..." >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$package" >/dev/null 2>&1 ||
    { apt-get update >/dev/null 2>&1 &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$package" >/dev/null 2>&1; }
  command -v "$program" >/dev/null 2>&1
}

HAVE_SUCK=yes; HAVE_SLRNPULL=yes; HAVE_NNTPLIB=yes
install_missing suck suck || { HAVE_SUCK=""; echo "suck: cannot be installed, skipped" >&2; }
install_missing slrnpull slrnpull || { HAVE_SLRNPULL=""; echo "slrnpull: cannot be installed, skipped" >&2; }
"$PYTHON" -W ignore -c 'import nntplib' 2>/dev/null || { HAVE_NNTPLIB=""; echo "nntplib: not in $PYTHON, skipped" >&2; }

FIXTURE_STARTED=yes
"$PYTHON" "$FIXTURE" start --dir "$NEWS_DIR" >"$WORK/fixture.env" 2>"$WORK/fixture.err" ||
  die "INN2 did not start: $(cat "$WORK/fixture.err")"
fixture_value() { sed -n "s/^$1=//p" "$WORK/fixture.env"; }
PORT=$(fixture_value reader_port)
INN_CONF=$(fixture_value inn_conf)
INN_BIN=$(fixture_value bin)
[ -n "$PORT" ] && [ -n "$INN_CONF" ] || die "the fixture printed no reader port"
# INN's own tools, as user news with the fixture's configuration.
as_news() { runuser -u news -- env INNCONF="$INN_CONF" "$@"; }
as_news "$INN_BIN/ctlinnd" -t 20 newgroup "$GROUP" y tarnwick-bench >"$WORK/fixture.err" 2>&1 ||
  die "newgroup: $(cat "$WORK/fixture.err")"

# COUNT articles as one rnews batch, bodies of random words between SIZE/2 and SIZE bytes,
# with dot lines the pullers must unstuff.
LC_ALL=C awk -v count="$COUNT" -v size="$SIZE" -v group="$GROUP" -v stamp="$$.$(date +%s)" \
  -v date="$(date -u '+%a, %d %b %Y %H:%M:%S +0000')" 'BEGIN {
  srand(20240613)
  n = split("news mail gateway article server spool reader feed group state number pass relay header body", words, " ")
  for (i = 1; i <= count; i++) {
    target = int(size / 2 + rand() * size / 2)
    body = "Article " i " of the comparison.\n.\n..leading dots\n\n"
    while (length(body) < target) {
      line = words[int(1 + rand() * n)]
      for (w = int(2 + rand() * 10); w > 0; w--) line = line " " words[int(1 + rand() * n)]
      body = body line "\n"
    }
    article = "Path: tarnwick-bench!not-for-mail\nFrom: Bench <bench@example.test>\nNewsgroups: " group \
      "\nSubject: Bench article " i "\nMessage-ID: <" i "." stamp "@tarnwick.test>\nDate: " date "\n\n" body
    printf "#! rnews %d\n%s", length(article), article
  }
}' | as_news "$INN_BIN/rnews" -N 2>"$WORK/fixture.err" || die "rnews: $(cat "$WORK/fixture.err")"
# The group's last article number, as the reader reports it.
exec 8<>"/dev/tcp/127.0.0.1/$PORT" || die "no reader on port $PORT"
read -r _ <&8
printf 'MODE READER\r\nGROUP %s\r\nQUIT\r\n' "$GROUP" >&8
read -r _ <&8
read -r _ _ _ HIGH _ <&8
exec 8<&-
[ "$HIGH" = "$COUNT" ] || die "posted $COUNT articles to $GROUP, its last article is ${HIGH:-unknown}"
echo "INN2 on 127.0.0.1:$PORT, $GROUP holds $COUNT articles (last $HIGH); $(uptime | sed 's/.*load/load/')"

# ---------------------------------------------------------------------------------------------
# One run of each puller: sets RUN_SECONDS and RUN_ARTICLES, or returns non-zero.

run_tarnwick() {
  local dir="$WORK/tarnwick.$1" value="" began ended
  mkdir -p "$dir/program" "$dir/base" || return 1
  cp "$BINARY" "$dir/program/tarnwick" || return 1
  printf 'GENERAL\n  SERVER: 127.0.0.1\n  PORT: %s\n  INTERVAL: 60\nGROUPS\n  %s: bench@example.test\n' \
    "$PORT" "$GROUP" >"$dir/program/tarnwick.settings"
  mkfifo "$dir/stdin"
  sync
  began=$(now)
  (cd "$dir/base" && exec ../program/tarnwick <../stdin >../output.txt 2>&1) &
  TARNWICK_PID=$!
  exec 7>"$dir/stdin"    # its standard input stays open until closed below
  local state="$dir/program/groups/$GROUP.dat" deadline=$((SECONDS + PASS_TIMEOUT))
  while :; do
    value=""
    [ -f "$state" ] && read -r value <"$state"
    [ "$value" = "$HIGH" ] && break
    kill -0 "$TARNWICK_PID" 2>/dev/null || break
    [ $SECONDS -gt $deadline ] && break
    pause 0.002
  done
  ended=$(now)
  exec 7>&-
  wait "$TARNWICK_PID"
  local status=$?
  TARNWICK_PID=""
  [ "$value" = "$HIGH" ] || { echo "tarnwick: pass incomplete: $(head -c 500 "$dir/output.txt")" >&2; return 1; }
  [ $status = 0 ] || echo "tarnwick: exit status $status" >&2
  RUN_ARTICLES=$(find "$dir/base/Submitted" -name '*.sub' | wc -l)
  RUN_SECONDS=$(elapsed "$began" "$ended")
  rm -rf "$dir"
}

run_suck() {
  local dir="$WORK/suck.$1" began ended
  mkdir -p "$dir/data" "$dir/msgs" "$dir/tmp" || return 1
  echo "$GROUP 0" >"$dir/data/sucknewsrc"
  sync
  began=$(now)
  (cd "$dir" && suck 127.0.0.1 -N "$PORT" -M -m -n -H -K -q -dd data -dm msgs -dt tmp >suck.out 2>suck.err)
  ended=$(now)
  RUN_ARTICLES=$(find "$dir/msgs" -type f | wc -l)
  RUN_SECONDS=$(elapsed "$began" "$ended")
  [ "$RUN_ARTICLES" -gt 0 ] || { echo "suck fetched nothing: $(tail -3 "$dir/suck.err")" >&2; return 1; }
  rm -rf "$dir"
}

run_slrnpull() {
  local dir="$WORK/slrnpull.$1" began ended
  mkdir -p "$dir" || return 1
  echo "$GROUP 0 0 0" >"$dir/slrnpull.conf"
  sync
  began=$(now)
  slrnpull -d "$dir" -h "127.0.0.1:$PORT" --no-post >"$dir/out.txt" 2>&1
  ended=$(now)
  RUN_ARTICLES=$(find "$dir/news" -type f -name '[0-9]*' 2>/dev/null | wc -l)
  RUN_SECONDS=$(elapsed "$began" "$ended")
  [ "$RUN_ARTICLES" -gt 0 ] || { echo "slrnpull fetched nothing: $(tail -3 "$dir/out.txt")" >&2; return 1; }
  rm -rf "$dir"
}

cat >"$WORK/nntplib_pull.py" <<'EOF'
import os, sys, warnings
warnings.simplefilter("ignore", DeprecationWarning)
import nntplib
port, group, out, limit = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
with nntplib.NNTP("127.0.0.1", port, readermode=True) as session:
    _, _, first, last, _ = session.group(group)
    if limit > 0:
        last = min(last, first + limit - 1)
    for number in range(first, last + 1):
        _, info = session.article(number)
        with open(os.path.join(out, str(number)), "wb") as article:
            article.write(b"\n".join(info.lines) + b"\n")
EOF

run_nntplib() {
  local dir="$WORK/nntplib.$1" began ended
  mkdir -p "$dir" || return 1
  sync
  began=$(now)
  "$PYTHON" -W ignore "$WORK/nntplib_pull.py" "$PORT" "$GROUP" "$dir" "$NNTPLIB_LIMIT" 2>"$WORK/nntplib.err"
  local status=$?
  ended=$(now)
  RUN_ARTICLES=$(find "$dir" -type f | wc -l)
  RUN_SECONDS=$(elapsed "$began" "$ended")
  [ $status = 0 ] && [ "$RUN_ARTICLES" -gt 0 ] || { echo "nntplib: $(tail -3 "$WORK/nntplib.err")" >&2; return 1; }
  rm -rf "$dir"
}

# ---------------------------------------------------------------------------------------------
# The runs

PULLERS="tarnwick"
[ -n "$HAVE_SUCK" ] && PULLERS="$PULLERS suck"
[ -n "$HAVE_SLRNPULL" ] && PULLERS="$PULLERS slrnpull"
[ -n "$HAVE_NNTPLIB" ] && PULLERS="$PULLERS nntplib"
declare -A TIMES ARTICLES FAILED
for run in $(seq 1 "$RUNS"); do
  for puller in $PULLERS; do
    [ -n "${FAILED[$puller]:-}" ] && continue
    RUN_SECONDS=""; RUN_ARTICLES=0
    if "run_$puller" "$run"; then
      TIMES[$puller]="${TIMES[$puller]:-} $RUN_SECONDS"
      ARTICLES[$puller]=$RUN_ARTICLES
      echo "run $run: $puller $RUN_ARTICLES articles in $RUN_SECONDS s" >&2
    else
      FAILED[$puller]=yes
      echo "$puller failed; skipped from now on" >&2
    fi
  done
done

median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo
printf '%-10s %9s %-26s %9s %11s\n' puller articles "runs (s)" "median s" "articles/s"
declare -A RATE
for puller in $PULLERS; do
  if [ -z "${TIMES[$puller]:-}" ]; then
    printf '%-10s %s\n' "$puller" "skipped (failed)"
    continue
  fi
  m=$(median "${TIMES[$puller]}")
  RATE[$puller]=$(awk -v n="${ARTICLES[$puller]}" -v s="$m" 'BEGIN { printf "%.0f", n / s }')
  printf '%-10s %9s %-26s %9s %11s\n' "$puller" "${ARTICLES[$puller]}" "${TIMES[$puller]# }" "$m" "${RATE[$puller]}"
done
echo
if [ -n "${RATE[tarnwick]:-}" ] && [ -n "${RATE[suck]:-}" ]; then
  awk -v t="${RATE[tarnwick]}" -v s="${RATE[suck]}" \
    'BEGIN { r = t / s; printf "ratio tarnwick/suck: %.2f (goal >= 2: %s)\n", r, (r >= 2) ? "met" : "not met" }'
fi
echo "tarnwick syncs every article before its state names it; suck, slrnpull and nntplib do not sync."
echo "$(uptime | sed 's/.*load/load/')"
