#!/usr/bin/env python3
"""A private INN2 news server on 127.0.0.1 for Tarnwick's end-to-end tests and the demo.

Everything INN needs (inn.conf, readers.conf, active, history, spool, overview, logs, run
files) lives under DIR/inn, selected through the INNCONF environment variable, so runs never
touch /etc/news or the system spool and every start begins with an empty history. Several
instances can run side by side, each on its own free ports.

What runs after `start` (all as user news, each in its own session):
  innd    feeding port: takes articles from 127.0.0.1 (MODE STREAM / TAKETHIS)
  nnrpd   reader port: greets 200 (posting ok), MODE READER answers 200
  nnrpd   read-only reader port: greets 201 (no posting)
DIR/fixture.json records ports, pids, paths and the reader accounts; `start` prints it too.

Subcommands (all need root; start, stop, newgroup, auth-group and scenario are safe to repeat):
  start    --dir DIR [--port N]          N is the reader port (default: a free one)
  stop     --dir DIR                     stops what start started, by pid
  newgroup --dir DIR NAME
  post     --dir DIR --group G [--subject S] --body-file F
  post     --dir DIR --group G --count N --size BYTES
           prints {"group", "numbers", "message_ids"} of the stored articles
  cancel   --dir DIR --group G --number N
  article  --dir DIR --group G --number N
           prints the article as the reader serves it: no status line, dot-unstuffed, LF ends
  article  --dir DIR --group G --all --out OUTDIR
           writes every article the reader serves in G to OUTDIR/<number>, same form
  auth-group --dir DIR NAME --user U --password P
           GROUP NAME answers 480 until AUTHINFO USER U / PASS P
  scenario --dir DIR                     the standard data set (see SCENARIO below)
"""

import argparse
import json
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from email.utils import formatdate

INN_BIN = "/usr/lib/news/bin"
SYSTEM_ETC = "/etc/news"
INSTALL_DEPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "install-deps.sh")
NEWS_USER = "news"

# Groups innd expects to find in a fresh active file.
BASE_GROUPS = ["control", "control.cancel", "control.checkgroups", "control.newgroup",
               "control.rmgroup", "junk"]

SCENARIO = {
    "big": "tarnwick.test.big",
    "auth": "tarnwick.test.auth",
    "gap": "tarnwick.test.gap",
    "empty": "tarnwick.test.empty",
}
SCENARIO_BIG_COUNT = 240
SCENARIO_BIG_HUGE_AT = 120          # position of the ~1 MB article among the big group's posts
SCENARIO_AUTH_USER = "reader"
SCENARIO_AUTH_PASSWORD = "secret"


class FixtureError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Small helpers

def log(message):
    sys.stderr.write("inn2-fixture: %s\n" % message)


def news_ids():
    entry = pwd.getpwnam(NEWS_USER)
    return entry.pw_uid, entry.pw_gid


def inn_paths(root):
    inn = os.path.join(root, "inn")
    return {
        "inn": inn,
        "etc": os.path.join(inn, "etc"),
        "db": os.path.join(inn, "db"),
        "spool": os.path.join(inn, "spool"),
        "log": os.path.join(inn, "log"),
        "run": os.path.join(inn, "run"),
        "tmp": os.path.join(inn, "tmp"),
        "http": os.path.join(inn, "http"),
        "inn_conf": os.path.join(inn, "etc", "inn.conf"),
    }


def inn_env(root):
    env = dict(os.environ)
    env["INNCONF"] = inn_paths(root)["inn_conf"]
    env["HOME"] = inn_paths(root)["inn"]
    return env


def run_as_news(root, argv, check=True, timeout=60):
    uid, gid = news_ids()
    result = subprocess.run(argv, env=inn_env(root), user=uid, group=gid, extra_groups=[],
                            capture_output=True, text=True, timeout=timeout,
                            cwd=inn_paths(root)["inn"])
    if check and result.returncode != 0:
        raise FixtureError("%s failed (%d): %s%s" % (" ".join(argv), result.returncode,
                                                     result.stdout, result.stderr))
    return result


