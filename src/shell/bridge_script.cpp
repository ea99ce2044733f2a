// The scripts the shell places in its page. The bridge is injected at document start into the
// top frame of app-scheme pages only; being a user script it needs no admission by the page's
// content-security policy, so script-src stays as strict as the policy says.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/gtk_shell_impl.hpp"

namespace mirrowdale::shell {

// Run by `handle_close_request` just before the window is hidden. Each image's address is parked
// in `data-lazy-src` and its `src` emptied; the `in` test skips an image already parked, since a
// second close request would otherwise save the emptied `src` over the real address. The flag set
// at the end is what `kRestoreScript` looks for.
const char* const kHideToTrayScript =
    "document.querySelectorAll('video, audio').forEach(el => el.pause());"
    "document.querySelectorAll('img').forEach(el => { if (!('lazySrc' in el.dataset)) "
    "{ el.dataset.lazySrc = el.src; el.src = ''; } });"
    "window.__mirrowdale_hidden = true;";

// `restore_main_window` runs this on every restore, even of a window that was never hidden, so
// without the flag nothing happens. Deleting `lazySrc` matters for the next hide, which skips any
// image that still has it. Paused media stays paused. The counter starts from 0 when undefined, so
// the first real restore leaves it at 1.
const char* const kRestoreScript =
    "if (window.__mirrowdale_hidden) {document.querySelectorAll('img[data-lazy-src]').forEach(el => { el.src = "
    "el.dataset.lazySrc; delete el.dataset.lazySrc; });window.__mirrowdale_hidden = false;"
    "window.__mirrowdale_restores = (window.__mirrowdale_restores || 0) + 1;}";

namespace {

// `window.__MIRROWDALE_SHELL__`: invoke(cmd, args) → promise (shell operations are named
// "area|operation", as "window|minimize"; any other name is an application command); listen/once/unlisten/emit for shell events;
// convertFileSrc(path) → asset URL. `window.__MIRROWDALE_PORT__`: the HTTP server's port.
constexpr const char* kBridge = R"JS((function () {
  'use strict';
  if (window.__MIRROWDALE_SHELL__) return;
  const secret = __SECRET__;
  const port = __PORT__;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirrowdale;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  let nextListener = 1;

  function invoke(cmd, args) {
    const call = { secret: secret, cmd: String(cmd) };
    if (args instanceof ArrayBuffer) call.bytes = Array.from(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) call.bytes = Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else call.args = args === undefined ? {} : args;
    return post(JSON.stringify(call)).then(function (text) {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  function listen(event, handler) {
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler: handler, once: false });
    return Promise.resolve(function () { listeners.delete(id); });
  }
  function once(event, handler) {
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler: handler, once: true });
    return Promise.resolve(function () { listeners.delete(id); });
  }
  function dispatch(event, payload) {
    for (const [id, l] of Array.from(listeners.entries())) {
      if (l.event !== event) continue;
      if (l.once) listeners.delete(id);
      try { l.handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
    }
  }
  function emit(event, payload) {
    return invoke('event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }
  function convertFileSrc(path, scheme) {
    return (scheme || 'asset') + '://localhost/' + encodeURIComponent(path);
  }
  const api = Object.freeze({ invoke: invoke, listen: listen, once: once, emit: emit,
                              convertFileSrc: convertFileSrc, port: port, __dispatch: dispatch });
  Object.defineProperty(window, '__MIRROWDALE_SHELL__', { value: api, writable: false, configurable: false });
  Object.defineProperty(window, '__MIRROWDALE_PORT__', { value: port, writable: false, configurable: false });

  // Drag regions: a left press on an element marked data-mirrowdale-drag-region (not "false")
  // moves the window; a double press toggles maximised.
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !e.target || !e.target.closest) return;
    const region = e.target.closest('[data-mirrowdale-drag-region]');
    if (!region || region.getAttribute('data-mirrowdale-drag-region') === 'false') return;
    const control = e.target.closest('button, a, input, select, textarea');
    if (control && control !== region && region.contains(control)) return;
    e.preventDefault();
    invoke(e.detail === 2 ? 'window|internal_toggle_maximize' : 'window|start_dragging').catch(function () {});
  });
  // Links that would open a new window go to the desktop's opener instead.
  document.addEventListener('click', function (e) {
    const link = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!link || link.target !== '_blank') return;
    const href = link.href || '';
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    e.preventDefault();
    invoke('opener|open_url', { url: href }).catch(function (err) { console.warn(err); });
  }, true);
})();
)JS";

// Works on its own copy of `text`, which a caller may move in. `from` must not be empty: an empty
// string is found at every position, so the loop would never end. Text without `from` comes back
// unchanged.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
    // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
    // again: "a" to "aa" in "ba" matches at 1, gives "baa", and goes on from 3, where nothing is
    // left.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

}  // namespace

// Fills the two placeholders of `kBridge`. `install_bridge_script` adds the result before
// `load_page`, so the page's document starts with the bridge in place. The secret must be the
// shell's own `ipc_secret_`, as `invoke` sends it with every call.
std::string bridge_script(const std::string& secret, std::uint16_t port) {
    // `dump()` adds the quotes and escapes, so abc becomes `const secret = "abc";` and no
    // character can end the literal early. It throws on invalid UTF-8; `random_secret` yields only
    // hex digits.
    auto text = replace_all(kBridge, "__SECRET__", nlohmann::json(secret).dump());
    // The port goes in as a bare number, 8080 giving `const port = 8080;`. The name
    // `__MIRROWDALE_PORT__` in the script is left alone, because only one underscore stands before
    // its PORT. This pass also reads the inserted secret, which therefore must not contain the
    // placeholder.
    return replace_all(std::move(text), "__PORT__", std::to_string(port));
}

}  // namespace mirrowdale::shell
