# SPDX-License-Identifier: MIT
"""Booting the image from the EDK2 UEFI shell: a startup.nsh script on a virtual FAT
drive runs it with the load options and echoes the shell's %lasterror%. One script may
run the image several times, one command line for each options text.

The shell hands an application its whole command line, the program's own name first,
after it has replaced variables, cut comments and taken out redirections. Tried on this
firmware:

- a script line holds at most 7999 characters; the rest of a longer line is dropped;
- `%` followed by a digit is a script parameter, even after `^`; `%name%` is replaced
  by a variable (by nothing if there is none); `^%` and `^#` become `%` and `#`, and
  `#` starts a comment even inside double quotes. A `^` right before `%` cannot be
  written: the shell then keeps every caret and still reads the `%`;
- a `^` before any other character stays, so `^^`, `^"`, `^>`, `^|` reach the program
  with their caret; a `|` or `"` right after a caret is plain text;
- a `"` opens or closes a quoted part unless a `^` comes right before it; an odd number
  of them is a script error, or ends the script with no message, and with `-?` it was
  seen to hang the shell. After `^^` the parts of the shell disagree: the search for
  redirections takes the quote as escaped, the check for unpaired quotes does not
  (`^^"` alone stops the script; `^^"x"` passes); `-^^|` ended the script too;
- outside double quotes, a redirection word with a blank (a space, not a tab) on each
  side is taken out of the line, with the word after it, also when it came from a
  variable: `>`, `>>`, `1>`, `2>`, `1>>`, `2>>`, each also with `a` (ASCII file) or
  `v` (variable) after it, and `<`, `<a`, `<v`. (`2>>a` was let through by this build;
  it is refused all the same.) Other words (`>x`, `3>`, `>A`), a `>` or `<` with no
  blank after it, and a word at the end of the line are plain text;
- `|` outside double quotes starts a pipe; with two in one quoted part (`"a||b"`,
  `"| |"`), the script ended with no message or ran a piece of the line as a command,
  while `"a|b" "c|d"` and `"a|b^|c"` passed;
- an argument that starts with `-?` once quotes and carets are taken out (`-?`, `"-?"`,
  `-^?`, `-?x`) makes the shell run `help` for the program instead of the program
  (arguments are split at spaces: `a\t-?` passed, but a tab before `-?` is refused all
  the same); `-b` and other flags reach the program unchanged;
- trailing blanks are cut;
- the serial console shows every character beyond ASCII as `?`.

A warm set-up (SetUp.warm) starts QEMU from a saved machine at the shell's prompt
(saved_state), made by one cold boot, and types the commands that run startup.nsh by
name. A FAT driver bound to the drive keeps, in the machine's memory, the clusters it
has read, and served them for a changed file after a restore. So before the machine is
saved the shell's `disconnect` takes the FAT driver off the drive's file system handle
(the one `dh -p SimpleFileSystem` lists), and the saved memory holds no view of the
drive at all: the restored shell's `connect` of that handle mounts the drive as it is
now, and without it the script is not found, a clear failure, never an old image. That
is far quicker than `reconnect -r`, which takes every driver off every device (the
console's too) and starts them again: the shell answered it in 0.45 s here, and the
connect (typed as its alias, below) in 0.06 s.

The shell echoes a typed key about every 10 ms, so the restored shell is given the two
commands as aliases made before the save (`alias -v`, kept in memory): `c` connects the
drive, `s` runs fs0:\\startup.nsh. Typed ahead of the restore, keys were lost, so nothing
is typed before QEMU says the machine runs and the saved file has been checked, and each
command waits for the prompt after the one before. A restored shell that does not
answer, or cannot connect its drive, like a file QEMU refuses, is the saved machine's
fault: it is discarded and made again. A QEMU killed by a signal from outside is not:
the file is kept, and the run fails.
"""
import pathlib
import re
import signal
import tempfile
import time

from fwtools.files import file_errors

from .. import boot, qemu, qemu_control, saved_state, setups

