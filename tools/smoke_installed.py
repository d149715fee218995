"""Smoke check of an installed vkl_api, run outside the source tree by tools/check-wheel.

    python -I tools/smoke_installed.py

Imports every module of the installed package, binds the reference twin shipped with
it by model name (no asset tree, no VKL_API_VIRTUAL_ASSETS_ROOT), runs it under a
position reference and reads its feedback, opens the serial transport on a
pseudo-terminal and sends a frame through it, and runs the installed command-line
tool.  Any failure raises, so the exit status tells.
"""

from __future__ import annotations

import importlib
import importlib.machinery
import importlib.metadata
import os
import select
import subprocess
import sys
import sysconfig
import tty
from pathlib import Path

os.environ.pop("VKL_API_VIRTUAL_ASSETS_ROOT", None)

import vkl_api  # noqa: E402

SITE = Path(sysconfig.get_path("platlib")).resolve()
PACKAGE = Path(vkl_api.__path__[0]).resolve()


def check(condition, what):
    if not condition:
        raise SystemExit(f"FAILED: {what}")
    print(f"ok: {what}")


def modules():
    check(PACKAGE.parent == SITE, f"vkl_api imported from the environment's site-packages ({PACKAGE})")
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    native = sorted(p.name[: -len(suffix)] for p in PACKAGE.glob(f"*{suffix}"))
    stubs = sorted(p.stem for p in PACKAGE.glob("*.pyi"))
    check(native and native == stubs and (PACKAGE / "py.typed").is_file(),
          f"{len(native)} extension modules, each with its stub, and py.typed")
    for name in native:
        importlib.import_module(f"vkl_api.{name}")
    print("ok: every module imports: " + ", ".join(native))


def simulated_actuator():
    from vkl_api._twin_catalog import resolve_dtwin_artifacts
    from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual

    paths = resolve_dtwin_artifacts("VKL_REF_TWIN")
    check(Path(paths.library).resolve().parent == SITE / "digital_twin_libs_bindings",
          f"reference twin found in the installed package ({paths.library})")
    act = KavrelActuatorVirtual(address=0x10)
    act.set_actuator("VKL_REF_TWIN")
    act.connect()
    items = act.VKL_Items
    received = []
    act.set_feedback_items([items.POSITION_FB, items.SPEED_FB, items.TORQUE_FB])
    act.set_feedback_rate(act.Rates.RATE_1KHZ)
    act.set_feedback_callback(lambda address, feedback: received.append((address, feedback)))
    act.start()
    act.change_position_setpoint(0.5)
    act.step(load=0.1, steps=2000)  # 0.1 s at 20 kHz
    check(len(act.telemetry_log.time) == 2000, "2000 ticks logged")
    check(len(received) == 100 and all(address == 0x10 for address, _ in received),
          f"{len(received)} feedback callbacks at 1 kHz from address 0x10")
    last = received[-1][1]
    check(set(last) == {items.POSITION_FB, items.SPEED_FB, items.TORQUE_FB}, "feedback holds the items chosen")
    check(0.4 < last[items.POSITION_FB] < 0.6, f"position {last[items.POSITION_FB]:.4f} rad near the 0.5 rad reference")
    act.disconnect()


def serial_transport():
    from vkl_api.vkl_over_usb import VklOverUsb

    master, slave = os.openpty()
    try:
        tty.setraw(master)
        tty.setraw(slave)
        transport = VklOverUsb(os.ttyname(slave))
        check(transport.is_connected, "VklOverUsb connected to a pseudo-terminal")
        transport.send_VKL(0x10, [1, 2, 3])
        ready, _, _ = select.select([master], [], [], 5.0)
        check(ready and len(os.read(master, 256)) > 3, "a frame written to the line")
        transport.disconnect()
        check(not transport.is_connected, "VklOverUsb disconnected")
    finally:
        os.close(master)
        os.close(slave)


def command_line_tool():
    tool = Path(sys.executable).parent / "vkl-api"
    out = subprocess.run([str(tool), "-v"], capture_output=True, text=True, check=True).stdout
    version = importlib.metadata.version("vkl_api")
    check(version in out, f"vkl-api -v prints the installed version ({out.strip()})")


def main():
    check(not any(Path(p, "src", "vkl_api").exists() or Path(p, "CMakeLists.txt").exists()
                  for p in sys.path if p), "no source tree on sys.path")
    modules()
    simulated_actuator()
    serial_transport()
    command_line_tool()
    print("installed package: all checks passed")


if __name__ == "__main__":
    main()
