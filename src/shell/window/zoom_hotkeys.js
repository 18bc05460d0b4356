// Ctrl with "-", "=", "+", "0" and Ctrl with the wheel zoom the page. The level
// belongs to this document and starts at 1 in every new one.
(function () {
  let level = 1;
  function apply() {
    level = Math.min(Math.max(level, 0.2), 10);
    window.__BRIDGE__.core.invoke('plugin:webview|set_webview_zoom', { value: level });
  }
  window.addEventListener('keydown', (event) => {
    if (!event.ctrlKey) return;
    if (event.key === '-') level -= 0.2;
    else if (event.key === '=' || event.key === '+') level += 0.2;
    else if (event.key === '0') level = 1;
    else return;
    apply();
  });
  window.addEventListener('mousewheel', (event) => {
    if (!event.ctrlKey) return;
    event.preventDefault();
    if (event.deltaY < 0) level += 0.2;
    else level -= 0.2;
    apply();
  }, { passive: false });
})();
