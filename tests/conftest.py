import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = os.path.join(ROOT, "host")
if HOST not in sys.path:
    sys.path.insert(0, HOST)

# vcdvcd resets SIGPIPE to its default action when imported (tests import it directly); restore
# Python's own setting so a child that closes its input early cannot kill the test run.
import signal as _signal

_sigpipe = _signal.getsignal(_signal.SIGPIPE)
try:
    import vcdvcd  # noqa: F401
except ImportError:
    pass
_signal.signal(_signal.SIGPIPE, _sigpipe)
