"""The board trace of a demo drive as readable lines: pin writes with their
meaning for the model, repeats folded, and the stop marked."""


# Turret outputs of the tanks (software PWM), as the pin commands use them.
_TURRET = {5: "turret", 7: "turret", 24: "turret", 26: "gun motor", 27: "fire"}


def _pin_names(model_code):
    # Pin 21 carries the throttle (or left channel), pin 2 the steering (or right channel).
    if model_code == "0107":
        return {21: "ESC", 2: "steering"}
    if model_code.startswith("01"):
        return {21: "throttle", 2: "steering"}
    if model_code in ("0202", "0204"):
        return {2: "throttle", 21: "turn", **_TURRET}
    if model_code.startswith("02"):
        return {21: "left track", 2: "right track", **_TURRET}
    if model_code.startswith("04"):
        return {2: "pan", 21: "tilt"}
    if model_code == "0302":
        return {11: "motor", 12: "motor", 14: "motor", 17: "motor", 20: "motor"}
    return {21: "left channel", 2: "right channel"}


def _describe(event, names, ranges):
    pin, value = event["pin"], event["value"]
    if event["op"] == "pwmWrite":
        pulse_ms = value * 20.0 / ranges.get(pin, 1000)  # one 20 ms frame spans the range
        text = f"pin {pin} {names.get(pin, 'pwm')} {value} counts = {pulse_ms:.2f} ms pulse"
        return text + (", neutral" if value == 75 and ranges.get(pin, 1000) == 1000 else "")
    if event["op"] == "digitalWrite":
        return f"pin {pin} digital {'high' if value else 'low'}"
    return f"pin {pin} {names[pin] + ' ' if pin in names else ''}soft PWM duty {value}"


def describe_trace(events, first_command_us, last_command_us, model_code):
    """Readable lines for the board operations from the first command on.
    The stop comes 400-500 ms into the silence (the watchdog's fifth 100 ms
    tick): a change from 390 ms after the last command on belongs to it.
    Only changes get a line: a write that repeats a pin's current value (once
    per command, or per pass of a model's own loop) is counted on the line
    that set it, and runs of digital writes of one level share a line."""
    names = _pin_names(model_code)
    ranges = {e["pin"]: e["value"] for e in events if e["op"] == "pwmSetRange"}
    stop_from_us = last_command_us + 390_000
    groups = []  # [first event, repeat count, pins of a digital run]
    current = {}  # (op, pin) -> index of the group that set its value
    for e in events:
        if e["t_us"] < first_command_us or e["op"] not in ("pwmWrite", "digitalWrite", "softPwmWrite"):
            continue
        key = (e["op"], e["pin"])
        setter = current.get(key)
        if setter is not None and groups[setter][0]["value"] == e["value"]:
            groups[setter][1] += 1
            continue
        last = groups[-1][0] if groups else None
        same_phase = last is not None and (last["t_us"] >= stop_from_us) == (e["t_us"] >= stop_from_us)
        if same_phase and e["op"] == last["op"] == "digitalWrite" and e["value"] == last["value"]:
            groups[-1][2].append(e["pin"])
        else:
            groups.append([e, 0, [e["pin"]]])
        current[key] = len(groups) - 1
    lines = []
    for e, repeats, pins in groups:
        t_ms = (e["t_us"] - first_command_us) / 1000
        if len(pins) > 1:
            text = f"pins {', '.join(map(str, pins))} digital {'high' if e['value'] else 'low'}"
        else:
            text = _describe(e, names, ranges)
        if repeats:
            text += f" (x{repeats + 1})"
        if e["t_us"] >= stop_from_us:
            silence_ms = (e["t_us"] - last_command_us) / 1000
            text = f"stop: {text}" + (f"  [{silence_ms:.0f} ms after the last command]" if not lines or
                                      not lines[-1].split("ms  ", 1)[1].startswith("stop:") else "")
        lines.append(f"{t_ms:8.1f} ms  {text}")
    return lines
