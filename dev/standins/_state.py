"""Shared state file handling of the development stand-ins (not a program)."""
import contextlib
import fcntl
import json
import os


def state_dir():
    return os.environ.get("VESTRION_DEV_STATE_DIR") or "/run/vestrion-dev"


@contextlib.contextmanager
def locked_state(name, blocking=True):
    """Yields the JSON state dict of `name`, held under an exclusive lock, saved on exit; with
    blocking=False, None when another process holds it."""
    d = state_dir()
    os.makedirs(d, mode=0o755, exist_ok=True)
    path = os.path.join(d, name)
    with open(path + ".lock", "a+") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | (0 if blocking else fcntl.LOCK_NB))
        except BlockingIOError:
            yield None
            return
        try:
            with open(path) as f:
                state = json.load(f)
        except (FileNotFoundError, ValueError):
            state = {}
        yield state
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(state, f, indent=1, sort_keys=True)
        os.replace(tmp, path)
