// The look: colours of both schemes, the stated style decisions, fitting the 420 × 320 window,
// and a screenshot of every screen in light and dark for a person to look at.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { dispatch, SCREENSHOT_DIR, SIZE, settle, useSession } from "./harness.mjs";

const COLOURS = {
  light: {
    surface: "rgb(255, 255, 255)", text: "rgb(26, 26, 24)", muted: "rgb(98, 97, 91)",
    rim: "rgba(0, 0, 0, 0.08)", control: "rgb(242, 242, 244)", controlHover: "rgb(229, 229, 231)",
    controlPress: "rgb(216, 216, 218)", accent: "rgb(47, 91, 234)", accentHover: "rgb(43, 84, 215)",
    accentPress: "rgb(39, 76, 197)", focus: "rgb(47, 91, 234)", danger: "rgb(179, 38, 30)",
  },
  dark: {
    surface: "rgb(46, 46, 46)", text: "rgb(245, 245, 245)", muted: "rgb(168, 168, 162)",
    rim: "rgba(255, 255, 255, 0.12)", control: "rgb(48, 48, 48)", controlHover: "rgb(60, 60, 60)",
    controlPress: "rgb(72, 72, 72)", accent: "rgb(47, 91, 234)", accentHover: "rgb(43, 84, 215)",
    accentPress: "rgb(39, 76, 197)", focus: "rgb(139, 169, 255)", danger: "rgb(255, 112, 104)",
  },
};

const SCREENS = [
  ["install-working", { screen: "install", phase: "working", lines: ["Downloading the installer…"] }],
  ["install-failed", { screen: "install", phase: "failed", lines: [
    "==> Fetching velmora 1.4.2", "curl: (22) The requested URL returned error: 503",
    "install: download failed, retrying in 2 s", "curl: (22) The requested URL returned error: 503",
    "install: giving up after 3 attempts", "exit status 1"] }],
  ["sign_in-offer", { screen: "sign_in", phase: "offer", lines: [] }],
  ["sign_in-working", { screen: "sign_in", phase: "working", lines: [] }],
  ["sign_in-browser", { screen: "sign_in", phase: "browser",
    lines: ["Waiting for you to finish signing in…"] }],
  ["sign_in-failed", { screen: "sign_in", phase: "failed", lines: ["The sign-in code expired."] }],
  ["follow-offer", { screen: "follow", phase: "offer", lines: [] }],
];

const LONG_WORD = "x".repeat(3000);
const LONG_TEXT = Array.from({ length: 120 }, (_, i) => `word${i}`).join(" ");

let s;
let page;

useSession((opened) => {
  s = opened;
  page = opened.page;
});

const style = (selector, ...properties) => page.evaluate(([sel, props]) => {
  const computed = getComputedStyle(document.querySelector(sel));
  return Object.fromEntries(props.map((p) => [p, computed.getPropertyValue(p)]));
}, [selector, properties]);

// Whether the page scrolls, and whether every button lies fully inside the window.
const fit = () => page.evaluate(() => {
  const root = document.scrollingElement;
  const inside = [...document.querySelectorAll("button")].every((b) => {
    const r = b.getBoundingClientRect();
    return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
  });
  return {
    scrolls: root.scrollHeight > innerHeight || root.scrollWidth > innerWidth,
    buttonsInside: inside,
  };
});

async function show(view) {
  await dispatch(page, "view", view);
  await settle(page);
}

