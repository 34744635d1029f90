"""Commands as the phone App sends them, and device numbers for a model."""

import json


def envelope(message_type, body=None, *, with_body=True):
    """The command envelope as JSON text; with_body=False leaves "body" out."""
    doc = {"head": {"message_type": message_type}}
    if with_body:
        doc["body"] = {} if body is None else body
    return json.dumps(doc, separators=(",", ":"))


def drive_command(mode, val, type_=1):
    """A message-3 drive command as the App sends it (mode 1 forward, 2 back, 3 left, 4 right)."""
    return envelope(3, {"pwm_ctrl": {"type": type_, "mode": mode, "val": val}, "pin_setctrl": {}})


def pin_command(pin, val):
    """A message-4 pin command as the App sends it (val 1 on, 0 off)."""
    return envelope(4, {"pwm_ctrl": {}, "pin_setctrl": {"pin": pin, "val": val}})


def device_number_for(model_code, serial=1):
    """A 14-character device number whose characters 3..6 are the model code."""
    return f"01{model_code}{serial:08d}"
