"""SIGINT and SIGTERM around a running Swarm, in this process (no base station needed): SIGTERM
leaves the with block like Ctrl-C does, a signal during the stop does not cut the stop short,
and the program's handlers are as before once the Swarm has stopped."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap

import pytest

import swarmlink
from swarmlink import capi, swarm as swarm_module


@pytest.fixture
def quiet_swarm():
    return swarmlink.Swarm([1001], require_base_station=False, stop_timeout=0)


def test_sigterm_leaves_the_with_block_through_the_stop(quiet_swarm, monkeypatch):
    if signal.getsignal(signal.SIGTERM) != signal.SIG_DFL:
        pytest.skip("this process has a SIGTERM handler of its own, which a Swarm leaves alone")
    stopped = []
    real_stop = capi.stopCommunication
    monkeypatch.setattr(swarm_module.capi, "stopCommunication", lambda: (stopped.append(True), real_stop()))
    with pytest.raises(SystemExit) as ended:
        with quiet_swarm:
            os.kill(os.getpid(), signal.SIGTERM)
            for _ in range(1000):
                pass
    assert ended.value.code == 128 + signal.SIGTERM
    assert stopped == [True]
    assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL


def test_ctrl_c_during_the_stop_comes_after_it(quiet_swarm, monkeypatch):
    handler_before = signal.getsignal(signal.SIGINT)
    calls = []
    real_stop = capi.stopCommunication

    def stop_interrupted():
        os.kill(os.getpid(), signal.SIGINT)  # a second Ctrl-C while the robots are being stopped
        for _ in range(1000):
            pass  # Python runs its handlers between instructions: here, if they were not held
        calls.append("stopCommunication")
        real_stop()

    monkeypatch.setattr(swarm_module.capi, "stopCommunication", stop_interrupted)
    quiet_swarm.start()
    with pytest.raises(KeyboardInterrupt):
        quiet_swarm.close()
    assert calls == ["stopCommunication"]
    assert not quiet_swarm.running and swarmlink.running_swarm() is None
    assert capi.getCommunicationState() == capi.SWARMLINK_STOPPED
    assert signal.getsignal(signal.SIGINT) is handler_before


def test_a_programs_own_sigterm_handler_is_left_alone(quiet_swarm):
    seen = []
    previous = signal.signal(signal.SIGTERM, lambda signum, frame: seen.append(signum))
    try:
        with quiet_swarm:
            assert signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL
            os.kill(os.getpid(), signal.SIGTERM)
            for _ in range(1000):
                pass
        assert seen == [signal.SIGTERM]
    finally:
        signal.signal(signal.SIGTERM, previous)


def test_a_swarm_left_running_is_closed_when_the_interpreter_exits():
    program = textwrap.dedent(
        """
        import atexit
        import swarmlink
        # Registered first, so it runs after the Swarm's own exit handler.
        atexit.register(lambda: print("after exit:", swarmlink.capi.getCommunicationState(),
                                      swarmlink.running_swarm(), swarm.running, flush=True))
        swarm = swarmlink.Swarm([1001], require_base_station=False, stop_timeout=0)
        swarm.start()
        swarm[1001].left_speed = 20
        print("running:", swarm.running, swarm[1001].left_speed, flush=True)
        """
    )
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["running: True 20", "after exit: 0 None False"]