for (const scheme of ["light", "dark"]) {
  const c = COLOURS[scheme];
  describe(`${scheme} scheme`, () => {
    before(async () => {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "no-preference" });
      await s.open({ view: null });
    });

    test("page, screen, heading and buttons", async () => {
      await show({ screen: "sign_in", phase: "offer", lines: [] });
      assert.deepEqual(await style("body", "background-color", "margin-top", "user-select", "cursor"),
        { "background-color": c.surface, "margin-top": "0px", "user-select": "none", cursor: "default" });
      assert.deepEqual(await style("#app", "background-color", "height"),
        { "background-color": c.surface, height: `${SIZE.height}px` });
      const screen = await style(".screen", "color", "padding-top", "padding-left", "display",
        "flex-direction", "justify-content", "row-gap", "overflow-y", "font-size", "line-height",
        "font-family");
      assert.deepEqual(screen, {
        color: c.text, "padding-top": "24px", "padding-left": "24px", display: "flex",
        "flex-direction": "column", "justify-content": "center", "row-gap": "16px",
        "overflow-y": "hidden", "font-size": "13px", "line-height": "18.85px",
        "font-family": '-apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif',
      });
      assert.deepEqual(await style(".content", "display", "flex-direction", "row-gap", "min-height"),
        { display: "flex", "flex-direction": "column", "row-gap": "8px", "min-height": "0px" });
      assert.deepEqual(await style(".heading", "font-size", "font-weight", "line-height", "margin-top"),
        { "font-size": "17px", "font-weight": "600", "line-height": "22.1px", "margin-top": "0px" });
      assert.deepEqual(await style(".buttons", "display", "justify-content", "column-gap"),
        { display: "flex", "justify-content": "flex-end", "column-gap": "8px" });

      const plain = await style(".button:not(.primary)", "background-color", "color",
        "border-top-width", "border-top-style", "border-top-color", "border-top-left-radius",
        "min-height", "padding-top", "padding-left", "font-weight", "font-size", "line-height",
        "cursor");
      assert.deepEqual(plain, {
        "background-color": c.control, color: c.text, "border-top-width": "1px",
        "border-top-style": "solid", "border-top-color": c.rim, "border-top-left-radius": "999px",
        "min-height": "32px", "padding-top": "6px", "padding-left": "14px", "font-weight": "500",
        "font-size": "13px", "line-height": "16.25px", cursor: "pointer",
      });
      assert.deepEqual(await style(".button.primary", "background-color", "color", "border-top-color"),
        { "background-color": c.accent, color: "rgb(255, 255, 255)", "border-top-color": "rgba(0, 0, 0, 0)" });
    });

    test("hover and press colours", async () => {
      await show({ screen: "follow", phase: "offer", lines: [] });
      const centre = (sel) => page.evaluate((q) => {
        const r = document.querySelector(q).getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      }, sel);
      const background = async (sel) => (await style(sel, "background-color"))["background-color"];
      for (const [sel, hover, press] of [[".button:not(.primary)", c.controlHover, c.controlPress],
        [".button.primary", c.accentHover, c.accentPress]]) {
        const { x, y } = await centre(sel);
        await page.mouse.move(x, y);
        assert.equal(await background(sel), hover, `${sel} hover`);
        await page.mouse.down();
        assert.equal(await background(sel), press, `${sel} press`);
        await page.mouse.up();
        await page.mouse.move(0, 0);
      }
    });

    test("keyboard focus shows an outline; a mouse press does not", async () => {
      await show({ screen: "follow", phase: "offer", lines: [] });
      await page.keyboard.press("Tab");
      const ring = await style(":focus", "outline-style", "outline-color", "outline-offset");
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Allow");
      assert.deepEqual(ring, { "outline-style": "solid", "outline-color": c.focus,
        "outline-offset": "2px" });
      // At one device pixel per point the engine draws 1.5 px as 1; the rule itself says 1.5 px.
      const declared = await page.evaluate(() => [...document.styleSheets[0].cssRules]
        .filter((rule) => rule.selectorText === ".button:focus-visible")
        .map((rule) => rule.style.getPropertyValue("outline-width")));
      assert.deepEqual(declared, ["1.5px"]);
      const r = await page.evaluate(() => {
        const b = document.querySelector(".button:not(.primary)").getBoundingClientRect();
        return { x: b.x + 4 + b.width / 2, y: b.y + b.height / 2 };
      });
      await page.mouse.click(r.x, r.y);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Not now");
      assert.equal((await style(":focus", "outline-style"))["outline-style"], "none");
    });

    test("muted step, error and output box", async () => {
      await show({ screen: "install", phase: "working", lines: ["Getting ready…"] });
      assert.equal((await style(".body.muted", "color")).color, c.muted);
      const spinner = await style(".spinner", "width", "height", "border-top-width",
        "border-top-color", "border-left-color", "border-top-left-radius", "animation-duration",
        "animation-timing-function", "animation-iteration-count", "animation-name");
      assert.deepEqual(spinner, {
        width: "20px", height: "20px", "border-top-width": "2px", "border-top-color": c.muted,
        "border-left-color": c.rim, "border-top-left-radius": "50%", "animation-duration": "0.8s",
        "animation-timing-function": "linear", "animation-iteration-count": "infinite",
        "animation-name": "spin",
      });

      await show({ screen: "sign_in", phase: "failed", lines: ["The code expired."] });
      assert.deepEqual(await style(".body.error", "color", "user-select", "cursor"),
        { color: c.danger, "user-select": "text", cursor: "text" });

      await show({ screen: "install", phase: "failed", lines: ["a  b"] });
      const box = await style(".output", "border-top-width", "border-top-color",
        "border-top-left-radius", "padding-top", "padding-left", "background-color", "overflow-y",
        "font-size", "line-height", "font-family", "user-select", "cursor");
      assert.deepEqual(box, {
        "border-top-width": "1px", "border-top-color": c.rim, "border-top-left-radius": "10px",
        "padding-top": "8px", "padding-left": "12px", "background-color": c.control,
        "overflow-y": "auto", "font-size": "12px", "line-height": "16.2px",
        "font-family": 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
        "user-select": "text", cursor: "text",
      });
      assert.deepEqual(await style(".line", "white-space", "overflow-wrap", "margin-top"),
        { "white-space": "pre-wrap", "overflow-wrap": "anywhere", "margin-top": "0px" });
    });

    test("screenshots of the seven screens, each fitting the window", async () => {
      const dir = path.join(SCREENSHOT_DIR, scheme);
      await mkdir(dir, { recursive: true });
      for (const [name, view] of SCREENS) {
        await show(view);
        assert.deepEqual(await fit(), { scrolls: false, buttonsInside: true }, name);
        await page.mouse.move(0, 0);
        await page.screenshot({ path: path.join(dir, `${name}.png`), animations: "disabled" });
      }
      assert.deepEqual(await page.evaluate(() => window.__stub.violations), []);
    });
  });
}

