#!/usr/bin/env python3
"""A stand-in for the CommuniGate Pro mail server, for tests and the demo. Not part of Tarnwick.

It hosts the tarnwick helper the way the mail server does, so the gateway can run end to end
on a machine without a mail server:

  * it starts the executable as a child process whose working directory is the base directory,
    with its standard input and output on pipes (standard error is recorded separately);
  * it speaks the server's side of the filter protocol: "1 INTF 3", a few "N FILE Queue/k.msg"
    requests for sample messages it writes into the base directory, later "N QUIT", and then it
    closes the helper's standard input;
  * it collects the ".sub" files that appear in BASE/Submitted as the server would: the two
    envelope lines ("Return-Path:<>", "Envelope-To: <addr>") name the recipient, the rest is
    the message, which is appended to BASE/Mailboxes/<addr>.mbox (mbox format) before the
    ".sub" file is deleted; ".tmp" files are left alone.

It checks the helper as it goes, and exits non-zero when the helper misbehaved: an answer that
is missing, late or wrong, a FILE answer without the "* OK" line right before it, a submission
file without proper envelope lines, a helper that ends before its standard input is closed,
does not end within a few seconds after that, or ends with a status other than 0.

  mailserver_host.py run --binary PATH --base DIR [--requests N]
                         [--quit-after-pass | --seconds S] [--timeout S] [--settle S]
                         [--json OUT]

--quit-after-pass sends QUIT once the helper's pass is over: no new ".sub" file for --settle
seconds (default 2), no ".tmp" file in Submitted and no open network connection of the helper
(read from /proc). Fails when that takes longer than --timeout seconds (default 60).
--seconds S (default 5 when neither is given) sends QUIT after S seconds instead.
"""

import argparse
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

INTF_VERSION_SENT = 3
INTF_VERSION_EXPECTED = 3
ANSWER_WAIT_SECONDS = 10      # a request not answered within this is a failure
EXIT_WAIT_SECONDS = 5         # the helper must end this soon after its standard input closes
COLLECT_EVERY_SECONDS = 0.1

# What the filter side writes in the course of the requests this host sends. Every other line
# beginning with "* " is one of the gateway's progress lines.
FILTER_WAITING = "* Filter is waiting for initialization command (INTF)."
FILTER_INITIALIZED = "* Filter is initialized and waiting for commands."
FILTER_SHUTTING_DOWN = "* Filter is shutting down..."
FILTER_SHUT_DOWN = "* Filter is shut down and waiting for standard output to be closed."
FILTER_ACCEPTED = "* OK"
FILTER_LINES = {FILTER_WAITING, FILTER_INITIALIZED, FILTER_SHUTTING_DOWN, FILTER_SHUT_DOWN,
                FILTER_ACCEPTED}

RETURN_PATH_LINE = b"Return-Path:<>"
ENVELOPE_TO = re.compile(rb"^Envelope-To: <(.*)>$")
SUBMISSION_NAME = re.compile(r"^newsmessage-(-?\d+)-(\d+)\.sub$")

SAMPLE_MESSAGE = """S <{sender}>
R <{recipient}>

From: {sender}
To: {recipient}
Subject: {subject}
Date: Thu, 13 Jun 2024 09:{minute:02d}:00 +0000
Message-ID: <queue-{number}@host.example.test>

A queued message the mail server asks its content filter about.
"""


class Transcript:
    """Every line the helper wrote on standard output, with the time it arrived."""

    def __init__(self, stream):
        self.lines = []                 # (seconds since start, text)
        self.queue = queue.Queue()
        self.ended = threading.Event()
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.thread.start()

    def read(self, stream):
        for raw in stream:
            text = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append((round(time.monotonic() - self.started, 3), text))
            self.queue.put(text)
        self.ended.set()
        self.queue.put(None)

    def next_answer(self, seconds):
        """The next line that is not informational, or None on time-out or end of output."""
        deadline = time.monotonic() + seconds
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            try:
                text = self.queue.get(timeout=remaining)
            except queue.Empty:
                return None
            if text is None:
                self.queue.put(None)    # stay at end of output for later callers
                return None
            if not text.startswith("* "):
                return text


