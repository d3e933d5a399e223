#!/usr/bin/env bash
# Runs Tarnwick end to end against a real local news server and shows what it delivered.
#
#   scripts/demo.sh
#
# Installs what is missing (scripts/install-deps.sh), builds the gateway (Release, in
# build-demo/), starts a private INN2 news server on 127.0.0.1 with three small newsgroups
# (one of them behind AUTHINFO), and hosts the gateway three times in a stand-in for the mail
# server (tools/mailserver_host.py): the first start delivers every article, the second
# delivers nothing, and after one new article is posted the third delivers just that one.
# Everything it starts is stopped again by pid when it ends. Needs root (INN2 runs as user
# news, started by root).
#
# Environment:
#   TARNWICK_BINARY    use this tarnwick executable instead of building one
#   TARNWICK_DEMO_DIR  where the program and base directories go (default build-demo/run);
#                      its demo files are replaced on every run, the rest is left alone
#   TARNWICK_DEMO_NO_INSTALL  set: install nothing; fail when inn2 is missing
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

run=${TARNWICK_DEMO_DIR:-$root/build-demo/run}
program=$run/program
base=$run/base
articles=$run/articles
log=$run/demo.log
auth_user=demo
auth_password=tarnwick-demo-password

news=""
host_pid=""

say() { printf '%s\n' "$*"; }
fail() {
  say "DEMO FAILED: $*" >&2
  say "Details: $log" >&2
  exit 1
}
indent() { sed 's/^/    /'; }

cleanup() {
  local status=$?
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  if [ -n "$news" ]; then
    python3 "$root/scripts/inn2-fixture.py" stop --dir "$news" >>"$log" 2>&1 || true
    rm -rf "$news"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "$(id -u)" != 0 ]; then
  say "The demo needs root: it installs packages and starts INN2, which runs as user news." >&2
  exit 1
fi

mkdir -p "$run"
rm -rf "$program" "$base" "$articles" "$run"/run-*.json "$run"/news.json
: >"$log"
say "Tarnwick demo (details in $log)"

# --- the gateway ------------------------------------------------------------------------------
# The test suite runs the demo with TARNWICK_DEMO_NO_INSTALL=1: tests never install packages.
if [ -n "${TARNWICK_DEMO_NO_INSTALL:-}" ]; then
  [ -x /usr/lib/news/bin/innd ] || fail "inn2 is not installed (scripts/install-deps.sh installs it)"
elif ! scripts/install-deps.sh >>"$log" 2>&1; then
  fail "installing the build tools and inn2 failed"
fi
if [ -n "${TARNWICK_BINARY:-}" ]; then
  binary=$TARNWICK_BINARY
  [ -x "$binary" ] || fail "TARNWICK_BINARY is not an executable: $binary"
else
  say "  building tarnwick ..."
  if ! { cmake -S "$root" -B "$root/build-demo" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
         cmake --build "$root/build-demo" --target tarnwick -j"$(nproc 2>/dev/null || echo 2)"; } \
       >>"$log" 2>&1; then
    tail -n 20 "$log" | indent >&2
    fail "the build failed"
  fi
  binary=$root/build-demo/gateway/tarnwick
fi
mkdir -p "$program" "$base" "$articles"
cp "$binary" "$program/tarnwick"

# --- the news server --------------------------------------------------------------------------
news=$(mktemp -d /tmp/tarnwick-demo-news.XXXXXX)
printf 'demo.staff %s %s\n' "$auth_user" "$auth_password" >"$news/accounts"
chmod 600 "$news/accounts"
say "  starting INN2 on 127.0.0.1 ..."
python3 "$root/scripts/inn2-fixture.py" start --dir "$news" --auth-file "$news/accounts" \
  >"$run/news.env" 2>>"$log" || fail "INN2 did not start"
news_value() { sed -n "s/^$1=//p" "$run/news.env"; }
port=$(news_value reader_port)
inn_conf=$(news_value inn_conf)
inn_bin=$(news_value bin)
# INN's own tools, as user news with the private server's configuration.
as_news() { runuser -u news -- env INNCONF="$inn_conf" "$@"; }

# group <TAB> recipient <TAB> subject <TAB> body file, one line per posted article
index=$articles/index.tsv
: >"$index"
article_count=0

# post GROUP RECIPIENT SUBJECT < body
post() {
  article_count=$((article_count + 1))
  local body=$articles/$article_count.txt article=$articles/$article_count.article
  cat >"$body"
  {
    printf 'Path: tarnwick-demo!not-for-mail\nFrom: Demo <demo@demo.test>\nNewsgroups: %s\n' "$1"
    printf 'Subject: %s\nMessage-ID: <%s.%s.%s@demo.test>\n' "$3" "$article_count" "$$" "$(date +%s)"
    printf 'Date: %s\nContent-Type: text/plain; charset=UTF-8\n\n' "$(LC_ALL=C date -u -R)"
    cat "$body"
  } >"$article"
  # One article as an rnews batch, handed to innd on its feeding port.
  { printf '#! rnews %s\n' "$(wc -c <"$article")"; cat "$article"; } | as_news "$inn_bin/rnews" -N >>"$log" 2>&1 ||
    fail "posting \"$3\" to $1 failed"
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$body" >>"$index"
}

