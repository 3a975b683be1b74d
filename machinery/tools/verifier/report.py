"""The checks' outcomes."""
import sys


class Report:
    """Each check's outcome, in order, printed to `out` as it is made."""

    def __init__(self, out=sys.stdout):
        self.out = out
        self.results = []  # (ok, what, detail)

    @property
    def failed(self):
        return any(not ok for ok, _, _ in self.results)

    def check(self, ok, what, detail):
        self.results.append((ok, what, detail))
        print(f"  {'ok  ' if ok else 'FAIL'} {what}: {detail}", file=self.out)

    def note(self, text):
        print(f"  note: {text}", file=self.out)