def ctlinnd(root, *args):
    result = run_as_news(root, [os.path.join(INN_BIN, "ctlinnd"), "-t", "20"] + list(args),
                         check=False)
    return result.returncode, (result.stdout + result.stderr).strip()


def process_alive(pid):
    """True while pid exists and is not a zombie (an exited child may linger as one)."""
    if not pid:
        return False
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("State:"):
                    return "Z" not in line.split()[1]
    except OSError:
        return False
    return False


def process_cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            return cmdline.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def wait_gone(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not process_alive(pid):
            return True
        time.sleep(0.05)
    return not process_alive(pid)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def load_state(root):
    try:
        with open(os.path.join(root, "fixture.json")) as state:
            return json.load(state)
    except (OSError, ValueError):
        return None


def save_state(root, state):
    path = os.path.join(root, "fixture.json")
    with open(path + ".tmp", "w") as out:
        json.dump(state, out, indent=2, sort_keys=True)
        out.write("\n")
    os.replace(path + ".tmp", path)


def running_state(root):
    state = load_state(root)
    if state is None or not server_alive(state):
        raise FixtureError("no INN2 fixture running in %s (run start first)" % root)
    return state


def server_alive(state):
    pids = state.get("pids", {})
    return all(process_alive(pids.get(name)) and
               name.split("_")[0] in process_cmdline(pids.get(name))
               for name in ("innd", "nnrpd", "nnrpd_noposting"))


# ---------------------------------------------------------------------------------------------
# NNTP client

class Nntp:
    """A minimal NNTP client: status lines come back as text without CR LF."""

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.greeting = self.line()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *unused):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def command(self, text):
        self.send(text.encode("utf-8") + b"\r\n")
        return self.line()

    def line(self):
        while True:
            end = self.buffer.find(b"\r\n")
            if end >= 0:
                text = self.buffer[:end]
                self.buffer = self.buffer[end + 2:]
                return text.decode("utf-8", "replace")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise FixtureError("news server closed the connection")
            self.buffer += chunk

    def multiline(self):
        """Reads a dot-terminated block; returns it unstuffed with LF line ends."""
        lines = []
        while True:
            end = self.buffer.find(b"\r\n")
            if end < 0:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    raise FixtureError("news server closed the connection within a block")
                self.buffer += chunk
                continue
            line = self.buffer[:end]
            self.buffer = self.buffer[end + 2:]
            if line == b".":
                return b"".join(lines)
            if line.startswith(b"."):
                line = line[1:]
            lines.append(line + b"\n")


def reader_session(state, group=None):
    """A reader session with MODE READER done and, if given, the group selected (with
    AUTHINFO when the reader asks for it). Returns (session, GROUP reply fields)."""
    session = Nntp(state["reader_port"])
    try:
        if not session.greeting.startswith("20"):
            raise FixtureError("reader greeting: %s" % session.greeting)
        reply = session.command("MODE READER")
        if not reply.startswith("20"):
            raise FixtureError("MODE READER: %s" % reply)
        fields = None
        if group is not None:
            reply = session.command("GROUP " + group)
            if reply.startswith("480"):
                authenticate(session, state, group)
                reply = session.command("GROUP " + group)
            if not reply.startswith("211"):
                raise FixtureError("GROUP %s: %s" % (group, reply))
            fields = reply.split()
        return session, fields
    except Exception:
        session.close()
        raise


def authenticate(session, state, group):
    user = state.get("auth", {}).get("groups", {}).get(group)
    password = state.get("auth", {}).get("users", {}).get(user)
    if user is None or password is None:
        raise FixtureError("group %s needs authentication and no account is recorded" % group)
    reply = session.command("AUTHINFO USER " + user)
    if reply.startswith("381"):
        reply = session.command("AUTHINFO PASS " + password)
    if not reply.startswith("281"):
        raise FixtureError("AUTHINFO for %s: %s" % (group, reply))


