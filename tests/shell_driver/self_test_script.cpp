// The self-test's scripts: what the page checks through the shell's real transport, the gallery
// as the page shows it, and the clips it opens.

#include <nlohmann/json.hpp>

#include "shell_driver/driver.hpp"

namespace mirrowdale::shell_driver {

namespace {

// Scripted runs watch, from the document's start, which tile pictures fade in: the pictures the page
// asks for in script before its tiles exist, those of them that had arrived when their tile was
// put on the page, and the opacity transitions run on tile pictures.
constexpr const char* kFadeWatch = R"JS((function () {
  const early = new Map();
  const arrivedBeforeTile = new Set();
  const faded = new Set();
  window.__mirrowdale_fades = { arrivedBeforeTile: arrivedBeforeTile, faded: faded };
  const src = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
  Object.defineProperty(HTMLImageElement.prototype, 'src', Object.assign({}, src, {
    set: function (value) {
      if (!this.isConnected) early.set(String(value), this);
      src.set.call(this, value);
    },
  }));
  new MutationObserver(function (records) {
    records.forEach(function (r) { r.addedNodes.forEach(function (n) {
      if (n.nodeType !== 1) return;
      const pictures = n.matches('.media-item img') ? [n] : Array.from(n.querySelectorAll('.media-item img'));
      pictures.forEach(function (img) {
        const url = img.getAttribute('src');
        const fetched = early.get(url);
        if (fetched && fetched.complete && fetched.naturalWidth > 0) arrivedBeforeTile.add(url);
      });
    }); });
  }).observe(document, { childList: true, subtree: true });
  document.addEventListener('transitionrun', function (e) {
    if (e.target.tagName === 'IMG' && e.propertyName === 'opacity' && e.target.closest('.media-item')) faded.add(e.target.getAttribute('src'));
  }, true);
})();
)JS";

// What the gallery shows, as the page itself knows it: its tiles, those inside the window, and
// those whose picture is decoded (complete with a width) with the loading cover gone. Waits up to
// 45 s for `expected` such tiles on screen, then reports what is there.
constexpr const char* kGalleryState = R"JS(async function reportGallery(report, expected) {
  const inView = function (el) {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
  };
  const decoded = function (tile) {
    const img = tile.querySelector('img');
    return !!img && img.complete && img.naturalWidth > 0 && !tile.querySelector('.loading-placeholder');
  };
  const fades = window.__mirrowdale_fades;
  const look = function () {
    const tiles = Array.from(document.querySelectorAll('.masonry-grid .media-item'));
    const shown = tiles.filter(inView);
    return {
      phase: 'gallery', path: location.pathname, tiles: tiles.length, on_screen: shown.length,
      decoded_on_screen: shown.filter(decoded).length,
      broken: tiles.filter(function (t) { const i = t.querySelector('img'); return !i || (i.complete && i.naturalWidth === 0); }).length,
      names: shown.filter(decoded).map(function (t) { return t.querySelector('img').alt; }).sort(),
      unavailable: tiles.filter(function (t) { return !!t.querySelector('.thumbnail-unavailable'); }).length,
      empty_text: (document.querySelector('.masonry-empty') || {}).textContent || null,
      root_children: (document.getElementById('root') || { childElementCount: null }).childElementCount,
      arrived_before_tile: fades ? fades.arrivedBeforeTile.size : null,
      faded_after_arriving: fades ? Array.from(fades.arrivedBeforeTile).filter(function (u) { return fades.faded.has(u); }).length : null,
    };
  };
  let state = look();
  for (const started = Date.now(); Date.now() - started < 45000 && state.decoded_on_screen < expected; state = look())
    await new Promise(function (r) { setTimeout(r, 250); });
  // A fade would begin with the frames that draw the decoded tiles: a few of them are waited for.
  for (let frames = 0; frames < 3; frames++) await new Promise(function (r) { requestAnimationFrame(function () { r(); }); });
  await new Promise(function (r) { setTimeout(r, 500); });
  state = look();
  report(state);
  // The window may go to the tray and come back, each time: then the same tiles, decoded again,
  // and no tile marked unavailable meanwhile, not even for a moment.
  let marked = 0;
  new MutationObserver(function (records) {
    records.forEach(function (r) { r.addedNodes.forEach(function (n) {
      if (n.nodeType === 1 && (n.matches('.thumbnail-unavailable') || n.querySelector('.thumbnail-unavailable'))) marked++;
    }); });
  }).observe(document.body, { childList: true, subtree: true });
  for (;;) {
    const restores = window.__mirrowdale_restores || 0;
    for (const started = Date.now(); Date.now() - started < 120000 && (window.__mirrowdale_restores || 0) === restores; )
      await new Promise(function (r) { setTimeout(r, 200); });
    if ((window.__mirrowdale_restores || 0) === restores) return;
    state = look();
    for (const started = Date.now(); Date.now() - started < 45000 && state.decoded_on_screen < expected; state = look())
      await new Promise(function (r) { setTimeout(r, 250); });
    state.phase = 'gallery_restored';
    state.restores = window.__mirrowdale_restores;
    state.marked_unavailable = marked;
    marked = 0;
    report(state);
  }
})JS";

