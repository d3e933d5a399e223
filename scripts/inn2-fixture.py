#!/usr/bin/env python3
"""A private INN2 news server on 127.0.0.1 for Tarnwick's tests, benchmarks and demo.

  inn2-fixture.py start --dir DIR [--port N] [--auth-file FILE]
  inn2-fixture.py stop --dir DIR

start writes INN's configuration under DIR (its own inn.conf, chosen through INNCONF; the
system's /etc/news is only read), starts innd and two nnrpd readers as user news and prints
key=value lines, also kept in DIR/fixture.env:
  dir, inn_conf, bin       the directory, INNCONF for INN's own tools, INN's program directory
  feed_port                innd: takes articles from 127.0.0.1 (MODE STREAM, TAKETHIS)
  reader_port              nnrpd greeting 200 (posting ok); N when --port is given
  noposting_port           nnrpd greeting 201 (no posting)
  innd_pid, reader_pid, noposting_pid
FILE protects groups behind AUTHINFO, one "GROUP USER PASSWORD" per line. Adding groups and
articles is the caller's business (ctlinnd, rnews, or NNTP on the feed port). DIR and every
directory above it must be searchable by user news. stop ends what start started, by pid.
Both need root and exit 1 with a message on standard error when they fail.
"""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import time

INN_BIN = "/usr/lib/news/bin"
SYSTEM_ETC = "/etc/news"
BASE_GROUPS = ["control", "control.cancel", "control.newgroup", "control.rmgroup", "junk"]


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def inn_conf(inn, feed_port):
    spool = inn + "/spool"
    overrides = {
        "domain": "localdomain", "pathhost": "news.localdomain", "server": "127.0.0.1",
        "bindaddress": "127.0.0.1", "port": feed_port, "maxartsize": 0, "localmaxartsize": 0,
        "artcutoff": 0, "doinnwatch": "false", "nnrpdloadlimit": 0,
        "pathetc": inn + "/etc", "pathdb": inn + "/db", "pathrun": inn + "/run",
        "pathlog": inn + "/log", "pathtmp": inn + "/tmp", "pathhttp": inn + "/http",
        "pathspool": spool, "patharticles": spool + "/articles",
        "pathoverview": spool + "/overview", "pathincoming": spool + "/incoming",
        "pathoutgoing": spool + "/outgoing", "patharchive": spool + "/archive",
    }
    kept = [line for line in open(SYSTEM_ETC + "/inn.conf")
            if line.lstrip().startswith("#") or ":" not in line
            or line.split(":", 1)[0].strip() not in set(overrides) | {"bindaddress6"}]
    return "".join(kept) + "".join("%s: %s\n" % item for item in overrides.items())


def readers_conf(etc, accounts, access):
    """Blocks match bottom-up: 127.0.0.1 reads all but the protected groups, users read all."""
    groups = ",".join(["*"] + ["!" + group for group, _, _ in accounts])
    text = ('auth "local" {\n  hosts: "localhost, 127.0.0.1, stdin"\n  default: "<localhost>"\n'
            '  auth: "ckpasswd -f %s/nntp-passwd"\n}\n' % etc)
    if accounts:
        users = ",".join(sorted({user for _, user, _ in accounts}))
        text += 'access "users" {\n  users: "%s"\n  newsgroups: "*"\n  access: %s\n}\n' % (users, access)
    return text + 'access "local" {\n  users: "<localhost>"\n  newsgroups: "%s"\n  access: %s\n}\n' % (
        groups, access)


def password_line(user, password):
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n",
                            capture_output=True, text=True, check=True).stdout.strip()
    return "%s:%s\n" % (user, hashed)


def write_tree(root, feed_port, accounts):
    inn = root + "/inn"
    parent = os.path.dirname(root)
    while parent != "/":
        if not os.stat(parent).st_mode & 0o001:
            raise Failure("user news cannot reach %s: choose a --dir it can reach" % parent)
        parent = os.path.dirname(parent)
    os.makedirs(root, exist_ok=True)
    os.chmod(root, 0o755)
    shutil.rmtree(inn, ignore_errors=True)
    for sub in ("etc", "db", "log", "run", "tmp", "http", "spool/articles", "spool/overview",
                "spool/incoming/bad", "spool/outgoing", "spool/archive", "spool/innfeed"):
        os.makedirs(inn + "/" + sub)
    for name in os.listdir(SYSTEM_ETC):
        if os.path.isfile(SYSTEM_ETC + "/" + name) and name not in ("inn.conf", "readers.conf", "newsfeeds"):
            shutil.copy(SYSTEM_ETC + "/" + name, inn + "/etc/" + name)
    files = {
        "etc/inn.conf": inn_conf(inn, feed_port),
        # No outgoing feeds and no control-message channel: nothing for innd to spawn.
        "etc/newsfeeds": "ME:!*/!local::\n",
        "etc/readers.conf": readers_conf(inn + "/etc", accounts, "RPA"),
        "etc/readers-noposting.conf": readers_conf(inn + "/etc", accounts, "R"),
        "etc/nntp-passwd": "".join(password_line(user, password)
                                   for user, password in sorted({(u, p) for _, u, p in accounts})),
        "db/active": "".join("%s 0000000000 0000000001 n\n" % group for group in BASE_GROUPS),
        "db/active.times": "", "db/newsgroups": "", "db/history": "", "db/.news.daily": "",
    }
    for name, text in files.items():
        with open(inn + "/" + name, "w") as out:
            out.write(text)
    news = pwd.getpwnam("news")
    for directory, _, names in os.walk(inn):
        for path in [directory] + [directory + "/" + name for name in names]:
            os.chown(path, news.pw_uid, news.pw_gid)
    os.chmod(inn + "/etc/nntp-passwd", 0o640)
    # Sized for a test's few thousand articles; the default writes 140 MB of index.
    if as_news(root, [INN_BIN + "/makedbz", "-i", "-o", "-s", "10000"], "makedbz.out").wait() != 0:
        raise Failure("makedbz failed: " + open(inn + "/log/makedbz.out").read())


