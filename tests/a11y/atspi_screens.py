#!/usr/bin/python3
"""Reads the program's screens as a screen reader does, from the accessibility bus (AT-SPI), and
compares each with a table of the roles, names, descriptions and states it must show.

Run inside a private D-Bus session (run_atspi_screens.sh does that). Starts its own X server and
the program on simulated DORVs, moves through the screens by the bus's own actions (and two
keyboard shortcuts, which have no control), and waits for each screen by condition. Exit status:
0 all screens as expected, 1 a difference (each one printed), 77 the bus cannot run here."""

import os
import re
import subprocess
import sys
import tempfile
import time

SKIP = 77
# ceiling of every wait: far beyond what any step takes, so that only a screen that never comes
# fails; nothing here measures how long a step took
CEILING_S = 180

# Newer AT-SPI names some roles differently; the table below uses the older names.
ROLE_ALIASES = {"button": "push button"}

try:
    import pyatspi
except ImportError as error:  # pragma: no cover - depends on the machine
    print(f"SKIP: pyatspi is not installed ({error})")
    sys.exit(SKIP)


def wait_for(what, probe):
    """Polls `probe` until it returns something true; fails with `what` at the ceiling."""
    deadline = time.monotonic() + CEILING_S
    while True:
        try:
            found = probe()
        except Exception:  # the tree changes under the reader: look again
            found = None
        if found:
            return found
        if time.monotonic() > deadline:
            raise AssertionError(f"never appeared: {what}")
        time.sleep(0.1)


# --- reading the tree ------------------------------------------------------------------------

STATE_NAMES = {
    "enabled": pyatspi.STATE_ENABLED,
    "sensitive": pyatspi.STATE_SENSITIVE,
    "focusable": pyatspi.STATE_FOCUSABLE,
    "focused": pyatspi.STATE_FOCUSED,
    "modal": pyatspi.STATE_MODAL,
    "showing": pyatspi.STATE_SHOWING,
    "checked": pyatspi.STATE_CHECKED,
    "editable": pyatspi.STATE_EDITABLE,
}


class Node:
    def __init__(self, accessible, depth):
        self.accessible = accessible
        role = accessible.getRoleName()
        self.role = ROLE_ALIASES.get(role, role)
        self.name = accessible.name or ""
        self.description = accessible.description or ""
        states = accessible.getState()
        self.states = {name for name, state in STATE_NAMES.items() if states.contains(state)}
        self.depth = depth

    def __str__(self):
        extra = f" ({self.description})" if self.description else ""
        return f"{'  ' * self.depth}[{self.role}] {self.name!r}{extra} {sorted(self.states)}"


def dump(accessible, depth=0, out=None):
    """Every object that shows, depth first, as Node."""
    out = [] if out is None else out
    node = Node(accessible, depth)
    if depth > 0 and "showing" not in node.states:
        return out
    out.append(node)
    for index in range(accessible.childCount):
        child = accessible.getChildAtIndex(index)
        if child is not None:
            dump(child, depth + 1, out)
    return out


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "DOVR Update":
            return app
    return None


def press(nodes, role, name):
    """Runs the press action of the object of `role` named `name`."""
    for node in nodes:
        if node.role == role and re.fullmatch(name, node.name):
            action = node.accessible.queryAction()
            for index in range(action.nActions):
                if action.getName(index) in ("Press", "press", "click"):
                    action.doAction(index)
                    return
    raise AssertionError(f"nothing to press: [{role}] {name}")


# --- the expectations -------------------------------------------------------------------------

class Expect:
    """One object a screen must show: role, name (a regular expression matched whole), how many
    (at least), states it must have and must not have, and its description (if given)."""

    def __init__(self, role, name, count=1, has=(), lacks=(), description=None, exact=True):
        self.role, self.name, self.count = role, name, count
        self.has, self.lacks, self.description, self.exact = set(has), set(lacks), description, exact

    def matches(self, node):
        return node.role == self.role and re.fullmatch(self.name, node.name) is not None

    def check(self, nodes):
        found = [node for node in nodes if self.matches(node)]
        label = f"[{self.role}] {self.name!r}"
        if (len(found) != self.count) if self.exact else (len(found) < self.count):
            return [f"{label}: {len(found)} shown, {self.count} expected"]
        faults = []
        for node in found:
            if not self.has <= node.states:
                faults.append(f"{label}: lacks {sorted(self.has - node.states)}")
            if self.lacks & node.states:
                faults.append(f"{label}: must not be {sorted(self.lacks & node.states)}")
            if self.description is not None and not re.fullmatch(self.description,
                                                                 node.description):
                faults.append(f"{label}: description {node.description!r}")
        return faults