// Plays each named clip as a user would: its tile in the gallery is clicked until the viewer's
// video shows, then the element's clock is watched until it has run for two seconds (up to 45 s),
// with a "video_playing" report halfway so the test can take screenshots of the moving picture;
// Escape closes the viewer before the next clip. One "video" report ends it.
constexpr const char* kVideoJourney = R"JS(async function reportVideos(report, names) {
  const pause = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
  const tileOf = function (name) {
    return Array.from(document.querySelectorAll('.masonry-grid .media-item')).find(function (t) {
      const img = t.querySelector('img'); return img && img.alt === name;
    });
  };
  const playerVideo = function () { return document.querySelector('video.lightbox-media'); };
  const results = [];
  for (const name of names) {
    const result = { name: name, opened: false, start: null, end: null, width: 0, error: null, text: null, notice: null, notice_shown: false, shown_times: null, seek: null, panel: null };
    for (const started = Date.now(); Date.now() - started < 60000 && !playerVideo(); ) {
      const tile = tileOf(name);
      if (tile) tile.click();
      await pause(500);
    }
    const video = playerVideo();
    if (video) {
      result.opened = true;
      let first = null;
      let told = false;
      for (const started = Date.now(); Date.now() - started < 45000; ) {
        const v = playerVideo();
        if (!v) break;
        const t = v.currentTime;
        if (first === null && t > 0) first = t;
        result.start = first;
        result.end = t;
        result.width = v.videoWidth;
        result.error = v.error ? v.error.code : null;
        result.state = { paused: v.paused, ready: v.readyState, network: v.networkState, buffered: v.buffered.length ? v.buffered.end(v.buffered.length - 1) : 0 };
        if (first !== null && t - first >= 1 && !told) { report({ phase: 'video_playing', name: name }); told = true; }
        if (first !== null && t - first >= 2 && told) { await pause(1500); result.end = (playerVideo() || v).currentTime; break; }
        await pause(200);
      }
      const viewer = document.querySelector('.lightbox');
      result.text = viewer ? viewer.innerText.slice(0, 300) : null;
      const notice = document.querySelector('.video-fallback-notice');
      result.notice = notice ? notice.innerText : null;
      // Drawn inside the window and not hidden: the notice lets clicks through, so what lies at
      // its centre says nothing.
      result.notice_shown = !!notice && (function (r, s) {
        return r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight &&
          s.visibility === 'visible' && Number(s.opacity) > 0.5;
      })(notice.getBoundingClientRect(), getComputedStyle(notice));
      // The time the control bar shows, brought into sight by a move of the pointer, twice a
      // second apart: it runs on screen.
      const wake = function () { const l = document.querySelector('.lightbox'); if (l) l.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, clientX: 700, clientY: 400 })); };
      const shownTime = function () { wake(); const t = document.querySelector('.lightbox-video-controls .video-time'); return t ? t.textContent.trim() : null; };
      result.shown_times = [shownTime()];
      await pause(1200);
      result.shown_times.push(shownTime());
      // A jump ahead, as a user drags the timeline: the clock must run again from there.
      const jumped = playerVideo();
      if (jumped && result.end !== null && result.end - result.start >= 2) {
        const target = Math.max(0, Math.min(12, (jumped.duration || 0) - 5));
        jumped.currentTime = target;
        result.seek = { target: target, reached: null };
        for (const started = Date.now(); Date.now() - started < 20000; ) {
          const v = playerVideo();
          if (!v) break;
          result.seek.reached = v.currentTime;
          if (!v.seeking && v.currentTime >= target + 1) break;
          await pause(200);
        }
      }
      // The first clip also opens the information panel: its size and duration rows, and whether
      // the current time and the start of the timeline stay in sight beside it.
      if (results.length === 0 && playerVideo()) {
        const menu = document.querySelector('.lightbox-menu');
        if (menu) menu.click();
        let panel = null;
        for (const started = Date.now(); Date.now() - started < 5000 && !(panel = document.querySelector('.sidebar.lightbox-hover')); ) await pause(200);
        const row = function (label) {
          const found = panel && Array.from(panel.querySelectorAll('.info-row')).find(function (r) {
            const l = r.querySelector('.info-label'); return l && l.textContent.trim() === label;
          });
          const value = found && found.querySelector('.info-value');
          return value ? value.textContent.trim() : null;
        };
        const inSight = function (el, x) {
          if (!el) return false;
          const r = el.getBoundingClientRect();
          const top = document.elementFromPoint(x === undefined ? r.left + r.width / 2 : r.left + x, r.top + r.height / 2);
          return r.width > 0 && !!top && (top === el || el.contains(top));
        };
        await pause(800);
        const lightbox = document.querySelector('.lightbox');
        if (lightbox) lightbox.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, clientX: 700, clientY: 400 }));
        await pause(300);
        // Where the picture is drawn inside the element (`object-fit: contain`).
        const pictureLeft = (function (v) {
          const r = v.getBoundingClientRect();
          const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
          return r.left + (r.width - v.videoWidth * scale) / 2;
        })(playerVideo());
        result.panel = {
          shown: !!panel, resolution: row('Resolution'), duration: row('Duration'), info: panel ? (panel.querySelector('.media-info') || panel).innerText.slice(-400) : null,
          picture_beside: !!panel && pictureLeft >= panel.getBoundingClientRect().right - 1,
          time_in_sight: inSight(document.querySelector('.lightbox-video-controls .video-time')),
          timeline_in_sight: inSight(document.querySelector('.lightbox-video-controls .video-timeline'), 3),
        };
        report({ phase: 'video_panel', name: name });
        await pause(1500);
      }
    }
    for (const started = Date.now(); Date.now() - started < 15000 && playerVideo(); ) {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      await pause(500);
    }
    results.push(result);
  }
  report({ phase: 'video', path: location.pathname, results: results });
})JS";

