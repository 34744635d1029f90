"""Process-level helpers of the scenario tests: loopback ports, checked
commands and temporary directories that go away with the test process."""

import atexit
import shutil
import socket
import subprocess
import tempfile


def free_port():
    """A loopback TCP port that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_port():
    """A loopback UDP port that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def run_checked(argv, cwd=None):
    result = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


_scratch_dirs = []


def scratch_dir(prefix):
    """A temporary directory under /tmp removed when the process ends.
    Kept short: the agent's Unix socket lives below it (paths max 107 bytes)."""
    path = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    _scratch_dirs.append(path)
    return path


@atexit.register
def _remove_scratch_dirs():
    for path in _scratch_dirs:
        shutil.rmtree(path, ignore_errors=True)