def group_range(state, group):
    session, fields = reader_session(state, group)
    session.command("QUIT")
    session.close()
    return int(fields[1]), int(fields[2]), int(fields[3])


# ---------------------------------------------------------------------------------------------
# Configuration

def write_file(path, text, mode=0o644, owner=None):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)
    uid, gid = owner if owner else news_ids()
    os.chown(path, uid, gid)


def inn_conf_text(paths, feed_port):
    overrides = {
        "domain": "localdomain",
        "pathhost": "news.localdomain",
        "server": "127.0.0.1",
        "bindaddress": "127.0.0.1",
        "port": str(feed_port),
        "maxartsize": "0",
        "localmaxartsize": "0",
        "artcutoff": "0",
        "doinnwatch": "false",
        "nnrpdloadlimit": "0",
        "pathetc": paths["etc"],
        "pathdb": paths["db"],
        "pathrun": paths["run"],
        "pathlog": paths["log"],
        "pathtmp": paths["tmp"],
        "pathhttp": paths["http"],
        "pathspool": paths["spool"],
        "patharticles": os.path.join(paths["spool"], "articles"),
        "pathoverview": os.path.join(paths["spool"], "overview"),
        "pathincoming": os.path.join(paths["spool"], "incoming"),
        "pathoutgoing": os.path.join(paths["spool"], "outgoing"),
        "patharchive": os.path.join(paths["spool"], "archive"),
    }
    drop = set(overrides) | {"bindaddress6"}
    lines = []
    with open(os.path.join(SYSTEM_ETC, "inn.conf")) as system:
        for line in system:
            key = line.split(":", 1)[0].strip()
            if ":" in line and not line.lstrip().startswith("#") and key in drop:
                continue
            lines.append(line.rstrip("\n"))
    lines.append("")
    lines.append("# Tarnwick test fixture")
    for key, value in overrides.items():
        lines.append("%s: %s" % (key, value))
    return "\n".join(lines) + "\n"


def readers_conf_text(paths, state, access):
    """Unauthenticated clients from 127.0.0.1 read every group but the protected ones;
    authenticated users read everything. Blocks match bottom-up."""
    protected = sorted(state.get("auth", {}).get("groups", {}))
    users = sorted(state.get("auth", {}).get("users", {}))
    local_groups = ",".join(["*"] + ["!" + group for group in protected])
    text = ['auth "local" {',
            '    hosts: "localhost, 127.0.0.1, ::1, stdin"',
            '    default: "<localhost>"',
            '    auth: "ckpasswd -f %s"' % os.path.join(paths["etc"], "nntp-passwd"),
            '}']
    if users:
        text += ['access "authenticated" {',
                 '    users: "%s"' % ",".join(users),
                 '    newsgroups: "*"',
                 '    access: %s' % access,
                 '}']
    text += ['access "localhost" {',
             '    users: "<localhost>"',
             '    newsgroups: "%s"' % local_groups,
             '    access: %s' % access,
             '}']
    return "\n".join(text) + "\n"


def password_hash(password):
    result = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n",
                            capture_output=True, text=True)
    if result.returncode != 0 or not result.stdout.startswith("$6$"):
        raise FixtureError("openssl passwd failed: %s" % result.stderr)
    return result.stdout.strip()


def write_reader_access(root, state):
    paths = inn_paths(root)
    _, gid = news_ids()
    users = state.get("auth", {}).get("users", {})
    write_file(os.path.join(paths["etc"], "nntp-passwd"),
               "".join("%s:%s\n" % (user, password_hash(users[user])) for user in sorted(users)),
               mode=0o640, owner=(0, gid))
    # nnrpd reads readers.conf afresh for every connection, so both readers see changes at once.
    write_file(os.path.join(paths["etc"], "readers.conf"), readers_conf_text(paths, state, "RPA"))
    write_file(os.path.join(paths["etc"], "readers-noposting.conf"),
               readers_conf_text(paths, state, "R"))