// Run after the page loaded: a few calls through the real transport, their results printed by the
// driver as one "[ShellSelfTest]" line.
constexpr const char* kSelfTest = R"JS((async function () {
  const report = function (o) { window.webkit.messageHandlers.mirrowdale_selftest.postMessage(JSON.stringify(o)); };
  const api = window.__MIRROWDALE_SHELL__;
  const out = { href: location.href, bridge: typeof api, port: window.__MIRROWDALE_PORT__ === undefined ? null : window.__MIRROWDALE_PORT__ };
  if (!api) { report(out); return; }
  if (__GALLERY_TILES__ > 0) { await reportGallery(report, __GALLERY_TILES__); return; }
  if (__VIDEO_NAMES__.length > 0) { await reportVideos(report, __VIDEO_NAMES__); return; }
  // A file handed over by a later start reaches the page as this event; the test fetches it.
  api.listen('direct-file-open-requested', function (e) { report({ phase: 'direct_file_open', record: e.payload }); });
  const call = async function (name, cmd, args) {
    try { out[name] = { ok: true, value: await api.invoke(cmd, args) }; }
    catch (e) { out[name] = { ok: false, error: e }; }
  };
  await call('version', 'get_app_version');
  await call('unknown', 'x');
  await call('stage_bad_type', 'report_direct_file_stage', { stage: 5 });
  await call('stage', 'report_direct_file_stage', { stage: 'self-test' });
  await call('svp_missing_enabled', 'update_svp_manager_playback', { update: { width: 3 } });
  await call('svp_report', 'update_svp_manager_playback', { update: { enabled: false, path: '/v/a.mkv', fps: 24 } });
  await call('acl_refused', 'window|set_title', { title: 'x' });
  await call('is_maximized', 'window|is_maximized');
  await call('inner_size', 'window|inner_size');
  // The embedded server comes up beside the page; give it a moment before judging it.
  let healthy = false;
  for (const started = Date.now(); Date.now() - started < 15000; ) {
    try { healthy = await api.invoke('backend_health_check'); } catch (e) { healthy = { error: e }; break; }
    if (healthy === true) break;
    await new Promise(function (r) { setTimeout(r, 100); });
  }
  out.health_check = healthy;
  await call('backend_port', 'backend_get_port');
  await call('backend_status', 'backend_status');
  try {
    const answer = await fetch('http://127.0.0.1:' + window.__MIRROWDALE_PORT__ + '/health');
    out.page_health = answer.status;
  } catch (e) { out.page_health = String(e); }
  // The page's own script as a page at a nested route asks for it, and a script that is not there.
  const answer = async function (path) {
    try { const a = await fetch(path); return { status: a.status, type: a.headers.get('content-type') }; }
    catch (e) { return { error: String(e) }; }
  };
  const bundle = document.querySelector('script[type="module"][src]');
  const nestedPage = new URL('/settings/video', location.href);
  out.nested_script = bundle ? await answer(new URL('.' + new URL(bundle.src).pathname, nestedPage).href) : null;
  out.missing_script = await answer('/collections/assets/no-such-module.js');
  const inline = document.createElement('script');
  inline.textContent = 'window.__mirrowdale_inline_ran = true;';
  document.head.appendChild(inline);
  out.inline_script_ran = window.__mirrowdale_inline_ran === true;
  // Hiding twice must keep the addresses the first hide saved; restoring brings them back.
  const img = document.createElement('img');
  const address = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
  img.src = address;
  document.body.appendChild(img);
  const hide = function () { __HIDE__ };
  const restore = function () { __RESTORE__ };
  hide();
  const saved = img.dataset.lazySrc;
  hide();
  out.hide_keeps_address = img.dataset.lazySrc === saved && saved === address && img.getAttribute('src') === '';
  restore();
  out.restore_brings_back = img.src === address && !('lazySrc' in img.dataset) && window.__mirrowdale_hidden === false;
  img.remove();
  const frame = document.createElement('iframe');
  document.body.appendChild(frame);
  out.frame_has_bridge = !!(frame.contentWindow && frame.contentWindow.__MIRROWDALE_SHELL__);
  frame.remove();
  report(out);
  if (!__ADD_DIRECTORY__) return;
  // Through the page's own screen: open the directories page and press "+ Add Directory". The
  // screen's code loads on first use, which takes a while on a busy machine.
  const added = { phase: 'add_directory', clicked: false };
  history.pushState({}, '', '/directories');
  window.dispatchEvent(new PopStateEvent('popstate'));
  for (const started = Date.now(); Date.now() - started < 60000 && !added.clicked; ) {
    const button = Array.from(document.querySelectorAll('button')).find(function (b) { return b.textContent.trim() === '+ Add Directory'; });
    if (button && !button.disabled) { button.click(); added.clicked = true; break; }
    await new Promise(function (r) { setTimeout(r, 200); });
  }
  if (!added.clicked) {
    added.path = location.pathname;
    const root = document.getElementById('root');
    added.root_children = root ? root.childElementCount : null;
    added.buttons = Array.from(document.querySelectorAll('button')).slice(0, 20).map(function (b) { return b.textContent.trim(); });
  }
  report(added);
})();
)JS";

