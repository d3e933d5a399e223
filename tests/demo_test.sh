#!/usr/bin/env bash
# End-to-end check of the demo: the gateway against a real INN2 server, hosted by the
# mail-server stand-in. Runs scripts/demo.sh and checks what landed in the mailboxes, that
# nothing came twice, that the group state names the last article, and that the sample
# settings file parses without a complaint.
#
#   tests/demo_test.sh [TARNWICK_BINARY]
#
# With a binary the demo uses it instead of building its own. Outside CI it skips (exit 77)
# when it cannot run (not root, so no INN2); with CI=true it never skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

skip() {
  if [ "${CI:-}" = true ]; then
    echo "demo_test: cannot run: $*" >&2
    exit 1
  fi
  echo "demo_test: skipped: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root to start INN2"
command -v python3 >/dev/null || skip "needs python3"
[ -x /usr/lib/news/bin/innd ] || skip "inn2 is not installed (scripts/install-deps.sh installs it)"
# A test never installs packages.
export TARNWICK_DEMO_NO_INSTALL=1

if [ $# -gt 0 ]; then
  export TARNWICK_BINARY=$1
fi
work=$(mktemp -d /tmp/tarnwick-demo-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
export TARNWICK_DEMO_DIR=$work/run

# --- the demo itself --------------------------------------------------------------------------
if ! "$root/scripts/demo.sh" >"$work/demo.out" 2>&1; then
  cat "$work/demo.out"
  echo "--- demo.log (tail) ---"
  tail -n 40 "$TARNWICK_DEMO_DIR/demo.log" 2>/dev/null || true
  echo "demo_test: FAILED: scripts/demo.sh exited non-zero"
  exit 1
fi

python3 - "$TARNWICK_DEMO_DIR" <<'EOF'
import collections, json, os, re, sys

run = sys.argv[1]
failures = []

def check(condition, message):
    if not condition:
        failures.append(message)

# What the demo posted, in order: group, recipient, subject, body file.
posted = [line.rstrip("\n").split("\t") for line in open(os.path.join(run, "articles/index.tsv"))]

def mailbox(recipient):
    """The messages of an mbox file written by the stand-in, envelope separators removed."""
    path = os.path.join(run, "base/Mailboxes", recipient + ".mbox")
    if not os.path.exists(path):
        return []
    data = open(path, "rb").read().decode("utf-8")
    entries = re.split(r"(?m)^From MAILER-DAEMON [^\n]*\n", data)
    check(entries[0] == "", "%s does not begin with a From line" % path)
    # each entry ends with the blank line that separates it from the next, and body lines
    # that begin with "From " are quoted with ">" (mboxrd)
    return [re.sub(r"(?m)^>(>*From )", r"\1", entry[:-1]) for entry in entries[1:]]

def header(message, name):
    head = message.split("\n\n", 1)[0]
    found = re.search(r"(?mi)^%s: (.*)$" % re.escape(name), head)
    return found.group(1) if found else None

expected = collections.defaultdict(list)
for group, recipient, subject, body_file in posted:
    expected[recipient].append((group, subject, open(body_file, encoding="utf-8").read()))

message_ids = []
for recipient, articles in expected.items():
    messages = mailbox(recipient)
    check(len(messages) == len(articles), "%s holds %d messages, %d were posted for it"
          % (recipient, len(messages), len(articles)))
    for message, (group, subject, body) in zip(messages, articles):
        first = message.split("\n", 1)[0]
        check(not first.startswith(("Return-Path:", "Envelope-To:")),
              "%s: envelope line left in the message: %r" % (recipient, first))
        check(header(message, "Newsgroups") == group, "%s: %r came from %r, expected %r"
              % (recipient, subject, header(message, "Newsgroups"), group))
        check(header(message, "Subject") == subject, "%s: subject %r, expected %r"
              % (recipient, header(message, "Subject"), subject))
        # the body arrives byte for byte: dot-stuffed lines unstuffed, LF line ends
        check(message.split("\n\n", 1)[-1] == body, "%s: body of %r differs:\n%r\n%r"
              % (recipient, subject, message.split("\n\n", 1)[-1], body))
        message_ids.append(header(message, "Message-ID"))
check(len(set(message_ids)) == len(message_ids), "a message was delivered twice")

def deliveries(name):
    return json.load(open(os.path.join(run, "run-%s.json" % name)))["deliveries"]

check(deliveries("second") == [], "the second start delivered %r" % deliveries("second"))
third = [(d["newsgroups"], d["subject"]) for d in deliveries("third")]
check(third == [(posted[-1][0], posted[-1][2])],
      "the third start delivered %r, expected only the last posted article" % third)

# each group's state names the highest article delivered for it
highest = collections.defaultdict(int)
for name in ("first", "second", "third"):
    for d in deliveries(name):
        highest[d["newsgroups"]] = max(highest[d["newsgroups"]], d["article"])
for group, number in highest.items():
    state = open(os.path.join(run, "program/groups", group + ".dat")).read()
    check(state == "%d\n" % number, "state of %s is %r, expected %d" % (group, state, number))

for failure in failures:
    print("demo_test: FAILED:", failure)
sys.exit(1 if failures else 0)
EOF

# --- the sample settings file parses cleanly ------------------------------------------------
binary=${TARNWICK_BINARY:-$root/build-demo/gateway/tarnwick}
sample=$work/sample
mkdir -p "$sample/program"
cp "$binary" "$sample/program/tarnwick"
# The sample names a server of its own; only a server that resolves keeps the check quiet.
sed -E 's/^([ \t]+SERVER:[ \t]).*/\1127.0.0.1/' "$root/docs/tarnwick.settings.sample" \
  >"$sample/program/tarnwick.settings"
grep -Eq '^[ \t]+SERVER: 127\.0\.0\.1$' "$sample/program/tarnwick.settings" ||
  { echo "demo_test: FAILED: the sample has no SERVER entry"; exit 1; }
python3 "$root/tools/mailserver_host.py" run --binary "$sample/program/tarnwick" \
  --base "$sample/base" --requests 1 --seconds 2 --json "$sample/run.json" >"$sample/run.txt" ||
  { cat "$sample/run.txt"; echo "demo_test: FAILED: hosting the gateway with the sample"; exit 1; }
python3 - "$sample/run.json" <<'EOF' || { cat "$sample/run.txt"; exit 1; }
import json, sys
result = json.load(open(sys.argv[1]))
complaints = [line for line in result["progress"]
              if line.startswith(("* Settings Parser", "* Error"))]
if complaints or result["stderr"]:
    print("demo_test: FAILED: the sample settings file draws complaints:", complaints,
          result["stderr"])
    sys.exit(1)
EOF

echo "demo_test: passed"