def build_tree(root, feed_port):
    paths = inn_paths(root)
    uid, gid = news_ids()
    # The news user must be able to reach DIR/inn. Test directories are often private
    # (mkdtemp makes them 0700): open those up for traversal, but only DIR itself and
    # directories inside the temporary directory, never a home or system directory.
    temporary = os.path.realpath(tempfile.gettempdir())
    directory = os.path.abspath(root)
    while directory != "/":
        mode = os.stat(directory).st_mode
        if not mode & 0o001:
            if directory != os.path.abspath(root) and not os.path.realpath(directory).startswith(
                    temporary + "/"):
                raise FixtureError("user %s cannot reach %s; choose a --dir it can reach"
                                   % (NEWS_USER, directory))
            os.chmod(directory, (mode & 0o7777) | 0o711)
        directory = os.path.dirname(directory)
    if os.path.isdir(paths["inn"]):
        shutil.rmtree(paths["inn"])
    for name in ("inn", "etc", "db", "log", "run", "tmp", "http"):
        os.makedirs(paths[name], exist_ok=True)
    for sub in ("articles", "overview", "incoming", "incoming/tmp", "incoming/bad", "outgoing",
                "archive", "innfeed"):
        os.makedirs(os.path.join(paths["spool"], sub), exist_ok=True)
    for name in os.listdir(SYSTEM_ETC):
        source = os.path.join(SYSTEM_ETC, name)
        if os.path.isfile(source) and name not in ("inn.conf", "readers.conf", "newsfeeds"):
            shutil.copy2(source, os.path.join(paths["etc"], name))
    write_file(paths["inn_conf"], inn_conf_text(paths, feed_port))
    # No outgoing feeds and no control-message channel: nothing for innd to spawn.
    write_file(os.path.join(paths["etc"], "newsfeeds"), "ME:!*/!local::\n")
    write_file(os.path.join(paths["db"], "active"),
               "".join("%s 0000000000 0000000001 n\n" % group for group in BASE_GROUPS))
    write_file(os.path.join(paths["db"], "active.times"), "")
    write_file(os.path.join(paths["db"], "newsgroups"), "")
    write_file(os.path.join(paths["db"], "history"), "", mode=0o664)
    write_file(os.path.join(paths["db"], ".news.daily"), "")
    for current, dirs, files in os.walk(paths["inn"]):
        os.chown(current, uid, gid)
        for name in files:
            os.chown(os.path.join(current, name), uid, gid)
    # Sized for a test's few thousand articles; the default size writes 140 MB of index.
    run_as_news(root, [os.path.join(INN_BIN, "makedbz"), "-i", "-o", "-s", "10000"])


# ---------------------------------------------------------------------------------------------
# start / stop

def ensure_installed():
    if os.path.exists(os.path.join(INN_BIN, "innd")) and os.path.exists(
            os.path.join(INN_BIN, "nnrpd")):
        return
    result = subprocess.run([INSTALL_DEPS], capture_output=True, text=True)
    if result.returncode != 0 or not os.path.exists(os.path.join(INN_BIN, "innd")):
        raise FixtureError("installing inn2 failed: %s%s" % (result.stdout, result.stderr))


def spawn_as_news(root, argv, output_name):
    uid, gid = news_ids()
    with open(os.path.join(inn_paths(root)["log"], output_name), "ab") as output:
        process = subprocess.Popen(argv, env=inn_env(root), user=uid, group=gid, extra_groups=[],
                                   stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                                   cwd=inn_paths(root)["inn"], start_new_session=True)
    return process.pid


def wait_for_greeting(port, pid, expected, seconds, log_path):
    deadline = time.monotonic() + seconds
    last_error = ""
    while time.monotonic() < deadline:
        if not process_alive(pid):
            break
        try:
            with Nntp(port, timeout=5) as session:
                if session.greeting.startswith(expected):
                    return session.greeting
                last_error = session.greeting
        except (OSError, FixtureError) as error:
            last_error = str(error)
        time.sleep(0.05)
    tail = ""
    try:
        with open(log_path, errors="replace") as output:
            tail = output.read()[-2000:]
    except OSError:
        pass
    raise FixtureError("no %s greeting on port %d (%s)\n%s" % (expected, port, last_error, tail))


