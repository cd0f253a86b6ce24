#!/usr/bin/env python3
"""The suite's own watch: a console error, an uncaught exception and a refused script in the real
page are all found in what the program writes, and a plain log line is not taken for an error."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402


def body(flow):
    flow.start_program()
    check = flow.check
    check.equal(flow.console_errors(), [], "a fresh page has written no error")
    flow.js("console.log('ERROR is only a word here'); console.error('e2e-probe: console.error');"
            "setTimeout(() => { throw new Error('e2e-probe: thrown'); }, 0);"
            # The page's policy refuses inline scripts.
            "const s = document.createElement('script'); s.textContent = 'window.inlineRan = true';"
            "document.body.appendChild(s); return null;")
    flow.js_async("setTimeout(arguments[0], 500);")
    check.equal(flow.js("return window.inlineRan === true"), False, "the inline script did not run")
    flow.stop_program()
    errors = flow.console_errors()
    check.true(any("e2e-probe: console.error" in e for e in errors), "console.error is found")
    check.true(any("e2e-probe: thrown" in e for e in errors), "an uncaught exception is found")
    check.true(any("SECURITY" in e or "Content Security Policy" in e or "Refused" in e for e in errors),
               "the refused inline script is found")
    check.true(not any("only a word" in e for e in errors), "a log line is not an error")
    for e in errors:
        print("  seen:", e)


flow = e2e.Flow("console_watch")
try:
    body(flow)
except BaseException as e:
    print(f"FAIL: {e!r}")
    flow.close()
    sys.exit(1)
flow.close()
flow.profile.cleanup()
flow.check.finish()
