"""Walks the running app's accessibility tree as a screen reader sees it and fails on any control
a screen reader could only call "button": the start screen, then each tab of the main screen."""
import sys
import time

import pyatspi

CONTROLS = {"push button", "toggle button", "check box", "radio button", "text", "password text",
            "combo box", "page tab", "slider", "spin button", "entry"}
TABS = ["Home", "Devices", "Guide", "Audio", "Me"]


def until(condition, seconds=20.0):
    """Polls: the bus gives nothing to wait on for 'the app has drawn this'."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.05)
    return None


def app():
    for candidate in pyatspi.Registry.getDesktop(0):
        if candidate is not None and candidate.name == "Cadro":
            return candidate
    return None


def shown(node):
    try:
        if not node.getState().contains(pyatspi.STATE_SHOWING):
            return
    except Exception:  # a node gone while walking
        return
    yield node
    for child in node:
        if child is not None:
            yield from shown(child)


def names(root):
    return {node.name for node in shown(root)}


def unnamed(root, screen):
    faults = []
    for node in shown(root):
        role = node.getRoleName()
        if role in CONTROLS and not node.name.strip():
            parent = node.parent.name if node.parent is not None else ""
            faults.append(f"{screen}: a {role} without a name (in {parent!r})")
    return faults


def press(root, name):
    for node in shown(root):
        if node.name == name and node.getRoleName() in CONTROLS:
            actions = node.queryAction()
            if actions.nActions:
                actions.doAction(0)
                return True
    return False


def main():
    root = until(app)
    if root is None:
        print("accessibility: the app never appeared on the accessibility bus")
        return 1
    if not until(lambda: "Continue as a guest" in names(root)):
        print("accessibility: the start screen was not shown")
        return 1
    faults = unnamed(root, "start screen")
    if not press(root, "Continue as a guest") or not until(lambda: "Home" in names(root)):
        print("accessibility: could not go on as a guest")
        return 1
    for tab in TABS:
        if not press(root, tab):
            faults.append(f"no tab button named {tab!r}")
            continue
        # The tab's own page shows its title once it is selected.
        before = names(root)
        until(lambda: names(root) != before, 3.0)
        faults += unnamed(root, f"{tab} tab")
    for fault in faults:
        print("accessibility:", fault)
    print(f"accessibility: walked the start screen and {len(TABS)} tabs, {len(faults)} unnamed")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
