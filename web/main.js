"use strict";

// The shell's page-side library. The desktop shell registers a WebKit script message handler
// with reply named "velmora": postMessage({cmd, args}) returns a promise that the shell resolves
// with the command's answer or rejects with its error. Events travel the other way: the shell
// evaluates window.__velmoraDispatch(event, text), text being the payload's JSON text as a
// string. The contract is in web/README.md.
const shell = (() => {
  const HANDLER = "velmora";
  const CLOSE = "shell:close";
  const listeners = new Map();

  function bridge() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    return handlers ? handlers[HANDLER] : undefined;
  }

  function post(cmd, args) {
    const target = bridge();
    if (!target) {
      return Promise.reject(new Error("velmora: the shell bridge is missing"));
    }
    try {
      return Promise.resolve(target.postMessage({ cmd, args }));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function invoke(command, args = {}) {
    return post(command, args);
  }

  // The shell delivers every event it emits; listening only chooses which ones reach a handler.
  // Resolves with a function that removes the handler again.
  function listen(event, handler) {
    if (typeof handler !== "function") {
      return Promise.reject(new TypeError("velmora: listen needs a handler function"));
    }
    if (!bridge()) {
      return Promise.reject(new Error("velmora: the shell bridge is missing"));
    }
    let handlers = listeners.get(event);
    if (!handlers) {
      handlers = new Set();
      listeners.set(event, handlers);
    }
    const entry = (payload) => handler(payload);
    handlers.add(entry);
    return Promise.resolve(() => {
      handlers.delete(entry);
    });
  }

  // A close request: the shell hides the window rather than destroying it.
  function closeWindow() {
    return post(CLOSE, {});
  }

  // The payload arrives as JSON text and is read as data, as the answers are: a key "__proto__"
  // stays a key, and any depth the parser takes arrives. A payload the page cannot take (no JSON
  // text, or one that a handler fails on) throws to the shell, which reports it.
  function dispatch(event, text) {
    const handlers = listeners.get(event);
    if (!handlers) {
      return;
    }
    if (typeof text !== "string") {
      throw new TypeError("velmora: an event's payload must be its JSON text");
    }
    const payload = JSON.parse(text);
    // One failing handler must not keep the event from the others; the first failure is the
    // shell's to report once every handler has had the event.
    let failure;
    for (const entry of [...handlers]) {
      try {
        entry(payload);
      } catch (error) {
        failure ??= error;
      }
    }
    if (failure !== undefined) {
      throw failure;
    }
  }

  Object.defineProperty(window, "__velmoraDispatch", { value: dispatch });
  return Object.freeze({ invoke, listen, closeWindow });
})();

// The page: draws the view the core last chose as one of the onboarding screens.
const SCREENS = new Map([
  ["install.working", { heading: "Setting up Velmora", body: "step", buttons: [] }],
  ["install.failed", {
    heading: "Setting up Velmora",
    body: "output",
    buttons: [{ label: "Retry", action: "retry" }],
  }],
  ["sign_in.offer", {
    heading: "Sign in",
    body: "sentences",
    texts: ["Add your other computers to your device."],
    buttons: [
      { label: "Later", action: "later" },
      { label: "Sign in", action: "sign_in", primary: true },
    ],
  }],
  ["sign_in.working", {
    heading: "Sign in",
    body: "spinner",
    buttons: [{ label: "Cancel", action: "cancel" }],
  }],
  ["sign_in.browser", {
    heading: "Finish in your browser",
    body: "note",
    buttons: [{ label: "Cancel", action: "cancel" }],
  }],
  ["sign_in.failed", {
    heading: "Sign in",
    body: "error",
    buttons: [{ label: "Retry", action: "retry", primary: true }],
  }],
  ["follow.offer", {
    heading: "Follow ChatGPT",
    body: "sentences",
    texts: [
      "Your dial moves to the thread you open in ChatGPT. Velmora reads only the ChatGPT " +
        "window's title, while ChatGPT is in front.",
    ],
    buttons: [
      { label: "Not now", action: "later", focused: true },
      { label: "Allow", action: "allow", primary: true },
    ],
  }],
]);

const OUTPUT_LINES = 4;

function element(tag, className, text) {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) {
    // Lines come from outside (CLI output): always text, never markup.
    node.textContent = text;
  }
  return node;
}

