#!/usr/bin/env python3
"""The title bar's empty strip under a window manager (openbox on the flow's display), pressed with
the X server's own pointer (XTEST through xdotool) as a person presses it, at 1229 x 691 and
960 x 520: a double click maximizes the window and a second one restores it, with 90 ms and with
150 ms between the clicks; a single click changes nothing and leaves nothing behind that a later
motion of the pointer would take for a drag; a press, a motion and a release move the window by
as much as the pointer moved; and a double click on "Encerrar sessão" signs out and neither
maximizes nor restores the window. Each state is read from the window manager's side (the window's
geometry and _NET_WM_STATE) and from the page's maximize button."""
import itertools
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

SIZES = [(1229, 691), (960, 520)]
# Where each round puts the window first, and how far the drag takes it: both clear of the
# screen's edges (1920 x 1080), where the window manager would hold the window back.
PLACE = (200, 150)
DRAG = (160, 100)
SCREEN = (1920, 1080)
DELAYS_MS = [90, 150]
# Each gesture presses the strip this far beside the one before: two clicks are one double click
# only within a few pixels of each other, so separate gestures stay separate however soon they come.
BESIDE = itertools.cycle([-24, 0, 24])
WINDOW = ["--onlyvisible", "--name", "^Ledgrove Varneth$"]
X_WAIT_S = 60

# What the page saw of the pointer: each press (its click count and whether it was on the strip,
# not on a button), the releases, and where the pointer last moved. Kept across calls.
POINTER = """
const p = (window.__LEDGROVE_E2E_POINTER__ ??= (() => {
  const seen = {downs: [], ups: 0, at: null};
  const onStrip = (t) => t instanceof Element && t.closest('header.app-top') !== null && t.closest('button') === null;
  window.addEventListener('mousedown', (e) => seen.downs.push([e.detail, onStrip(e.target)]), true);
  window.addEventListener('mouseup', () => { seen.ups += 1; }, true);
  window.addEventListener('mousemove', (e) => { seen.at = [e.clientX, e.clientY]; }, true);
  return seen;
})());
return {downs: p.downs.slice(), ups: p.ups, at: p.at};
"""

# A point of the strip with nothing on it, midway between the brand and the end block; what lies
# there; and the page's own scale (a CSS pixel is a screen pixel only at 1).
STRIP = """
const bar = document.querySelector('header.app-top').getBoundingClientRect();
const brand = document.querySelector('.app-top-brand').getBoundingClientRect();
const end = document.querySelector('.app-top-end').getBoundingClientRect();
const x = Math.round((brand.right + end.left) / 2) + arguments[0], y = Math.round(bar.top + bar.height / 2);
const hit = document.elementFromPoint(x, y);
return {x, y, room: Math.round(end.left - brand.right), scale: window.devicePixelRatio,
        empty: hit !== null && hit.closest('header.app-top') !== null && hit.closest('button') === null};
"""
LOGOUT_POINT = """
const r = document.querySelector('header.app-top button[aria-label="Encerrar sessão"]').getBoundingClientRect();
return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
"""
MAXIMIZE_BUTTON = "document.querySelector('header.app-top .win-controls button:nth-child(2)')?.getAttribute('aria-label')"
SIGNED_OUT = "document.querySelector('header.app-top .app-top-status')?.innerText.includes('Sem sessão') === true"


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=60)


def program_window():
    found = subprocess.run(["xdotool", "search", "--sync", *WINDOW], capture_output=True, text=True, timeout=60,
                           check=True).stdout.split()
    if len(found) != 1:
        raise AssertionError(f"one window of the program was expected, found {found}")
    return found[0]


