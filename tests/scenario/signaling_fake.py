#!/usr/bin/env python3
"""A stand-in for the signaling server and the phone's web page, on one TLS
port of 127.0.0.1:

  /websocket?dev=N             the device's signaling socket
  /websocket?dev=N&role=phone  the phone page's socket
  /phone.html?dev=N            the phone page (phone/phone.html)
  /latency.html?dev=N          the delay and freeze page of bench/push_shaped_link (phone/latency.html)
  /report?JSON                 the page's getStats summary, written to REPORT
  /feedback?JSON               the page's rate feedback (PLI, keyframes, rate texts), written to REPORT.feedback
  /control?cmd=reoffer         tells the page to leave and offer again
  /control?cmd=leave           tells the page to close its peer and say "leave" (no new offer)
  /control?cmd=drop            tells the page to abandon its peer without a word: no leave, the
                               socket stays, and the next offer comes with a new ICE ufrag
  /control?cmd=offer           tells the page to offer on a fresh peer (the next session)
  /control?cmd=drop_device     closes the device's socket (as a network drop would)
  /control?cmd=silence_device  leaves the device's socket open but answers nothing on it any more
                               (no pong, no forwarding), as a connection left half-open by a
                               network switch; the device's next socket is served again
  /control?cmd=offer_burst     sends the phone's last offer to the device three times, 10 ms apart
  /control?cmd=send_clip       tells the page to send clip.mp3 on its data channel
  /control?cmd=hold_id         the device's next socket gets no {"type":"id"} until send_id
  /control?cmd=send_id         sends the held id to the device's socket
  /control?cmd=to_device&msg=JSON  sends JSON to the device as the phone would (tests
                               without a browser play the phone's signaling this way)
  /clip.mp3                    the file clip.mp3 next to REPORT (the clip the page sends)

Rooms are keyed by the device number. Every member gets {"type":"id"} (the
device an integer, the phone a string) and every member the room size as
{"type":"num"}. Offers, answers and candidates are forwarded to the other
member; the phone leaving (a "leave" message or its socket closing) becomes
{"type":"leave"} for the device. Every message the device sends is also
appended, one JSON text a line, to REPORT.device. The chosen port is written
to PORT_FILE.

Usage: signaling_fake.py CERT KEY PORT_FILE REPORT
"""

import asyncio
import http
import itertools
import json
import os
import ssl
import sys
import urllib.parse

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
_ids = itertools.count(41)


class Rooms:
    def __init__(self, report_path):
        self.rooms = {}  # dev -> {"device": ws, "phone": ws}
        self.report_path = report_path
        self.device_connects = 0
        self.last_offer = {}  # dev -> the phone's last offer message
        self.silenced = set()  # sockets nothing is sent on and whose messages are dropped
        self.hold_id = False  # the device's next socket waits for send_id
        self.held_id = {}  # dev -> the id held back from the device

    def room(self, dev):
        return self.rooms.setdefault(dev, {})

    async def announce(self, dev):
        room = self.room(dev)
        for ws in [ws for ws in room.values() if ws not in self.silenced]:
            await ws.send(json.dumps({"type": "num", "message": len(room)}))

    async def send_to(self, dev, role, message):
        ws = self.room(dev).get(role)
        if ws is not None and ws not in self.silenced:
            await ws.send(json.dumps(message))


