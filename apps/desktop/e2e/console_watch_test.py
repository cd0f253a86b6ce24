#!/usr/bin/env python3
"""The suite's own watch: in the real page, a console error, an uncaught exception, a rejected
promise nobody handles, a resource that fails to load and an inline script the page's policy
refuses are all noted, and a plain log line is not."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402


def noted(errors, kind, text):
    return any(e.startswith(kind + ":") and text in e for e in errors)


def body(flow):
    flow.start_program()
    check = flow.check
    check.equal(flow.console_errors(), [], "a fresh page has met no error")
    flow.js("console.log('ERROR is only a word here');"
            "console.error('probe: console.error');"
            "setTimeout(() => { throw new Error('probe: thrown'); }, 0);"
            "Promise.reject(new Error('probe: rejected'));"
            "const img = document.createElement('img'); img.src = 'ledgrove://localhost/probe-missing.png';"
            "document.body.appendChild(img);"
            "const s = document.createElement('script'); s.textContent = 'window.probeInlineRan = true';"
            "document.body.appendChild(s); return null;")
    wanted = [("console.error", "probe: console.error"), ("exception", "probe: thrown"),
              ("rejection", "probe: rejected"), ("resource", "probe-missing.png"), ("refused", "script-src")]
    # The thrown error, the rejection and the failed load are noted when the page gets to them:
    # the watch is read until each has come, or for at most a while.
    deadline = time.monotonic() + 30
    errors = flow.console_errors()
    while not all(noted(errors, kind, text) for kind, text in wanted) and time.monotonic() < deadline:
        time.sleep(0.1)
        errors = flow.console_errors()
    check.equal(flow.js("return window.probeInlineRan === true"), False, "the policy refused the inline script")
    for e in errors:
        print("  noted:", e)
    for kind, text in wanted:
        check.true(noted(errors, kind, text), f"{kind} is noted")
    check.true(not any("only a word" in e for e in errors), "a log line is not an error")
    flow.page_errors.clear()


flow = e2e.Flow("console_watch")
flow.run(body)