def start(root, reader_port=None):
    root = os.path.abspath(root)
    state = load_state(root)
    if state is not None and server_alive(state):
        return state
    if state is not None:
        stop(root)
    ensure_installed()
    os.makedirs(root, exist_ok=True)
    paths = inn_paths(root)
    feed_port = free_port()
    reader_port = reader_port or free_port()
    noposting_port = free_port()
    while len({feed_port, reader_port, noposting_port}) < 3:
        noposting_port = free_port()
    build_tree(root, feed_port)
    state = {
        "dir": root,
        "host": "127.0.0.1",
        "reader_port": reader_port,
        "noposting_port": noposting_port,
        "feed_port": feed_port,
        "pids": {},
        "paths": {name: value for name, value in paths.items()},
        "auth": {"groups": {}, "users": {}},
        "scenario": None,
    }
    write_reader_access(root, state)
    save_state(root, state)
    try:
        # -f: stay in the foreground so that the pid we hold is innd's own; -N: no filters.
        state["pids"]["innd"] = spawn_as_news(
            root, [os.path.join(INN_BIN, "innd"), "-f", "-N", "-c", "0"], "innd.out")
        save_state(root, state)
        wait_for_greeting(feed_port, state["pids"]["innd"], "200", 20,
                          os.path.join(paths["log"], "innd.out"))
        nnrpd = os.path.join(INN_BIN, "nnrpd")
        state["pids"]["nnrpd"] = spawn_as_news(
            root, [nnrpd, "-D", "-f", "-n", "-4", "127.0.0.1", "-p", str(reader_port),
                   "-c", os.path.join(paths["etc"], "readers.conf")], "nnrpd.out")
        state["pids"]["nnrpd_noposting"] = spawn_as_news(
            root, [nnrpd, "-D", "-f", "-n", "-4", "127.0.0.1", "-p", str(noposting_port),
                   "-c", os.path.join(paths["etc"], "readers-noposting.conf")],
            "nnrpd-noposting.out")
        save_state(root, state)
        wait_for_greeting(reader_port, state["pids"]["nnrpd"], "200", 20,
                          os.path.join(paths["log"], "nnrpd.out"))
        wait_for_greeting(noposting_port, state["pids"]["nnrpd_noposting"], "201", 20,
                          os.path.join(paths["log"], "nnrpd-noposting.out"))
    except Exception:
        stop(root)
        raise
    return state


def stop_reader(pid):
    """nnrpd forks a child per connection into its own process group (ours, by
    start_new_session); signal the group so that lingering children go too."""
    if not process_alive(pid) or "nnrpd" not in process_cmdline(pid):
        return
    try:
        os.killpg(pid, signal.SIGTERM)
    except OSError:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            return
    if not wait_gone(pid, 5):
        os.kill(pid, signal.SIGKILL)
        wait_gone(pid, 5)


def stop_innd(root, state, pid):
    if not process_alive(pid) or "innd" not in process_cmdline(pid):
        return
    ctlinnd(root, "shutdown", "fixture stop")
    if wait_gone(pid, 10):
        return
    # SIGTERM is only acted on when innd wakes up: poke its port after signalling.
    try:
        os.kill(pid, signal.SIGTERM)
        Nntp(state["feed_port"], timeout=2).close()
    except (OSError, FixtureError):
        pass
    if not wait_gone(pid, 5):
        os.kill(pid, signal.SIGKILL)
        wait_gone(pid, 5)


def stop(root):
    root = os.path.abspath(root)
    state = load_state(root)
    if state is None:
        return {"dir": root, "stopped": []}
    stopped = []
    pids = state.get("pids", {})
    for name in ("nnrpd", "nnrpd_noposting"):
        if process_alive(pids.get(name)):
            stop_reader(pids[name])
            stopped.append(name)
    if process_alive(pids.get("innd")):
        stop_innd(root, state, pids["innd"])
        stopped.append("innd")
    return {"dir": root, "stopped": stopped}