def as_news(root, argv, log=None):
    news = pwd.getpwnam("news")
    env = dict(os.environ, INNCONF=root + "/inn/etc/inn.conf", HOME=root + "/inn")
    output = open(root + "/inn/log/" + log, "ab") if log else subprocess.DEVNULL
    return subprocess.Popen(argv, env=env, user=news.pw_uid, group=news.pw_gid, extra_groups=[],
                            stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                            cwd=root + "/inn", start_new_session=True)


def await_greeting(port, process, expected, log):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as session:
                if session.makefile("rb").readline().startswith(expected.encode()):
                    return
        except OSError:
            pass
        time.sleep(0.05)
    raise Failure("no %s greeting on port %d; %s says:\n%s" % (expected, port, log, open(log).read()[-2000:]))


def start(root, reader_port, auth_file):
    accounts = [tuple(line.split()) for line in open(auth_file) if line.strip()] if auth_file else []
    if any(len(account) != 3 for account in accounts):
        raise Failure("%s: each line must be GROUP USER PASSWORD" % auth_file)
    ports = {reader_port} if reader_port else set()
    while len(ports) < 3:
        ports.add(free_port())
    feed_port, noposting_port = sorted(ports - {reader_port})[:2]
    reader_port = reader_port or max(ports - {feed_port, noposting_port})
    write_tree(root, feed_port, accounts)
    values = {"dir": root, "inn_conf": root + "/inn/etc/inn.conf", "bin": INN_BIN,
              "feed_port": feed_port, "reader_port": reader_port, "noposting_port": noposting_port}
    nnrpd = [INN_BIN + "/nnrpd", "-D", "-f", "-n", "-4", "127.0.0.1", "-p"]
    daemons = [("innd", [INN_BIN + "/innd", "-f", "-N", "-c", "0"], feed_port, "200"),
               ("reader", nnrpd + [str(reader_port), "-c", root + "/inn/etc/readers.conf"], reader_port, "200"),
               ("noposting", nnrpd + [str(noposting_port), "-c", root + "/inn/etc/readers-noposting.conf"],
                noposting_port, "201")]
    try:
        for name, argv, port, greeting in daemons:
            process = as_news(root, argv, name + ".out")
            values[name + "_pid"] = process.pid
            save(root, values)
            await_greeting(port, process, greeting, root + "/inn/log/" + name + ".out")
    except Exception:
        stop(root)
        raise
    sys.stdout.write(open(root + "/fixture.env").read())


def save(root, values):
    with open(root + "/fixture.env", "w") as out:
        out.write("".join("%s=%s\n" % item for item in values.items()))


def running(pid, program):
    """pid runs `program` (an ended process may linger as a zombie for a while)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                return False
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            # nnrpd rewrites its command line ("- nnrpd: accepting connections").
            return program.encode() in cmdline.read()
    except (OSError, IndexError):
        return False


def wait_gone(pid, program, seconds):
    deadline = time.monotonic() + seconds
    while running(pid, program) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not running(pid, program)


def stop(root):
    try:
        values = dict(line.rstrip("\n").split("=", 1) for line in open(root + "/fixture.env"))
    except OSError:
        return
    for name in ("reader_pid", "noposting_pid"):
        pid = int(values.get(name, 0))
        # Each reader leads its own process group, with one child per open connection.
        if pid and running(pid, "nnrpd"):
            os.killpg(pid, signal.SIGTERM)
            if not wait_gone(pid, "nnrpd", 5):
                os.killpg(pid, signal.SIGKILL)
    pid = int(values.get("innd_pid", 0))
    if pid and running(pid, "innd"):
        as_news(root, [INN_BIN + "/ctlinnd", "-t", "20", "shutdown", "fixture stop"]).wait()
        if not wait_gone(pid, "innd", 10):
            os.kill(pid, signal.SIGKILL)
            wait_gone(pid, "innd", 5)


def main(argv):
    usage = "usage: inn2-fixture.py start|stop --dir DIR [--port N] [--auth-file FILE]"
    options = dict(zip(argv[1::2], argv[2::2]))
    if len(argv) % 2 == 0 or argv[0] not in ("start", "stop") or "--dir" not in options or \
            not set(options) <= {"--dir", "--port", "--auth-file"}:
        print(usage, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("inn2-fixture: must run as root (INN runs as user news)", file=sys.stderr)
        return 1
    root = os.path.abspath(options["--dir"])
    try:
        if argv[0] == "start":
            start(root, int(options.get("--port", 0)), options.get("--auth-file"))
        else:
            stop(root)
    except (Failure, OSError, ValueError, subprocess.SubprocessError) as error:
        print("inn2-fixture: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
