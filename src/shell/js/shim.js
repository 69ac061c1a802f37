// The native end of the page's bridge. It runs in an isolated script world of
// the top frame of embedded pages only, so nothing else can reach the native
// handler; it talks to the page through CustomEvents with JSON-string details.
// Called with the link-click installer.
(function (installLinkClicks) {
  const handler = window.webkit.messageHandlers.quarnel;
  const post = (message) => handler.postMessage(JSON.stringify(message));

  const reply = (id, answer) => {
    const detail = JSON.stringify(Object.assign({ id }, answer));
    window.dispatchEvent(new CustomEvent("quarnel:reply", { detail }));
  };

  window.addEventListener("quarnel:call", (event) => {
    if (typeof event.detail !== "string") return;
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch (_) {
      return;
    }
    if (call === null || typeof call !== "object") return;
    const id = call.id;
    const args = call.args === undefined ? {} : call.args;
    // The native side answers with the text {"ok":...} or {"error":"..."}.
    post({ kind: "call", cmd: String(call.cmd), args }).then(
      (answer) => reply(id, JSON.parse(answer)),
      (error) => reply(id, { error: String(error && error.message ? error.message : error) }));
  });

  const ready = () => post({ kind: "ready" });
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", ready, { once: true });
  } else {
    ready();
  }

  const openUrl = (url) =>
    post({ kind: "call", cmd: "opener.open_url", args: { url } }).catch(() => {});
  installLinkClicks(document, openUrl);
})
