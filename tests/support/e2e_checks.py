"""What the end-to-end scripts share: one line per check on stdout, the
failures kept for the script's exit status, the mark "kickstage qemu"
puts in front of each board UART line and the tool's fatal stop status."""

UART_MARK = "[board UART] "
# Exit status of "kickstage sim" and "kickstage qemu" for a fatal stop that
# ended in the board reset.
FATAL_STOP_STATUS = 5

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
