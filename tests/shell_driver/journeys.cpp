// Journeys a window test asks for through the environment while MIRROWDALE_SHELL_SELF_TEST is
// "1": the page goes through the interface as a person would and reports what its screen shows
// as "[ShellSelfTest]" lines. Without their variables nothing here runs.
//
//   MIRROWDALE_TEST_AUTOSTART=on|off      set "Start on system login" in Settings to that state,
//                                          then reload the page and report what the switch shows.
//   MIRROWDALE_TEST_SHARE_NAME=clip.mp4   then open that clip from the gallery, press "Share
//                                          Stream" and "Start Sharing", report the link and the
//                                          notices shown; where local-network access is off,
//                                          press its "Turn On" button and report again. The share
//                                          is left running.
//   MIRROWDALE_TEST_WINDOW_WORDS=1        on the Directories screen press a card's "Remove" and
//                                          report the dialog drawn for it, then cancel; report
//                                          where the title bar's close button is, for the test to
//                                          click it with the pointer; report the note the first
//                                          close shows and confirm it; after each restore of the
//                                          window report the close button's looks; once restored
//                                          the second time, press "Open video file".
//   MIRROWDALE_TEST_STORAGE=narrow|look   on the gallery: with "narrow", open Filters, turn the
//                                          "PG" rating off and close the section again, as a
//                                          person leaves it; then report what the page keeps in
//                                          its storage and what the gallery shows: the count,
//                                          the tiles and the words of the closed filter section.

#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell_driver/driver.hpp"

