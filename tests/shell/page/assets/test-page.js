// Exercises the bridge the way the launcher page does: a call, an event, a
// refused call. Results are shown in the page and kept in window.results.
let nextId = 1;
const pending = new Map();
const listeners = new Map();

window.addEventListener("quarnel:reply", (e) => {
  const reply = JSON.parse(e.detail);
  const call = pending.get(reply.id);
  if (!call) return;
  pending.delete(reply.id);
  if ("error" in reply) call.reject(reply.error);
  else call.resolve(reply.ok);
});
window.addEventListener("quarnel:event", (e) => {
  const message = JSON.parse(e.detail);
  for (const handler of listeners.get(message.event) || []) handler({ payload: message.payload });
});

function invoke(cmd, args = {}) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.dispatchEvent(new CustomEvent("quarnel:call", { detail: JSON.stringify({ id, cmd, args }) }));
  });
}

function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  return () => listeners.get(event).delete(handler);
}

window.results = {};
function show(name, ok, text) {
  window.results[name] = { ok, text };
  const li = document.createElement("li");
  li.className = ok ? "ok" : "bad";
  li.id = `result-${name}`;
  li.textContent = `${name}: ${text}`;
  document.getElementById("results").append(li);
}

listen("test-page-event", ({ payload }) => show("event", true, JSON.stringify(payload)));

invoke("get_config", { key: "WEBSITE_URL" }).then(
  (value) => show("get_config", typeof value === "string", JSON.stringify(value)),
  (error) => show("get_config", false, error));
invoke("window.minimize").then(
  () => show("refused", false, "window.minimize was allowed"),
  (error) => show("refused", error === "Command window.minimize not allowed by ACL", error));
invoke("event.emit", { event: "test-page-event", payload: { from: "page" } }).catch(
  (error) => show("event", false, error));

document.getElementById("close").addEventListener("click", () => invoke("window.close"));
