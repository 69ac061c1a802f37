// Opens link clicks in the system browser instead of the webview. Called with
// the document and a function that hands an address to the URL opener.
(function installLinkClicks(document, openUrl) {
  const OPENABLE = ["http:", "https:", "mailto:", "tel:"];

  function enclosingLink(event) {
    const path = typeof event.composedPath === "function" ? event.composedPath() : [];
    for (const node of path) {
      if (node && node.nodeName === "A") return node;
    }
    return null;
  }

  function protocolOf(address) {
    try {
      return new URL(address).protocol;
    } catch (_) {
      return "";
    }
  }

  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = enclosingLink(event);
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    if (!OPENABLE.includes(protocolOf(link.href))) return;
    event.preventDefault();
    openUrl(link.href);
  });
})
