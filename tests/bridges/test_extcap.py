"""j2534-extcap as Wireshark runs it: its answers to the extcap questions,
and a capture into a fifo that tshark reads, ended by the reader or by
SIGTERM."""
import os
import signal
import subprocess
import time

from conftest import TOOL, wait_for

EXTCAP = os.environ.get("J2534_EXTCAP", os.path.join(os.path.dirname(TOOL), "j2534-extcap"))
TRAFFIC = "5:00:000007E80341 5:00:18DAF110AABB 5:00:000007E80442"


def extcap(tmp_path, *args, traffic=""):
    env = dict(os.environ, HOME=str(tmp_path), J2534_SIM_RECORD=str(tmp_path / "adapter"), J2534_SIM_TRAFFIC=traffic)
    return subprocess.Popen([EXTCAP, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def answer(tmp_path, *args):
    p = extcap(tmp_path, *args)
    out, err = p.communicate(timeout=20)
    assert p.returncode == 0, err
    return out.splitlines()


def test_interfaces_link_type_and_options(tmp_path):
    lines = answer(tmp_path, "--extcap-interfaces", "--extcap-version=4.0")
    assert lines[0].startswith("extcap {version=")
    assert "interface {value=j2534-usb-adapter}{display=J2534 USB Adapter}" in lines
    assert "interface {value=j2534-simulator}{display=J2534 adapter simulator}" in lines
    assert answer(tmp_path, "--extcap-interface", "j2534-simulator", "--extcap-dlts") == [
        "dlt {number=227}{name=LINKTYPE_CAN_SOCKETCAN}{display=SocketCAN frames}"]
    config = "\n".join(answer(tmp_path, "--extcap-interface=j2534-simulator", "--extcap-config"))
    for call in ("--protocol", "--baud", "--filter"):
        assert "{call=%s}" % call in config
    assert "{value=ISO15765}" in config
    # A registered device is an interface of its own, by its name.
    (tmp_path / ".passthru").mkdir()
    (tmp_path / ".passthru" / "other.json").write_text(
        '{"NAME": "Other Box", "VENDOR": "x", "FUNCTION_LIB": "/nowhere/libother.so", "CAN": 1}')
    assert "interface {value=j2534-other-box}{display=Other Box}" in answer(tmp_path, "--extcap-interfaces")
    p = extcap(tmp_path, "--extcap-interface", "nothing", "--extcap-dlts")
    p.communicate(timeout=20)
    assert p.returncode != 0


def capture_fields(tmp_path, count, *options):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    p = extcap(tmp_path, "--extcap-interface", "j2534-simulator", "--capture", "--fifo", str(fifo), *options,
               traffic=TRAFFIC)
    reader = subprocess.run(["tshark", "-r", str(fifo), "-c", str(count), "-T", "fields", "-e", "can.id",
                             "-e", "can.flags.xtd", "-e", "data.data"], capture_output=True, text=True, timeout=60)
    return p, reader


def test_capture_read_by_tshark_until_it_stops(tmp_path):
    p, reader = capture_fields(tmp_path, 3)
    assert reader.stdout == "2024\t0\t0341\n417001744\t1\taabb\n2024\t0\t0442\n", reader.stderr
    _, err = p.communicate(timeout=20)
    assert p.returncode == 0, err  # the reader gone is the end of a capture
    adapter = (tmp_path / "adapter").read_text()
    assert "ato5 2048 500000 0" in adapter and adapter.rstrip().endswith("atc5\natz"), adapter


def test_capture_ended_by_sigterm_closes_the_adapter(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    p = extcap(tmp_path, "--extcap-interface=j2534-simulator", "--capture", "--fifo=%s" % fifo, "--baud=250000",
               "--filter=7E8", traffic=TRAFFIC)
    with open(fifo, "rb") as f:
        assert f.read(24)[:4] in (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4")  # the pcap header
        wait_for(lambda: "atf" in (tmp_path / "adapter").read_text(), 20, "the filter")
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=20)
    assert p.returncode == 0, err
    adapter = (tmp_path / "adapter").read_text()
    assert "ato5 2048 250000 0" in adapter and "atf5 1 0 4 #000007FF000007E8" in adapter, adapter
    assert adapter.rstrip().endswith("atc5\natz"), adapter