namespace mirrowdale::shell_driver {
namespace {

// Builds the page script that walks through the interface, with its arguments filled in from the
// environment. The script is one async function that posts a JSON object with a phase name after
// each stage. The window words run alone and end it; otherwise autostart, share and storage follow
// in that order, each if asked for. Autostart reloads the page and so ends the running script,
// which means the caller has to evaluate the text again after the new load. Progress across that
// reload is kept in sessionStorage.
constexpr const char* kJourneys = R"JS((async function (shareName, autostart, windowWords, storage) {
  const report = function (o) { window.webkit.messageHandlers.mirrowdale_selftest.postMessage(JSON.stringify(o)); };
  const pause = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
  const until = async function (seconds, look) {
    for (const started = Date.now(); Date.now() - started < seconds * 1000; await pause(200)) {
      const found = look();
      if (found) return found;
    }
    return look();
  };
  // On screen as a person sees it: laid out inside the window, neither it nor anything around it
  // transparent or invisible, and on top at its centre.
  const shown = function (el) {
    if (!el) return false;
    const r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth)) return false;
    for (let e = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (Number(style.opacity) < 0.5 || style.visibility !== 'visible' || style.display === 'none') return false;
    }
    const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
    const y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
    const top = document.elementFromPoint(x, y);
    return !!top && (top === el || el.contains(top));
  };
  const go = function (path) {
    history.pushState({}, '', path);
    window.dispatchEvent(new PopStateEvent('popstate'));
  };
  const buttonNamed = function (root, text) {
    return Array.from((root || document).querySelectorAll('button')).find(function (b) { return b.textContent.trim() === text; });
  };
  const step = 'mirrowdale-test-autostart';
  const readingMs = 4000;

  // What the share popover shows: the link in its field and each notice's text.
  const sharePopover = function () {
    const popover = document.querySelector('.share-popover');
    const field = popover && popover.querySelector('input[aria-label="Share link"]');
    const text = function (selector) { const el = popover && popover.querySelector(selector); return shown(el) ? el.textContent.trim() : null; };
    const enable = popover && popover.querySelector('.share-popover-enable');
    return {
      popover_shown: shown(popover), link: field ? field.value : null, link_shown: shown(field),
      off_notice: text('.share-popover-off p'), enable_button: shown(enable) ? enable.textContent.trim() : null,
      restart_notice: text('.share-popover-restart'),
      rect: popover ? (function (r) { return { x: r.left, y: r.top, width: r.width, height: r.height }; })(popover.getBoundingClientRect()) : null,
      viewport: { width: innerWidth, height: innerHeight },
      notices: popover ? Array.from(popover.querySelectorAll('.share-popover-notice')).filter(shown).map(function (n) { return n.textContent.trim(); }) : [],
    };
  };

  async function shareJourney() {
    const out = { phase: 'share', name: shareName, opened: false };
    const tileOf = function () {
      return Array.from(document.querySelectorAll('.masonry-grid .media-item')).find(function (t) {
        const img = t.querySelector('img'); return img && img.alt === shareName;
      });
    };
    const shareButton = function () { return document.querySelector('.lightbox button[title="Share Stream"]'); };
    for (const started = Date.now(); Date.now() - started < 60000 && !shareButton(); await pause(500)) {
      const tile = tileOf();
      if (tile) tile.click();
    }
    if (!shareButton()) { out.tiles = document.querySelectorAll('.masonry-grid .media-item').length; report(out); return; }
    out.opened = true;
    const start = await until(15, function () {
      if (!document.querySelector('.share-popover')) shareButton().click();
      return buttonNamed(document.querySelector('.share-popover'), 'Start Sharing');
    });
    if (!start) { report(Object.assign(out, sharePopover())); return; }
    start.click();
    await until(20, function () { return sharePopover().link; });
    // A person reads the link before copying it, longer than the viewer's controls stay up.
    await pause(readingMs);
    Object.assign(out, sharePopover());
    report(out);
    const enable = document.querySelector('.share-popover-enable');
    if (enable) {
      const before = out.link;
      enable.click();
      await until(20, function () { const s = sharePopover(); return s.link !== before && s.restart_notice; });
      await pause(readingMs);
      report(Object.assign({ phase: 'share_turned_on' }, sharePopover()));
    }
    // The share stays open: the test opens the link as another device would.
  }

  // The switch in the General tab of Settings, once the shell has said whether it is on.
  const autostartSwitch = function () {
    const general = document.querySelector('[data-tab="general"]');
    const label = general && Array.from(general.querySelectorAll('label')).find(function (l) { return l.textContent.trim() === 'Start on system login'; });
    const box = label && label.querySelector('input[type="checkbox"]');
    return shown(box) ? box : null;
  };

  async function autostartJourney() {
    const want = autostart === 'on';
    const saved = sessionStorage.getItem(step);
    if (saved) {
      // After the reload: what the switch shows now.
      sessionStorage.removeItem(step);
      const box = await until(60, autostartSwitch);
      report(Object.assign(JSON.parse(saved), { phase: 'autostart_reloaded', path: location.pathname, found: !!box, checked: box ? box.checked : null }));
      return true;
    }
    if (location.pathname !== '/settings') go('/settings');
    const box = await until(60, autostartSwitch);
    const out = { phase: 'autostart', found: !!box, before: box ? box.checked : null };
    if (!box) { report(out); return false; }
    if (box.checked !== want) box.click();
    const settled = await until(20, function () { const b = autostartSwitch(); return b && !b.disabled && b.checked === want ? b : null; });
    out.checked = settled ? settled.checked : (autostartSwitch() || {}).checked;
    report(out);
    sessionStorage.setItem(step, JSON.stringify({ before: out.before, toggled: out.checked }));
    location.reload();
    return false;
  }

  // The app's own confirmation dialog as it is drawn: its title, its paragraphs, its buttons.
  const dialogView = function () {
    const d = document.querySelector('.confirm-dialog');
    if (!shown(d)) return null;
    return {
      title: (d.querySelector('.confirm-dialog-title') || {}).textContent || null,
      text: Array.from(d.querySelectorAll('.confirm-dialog-text')).map(function (p) { return p.textContent; }),
      buttons: Array.from(d.querySelectorAll('button')).map(function (b) { return b.textContent.trim(); }),
      confirm_looks_like_button: (function (b) { const s = getComputedStyle(b); return s.cursor === 'pointer' && s.backgroundColor !== 'rgba(0, 0, 0, 0)'; })(d.querySelector('.confirm-dialog-confirm')),
    };
  };
  const closeButton = function () { return document.querySelector('.title-bar-btn.close'); };
  const closeLooks = function () {
    const b = closeButton();
    const s = b ? getComputedStyle(b) : null;
    return { found: !!b, hovered: b ? b.matches(':hover') : null, background: s ? s.backgroundColor : null, color: s ? s.color : null };
  };
  const centreOf = function (el) { const r = el.getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }; };
  const restoredAfter = async function (restores) {
    await until(120, function () { return (window.__mirrowdale_restores || 0) > restores; });
    // The page is drawn again a moment after the window is back.
    await pause(1500);
  };

  async function wordsJourney() {
    go('/directories');
    const remove = await until(60, function () {
      const card = document.querySelector('.directory-card');
      const b = card && buttonNamed(card, 'Remove');
      return shown(b) ? b : null;
    });
    if (!remove) { report({ phase: 'words_dialog', found: false }); return; }
    remove.click();
    const dialog = await until(10, dialogView);
    report(Object.assign({ phase: 'words_dialog', found: true }, dialog || { title: null }));
    // Long enough for the test to look for a window of the web view's own.
    await pause(3000);
    if (dialog) buttonNamed(document.querySelector('.confirm-dialog'), 'Cancel').click();
    go('/');
    const close = await until(30, function () { const b = closeButton(); return shown(b) ? b : null; });
    if (!close) { report({ phase: 'words_close_target', found: false }); return; }
    let restores = window.__mirrowdale_restores || 0;
    report(Object.assign({ phase: 'words_close_target', found: true }, centreOf(close)));
    const note = await until(60, dialogView);
    report(Object.assign({ phase: 'words_tray_note', found: !!note }, note || {}));
    if (!note) return;
    await pause(2000);
    buttonNamed(document.querySelector('.confirm-dialog'), 'Hide to Tray').click();
    await restoredAfter(restores);
    report(Object.assign({ phase: 'words_restored', pass: 1 }, closeLooks()));
    // The second close hides at once: the note is told once.
    restores = window.__mirrowdale_restores || 0;
    report(Object.assign({ phase: 'words_close_target_again' }, centreOf(closeButton())));
    await restoredAfter(restores);
    report(Object.assign({ phase: 'words_restored', pass: 2, note_again: !!dialogView() }, closeLooks()));
    const open = document.querySelector('.title-bar-btn[title^="Open video file"]');
    report({ phase: 'words_open_file', found: !!open });
    if (open) open.click();
  }

  // What the gallery shows and the page keeps, after narrowing the ratings when asked to.
  async function storageJourney() {
    if (location.pathname !== '/') go('/');
    const count = function () { const el = document.querySelector('.filters-count'); return shown(el) ? el.textContent.trim() : null; };
    const panelOpen = function () { return !!document.querySelector('.filters-panel'); };
    const toggle = function () { return document.querySelector('.filters-toggle'); };
    await until(60, count);
    // A gallery with pictures draws their tiles a moment after its count.
    if (count() !== '0 results') await until(10, function () { return document.querySelector('.masonry-grid .media-item img'); });
    const out = { phase: 'storage', mode: storage, count_before: count() };
    if (storage === 'narrow') {
      if (!panelOpen()) toggle().click();
      const pg = await until(20, function () {
        const b = Array.from(document.querySelectorAll('.rating-filter .rating-btn')).find(function (x) { return x.textContent.trim() === 'PG'; });
        return shown(b) ? b : null;
      });
      out.pg_found = !!pg;
      if (pg) pg.click();
      // The form takes the choice on its next drawing; Search sends what it then holds.
      await until(10, function () {
        const b = Array.from(document.querySelectorAll('.rating-filter .rating-btn')).find(function (x) { return x.textContent.trim() === 'PG'; });
        return b && !b.classList.contains('active');
      });
      const search = document.querySelector('.search-btn');
      if (search) search.click();
      await until(30, function () { return count() !== out.count_before; });
      if (panelOpen()) toggle().click();
      // WebKit writes local storage to disk a moment after the page sets it.
      await pause(3000);
    }
    const summary = document.querySelector('.active-filters');
    Object.assign(out, {
      stored: Object.keys(localStorage).sort(),
      saved_filters: localStorage.getItem('mirrowdale_filters'),
      count: count(),
      tiles: document.querySelectorAll('.masonry-grid .media-item').length,
      panel_open: panelOpen(),
      summary: shown(summary) ? summary.textContent.replace(/\s+/g, ' ').trim() : null,
    });
    report(out);
  }


  if (windowWords) { await wordsJourney(); return; }
  // A reload ends this script and runs it again on the new page, which then goes on from the
  // step it finds saved.
  if (autostart && !(await autostartJourney())) return;
  if (shareName) {
    if (location.pathname !== '/') go('/');
    await shareJourney();
  }
  if (storage) await storageJourney();
})(__SHARE_NAME__, __AUTOSTART__, __WINDOW_WORDS__, __STORAGE__);
)JS";