IMAGE_NAME = "fwreport.efi"
PATH_NAME = "the EDK2 shell"
SCRIPT_LINE_LIMIT = 7999
# The script's own lines carry a marker made anew for each boot, so that no text the
# image prints (its load options, say) can pass for them.
_BEGIN = "fwreport-runner {marker}: run {index} starts"
_STATUS_TEXT = "fwreport-runner {marker}: run {index} status"
_SCRIPT_ERROR = re.compile(rb"Script Error Status: ([^\r\n]*)")
_COUNTDOWN = b"any other key to continue"
_PROMPT = b"Shell> "
# The aliases the shell is given before its machine is saved: CONNECT_ALIAS connects
# the drive's file system handle, RUN_ALIAS runs the script from it.
CONNECT_ALIAS = "c"
RUN_ALIAS = "s"
SCRIPT_PATH = "fs0:\\startup.nsh"
# A restored shell answers its first command within a second or two, even with many runs
# at once (a whole warm run took at most 1.1 s with 15 at once on 15 cores, and 2.5 s
# with 60, on a host busy with other work already); one silent for this long never will.
RESTORED_SHELL_LIMIT = 20.0
# What the shell's dh, disconnect and connect print, escape sequences taken out.
_FILE_SYSTEM_HANDLE = re.compile(rb"^ *([0-9A-F]+): SimpleFileSystem ", re.MULTILINE)
_DISCONNECTED = rb"Disconnect - \(%s,[^)]*\) Result Success\."
_CONNECTED = rb"Connect - Handle \[%s\] Result Success\."
# What the shell says when the script typed by name is not on the drive it sees.
_NOT_FOUND = rb"startup\.nsh(?:\x1b\[[0-9;]*m)*' is not recognized as an internal or external command"
# A line end, or the shell's prompt at the start of a line: the script has ended there
# without saying why (the image's own lines never start with it).
_LINE_OR_PROMPT = re.compile(rb"\n|^(?:\x1b\[[0-9;=?]*[A-Za-z])*FS0:\\> ", re.MULTILINE)
_REDIRECTIONS = frozenset(
    [prefix + arrow + kind for prefix in ("", "1", "2") for arrow in (">", ">>")
     for kind in ("", "a", "v")] + ["<", "<a", "<v"])
_HELP_FLAG = re.compile(r"(?:^|[ \t])-\?")


class ScriptStopped(qemu.QemuError):
    """The shell stopped the script (a "Script Error Status" line) during run `index`."""

    def __init__(self, message, index):
        super().__init__(message)
        self.index = index


def command_line_text(options):
    """The text the script puts after the program's name so that the shell passes
    `options` unchanged; raises boot.OptionsRefused for what it cannot pass."""
    boot.check_printable(options, PATH_NAME, allow_non_ascii=False)
    if options != options.rstrip(" \t"):
        raise boot.OptionsRefused(
            "load options ending in a blank cannot be passed by the EDK2 shell, "
            "which cuts trailing blanks")
    if _HELP_FLAG.search(options.replace('"', "").replace("^", "")):
        raise boot.OptionsRefused(
            "load options with a word starting '-?' cannot be passed by the EDK2 shell, "
            "which runs its help for the program instead")
    out = []
    quoted = False
    pipe_quoted = False  # an unescaped '|' in the quoted part so far
    for i, character in enumerate(options):
        before = options[i - 1] if i else " "
        after = options[i + 1] if i + 1 < len(options) else ""
        if before == " " and not quoted:
            _refuse_redirection(options, i)
        if character == "^":
            if after == "%":
                raise boot.OptionsRefused(
                    "load options with '^' right before '%' cannot be passed by the EDK2 "
                    "shell (it keeps the caret and still reads the '%')")
            # The shell takes the caret right before '#' away, so it gets one more.
            out.append("^^" if after == "#" else "^")
        elif character in '"|' and options[max(i - 2, 0):i] == "^^":
            raise boot.OptionsRefused(
                f"load options with '^^' right before '{character}' cannot be passed by the "
                "EDK2 shell, whose parts disagree on whether the caret escapes it")
        elif character == '"':
            if before != "^":
                quoted = not quoted
                pipe_quoted = False
            out.append(character)
        elif character == "%":
            if after.isdigit():
                raise boot.OptionsRefused(
                    f"load options with '%{after}' cannot be passed by the EDK2 shell, "
                    "which takes it for a script parameter even when escaped")
            out.append("^%")
        elif character == "#":
            out.append("#" if before == "^" else "^#")
        elif character == "|" and before != "^":
            if not quoted:
                raise boot.OptionsRefused(
                    "load options with '|' outside double quotes cannot be passed by the "
                    "EDK2 shell, which starts a pipe there")
            if pipe_quoted:
                raise boot.OptionsRefused(
                    "load options with two '|' inside one double-quoted part cannot be "
                    "passed by the EDK2 shell, which then ends the script")
            pipe_quoted = True
            out.append(character)
        else:
            out.append(character)
    if quoted:
        raise boot.OptionsRefused(
            "load options with an unpaired double quote cannot be passed by the EDK2 "
            "shell (a quote right after '^' does not count)")
    text = "".join(out)
    room = SCRIPT_LINE_LIMIT - len(IMAGE_NAME) - 1
    if len(text) > room:
        raise boot.OptionsRefused(
            f"load options too long for the EDK2 shell: a script line holds at most "
            f"{SCRIPT_LINE_LIMIT} characters, which leaves {room} for the options (each "
            f"'%' and '#' takes two), and these take {len(text)}")
    return text


