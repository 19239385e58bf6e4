#!/usr/bin/env python3
"""AppleScript's `do shell script`, emulated for test/app_environment.

    do_shell_script.py run MODE LINE OUT_PREFIX
        Runs LINE with /bin/sh -c and writes OUT_PREFIX.out, .err and .status.
    do_shell_script.py script MODE DOC NAME=VALUE...
        Runs the AppleScript lines of DOC (docs/app.md: its first
        ```applescript block) as the app would, each `do shell script` as
        a shell line, and prints what each `set` gave, one line each. NAME=VALUE gives a variable the
        block uses but does not set, or overrides one it sets to a literal
        (the program's full path).

MODE "app" is how the calling app starts the line: PATH=/usr/bin:/bin:/usr/sbin:/sbin,
the user's HOME, no LANG, working directory /, standard input on /dev/null, a
session of its own (no terminal), and standard output and error pipes read
to their end: the answer is complete only once every process holding them
has closed them. Besides PATH and HOME, PINGOLO_SANDBOX_URL and
DBUS_SESSION_BUS_ADDRESS pass (the simulator, and the keyring standing in for
the Mac's keychain). MODE "ordinary" runs the line from the caller's shell:
its environment and working directory, the same pipes.
"""
import os
import re
import subprocess
import sys

PASSED = ("PINGOLO_SANDBOX_URL", "DBUS_SESSION_BUS_ADDRESS")
TIMEOUT_S = 120


def run_line(mode, line):
    """(stdout bytes, stderr bytes, status) of LINE, read to the end."""
    if mode == "app":
        env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "HOME": os.environ["HOME"]}
        env.update({k: os.environ[k] for k in PASSED if k in os.environ})
        cwd = "/"
    else:
        env, cwd = dict(os.environ), None
    try:
        done = subprocess.run(["/bin/sh", "-c", line], env=env, cwd=cwd,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, start_new_session=True,
                              timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired as e:
        # A process left holding the pipes: the app would wait for good.
        return e.stdout or b"", (e.stderr or b"") + b"<output not closed>", -1
    return done.stdout, done.stderr, done.returncode


def as_result(out):
    """What `do shell script` hands the script: the last line end removed,
    every line end made a carriage return, read as UTF-8."""
    text = out.decode("utf-8", "replace")
    if text.endswith("\n"):
        text = text[:-1]
    return text.replace("\n", "\r")


def quoted_form(text):
    return "'" + text.replace("'", "'\\''") + "'"


def applescript_block(doc):
    with open(doc, encoding="utf-8") as f:
        match = re.search(r"```applescript\n(.*?)```", f.read(), re.S)
    if not match:
        sys.exit("do_shell_script: no applescript block in " + doc)
    return match.group(1).splitlines()


TERM = re.compile(r'\s*(?:"((?:[^"\\]|\\.)*)"|quoted form of (\w+)|(\w+))\s*(?:&|$)')


def evaluate(expression, variables):
    """A concatenation of string literals, variables and `quoted form of`."""
    text, pos = "", 0
    while pos < len(expression):
        m = TERM.match(expression, pos)
        if not m or m.end() == pos:
            sys.exit("do_shell_script: can't read " + expression[pos:])
        literal, quoted, name = m.groups()
        if literal is not None:
            text += re.sub(r"\\(.)", lambda e: {"n": "\n", "r": "\r", "t": "\t"}.get(
                e.group(1), e.group(1)), literal)
        elif quoted is not None:
            text += quoted_form(variables[quoted])
        else:
            text += variables[name]
        pos = m.end()
    return text


SET = re.compile(r'set (\w+) to (paragraphs of \(do shell script (.*)\)|do shell script (.*)|"(.*)")$')


def run_script(mode, doc, presets):
    variables = dict(presets)
    skipping = []  # per open if: whether its lines are skipped
    for raw in applescript_block(doc):
        line = raw.split("--", 1)[0].strip() if not raw.strip().startswith("set") else raw.strip()
        if not line:
            continue
        if m := re.match(r'if (\w+) is "(.*)" then$', line):
            skipping.append(variables[m.group(1)] != m.group(2))
            continue
        if line == "else":
            skipping[-1] = not skipping[-1]
            continue
        if line == "end if":
            skipping.pop()
            continue
        if any(skipping):
            continue
        m = SET.match(line)
        if not m:
            if line.startswith("display dialog"):
                continue
            sys.exit("do_shell_script: can't run " + line)
        name, _, paragraphs, plain, literal = m.groups()
        if literal is not None:
            variables.setdefault(name, literal)
            continue
        shell_line = evaluate(paragraphs or plain, variables)
        out, err, status = run_line(mode, shell_line)
        if status != 0:
            # AppleScript raises an error with standard error as its message.
            print(f"{name}: error {status}: {err.decode('utf-8', 'replace').strip()}")
            return
        value = as_result(out)
        variables[name] = value
        shown = re.split(r"\r", value) if paragraphs else value
        print(f"{name} = {shown!r}")


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "run":
        _, _, mode, line, prefix = sys.argv[:5]
        out, err, status = run_line(mode, line)
        for suffix, data in ((".out", out), (".err", err), (".status", f"{status}\n".encode())):
            with open(prefix + suffix, "wb") as f:
                f.write(data)
    elif len(sys.argv) >= 4 and sys.argv[1] == "script":
        presets = dict(arg.split("=", 1) for arg in sys.argv[4:])
        run_script(sys.argv[2], sys.argv[3], presets)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
