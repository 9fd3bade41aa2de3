"""python-can's own command-line tools with -i j2534."""
import signal
import time

import can

from conftest import BUILD, DEVICE, run_python

TRAFFIC = "5:00:000007E8034101AA 5:00:18DAF1100341 5:00:00000123BEEF"


def test_logger_writes_what_the_player_sends_back(tmp_path, adapter):
    log_file = tmp_path / "bus.log"
    env = {"J2534_SIM_TRAFFIC": TRAFFIC, "PYTHONUNBUFFERED": "1"}
    logger = run_python(["-m", "can.logger", "-i", "j2534", "-c", DEVICE, "-b", "500000", "--active", "-f",
                         str(log_file)],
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


def test_logger_passive_is_refused_clearly():
    logger = run_python(["-m", "can.logger", "-i", "j2534", "-c", DEVICE, "--passive"])
    assert logger.returncode != 0
    assert "CanOperationError: a J2534 04.04 channel is always active" in logger.stderr
    assert "NotImplementedError" not in logger.stderr


def test_the_simulator_channel_needs_no_preloading():
    """As a python user meets it: no LD_PRELOAD, the channel "simulator"."""
    code = ("import can, can_j2534\n"
            "with can.Bus(interface='j2534', channel='simulator') as bus:\n"
            "    bus.send(can.Message(arbitration_id=0x7DF, is_extended_id=False, data=[2, 1, 0x0D, 0, 0, 0, 0, 0]))\n"
            "    print(bus.recv(1))\n"
            "with can_j2534.UdsConnection('simulator', 0x7E0, 0x7E8) as uds:\n"
            "    uds.send(bytes([0x22, 0xF1, 0x90]))\n"
            "    print(uds.wait_frame(2)[3:].decode())\n")
    result = run_python(code, env={"J2534_SIMULATOR_DIR": str(BUILD)}, simulator=False)
    assert result.returncode == 0, result.stderr
    assert "ID: 07e8" in result.stdout and "03 41 0d 32" in result.stdout
    assert "Channel: can0" in result.stdout
    assert "J2534SIMVIN000001" in result.stdout