def _refuse_redirection(options, start):
    """Refuses a redirection word at `start` that a space follows (the space before it,
    or the one after the program's name, the caller has seen)."""
    end = options.find(" ", start)
    if end != -1 and options[start:end] in _REDIRECTIONS:
        raise boot.OptionsRefused(
            f"load options with the word '{options[start:end]}' between spaces outside "
            "double quotes cannot be passed by the EDK2 shell, which takes it for a "
            "redirection")


def command_line(options):
    """The script line that runs the image with `options`; raises boot.OptionsRefused
    for what the shell cannot pass unchanged."""
    text = command_line_text(options)
    return IMAGE_NAME + (" " + text if text else "")


def startup_script(options_texts, marker="0", *, starts=_BEGIN, status=_STATUS_TEXT,
                   ends=None):
    """The startup.nsh text (UCS-2 with its byte order mark when written) that runs the
    image once for each text of `options_texts`, in order, each run between two lines
    it echoes: `starts` before it, and `status` followed by the shell's %lasterror%
    after it (each with `marker` and the run's index put in); then the line `ends`, if
    given, and the machine is powered off."""
    lines = ["echo -off", "fs0:"]
    for index, options in enumerate(options_texts):
        lines += ["echo " + starts.format(marker=marker, index=index),
                  command_line(options),
                  "echo " + status.format(marker=marker, index=index) + " %lasterror%"]
    if ends is not None:
        lines.append(f"echo {ends}")
    lines.append("reset -s")
    return "\r\n".join(lines) + "\r\n"


def shell_only_script():
    """A startup.nsh that only powers the machine off (for comparisons of boot time)."""
    return "reset -s\r\n"


def prepare_drive(folder, image_path, script_text):
    """Fills `folder` with the image and startup.nsh, the contents of the FAT drive."""
    folder.mkdir(parents=True, exist_ok=True)
    if image_path is not None:
        file_errors.copy(image_path, folder / IMAGE_NAME)
    file_errors.write(folder / "startup.nsh", b"\xff\xfe" + script_text.encode("utf-16-le"))


def qemu_args(setup, drive_folder, workdir):
    """QEMU's arguments for `setup` with a read-only FAT drive of `drive_folder`, which
    lies in QEMU's working folder `workdir`. QEMU makes the same disk (signature,
    geometry) each time, so the boot device path is always the same text."""
    return (qemu.board_args(setup.machine, setup.board_firmware, workdir)
            + ["-drive", qemu.fat_drive(drive_folder, workdir)])


