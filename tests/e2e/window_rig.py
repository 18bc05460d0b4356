"""Helpers for the tests of downloads, popups and closing: the window's own
widgets and dialogs read through the control socket, and a person's clicks
and window-manager closes through the X server."""

import subprocess

from harness import wait_until


def click_at(rig, node):
    """A click in the middle of a widget, through the X server."""
    rig.display.xdotool("mousemove", node["x"] + node["width"] // 2, node["y"] + node["height"] // 2)
    rig.display.xdotool("click", 1)


def wm_close(rig, window_id):
    """What the window manager's close button does: a close request, not a kill."""
    subprocess.run(["wmctrl", "-i", "-c", window_id], env=rig.display.env(), check=True)


def dialogs(app):
    return [d for d in app.request({"op": "dialogs"})["dialogs"] if d["mapped"]]


def wait_dialog(app, text, timeout=20):
    """The message dialog whose bold text is `text`, once it is on screen and stands still."""
    previous = {}

    def settled():
        found = [d for d in dialogs(app) if d["text"] == text]
        if not found:
            return None
        place = [(b["x"], b["y"], b["width"]) for b in found[0]["buttons"]]
        stable = previous.get("place") == place and all(w > 0 for _, _, w in place)
        previous["place"] = place
        return found[0] if stable else None
    return wait_until(settled, timeout=timeout, interval=0.1, what=f"dialog {text!r}")


def press(rig, dialog, label):
    click_at(rig, next(b for b in dialog["buttons"] if b["label"] == label))


def wait_no_dialog(app, timeout=20):
    wait_until(lambda: not dialogs(app), timeout=timeout, what="no dialog")


def shown_parts(node):
    """What a person sees of a widget tree: its texts in order, its buttons by
    label, and the fraction of a progress bar in it (hidden parts left out)."""
    found = {"labels": [], "buttons": {}, "progress": None}

    def walk(node):
        if not node["visible"]:
            return
        if "text" in node:
            found["labels"].append(node["text"])
        if "label" in node:
            found["buttons"][node["label"]] = node
            return
        if "fraction" in node:
            found["progress"] = node["fraction"]
        for child in node.get("children", []):
            walk(child)
    walk(node)
    return found


def shown_bar(app, name):
    """The texts and buttons of the named bar above the page, when it is shown."""
    tree = app.request({"op": "widgets", "name": name})["tree"]
    if not tree or not tree["visible"]:
        return None
    return shown_parts(tree)


def download_rows(app):
    """The download rows shown in the window: each a dict of its texts, progress and buttons."""
    bar = app.request({"op": "widgets", "name": "downloads"})["tree"]
    if not bar or not bar["visible"]:
        return []
    tree = app.request({"op": "widgets", "name": "download-rows"})["tree"]
    out = []
    for row in tree.get("children", []):
        if not row["visible"]:
            continue
        found = shown_parts(row)
        labels = found["labels"]
        out.append({"name": labels[0] if labels else "", "status": labels[1] if len(labels) > 1 else "",
                    "buttons": found["buttons"], "progress": found["progress"]})
    return out


def download_bar(app):
    """The bar itself: its rectangle, the footer's buttons (by label) and the window's size."""
    bar = app.request({"op": "widgets", "name": "downloads"})["tree"]
    if not bar or not bar["visible"]:
        return None
    footer = app.request({"op": "widgets", "name": "download-footer"})["tree"]
    buttons = {b["label"]: b for b in footer.get("children", []) if b["visible"] and "label" in b}
    return {"height": bar["height"], "y": bar["y"], "buttons": buttons}
