// The dashboard page: one server-sent event stream (/events) carries the
// board's pin changes, the MQTT traffic and the inputs; the page draws them
// with plain DOM and SVG and posts input changes back (/api/input, /api/adc).
"use strict";

const TIMELINE_S = 10;
const FRAME_MS = 20;  // one servo frame: a pwmWrite range spans 20 ms

// Pin names per model family: pin 21 and pin 2 carry the drive; the tanks'
// turret outputs use software PWM.
function pinNames(model) {
  const turret = {5: "turret", 7: "turret", 24: "turret", 26: "gun motor", 27: "fire"};
  if (model === "0107") return {21: "ESC", 2: "steering"};
  if (model.startsWith("01")) return {21: "throttle", 2: "steering"};
  if (model === "0202" || model === "0204") return {2: "throttle", 21: "turn", ...turret};
  if (model.startsWith("02")) return {21: "left track", 2: "right track", ...turret};
  return {21: "left channel", 2: "right channel"};
}
const THROTTLE = /throttle|ESC|track|channel|turn/;

const INPUT_MODE = 0;  // wiringPi's INPUT

// A pin configured as an input and never written belongs to the inputs panel.
const isInput = pin => pin.op === "digitalRead" || (pin.mode === INPUT_MODE && !pin.op);

const state = {model: "", names: {}, pins: {}, inputs: {}, adc: {}, history: {}, clockOffsetUs: 0};
// Render records for tests and measurements: trace time and the wall time the change was drawn.
window.__dashboard = {ready: false, shown: []};

const el = (tag, attrs = {}, text = "") => {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  if (text) node.textContent = text;
  return node;
};

function pulseMs(pin) {
  return pin.value * FRAME_MS / (pin.range || 1000);
}

function outputView(number, pin) {
  const name = state.names[number] || "";
  const card = el("div", {class: "pin", "data-pin": number, "data-op": pin.op, "data-value": pin.value});
  card.append(el("div", {class: "name"}, `pin ${number} ${name}`));
  const detail = el("div", {class: "detail"});
  if (pin.op === "digitalWrite") {
    card.append(el("span", {class: "lamp" + (pin.value ? " lit" : "")}));
    detail.textContent = `digital ${pin.value ? "high" : "low"}`;
  } else if (pin.op === "softPwmWrite") {
    const duty = Math.min(100, 100 * pin.value / (pin.range || 100));
    const bar = el("div", {class: "bar"});
    const fill = el("div");
    fill.style.left = "0"; fill.style.width = `${duty}%`;
    bar.append(fill);
    card.append(bar);
    detail.textContent = `soft PWM ${pin.value}/${pin.range || 100}`;
  } else if (pin.op === "pwmWrite" && THROTTLE.test(name)) {
    // 1.5 ms is neutral, 1.0 and 2.0 ms the two full throttles. Which of them
    // is forward depends on the model's wiring, so the page shows the side.
    const throttle = Math.max(-1, Math.min(1, (pulseMs(pin) - 1.5) / 0.5));
    const bar = el("div", {class: "bar"});
    const fill = el("div", {class: throttle < 0 ? "reverse" : ""});
    fill.style.left = `${50 + Math.min(0, throttle) * 50}%`;
    fill.style.width = `${Math.abs(throttle) * 50}%`;
    bar.append(fill, el("div", {class: "centre"}));
    card.append(bar);
    const side = throttle === 0 ? "neutral" : `${throttle > 0 ? "+" : "−"}${Math.round(Math.abs(throttle) * 100)} %`;
    detail.textContent = `${pin.value} counts, ${pulseMs(pin).toFixed(2)} ms, ${side}`;
  } else if (pin.op === "pwmWrite") {
    // A servo: 1.5 ms centre, 90 degrees per ms either way.
    const angle = (pulseMs(pin) - 1.5) * 90;
    const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    svg.setAttribute("class", "servo");
    svg.setAttribute("viewBox", "-50 -45 100 50");
    const rad = (angle - 90) * Math.PI / 180;
    svg.innerHTML = `<path d="M -40 0 A 40 40 0 0 1 40 0" fill="none" stroke="#d5d9e0" stroke-width="3"/>` +
      `<line x1="0" y1="0" x2="${40 * Math.cos(rad)}" y2="${40 * Math.sin(rad)}" stroke="#3b7ddd" stroke-width="4" stroke-linecap="round"/>`;
    card.append(svg);
    detail.textContent = `${pin.value} counts, ${pulseMs(pin).toFixed(2)} ms, ${angle >= 0 ? "+" : ""}${angle.toFixed(0)}°`;
  } else {
    detail.textContent = pin.mode !== null && pin.mode !== undefined ? `mode ${pin.mode}` : "configured";
  }
  card.append(detail);
  return card;
}

function renderOutputs() {
  const box = document.getElementById("outputs");
  box.replaceChildren();
  for (const number of Object.keys(state.pins).map(Number).sort((a, b) => a - b)) {
    const pin = state.pins[number];
    if (number < 0 || isInput(pin)) continue;
    box.append(outputView(number, pin));
  }
}

function renderInputs() {
  const box = document.getElementById("inputs");
  box.replaceChildren();
  const pins = new Set(Object.keys(state.inputs).map(Number));
  for (const [number, pin] of Object.entries(state.pins)) if (number >= 0 && isInput(pin)) pins.add(Number(number));
  for (const number of [...pins].sort((a, b) => a - b)) {
    const level = number in state.inputs ? state.inputs[number] : 1;  // unlisted inputs read 1
    const read = state.pins[number] && state.pins[number].op === "digitalRead" ? `, read ${state.pins[number].value}` : "";
    const button = el("button", {"data-input-pin": number, class: level ? "high" : "low"}, `in ${number}: ${level}${read}`);
    button.addEventListener("click", () => post("/api/input", {pin: number, value: level ? 0 : 1}));
    box.append(button);
  }
}