def lab_run(setup, signed):
    """How LAVA's qemu device type runs this path: a virtio disk holding the image and a
    startup.nsh (startup_script) but no BOOTAA64.EFI, so that EDK2 starts its shell."""
    return setups.LabRun(deploys="shell disk", reads="edk2 shell",
                         disk_args=tuple(qemu.disk_args("virtio", "{disk}")))


def skip_countdown(reader):
    reader.wait_for(_COUNTDOWN, "before the shell's startup.nsh countdown", before_image=True)
    reader.process.send(b"\r")


def check_options(setup, options):
    command_line_text(options)


def run(setup, target, options, *, timeout=120.0, on_line=None, workdir=None, raw_log=None,
        on_retry=None, save_wait=None):
    """Boots `target`'s image on `setup` from the EDK2 shell with the load options
    `options` (the program's name comes first in what the image receives). `timeout`
    is for each boot; a boot in which the firmware hangs before the image starts is made
    again (see boot.retry_stalled_boots, which calls `on_retry`). A warm set-up starts
    from its saved machine, and `on_retry` is also told when that is made, or found
    damaged and discarded; a run that finds another run saving it waits for that at most
    `save_wait` seconds (default: `timeout`), then boots cold. Returns a boot.BootResult; raises boot.OptionsRefused before
    booting, qemu.QemuError on a timeout or a failed boot. QEMU is always gone when this
    returns."""
    return run_many(setup, target.image, [options], timeout=timeout, on_line=on_line,
                    workdir=workdir, raw_log=raw_log, on_retry=on_retry,
                    save_wait=save_wait)[0]


def run_many(setup, image_path, options_texts, *, timeout=120.0, on_line=None, workdir=None,
             raw_log=None, on_retry=None, save_wait=None):
    """Like `run`, but one boot runs the image once for each text of `options_texts`
    and returns a boot.BootResult for each, in order. Every text is checked before
    anything boots. A script the shell stops raises ScriptStopped, which names the
    run."""
    startup_script(options_texts)  # refuses what cannot pass, before anything boots
    say = on_retry or (lambda line: None)
    return boot.retry_stalled_boots(
        lambda: _boot_once(setup, image_path, options_texts, timeout, on_line, workdir,
                           raw_log, say, timeout if save_wait is None else save_wait),
        raw_log=raw_log, on_retry=on_retry)


def _boot_once(setup, image_path, options_texts, timeout, on_line, workdir, raw_log, say,
               save_wait):
    marker = boot.new_marker()
    with tempfile.TemporaryDirectory(prefix="fwreport-edk2-", dir=workdir) as folder:
        folder = pathlib.Path(folder)
        drive = folder / "drive"
        prepare_drive(drive, image_path, startup_script(options_texts, marker=marker))
        args = qemu_args(setup, drive, folder)
        if setup.warm:
            results = _warm_boot(setup, args, folder, len(options_texts), marker, timeout,
                                 on_line, workdir, raw_log, say, save_wait)
            if results is not None:
                return results
        with qemu.start_qemu(args, folder, raw_log) as process:
            reader = boot.LineReader(process, timeout, "EDK2 shell boot", setup)
            skip_countdown(reader)
            return _read_runs(reader, marker, len(options_texts), on_line)


def _read_runs(reader, marker, count, on_line):
    results = [_read_run(reader, marker, index, on_line) for index in range(count)]
    try:
        reader.process.wait(min(reader.left(), 30))
    except qemu.QemuError:
        pass  # the results are known; the caller's context manager kills QEMU
    return results


