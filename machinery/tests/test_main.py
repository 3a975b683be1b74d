"""How every Python test here starts: its own command-line options, parsed
into ARGS, and unittest's runner given the rest (-k PATTERN, say), so that
ctest and a developer run a test the same way."""
import argparse
import sys
import unittest

# The options of the test being run. One object, filled in place by main(),
# so that `from test_main import ARGS` sees them.
ARGS = argparse.Namespace()


def main(declare=None):
    """Runs the unittest cases of the script being run: `declare(parser)`
    adds the script's options to an argparse parser, what they parse goes
    into ARGS, and unittest gets the arguments left over. --help says the
    first line of the script's docstring."""
    doc = sys.modules["__main__"].__doc__
    parser = argparse.ArgumentParser(description=doc.splitlines()[0] if doc else None)
    if declare:
        declare(parser)
    parsed, rest = parser.parse_known_args()
    vars(ARGS).update(vars(parsed))
    unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=2)