# ---------------------------------------------------------------------------------------------
# groups and articles

def active_groups(root):
    try:
        with open(os.path.join(inn_paths(root)["db"], "active")) as active:
            return {line.split()[0] for line in active if line.strip()}
    except OSError:
        return set()


def newgroup(root, name):
    state = running_state(root)
    if name not in active_groups(root):
        code, output = ctlinnd(root, "newgroup", name, "y", "tarnwick-fixture")
        if code != 0 or not output.startswith("Ok"):
            raise FixtureError("ctlinnd newgroup %s: %s" % (name, output))
    deadline = time.monotonic() + 10
    while True:
        try:
            low, high = group_range(state, name)[1:]
            return {"group": name, "low": low, "high": high}
        except FixtureError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def dot_stuffed_crlf(text):
    """Wire form of an article: CR LF line ends, dot-stuffed, without the terminator."""
    lines = text.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + line if line.startswith(b".") else line) + b"\r\n"
                    for line in lines)


def make_article(group, subject, body, message_id):
    headers = ("Path: tarnwick-fixture!not-for-mail\n"
               "From: Tarnwick Fixture <fixture@example.test>\n"
               "Newsgroups: %s\n"
               "Subject: %s\n"
               "Message-ID: %s\n"
               "Date: %s\n"
               "MIME-Version: 1.0\n"
               "Content-Type: text/plain; charset=UTF-8\n"
               "Content-Transfer-Encoding: 8bit\n"
               "\n" % (group, subject, message_id, formatdate(usegmt=True)))
    if not body.endswith(b"\n"):
        body += b"\n"
    return headers.encode("utf-8") + body


WORDS = ("news mail gateway article server spool reader feed group state number pass "
         "tarnwick relay message header body line dot stuffed unstuffed crash safe").split()
DOT_LINES = [b".", b"..", b"...", b".hidden line", b"..two dots", b". dot and blank", b".\t."]


def make_body(rng, size, index):
    """A body of about `size` bytes; every body carries lines beginning with "." and ".."."""
    lines = [("Article %d of the Tarnwick fixture." % index).encode(),
             "Umlaute und Zeichen: Grüße, naïve, €".encode("utf-8"),
             b""]
    lines += DOT_LINES
    total = sum(len(line) + 1 for line in lines)
    while total < size:
        if rng.random() < 0.08:
            line = rng.choice(DOT_LINES)
        elif rng.random() < 0.05:
            line = b""
        else:
            line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12))).encode()
            if rng.random() < 0.1:
                line += b"  \t"
        lines.append(line)
        total += len(line) + 1
    lines.append(b"-- ")
    lines.append(b"fixture")
    return b"\n".join(lines) + b"\n"


def take_articles(state, articles):
    """Feeds (message_id, bytes) pairs through MODE STREAM / TAKETHIS on innd's port."""
    with Nntp(state["feed_port"], timeout=60) as feed:
        if not feed.greeting.startswith("200"):
            raise FixtureError("feeding greeting: %s" % feed.greeting)
        reply = feed.command("MODE STREAM")
        if not reply.startswith("203"):
            raise FixtureError("MODE STREAM: %s" % reply)
        batch = 64
        for start_index in range(0, len(articles), batch):
            chunk = articles[start_index:start_index + batch]
            feed.send(b"".join(b"TAKETHIS " + message_id.encode() + b"\r\n" +
                               dot_stuffed_crlf(article) + b".\r\n"
                               for message_id, article in chunk))
            for message_id, _ in chunk:
                reply = feed.line()
                if not reply.startswith("239"):
                    raise FixtureError("TAKETHIS %s: %s" % (message_id, reply))
        feed.command("QUIT")