ACTIVE = ("enabled", "sensitive", "focusable")
# roles that a user acts on or reads one by one: each needs a name of its own
NAMED_ROLES = {"push button", "radio button", "text", "table", "list", "dialog", "alert",
               "frame", "progress bar", "table column header", "check box"}

FRAME = Expect("frame", "DOVR Update")
SCREENS = {
    "update window": [
        FRAME,
        Expect("label", "Updater Program"),
        Expect("label", "Updates the version of your DORV firmware."),
        Expect("label", r"Current Version: 1\.00"),
        Expect("push button", "Start", has=ACTIVE + ("focused",)),
        Expect("push button", "Close window", has=ACTIVE, lacks=("focused",)),
        Expect("push button", "Close", has=ACTIVE),
    ],
    "close question": [
        FRAME,
        Expect("dialog", "Updater Program", has=("modal",),
               description=r"Are you sure you want to close the program\?"),
        Expect("push button", "OK", has=ACTIVE + ("focused",)),
        Expect("push button", "Cancel", has=ACTIVE),
        # the dialog's cross, then the window's
        Expect("push button", "Close", count=2),
        Expect("push button", "Close window"),
    ],
    "progress page": [
        FRAME,
        Expect("progress bar", "Update progress"),
        Expect("push button", "Close window", has=ACTIVE),
    ],
    "refusal while writing": [
        Expect("alert", "Updater Program", has=("modal",),
               description=r"Cannot close while updating\."),
        Expect("push button", "OK", has=ACTIVE),
        Expect("push button", "Cancel", count=0),
    ],
    "device list": [
        FRAME,
        Expect("label", "Connected Devices"),
        Expect("push button", "Go to Configuration", has=ACTIVE),
        Expect("table", "Devices"),
        *[Expect("table column header", title)
          for title in ("name", "vid", "pid", "usage page", "usage", "version", "action")],
        Expect("table cell", "DORV Bootloader"),
        Expect("table cell", "0x2B73"),
        Expect("table cell", "0xFFC0"),
        Expect("push button", r"Update DORV Bootloader, \S+", has=ACTIVE),
        # grey: takes a press that does nothing, so it is reported unavailable, with its reason
        Expect("push button", r"Enter BL DORV Bootloader, \S+", has=("focusable",),
               lacks=("enabled", "sensitive"), description=r".*bootloader.*"),
        Expect("list", "Log"),
        Expect("list item", r"\[\d\d:\d\d:\d\d\] \[Devices\] Found device: DORV Bootloader"),
        # the file panel and the console are panels of the page, not windows
        Expect("frame", ".*", count=1),
    ],
    "configuration page": [
        FRAME,
        Expect("label", "Configuar System"),
        *[Expect("text", caption, has=("editable",))
          for caption in ("Vendor ID", "Product ID", "Usage Page", "Firmware Version",
                          "Recive Packet Length", "Send Packet Length", "Firmware Address",
                          "SRAM Size")],
        Expect("radio button", "yes", count=2, has=ACTIVE + ("checked",)),
        Expect("radio button", "no", count=2, has=ACTIVE),
    ],
}


def unnamed(nodes):
    return [f"unnamed {node.role} at depth {node.depth}" for node in nodes
            if node.role in NAMED_ROLES and not node.name.strip()]


def check_screen(title, ready):
    """Waits until the screen is `ready` (a role and name that only it shows), then compares."""
    nodes = wait_for(title, lambda: (lambda n: n if ready(n) else None)(dump(application())))
    faults = unnamed(nodes)
    for expect in SCREENS[title]:
        faults += expect.check(nodes)
    if faults:
        print(f"--- {title}: tree as read")
        print("\n".join(str(node) for node in nodes))
        for fault in faults:
            print(f"FAIL {title}: {fault}")
    else:
        print(f"ok   {title}: {len(SCREENS[title])} expectations")
    return nodes, faults


def shows(role, name, state=None):
    def probe(nodes):
        return any(node.role == role and re.fullmatch(name, node.name) and
                   (state is None or state in node.states) for node in nodes)
    return probe