// Returns a copy of text with each occurrence of from swapped for to, working left to right in a
// single pass. The text is taken by value, so a caller can move in its working string and get the
// edited one back, as self_test_script does at each step. The marker must not be empty: find would
// match an empty one at each position it is asked about, and the loop would never reach npos. The
// callers pass fixed, non-empty markers such as __HIDE__.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
    // The next search starts after the inserted text, not at its first character, so a replacement
    // that contains the marker itself is not expanded again and the loop ends. With the text
    // "a__X__b", the marker "__X__" and the replacement "true", the match is at 1, the text
    // becomes "atrueb" and the search resumes at 1 + 4 = 5. The step uses the length of to, not of
    // from, because by then the old marker is gone; an empty replacement simply resumes at the
    // same position.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    // A marker that does not occur leaves the text as it was, with no error here. So the spelling
    // in the script and in self_test_script must be changed together: a leftover __GALLERY_TILES__
    // would reach the page as an undeclared identifier, and the async function would stop there
    // with a ReferenceError before it reports anything.
    return text;
}

}  // namespace

// Has to run before the page's own scripts, since it replaces the src setter of images and only
// sees addresses assigned afterwards. Addresses are keyed as the raw string assigned, and looked
// up later through getAttribute('src'), which gives that same string; the img.src property would
// give the resolved absolute address and miss. reportGallery reads the two sets it leaves on
// window: with 10 pictures that arrived before their tile, 2 of which faded, it reports 10 and 2.
// Without this script it reports null for both.
std::string fade_watch_script() { return kFadeWatch; }

