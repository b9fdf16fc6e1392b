"""What the end-to-end scripts share: one line per check on stdout, the
failures kept for the script's exit status, and the mark "kickstage qemu"
puts in front of each board UART line."""

UART_MARK = "[board UART] "

failures = []


def check(ok, what):
    print(f"{'ok  ' if ok else 'FAIL'} {what}")
    if not ok:
        failures.append(what)
    return ok


def summary():
    """Prints the outcome; the script's exit status."""
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0