def _warm_boot(setup, args, folder, count, marker, timeout, on_line, workdir, raw_log, say,
               save_wait):
    """The runs of the script from `setup`'s saved machine, made first if there is none;
    None when no usable saved machine could be had (the caller then boots cold)."""
    try:
        place = saved_state.usable_folder()
    except saved_state.Untrusted as untrusted:
        say(f"{untrusted.problem}; booting cold ({untrusted.remedy})")
        return None
    except OSError as error:
        say(f"the saved-machine folder {saved_state.folder()} cannot be used "
            f"({error.strerror or error}); booting cold")
        return None
    cache = saved_state.DigestCache(place)
    key = saved_state.key_for(setup, args, cache)
    cache.save()
    store = saved_state.Store(setup, key, place)
    for path, pid in store.leftovers:
        say(f"removed {path}, a saved machine left half-written by pid {pid}, which was "
            "killed")
    made_here = False
    while True:
        state, made = _saved_machine(store, timeout, save_wait, workdir, say)
        if state is None:
            return None
        made_here = made_here or made
        try:
            return _restored_runs(setup, state, args, folder, count, marker, timeout,
                                  on_line, raw_log)
        except saved_state.Damaged as damage:
            # One made by this very run is not made again: that run boots cold.
            if not _discard(state.path, damage, say, again=not made_here,
                            identity=state.identity):
                return None
        finally:
            state.close()


def _discard(path, damage, say, again=True, identity=None):
    """Removes a damaged saved machine with one line; True if it is to be made again."""
    removed = saved_state.discard(path, identity)
    again = again and removed
    say(f"the saved machine {path} {damage}; "
        + ("it was discarded" if removed else "it could not be removed")
        + ("; a cold boot makes it again" if again else "; booting cold"))
    return again


def _saved_machine(store, timeout, save_wait, workdir, say):
    """The saved machine of `store` and whether this call made it (by a cold boot of at
    most `timeout`, as there was none, or only a damaged one); (None, False), after a
    line, if none can be had. A run that finds one takes no lock; one that must make it
    waits at most `save_wait` for another run making it, then boots cold."""
    setup, path = store.setup, store.path
    try:
        state = store.open()
        if state is not None:
            return state, False
    except (saved_state.Damaged, saved_state.Untrusted):
        pass  # looked at again below, where no other run is making it
    lock = store.lock()
    try:
        if not lock.acquire(save_wait, lambda pid: say(
                f"waiting for {saved_state.holder_text(pid)} to finish saving {setup.name} "
                f"at its shell prompt in {path} (at most {save_wait:g} s; then this run "
                "boots cold)")):
            say(f"{saved_state.holder_text(lock.waited_for)} did not finish saving "
                f"{setup.name} in {path} within {save_wait:g} s; booting cold (COLD=1 "
                "boots cold without waiting)")
            return None, False
        try:
            state = store.open()
        except saved_state.Untrusted as untrusted:
            say(f"{untrusted.problem}; booting cold ({untrusted.remedy})")
            return None, False
        except saved_state.Damaged as damage:
            if not _discard(path, damage, say):
                return None, False
            state = None
        if state is not None:
            return state, False
        say(f"saving {setup.name} at its shell prompt once (a cold boot), in {path}")
        store.save(lambda descriptor: _save_at_prompt(setup, descriptor, timeout, workdir))
        return store.open(), True
    except saved_state.Untrusted as untrusted:
        say(f"{untrusted.problem}; booting cold ({untrusted.remedy})")
    except (OSError, saved_state.Damaged) as error:
        say(f"the machine could not be saved in {path.parent} ({error}); booting cold")
    except (qemu.FirmwareStalled, qemu.Stopped):
        raise
    except qemu.QemuError as error:
        say(f"the machine could not be saved at the shell prompt ({error}); booting cold")
    finally:
        lock.release()
    return None, False


def _save_at_prompt(setup, descriptor, timeout, workdir):
    """Boots `setup` cold with an empty drive to the shell's prompt, takes the FAT driver
    off the drive and gives the shell its aliases (see the module's text), and has QEMU
    write the machine into the open file `descriptor`."""
    with tempfile.TemporaryDirectory(prefix="fwreport-edk2-save-", dir=workdir) as folder:
        folder = pathlib.Path(folder)
        drive = folder / "drive"
        drive.mkdir()
        args = qemu_args(setup, drive, folder)
        with qemu_control.Control() as control, \
                qemu.start_qemu(args + control.args(), folder,
                                pass_fds=control.pass_fds()) as process:
            reader = boot.LineReader(process, timeout, "EDK2 boot to its shell prompt", setup)
            control.connect(reader.left())
            # With no startup.nsh, the key only ends the countdown.
            skip_countdown(reader)
            reader.wait_for(_PROMPT, "before the shell's prompt", before_image=True)
            _prepare_for_saving(reader)
            control.command("getfd", fds=[descriptor], fdname="saved-machine")
            control.command("migrate", uri="fd:saved-machine")
            while True:
                progress = control.command("query-migrate")
                if progress.get("status") == "completed":
                    return
                if progress.get("status") in ("failed", "cancelled"):
                    raise qemu.QemuError("QEMU could not write the machine: "
                                         + progress.get("error-desc", progress["status"]))
                reader.left()  # raises once the boot's time is up
                time.sleep(0.05)