class Collector:
    """Picks up ".sub" files from BASE/Submitted as the mail server does."""

    def __init__(self, base, problems):
        self.submitted = os.path.join(base, "Submitted")
        self.mailboxes = os.path.join(base, "Mailboxes")
        self.rejected = os.path.join(base, "Rejected")
        self.problems = problems
        self.deliveries = []
        self.last_activity = time.monotonic()
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def start(self):
        self.thread.start()

    def finish(self):
        self.stop.set()
        self.thread.join()
        self.sweep()

    def loop(self):
        while not self.stop.wait(COLLECT_EVERY_SECONDS):
            self.sweep()

    def temporary_files(self):
        try:
            return [name for name in os.listdir(self.submitted) if name.endswith(".tmp")]
        except OSError:
            return []

    def sweep(self):
        with self.lock:
            try:
                names = os.listdir(self.submitted)
            except OSError:
                return
            for name in sorted(names, key=submission_order):
                if name.endswith(".sub"):
                    self.collect(name)
                    self.last_activity = time.monotonic()
                elif name.endswith(".tmp"):
                    self.last_activity = time.monotonic()

    def collect(self, name):
        path = os.path.join(self.submitted, name)
        try:
            with open(path, "rb") as submission:
                data = submission.read()
        except OSError as error:
            self.problems.append("cannot read %s: %s" % (path, error))
            return
        lines = data.split(b"\n", 2)
        match = ENVELOPE_TO.match(lines[1]) if len(lines) == 3 else None
        if len(lines) < 3 or lines[0] != RETURN_PATH_LINE or match is None or not match.group(1):
            os.makedirs(self.rejected, exist_ok=True)
            os.replace(path, os.path.join(self.rejected, name))
            self.problems.append("submission %s has no proper envelope lines; moved to %s"
                                 % (name, self.rejected))
            return
        recipient = match.group(1).decode("utf-8", "replace")
        message = lines[2]
        mailbox = os.path.join(self.mailboxes, mailbox_name(recipient))
        os.makedirs(self.mailboxes, exist_ok=True)
        with open(mailbox, "ab") as out:
            out.write(mbox_entry(message))
        os.unlink(path)
        headers = message_headers(message)
        number = SUBMISSION_NAME.match(name)
        self.deliveries.append({
            "file": name,
            "article": int(number.group(1)) if number else None,
            "recipient": recipient,
            "mailbox": mailbox,
            "newsgroups": headers.get("newsgroups", ""),
            "subject": headers.get("subject", ""),
            "message_id": headers.get("message-id", ""),
            "bytes": len(message),
        })


def submission_order(name):
    match = SUBMISSION_NAME.match(name)
    return (0, int(match.group(1)), name) if match else (1, 0, name)


def mailbox_name(recipient):
    """A file name for the recipient's mailbox that cannot leave the Mailboxes directory."""
    safe = re.sub(r"[^A-Za-z0-9@._+-]", "_", recipient).lstrip(".")
    return (safe or "_") + ".mbox"


def mbox_entry(message):
    stamp = time.strftime("%a %b %d %H:%M:%S %Y", time.gmtime())
    body = []
    for line in message.split(b"\n"):
        # mboxrd quoting, so a body line "From ..." does not start a new message
        if re.match(rb"^>*From ", line):
            line = b">" + line
        body.append(line)
    text = b"\n".join(body)
    if not text.endswith(b"\n"):
        text += b"\n"
    return b"From MAILER-DAEMON " + stamp.encode() + b"\n" + text + b"\n"


def message_headers(message):
    """The header fields of a message (lower-case names, unfolded), decoded leniently."""
    head = message.split(b"\n\n", 1)[0].decode("utf-8", "replace")
    fields = {}
    name = None
    for line in head.split("\n"):
        if line[:1] in (" ", "\t") and name:
            fields[name] += " " + line.strip()
        elif ":" in line:
            name, value = line.split(":", 1)
            name = name.strip().lower()
            fields.setdefault(name, value.strip())
    return fields


def helper_has_connection(pid):
    """True while the helper holds a socket: a pass keeps its news connection open."""
    directory = "/proc/%d/fd" % pid
    try:
        names = os.listdir(directory)
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(os.path.join(directory, name)).startswith("socket:"):
                return True
        except OSError:
            continue
    return False


def write_samples(base, count):
    queue_dir = os.path.join(base, "Queue")
    os.makedirs(queue_dir, exist_ok=True)
    paths = []
    for number in range(1, count + 1):
        relative = "Queue/%d.msg" % number
        with open(os.path.join(base, relative), "w") as sample:
            sample.write(SAMPLE_MESSAGE.format(sender="sender%d@example.test" % number,
                                               recipient="user%d@example.test" % number,
                                               subject="Queued message %d" % number,
                                               minute=number % 60, number=number))
        paths.append(relative)
    return paths