function renderAdc() {
  const box = document.getElementById("adc");
  box.replaceChildren();
  for (let channel = 0; channel < 4; ++channel) {
    const label = el("label", {}, `channel ${channel}: `);
    const input = el("input", {type: "number", step: "0.05", min: "0", max: "6.1", "data-adc-channel": channel});
    input.value = state.adc[channel] !== undefined ? state.adc[channel] : 0;
    input.addEventListener("change", () => post("/api/adc", {channel, volts: Number(input.value)}));
    label.append(input, document.createTextNode(" V"));
    box.append(label);
  }
}

function addMessage(m) {
  const list = document.getElementById("messages");
  const item = el("li", {class: `${m.dir}${m.heartbeat ? " heartbeat" : ""}`}, `${m.topic}  ${m.payload}`);
  list.prepend(item);
  while (list.children.length > 40) list.lastChild.remove();
  if (m.heartbeat) document.getElementById("last-heartbeat").textContent = new Date().toLocaleTimeString();
  if (m.heartbeats !== undefined) document.getElementById("heartbeats").textContent = m.heartbeats;
  try {
    const body = JSON.parse(m.payload);
    if (body && body.type === "tank_angle") document.getElementById("turret-angle").textContent = JSON.stringify(body.body ?? body.angle ?? body);
  } catch (e) { /* not JSON: shown as text only */ }
}

function remember(number, pin) {
  const list = state.history[number] || (state.history[number] = []);
  list.push({t_us: pin.t_us, op: pin.op, value: pin.value, range: pin.range});
  const oldest = pin.t_us - TIMELINE_S * 1e6;
  while (list.length > 2 && list[1].t_us < oldest) list.shift();
}

// One row per output pin: the value normalised to its range as a step line.
function renderTimeline() {
  const svg = document.getElementById("timeline");
  const rows = Object.keys(state.history).filter(p => state.pins[p] && !isInput(state.pins[p]) && Number(p) >= 0);
  const now_us = Date.now() * 1000 - state.clockOffsetUs;
  const x = t => 1000 - (now_us - t) / (TIMELINE_S * 1e6) * 1000;
  const rowHeight = rows.length ? 200 / rows.length : 200;
  let out = "";
  rows.forEach((p, i) => {
    const top = i * rowHeight, scale = v => top + rowHeight - 4 - v * (rowHeight - 10);
    const level = e => e.op === "digitalWrite" ? (e.value ? 1 : 0)
      : e.op === "softPwmWrite" ? e.value / (e.range || 100)
      : Math.max(0, Math.min(1, (e.value * FRAME_MS / (e.range || 1000) - 1.0)));  // 1..2 ms
    let d = "";
    let last = null;
    for (const e of state.history[p]) {
      const px = Math.max(0, x(e.t_us)), py = scale(level(e));
      d += last === null ? `M ${px} ${py}` : ` H ${px} V ${py}`;
      last = py;
    }
    if (last !== null) d += " H 1000";
    out += `<text x="4" y="${top + 12}" font-size="11" fill="#5a6475">pin ${p} ${state.names[p] || ""}</text>`;
    out += `<path d="${d}" fill="none" stroke="#3b7ddd" stroke-width="2" vector-effect="non-scaling-stroke"/>`;
  });
  svg.innerHTML = out;
}

function post(path, body) {
  return fetch(path, {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
}

function onEvent(event) {
  const e = JSON.parse(event.data);
  if (e.kind === "state") {
    state.model = e.model;
    state.names = pinNames(e.model || "");
    document.getElementById("model").textContent = e.model ? `model ${e.model}` : "";
    state.pins = {}; state.history = {};
    for (const [number, pin] of Object.entries(e.pins)) { state.pins[number] = pin; remember(number, pin); }
    state.inputs = e.inputs; state.adc = e.adc;
    // Trace times are the board's CLOCK_MONOTONIC; the timeline needs "now" on that clock.
    state.clockOffsetUs = Date.now() * 1000 - e.now_us;
    document.getElementById("messages").replaceChildren();
    for (const m of e.messages) addMessage(m);
    document.getElementById("heartbeats").textContent = e.heartbeats;
    renderOutputs(); renderInputs(); renderAdc();
    window.__dashboard.ready = true;
  } else if (e.kind === "pin") {
    state.pins[e.pin] = e;
    remember(e.pin, e);
    if (e.op === "digitalRead") renderInputs(); else renderOutputs();
    window.__dashboard.shown.push({pin: e.pin, op: e.op, value: e.value, t_us: e.t_us, shown_ms: Date.now()});
    if (window.__dashboard.shown.length > 2000) window.__dashboard.shown.splice(0, 1000);
  } else if (e.kind === "mqtt") {
    addMessage(e);
  } else if (e.kind === "inputs") {
    state.inputs = e.inputs; renderInputs();
  } else if (e.kind === "adc") {
    state.adc = e.adc; renderAdc();
  }
}

function connect() {
  const source = new EventSource("/events");
  const link = document.getElementById("link");
  source.onopen = () => { link.textContent = "live"; link.className = "on"; };
  source.onerror = () => { link.textContent = "reconnecting…"; link.className = "off"; };
  source.onmessage = onEvent;
}

document.getElementById("add-input").addEventListener("submit", event => {
  event.preventDefault();
  const pin = Number(document.getElementById("new-input-pin").value);
  if (Number.isInteger(pin) && pin >= 0 && pin < 64) post("/api/input", {pin, value: 1});
});
setInterval(renderTimeline, 100);
connect();
