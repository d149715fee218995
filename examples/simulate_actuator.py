#!/usr/bin/env python3
"""Drive a simulated actuator: position, speed and torque references under a load.

The simulated actuator runs the digital twin of one actuator model; here the reference
twin that ships with the package, chosen by its model name.  Nothing moves by itself:
every call of ``step()`` advances the simulation by a number of ticks (one tick is the
twin's time step, 50 microseconds for the reference twin) with the external load that the
application provides, records each tick in ``telemetry_log`` and reports feedback through
the callback at the chosen rate.

Run it with ``tools/run-example`` (sets everything up), or, with the package installed::

    python examples/simulate_actuator.py [--phase-seconds 0.5] [--plot FILE | --no-plot]

It prints how the actuator settled against each reference, how long the torque reference
stayed at the twin's torque limit, how fast the position step settled and how fast the
simulation ran, and saves a plot of the telemetry (simulate_actuator.png unless --plot
names another file; needs matplotlib, which the package's "plot" extra brings): the whole
run, each reference drawn over the phase that commands it, the torque limit marked, and
beside it the position step on a millisecond scale.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

from vkl_api.kavrel_actuator_virtual import KavrelActuatorVirtual

MODEL = "VKL_REF_TWIN"

# (name, command, reference, unit, load in N*m, telemetry series of the response)
PHASES = [
    ("position", "change_position_setpoint", 1.0, "rad", 0.20, "pos_fb"),
    ("speed", "change_speed_setpoint", 20.0, "rad/s", 0.30, "spd_fb"),
    ("torque", "change_torque_setpoint", 0.50, "N*m", 0.45, "T_fb"),
]


def mean(series, start, stop):
    values = [series[i] for i in range(start, stop)]
    return sum(values) / len(values)


def run(phase_seconds: float, plot_path: str | None) -> int:
    actuator = KavrelActuatorVirtual(address=0x10)
    actuator.set_actuator(MODEL)  # finds the twin's library and bindings by model name
    actuator.connect()
    print(f"Simulated actuator {actuator.model} at address 0x{actuator.address:X}")
    print(f"  twin: {actuator.actuator.get_motor_model()}, version {actuator.get_model_version()}")
    rate = actuator.get_sim_rate_hz()
    time_step = actuator.get_sim_time_step_s()
    print(f"  simulation rate: {rate:g} Hz (time step {time_step * 1e6:g} us)")
    # The twin clamps its torque reference to +-lim_T, whichever loop sets it.
    torque_limit = abs(actuator.actuator.lim.lim_T)

    items = actuator.VKL_Items
    samples = []
    actuator.set_feedback_items([items.POSITION_FB, items.SPEED_FB, items.TORQUE_FB])
    actuator.set_feedback_rate(actuator.Rates.RATE_100HZ)
    actuator.set_feedback_callback(lambda address, feedback: samples.append(feedback))

    log = actuator.telemetry_log
    ticks_per_phase = max(1, round(phase_seconds * rate))
    results = []
    phases = []  # (name, first row, end row) of each phase in the log
    actuator.start()  # initialises the twin (1 s of simulated warm-up) and enables the motor
    wall_start = time.perf_counter()
    for name, command, reference, unit, load, series in PHASES:
        getattr(actuator, command)(reference)
        first = len(log.time)
        actuator.step(load=load, steps=ticks_per_phase)
        last = len(log.time)
        phases.append((name, first, last))
        tail = first + (last - first) * 9 // 10  # the last tenth of the phase
        results.append((name, reference, unit, load, mean(getattr(log, series), tail, last),
                        mean(log.T_fb, tail, last), mean(log.spd_fb, tail, last)))
    wall = time.perf_counter() - wall_start
    ticks = len(log.time)
    sim_seconds = ticks * time_step
    actuator.disconnect()

    print()
    print("Response (mean over the last tenth of each phase):")
    for name, reference, unit, load, settled, torque, speed in results:
        print(f"  {name}: reference {reference:.4f} {unit}, settled {settled:.4f} {unit}, "
              f"error {settled - reference:+.2e} {unit}, load {load:.2f} N*m, "
              f"motor torque {torque:.4f} N*m, speed {speed:.4f} rad/s")
    print(f"  feedback callbacks: {len(samples)} at 100 Hz")
    held = [(name, sum(1 for i in range(first, last) if abs(log.T_ref[i]) >= torque_limit) * time_step)
            for name, first, last in phases]
    print(f"  torque limit {torque_limit:.4f} N*m: the torque reference was held at it for "
          + ", ".join(f"{seconds * 1e3:.2f} ms of the {name} phase" for name, seconds in held))
    _, first, last = phases[0]
    rise, settle = step_times(log.pos_fb, first, last, PHASES[0][2], time_step)
    print(f"  position step {log.pos_fb[first]:.4f} -> {PHASES[0][2]:.4f} rad: 90% after {rise * 1e3:.1f} ms, "
          f"within 2% of the step from {settle * 1e3:.1f} ms on")
    print()
    print(f"Simulated {sim_seconds:.3f} s ({ticks} ticks) in {wall:.4f} s of wall time: "
          f"{ticks / wall:.0f} ticks per second, real-time factor {sim_seconds / wall:.3g}")

    if plot_path:
        save_plot(log, plot_path, phases, torque_limit, rise, settle)
    else:
        print("Plot skipped (--no-plot).")
    return 0


def step_times(series, first, last, target, time_step):
    """Seconds from row `first` until the step in `series` towards `target` first covers
    90% of its height, and until it stays within 2% of its height of the target."""
    start = series[first]
    height = target - start
    rise = next((i for i in range(first, last) if (series[i] - start) / height >= 0.9), last)
    outside = [i for i in range(first, last) if abs(series[i] - target) > 0.02 * abs(height)]
    settle = outside[-1] + 1 if outside else first
    return (rise - first) * time_step, (settle - first) * time_step


def save_plot(log, path: str, phases, torque_limit: float, rise_s: float, settle_s: float) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import numpy as np
    except ImportError:
        print("Plot skipped: matplotlib is not installed (pip install matplotlib to get one).")
        return
    t = np.asarray(log.time)
    # A reference is drawn only over the phase whose loop it commands; elsewhere the
    # twin's value of it is an inner loop's or a left-over one, not a command.
    quantities = [("pos_fb", "pos_ref", "position", "position [rad]"),
                  ("spd_fb", "spd_ref", "speed", "speed [rad/s]"),
                  ("T_fb", "T_ref", "torque", "torque [N*m]")]
    rows = {name: slice(first, last) for name, first, last in phases}
    clamped = np.abs(np.asarray(log.T_ref)) >= torque_limit

    fig, axes = plt.subplots(3, 2, figsize=(14, 9), sharex="col", gridspec_kw={"width_ratios": [2.2, 1]})
    # The position step, from its command until a while after it settled, in milliseconds.
    first = rows["position"].start
    end = min(rows["position"].stop, first + max(round(1.5 * settle_s / log.TIME_STEP), 20))
    zoom = slice(first, end)
    for col, (window, scale) in enumerate([(slice(0, len(t)), 1.0), (zoom, 1e3)]):
        tt = (t[window] - t[first] * col) * scale
        for ax, (fb, ref, loop, label) in zip(axes[:, col], quantities):
            commanded = np.full(len(t), np.nan)
            commanded[rows[loop]] = np.asarray(getattr(log, ref))[rows[loop]]
            ax.plot(tt, np.asarray(getattr(log, fb))[window], color="C1", label="feedback")
            if not np.all(np.isnan(commanded[window])):
                ax.plot(tt, commanded[window], "--", color="C0", label=f"{loop} reference")
            ax.set_ylabel(label)
            ax.grid(True, alpha=0.5)
        ax = axes[2, col]
        ax.plot(tt, np.asarray(log.inp_load)[window], ":", color="C2", label="external load")
        ax.axhline(torque_limit, color="C3", linewidth=1.0, label=f"torque limit {torque_limit:g} N*m")
        ax.fill_between(tt, 0, 1, where=clamped[window], transform=ax.get_xaxis_transform(), step="post",
                        color="C3", alpha=0.25, linewidth=0, label="torque reference at the limit")
    for x, what in [(rise_s, "90%"), (settle_s, "within 2%")]:
        axes[0, 1].axvline(x * 1e3, color="grey", linestyle=":", linewidth=1.0)
        axes[0, 1].annotate(f"{what} at {x * 1e3:.0f} ms", (x * 1e3, 0.5), xycoords=("data", "axes fraction"),
                            xytext=(3, 0), textcoords="offset points", fontsize=8, color="grey", rotation=90,
                            va="center")
    for ax in axes[:, 0]:
        for _, row, _ in phases[1:]:
            ax.axvline(t[row], color="grey", linewidth=0.8)
    for name, row, _ in phases:
        axes[0, 0].annotate(f"{name} phase", (t[row], 1.0), xycoords=("data", "axes fraction"),
                            xytext=(4, -12), textcoords="offset points", fontsize=9, color="grey")
    for ax in axes.flat:
        ax.legend(loc="best", fontsize=8)
    axes[2, 0].set_xlabel("simulated time [s]")
    axes[2, 1].set_xlabel("time from the position command [ms]")
    axes[0, 0].set_title("whole run")
    axes[0, 1].set_title("position step (speed and torque set by the position loop)", fontsize=10)
    fig.suptitle(f"{MODEL}: position, speed and torque references under a load\n"
                 "each reference drawn while its loop is commanded", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    print(f"Plot saved to {os.path.abspath(path)}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--phase-seconds", type=float, default=0.5,
                        help="simulated seconds per reference (default 0.5)")
    parser.add_argument("--plot", default="simulate_actuator.png",
                        help="where to save the telemetry plot (default simulate_actuator.png)")
    parser.add_argument("--no-plot", action="store_true", help="do not save a plot")
    args = parser.parse_args(argv)
    if args.phase_seconds <= 0:
        parser.error("--phase-seconds must be positive")
    return run(args.phase_seconds, None if args.no_plot else args.plot)


if __name__ == "__main__":
    sys.exit(main())