describe("long outside texts", () => {
  before(async () => {
    await page.emulateMedia({ colorScheme: "light", reducedMotion: "no-preference" });
    await s.open({ view: null });
  });

  const LINE_HEIGHT = 13 * 1.45;
  for (const [name, view, selector] of [
    ["a long word in an error", { screen: "sign_in", phase: "failed", lines: [LONG_WORD] }, ".body"],
    ["long text in a note", { screen: "sign_in", phase: "browser", lines: [LONG_TEXT] }, ".body"],
    ["long text in a step", { screen: "install", phase: "working", lines: [LONG_TEXT] }, ".body"],
  ]) {
    test(`${name} is cut to 4 lines and fits`, async () => {
      await show(view);
      const height = await page.evaluate((sel) =>
        document.querySelector(sel).getBoundingClientRect().height, selector);
      assert.ok(height > 3 * LINE_HEIGHT && height <= 4 * LINE_HEIGHT + 0.5, `height ${height}`);
      assert.deepEqual(await fit(), { scrolls: false, buttonsInside: true });
    });
  }

  test("long output scrolls inside its box, never the page", async () => {
    await show({ screen: "install", phase: "failed", lines: [LONG_WORD, LONG_TEXT, LONG_WORD, "end"] });
    const box = await page.evaluate(() => {
      const b = document.querySelector(".output");
      return { scrollable: b.scrollHeight > b.clientHeight, wide: b.scrollWidth > b.clientWidth };
    });
    assert.deepEqual(box, { scrollable: true, wide: false });
    assert.deepEqual(await fit(), { scrolls: false, buttonsInside: true });
  });
});

describe("themes and motion chosen explicitly", () => {
  before(async () => {
    await s.open({ view: { screen: "sign_in", phase: "failed", lines: ["x"] } });
  });

  for (const [system, forced] of [["light", "dark"], ["dark", "light"]]) {
    test(`data-theme="${forced}" wins over a ${system} system`, async () => {
      await page.emulateMedia({ colorScheme: system });
      for (const holder of ["html", "#app"]) {
        await page.evaluate(([sel, theme]) => document.querySelector(sel).dataset.theme = theme,
          [holder, forced]);
        assert.equal((await style(".screen", "color")).color, COLOURS[forced].text, holder);
        assert.equal((await style("#app", "background-color"))["background-color"],
          COLOURS[forced].surface, holder);
        assert.equal((await style(".body.error", "color")).color, COLOURS[forced].danger, holder);
        await page.evaluate((sel) => delete document.querySelector(sel).dataset.theme, holder);
      }
      assert.equal((await style(".screen", "color")).color, COLOURS[system].text);
    });
  }

  test("the spinner stands still when reduced motion is asked for", async () => {
    await show({ screen: "sign_in", phase: "working", lines: [] });
    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.equal((await style(".spinner", "animation-name"))["animation-name"], "none");
    await page.emulateMedia({ reducedMotion: "no-preference" });
    assert.equal((await style(".spinner", "animation-name"))["animation-name"], "spin");
  });
});
