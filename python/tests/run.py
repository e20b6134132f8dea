"""Run one test file with pytest for ctest: exit 77 (ctest's "skipped") when
pytest is missing for this interpreter, or when every test was skipped."""
import os
import sys

os.environ["PYTHONDONTWRITEBYTECODE"] = "1"  # workers too: no __pycache__ in the source tree
sys.dont_write_bytecode = True


class Tally:
    def __init__(self):
        self.passed = self.skipped = 0

    def pytest_runtest_logreport(self, report):
        if report.when == "call" and report.passed:
            self.passed += 1
        elif report.skipped:
            self.skipped += 1


def main() -> int:
    try:
        import pytest
    except ImportError:
        print(f"pytest is not installed for {sys.executable} (Debian: python3-pytest): skipped")
        return 77
    tally = Tally()
    rc = pytest.main(["-q", "-rs", "-p", "no:cacheprovider", *sys.argv[1:]], plugins=[tally])
    if rc == 0 and tally.passed == 0 and tally.skipped:
        return 77
    return int(rc)


if __name__ == "__main__":
    sys.exit(main())