def _shell_command(reader, command):
    """Types `command` at the shell's prompt and returns what the shell printed up to
    its next prompt, escape sequences taken out."""
    start = reader.process.position
    reader.process.send(command.encode() + b"\r")
    reader.wait_for(_PROMPT, f"before the shell answered {command!r}")
    return boot.strip_escapes(reader.process.output[start:reader.process.position])


def _prepare_for_saving(reader):
    """Takes the FAT driver off the drive's one file system handle and makes the aliases
    that the restored shell is given; raises qemu.QemuError if the shell does not do as
    told."""
    shown = _shell_command(reader, "dh -p SimpleFileSystem")
    handles = _FILE_SYSTEM_HANDLE.findall(shown)
    if len(handles) != 1:
        raise qemu.QemuError(f"the shell listed {len(handles)} file systems, not the one "
                             "drive's")
    handle = handles[0]
    said = _shell_command(reader, f"disconnect {handle.decode()}")
    if not re.search(_DISCONNECTED % re.escape(handle), said):
        raise qemu.QemuError(f"the shell did not disconnect the drive's handle {handle.decode()}"
                             + _last_line(said))
    aliases = {CONNECT_ALIAS: f"connect {handle.decode()}", RUN_ALIAS: SCRIPT_PATH}
    for name, command in aliases.items():
        _shell_command(reader, f'alias -v {name} "{command}"')
    listed = _shell_command(reader, "alias")
    for name, command in aliases.items():
        if not re.search(rb"^\* +%s:%s\r?$" % (re.escape(name.encode()),
                                               re.escape(command.encode())),
                         listed, re.MULTILINE):
            raise qemu.QemuError(f"the shell did not keep the alias {name} of {command!r}")


def _last_line(text):
    lines = [line for line in text.decode(errors="replace").splitlines() if line.strip()]
    return f" ({lines[-1].strip()})" if lines else ""


def _restored_runs(setup, state, args, folder, count, marker, timeout, on_line, raw_log):
    """Starts QEMU from `state` and runs the script on the drive that `args` attach.
    Raises saved_state.Damaged when QEMU cannot take the state or its shell does not
    answer, and qemu.QemuError, naming the file (which is not at fault), when QEMU was
    killed from outside."""
    with qemu_control.Control() as control:
        process = qemu.start_qemu(
            args + ["-incoming", f"fd:{state.descriptor}"] + control.args(), folder, raw_log,
            pass_fds=(state.descriptor, *control.pass_fds()))
        with process:
            state.check()
            reader = boot.LineReader(process, timeout, "EDK2 shell boot from its saved machine",
                                     setup, restored=True)
            try:
                control.connect(reader.left())
                if not state.checked.wait(reader.left()):
                    reader.left()  # raises: the boot's time is up
                if state.problem:
                    raise saved_state.Damaged(state.problem)
                control.wait_until_running(reader.left())
            except qemu.QemuError as error:
                try:
                    process.wait(5)
                except qemu.QemuTimeout:
                    raise error from None
                damage = _fault(process, state, "was refused by QEMU")
                raise saved_state.Damaged(damage) from None
            _connect_drive(process, reader, state)
            process.send(RUN_ALIAS.encode() + b"\r")
            return _read_runs(reader, marker, count, on_line)