def write_atomically(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def make_request_handler(rooms):
    def process_request(path, headers):
        url = urllib.parse.urlsplit(path)
        if url.path == "/phone.html":
            with open(os.path.join(HERE, "phone", "phone.html"), "rb") as f:
                body = f.read()
            return http.HTTPStatus.OK, [("Content-Type", "text/html; charset=utf-8")], body
        if url.path == "/latency.html":  # the page of bench/push_shaped_link
            with open(os.path.join(HERE, "phone", "latency.html"), "rb") as f:
                body = f.read()
            return http.HTTPStatus.OK, [("Content-Type", "text/html; charset=utf-8")], body
        if url.path == "/clip.mp3":
            with open(os.path.join(os.path.dirname(os.path.abspath(rooms.report_path)), "clip.mp3"), "rb") as f:
                body = f.read()
            return http.HTTPStatus.OK, [("Content-Type", "audio/mpeg")], body
        if url.path == "/report":
            write_atomically(rooms.report_path, urllib.parse.unquote(url.query))
            return http.HTTPStatus.NO_CONTENT, [], b""
        if url.path == "/feedback":
            write_atomically(rooms.report_path + ".feedback", urllib.parse.unquote(url.query))
            return http.HTTPStatus.NO_CONTENT, [], b""
        if url.path == "/control":
            cmd = urllib.parse.parse_qs(url.query).get("cmd", [""])[0]
            if cmd == "hold_id":
                rooms.hold_id = True  # at once, before the device can connect
            query = urllib.parse.parse_qs(url.query)
            asyncio.get_event_loop().create_task(control(rooms, cmd, query.get("msg", [""])[0]))
            return http.HTTPStatus.OK, [("Content-Type", "text/plain")], b"ok\n"
        if url.path == "/websocket":
            return None
        return http.HTTPStatus.NOT_FOUND, [], b""
    return process_request


async def control(rooms, cmd, msg):
    for dev, room in list(rooms.rooms.items()):
        if cmd in ("reoffer", "send_clip", "leave", "drop", "offer"):
            await rooms.send_to(dev, "phone", {"type": "control", "cmd": cmd})
        elif cmd == "drop_device" and "device" in room:
            await room["device"].close(code=1001)
        elif cmd == "silence_device" and "device" in room:
            rooms.silenced.add(room["device"])
        elif cmd == "offer_burst" and dev in rooms.last_offer:
            for _ in range(3):
                await rooms.send_to(dev, "device", rooms.last_offer[dev])
                await asyncio.sleep(0.010)
        elif cmd == "send_id" and dev in rooms.held_id:
            await rooms.send_to(dev, "device", {"type": "id", "message": rooms.held_id.pop(dev)})
        elif cmd == "to_device":
            await rooms.send_to(dev, "device", json.loads(msg))


def make_socket_handler(rooms):
    async def handler(ws, path):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        dev = query.get("dev", [""])[0]
        role = "phone" if query.get("role", [""])[0] == "phone" else "device"
        other = "device" if role == "phone" else "phone"
        room = rooms.room(dev)
        room[role] = ws
        if role == "device":
            rooms.device_connects += 1
            print(f"device socket {rooms.device_connects} open", file=sys.stderr, flush=True)
            if rooms.hold_id:
                rooms.hold_id = False
                rooms.held_id[dev] = next(_ids)
            else:
                await ws.send(json.dumps({"type": "id", "message": next(_ids)}))
        else:
            await ws.send(json.dumps({"type": "id", "message": f"phone-{next(_ids)}"}))
        await rooms.announce(dev)
        try:
            async for text in ws:
                if ws in rooms.silenced:
                    continue
                message = json.loads(text)
                if role == "device":
                    with open(rooms.report_path + ".device", "a") as f:
                        f.write(json.dumps(message) + "\n")
                kind = message.get("type")
                if kind == "ping":
                    await ws.send(json.dumps({"type": "pong"}))
                elif kind == "offer" and role == "phone":
                    rooms.last_offer[dev] = message
                    await rooms.send_to(dev, other, message)
                elif kind == "leave":
                    await rooms.send_to(dev, other, {"type": "leave"})
                else:
                    await rooms.send_to(dev, other, message)
        except websockets.ConnectionClosed as e:
            print(f"{role} socket closed: {e}", file=sys.stderr, flush=True)
        except Exception as e:
            print(f"{role} handler failed: {e!r}", file=sys.stderr, flush=True)
            raise
        finally:
            rooms.silenced.discard(ws)
            if room.get(role) is ws:
                del room[role]
                if role == "phone":
                    await rooms.send_to(dev, "device", {"type": "leave"})
                await rooms.announce(dev)
    return handler


async def main(cert, key, port_file, report_path):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    rooms = Rooms(report_path)
    server = await websockets.serve(make_socket_handler(rooms), "127.0.0.1", 0, ssl=context,
                                    process_request=make_request_handler(rooms), max_size=2 ** 20)
    port = server.sockets[0].getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.replace(port_file + ".tmp", port_file)
    await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:5]))