// getenv returns null for an unset variable, and a string must not be built from null. Unset and
// empty therefore look alike, which the tests for emptiness in journey_script count on.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

// Returns the finished script, or empty text when no journey is asked for, which makes the driver
// fall back to its self-test. The environment is read again on each call, so the page that comes
// up after the autostart reload gets the same arguments as the first and can go on from the saved
// step.
std::string journey_script() {
    const auto share = environment("MIRROWDALE_TEST_SHARE_NAME");
    auto autostart = environment("MIRROWDALE_TEST_AUTOSTART");
    // Anything but the two exact words counts as unset. "ON" or "1" is cleared here, because the
    // script takes every non-empty value other than "on" as a wish to switch autostart off.
    if (autostart != "on" && autostart != "off") autostart.clear();
    // When this is set the script returns after the words journey, so the other three are skipped
    // even if they are named. That journey tells one window restore from the next by a counter on
    // the page. It notes the counter before it reports where the close button is, since the test
    // may click right away: starting from 0 the first pass waits for 1, the second notes 1 and
    // waits for 2.
    const bool words = environment("MIRROWDALE_TEST_WINDOW_WORDS") == "1";
    auto storage = environment("MIRROWDALE_TEST_STORAGE");
    // The script compares only with "narrow"; "look" just has to be non-empty, so that the journey
    // runs and leaves the filters alone.
    if (storage != "narrow" && storage != "look") storage.clear();
    // Comes after the clearing above, so a misspelt autostart or storage value on its own counts
    // as no journey, and the self-test runs instead.
    if (share.empty() && autostart.empty() && !words && storage.empty()) return {};
    // Works on a copy, as the constant stays the template for later calls. Its waits go through
    // until, which looks every 200 ms, looks once more when the time is up and returns what it
    // found. A falsy result thus means the time ran out, and the journeys report that or carry on
    // rather than hang.
    std::string text = kJourneys;
    // Replaces the first occurrence of a marker with the value as a JSON string, which is also a
    // valid JavaScript literal: a clip named a"b.mp4 arrives as "a\"b.mp4" and cannot end the
    // literal early. Empty text becomes "", which is falsy, so that journey is skipped. Each
    // marker must be present in the script, because replace throws when find returns npos; a
    // renamed parameter marker has to change here too.
    const auto put = [&text](std::string_view marker, const std::string& value) {
        text.replace(text.find(marker), marker.size(), nlohmann::json(value).dump());
    };
    // The name is compared with the alt text of the tile pictures. The matching tile is clicked
    // every 500 ms for up to 60 seconds until the viewer's share button exists; if it never does,
    // the report says opened is false and gives the number of tiles. While waiting for "Start
    // Sharing" a closed popover is opened again. After "Turn On" the script waits for two things
    // together, a link that differs from the earlier one and the restart notice, so the old state
    // is not reported as the new one.
    put("__SHARE_NAME__", share);
    // Traced with "on" and the switch off: the first run clicks it, waits until it is enabled and
    // checked, reports before false and checked true, saves both and reloads, returning false so
    // that share and storage wait. The second run finds the saved step, removes it first so that a
    // later load starts afresh, reports what the switch shows now and returns true. A switch
    // already in the wanted state is not clicked but the reload still happens. If it is never
    // found, the journeys after it do not run.
    put("__AUTOSTART__", autostart);
    // With "narrow" the panel is toggled only when closed, since another click would shut it.
    // Search is pressed after the PG button has lost its active class, or the form would send the
    // old choice. Then the count has to differ from the one noted at the start; if the choice
    // leaves it the same, the wait lasts its full 30 seconds and the report follows anyway. The
    // storage keys are sorted, so their order is stable for the test.
    put("__STORAGE__", storage);
    // Written bare instead of through put, because the script needs a real boolean: the quoted
    // text "false" is a non-empty string and would count as true, starting the words journey each
    // time.
    text.replace(text.find("__WINDOW_WORDS__"), std::string_view("__WINDOW_WORDS__").size(), words ? "true" : "false");
    return text;
}

}  // namespace mirrowdale::shell_driver