def _connect_drive(process, reader, state):
    """Has the restored shell connect its drive (CONNECT_ALIAS) and waits for its prompt.
    A shell that prints nothing for RESTORED_SHELL_LIMIT seconds, or whose QEMU ends by
    itself, never will answer, and one that does not connect the drive cannot run the
    script: the state is at fault (Damaged)."""
    what = f"{CONNECT_ALIAS!r} (the alias that connects its drive)"
    start = process.position
    process.send(CONNECT_ALIAS.encode() + b"\r")
    try:
        process.read_until(_PROMPT, reader.left(), RESTORED_SHELL_LIMIT)
    except qemu.FirmwareStalled:
        raise saved_state.Damaged(
            f"was restored, but its shell did not answer {what} within "
            f"{RESTORED_SHELL_LIMIT:g} s") from None
    except qemu.QemuTimeout:
        raise qemu.QemuTimeout(
            f"{reader.what}: timed out after {reader.timeout:g} s before the shell answered "
            f"{what} (the saved machine {state.path} was kept; COLD=1 boots without "
            "it)") from None
    except qemu.QemuExited:
        try:
            process.wait(5)
        except qemu.QemuTimeout:
            pass
        damage = _fault(process, state,
                        f"was restored, but QEMU ended before its shell answered {what}")
        raise saved_state.Damaged(damage) from None
    said = boot.strip_escapes(process.output[start:process.position])
    if not re.search(_CONNECTED % rb"[0-9A-F]+", said):
        raise saved_state.Damaged(
            f"was restored, but its shell did not connect its drive with {what}"
            + _last_line(said[:-len(_PROMPT)] if said.endswith(_PROMPT) else said))


def _fault(process, state, ended):
    """What is wrong with `state`, whose QEMU has ended: `ended`, with QEMU's last line,
    or the crash it caused. Raises qemu.QemuError instead if QEMU was killed by a
    signal from outside (by a user, or as an out-of-memory kill does): the state is not
    at fault, so it is kept."""
    code = process.returncode
    if code is None or code >= 0:
        detail = process.stderr_text.splitlines()
        return ended + (f" ({detail[-1]})" if detail else "")
    try:
        name = signal.Signals(-code).name
    except ValueError:
        name = f"signal {-code}"
    if -code in saved_state.CRASH_SIGNALS:
        return f"made QEMU crash ({name})"
    raise qemu.QemuError(
        f"QEMU was killed by {name} from outside while it started from the saved machine "
        f"{state.path}; the file was kept, as it is not at fault; run again, or use COLD=1 "
        "to boot without it")


def _read_run(reader, marker, index, on_line):
    """Reads run `index` of the script: its begin line, the image's lines, its status."""
    begin = _BEGIN.format(marker=marker, index=index).encode()
    status_pattern = re.compile(
        _STATUS_TEXT.format(marker=marker, index=index).encode() + rb" (0x[0-9A-Fa-f]+)")
    started = reader.wait_for(
        re.compile(re.escape(begin + b"\r\n") + (b"|" + _NOT_FOUND if index == 0 else b"")),
        "before the script started the image", before_image=index == 0)
    if started.group() != begin + b"\r\n":
        raise qemu.QemuError("the EDK2 shell did not find startup.nsh on its drive")
    lines = []
    while True:
        start = reader.process.position
        match = reader.wait_for(_LINE_OR_PROMPT, "while the image was running")
        if match.group() != b"\n":
            raise ScriptStopped("the EDK2 shell ended the script without a message", index)
        raw = reader.process.output[start:match.end()]
        status = status_pattern.search(raw)
        error = _SCRIPT_ERROR.search(raw)
        end = status or error
        text = boot.clean_line(raw[:end.start()] if end else raw)
        if text or not end:
            lines.append(text)
            if on_line:
                on_line(text)
        if error:
            raise ScriptStopped(
                "the EDK2 shell stopped the script: "
                + error.group(1).decode(errors="replace"), index)
        if status:
            break
    value = int(status.group(1), 16)
    return boot.BootResult(lines=lines, status=value, succeeded=value == 0,
                           status_line=boot.status_without_top_bit(value, "the EDK2 shell"))