def post(root, group, subject=None, body_file=None, count=None, size=None, seed=None):
    state = running_state(root)
    rng = random.Random(seed if seed is not None else time.time_ns())
    articles = []
    if body_file is not None:
        with open(body_file, "rb") as source:
            body = source.read()
        bodies = [(subject or "Fixture article", body)]
    else:
        bodies = [("%s %d" % (subject or "Fixture article", index + 1),
                   make_body(rng, rng.randint(size // 2, size) if size > 200 else size,
                             index + 1))
                  for index in range(count)]
    for text, body in bodies:
        message_id = "<%s@tarnwick.test>" % uuid.uuid4().hex
        articles.append((message_id, make_article(group, text, body, message_id)))
    before = group_range(state, group)[2]
    take_articles(state, articles)
    after = group_range(state, group)[2]
    numbers = list(range(before + 1, after + 1))
    if len(numbers) != len(articles):
        raise FixtureError("posted %d articles to %s but its high went from %d to %d"
                           % (len(articles), group, before, after))
    return {"group": group, "numbers": numbers, "message_ids": [m for m, _ in articles]}


def cancel(root, group, number):
    state = running_state(root)
    session, _ = reader_session(state, group)
    with session:
        reply = session.command("HEAD %d" % number)
        if not reply.startswith("221"):
            raise FixtureError("HEAD %d in %s: %s" % (number, group, reply))
        message_id = None
        for line in session.multiline().split(b"\n"):
            if line.lower().startswith(b"message-id:"):
                message_id = line.split(b":", 1)[1].strip().decode()
        if message_id is None:
            raise FixtureError("article %d in %s has no Message-ID" % (number, group))
        code, output = ctlinnd(root, "cancel", message_id)
        if code != 0 or not output.startswith("Ok"):
            raise FixtureError("ctlinnd cancel %s: %s" % (message_id, output))
        deadline = time.monotonic() + 10
        while True:
            reply = session.command("STAT %d" % number)
            if reply.startswith("423"):
                break
            if time.monotonic() > deadline:
                raise FixtureError("article %d in %s still served after cancel: %s"
                                   % (number, group, reply))
            time.sleep(0.05)
        session.command("QUIT")
    return {"group": group, "number": number, "message_id": message_id}


def fetch_articles(state, group, numbers):
    """Pipelined ARTICLE requests: a lock-step client waits on the server's delayed ACK."""
    session, _ = reader_session(state, group)
    found = {}
    with session:
        batch = 50
        for start_index in range(0, len(numbers), batch):
            chunk = numbers[start_index:start_index + batch]
            session.send(b"".join(b"ARTICLE %d\r\n" % number for number in chunk))
            for number in chunk:
                reply = session.line()
                if reply.startswith("220"):
                    found[number] = session.multiline()
                elif not reply.startswith("423"):
                    raise FixtureError("ARTICLE %d in %s: %s" % (number, group, reply))
        session.command("QUIT")
    return found


def article(root, group, number=None, out_dir=None):
    state = running_state(root)
    if number is not None:
        found = fetch_articles(state, group, [number])
        if number not in found:
            raise FixtureError("no article %d in %s" % (number, group))
        if out_dir is None:
            sys.stdout.buffer.write(found[number])
            sys.stdout.buffer.flush()
            return None
    else:
        _, low, high = group_range(state, group)
        found = fetch_articles(state, group, list(range(low, high + 1)) if low <= high else [])
    os.makedirs(out_dir, exist_ok=True)
    for key, text in found.items():
        with open(os.path.join(out_dir, str(key)), "wb") as out:
            out.write(text)
    return {"group": group, "numbers": sorted(found)}


def auth_group(root, name, user, password):
    state = running_state(root)
    state.setdefault("auth", {}).setdefault("groups", {})[name] = user
    state["auth"].setdefault("users", {})[user] = password
    write_reader_access(root, state)
    save_state(root, state)
    return {"group": name, "user": user}


def scenario(root):
    state = running_state(root)
    if state.get("scenario"):
        return state["scenario"]
    began = time.monotonic()
    for group in SCENARIO.values():
        newgroup(root, group)
    rng_seed = 20240613
    big = SCENARIO["big"]
    numbers = post(root, big, subject="Big group article", count=SCENARIO_BIG_HUGE_AT - 1,
                   size=4000, seed=rng_seed)["numbers"]
    huge_file = os.path.join(inn_paths(root)["tmp"], "huge-body")
    with open(huge_file, "wb") as out:
        out.write(make_body(random.Random(rng_seed + 1), 1_000_000, 0))
    huge = post(root, big, subject="One megabyte article", body_file=huge_file)["numbers"][0]
    os.unlink(huge_file)
    numbers.append(huge)
    numbers += post(root, big, subject="Big group article",
                    count=SCENARIO_BIG_COUNT - SCENARIO_BIG_HUGE_AT, size=4000,
                    seed=rng_seed + 2)["numbers"]
    auth = SCENARIO["auth"]
    post(root, auth, subject="Members only", count=5, size=2500, seed=rng_seed + 3)
    auth_group(root, auth, SCENARIO_AUTH_USER, SCENARIO_AUTH_PASSWORD)
    gap = SCENARIO["gap"]
    post(root, gap, subject="Gap group article", count=10, size=2000, seed=rng_seed + 4)
    cancel(root, gap, 5)
    result = {
        "groups": {
            big: {"low": 1, "high": SCENARIO_BIG_COUNT, "absent": [], "huge": huge},
            auth: {"low": 1, "high": 5, "absent": [],
                   "user": SCENARIO_AUTH_USER, "password": SCENARIO_AUTH_PASSWORD},
            gap: {"low": 1, "high": 10, "absent": [5]},
            SCENARIO["empty"]: {"low": 1, "high": 0, "absent": []},
        },
        "seconds": round(time.monotonic() - began, 2),
    }
    state = running_state(root)
    state["scenario"] = result
    save_state(root, state)
    return result


# ---------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)

    def command(name):
        sub = commands.add_parser(name)
        sub.add_argument("--dir", required=True)
        return sub

    sub = command("start")
    sub.add_argument("--port", type=int)
    command("stop")
    sub = command("newgroup")
    sub.add_argument("name")
    sub = command("post")
    sub.add_argument("--group", required=True)
    sub.add_argument("--subject")
    sub.add_argument("--body-file")
    sub.add_argument("--count", type=int)
    sub.add_argument("--size", type=int, default=3000)
    sub.add_argument("--seed", type=int)
    sub = command("cancel")
    sub.add_argument("--group", required=True)
    sub.add_argument("--number", type=int, required=True)
    sub = command("article")
    sub.add_argument("--group", required=True)
    sub.add_argument("--number", type=int)
    sub.add_argument("--all", action="store_true")
    sub.add_argument("--out")
    sub = command("auth-group")
    sub.add_argument("name")
    sub.add_argument("--user", required=True)
    sub.add_argument("--password", required=True)
    command("scenario")
    args = parser.parse_args()
    args.dir = os.path.abspath(args.dir)

    if os.geteuid() != 0:
        log("must run as root (INN runs as user news, started by root)")
        return 1
    try:
        if args.command == "start":
            result = start(args.dir, args.port)
        elif args.command == "stop":
            result = stop(args.dir)
        elif args.command == "newgroup":
            result = newgroup(args.dir, args.name)
        elif args.command == "post":
            if (args.body_file is None) == (args.count is None):
                parser.error("post needs exactly one of --body-file and --count")
            result = post(args.dir, args.group, args.subject, args.body_file, args.count,
                          args.size, args.seed)
        elif args.command == "cancel":
            result = cancel(args.dir, args.group, args.number)
        elif args.command == "article":
            if args.all == (args.number is not None) or (args.all and not args.out):
                parser.error("article needs --number N, or --all with --out DIR")
            result = article(args.dir, args.group, args.number, args.out)
        elif args.command == "auth-group":
            result = auth_group(args.dir, args.name, args.user, args.password)
        else:
            result = scenario(args.dir)
    except (FixtureError, OSError, subprocess.SubprocessError) as error:
        log(str(error))
        return 1
    if result is not None:
        json.dump(result, sys.stdout, indent=2, sort_keys=True)
        sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
