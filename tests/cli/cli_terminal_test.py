#!/usr/bin/env python3
"""telora's password prompt on a terminal: what is typed is never shown, and echo comes back however the
prompt ends (answered, Ctrl-C, Ctrl-Z then fg).
   cli_terminal_test.py TELORA"""
import os
import pty
import select
import shlex
import shutil
import sys
import tempfile
import time

TELORA = shlex.quote(os.path.abspath(sys.argv[1]))
PASSWORD = b"pty-Secret-71"
# The terminal's echo flag once telora has ended: "ECHO:echo" or "ECHO:-echo".
ECHO_STATE = "; echo ECHO:$(stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo)"


def run(argv, steps, directory):
    """Runs argv on a new terminal; each step waits for a text to show, pauses, then types its keys.
    Returns everything the terminal showed."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(directory)
        os.environ.update({"PS1": "$ ", "TERM": "dumb"})
        os.execvp(argv[0], argv)
    shown = b""
    since = 0  # a step's text counts only when it shows after the keys of the step before

    def read_until(marker, timeout=10.0):
        nonlocal shown
        deadline = time.monotonic() + timeout
        while marker is None or marker not in shown[since:]:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the terminal closed: everything has ended
                return marker is None
            if not chunk:
                return marker is None
            shown += chunk
        return True

    def end():
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(fd)

    for marker, pause, keys in steps:
        if not read_until(marker):
            end()
            raise AssertionError(f"{marker!r} never showed; the terminal showed {shown!r}")
        time.sleep(pause)
        since = len(shown)
        os.write(fd, keys)
    if not read_until(None):
        end()
        raise AssertionError(f"it did not end; the terminal showed {shown!r}")
    os.waitpid(pid, 0)
    os.close(fd)
    return shown


def main():
    directory = tempfile.mkdtemp()
    with open(os.path.join(directory, "config.json"), "w") as config:
        config.write('{"isSecure":true,"host":"127.0.0.1:9","store_path":"./"}')
    login = f"{TELORA} login me@example.org"
    cases = [
        # what, the command, steps (wait for, pause, keys), must show, must not show
        ("an answered prompt", ["bash", "-c", login + ECHO_STATE],
         [(b"Password: ", 0, PASSWORD + b"\n")], [b"ECHO:echo"], [PASSWORD]),
        ("Ctrl-C at the prompt", ["bash", "-c", "trap '' INT; " + login + ECHO_STATE],
         [(b"Password: ", 0, b"\x03")], [b"ECHO:echo"], []),
        ("Ctrl-Z, then fg", ["bash", "--norc", "--noprofile", "-i"],
         [(b"$ ", 0, login.encode() + b"\n"), (b"Password: ", 0, b"\x1a"), (b"Stopped", 0, b"fg\n"),
          (b"login me@example.org\r\n", 1.0, PASSWORD + b"\n"), (b"$ ", 0, b"exit\n")], [], [PASSWORD]),
        ("two different entries", ["bash", "-c", f"{TELORA} create-an-user new@example.org" + ECHO_STATE],
         [(b"Password: ", 0, b"one\n"), (b"Again: ", 0, b"two\n")], [b"the two entries differ", b"ECHO:echo"], []),
    ]
    failures = 0
    for what, argv, steps, present, absent in cases:
        try:
            shown = run(argv, steps, directory)
        except AssertionError as error:
            print(f"FAIL {what}: {error}")
            failures += 1
            continue
        for text in present:
            if text not in shown:
                print(f"FAIL {what}: {text!r} is missing from {shown!r}")
                failures += 1
        for text in absent:
            if text in shown:
                print(f"FAIL {what}: {text!r} was shown: {shown!r}")
                failures += 1
    shutil.rmtree(directory, ignore_errors=True)
    print("password prompt:", "faults" if failures else "no echo in every case")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
