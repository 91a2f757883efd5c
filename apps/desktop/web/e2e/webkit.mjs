// WebKitGTK for the browser tests, as the desktop program draws its pages: Debian's
// WebKitWebDriver driving its MiniBrowser on a private Xvfb display, both stopped by close().
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const WEBDRIVER = process.env.VELM_WEBKIT_DRIVER ?? "/usr/bin/WebKitWebDriver";
export const webkitAvailable = () => existsSync(WEBDRIVER);

// Bounds, not waits: each step returns as soon as its condition holds.
const START_BOUND_MS = 60_000;
const STEP_BOUND_MS = 30_000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, boundMs, probe) {
  const end = Date.now() + boundMs;
  for (;;) {
    const value = await probe().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what} did not happen within ${boundMs / 1000} s`);
    // Polls a process that is starting or a page that is drawing; neither can signal us.
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer().once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Starts Xvfb on a display number it picks itself, in a temporary folder of its own. */
async function startXvfb(dir) {
  const xvfb = spawn("Xvfb", ["-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1920x1200x24"], {
    cwd: dir, env: { ...process.env, XAUTHORITY: join(dir, "Xauthority") }, stdio: ["ignore", "pipe", "ignore"],
  });
  const display = await Promise.race([
    new Promise((resolve) => xvfb.stdout.once("data", (d) => resolve(`:${String(d).trim()}`))),
    new Promise((_, reject) => xvfb.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)))),
  ]);
  return { xvfb, display };
}

/** One WebKitGTK browser session: goto, run a script, take a screenshot, close. */
export async function openWebKit() {
  const dir = mkdtempSync(join(tmpdir(), "velm-webkit-"));
  const { xvfb, display } = await startXvfb(dir);
  const port = await freePort();
  const driver = spawn(WEBDRIVER, [`--port=${port}`], {
    env: {
      ...process.env, DISPLAY: display, GDK_BACKEND: "x11", XDG_RUNTIME_DIR: dir, HOME: dir,
      XDG_CACHE_HOME: join(dir, "cache"), XDG_DATA_HOME: join(dir, "data"), XDG_CONFIG_HOME: join(dir, "config"),
      // The pages play no media: an empty plug-in path spares a scan of every GStreamer plug-in.
      GST_PLUGIN_SYSTEM_PATH_1_0: dir, GST_PLUGIN_PATH_1_0: dir, GST_REGISTRY_1_0: join(dir, "gst-registry.bin"),
      // No accessibility bus: the session has none, and looking for it costs seconds.
      NO_AT_BRIDGE: "1",
      // No shader cache: a web process still writing it as the session closes kept the folder
      // from being removed.
      MESA_SHADER_CACHE_DISABLE: "true",
    },
    stdio: "ignore",
  });
  const base = `http://127.0.0.1:${port}`;
  const request = async (method, path, body) => {
    const response = await fetch(base + path, { method, headers: { "content-type": "application/json" }, body: body && JSON.stringify(body) });
    const reply = await response.json();
    if (!response.ok) throw new Error(`webdriver ${method} ${path}: ${reply.value?.error}: ${reply.value?.message}`);
    return reply.value;
  };
  // The browser's own processes end with their display; the folder goes once
  // the driver and the display have exited, and its removal tries again while
  // a last writer (the shader cache) is still closing its files.
  const exited = (child) => (child.exitCode !== null || child.signalCode !== null
    ? Promise.resolve() : new Promise((resolve) => child.once("exit", resolve)));
  const stop = async () => {
    driver.kill();
    xvfb.kill();
    await Promise.all([exited(driver), exited(xvfb)]);
    rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
  };
  try {
    await until("WebKitWebDriver start", START_BOUND_MS, async () => (await request("GET", "/status")).ready);
    const session = await request("POST", "/session", { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { args: ["--automation"] } } } });
    const at = (path) => `/session/${session.sessionId}${path}`;
    const run = (script, args = []) => request("POST", at("/execute/sync"), { script, args });
    // Resizes the window and returns once the page has its new viewport: read any earlier, the
    // viewport still has the old size, and the toolbar's share worked out from it is wrong.
    const resizeWindow = async (width, height) => {
      const now = await request("GET", at("/window/rect"));
      if (now.width === width && now.height === height) return;
      await run("window.__velmResized = false; addEventListener('resize', () => { window.__velmResized = true; }, { once: true })");
      await request("POST", at("/window/rect"), { width, height });
      await until("the viewport's resize", STEP_BOUND_MS, () => run("return window.__velmResized"));
    };
    return {
      version: session.capabilities.browserVersion,
      /** Opens the page with a viewport of the given size (the window adds its toolbar around it). */
      async goto(url, { width, height }) {
        await resizeWindow(width, height);
        const [innerWidth, innerHeight] = await run("return [innerWidth, innerHeight]");
        if (innerWidth !== width || innerHeight !== height) await resizeWindow(2 * width - innerWidth, 2 * height - innerHeight);
        await request("POST", at("/url"), { url });
      },
      run,
      /** Waits until the script returns a true value. */
      waitFor: (what, script) => until(what, STEP_BOUND_MS, () => run(script)),
      screenshot: async () => Buffer.from(await request("GET", at("/screenshot")), "base64"),
      async close() {
        await request("DELETE", at("")).catch(() => {});
        await stop();
      },
    };
  } catch (error) {
    await stop();
    throw error;
  }
}