function screenOf(view) {
  if (view === null || typeof view !== "object") {
    return undefined;
  }
  if (typeof view.screen !== "string" || typeof view.phase !== "string") {
    return undefined;
  }
  return SCREENS.get(`${view.screen}.${view.phase}`);
}

function linesOf(view) {
  if (!Array.isArray(view.lines)) {
    return [];
  }
  return view.lines.map((line) => (typeof line === "string" ? line : String(line)));
}

function spinner() {
  const node = element("div", "spinner");
  node.setAttribute("role", "status");
  return node;
}

// The body elements of one screen, plus the spinner (if any) and the body element whose id
// joins the heading in the spinner's label.
function bodyOf(screen, lines) {
  switch (screen.body) {
    case "sentences":
      return { elements: screen.texts.map((text) => element("p", "body", text)) };
    case "spinner": {
      const node = spinner();
      return { elements: [node], spinner: node };
    }
    case "step": {
      const node = spinner();
      if (lines.length === 0) {
        return { elements: [node], spinner: node };
      }
      const step = element("p", "body muted", lines[0]);
      return { elements: [node, step], spinner: node, labelWith: step };
    }
    case "output": {
      const box = element("div", "output");
      box.setAttribute("role", "alert");
      for (const line of lines.slice(-OUTPUT_LINES)) {
        box.append(element("p", "line", line));
      }
      return { elements: [box] };
    }
    case "note":
      return { elements: lines.length ? [element("p", "body muted", lines[0])] : [] };
    case "error": {
      if (lines.length === 0) {
        return { elements: [] };
      }
      const node = element("p", "body error", lines[0]);
      node.setAttribute("role", "alert");
      return { elements: [node] };
    }
    default:
      return { elements: [] };
  }
}

function render(root, view) {
  root.replaceChildren();
  const screen = screenOf(view);
  if (!screen) {
    return;
  }
  const body = bodyOf(screen, linesOf(view));

  const main = element("main", "screen");
  const content = element("div", "content");
  const heading = element("h1", "heading", screen.heading);
  heading.id = "heading";
  content.append(heading, ...body.elements);

  const ids = [];
  for (const node of body.elements) {
    if (node.textContent !== "") {
      node.id = `body-${ids.length}`;
      ids.push(node.id);
    }
  }
  if (body.spinner) {
    const label = body.labelWith && body.labelWith.id ? `heading ${body.labelWith.id}` : "heading";
    body.spinner.setAttribute("aria-labelledby", label);
  }
  main.append(content);

  let chosen = screen.buttons.find((button) => button.focused);
  if (!chosen) {
    chosen = screen.buttons.find((button) => button.primary);
  }
  let defaultButton = null;
  if (screen.buttons.length) {
    const row = element("div", "buttons");
    for (const button of screen.buttons) {
      const node = element("button", button.primary ? "button primary" : "button", button.label);
      node.type = "button";
      node.addEventListener("click", () => {
        // A failed press is neither shown nor retried: the user can press again.
        shell.invoke("act", { action: button.action }).catch(() => {});
      });
      if (button === chosen) {
        if (ids.length) {
          node.setAttribute("aria-describedby", ids.join(" "));
        }
        defaultButton = node;
      }
      row.append(node);
    }
    main.append(row);
  }

  root.append(main);
  if (defaultButton) {
    defaultButton.focus();
  }
}

async function start() {
  const root = document.getElementById("app");
  if (!root) {
    return;
  }
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      shell.closeWindow().catch(() => {});
    }
  });

  // Subscribe before asking, so no view is missed and a late answer never replaces a newer event.
  let eventArrived = false;
  try {
    await shell.listen("view", (view) => {
      eventArrived = true;
      render(root, view);
    });
  } catch {
    return;
  }
  let view;
  try {
    view = await shell.invoke("view");
  } catch {
    return;
  }
  if (!eventArrived) {
    render(root, view);
  }
}

start();