class Host:
    def __init__(self, args):
        self.args = args
        self.base = os.path.abspath(args.base)
        self.binary = os.path.abspath(args.binary)
        self.problems = []
        self.requests = []          # (request line, expected answer, answer received)
        self.process = None
        self.transcript = None
        self.collector = Collector(self.base, self.problems)
        self.exit_status = None
        self.exit_seconds = None
        self.ended_early = False
        self.stderr_path = os.path.join(self.base, "helper-stderr.log")

    # -- talking to the helper ------------------------------------------------------------

    def send(self, line):
        try:
            self.process.stdin.write(line.encode() + b"\n")
            self.process.stdin.flush()
            return True
        except (BrokenPipeError, OSError):
            self.problems.append("cannot send %r: the helper no longer reads its input" % line)
            return False

    def request(self, line, expected):
        answer = None
        if self.send(line):
            answer = self.transcript.next_answer(ANSWER_WAIT_SECONDS)
            if answer is None:
                what = ("the helper's output ended" if self.transcript.ended.is_set()
                        else "no answer within %d s" % ANSWER_WAIT_SECONDS)
                self.problems.append("request %r: %s" % (line, what))
            elif answer != expected:
                self.problems.append("request %r: answered %r, expected %r"
                                     % (line, answer, expected))
        self.requests.append({"request": line, "expected": expected, "answer": answer})
        return answer == expected

    # -- the run ----------------------------------------------------------------------------

    def run(self):
        os.makedirs(os.path.join(self.base, "Submitted"), exist_ok=True)
        samples = write_samples(self.base, self.args.requests)
        self.collector.start()
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen([self.binary], cwd=self.base, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=stderr)
        try:
            self.transcript = Transcript(self.process.stdout)
            self.converse(samples)
            self.end_helper()
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.collector.finish()
        self.check_transcript()
        leftovers = self.collector.temporary_files()
        if leftovers:
            self.problems.append("temporary files left in Submitted: %s" % ", ".join(leftovers))

    def converse(self, samples):
        identifier = 1
        if not self.request("%d INTF %d" % (identifier, INTF_VERSION_SENT),
                            "%d INTF %d" % (identifier, INTF_VERSION_EXPECTED)):
            return
        for path in samples:
            identifier += 1
            self.request("%d FILE %s" % (identifier, path), "%d OK" % identifier)
        self.wait_for_quit_time()
        identifier += 1
        self.request("%d QUIT" % identifier, "%d OK" % identifier)

    def wait_for_quit_time(self):
        started = self.transcript.started
        if not self.args.quit_after_pass:
            while time.monotonic() - started < self.args.seconds and self.helper_running():
                time.sleep(0.1)
            return
        deadline = started + self.args.timeout
        while time.monotonic() < deadline and self.helper_running():
            if self.helper_has_connection():
                self.collector.last_activity = time.monotonic()
            quiet = time.monotonic() - self.collector.last_activity
            if (quiet >= self.args.settle and not self.collector.temporary_files()
                    and not self.helper_has_connection()):
                return
            time.sleep(0.1)
        if self.helper_running():
            self.problems.append("the pass did not end within %g s" % self.args.timeout)

    def helper_running(self):
        if self.process.poll() is None:
            return True
        if not self.ended_early:
            self.ended_early = True
            self.problems.append("the helper ended (status %s) before its standard input was "
                                 "closed" % self.process.returncode)
        return False

    def helper_has_connection(self):
        return helper_has_connection(self.process.pid)

    def end_helper(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        closed = time.monotonic()
        try:
            self.exit_status = self.process.wait(timeout=EXIT_WAIT_SECONDS)
            self.exit_seconds = round(time.monotonic() - closed, 2)
        except subprocess.TimeoutExpired:
            self.problems.append("the helper did not end within %d s after its standard input "
                                 "was closed" % EXIT_WAIT_SECONDS)
            self.process.kill()
            self.process.wait()
            return
        if self.exit_status != 0:
            self.problems.append("the helper ended with status %d" % self.exit_status)
        self.transcript.thread.join(timeout=2)

    def check_transcript(self):
        """The filter side's own lines must come in protocol order; each FILE answer must
        follow its "* OK" line directly (they are written as one unit)."""
        lines = [text for _, text in self.transcript.lines]
        for index, text in enumerate(lines):
            if not text.startswith("* ") and re.fullmatch(r"\d+ OK", text):
                is_file = any(r["expected"] == text and " FILE " in r["request"]
                              for r in self.requests)
                if is_file and (index == 0 or lines[index - 1] != FILTER_ACCEPTED):
                    self.problems.append("answer %r is not preceded by %r" % (text,
                                                                              FILTER_ACCEPTED))
        expected = [FILTER_WAITING]
        for entry in self.requests:
            if entry["answer"] is None:
                break
            if " INTF " in entry["request"]:
                expected += [entry["expected"], FILTER_INITIALIZED]
            elif " QUIT" in entry["request"]:
                expected += [FILTER_SHUTTING_DOWN, entry["expected"], FILTER_SHUT_DOWN]
            else:
                expected += [FILTER_ACCEPTED, entry["expected"]]
        filter_lines = [text for text in lines
                        if text in FILTER_LINES or not text.startswith("* ")]
        if filter_lines != expected:
            self.problems.append("filter lines out of order: got %r, expected %r"
                                 % (filter_lines, expected))

    # -- reporting --------------------------------------------------------------------------

    def progress_lines(self):
        return [text for _, text in self.transcript.lines
                if text.startswith("* ") and text not in FILTER_LINES]

    def result(self):
        stderr_text = ""
        try:
            with open(self.stderr_path, "rb") as stderr:
                stderr_text = stderr.read().decode("utf-8", "replace")
        except OSError:
            pass
        return {
            "binary": self.binary,
            "base": self.base,
            "ok": not self.problems,
            "problems": self.problems,
            "exit_status": self.exit_status,
            "exit_seconds": self.exit_seconds,
            "requests": self.requests,
            "output": self.transcript.lines if self.transcript else [],
            "progress": self.progress_lines() if self.transcript else [],
            "stderr": stderr_text,
            "deliveries": self.collector.deliveries,
            "mailboxes": self.collector.mailboxes,
        }

    def summary(self):
        out = []
        answered = sum(1 for r in self.requests if r["answer"] == r["expected"])
        ended = ("did not end by itself" if self.exit_status is None
                 else "ended with status %d, %.1f s after its input closed"
                 % (self.exit_status, self.exit_seconds))
        out.append("Filter protocol: %d of %d requests answered correctly; the helper %s"
                   % (answered, len(self.requests), ended))
        deliveries = self.collector.deliveries
        out.append("Delivered in this run: %d message%s" % (len(deliveries),
                                                           "" if len(deliveries) == 1 else "s"))
        by_route = {}
        for delivery in deliveries:
            key = (delivery["newsgroups"] or "(no Newsgroups header)", delivery["recipient"])
            by_route.setdefault(key, []).append(delivery)
        for (group, recipient), items in sorted(by_route.items()):
            out.append("  %s -> %s: %d" % (group, recipient, len(items)))
            for item in sorted(items, key=lambda d: (d["article"] is None, d["article"] or 0)):
                number = "#%d" % item["article"] if item["article"] is not None else "#?"
                out.append("    %-5s %s" % (number, item["subject"] or "(no subject)"))
        progress = self.progress_lines()
        out.append("Helper's progress lines:")
        out += ["  " + line for line in progress] or ["  (none)"]
        stderr_text = self.result()["stderr"].strip()
        if stderr_text:
            out.append("Helper's standard error:")
            out += ["  " + line for line in stderr_text.split("\n")]
        out.append("Mailboxes: %s" % self.collector.mailboxes)
        if self.problems:
            out.append("PROBLEMS:")
            out += ["  " + problem for problem in self.problems]
        return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="host the helper once")
    run.add_argument("--binary", required=True, help="the tarnwick executable")
    run.add_argument("--base", required=True, help="the mail server's base directory")
    run.add_argument("--requests", type=int, default=3, help="FILE requests to send (default 3)")
    when = run.add_mutually_exclusive_group()
    when.add_argument("--quit-after-pass", action="store_true",
                      help="send QUIT once the first pass is over")
    when.add_argument("--seconds", type=float, help="send QUIT after this many seconds")
    run.add_argument("--timeout", type=float, default=60,
                     help="longest wait for the pass to end (default 60)")
    run.add_argument("--settle", type=float, default=2,
                     help="quiet seconds that mark the end of a pass (default 2)")
    run.add_argument("--json", help="also write the full result as JSON to this file")
    args = parser.parse_args()
    if args.seconds is None:
        args.seconds = 5
    if args.requests < 0:
        parser.error("--requests must not be negative")
    if not os.access(args.binary, os.X_OK):
        parser.error("not an executable: %s" % args.binary)

    # Ended from outside: leave through the normal clean-up, which stops the helper.
    signal.signal(signal.SIGTERM, lambda *unused: sys.exit(143))
    host = Host(args)
    try:
        host.run()
    except KeyboardInterrupt:
        return 130
    if args.json:
        with open(args.json, "w") as out:
            json.dump(host.result(), out, indent=2)
            out.write("\n")
    print(host.summary())
    return 0 if not host.problems else 1


if __name__ == "__main__":
    sys.exit(main())