// Builds the script for one run by filling markers in kSelfTest and putting the two reporting
// functions in front. The arguments choose the path, tested in this order: a gallery_tiles above 0
// runs only the gallery report, otherwise a non-empty video_names runs only the clips, otherwise
// the transport checks run. add_directory therefore counts only with no tiles and no names. With
// 12 tiles and two names, the names are ignored. If the page has no __MIRROWDALE_SHELL__ object,
// each of these runs ends after one short report.
std::string self_test_script(bool add_directory, int gallery_tiles, const std::vector<std::string>& video_names,
                             const std::string& hide, const std::string& restore) {
    // Spelled out as a JavaScript literal, because the marker stands in an expression: true gives
    // "if (!true) return;", so the script goes on to open the directories page and click the
    // button, while false ends it there. The main report has already been sent by then, so a run
    // with true sends a second one, with the phase add_directory, whether or not the button was
    // found within its 60 seconds.
    auto text = replace_all(kSelfTest, "__ADD_DIRECTORY__", add_directory ? "true" : "false");
    // Fills both places: the test that selects the gallery run and the expected argument of
    // reportGallery. With 12 they read "if (12 > 0)" and "reportGallery(report, 12)"; 0 or a
    // negative number fails the test and the script moves on to the clip names. The number is
    // compared with the decoded tiles inside the window, not with all tiles on the page, so one
    // larger than the window can show makes the gallery wait its full 45 seconds before it
    // reports.
    text = replace_all(std::move(text), "__GALLERY_TILES__", std::to_string(gallery_tiles));
    // A JSON array of strings is also a valid JavaScript array literal, and dump escapes quotes
    // and backslashes, so a clip called a"b becomes ["a\"b"] and cannot end the string early. An
    // empty vector gives [], whose length of 0 skips the clip run. Keep the parentheses around
    // video_names: braces could wrap the list in a second array. Each name must equal the alt text
    // of its tile's picture exactly, and dump throws on a name that is not valid UTF-8.
    text = replace_all(std::move(text), "__VIDEO_NAMES__", nlohmann::json(video_names).dump());
    // Both functions must be in the same script, outside the self-test's own function, which calls
    // them by bare name. They are declared in each run, and do nothing until called. They come in
    // after the three replacements above because they hold no markers and get their values as the
    // parameters expected and names. The explicit std::string makes the first + a string
    // concatenation; a const char* and a literal cannot be added.
    text = std::string(kGalleryState) + ";\n" + kVideoJourney + ";\n" + text;
    // The text becomes the body of a function on a single line, so it must be complete statements
    // and must not end in a // comment, which would swallow the closing brace. A syntax error here
    // stops gallery and clip runs too, as the whole script is parsed first. The test calls it
    // twice and checks at once, so its effect on the image must be synchronous. This pass covers
    // the clip names as well: neither they nor hide may contain a marker that is still to be
    // replaced.
    text = replace_all(std::move(text), "__HIDE__", hide);
    // Goes in last, so its own text is not searched for any marker. Like hide, it has to work
    // synchronously and stand as complete statements: right after the call the test expects the
    // image's src to be the saved address again, its lazySrc entry to be deleted rather than
    // emptied, and window.__mirrowdale_hidden to be exactly false, not merely unset. The test
    // image is still attached to the body at that moment, so a restore that looks elements up in
    // the document finds it.
    return replace_all(std::move(text), "__RESTORE__", restore);
}

}  // namespace mirrowdale::shell_driver