for group in demo.announce demo.gardening demo.staff; do
  as_news "$inn_bin/ctlinnd" -t 20 newgroup "$group" y demo >>"$log" 2>&1 || fail "creating $group failed"
done

post demo.announce everyone@demo.test "Welcome to the demo news server" <<'EOF'
Hello everyone,

this server carries three groups: demo.announce for news about the
service itself, demo.gardening for the garden club, and demo.staff for
the people who run the place.

Enjoy,
the news team
EOF
post demo.announce everyone@demo.test "Maintenance window on Saturday" <<'EOF'
The news server will be down on Saturday between 06:00 and 08:00 UTC
while we move it to new disks. Articles posted before then are kept.
EOF
post demo.announce everyone@demo.test "Reading room opens at nine" <<'EOF'
From Monday the reading room opens at 09:00 instead of 10:00.
EOF
post demo.gardening alice@demo.test "Tomatoes splitting after rain?" <<'EOF'
My tomatoes split open every time it rains after a dry week.
Is there anything I can do about it?

Alice
EOF
post demo.gardening alice@demo.test "Re: Tomatoes splitting after rain?" <<'EOF'
Alice wrote:
> My tomatoes split open every time it rains after a dry week.

Water them evenly, a little every day in a dry spell,
...and water in the morning, not the evening.
.
A thick mulch keeps the soil moist between waterings.

Bob
EOF
post demo.staff staff@demo.test "Rota for the week of 17 June" <<'EOF'
Mon-Wed: Carol
Thu-Fri: Dave
Weekend: on call only, see the wall chart.
EOF
post demo.staff staff@demo.test "Fire drill on Thursday" <<'EOF'
There will be a fire drill on Thursday at 11:00. Please leave the
building by the east stairs and meet in the car park.
EOF
first_count=$article_count
say "  news server: INN2 on 127.0.0.1:$port with $first_count articles in demo.announce,"
say "    demo.gardening and demo.staff (demo.staff asks for a login)"

# --- the gateway's settings -------------------------------------------------------------------
cat >"$program/tarnwick.settings" <<EOF
; Written by scripts/demo.sh for its private news server.
GENERAL
    SERVER: 127.0.0.1
    PORT: $port
    AUTHUSER: $auth_user
    AUTHPASS: $auth_password
    INTERVAL: 1

GROUPS
    demo.announce: everyone@demo.test
    demo.gardening: alice@demo.test
    demo.staff: staff@demo.test
EOF
chmod 600 "$program/tarnwick.settings"
say "  program directory: $program"
say "  base directory:    $base"

# --- three starts of the gateway --------------------------------------------------------------
# host NAME: hosts the gateway once, until its pass is over; prints the host's summary
host() {
  local status=0
  python3 "$root/tools/mailserver_host.py" run --binary "$program/tarnwick" --base "$base" \
    --requests 2 --quit-after-pass --timeout 90 --json "$run/run-$1.json" \
    >"$run/run-$1.txt" 2>>"$log" &
  host_pid=$!
  wait "$host_pid" || status=$?
  host_pid=""
  grep -v '^Mailboxes:' "$run/run-$1.txt" | indent
  [ "$status" = 0 ] || fail "the mail-server stand-in reported problems (see above)"
}

# delivered NAME: the subjects delivered in that start, one per line
delivered() {
  python3 -c 'import json,sys
for d in json.load(open(sys.argv[1]))["deliveries"]: print(d["subject"])' "$run/run-$1.json"
}

say ""
say "First start: the gateway fetches every article and hands it to the mail server"
host first
[ "$(delivered first | wc -l)" = "$first_count" ] ||
  fail "the first start delivered $(delivered first | wc -l) messages, expected $first_count"

say ""
say "Second start: nothing is new on the news server"
host second
[ -z "$(delivered second)" ] || fail "the second start delivered messages again"
say "  -> nothing was delivered twice"

say ""
new_subject="Maintenance finished early"
post demo.announce everyone@demo.test "$new_subject" <<'EOF'
The move to the new disks went well and the server was back at 07:10.
Thank you for your patience.
EOF
say "A new article \"$new_subject\" is posted to demo.announce; third start"
host third
[ "$(delivered third)" = "$new_subject" ] ||
  fail "the third start should deliver just \"$new_subject\", it delivered: $(delivered third)"
say "  -> only the new article arrived"

say ""
say "Where things are:"
for mailbox in "$base"/Mailboxes/*.mbox; do
  say "  $mailbox ($(grep -c '^From ' "$mailbox") messages)"
done
for state in "$program"/groups/*.dat; do
  say "  $state: last article delivered $(head -n 1 "$state")"
done
say ""
say "Demo finished: $article_count articles posted, $article_count delivered, none twice."