# --- the program ------------------------------------------------------------------------------

class Session:
    """A private X server and the program on simulated devices."""

    def __init__(self, binary, preload, **simulator):
        self.home = tempfile.TemporaryDirectory()
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as display:
            self.display = ":" + display.readline().strip()
        env = dict(os.environ, DISPLAY=self.display, QT_QPA_PLATFORM="xcb",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", LD_PRELOAD=preload,
                   HOME=self.home.name, XDG_RUNTIME_DIR=self.home.name,
                   XDG_STATE_HOME=self.home.name, XDG_DATA_HOME=self.home.name)
        env.update({key: str(value) for key, value in simulator.items()})
        # The program looks for the accessibility bus once, as it starts: the bus and its
        # registry come up first (the first call starts them), however slowly the machine runs.
        wait_for("the accessibility registry", lambda: pyatspi.Registry.getDesktop(0) is not None)
        self.log = tempfile.TemporaryFile(mode="w+")
        self.app = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                                    stderr=self.log)

        def running_application():
            if self.app.poll() is not None:
                self.log.seek(0)
                raise SystemExit(f"FAIL: the program ended with status {self.app.returncode} "
                                 f"before it showed on the accessibility bus:\n{self.log.read()}")
            return application()
        wait_for("the program on the accessibility bus", running_application)

    def key(self, keys):
        """Types a shortcut into the program's window (the maintenance screens have no control)."""
        env = dict(os.environ, DISPLAY=self.display)
        def top_window():
            listing = subprocess.run(["xwininfo", "-root", "-children"], env=env,
                                     capture_output=True, text=True).stdout
            found = re.search(r'^\s*(0x[0-9a-f]+) "DOVR Update": \("dorv-updater"', listing, re.M)
            return found.group(1) if found else None
        window = wait_for("the program's window", top_window)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=False)
        subprocess.run(["xdotool", "key", "--window", window, keys], env=env, check=True)

    def close(self):
        for process in (self.app, self.xvfb):
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
        self.home.cleanup()


def main():
    binary = os.path.abspath(sys.argv[1])
    # one library or several, the sanitiser's runtime first
    preload = ":".join(os.path.abspath(path) for path in sys.argv[2].split(":"))
    faults = []

    # the update flow: a slow write (20 ms per report) keeps the progress page up for long
    session = Session(binary, preload, DORV_SIM_DEVICES=1, DORV_SIM_LATENCY_US=20000)
    try:
        # the device's version comes in a moment after the window shows
        nodes, found = check_screen("update window", lambda n: shows(
            "push button", "Start", "focused")(n) and shows("label", r"Current Version: 1\.00")(n))
        faults += found
        press(nodes, "push button", "Close window")
        nodes, found = check_screen("close question", shows("dialog", ".+"))
        faults += found
        press(nodes, "push button", "Cancel")
        nodes = wait_for("the update window again", lambda: (lambda n: n if not shows(
            "dialog", ".*")(n) and shows("push button", "Start")(n) else None)(dump(application())))
        press(nodes, "push button", "Start")
        nodes, found = check_screen("progress page", shows("progress bar", ".+"))
        faults += found
        # the cross is refused once the write is under way
        wait_for("the write under way", lambda: any(
            node.role == "progress bar" and node.accessible.queryValue().currentValue > 0
            for node in dump(application())))
        press(dump(application()), "push button", "Close window")
        nodes, found = check_screen("refusal while writing", shows("alert", ".+"))
        faults += found
        press(nodes, "push button", "OK")
    finally:
        session.close()

    # the maintenance screens: a DORV in its bootloader, the built-in image loaded
    session = Session(binary, preload, DORV_SIM_DEVICES=1, DORV_SIM_BOOTLOADER=1)
    try:
        wait_for("the update window", lambda: shows("push button", "Start")(
            dump(application())))
        session.key("ctrl+shift+d")
        nodes, found = check_screen("device list", lambda n: shows("table cell", "0x2B73")(n)
                                    and shows("push button", r"Update .+", "enabled")(n))
        faults += found
        press(nodes, "push button", "Go to Configuration")
        nodes, found = check_screen("configuration page", shows("text", "Vendor ID"))
        faults += found
    finally:
        session.close()

    if faults:
        print(f"{len(faults)} difference(s)")
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as error:
        print(f"FAIL {error}")
        sys.exit(1)
