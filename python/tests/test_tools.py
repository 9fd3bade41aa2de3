"""python-can's own command-line tools with -i j2534."""
import signal
import time

import can

from conftest import DEVICE, run_python

TRAFFIC = "5:00:000007E8034101AA 5:00:18DAF1100341 5:00:00000123BEEF"


def test_logger_writes_what_the_player_sends_back(tmp_path, adapter):
    log_file = tmp_path / "bus.log"
    env = {"J2534_SIM_TRAFFIC": TRAFFIC, "PYTHONUNBUFFERED": "1"}
    logger = run_python(["-m", "can.logger", "-i", "j2534", "-c", DEVICE, "-b", "500000", "-f", str(log_file)],
                        env=env, background=True)
    try:
        deadline = time.monotonic() + 30
        while "Can Logger" not in logger.stdout.readline() and time.monotonic() < deadline:
            pass
        time.sleep(0.5)  # the traffic comes some 20 ms after the connect
    finally:
        logger.send_signal(signal.SIGINT)
        out, err = logger.communicate(timeout=30)
    assert logger.returncode == 0, err

    logged = list(can.LogReader(str(log_file)))
    assert [(m.arbitration_id, m.is_extended_id, bytes(m.data)) for m in logged] == [
        (0x7E8, False, b"\x03\x41\x01\xaa"), (0x18DAF110, True, b"\x03\x41"), (0x123, False, b"\xbe\xef")]

    player = run_python(["-m", "can.player", "-i", "j2534", "-c", DEVICE, "-b", "500000", str(log_file)])
    assert player.returncode == 0, player.stderr
    assert [line for line in adapter() if line.startswith("att")] == [
        "att5 8 0 #000007E8034101AA", "att5 6 256 #18DAF1100341", "att5 6 0 #00000123BEEF"]
