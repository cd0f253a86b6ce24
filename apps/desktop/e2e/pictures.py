"""What tells a screenshot of a painted page from one of a window the page has not painted yet,
for the flows that take the README's pictures and for scripts/screenshots that makes them."""

# How far apart, in any channel, the colours of a screenshot must be for it to count as painted:
# a window with nothing on it yet is its one background colour, give or take the compositor's
# rounding.
PLAIN_SPREAD = 8


def plain(shot):
    """True when the screenshot (a Pillow image) is a single colour: nothing but a background."""
    return all(high - low <= PLAIN_SPREAD for low, high in shot.convert("RGB").getextrema())