def x_state(window):
    """The window as the X server and the window manager hold it: its place and size on the
    screen, and whether the window manager keeps it maximized both ways."""
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, timeout=30, check=True).stdout
    field = {k: int(re.search(rf"{k}:\s+(-?\d+)", info).group(1))
             for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
    state = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], capture_output=True, text=True, timeout=30,
                           check=True).stdout
    return {"box": (field["Absolute upper-left X"], field["Absolute upper-left Y"], field["Width"], field["Height"]),
            "maximized": "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state}


def wait_x(window, holds, what, timeout=X_WAIT_S):
    """Waits until the window's state (see `x_state`) satisfies `holds`; answers it."""
    deadline = time.monotonic() + timeout
    while True:
        state = x_state(window)
        if holds(state):
            return state
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for: {what} (the window is {state})")
        time.sleep(0.05)


def pointer(flow):
    return flow.js(POINTER)


def pointer_to(flow, window, point):
    """Moves the X pointer onto `point` of the page (CSS pixels) and waits until the page has seen
    it there: from a point below first, so that there is a motion to see even when the pointer
    rested on `point` already."""
    x, y, _, _ = x_state(window)["box"]
    xdotool("mousemove", str(x + point["x"]), str(y + point["y"] + 60))
    xdotool("mousemove", str(x + point["x"]), str(y + point["y"]))
    try:
        flow.wait(f"(() => {{ const at = window.__LEDGROVE_E2E_POINTER__.at;"
                  f" return at !== null && at[0] === {point['x']} && at[1] === {point['y']}; }})()",
                  f"the page sees the pointer at {point['x']},{point['y']}")
    except AssertionError as e:
        raise AssertionError(f"{e} (it saw {pointer(flow)}; the window is {x_state(window)})") from None


def strip_point(flow, what):
    point = flow.js(STRIP, next(BESIDE))
    if point["scale"] != 1:
        raise AssertionError(f"{what}: the page's pixels are not the screen's ({point})")
    if not point["empty"] or point["room"] < 80:
        raise AssertionError(f"{what}: no empty room on the strip ({point})")
    return point


def settled(flow, what):
    """Waits until the page has had every answer to what the pointer did so far: the page's
    commands reach the program in the order it sent them, so once a command sent after them is
    answered, the ones its presses sent have been carried out."""
    answer = flow.invoke("is_main_window_maximized")
    if "ok" not in answer:
        raise AssertionError(f"{what}: is_main_window_maximized answered {answer}")
    return answer["ok"]


def presses_seen(flow, before, downs, what):
    flow.wait(f"window.__LEDGROVE_E2E_POINTER__.downs.length >= {len(before['downs']) + downs} &&"
              f" window.__LEDGROVE_E2E_POINTER__.ups >= {before['ups'] + downs}",
              f"{what}: the page sees {downs} press(es) and their release(s)")
    return pointer(flow)["downs"][len(before["downs"]):]


def double_click(flow, window, delay_ms, maximize, normal, what):
    point = strip_point(flow, what)
    pointer_to(flow, window, point)
    before = pointer(flow)
    xdotool("click", "--repeat", "2", "--delay", str(delay_ms), "1")
    if maximize:
        state = wait_x(window, lambda s: s["maximized"] and s["box"] == (0, 0) + SCREEN,
                       f"{what}: the window maximized over the screen")
    else:
        state = wait_x(window, lambda s: not s["maximized"] and s["box"] == normal,
                       f"{what}: the window back at {normal}")
    label = "Restaurar" if maximize else "Maximizar"
    flow.wait(f"{MAXIMIZE_BUTTON} === '{label}'", f"{what}: the title bar's button reads {label}")
    # The page has handled the new size (its resize listeners ran) once it records it.
    size = f"{state['box'][2]}x{state['box'][3]}"
    flow.wait(f"document.documentElement.dataset.viewport === '{size}'", f"{what}: the page laid out for {size}")
    downs = presses_seen(flow, before, 2, what)
    flow.check.equal(downs, [[1, True], [2, True]], f"{what}: the page saw both presses on the strip")
    print(f"note: {what}: {state}", flush=True)


def single_click(flow, window, normal, what):
    """A single click, then the pointer moved away with no button down: the window stays where and
    as it was (no drag taken up from the press that ended)."""
    point = strip_point(flow, what)
    pointer_to(flow, window, point)
    before = pointer(flow)
    xdotool("click", "1")
    flow.check.equal(presses_seen(flow, before, 1, what), [[1, True]], f"{what}: the page saw the press")
    flow.check.equal(settled(flow, what), False, f"{what}: the window is not maximized")
    moved = {"x": point["x"] + 150, "y": point["y"] + 90}
    pointer_to(flow, window, moved)
    settled(flow, what)
    flow.check.equal(x_state(window), {"box": normal, "maximized": False}, f"{what}: the window is unchanged")


def drag(flow, window, normal, what):
    """Press, move past the drag threshold and on, release: the window follows the pointer."""
    point = strip_point(flow, what)
    pointer_to(flow, window, point)
    before = pointer(flow)
    start_x, start_y = normal[0] + point["x"], normal[1] + point["y"]
    xdotool("mousedown", "1")
    flow.wait(f"window.__LEDGROVE_E2E_POINTER__.downs.length > {len(before['downs'])}", f"{what}: the page sees the press")
    flow.check.equal(pointer(flow)["downs"][len(before["downs"]):], [[1, True]], f"{what}: the page saw the press on the strip")
    settled(flow, what)
    want = (normal[0] + DRAG[0], normal[1] + DRAG[1]) + normal[2:]
    # The move is the window manager's from the first motion past the threshold; it follows the
    # motions that come after it took the pointer, so the pointer goes on moving (a pixel to and
    # fro at the end) until the window is where the pointer says.
    for step in range(1, 5):
        xdotool("mousemove", str(start_x + DRAG[0] * step // 4), str(start_y + DRAG[1] * step // 4))
    deadline = time.monotonic() + X_WAIT_S
    wiggle = 0
    while x_state(window)["box"] != want:
        if time.monotonic() > deadline:
            xdotool("mouseup", "1")
            raise AssertionError(f"{what}: the window never followed the pointer (it is {x_state(window)}, "
                                 f"{want} was expected)")
        wiggle ^= 1
        xdotool("mousemove", str(start_x + DRAG[0] + wiggle), str(start_y + DRAG[1]))
        time.sleep(0.05)
    xdotool("mouseup", "1")
    state = wait_x(window, lambda s: s["box"] == want and not s["maximized"], f"{what}: the window moved")
    print(f"note: {what}: {state}", flush=True)
    return want


def logout_double_click(flow, window, normal, what):
    """A double click on "Encerrar sessão": the first click signs out, and the second press, on the
    button or on the strip where it was, is the button's. The window is then neither maximized nor
    restored: the next double click on the strip maximizes it, in one change of size."""
    flow.js("window.__LEDGROVE_E2E_SIZES__ = [];"
            "window.addEventListener('resize', () => window.__LEDGROVE_E2E_SIZES__.push("
            "`${window.innerWidth}x${window.innerHeight}`)); return null;")
    point = flow.js(LOGOUT_POINT)
    pointer_to(flow, window, point)
    before = pointer(flow)
    xdotool("click", "--repeat", "2", "--delay", str(DELAYS_MS[0]), "1")
    flow.wait(SIGNED_OUT, f"{what}: signed out")
    downs = presses_seen(flow, before, 2, what)
    flow.check.equal(downs[0], [1, False], f"{what}: the first press was on the button")
    flow.check.equal(settled(flow, what), False, f"{what}: the window is not maximized")
    flow.check.equal(x_state(window), {"box": normal, "maximized": False}, f"{what}: the window is unchanged")
    double_click(flow, window, DELAYS_MS[0], True, normal, f"{what}, then the strip")
    sizes = flow.js("return window.__LEDGROVE_E2E_SIZES__;")
    flow.check.equal(sorted(set(sizes)), [f"{SCREEN[0]}x{SCREEN[1]}"],
                     f"{what}: the window changed size only for the strip's double click")
    double_click(flow, window, DELAYS_MS[0], False, normal, f"{what}, then the strip again")


def size_round(flow, window, size, first):
    what = f"{size[0]}x{size[1]}"
    if not first:
        flow.sign_in(consent_question=False, tour_invite=False)
    flow.request("POST", f"/session/{flow.sid}/window/rect", {"x": PLACE[0], "y": PLACE[1]})
    flow.resize(*size)
    normal = PLACE + size
    wait_x(window, lambda s: s["box"] == normal and not s["maximized"], f"{what}: the window placed at {normal}")
    single_click(flow, window, normal, f"{what}, a single click")
    normal = drag(flow, window, normal, f"{what}, a drag")
    for delay in DELAYS_MS:
        double_click(flow, window, delay, True, normal, f"{what}, double click {delay} ms")
        double_click(flow, window, delay, False, normal, f"{what}, second double click {delay} ms")
    logout_double_click(flow, window, normal, f"{what}, double click on \"Encerrar sessão\"")
    flow.screenshot(f"strip-{what}")


def body(flow):
    flow.start_window_manager()
    flow.start_control_service()
    flow.start_program()
    window = program_window()
    flow.js(POINTER)
    flow.sign_in()
    for i, size in enumerate(SIZES):
        size_round(flow, window, size, i == 0)


if __name__ == "__main__":
    e2e.Flow("flow21_title_bar_window_manager").run(body)
