#include "host/gateway/window/StatusPage.h"

#include <fmt/format.h>

#include "host/kinds/Kinds.h"

namespace qz::gateway {

namespace {

// Values and names from the plant reach the document through textContent
// only, never as markup.
constexpr std::string_view kPage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>qzhost gateway</title>
<style>
:root { --bg:#f4f5f7; --card:#fff; --ink:#1c2430; --dim:#5d6878; --line:#dde1e7;
  --ok:#1e7d3a; --okbg:#e3f4e8; --bad:#b3261e; --badbg:#fde7e5; --warn:#8a5a00; --warnbg:#fff2d6; }
* { box-sizing: border-box; }
body { margin:0; background:var(--bg); color:var(--ink);
  font:15px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", "Noto Sans CJK SC",
  "Source Han Sans SC", "PingFang SC", "Microsoft YaHei", "WenQuanYi Micro Hei", sans-serif; }
[lang|=zh] { font-family: "Noto Sans CJK SC", "Source Han Sans SC", "PingFang SC", "Microsoft YaHei",
  "WenQuanYi Micro Hei", "Noto Sans", sans-serif; }
header { display:flex; flex-wrap:wrap; gap:.5rem 1.25rem; align-items:center; padding:.75rem 1rem;
  background:#1c2430; color:#fff; position:sticky; top:0; z-index:1; }
header h1 { font-size:1.1rem; margin:0; font-weight:600; }
header .meta { color:#c6ccd6; font-size:.85rem; }
main { padding:1rem; max-width:1400px; margin:0 auto; }
.banner { display:none; margin:0 0 1rem; padding:.6rem .9rem; border-radius:6px; background:var(--badbg);
  color:var(--bad); font-weight:600; border:1px solid #f3b8b3; }
.banner.shown { display:block; }
section.line { background:var(--card); border:1px solid var(--line); border-radius:8px; margin:0 0 1rem;
  overflow:hidden; }
section.line > h2 { margin:0; padding:.6rem .9rem; font-size:1rem; display:flex; flex-wrap:wrap;
  gap:.3rem 1rem; align-items:center; border-bottom:1px solid var(--line); }
section.line > h2 .meta { font-weight:400; color:var(--dim); font-size:.85rem; }
.pill { display:inline-block; padding:.05rem .55rem; border-radius:999px; font-size:.8rem;
  font-weight:700; letter-spacing:.02em; text-transform:uppercase; }
.pill.online, .pill.up { background:var(--okbg); color:var(--ok); }
.pill.offline, .pill.down { background:var(--bad); color:#fff; }
.pill.unknown { background:#e8eaee; color:var(--dim); }
table { width:100%; border-collapse:collapse; }
th { text-align:left; font-size:.75rem; text-transform:uppercase; letter-spacing:.04em; color:var(--dim);
  font-weight:600; padding:.4rem .6rem; border-bottom:1px solid var(--line); }
td { padding:.45rem .6rem; vertical-align:top; border-bottom:1px solid var(--line); }
tr.device { cursor:pointer; }
tr.device:hover { background:#f7f9fc; }
tr.device.offline { background:var(--badbg); box-shadow: inset 4px 0 0 var(--bad); }
tr.device.offline:hover { background:#fbd9d6; }
.name { font-weight:600; }
.sub { color:var(--dim); font-size:.8rem; }
.cause { color:var(--bad); font-size:.8rem; font-weight:600; }
.values { display:flex; flex-wrap:wrap; gap:.25rem .5rem; }
.value { display:inline-flex; gap:.3rem; align-items:baseline; padding:.05rem .4rem; border-radius:4px;
  background:#f0f2f5; white-space:nowrap; }
.value .k { color:var(--dim); font-size:.8rem; }
.value .v { font-variant-numeric:tabular-nums; font-weight:600; }
.value.stale { background:var(--warnbg); }
.value.stale .v::after { content:" stale"; font-size:.7rem; color:var(--warn); font-weight:700; }
.value.bad { background:var(--badbg); }
.value.bad .v::after { content:" bad"; font-size:.7rem; color:var(--bad); font-weight:700; }
.num { font-variant-numeric:tabular-nums; white-space:nowrap; }
.old { color:var(--bad); font-weight:700; }
tr.trace > td { background:#fafbfc; padding:.4rem .6rem .8rem; }
tr.trace table td, tr.trace table th { font-size:.8rem; padding:.2rem .4rem; }
tr.trace code { font:12px/1.3 ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace;
  word-break:break-all; }
.outcome-ok { color:var(--ok); font-weight:600; }
.outcome-bad { color:var(--bad); font-weight:600; }
@media (max-width: 760px) {
  main { padding:.5rem; }
  table.devices thead { display:none; }
  table.devices, table.devices tbody, table.devices tr.device, table.devices td { display:block; width:100%; }
  table.devices tr.device { padding:.5rem .6rem; border-bottom:1px solid var(--line); }
  table.devices tr.device td { border:0; padding:.15rem 0; }
  table.devices tr.device td[data-label]::before { content:attr(data-label) " "; color:var(--dim);
    font-size:.75rem; text-transform:uppercase; margin-right:.3rem; }
  table.devices tr.trace, table.devices tr.trace > td { display:block; width:100%; overflow-x:auto; }
}
</style>
</head>
<body>
<header>
  <h1>qzhost gateway</h1>
  <span id="broker" class="pill unknown">broker</span>
  <span id="health" class="meta"></span>
  <span id="meta" class="meta"></span>
</header>
<main>
  <div id="banner" class="banner" role="alert">The gateway does not answer: values below are not live.</div>
  <div id="plant"><p class="sub">Loading&hellip;</p></div>
</main>
<script>
"use strict";
@LOOP_KINDS@
const open = new Set();        // devices whose exchanges are shown
const exchanges = new Map();   // device -> its last exchanges answer

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
function hasCjk(s) { return /[\u3000-\u9fff\uf900-\ufaff\uff00-\uffef]/.test(s); }
function label(text) {
  const s = el("span", "k", text);
  if (hasCjk(text)) s.lang = "zh-CN";
  return s;
}
function fmtValue(v) {
  if (v === null || v === undefined) return "\u2014";
  if (typeof v === "boolean") return v ? "on" : "off";
  if (typeof v === "number") return Number.isInteger(v) ? String(v) : v.toFixed(Math.abs(v) < 10 ? 2 : 1);
  return String(v);
}
function fmtAge(s) {
  if (s === null || s === undefined) return "never";
  if (s < 60) return s.toFixed(1) + " s ago";
  if (s < 3600) return Math.floor(s / 60) + " min ago";
  return (s / 3600).toFixed(1) + " h ago";
}
function ms(us) { return (us / 1000).toFixed(us < 10000 ? 1 : 0); }
function quality(record, name) {
  // A record lists only the values that are not good: "bad" names those
  // never read or of an offline device, "stale" maps each value held over
  // from an earlier cycle to the time it was read.
  if (!record) return "good";
  if (Array.isArray(record.bad) && record.bad.includes(name)) return "bad";
  const stale = record.stale;
  if (stale && typeof stale === "object" && Object.prototype.hasOwnProperty.call(stale, name)) {
    return "stale";
  }
  return "good";
}
function cell(tr, labelText, cls) {
  const td = el("td", cls);
  if (labelText) td.dataset.label = labelText;
  tr.appendChild(td);
  return td;
}
function deviceRow(d) {
  const state = d.state.state;
  const tr = el("tr", "device " + state);
  tr.dataset.device = d.name;
  tr.dataset.state = state;
  tr.title = "Show the recent exchanges";
  const who = cell(tr);
  who.appendChild(el("div", "name", d.name));
  who.appendChild(el("div", "sub", d.kind + " @" + d.address + (LOOP_KINDS.includes(d.kind) ? " \u00d7" + d.loops : "")
      + ", every " + d.interval_ms + " ms"));
  const st = cell(tr, "State");
  st.appendChild(el("span", "pill state " + state, state));
  if (state === "offline" && d.state.cause) st.appendChild(el("div", "cause", d.state.cause));
  const age = cell(tr, "Last good", "num");
  age.textContent = fmtAge(d.last_good_age_s);
  if (d.last_good_age_s === null || d.last_good_age_s > Math.max(5, 3 * d.interval_ms / 1000)) age.classList.add("old");
  const vals = cell(tr, "Values");
  const box = el("div", "values");
  const record = d.record;
  const values = record && record.channels ? record.channels : {};
  let shown = 0;
  for (const c of d.channels) {
    // Channels of loops the device does not use carry no value: left out.
    if (values[c.name] === null || values[c.name] === undefined) continue;
    ++shown;
    const q = quality(record, c.name);
    const v = el("span", "value " + q);
    v.appendChild(label(c.name));
    v.appendChild(el("span", "v", fmtValue(values[c.name])));
    v.title = c.name + ": " + q;
    box.appendChild(v);
  }
  if (shown === 0) box.appendChild(el("span", "sub", record ? "no values" : "no record yet"));
  vals.appendChild(box);
  const s = d.stats || {};
  const fails = cell(tr, "Failures", "num");
  if (s.exchanges !== undefined) {
    fails.textContent = (s.exchanges - s.successes) + " of " + s.exchanges;
    if (s.consecutive_failures > 0) fails.appendChild(el("div", "cause", s.consecutive_failures + " in a row"));
    if (s.retries > 0) fails.appendChild(el("div", "sub", s.retries + " retries"));
  } else {
    fails.textContent = "\u2014";
  }
  const lat = cell(tr, "Latency", "num");
  lat.textContent = s.latency_us && s.exchanges > 0 ? ms(s.latency_us.p50) + " / " + ms(s.latency_us.p95) + " ms" : "\u2014";
  tr.addEventListener("click", () => {
    if (open.has(d.name)) open.delete(d.name); else open.add(d.name);
    refresh();
  });
  return tr;
}
function traceRow(d) {
  const tr = el("tr", "trace");
  const td = el("td");
  td.colSpan = 6;
  tr.appendChild(td);
  const answer = exchanges.get(d.name);
  if (!answer) { td.appendChild(el("span", "sub", "Loading exchanges\u2026")); return tr; }
  if (answer.exchanges.length === 0) { td.appendChild(el("span", "sub", "No exchange kept yet.")); return tr; }
  const t = el("table");
  const head = el("tr");
  for (const h of ["Time", "Try", "TX", "RX", "Outcome", "ms"]) head.appendChild(el("th", null, h));
  t.appendChild(head);
  // The newest first, a dozen of them: enough to see a pattern, short
  // enough to keep the plant in view.
  for (const e of answer.exchanges.slice(-12).reverse()) {
    const r = el("tr");
    r.appendChild(el("td", "num", e.time.slice(11, 23)));
    r.appendChild(el("td", "num", e.try));
    const tx = el("td"); tx.appendChild(el("code", null, e.tx)); r.appendChild(tx);
    const rx = el("td"); rx.appendChild(el("code", null, e.rx || "\u2014")); r.appendChild(rx);
    const oc = e.outcome + (e.outcome === "host-result" ? " " + e.host_result : "") + (e.error ? ": " + e.error : "");
    r.appendChild(el("td", e.outcome === "ok" ? "outcome-ok" : "outcome-bad", oc));
    r.appendChild(el("td", "num", ms(e.duration_us)));
    t.appendChild(r);
  }
  td.appendChild(t);
  return tr;
}
function render(plant) {
  const g = plant.gateway;
  const b = document.getElementById("broker");
  b.className = "pill " + (g.broker.connected ? "up" : "down");
  b.textContent = g.broker.connected ? "broker connected" : "broker not connected";
  document.getElementById("health").textContent = g.healthy ? "healthy" : "unhealthy: " + g.reason;
  document.getElementById("meta").textContent = "version " + g.version + ", prefix " + g.topic_prefix
      + ", queued " + g.broker.queued + ", dropped " + g.broker.dropped + ", updated " + g.time.slice(11, 19) + " UTC";
  const root = el("div");
  root.id = "plant";
  for (const line of plant.lines) {
    const sec = el("section", "line");
    sec.dataset.line = line.name;
    const h = el("h2");
    h.appendChild(el("span", null, line.name));
    h.appendChild(el("span", "pill " + (line.open ? "up" : "down"), line.open ? "port open" : "port down"));
    h.appendChild(el("span", "meta", line.kind + (line.port ? " " + line.port : "") + ", "
        + line.exchanges_per_second.toFixed(1) + " exchanges/s" + (line.reconnects ? ", reopened " + line.reconnects + "\u00d7" : "")));
    if (!line.open && line.fault) h.appendChild(el("span", "cause", line.fault));
    sec.appendChild(h);
    const t = el("table", "devices");
    const head = el("thead");
    const hr = el("tr");
    for (const c of ["Device", "State", "Last good", "Values", "Failures", "Latency p50 / p95"]) hr.appendChild(el("th", null, c));
    head.appendChild(hr);
    t.appendChild(head);
    const body = el("tbody");
    for (const d of line.devices) {
      body.appendChild(deviceRow(d));
      if (open.has(d.name)) body.appendChild(traceRow(d));
    }
    t.appendChild(body);
    sec.appendChild(t);
    root.appendChild(sec);
  }
  document.getElementById("plant").replaceWith(root);
}
let last = null;
let busy = false;
async function refresh() {
  if (busy) return;
  busy = true;
  try {
    const r = await fetch("api/plant", { cache: "no-store" });
    if (!r.ok) throw new Error(r.status);
    last = await r.json();
    for (const name of open) {
      const x = await fetch("api/exchanges?device=" + encodeURIComponent(name), { cache: "no-store" });
      if (x.ok) exchanges.set(name, await x.json());
    }
    document.getElementById("banner").classList.remove("shown");
  } catch (e) {
    document.getElementById("banner").classList.add("shown");
  } finally {
    busy = false;
  }
  if (last) render(last);
}
refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)page";

}  // namespace

const std::string& StatusPageHtml() {
  // The kinds whose devices span an address per loop, from the kinds table:
  // their rows show the loops polled.
  static const std::string page = [] {
    std::string kinds;
    for (const kinds::Kind& k : kinds::PlantKinds()) {
      if (!k.addressPerLoop) continue;
      kinds += fmt::format("{}\"{}\"", kinds.empty() ? "" : ", ", k.plantName);
    }
    std::string text(kPage);
    const std::string_view mark = "@LOOP_KINDS@";
    text.replace(text.find(mark), mark.size(), fmt::format("const LOOP_KINDS = [{}];", kinds));
    return text;
  }();
  return page;
}

}  // namespace qz::gateway
